/*
 * Tests the platform file helpers: the path text helpers, the existence checks, folder creation
 * with a mode, the check that refuses folders others could change, and the temporary folder
 * lookup. Each test builds its files, folders and links inside a fresh TestFolder and inspects the
 * results with stat and mode bits directly. Tests that change the umask or environment variables
 * set them only around the call under test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "TestFolder.h"
#include "platform/Exception.h"
#include "platform/FileUtils.h"

namespace {

// Keeps only the permission, set-id and sticky bits (07777), dropping the file-type bits, so a
// folder created with 0700 compares equal to 0700u.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Creates or truncates the file and writes one byte; the temporary stream is flushed and closed at
// the end of the statement, so the file is complete before the next line runs.
void Touch(const std::string& path) {
    std::ofstream(path) << "x";
}

// The cases show the rules: a trailing "/" is appended unless one is there, and "" stays ""; the
// directory is the text before the last slash, so "/tmp/" gives "/tmp", "/usr//tarvel" keeps the
// doubled slash as "/usr//", the root stays "/", and a name with no slash gives "".
TEST(FileUtils, PathTexts) {
    const struct {
        const char* in;
        const char* trailing;
        const char* dir;
    } cases[] = {
        {"", "", ""},
        {"/", "/", "/"},
        {"/tmp", "/tmp/", "/"},
        {"/tmp/", "/tmp/", "/tmp"},
        {"/usr/bin/tarvel", "/usr/bin/tarvel/", "/usr/bin"},
        {"/usr//tarvel", "/usr//tarvel/", "/usr//"},
        {"tarvel", "tarvel/", ""},
        {"work/tarvel.exe", "work/tarvel.exe/", "work"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WithTrailingPathDelimiter(c.in), c.trailing) << c.in;
        EXPECT_EQ(ExtractFileDir(c.in), c.dir) << c.in;
    }
}

TEST(FileUtils, FileAndDirectoryExistence) {
    TestFolder folder;
    Touch(folder / "file");
    ::mkdir((folder / "dir").c_str(), 0700);
    // Links to a file and to a folder count as what they point to; a link whose target "gone" does
    // not exist counts as neither.
    ASSERT_EQ(::symlink((folder / "file").c_str(), (folder / "link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink((folder / "dir").c_str(), (folder / "link-to-dir").c_str()), 0);
    ASSERT_EQ(::symlink((folder / "gone").c_str(), (folder / "dangling").c_str()), 0);

    const struct {
        const char* name;
        bool file;
        bool dir;
    } cases[] = {
        {"file", true, false},        {"dir", false, true},       {"link-to-file", true, false},
        {"link-to-dir", false, true}, {"dangling", false, false}, {"missing", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileExists(folder / c.name), c.file) << c.name;
        EXPECT_EQ(DirectoryExists(folder / c.name), c.dir) << c.name;
    }
    // An empty path is neither a file nor a folder.
    EXPECT_FALSE(FileExists(""));
    EXPECT_FALSE(DirectoryExists(""));
}

TEST(FileUtils, ForceDirectoriesCreatesEveryMissingLevelWithTheMode) {
    TestFolder folder;
    // The umask is set to a known value just for this call and restored right after, so the
    // checked 0700 does not depend on the mask the test process started with; the trailing slash
    // is accepted too.
    const mode_t oldMask = ::umask(022);
    EXPECT_TRUE(ForceDirectories(folder / "a/b/c/", 0700));
    ::umask(oldMask);
    for (const char* level : {"a", "a/b", "a/b/c"}) {
        EXPECT_TRUE(DirectoryExists(folder / level)) << level;
        EXPECT_EQ(ModeOf(folder / level), 0700u) << level;
    }
    // Existing folders are fine and keep their mode.
    ::chmod((folder / "a").c_str(), 0755);
    // Every level already exists, so this succeeds without applying 0700 to "a", which keeps the
    // 0755 set just before.
    EXPECT_TRUE(ForceDirectories(folder / "a/b/c", 0700));
    EXPECT_EQ(ModeOf(folder / "a"), 0755u);
    // The root always exists, so this returns true with the default mode.
    EXPECT_TRUE(ForceDirectories("/"));
}

TEST(FileUtils, ForceDirectoriesFailures) {
    TestFolder folder;
    Touch(folder / "file");
    // A regular file in the way makes creation return false rather than raise, both below it and
    // at its own path.
    EXPECT_FALSE(ForceDirectories(folder / "file/sub"));
    EXPECT_FALSE(ForceDirectories(folder / "file"));
    try {
        // Only the empty name raises; the message checked below is the exact text.
        ForceDirectories("");
        FAIL() << "an empty folder name must raise";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Unable to create directory");
    }
}

TEST(FileUtils, CheckPrivateDirectoryRefusesFoldersOthersCouldChange) {
    TestFolder folder;
    // Each folder is made with mkdir and then given its mode by chmod, because the mode passed to
    // mkdir is reduced by the umask and could not give 0777 or 01777.
    const auto make = [&](const char* name, mode_t mode) {
        const std::string path = folder / name;
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    };
    const std::string mine = make("mine", 0700);
    const std::string readable = make("readable", 0755);
    const std::string worldWritable = make("world", 0777);
    const std::string groupWritable = make("group", 0770);
    const std::string sticky = make("sticky", 01777);
    Touch(folder / "file");
    ASSERT_EQ(::symlink(mine.c_str(), (folder / "link").c_str()), 0);

    // Missing paths, a plain file, a link to our own folder and a folder readable by others all
    // pass; only folders writable by group or others, including the sticky 01777 one, raise.
    EXPECT_NO_THROW(CheckPrivateDirectory(mine));
    EXPECT_NO_THROW(CheckPrivateDirectory(mine + "/"));
    EXPECT_NO_THROW(CheckPrivateDirectory(readable));
    EXPECT_NO_THROW(CheckPrivateDirectory(folder / "missing"));
    EXPECT_NO_THROW(CheckPrivateDirectory(folder / "file"));
    EXPECT_NO_THROW(CheckPrivateDirectory(folder / "link"));
    EXPECT_THROW(CheckPrivateDirectory(worldWritable), Exception);
    EXPECT_THROW(CheckPrivateDirectory(groupWritable + "/"), Exception);
    EXPECT_THROW(CheckPrivateDirectory(sticky), Exception);
}

TEST(FileUtils, CheckPrivateDirectoryRefusesAnotherUsersFolder) {
    // Changing an owner needs root, so the test is skipped for other users.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    TestFolder folder;
    const std::string planted = folder / "planted";
    ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
    // The folder is given to another user and group id; with mode 0700 it would otherwise pass, so
    // only its owner makes it fail.
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    EXPECT_THROW(CheckPrivateDirectory(planted), Exception);
    // A link planted by another user is refused even when it points to a folder of ours.
    const std::string mine = folder / "mine";
    ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
    const std::string link = folder / "link";
    ASSERT_EQ(::symlink(mine.c_str(), link.c_str()), 0);
    // lchown changes the owner of the link itself, not of the folder it points to, so only the
    // link is another user's.
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    EXPECT_THROW(CheckPrivateDirectory(link), Exception);
}

// TEMP is tried first, then TMPDIR, then "/tmp"; an empty value is treated like an unset one and
// falls through to the next.
TEST(FileUtils, TempFolderFallsBackFromTempToTmpdirToSlashTmp) {
    const struct {
        const char* temp;
        const char* tmpdir;
        const char* expected;
    } cases[] = {
        {"/t/temp", "/t/tmpdir", "/t/temp"},
        {nullptr, "/t/tmpdir", "/t/tmpdir"},
        {"", "/t/tmpdir", "/t/tmpdir"},
        {nullptr, nullptr, "/tmp"},
        {"", "", "/tmp"},
    };
    for (const auto& c : cases) {
        ScopedEnv temp("TEMP", c.temp);
        ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        // A null entry in the cases is printed as "(unset)" in the failure message.
        EXPECT_EQ(GetTempFolder(), c.expected) << "TEMP=" << (c.temp ? c.temp : "(unset)")
                                               << " TMPDIR=" << (c.tmpdir ? c.tmpdir : "(unset)");
    }
}

}  // namespace
