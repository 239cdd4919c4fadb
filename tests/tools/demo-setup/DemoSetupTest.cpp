#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "TestFolder.h"
#include "platform/LastError.h"
#include "platform/ShellExecute.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestServers.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

const char* const Q = "\"";

// The parameters the wizard hands to the downloaded setup, for a destination folder.
std::string WizardParameters(const std::string& dir) {
    return std::string("/SILENT /DIR=") + Q + dir + Q + " /GROUP=" + Q + "QuillbrookArcade/Tarvel" +
           Q + " /TASKS=" + Q + "desktopIcon,quicklaunchIcon" + Q;
}

// Runs a program through the shell stand-in, the file name in quotes as the wizard passes it;
// returns its exit code.
DWORD RunAndWaitFor(const std::string& file, const std::string& parameters) {
    SHELLEXECUTEINFO info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = Q + file + Q;
    info.lpParameters = parameters;
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteEx(&info)) {
        ADD_FAILURE() << "cannot start " << file << ": error " << GetLastError();
        return 11111;
    }
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    return code;
}

class DemoSetupTest : public ::testing::Test {
  protected:
    TestFolder Folder;
    // The setup as the hand-off leaves it: copied next to the wizard under its own name.
    std::string Setup = Folder / "tarvelsetup_full.exe";
    std::string Dir = Folder / "Program Files/QuillbrookArcade/Tarvel";
    ScopedEnv NoForcedExit{"TARVEL_DEMO_SETUP_EXIT", nullptr};

    void SetUp() override { fs::copy_file(DEMO_SETUP, Setup); }
};

TEST_F(DemoSetupTest, InstallsTheProductWhichShowsItWasStartedFirst) {
    ASSERT_EQ(RunAndWaitFor(Setup, WizardParameters(Dir)), 0u);
    EXPECT_EQ(ReadFile(Dir + "/setup-arguments.txt"),
              "/SILENT\n/DIR=" + Dir +
                  "\n/GROUP=QuillbrookArcade/Tarvel\n/TASKS=desktopIcon,quicklaunchIcon\n");
    const std::string product = Dir + "/Tarvel.exe";
    ASSERT_TRUE(fs::is_regular_file(product));
    EXPECT_NE(fs::status(product).permissions() & fs::perms::owner_exec, fs::perms::none);

    // Started as the wizard starts it at the end: "first", in its own folder.
    ASSERT_GT(ShellExecute(nullptr, "open", product.c_str(), "first", Dir.c_str(), SW_SHOWNORMAL),
              32);
    const std::string note = Dir + "/tarvel-started-first.txt";
    for (int i = 0; i < 6000 && !fs::exists(note); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ReadFile(note), "arguments: first\nfolder: " + Dir + "\n");

    // Installing again replaces the product.
    EXPECT_EQ(RunAndWaitFor(Setup, WizardParameters(Dir)), 0u);
}

TEST_F(DemoSetupTest, AForcedExitCodeEndsItWithoutInstalling) {
    ScopedEnv forced("TARVEL_DEMO_SETUP_EXIT", "1");
    EXPECT_EQ(RunAndWaitFor(Setup, WizardParameters(Dir)), 1u);
    EXPECT_TRUE(fs::exists(Dir + "/setup-arguments.txt"));
    EXPECT_FALSE(fs::exists(Dir + "/Tarvel.exe"));

    ScopedEnv bad("TARVEL_DEMO_SETUP_EXIT", "one");
    EXPECT_EQ(RunAndWaitFor(Setup, WizardParameters(Dir)), 2u);
}

TEST_F(DemoSetupTest, BadArgumentsEndWithCodeTwo) {
    EXPECT_EQ(RunAndWaitFor(Setup, "/SILENT"), 2u);
    EXPECT_EQ(RunAndWaitFor(Setup, "/SILENT /DIR=\"" + Dir + "\" /REBOOT"), 2u);
    EXPECT_EQ(ReadFile(Dir + "/setup-arguments.txt"), "/SILENT\n/DIR=" + Dir + "\n/REBOOT\n");
    EXPECT_FALSE(fs::exists(Dir + "/Tarvel.exe"));
    // Switches are taken in any case.
    EXPECT_EQ(RunAndWaitFor(Setup, "/silent /dir=\"" + Dir + "\""), 0u);
    EXPECT_TRUE(fs::exists(Dir + "/Tarvel.exe"));
}

// The demo's download server serves the setup at the wizard's address, and stops again.
TEST(DemoServer, ServesTheSetupAndStops) {
    TestFolder folder;
    const std::string dir = folder / "server";
    const std::string port = std::to_string(testsupport::PickFreePort());
    const std::string portEnv = "TARVEL_DEMO_PORT=" + port;
    const std::string dirEnv = "TARVEL_DEMO_DIR=" + dir;
    auto script = [&](std::vector<std::string> arguments) {
        std::vector<std::string> argv{"env", portEnv, dirEnv, "bash", DEMO_SERVER_SCRIPT};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testsupport::RunProgram(argv);
    };

    const auto started = script({"start", DEMO_SETUP});
    ASSERT_EQ(started.exitCode, 0) << started.output << started.errors;
    EXPECT_EQ(script({"status"}).exitCode, 0);
    const std::string pid = ReadFile(dir + "/nginx.pid");

    const std::string downloaded = folder / "downloaded.exe";
    const auto fetched = testsupport::RunProgram(
        {"curl", "-sSf", "--noproxy", "*", "-o", downloaded,
         "http://127.0.0.1:" + port + "/files_downloader3_temp/tarvelsetup.exe"});
    EXPECT_EQ(fetched.exitCode, 0) << fetched.errors;
    EXPECT_EQ(ReadFile(downloaded), ReadFile(DEMO_SETUP));

    // Starting again restarts it on the same folder.
    ASSERT_EQ(script({"start", DEMO_SETUP}).exitCode, 0);

    const auto stopped = script({"stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.errors;
    EXPECT_NE(script({"status"}).exitCode, 0);
    EXPECT_FALSE(fs::exists(dir + "/nginx.pid"));
    const std::string proc = "/proc/" + std::string(pid.begin(), pid.end() - (pid.back() == '\n'));
    EXPECT_FALSE(fs::exists(proc + "/cmdline") &&
                 ReadFile(proc + "/cmdline").find(dir + "/nginx.conf") != std::string::npos);

    EXPECT_NE(script({"start", dir + "/no-such-setup"}).exitCode, 0);
    EXPECT_NE(script({"launch"}).exitCode, 0);
}

}  // namespace
