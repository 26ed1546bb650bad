/*
 * Checks where the portal's restore token is kept, which tokens are accepted, and how the file is
 * written and read. The file tests use a temporary directory for each test and get their path from
 * restoreTokenPath, so path, writing and reading are exercised together. writeRestoreToken returns
 * nothing on success, while readRestoreToken returns nothing when it refuses or finds no file.
 */
#include "platform/linux/wayland/restore_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace companion;

namespace {

TEST(RestoreToken, PathFromTheEnvironment) {
    struct Case {
        // An absolute stateHome wins. If it is null, empty or relative, an absolute home with
        // .local/state is used, and if that fails too the path is empty.
        const char* stateHome;
        const char* home;
        std::string want;
    } cases[] = {
        {"/s", "/h", "/s/ziredo-vuvo-durevuruz/portal-restore-token"},
        {nullptr, "/h", "/h/.local/state/ziredo-vuvo-durevuruz/portal-restore-token"},
        {"", "/h", "/h/.local/state/ziredo-vuvo-durevuruz/portal-restore-token"},
        {"relative", "/h", "/h/.local/state/ziredo-vuvo-durevuruz/portal-restore-token"},
        {nullptr, "relative", ""},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(restoreTokenPath(c.stateHome, c.home), c.want);
    }
}

TEST(RestoreToken, OnlyShortPrintableTokens) {
    EXPECT_TRUE(plausibleRestoreToken("0f6a2b1c-8d4e-4c1a-9b77-3e2f10a9c5d1"));
    EXPECT_FALSE(plausibleRestoreToken(""));
    EXPECT_FALSE(plausibleRestoreToken("two words"));
    EXPECT_FALSE(plausibleRestoreToken("line\nbreak"));
    EXPECT_FALSE(plausibleRestoreToken("caf\xC3\xA9"));
    // The limit is inclusive: 512 characters pass and 513 do not.
    EXPECT_FALSE(plausibleRestoreToken(std::string(513, 'a')));
    EXPECT_TRUE(plausibleRestoreToken(std::string(512, 'a')));
}

class RestoreTokenFile : public ::testing::Test {
protected:
    // mkdtemp fills in the X's in place, so the pattern is a writable array. The "state" directory
    // is not created here, so the first write has to make the directories itself.
    void SetUp() override {
        char pattern[] = "/tmp/restore-token-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = restoreTokenPath((dir + "/state").c_str(), nullptr);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir, path;
};

TEST_F(RestoreTokenFile, WrittenPrivatelyAndReadBack) {
    EXPECT_EQ(readRestoreToken(path), std::nullopt);
    ASSERT_EQ(writeRestoreToken(path, "first"), std::nullopt);
    // The second write finds a file already there and has to replace its content.
    ASSERT_EQ(writeRestoreToken(path, "second"), std::nullopt);
    EXPECT_EQ(readRestoreToken(path), "second");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(std::filesystem::path(path).parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Nothing but the file is left in its directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()),
                            std::filesystem::directory_iterator{}),
              1);
    // The token contains a space, so the write must fail and leave the stored one as it was.
    EXPECT_NE(writeRestoreToken(path, "bad token"), std::nullopt);
    EXPECT_EQ(readRestoreToken(path), "second");
}

TEST_F(RestoreTokenFile, FilesThatAreNotPrivateOrPlainAreNotRead) {
    ASSERT_EQ(writeRestoreToken(path, "token"), std::nullopt);
    // The content is still valid; only the wider mode is the reason for refusal.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(readRestoreToken(path), std::nullopt);

    // With the mode private again, the symlink is the only thing left to refuse.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    const std::string link = dir + "/link";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(readRestoreToken(link), std::nullopt);

    // Truncating keeps the mode at 0600, so only the length, 600 against a limit of 512, is at
    // fault. The temporary stream is closed at the end of the statement, before the read.
    std::ofstream(path, std::ios::trunc) << std::string(600, 'a');
    EXPECT_EQ(readRestoreToken(path), std::nullopt);
    EXPECT_EQ(readRestoreToken(""), std::nullopt);
}

}  // namespace
