// tarvel-download.exe as a user runs it on Windows: a segmented download checked byte for byte,
// and an output name outside the ANSI code page. (Ctrl-C and the next run's resume:
// ctrl_c_resume_test.sh.)
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/FileUtils.h"
#include "platform/windows/WideText.h"
#include "tests/windows/WindowsTestSupport.h"

namespace {

using namespace windowstest;

// The program as a child process, its standard error written to a file.
class TProgramRun {
  public:
    TProgramRun(const std::string& AArguments, const std::string& AErrorFile) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        FErrors = CreateFileW(Utf8ToWide(AErrorFile).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = FErrors;
        startup.hStdError = FErrors;
        std::wstring command =
            Utf8ToWide("\"" + BuildFile(TARVEL_DOWNLOAD_PROGRAM) + "\" " + AArguments);
        FStarted = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &FProcess);
    }
    ~TProgramRun() {
        if (FStarted) {
            if (WaitForSingleObject(FProcess.hProcess, 0) == WAIT_TIMEOUT)
                TerminateProcess(FProcess.hProcess, 99);
            CloseHandle(FProcess.hThread);
            CloseHandle(FProcess.hProcess);
        }
        if (FErrors != INVALID_HANDLE_VALUE) CloseHandle(FErrors);
    }
    TProgramRun(const TProgramRun&) = delete;
    TProgramRun& operator=(const TProgramRun&) = delete;

    bool Started() const { return FStarted != FALSE; }
    // The exit code; 0xFFFFFFFF when the program has not ended within the time.
    DWORD Wait(DWORD AMilliseconds = 60000) const {
        if (WaitForSingleObject(FProcess.hProcess, AMilliseconds) != WAIT_OBJECT_0)
            return 0xFFFFFFFF;
        DWORD code = 0;
        GetExitCodeProcess(FProcess.hProcess, &code);
        return code;
    }

  private:
    HANDLE FErrors = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION FProcess{};
    BOOL FStarted = FALSE;
};

std::string Quoted(const std::string& AText) {
    return "\"" + AText + "\"";
}

class CliProgramTest : public ::testing::Test {
  protected:
    std::string Out(const std::string& AName) { return folder_.File(AName); }
    TempFolder folder_;
};

TEST_F(CliProgramTest, FiveSegmentsFromNginxMakeTheFileByteForByte) {
    const uint16_t port = RequirePort(kNginxPort);
    const std::string root = RequireFolder(kNginxRoot);
    const int64_t size = 4 * 1024 * 1024 + 77;
    WriteFileBytes(root + "\\cli-five.bin", PatternBytes(0, size));

    TProgramRun run(
        "-s 5 --progress lines " + HttpUrl(port, "/cli-five.bin") + " " + Quoted(Out("five.bin")),
        Out("errors.txt"));
    ASSERT_TRUE(run.Started());
    EXPECT_EQ(0u, run.Wait()) << ReadFileBytes(Out("errors.txt"));
    EXPECT_TRUE(ReadFileBytes(Out("five.bin")) == PatternBytes(0, size));
    EXPECT_FALSE(FileExists(Out("five.bin.tarvel-resume")));
}

// Names are UTF-8 inside the program and UTF-16 at the system's calls: a name that no ANSI code
// page spells whole still names the file.
TEST_F(CliProgramTest, AnOutputNameOutsideTheAnsiCodePageIsKept) {
    const uint16_t port = RequirePort(kFaultPort);
    const std::string output = Out("p\xC3\xA4yload-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87.bin");
    TProgramRun run(
        "--progress none " + HttpUrl(port, "/cli-name.bin?size=70000") + " " + Quoted(output),
        Out("errors.txt"));
    ASSERT_TRUE(run.Started());
    EXPECT_EQ(0u, run.Wait()) << ReadFileBytes(Out("errors.txt"));
    EXPECT_TRUE(ReadFileBytes(output) == PatternBytes(0, 70000));
}

}  // namespace
