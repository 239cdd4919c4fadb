/*
 * Exercises SHFileOperation as the platform layer provides it, driving copy and delete through
 * RunOp. RunOp fills an SHFILEOPSTRUCT with the silent, no-confirmation flags and checks that
 * fAnyOperationsAborted comes back FALSE. Each test writes its files under its own TestFolder,
 * then checks both the return code and the file system afterwards: contents, permissions, where
 * links point, and that nothing outside the named sources changed. Copy tests cover new nested
 * folders, copying into an existing folder, several sources, replacing a link rather than writing
 * through it, and copying links inside a tree as links. Delete tests cover whole trees, unreadable
 * files, links that must not be followed, and the codes for bad input.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TestFolder.h"
#include "platform/ShellFileOp.h"
#include "tests/support/TestServers.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// One source as the wizard passes it: the name, then two null characters.
std::string SourceList(std::initializer_list<std::string> names) {
    std::string list;
    // Each name gets its own null and the final null after the loop ends the list, so {"a", "b"}
    // becomes a\0b\0\0 and an empty list becomes a single \0.
    for (const std::string& name : names) list += name + '\0';
    return list + '\0';
}

// Returns the raw result of SHFileOperation for the test to compare; sourceList is held by
// reference, so the buffer pFrom points into stays valid for the whole call.
int RunOp(UINT operation, const std::string& sourceList, const char* destination) {
    SHFILEOPSTRUCT op;
    op.wFunc = operation;
    op.pFrom = sourceList.c_str();
    op.pTo = destination;
    op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI;
    // Preset to TRUE so that a call which never writes the field fails the FALSE check below.
    op.fAnyOperationsAborted = TRUE;
    const int result = SHFileOperation(&op);
    EXPECT_EQ(op.fAnyOperationsAborted, FALSE);
    return result;
}

int Copy(const std::string& source, const std::string& destination) {
    return RunOp(FO_COPY, SourceList({source}), destination.c_str());
}

int Delete(const std::string& source) {
    // Delete has no destination and passes an empty one; the several-sources test shows nullptr is
    // accepted as well.
    return RunOp(FO_DELETE, SourceList({source}), "");
}

// Each test gets a fresh TestFolder; Folder / "name" yields a path string inside it.
class FileOperationTest : public ::testing::Test {
  protected:
    TestFolder Folder;
};

TEST_F(FileOperationTest, CopyCreatesFoldersAndKeepsPermissions) {
    const std::string source = Folder / "setup.exe";
    WriteFile(source, "program bytes");
    // An unusual mode, everything for the owner and read for the group, so the check below shows
    // the mode is carried over rather than set to a default.
    fs::permissions(source, fs::perms::owner_all | fs::perms::group_read);
    // Neither a nor a/b exists yet, so the copy has to create both.
    const std::string target = Folder / "a/b/setup_full.exe";

    EXPECT_EQ(Copy(source, target), 0);
    EXPECT_EQ(ReadFile(target), "program bytes");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_all | fs::perms::group_read);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(Folder / "a/b"), fs::directory_iterator()), 1);
}

TEST_F(FileOperationTest, CopyIntoAFolderAndOfSeveralSources) {
    WriteFile(Folder / "one", "1");
    WriteFile(Folder / "two", "2");
    fs::create_directories(Folder / "into");
    // An existing folder as destination receives the file under its own name, here into/one.
    EXPECT_EQ(Copy(Folder / "one", Folder / "into"), 0);
    EXPECT_EQ(ReadFile(Folder / "into/one"), "1");

    // With two sources and a destination that does not exist yet, the destination becomes a folder
    // holding both files.
    EXPECT_EQ(RunOp(FO_COPY, SourceList({Folder / "one", Folder / "two"}),
                    (Folder / "new folder").c_str()),
              0);
    EXPECT_EQ(ReadFile(Folder / "new folder/one"), "1");
    EXPECT_EQ(ReadFile(Folder / "new folder/two"), "2");
}

TEST_F(FileOperationTest, CopyReplacesTheTargetInsteadOfWritingThroughALink) {
    WriteFile(Folder / "new", "new content");
    fs::create_directories(Folder / "outside");
    WriteFile(Folder / "outside/victim", "keep me");
    // target is a link to a file outside; a copy that opened target for writing would overwrite
    // victim.
    fs::create_symlink(Folder / "outside/victim", Folder / "target");

    EXPECT_EQ(Copy(Folder / "new", Folder / "target"), 0);
    EXPECT_FALSE(fs::is_symlink(Folder / "target"));
    EXPECT_EQ(ReadFile(Folder / "target"), "new content");
    EXPECT_EQ(ReadFile(Folder / "outside/victim"), "keep me");

    // A second copy onto what is now a plain file replaces it again.
    WriteFile(Folder / "newer", "newer");
    EXPECT_EQ(Copy(Folder / "newer", Folder / "target"), 0);
    EXPECT_EQ(ReadFile(Folder / "target"), "newer");
}

TEST_F(FileOperationTest, CopiesAFolderWithItsLinksAsLinks) {
    fs::create_directories(Folder / "tree/sub");
    WriteFile(Folder / "tree/sub/file", "deep");
    fs::create_directories(Folder / "elsewhere");
    WriteFile(Folder / "elsewhere/big", "not to be copied");
    // The link points at a folder outside the tree, so the copy must recreate the link with the
    // same target instead of copying big.
    fs::create_directory_symlink(Folder / "elsewhere", Folder / "tree/link");

    EXPECT_EQ(Copy(Folder / "tree", Folder / "copy"), 0);
    EXPECT_EQ(ReadFile(Folder / "copy/sub/file"), "deep");
    EXPECT_TRUE(fs::is_symlink(Folder / "copy/link"));
    EXPECT_EQ(fs::read_symlink(Folder / "copy/link"), Folder / "elsewhere");
}

TEST_F(FileOperationTest, CopyErrors) {
    WriteFile(Folder / "file", "x");
    fs::create_directories(Folder / "tree");
    // A missing source returns the plain error code and creates nothing at the destination.
    EXPECT_EQ(Copy(Folder / "missing", Folder / "target"), static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(fs::exists(Folder / "target"));
    // Copying a file onto itself returns DE_SAMEFILE and leaves its content untouched.
    EXPECT_EQ(Copy(Folder / "file", Folder / "file"), DE_SAMEFILE);
    EXPECT_EQ(ReadFile(Folder / "file"), "x");
    // A folder cannot be copied into its own subtree.
    EXPECT_EQ(Copy(Folder / "tree", Folder / "tree/inside"), DE_DESTSUBTREE);
    // An empty destination, a null destination and a source list with no names are each refused as
    // invalid parameters.
    EXPECT_EQ(RunOp(FO_COPY, SourceList({Folder / "file"}), ""),
              static_cast<int>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RunOp(FO_COPY, SourceList({Folder / "file"}), nullptr),
              static_cast<int>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RunOp(FO_COPY, SourceList({}), (Folder / "x").c_str()),
              static_cast<int>(ERROR_INVALID_PARAMETER));
    // Moving and renaming are not offered.
    EXPECT_EQ(RunOp(1, SourceList({Folder / "file"}), (Folder / "moved").c_str()),
              static_cast<int>(ERROR_INVALID_PARAMETER));
    // The refused operation left its source in place.
    EXPECT_TRUE(fs::exists(Folder / "file"));
}

TEST_F(FileOperationTest, DeleteRemovesAFolderWithEverythingInIt) {
    // The work folder as the wizard names it, with its delimiter at the end.
    fs::create_directories(Folder / "work/a/b/c");
    WriteFile(Folder / "work/setup_full.exe", "x");
    WriteFile(Folder / "work/a/b/c/deep", "y");
    // A file with no permission bits still goes, because removing an entry needs write access to
    // its folder, not to the file.
    fs::permissions(Folder / "work/a/b/c/deep", fs::perms::none);
    EXPECT_EQ(Delete(Folder / "work/"), 0);
    EXPECT_FALSE(fs::exists(Folder / "work"));
    // Only the named folder goes, not the test folder holding it.
    EXPECT_TRUE(fs::exists(Folder.Path()));
}

TEST_F(FileOperationTest, DeleteNeverFollowsALinkOutOfTheFolder) {
    fs::create_directories(Folder / "outside/sub");
    WriteFile(Folder / "outside/precious", "keep");
    WriteFile(Folder / "outside/sub/more", "keep too");
    fs::create_directories(Folder / "work/inner");
    fs::create_directory_symlink(Folder / "outside", Folder / "work/link-to-folder");
    fs::create_symlink(Folder / "outside/precious", Folder / "work/inner/link-to-file");
    // A link to a folder, a link to a file and a dangling link cover every kind of entry that must
    // be unlinked without following it.
    fs::create_symlink(Folder / "nowhere", Folder / "work/dangling");

    EXPECT_EQ(Delete(Folder / "work"), 0);
    // symlink_status is used so that a dangling link left behind would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Folder / "work")));
    EXPECT_EQ(ReadFile(Folder / "outside/precious"), "keep");
    EXPECT_EQ(ReadFile(Folder / "outside/sub/more"), "keep too");

    // A link named as the thing to delete is removed itself, not its target.
    fs::create_directory_symlink(Folder / "outside", Folder / "work-link");
    // Even with a trailing delimiter, which in path lookup would resolve through the link, only
    // the link is removed.
    EXPECT_EQ(Delete(Folder / "work-link/"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Folder / "work-link")));
    EXPECT_EQ(ReadFile(Folder / "outside/precious"), "keep");
}

TEST_F(FileOperationTest, DeleteFilesSeveralSourcesAndErrors) {
    WriteFile(Folder / "a", "a");
    WriteFile(Folder / "b", "b");
    // Several sources go in one call, and delete accepts a null destination.
    EXPECT_EQ(RunOp(FO_DELETE, SourceList({Folder / "a", Folder / "b"}), nullptr), 0);
    EXPECT_FALSE(fs::exists(Folder / "a"));
    EXPECT_FALSE(fs::exists(Folder / "b"));

    EXPECT_EQ(Delete(Folder / "missing"), static_cast<int>(ERROR_FILE_NOT_FOUND));
    // A missing parent folder gives ERROR_PATH_NOT_FOUND rather than ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(Delete(Folder / "missing/x"), static_cast<int>(ERROR_PATH_NOT_FOUND));
    // The root and a path ending in . are both refused with access denied, and the test folder
    // survives.
    EXPECT_EQ(Delete("/"), static_cast<int>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Delete(Folder / "."), static_cast<int>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(fs::exists(Folder.Path()));
    // A structure on which the test sets only wFunc, and a null pointer, are both refused as
    // invalid parameters.
    SHFILEOPSTRUCT op;
    op.wFunc = FO_DELETE;
    EXPECT_EQ(SHFileOperation(&op), static_cast<int>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(SHFileOperation(nullptr), static_cast<int>(ERROR_INVALID_PARAMETER));
}

}  // namespace
