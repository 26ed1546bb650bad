/*
 * Checks by table when originMatches accepts a browser origin for a configured server address.
 */
#include "base/url.h"

#include <gtest/gtest.h>

using namespace companion;

TEST(Url, OriginComparison) {
    struct Case {
        std::string origin;
        std::string server;
        bool allowed;
    };
    const Case cases[] = {
        {"http://localhost:8085", "http://localhost:8085", true},
        {"HTTP://LocalHost:8085", "http://localhost:8085", true},
        {"http://localhost:8085", "http://localhost:8085/app/", true},
        {"http://localhost", "http://localhost:80", true},
        {"http://localhost:80", "http://localhost", true},
        {"http://localhost:0080", "http://localhost", true},
        {"http://localhost:", "http://localhost:80", true},
        {"http://localhost:8", "http://localhost:80", false},
        {"https://cast.lan", "https://cast.lan:443/x", true},
        {"https://cast.lan:443", "HTTPS://CAST.LAN", true},
        {"http://localhost:8085/path?q", "http://localhost:8085", true},
        {"null", "http://localhost:8085", false},
        {"http://localhost:8086", "http://localhost:8085", false},
        {"http://127.0.0.1:8085", "http://localhost:8085", false},
        {"https://localhost:8085", "http://localhost:8085", false},
        {"http://localhost", "https://localhost", false},
        {"localhost:8085", "http://localhost:8085", false},
        {"http://", "http://localhost:8085", false},
        {"http://local host:8085", "http://localhost:8085", false},
        {"http://localhost:80x", "http://localhost", false},
        {"", "http://localhost:8085", false},
        {"http://localhost:8085", "not a url", false},
        {"http://[::1]:8085", "http://[::1]:8085", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin + " vs " + c.server);
        EXPECT_EQ(originMatches(c.origin, c.server), c.allowed);
    }
}
