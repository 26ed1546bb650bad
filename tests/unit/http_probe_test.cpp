/*
 * Checks resolveReference, which combines a base address with a reference, such as the target of a
 * redirect, into an absolute one. Both tests walk a table and compare the result as an exact
 * string, so a lost slash, query or dot segment shows up. The first table holds the base fixed and
 * varies the reference; the second also varies the base, with ports, https and bases without a
 * path.
 */
#include "http_probe.h"

#include <gtest/gtest.h>

using namespace companion;

TEST(ResolveReference, FollowsRfc3986) {
    struct Case {
        const char* reference;
        const char* target;
    };
    // RFC 3986 section 5.4, normal and abnormal examples.
    const Case cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        // The base has path /b/c/d;p and query q. A relative path replaces what follows the last
        // slash, so "g" gives /b/c/g and drops the query, while "" and "#s" keep it. Surplus ".."
        // steps stop at the root: "../../../g" still gives /g.
        EXPECT_EQ(resolveReference("http://a/b/c/d;p?q", c.reference), c.target);
    }
}

TEST(ResolveReference, ProbeRedirects) {
    struct Case {
        const char* base;
        const char* reference;
        const char* target;
    };
    // For "ok" against /x/api/rooms, the last segment goes and /x/api/ok remains.
    // "//other:1/p/./q" takes just the scheme from the base.
    const Case cases[] = {
        {"http://h:8085/api/rooms", "/a/../ok", "http://h:8085/ok"},
        {"http://h:8085/x/api/rooms", "ok", "http://h:8085/x/api/ok"},
        {"https://h:8443/api/rooms", "//other:1/p/./q", "https://other:1/p/q"},
        {"http://h:8085/api/rooms", "https://h:8443/a/b/../c", "https://h:8443/a/c"},
        // A base without a path: the reference goes below the root.
        {"http://h:8085", "ok", "http://h:8085/ok"},
        {"http://h:8085?q", "?r", "http://h:8085?r"},
        // Not a scheme: it does not start with a letter.
        {"http://h/a/b", "1x:y", "http://h/a/1x:y"},
    };
    for (const Case& c : cases) {
        // The base varies here, so the trace names both inputs.
        SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
        EXPECT_EQ(resolveReference(c.base, c.reference), c.target);
    }
}
