/*
 * Checks how the server's URL is found, from the cache file to the real HTTP probe. The file's
 * encoder and decoder are tested on plain strings, and saving on files in a temporary directory.
 * The choice between option, cached URL and candidate list runs against a scripted network that
 * records probes and console text, so the order of steps can be compared exactly. The probe itself
 * talks to a small loopback server on its own thread, which returns canned answers and keeps the
 * requests it received.
 */
#include "discovery.h"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

using namespace companion;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Binary mode keeps line ends as they are stored, which the byte comparisons need on systems that
// translate them. A file that cannot be opened reads as an empty string, so tests check for
// existence separately where it matters.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Owns a new directory for the length of a test and removes it with its content at the end. Paths
// taken from it must not be used after it is gone.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        // The clock value tells apart runs that share the system's temporary directory, and the
        // counter tells apart directories made by one process within the same tick.
        path_ =
            fs::temp_directory_path() /
            ("discovery_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
             "_" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    ~TempDir() {
        // The overload with an error code reports a failed removal there instead of throwing,
        // since an exception leaving a destructor would end the program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

TEST(CachedServerFile, EncodesTheFixedLayout) {
    struct Case {
        std::string url;
        std::string bytes;
    };
    const Case cases[] = {
        {"http://localhost:8085", "{\n  \"url\": \"http://localhost:8085\"\n}"},
        {"http://h:1/a?x=1&y=<2>", "{\n  \"url\": \"http://h:1/a?x=1\\u0026y=\\u003c2\\u003e\"\n}"},
        {"http://bücher.example:8085/", "{\n  \"url\": \"http://bücher.example:8085/\"\n}"},
        {"a\"b\\c\td", "{\n  \"url\": \"a\\\"b\\\\c\\td\"\n}"},
        {"http://x/\xff", "{\n  \"url\": \"http://x/\\ufffd\"\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(encodeCachedServer(c.url), c.bytes);
    }
    // The count pins the layout: 11 bytes up to the opening quote of the URL, 23 for the quoted
    // URL and 2 for the line end and brace. There is no line end after the brace.
    EXPECT_EQ(encodeCachedServer("http://localhost:8085").size(), 36u);
}

TEST(CachedServerFile, ReadingRules) {
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> url;  // nullopt: a decoding error
    };
    // The key is matched without regard to case, and the last string under it wins; a null changes
    // nothing. An empty URL is still a successful read, but a value of another type, or bad syntax
    // anywhere, spoils the whole document. Numbers in other members are checked for their form and
    // not for their size, so 1e400 passes and 1e400e0 does not. The trailing NUL row gives its
    // length, 20 characters and the NUL, because a plain literal would end before it.
    const Case cases[] = {
        {"as written", "{\n  \"url\": \"http://localhost:8085\"\n}", "http://localhost:8085"},
        {"compact", R"({"url":"http://a:1"})", "http://a:1"},
        {"blanks around, CRLF", "\r\n\t {\r\n\"url\" : \"http://a:1\" } \r\n\t", "http://a:1"},
        {"upper-case key", R"({"URL":"http://a:1"})", "http://a:1"},
        {"mixed-case key", R"({"uRl":"http://a:1"})", "http://a:1"},
        {"escaped key", R"({"\u0055rl":"http://a:1"})", "http://a:1"},
        {"duplicates: last string wins", R"({"url":"http://a:1","URL":"http://b:2"})", "http://b:2"},
        {"exact first, then the other case", R"({"URL":"http://b:2","url":"http://a:1"})", "http://a:1"},
        {"null after a string keeps it", R"({"url":"http://a:1","url":null})", "http://a:1"},
        {"null alone", R"({"url":null})", ""},
        {"empty string", R"({"url":""})", ""},
        {"empty object", "{}", ""},
        {"null document", " null ", ""},
        {"other members ignored", R"({"a":[1,{"url":5}],"url":"http://a:1","b":{"url":[]},"c":true})",
         "http://a:1"},
        {"nested url does not count", R"({"x":{"url":"http://n:1"}})", ""},
        {"similar names ignored", R"({"urls":"x","ur":"y","url ":"z"})", ""},
        {"escapes decoded", R"({"url":"http://h/?a=1\u0026b=\u003c\/"})", "http://h/?a=1&b=</"},
        {"non-ASCII kept", "{\"url\":\"http://bücher:1\"}", "http://bücher:1"},
        {"invalid UTF-8 read as U+FFFD", "{\"url\":\"http://x/\xff\"}", "http://x/\xEF\xBF\xBD"},
        {"huge number in another member", R"({"n":1e400,"url":"http://a:1","m":[-1E+999]})", "http://a:1"},
        {"numbers of every form ignored", R"({"n":[0,-0,1.5,-2e3,3E-2,12345678901234567890123]})", ""},
        {"lone high surrogate read as U+FFFD", R"({"url":"http://a/\ud800x"})", "http://a/\xEF\xBF\xBDx"},
        {"lone low surrogate read as U+FFFD", R"({"url":"\udc00"})", "\xEF\xBF\xBD"},
        {"high surrogate before another escape", R"({"url":"\ud800\u0041"})",
         "\xEF\xBF\xBD"
         "A"},
        {"surrogate pair decoded", R"({"url":"\ud83d\ude80"})", "\xF0\x9F\x9A\x80"},
        {"surrogate in a key", R"({"\udfff":1,"url":"http://a:1"})", "http://a:1"},
        {"empty file", "", std::nullopt},
        {"blanks only", " \n", std::nullopt},
        {"byte order mark", "\xEF\xBB\xBF{\"url\":\"http://a:1\"}", std::nullopt},
        {"trailing text", R"({"url":"http://a:1"}x)", std::nullopt},
        {"two values", R"({"url":"http://a:1"} {})", std::nullopt},
        {"trailing NUL", std::string("{\"url\":\"http://a:1\"}\0", 21), std::nullopt},
        {"number url", R"({"url":8085})", std::nullopt},
        {"array url", R"({"url":["http://a:1"]})", std::nullopt},
        {"object url", R"({"url":{"href":"http://a:1"}})", std::nullopt},
        {"boolean url", R"({"URL":true})", std::nullopt},
        {"wrong type after a string", R"({"url":"http://a:1","Url":1})", std::nullopt},
        {"array document", R"(["http://a:1"])", std::nullopt},
        {"string document", R"("http://a:1")", std::nullopt},
        {"number document", "1", std::nullopt},
        {"truncated", R"({"url":"http://a:1")", std::nullopt},
        {"single quotes", R"({'url':'http://a:1'})", std::nullopt},
        {"trailing comma", R"({"url":"http://a:1",})", std::nullopt},
        {"comment", "{\"url\":\"http://a:1\"} // x", std::nullopt},
        {"raw control character in string", "{\"url\":\"http://a:1\n\"}", std::nullopt},
        {"leading zero", R"({"n":01})", std::nullopt},
        {"bare minus", R"({"n":-})", std::nullopt},
        {"fraction without digits", R"({"n":1.})", std::nullopt},
        {"exponent without digits", R"({"n":1e})", std::nullopt},
        {"number after the object", R"({"url":"http://a:1"} 1e400)", std::nullopt},
        {"huge number glued to an exponent", R"({"n":1e400e0,"url":"q"})", std::nullopt},
        {"two minus signs before a number", R"({"n":--1,"url":"q"})", std::nullopt},
        {"huge number glued to a fraction", R"({"n":1e400.5,"url":"q"})", std::nullopt},
        {"bad escape", R"({"url":"\x41"})", std::nullopt},
        {"short unicode escape", R"({"url":"\u12"})", std::nullopt},
        {"escaped quote keeps the string open", R"({"url":"a\"}")", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<CachedServer> got = decodeCachedServer(c.content);
        // This has to stop the test on a mismatch, because the next step reads both optionals.
        ASSERT_EQ(got.has_value(), c.url.has_value());
        if (got) {
            EXPECT_EQ(got->URL, *c.url);
        }
    }
}

TEST(CachedServerFile, WrittenFileReadsBack) {
    TempDir dir;
    const fs::path file = dir.path() / "rezura-rode.json";
    writeFile(file, std::string(100, 'x'));  // a longer old content must not survive
    const std::string url = "http://cast.example:8085/?a=1&b=2";
    saveCachedURL(url, file.string());
    // The raw bytes are examined as well as the decoded URL: reading back alone would also succeed
    // if & had been stored without its escape.
    const std::string bytes = readFile(file);
    EXPECT_NE(bytes.find("\\u0026"), std::string::npos);
    ASSERT_TRUE(decodeCachedServer(bytes));
    EXPECT_EQ(decodeCachedServer(bytes)->URL, url);

    saveCachedURL("http://localhost:8085", file.string());
    EXPECT_EQ(readFile(file), "{\n  \"url\": \"http://localhost:8085\"\n}");

    // A place that cannot be written is no error anyone hears about.
    const fs::path nowhere = dir.path() / "missing" / "rezura-rode.json";
    // The parent directory does not exist, and saving neither creates it nor throws.
    saveCachedURL("http://localhost:8085", nowhere.string());
    EXPECT_FALSE(fs::exists(nowhere));
}

TEST(Probe, RequestUrlLosesOnlyTrailingSlashes) {
    struct Case {
        std::string base;
        std::string url;
    };
    const Case cases[] = {
        {"http://localhost:8085", "http://localhost:8085/api/rooms"},
        {"http://localhost:8085/", "http://localhost:8085/api/rooms"},
        {"http://localhost:8085///", "http://localhost:8085/api/rooms"},
        {"https://h:8443/cast/", "https://h:8443/cast/api/rooms"},
        {"https://h:8443//cast//", "https://h:8443//cast/api/rooms"},
        {"http://h:1/?q=/", "http://h:1/?q=/api/rooms"},
        {" http://h:1 /", " http://h:1 /api/rooms"},
        {"/", "/api/rooms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(probeRequestURL(c.base), c.url);
    }
}

TEST(Discovery, CandidatesInOrder) {
    // The order is part of the behaviour: detection stops at the first candidate that answers, and
    // the one at the top is also the default when none does.
    EXPECT_EQ(candidateURLs(), (std::vector<std::string>{
                                   "https://rezura-rode.local:8443",
                                   "https://192.168.1.100:8443",
                                   "http://rezura-rode.local:8085",
                                   "http://192.168.1.100:8085",
                                   "http://localhost:8085",
                               }));
}

namespace {

// Discovery against a scripted network: which base URLs answer, what was
// probed, what was printed.
struct FakeWorld {
    std::set<std::string> answering;
    std::vector<std::string> probed;
    std::string console;

    // The returned callbacks hold a pointer to this object, so it must outlive them and must not
    // be moved while they are in use.
    DiscoveryIo io(const std::string& cachePath) {
        return DiscoveryIo{
            [this](const std::string& url, std::chrono::milliseconds limit) {
                // Checked inside the callback so that cached URLs and candidates alike are held to
                // the same limit.
                EXPECT_EQ(limit, 700ms);
                probed.push_back(url);
                return answering.count(url) > 0;
            },
            [this](std::string_view text) { console += text; },
            cachePath,
        };
    }
};

// The expected console text is put together from these pieces and compared as a whole, so a
// changed blank, symbol or line end fails the tests.
const std::string kSearch = "\U0001F50D Mencari server Rezura Rode di jaringan LAN...\n";
std::string checking(const std::string& url) {
    return "   - Mengecek " + url + " ... ";
}
const std::string kSilent = "[Tidak merespon]\n";
const std::string kAnswered = "[TERHUBUNG]\n";
const std::string kFallback =
    "\u26A0\uFE0F Server tidak otomatis menjawab, mencoba default: https://rezura-rode.local:8443\n";
std::string stale(const std::string& url) {
    return "\u26A0\uFE0F URL tersimpan (" + url + ") tidak merespon di jaringan saat ini.\n";
}
// The full output of a search in which no candidate answers: the heading, a line for each
// candidate with its result, and the notice about the default.
std::string allSilent() {
    std::string out = kSearch;
    for (const std::string& url : candidateURLs())
        out += checking(url) + kSilent;
    return out + kFallback;
}
std::string fileFor(const std::string& url) {
    // Uses the encoder under test, so the rows built on it show which URL was stored; the layout
    // itself is pinned by the encoding test.
    return encodeCachedServer(url);
}

}  // namespace

TEST(Discovery, ResolvesByTheOrderOfSources) {
    const std::string local = "http://localhost:8085";
    const std::string first = "https://rezura-rode.local:8443";
    struct Case {
        const char* name;
        std::string option;
        std::optional<std::string> file;  // nullopt: no file
        std::set<std::string> answering;
        std::string result;
        std::vector<std::string> probed;
        std::string console;
        std::optional<std::string> fileAfter;
    };
    const std::vector<std::string> all = candidateURLs();
    // The other member, the upper-case key, the CRLF and the slashes would not survive being
    // encoded again. Equal bytes afterwards therefore show that the file was not rewritten.
    const std::string handWritten = "{\"other\": 1,\r\n \"URL\": \"http://localhost:8085///\"}\r\n";
    // A non-empty option is returned unchanged, without a probe and without touching the file.
    // Next comes the cached URL, which is kept if it answers; if it is silent, a warning is
    // printed and the candidates follow. Their result is stored even when it is just the default
    // that nobody confirmed. In the row with an empty URL the network would answer to "", so a
    // probe of it would show up in the result.
    const Case cases[] = {
        {"option wins, nothing touched",
         "http://localhost:8085/",
         "garbage",
         {},
         "http://localhost:8085/",
         {},
         "",
         "garbage"},
        {"option of blanks is a value", " ", std::nullopt, {}, " ", {}, "", std::nullopt},
        {"no file, nothing answers", "", std::nullopt, {}, first, all, allSilent(), fileFor(first)},
        {"no file, localhost answers",
         "",
         std::nullopt,
         {local},
         local,
         all,
         kSearch + checking(all[0]) + kSilent + checking(all[1]) + kSilent + checking(all[2]) + kSilent +
             checking(all[3]) + kSilent + checking(all[4]) + kAnswered,
         fileFor(local)},
        {"first candidate answers, later ones untried",
         "",
         std::nullopt,
         {first, local},
         first,
         {first},
         kSearch + checking(first) + kAnswered,
         fileFor(first)},
        {"cached URL answers: file kept byte for byte",
         "",
         handWritten,
         {"http://localhost:8085///"},
         "http://localhost:8085///",
         {"http://localhost:8085///"},
         "",
         handWritten},
        {"cached URL silent: warning, then auto-detection",
         "",
         fileFor("http://old:1/"),
         {local},
         local,
         {"http://old:1/", all[0], all[1], all[2], all[3], all[4]},
         stale("http://old:1/") + kSearch + checking(all[0]) + kSilent + checking(all[1]) + kSilent +
             checking(all[2]) + kSilent + checking(all[3]) + kSilent + checking(all[4]) + kAnswered,
         fileFor(local)},
        {"cached default still silent is probed twice",
         "",
         fileFor(first),
         {},
         first,
         {first, all[0], all[1], all[2], all[3], all[4]},
         stale(first) + allSilent(),
         fileFor(first)},
        {"empty URL: no probe, no warning",
         "",
         "{\"url\": \"\"}",
         {""},
         first,
         all,
         allSilent(),
         fileFor(first)},
        {"unusable file: no warning", "", "{\"url\": 8085}", {}, first, all, allSilent(), fileFor(first)},
        {"byte order mark: no warning",
         "",
         "\xEF\xBB\xBF" + fileFor(local),
         {local},
         local,
         all,
         kSearch + checking(all[0]) + kSilent + checking(all[1]) + kSilent + checking(all[2]) + kSilent +
             checking(all[3]) + kSilent + checking(all[4]) + kAnswered,
         fileFor(local)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory and a new network for each row keep files, probes and text of earlier
        // rows out of the comparison.
        TempDir dir;
        const fs::path file = dir.path() / "rezura-rode.json";
        if (c.file) writeFile(file, *c.file);
        FakeWorld world;
        world.answering = c.answering;
        EXPECT_EQ(resolveServerURL(c.option, world.io(file.string())), c.result);
        EXPECT_EQ(world.probed, c.probed);
        EXPECT_EQ(world.console, c.console);
        // An unexpected file fails here as much as a missing one, and the content is read only
        // once its presence is settled.
        ASSERT_EQ(fs::exists(file), c.fileAfter.has_value());
        if (c.fileAfter) {
            EXPECT_EQ(readFile(file), *c.fileAfter);
        }
    }
}

TEST(Discovery, CandidateLineIsOutBeforeItsProbe) {
    std::string console;
    std::vector<std::string> seenWhileProbing;
    // Each probe takes a copy of the console text as it stands at that moment. If the candidate's
    // line were printed after its probe, the user would wait without seeing what is being tried,
    // and the copy would lack it.
    DiscoveryIo io{[&](const std::string&, std::chrono::milliseconds) {
                       seenWhileProbing.push_back(console);
                       return false;
                   },
                   [&](std::string_view text) { console += text; }, ""};
    autoDetectServer(io);
    // The loop below indexes five entries, so a different count must end the test first.
    ASSERT_EQ(seenWhileProbing.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // Only the end is compared, because the copy also holds the heading and the results of
        // earlier candidates.
        EXPECT_TRUE(seenWhileProbing[i].ends_with(checking(candidateURLs()[i])));
    }
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A loopback HTTP server with canned answers per path; an empty answer means
// the connection is accepted and never answered.
class CannedServer {
public:
    explicit CannedServer(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
        acceptor_.open(tcp::v4());
        // Port 0 lets the system choose a free port, which is read back below. Listening starts
        // before the thread does, so a client may connect as soon as the constructor returns, even
        // if accept has not been called yet.
        acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedServer() {
        // The order matters. The flag is set first, then a connection wakes the thread from its
        // blocking accept, so that it sees the flag and returns. The held sockets are closed after
        // the join, because the thread adds to that list without a lock.
        stopping_ = true;
        boost::system::error_code ignored;
        tcp::socket wake(io_);
        wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ignored);
        thread_.join();
        for (auto& s : held_)
            s->close(ignored);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, since the server thread may add a request at the same
    // time.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // Takes connections one after another and answers one request on each. It ends when accept
    // fails or when the destructor's connection arrives with the flag set.
    void serve() {
        while (!stopping_) {
            auto socket = std::make_unique<tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*socket, ec);
            if (ec || stopping_) return;
            std::string head;
            char buffer[4096];
            // The head may arrive in several reads, so reading goes on until the blank line that
            // ends it.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const std::size_t n = socket->read_some(asio::buffer(buffer), ec);
                if (ec) break;
                head.append(buffer, n);
            }
            // A client that closes before its head is complete is left out of the record, and the
            // server goes on with the next one.
            if (ec) continue;
            {
                // The request is recorded before the answer is sent. A test that has received the
                // answer can therefore count the requests without waiting.
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(head);
            }
            // Skips the four characters of "GET " and takes everything up to the next blank. In
            // "GET /api/rooms HTTP/1.1" that blank is at position 14, so ten characters remain:
            // "/api/rooms".
            const std::string target = head.substr(4, head.find(' ', 4) - 4);
            auto it = answers_.find(target);
            const std::string answer =
                it != answers_.end() ? it->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            if (answer.empty()) {
                // Keeping the socket keeps the connection open. If it were destroyed here, the
                // client would see the connection end at once instead of meeting silence.
                held_.push_back(std::move(socket));
                continue;
            }
            asio::write(*socket, asio::buffer(answer), ec);
            socket->shutdown(tcp::socket::shutdown_send, ec);
        }
    }

    // The acceptor and the held sockets are built on this context. Being declared first, it is
    // also destroyed last, after they are gone.
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    unsigned short port_ = 0;
    std::map<std::string, std::string> answers_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::unique_ptr<tcp::socket>> held_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The location is inserted as given, so a test can pass an absolute path or a relative one.
std::string redirect(int status, const std::string& location) {
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}
std::string status(int code) {
    // The length of 2 matches the body "ok".
    return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
}

}  // namespace

TEST(Probe, AnswersOnlyWithAFinal200) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> answers;
        std::string base;  // path added to the server's address
        bool answered;
        std::size_t requests;
    };
    // Twelve redirects in a chain, the path one x longer after each. That is more than the ten
    // requests a probe makes, so it stops while still being redirected and never reaches the end
    // of the chain.
    std::map<std::string, std::string> loop;
    for (int i = 0; i < 12; ++i)
        loop["/api/rooms" + std::string(i, 'x')] = redirect(302, "/api/rooms" + std::string(i + 1, 'x'));
    // Nine redirects and then a 200: the tenth request, to the path with nine x, is the last one
    // allowed and still counts.
    std::map<std::string, std::string> nineHops;
    for (int i = 0; i < 9; ++i)
        nineHops["/api/rooms" + std::string(i, 'x')] = redirect(307, "/api/rooms" + std::string(i + 1, 'x'));
    nineHops["/api/rooms" + std::string(9, 'x')] = status(200);
    // A relative Location is resolved against the path that was requested: "ok" from /a/api/rooms
    // leads to /a/api/ok, and "a/../../ok" from /api/rooms leads to /ok. Paths without an entry
    // get the server's 404, which the row for 303 uses. The request count separates a redirect
    // that was followed from one taken as the final answer.
    const Case cases[] = {
        {"200", {{"/api/rooms", status(200)}}, "", true, 1},
        {"trailing slashes of the base", {{"/api/rooms", status(200)}}, "///", true, 1},
        {"204", {{"/api/rooms", status(204)}}, "", false, 1},
        {"404", {}, "", false, 1},
        {"500", {{"/api/rooms", status(500)}}, "", false, 1},
        {"301 to a 200 path", {{"/api/rooms", redirect(301, "/ok")}, {"/ok", status(200)}}, "", true, 2},
        {"308 to a relative path",
         {{"/a/api/rooms", redirect(308, "ok")}, {"/a/api/ok", status(200)}},
         "/a",
         true,
         2},
        {"303 to a 404", {{"/api/rooms", redirect(303, "/gone")}}, "", false, 2},
        // Dot segments are resolved before the request goes out.
        {"302 to a relative path with dot segments",
         {{"/api/rooms", redirect(302, "a/../../ok")}, {"/ok", status(200)}},
         "",
         true,
         2},
        {"302 to an absolute path with dot segments",
         {{"/api/rooms", redirect(302, "/x/./y/../../ok")}, {"/ok", status(200)}},
         "",
         true,
         2},
        {"300 with a Location is final",
         {{"/api/rooms", redirect(300, "/ok")}, {"/ok", status(200)}},
         "",
         false,
         1},
        {"306 with a Location is final",
         {{"/api/rooms", redirect(306, "/ok")}, {"/ok", status(200)}},
         "",
         false,
         1},
        {"302 without a Location is final",
         {{"/api/rooms", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"}},
         "",
         false,
         1},
        {"ten requests may end in 200", nineHops, "", true, 10},
        {"a redirect loop stops after ten requests", loop, "", false, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CannedServer server(c.answers);
        EXPECT_EQ(probeServer(server.base() + c.base, 700ms), c.answered);
        // The result alone would not tell these cases apart: a 300 taken as final and a redirect
        // followed to a 404 are both false, but with one request and two.
        EXPECT_EQ(server.requests().size(), c.requests);
    }
}

TEST(Probe, SendsOnlyTheClientsDefaultHeaders) {
    CannedServer server(std::map<std::string, std::string>{{"/api/rooms", status(200)}});
    ASSERT_TRUE(probeServer(server.base(), 700ms));
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& head = requests[0];
    SCOPED_TRACE(head);
    // Searching backwards from position 0 can match only at the start, so this tests that the head
    // begins with the request line.
    EXPECT_EQ(head.rfind("GET /api/rooms HTTP/1.1\r\n", 0), 0u);
    std::vector<std::string> names;
    // Skips the request line. From here each step takes the text up to the next line end, and a
    // line end found at the current position is the empty line that closes the head.
    std::size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
        const std::size_t end = head.find("\r\n", pos);
        if (end == pos) break;
        const std::string line = head.substr(pos, end - pos);
        std::string name = line.substr(0, line.find(':'));
        // Header names do not depend on case, so they are lowered before the comparison. The cast
        // to unsigned char is needed because tolower is undefined for negative values.
        for (char& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        names.push_back(name);
        if (name == "accept-encoding") {
            EXPECT_NE(line.find("gzip"), std::string::npos);
        }
        if (name == "user-agent") {
            EXPECT_NE(line.find("ziredo-vuvo-durevuruz/1.0.0"), std::string::npos);
        }
        pos = end + 2;
    }
    // Sorting makes the check independent of the order in which the client sends its headers,
    // while an additional or missing one still fails.
    std::sort(names.begin(), names.end());
    // WinHTTP adds "Connection: Keep-Alive" of its own.
    names.erase(std::remove(names.begin(), names.end(), "connection"), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"accept-encoding", "host", "user-agent"}));
}

TEST(Probe, SilentServerCostsTheTimeLimit) {
    // The empty answer makes the server accept the connection, read the request and then stay
    // silent.
    CannedServer server(std::map<std::string, std::string>{{"/api/rooms", ""}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probeServer(server.base(), 700ms));
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the probe really waited and did not fail early; it sits 50 ms
    // under the limit to allow for timing differences. The upper bound leaves 800 ms above the
    // limit for a slow machine.
    EXPECT_GE(took, 650ms);
    EXPECT_LT(took, 1500ms);
}

TEST(Probe, FailuresAreFalse) {
    // A port nobody listens on, a scheme no client speaks, no URL at all.
    for (const std::string& base : {std::string("http://127.0.0.1:1"), std::string("ftp://127.0.0.1:21"),
                                    std::string(""), std::string("not a url")}) {
        SCOPED_TRACE(base);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(probeServer(base, 700ms));
        // Only an upper bound is checked, because a failure may be reported at once or, at worst,
        // when the limit runs out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    }
}

TEST(Probe, UrlWithoutHttpOrHttpsIsSilence) {
    // A server that answers, addressed without a scheme: no client may guess
    // one, so no request reaches it.
    CannedServer server(std::map<std::string, std::string>{{"/api/rooms", status(200)}});
    const std::string address = server.base().substr(std::string("http://").size());
    const std::string port = address.substr(address.find(':'));
    for (const std::string& base : {address, "localhost" + port, "//" + address, "ws://" + address}) {
        SCOPED_TRACE(base);
        EXPECT_FALSE(probeServer(base, 700ms));
    }
    // A false result could also come from a request that went wrong, so the server's own record
    // has to show that none arrived.
    EXPECT_TRUE(server.requests().empty());
    // The same address with a scheme does answer, so the silence above was due to the missing or
    // foreign scheme and not to the server. It also shows that the scheme's case does not matter.
    // This comes last because it adds a request.
    EXPECT_TRUE(probeServer("HTTP://" + address, 700ms));
}

TEST(Discovery, DirectoryInPlaceOfTheFileIsNeitherReadNorAProblem) {
    TempDir dir;
    const fs::path file = dir.path() / "rezura-rode.json";
    // A directory with the file's name can be neither read as a cache nor overwritten. The search
    // must run as if there were no file, without a warning, and the failed save at the end must
    // leave the directory in place.
    fs::create_directories(file);
    FakeWorld world;
    EXPECT_EQ(resolveServerURL("", world.io(file.string())), "https://rezura-rode.local:8443");
    EXPECT_EQ(world.console, allSilent());
    EXPECT_TRUE(fs::is_directory(file));
}
