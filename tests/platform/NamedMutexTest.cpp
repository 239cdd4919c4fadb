/*
 * Tests NamedMutex, a lock shared between processes by name and kept as a lock file in
 * XDG_RUNTIME_DIR, or in TEMP with the effective user id in its name when that variable is unset.
 * The fixture gives each test a fresh runtime folder, so no lock file is left over from another
 * test. The cases cover initial ownership, refused and timed waits, and release when the owner's
 * handle closes or its process ends. They also cover how lock files are named, and creation
 * refused for a folder, a symbolic link or a file owned by another user.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "TestFolder.h"
#include "platform/FileUtils.h"
#include "platform/LastError.h"
#include "platform/NamedMutex.h"

namespace {

const char* const Name = "Quillbrook Installer Tarvel";

class NamedMutexTest : public ::testing::Test {
  protected:
    TestFolder Runtime;
    // Declared after Runtime, so the folder exists before its path goes into the environment;
    // members are destroyed in reverse order, so the variable is restored before the folder is
    // removed.
    ScopedEnv RuntimeDir{"XDG_RUNTIME_DIR", Runtime.Path().c_str()};
};

TEST_F(NamedMutexTest, FirstCreatorOwnsItAndOthersCannotTakeIt) {
    auto first = NamedMutex::Create(Name, true);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->Owned());
    EXPECT_TRUE(FileExists(Runtime / "Quillbrook Installer Tarvel.lock"));
    EXPECT_TRUE(first->Wait(0)) << "the owner's own wait succeeds at once";

    auto second = NamedMutex::Create(Name, true);
    ASSERT_NE(second, nullptr) << "opening an owned mutex still gives a handle";
    EXPECT_FALSE(second->Owned());
    EXPECT_FALSE(second->Wait(0));

    const auto start = std::chrono::steady_clock::now();
    // A refused wait with a timeout blocks for the whole timeout before giving up; the printed
    // time shows how far past 200 ms it ran.
    EXPECT_FALSE(second->Wait(200));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    std::printf("a refused 200 ms wait took %lld ms\n", static_cast<long long>(waited));
    EXPECT_GE(waited, 200);

    first.reset();  // closing the owner's handle ends its ownership
    EXPECT_TRUE(second->Wait(0));
}

TEST_F(NamedMutexTest, WithoutInitialOwnershipTheFirstWaitTakesIt) {
    auto mutex = NamedMutex::Create(Name, false);
    ASSERT_NE(mutex, nullptr);
    EXPECT_FALSE(mutex->Owned());
    EXPECT_TRUE(mutex->Wait(0));
    EXPECT_TRUE(mutex->Owned());
}

TEST_F(NamedMutexTest, AnotherProcessIsRefusedUntilTheOwnerEnds) {
    auto mine = NamedMutex::Create(Name, true);
    ASSERT_TRUE(mine && mine->Owned());
    // The child is a separate process, so it meets the lock only through the lock file, not
    // through this process's object.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code: 0 only when it got a handle that is neither owned
    // nor obtainable without waiting; _exit skips the destructors of the forked copy.
    if (child == 0) {
        auto theirs = NamedMutex::Create(Name, true);
        ::_exit(theirs && !theirs->Owned() && !theirs->Wait(0) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process took it";
    EXPECT_TRUE(mine->Owned());
}

TEST_F(NamedMutexTest, AWaitSucceedsWhenTheOwningProcessEnds) {
    int ready[2];
    // The pipe holds the parent back until the child owns the lock; otherwise the parent could
    // create the mutex first and own it itself.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto owner = NamedMutex::Create(Name, true);
        const char byte = owner && owner->Owned() ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        ::usleep(300 * 1000);
        ::_exit(0);  // no clean-up: the ending process gives the lock up by itself
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 'y');

    auto waiter = NamedMutex::Create(Name, true);
    ASSERT_NE(waiter, nullptr);
    EXPECT_FALSE(waiter->Owned());
    // The child ends about 300 ms after writing, well inside this 10-second limit, and the ending
    // of its process must release the lock.
    EXPECT_TRUE(waiter->Wait(10000));
    int status = 0;
    ::waitpid(child, &status, 0);
}

TEST_F(NamedMutexTest, LockFileNames) {
    // A slash in the name becomes an underscore, so the name cannot reach into a subfolder.
    EXPECT_EQ(NamedMutex::LockFileName("a/b"), Runtime / "a_b.lock");
    TestFolder temp;
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tempVar("TEMP", temp.Path().c_str());
    // Without XDG_RUNTIME_DIR the lock goes to TEMP, with the effective user id appended to keep
    // users sharing that folder apart.
    EXPECT_EQ(NamedMutex::LockFileName(Name),
              temp / (std::string(Name) + "-" + std::to_string(::geteuid()) + ".lock"));
    auto mutex = NamedMutex::Create(Name, true);
    ASSERT_NE(mutex, nullptr);
    EXPECT_TRUE(mutex->Owned());
}

TEST_F(NamedMutexTest, CreationFailsWhenTheLockFileCannotBeUsed) {
    // A folder in its place, and a planted link, give no handle.
    ::mkdir((Runtime / "folder.lock").c_str(), 0700);
    SetLastError(ERROR_SUCCESS);
    // A folder cannot be used as the lock file: creation returns null and sets some last error.
    EXPECT_EQ(NamedMutex::Create("folder", true), nullptr);
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);

    std::ofstream(Runtime / "target") << "";
    ASSERT_EQ(::symlink((Runtime / "target").c_str(), (Runtime / "link.lock").c_str()), 0);
    // A lock file that is a symbolic link is refused with ERROR_ACCESS_DENIED rather than
    // followed.
    EXPECT_EQ(NamedMutex::Create("link", true), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Only root can hand a file to another user's id, so this check runs only as root; a lock file
    // owned by someone else is refused.
    if (::geteuid() == 0) {
        std::ofstream(Runtime / "foreign.lock") << "";
        ASSERT_EQ(::chown((Runtime / "foreign.lock").c_str(), 65534, 65534), 0);
        EXPECT_EQ(NamedMutex::Create("foreign", true), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
}

}  // namespace
