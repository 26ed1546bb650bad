#include "base/platform.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace companion;
namespace fs = std::filesystem;

TEST(FileIo, ReadsOnlyASmallRegularFile) {
    struct Case {
        std::string name;
        std::optional<std::string> content;  // nothing: no file; a folder for "folder"
        std::optional<std::string> read;
    };
    const std::string limit(64, 'x');
    const std::vector<Case> cases = {
        {"small file", std::string("{\"url\": \"x\"}"), std::string("{\"url\": \"x\"}")},
        {"empty file", std::string(), std::string()},
        {"exactly the limit", limit, limit},
        {"one byte over", limit + "x", std::nullopt},
        {"missing", std::nullopt, std::nullopt},
        {"folder", std::nullopt, std::nullopt},
        // Another name for it: somebody else may write it through that one.
        {"hard-linked", std::string("{\"url\": \"x\"}"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const std::string path = folder.file("cached.json");
        if (c.content) put(path, *c.content);
        if (c.name == "folder") fs::create_directory(path);
        if (c.name == "hard-linked") fs::create_hard_link(path, folder.file("elsewhere.json"));
        EXPECT_EQ(readOwnFile(path, limit.size()), c.read);
    }
}

TEST(FileIo, ReplacesThroughANewFileAndLeavesNothingElse) {
    TempDir folder;
    const std::string path = folder.file("cached.json");
    ASSERT_TRUE(replaceOwnFile(path, "first"));
    EXPECT_EQ(contentOf(path), "first");
    ASSERT_TRUE(replaceOwnFile(path, "second, longer"));
    EXPECT_EQ(contentOf(path), "second, longer");
    EXPECT_EQ(readOwnFile(path, 1024), std::string("second, longer"));
    EXPECT_EQ(folder.names(), std::vector<std::string>{"cached.json"});

    // A folder in the file's place is not replaced, and no new file stays behind.
    const std::string blocked = folder.file("blocked.json");
    fs::create_directory(blocked);
    put(blocked + "/inside", "kept");
    EXPECT_FALSE(replaceOwnFile(blocked, "x"));
    EXPECT_EQ(contentOf(blocked + "/inside"), "kept");
    auto names = folder.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"blocked.json", "cached.json"}));

    // A folder that cannot hold the file: a failure, nothing written.
    EXPECT_FALSE(replaceOwnFile(folder.file("missing/cached.json"), "x"));
}
