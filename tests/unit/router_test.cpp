#include "helper_service.h"

#include <gtest/gtest.h>

using namespace companion;

TEST(Router, CleanPath) {
    struct Case {
        std::string in, out;
    };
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(cleanPath(c.in), c.out);
    }
}
