/*
 * Checks how readOwnFile and replaceOwnFile treat what may already lie at a path in a shared
 * place. The first test plants links, a FIFO or a foreign file and expects no content from any of
 * them. The second replaces a symlink and then a hard-linked file, and checks that the other names
 * keep their content. Its steps build on one another, since each starts from the file the one
 * before left.
 */
#include "base/platform.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

using namespace companion;
using namespace std::chrono_literals;

TEST(FileIoPosix, NothingPlantedIsReadOrFollowed) {
    struct Case {
        std::string name;
        void (*plant)(const TempDir&, const std::string& path);
    };
    const Case cases[] = {
        {"symlink to this user's file",
         [](const TempDir& f, const std::string& path) {
             put(f.file("real.json"), "{\"url\": \"http://x\"}");
             // A relative target is resolved from the link's own directory, so this reaches the
             // real.json just written.
             ASSERT_EQ(::symlink("real.json", path.c_str()), 0);
         }},
        {"symlink to /dev/zero",
         [](const TempDir&, const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }},
        {"FIFO", [](const TempDir&, const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
        {"another user's file",
         [](const TempDir&, const std::string& path) {
             put(path, "{\"url\": \"http://x\"}");
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can give a file away.
        if (c.name == "another user's file" && ::geteuid() != 0) continue;
        // A new folder for each case leaves the path free for the next thing to be planted.
        TempDir folder;
        const std::string path = folder.file("cached.json");
        c.plant(folder, path);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(readOwnFile(path, 65536), std::nullopt);
        // Opening a FIFO without a writer normally blocks, and /dev/zero has no end, so a refusal
        // has to come promptly.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
}

TEST(FileIoPosix, WritingReplacesLinksAndOtherUsersFilesWithoutWritingThroughThem) {
    TempDir folder;
    const std::string path = folder.file("cached.json");

    // A symlink: replaced by the file; what it pointed to is untouched.
    put(folder.file("target"), "precious");
    ASSERT_EQ(::symlink("target", path.c_str()), 0);
    ASSERT_TRUE(replaceOwnFile(path, "new"));
    struct stat info {};
    // lstat looks at the name itself; stat would follow a remaining symlink and report its regular
    // target.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(contentOf(path), "new");
    EXPECT_EQ(contentOf(folder.file("target")), "precious");

    // A file with a second name: that name keeps the old content.
    ASSERT_EQ(::unlink(folder.file("target").c_str()), 0);
    // Both names now share one inode holding "new". Writing in place would change both, while
    // putting a new file at the path leaves "second" as it was.
    ASSERT_EQ(::link(path.c_str(), folder.file("second").c_str()), 0);
    ASSERT_TRUE(replaceOwnFile(path, "newer"));
    EXPECT_EQ(contentOf(path), "newer");
    EXPECT_EQ(contentOf(folder.file("second")), "new");

    // The new file is this user's, with mode 0644 less the umask.
    mode_t mask = ::umask(022);
    ::umask(mask);
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    // For example, a umask of 022 gives 0644 and one of 077 gives 0600.
    EXPECT_EQ(info.st_mode & 0777, 0644u & ~mask);
    EXPECT_EQ(readOwnFile(path, 65536), std::string("newer"));
}
