/*
 * Tests the platform ShellExecuteEx and ShellExecute by starting the probe program at SHELL_PROBE
 * and reading back the report it writes to the file named in SHELL_PROBE_OUT. The fixture points
 * that variable at report.txt in a fresh TestFolder. It offers Start, which expects success and
 * returns the process handle, and StartFailing, which expects failure and returns the last error.
 * ReadReport polls until the report exists, then splits it into pid, working folder, SIGPIPE state
 * and arguments. The tests cover quoting and splitting of parameters, the working folder, exit
 * codes while running and after an exit or a signal, reaping, PATH lookup, error codes and null
 * handles.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TestFolder.h"
#include "platform/LastError.h"
#include "platform/ShellExecute.h"
#include "tests/support/TestServers.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// Keeps only complete lines: text after the last newline is dropped, so "a\nb" gives {"a"} and an
// empty string gives none.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// What the probe wrote: pid, working folder, SIGPIPE handling, then the arguments.
struct ProbeReport {
    // Stays 0 when no report could be read.
    pid_t Pid = 0;
    std::string Folder;
    std::string Sigpipe;
    std::vector<std::string> Arguments;
};

// Waits (a minute at most) for the probe's report, which appears whole.
ProbeReport ReadReport(const std::string& file) {
    // 6000 rounds of 10 ms make the minute; the probe writes beside the file and renames it, so
    // once the name exists the content is complete.
    for (int i = 0; i < 6000 && !fs::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<std::string> lines = Lines(ReadFile(file));
    ProbeReport report;
    // Fewer than three lines means no report arrived, and the default report with Pid 0 is
    // returned.
    if (lines.size() < 3) return report;
    report.Pid = std::stoi(lines[0]);
    report.Folder = lines[1];
    report.Sigpipe = lines[2];
    // Every line after the third is one argument, in order.
    report.Arguments.assign(lines.begin() + 3, lines.end());
    return report;
}

bool ProcessGone(pid_t pid) {
    // A zombie still has its /proc entry: gone means reaped.
    return !fs::exists("/proc/" + std::to_string(pid));
}

class ShellExecuteTest : public ::testing::Test {
  protected:
    TestFolder Folder;
    // Members are initialised in declaration order, so Folder exists before Out and Release are
    // built from it and before OutEnv sets SHELL_PROBE_OUT to Out.
    std::string Out = Folder / "report.txt";
    // The file the probe waits for when SHELL_PROBE_WAIT_FOR names it; creating it lets the probe
    // end.
    std::string Release = Folder / "release";
    ScopedEnv OutEnv{"SHELL_PROBE_OUT", Out.c_str()};

    // Starts the probe and returns its handle.
    HPROCESS Start(const std::string& file, const std::string& parameters,
                   const std::string& directory = "") {
        SHELLEXECUTEINFO info;
        // Asks for hProcess to be filled in; the caller then owns the handle and closes it.
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpFile = file;
        info.lpParameters = parameters;
        info.lpDirectory = directory;
        info.nShow = SW_SHOWNORMAL;
        EXPECT_EQ(ShellExecuteEx(&info), TRUE) << "error " << GetLastError();
        EXPECT_NE(info.hProcess, nullptr);
        return info.hProcess;
    }

    // Takes info by value, so setting the mask leaves the caller's copy as it was; the last error
    // is cleared first so that a failure which sets no error shows up as 0.
    DWORD StartFailing(SHELLEXECUTEINFO info) {
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        SetLastError(0);
        EXPECT_EQ(ShellExecuteEx(&info), FALSE);
        EXPECT_EQ(info.hProcess, nullptr);
        return GetLastError();
    }
};

TEST_F(ShellExecuteTest, QuotedFileNameSplitParametersAndWorkingFolder) {
    // A program in a folder with a space, named in quotes as the wizard names the setup.
    const std::string programDir = Folder / "my programs";
    fs::create_directories(programDir);
    const std::string program = programDir + "/setup probe";
    fs::copy_file(SHELL_PROBE, program);
    const std::string workDir = Folder / "work dir";
    fs::create_directories(workDir);

    // The file name is quoted because of its spaces; the parameters mix a quoted value with a
    // space, one with a backslash, an empty quoted value and escaped quotes, which must arrive as
    // the five arguments checked below.
    HPROCESS process =
        Start("\"" + program + "\"",
              "/SILENT /DIR=\"/opt/a b\" /GROUP=\"g\\h\" /TASKS=\"\" \\\"x\\\"", workDir);
    ASSERT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
    // Preset to something other than the expected 0, so a GetExitCodeProcess that writes nothing
    // is caught.
    DWORD code = 1234;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(CloseHandle(process));

    const ProbeReport report = ReadReport(Out);
    EXPECT_EQ(report.Folder, workDir);
    EXPECT_EQ(report.Arguments, (std::vector<std::string>{"/SILENT", "/DIR=/opt/a b", "/GROUP=g\\h",
                                                          "/TASKS=", "\"x\""}));
}

TEST_F(ShellExecuteTest, RunningReadsStillActiveThenTheRealExitCode) {
    ScopedEnv wait("SHELL_PROBE_WAIT_FOR", Release.c_str());
    ScopedEnv exitCode("SHELL_PROBE_EXIT", "7");
    HPROCESS process = Start(SHELL_PROBE, "");

    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    // Before the process ends, the exit code reads STILL_ACTIVE and a wait with zero timeout
    // reports WAIT_TIMEOUT.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(process, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    const auto waited = std::chrono::steady_clock::now() - before;
    // The 200 ms wait must really block; the check allows 10 ms of slack.
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // The descriptor must not be readable while the process runs.
    pollfd entry{ProcessExitDescriptor(process), POLLIN, 0};
    EXPECT_EQ(poll(&entry, 1, 0), 0);

    // Creating the release file lets the probe return the 7 given in SHELL_PROBE_EXIT.
    std::ofstream(Release).put('x');
    // The descriptor wakes an event loop when the process ends.
    EXPECT_EQ(poll(&entry, 1, 30000), 1);
    EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 7u);
    const pid_t pid = ReadReport(Out).Pid;
    CloseHandle(process);
    // Once the ended process's handle is closed, its /proc entry is gone as well.
    EXPECT_TRUE(ProcessGone(pid));
}

TEST_F(ShellExecuteTest, ProcessEndedBySignalReadsAsInAShell) {
    ScopedEnv wait("SHELL_PROBE_WAIT_FOR", Release.c_str());
    HPROCESS process = Start(SHELL_PROBE, "");
    // ReadReport waits until the probe has written its pid, so the kill lands while it waits for
    // Release.
    ASSERT_EQ(kill(ReadReport(Out).Pid, SIGKILL), 0);
    ASSERT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    // As a shell reports it: 128 plus the signal number.
    EXPECT_EQ(code, 128u + SIGKILL);
    CloseHandle(process);
}

TEST_F(ShellExecuteTest, AProcessLeftToItselfIsReaped) {
    ScopedEnv wait("SHELL_PROBE_WAIT_FOR", Release.c_str());
    HPROCESS process = Start(SHELL_PROBE, "");
    const pid_t pid = ReadReport(Out).Pid;
    ASSERT_GT(pid, 0);
    // Closing the handle of a running process does not end it; once released it must vanish from
    // /proc within 3000 rounds of 10 ms, 30 seconds.
    EXPECT_TRUE(CloseHandle(process));
    EXPECT_FALSE(ProcessGone(pid));
    std::ofstream(Release).put('x');
    bool gone = false;
    for (int i = 0; i < 3000 && !(gone = ProcessGone(pid)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone) << "the ended process was never reaped";
}

TEST_F(ShellExecuteTest, TheProgramStartsWithDefaultSignalHandling) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    // SIGPIPE is ignored in the test process only around the start; an ignored disposition
    // otherwise carries over through exec, yet the probe must report the default.
    sigaction(SIGPIPE, &ignore, &previous);
    HPROCESS process = Start(SHELL_PROBE, "");
    sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
    CloseHandle(process);
    EXPECT_EQ(ReadReport(Out).Sigpipe, "sigpipe default");
}

TEST_F(ShellExecuteTest, ABareNameIsLookedUpInThePath) {
    fs::copy_file(SHELL_PROBE, Folder / "tarvel-shell-probe");
    // The test folder comes first in PATH, so the bare name can only resolve through the lookup.
    ScopedEnv path("PATH", (Folder.Path() + ":/usr/bin:/bin").c_str());
    HPROCESS process = Start("tarvel-shell-probe", "found");
    ASSERT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
    CloseHandle(process);
    EXPECT_EQ(ReadReport(Out).Arguments, std::vector<std::string>{"found"});
}

TEST_F(ShellExecuteTest, WhatCannotBeStartedFailsWithItsReason) {
    const std::string plain = Folder / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    const std::string garbage = Folder / "garbage";
    std::ofstream(garbage) << "this is no program";
    fs::permissions(garbage, fs::perms::owner_all);

    SHELLEXECUTEINFO info;
    // A missing file gives ERROR_FILE_NOT_FOUND with or without quotes, and so does an empty name.
    info.lpFile = Folder / "missing";
    EXPECT_EQ(StartFailing(info), ERROR_FILE_NOT_FOUND);
    info.lpFile = "\"" + Folder / "missing" + "\"";
    EXPECT_EQ(StartFailing(info), ERROR_FILE_NOT_FOUND);
    info.lpFile = "";
    EXPECT_EQ(StartFailing(info), ERROR_FILE_NOT_FOUND);
    info.lpFile = garbage;
    // A file with execute bits but no known format gives ERROR_BAD_EXE_FORMAT; a folder gives
    // access denied.
    EXPECT_EQ(StartFailing(info), ERROR_BAD_EXE_FORMAT);
    info.lpFile = Folder.Path();
    EXPECT_EQ(StartFailing(info), ERROR_ACCESS_DENIED);
    info.lpFile = SHELL_PROBE;
    // A working folder that does not exist gives ERROR_DIRECTORY even though the program itself is
    // fine.
    info.lpDirectory = Folder / "no such folder";
    EXPECT_EQ(StartFailing(info), ERROR_DIRECTORY);
    info.lpDirectory = "";
    // A verb with no handler, here print, gives ERROR_NO_ASSOCIATION.
    info.lpVerb = "print";
    EXPECT_EQ(StartFailing(info), ERROR_NO_ASSOCIATION);
    info.lpVerb = "";
    // Nine bytes with a null inside: parameters holding a null character are refused rather than
    // cut short.
    info.lpParameters = std::string("cut\0short", 9);
    EXPECT_EQ(StartFailing(info), ERROR_INVALID_PARAMETER);
    // Without any execute bit not even root may run it.
    info.lpParameters = "";
    info.lpFile = plain;
    EXPECT_EQ(StartFailing(info), ERROR_ACCESS_DENIED);
}

TEST_F(ShellExecuteTest, ShellExecuteStartsAndReportsErrorsAsItsCodes) {
    const std::string workDir = Folder / "launch";
    fs::create_directories(workDir);
    // Success is any result above 32; each failure below comes back as its SE_ERR code, and a null
    // file gives 0.
    EXPECT_GT(ShellExecute(nullptr, "open", SHELL_PROBE, "first", workDir.c_str(), SW_SHOWNORMAL),
              32);
    const ProbeReport report = ReadReport(Out);
    EXPECT_EQ(report.Arguments, std::vector<std::string>{"first"});
    EXPECT_EQ(report.Folder, workDir);

    const std::string missing = Folder / "missing";
    EXPECT_EQ(ShellExecute(nullptr, nullptr, missing.c_str(), nullptr, nullptr, SW_SHOWNORMAL),
              SE_ERR_FNF);
    EXPECT_EQ(ShellExecute(nullptr, "open", SHELL_PROBE, nullptr, missing.c_str(), SW_SHOWNORMAL),
              SE_ERR_PNF);
    EXPECT_EQ(ShellExecute(nullptr, "explore", SHELL_PROBE, nullptr, nullptr, SW_SHOWNORMAL),
              SE_ERR_NOASSOC);
    EXPECT_EQ(ShellExecute(nullptr, nullptr, nullptr, nullptr, nullptr, SW_SHOWNORMAL), 0);
}

TEST_F(ShellExecuteTest, NullHandlesAreRefused) {
    DWORD code = 5;
    EXPECT_FALSE(GetExitCodeProcess(static_cast<HPROCESS>(nullptr), &code));
    // Each call on a null handle fails without touching anything: FALSE, WAIT_FAILED or -1.
    EXPECT_EQ(WaitForSingleObject(static_cast<HPROCESS>(nullptr), 0), WAIT_FAILED);
    EXPECT_FALSE(CloseHandle(static_cast<HPROCESS>(nullptr)));
    EXPECT_EQ(ProcessExitDescriptor(nullptr), -1);
    EXPECT_FALSE(ShellExecuteEx(nullptr));
}

}  // namespace
