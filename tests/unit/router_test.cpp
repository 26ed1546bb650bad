/*
 * Checks path cleaning and routing as they show on the wire. The path table calls cleanPath
 * directly; the other tests send raw request bytes through routed, which runs a new router behind
 * serveConnection on a memory stream. All the bytes written come back, so status line, header
 * order, body and connection handling are compared together.
 */
#include "http/http_router.h"
#include "memory_stream.h"

#include <gtest/gtest.h>

using namespace companion;

TEST(Router, CleanPath) {
    struct Case {
        std::string in, out;
    };
    // Dot segments and repeated slashes go, and .. at the root stays there, so /a/b/../../.. gives
    // /. A trailing slash survives, but a final . or .. adds none: /a/b/.. gives /a while /a/b/../
    // gives /a/.
    const Case cases[] = {
        {"/health", "/health"},
        {"//health", "/health"},
        {"/health/", "/health/"},
        {"/./health", "/health"},
        {"/a/../health", "/health"},
        {"/../health", "/health"},
        {"/health//", "/health/"},
        {"/", "/"},
        {"", "/"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"///", "/"},
        {"health", "/health"},
        {"/a/.", "/a"},
        {"/a/b/../../..", "/"},
        {"/ab/c/../d/", "/ab/d/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(cleanPath(c.in), c.out);
    }
}

namespace {

std::string routed(const std::string& input) {
    Router router;
    router.handle("/health", [](const Request&) -> Response { return Reply{200, {}, "health"}; });
    MemoryStream stream(input);
    serveConnection(stream, [&](const Request& r) { return router.route(r); });
    return stream.output;
}

}  // namespace

TEST(Router, AnswersWhatNoRouteTakes) {
    struct Case {
        std::string name;
        std::string request;
        std::string reply;
    };
    const std::string html = "Content-Type: text/html; charset=utf-8\r\n";
    // "GET * closes once" sends two requests and expects one reply, since the 400 ends the
    // connection. The 56 bytes of the GET redirect count each quote as the five of &#34;, while
    // Location carries it raw.
    const Case cases[] = {
        {"route", "GET /health?x HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhealth"},
        {"absolute form", "GET http://h/health HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhealth"},
        {"not found", "GET /HEALTH HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Content-Length: 19\r\n\r\n404 page not found\n"},
        {"unclean path", "GET //a/../health?q=\"1\" HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /health?q=\"1\"\r\n" + html +
             "Content-Length: 56\r\n\r\n<a href=\"/health?q=&#34;1&#34;\">Moved Permanently</a>.\n\n"},
        {"unclean path, POST", "POST //health HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /health\r\nContent-Length: 0\r\n\r\n"},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"GET * closes once", "GET * HTTP/1.1\r\nHost: h\r\n\r\nGET /health HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"GET * on HTTP/1.0", "GET * HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
        {"opaque target", "GET x:y HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
         "400 Bad Request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(routed(c.request), c.reply);
    }
}

TEST(Router, ARedirectIsAtMostSixTimesItsHead) {
    for (char fill : {'"', '&', '<', ' ', 'a'}) {
        SCOPED_TRACE(fill);
        // A raw space would end the target in the request line, so that fill stands for byte 0x80
        // in the path and for ! in the query.
        std::string pathPart(1000, fill == ' ' ? '\x80' : fill);
        for (const std::string& target : {"//" + pathPart, "//x?" + std::string(1000, fill == ' ' ? '!' : fill)}) {
            std::string head = "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
            std::string reply = routed(head);
            ASSERT_EQ(reply.rfind("HTTP/1.1 3", 0), 0u) << reply.substr(0, 40);
            // A quote in the query costs one byte in Location and five in the body, six in all.
            // For the 1030-byte query head the limit is 6380; the 200 covers the fixed text.
            EXPECT_LE(reply.size(), 6 * head.size() + 200);
        }
    }
}
