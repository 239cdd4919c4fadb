// Two real copies of the wizard in one session: the second one says that the first is running
// and ends; the first one goes on as if nothing happened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "TestFolder.h"
#include "Unit1.h"
#include "platform/NamedMutex.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::string& program, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// Whether the process holds a flock on the file, read from the kernel's lock table, which a
// look does not disturb (taking the lock to try it could make the wizard miss it).
bool HoldsLock(pid_t pid, const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, device;
        long owner = 0;
        if (!(fields >> number >> kind >> advisory >> mode >> owner >> device)) continue;
        const auto inode = device.substr(device.rfind(':') + 1);
        if (kind == "FLOCK" && owner == pid && inode == std::to_string(st.st_ino)) return true;
    }
    return false;
}

std::string Slurp(const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SecondCopy, ShowsOneMessageAndEndsWhileTheFirstGoesOn) {
    TestFolder root;
    std::filesystem::create_directory(root / "temp");
    std::filesystem::create_directory(root / "run");
    ScopedEnv temp("TEMP", (root / "temp").c_str());
    ScopedEnv runtime("XDG_RUNTIME_DIR", (root / "run").c_str());
    ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    const std::string lockFile = NamedMutex::LockFileName(InstanceMutexName);

    // The first copy is the real program.
    const pid_t first = Spawn(WIZARD_PROGRAM, root / "first.out");
    ASSERT_GT(first, 0);
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!HoldsLock(first, lockFile) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(HoldsLock(first, lockFile)) << "the first copy never took its mutex";

    // The second copy runs the same program block and prints the boxes it shows.
    const auto started = Clock::now();
    const pid_t second = Spawn(WIZARD_PROBE, root / "second.out");
    ASSERT_GT(second, 0);
    int status = 0;
    pid_t ended = 0;
    deadline = Clock::now() + std::chrono::seconds(30);
    while ((ended = ::waitpid(second, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (ended == 0) {
        ::kill(second, SIGKILL);
        ::waitpid(second, &status, 0);
        FAIL() << "the second copy did not end";
    }
    std::printf(
        "the second copy ended after %lld ms\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(Slurp(root / "second.out"),
              "MessageBox owner=window flags=0x0 caption=[Information] "
              "text=[Another Copy Of This Application is Already Running]\n");

    // The first copy is still running and still holds the mutex.
    EXPECT_EQ(::waitpid(first, &status, WNOHANG), 0) << "the first copy ended";
    EXPECT_TRUE(HoldsLock(first, lockFile));
    ::kill(first, SIGTERM);
    ::waitpid(first, &status, 0);
    EXPECT_EQ(Slurp(root / "first.out"), "");
}

}  // namespace
