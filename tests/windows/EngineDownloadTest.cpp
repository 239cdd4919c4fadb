// The download component on the system's own services: its worker threads, its synchronizer
// window and the system's wininet, against nginx, the fault server and vsftpd on 127.0.0.1.
// Every success is checked byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/FileUtils.h"
#include "platform/SysFile.h"
#include "tarvel/clDownLoader.h"
#include "tests/platform/messaging/MessagePump.h"
#include "tests/windows/WindowsTestSupport.h"

namespace {

using namespace windowstest;

// Records what a test asks of a run: the status, the errors, the bytes of the data events, and
// whether each block held the pattern's bytes for its place.
struct TRun {
    explicit TRun(TclDownLoader& ADownLoader) {
        ADownLoader.SetOnStatusChanged([this](TPersistent*, TclProcessStatus AStatus) {
            Statuses.push_back(AStatus);
        });
        ADownLoader.SetOnError([this](TPersistent*, const std::string& AError, int32_t ACode) {
            Errors.push_back(std::to_string(ACode) + " " + AError);
        });
        ADownLoader.SetOnDataItemProceed([this](TPersistent*, TclResourceInfo*,
                                                TclResourceStateItem* AItem, const char* AData,
                                                int32_t ASize) {
            Bytes += ASize;
            const int64_t at = AItem->ResourcePos() + AItem->BytesProceed() - ASize;
            if (std::string(AData, static_cast<size_t>(ASize)) !=
                PatternBytes(static_cast<uint64_t>(at), static_cast<uint64_t>(ASize)))
                ++Mismatches;
        });
        ADownLoader.SetOnProcessCompleted([this](TPersistent*) { Completed = true; });
    }
    bool WaitForCompletion() {
        return messagepump::PumpUntil([this] { return Completed; }, 60000);
    }
    void Reset() {
        Statuses.clear();
        Errors.clear();
        Bytes = 0;
        Completed = false;
    }

    std::vector<TclProcessStatus> Statuses;
    std::vector<std::string> Errors;
    int64_t Bytes = 0;
    int Mismatches = 0;
    bool Completed = false;
};

std::string Joined(const std::vector<std::string>& ALines) {
    std::string text;
    for (const std::string& line : ALines) text += line + "\n";
    return text;
}

class EngineDownloadTest : public ::testing::Test {
  protected:
    std::string Out(const std::string& AName) { return folder_.File(AName); }
    TempFolder folder_;
};

TEST_F(EngineDownloadTest, FiveSegmentsFromNginxMakeTheFileByteForByte) {
    const uint16_t port = RequirePort(kNginxPort);
    const std::string root = RequireFolder(kNginxRoot);
    const int64_t size = 3 * 1024 * 1024 + 123;
    WriteFileBytes(root + "\\engine-five.bin", PatternBytes(0, size));

    TclDownLoader downLoader;
    downLoader.SetThreadCount(5);
    downLoader.SetURL(HttpUrl(port, "/engine-five.bin"));
    downLoader.SetLocalFile(Out("five.bin"));
    TRun run(downLoader);
    downLoader.Start(true);
    ASSERT_TRUE(run.WaitForCompletion());

    EXPECT_TRUE(run.Errors.empty()) << Joined(run.Errors);
    EXPECT_EQ(psSuccess, downLoader.ResourceState().LastStatus());
    EXPECT_EQ(5, downLoader.ResourceState().Count());
    EXPECT_EQ(size, run.Bytes);
    EXPECT_EQ(0, run.Mismatches);
    EXPECT_TRUE(ReadFileBytes(Out("five.bin")) == PatternBytes(0, size));
}

// A stop keeps the file and the plan; the next start asks only for what is missing and ends
// with the whole file.
TEST_F(EngineDownloadTest, AStoppedDownloadContinuesWhereItStoppedAndEndsByteForByte) {
    const uint16_t port = RequirePort(kFaultPort);
    const int64_t size = 1500000;
    TclDownLoader downLoader;
    downLoader.SetThreadCount(3);
    downLoader.SetURL(HttpUrl(port, "/resume.bin?size=" + std::to_string(size) +
                                        "&rate=150000&validators=1"));
    downLoader.SetLocalFile(Out("resume.bin"));
    downLoader.SetResumeFile(Out("resume.bin.state"));
    TRun run(downLoader);
    downLoader.Start(true);
    ASSERT_TRUE(messagepump::PumpUntil([&] {
        const TclResourceStateList& state = downLoader.ResourceState();
        if (state.Count() == 0) return false;
        for (int i = 0; i < state.Count(); ++i)
            if (state.Items(i)->BytesProceed() == 0) return false;
        return true;
    }));
    const auto stopAt = std::chrono::steady_clock::now();
    downLoader.Stop();
    ASSERT_TRUE(run.WaitForCompletion());
    const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - stopAt)
                            .count();
    std::printf("the stop took %lld ms\n", static_cast<long long>(stopMs));
    EXPECT_LT(stopMs, 10000);
    EXPECT_EQ(psTerminated, downLoader.ResourceState().LastStatus());
    const int64_t done = downLoader.ResourceState().BytesProceed();
    ASSERT_GT(done, 0);
    ASSERT_LT(done, size);
    EXPECT_TRUE(FileExists(Out("resume.bin.state")));

    run.Reset();
    downLoader.Start(true);
    ASSERT_TRUE(run.WaitForCompletion());
    EXPECT_TRUE(run.Errors.empty()) << Joined(run.Errors);
    EXPECT_EQ(psSuccess, downLoader.ResourceState().LastStatus());
    // Only the rest is fetched again, and at most 16 KiB per segment that is compared with
    // what the file already holds.
    EXPECT_GE(run.Bytes, size - done);
    EXPECT_LE(run.Bytes, size - done + 3 * 16384);
    EXPECT_EQ(0, run.Mismatches);
    EXPECT_TRUE(ReadFileBytes(Out("resume.bin")) == PatternBytes(0, size));
    EXPECT_FALSE(FileExists(Out("resume.bin.state")));
}

TEST_F(EngineDownloadTest, AnHttpErrorEndsTheRunWithTheErrorAndNoSuccess) {
    const uint16_t port = RequirePort(kFaultPort);
    TclDownLoader downLoader;
    downLoader.SetURL(HttpUrl(port, "/missing.bin?status=404"));
    downLoader.SetLocalFile(Out("missing.bin"));
    TRun run(downLoader);
    downLoader.Start(true);
    ASSERT_TRUE(run.WaitForCompletion());
    EXPECT_NE(psSuccess, downLoader.ResourceState().LastStatus());
    ASSERT_FALSE(run.Errors.empty());
    EXPECT_NE(std::string::npos, Joined(run.Errors).find("404")) << Joined(run.Errors);
}

// The name of a host that does not resolve gives the library's error, with the system's text for
// it.
TEST_F(EngineDownloadTest, ALibraryErrorComesWithTheSystemsText) {
    TclDownLoader downLoader;
    downLoader.SetURL("http://no-such-host.invalid/file.bin");
    downLoader.SetLocalFile(Out("nohost.bin"));
    TRun run(downLoader);
    downLoader.Start(true);
    ASSERT_TRUE(run.WaitForCompletion());
    ASSERT_FALSE(run.Errors.empty());
    const std::string errors = Joined(run.Errors);
    std::printf("%s", errors.c_str());
    EXPECT_EQ(0u, errors.rfind("12007 ", 0)) << errors;
    EXPECT_GT(run.Errors.front().size(), std::string("12007 ").size()) << errors;
}

// Wine's wininet tells no size for an FTP file (its FtpGetFileSize answers 0): the download then
// runs as one stream to the end, and the file is still whole.
TEST_F(EngineDownloadTest, AnFtpFileFromVsftpdIsByteForByte) {
    const uint16_t port = RequirePort(kFtpPort);
    const std::string root = RequireFolder(kFtpRoot);
    const int64_t size = 700000;
    WriteFileBytes(root + "\\engine-ftp.bin", PatternBytes(0, size));

    TclDownLoader downLoader;
    downLoader.SetThreadCount(3);
    downLoader.SetURL("ftp://127.0.0.1:" + std::to_string(port) + "/engine-ftp.bin");
    downLoader.SetLocalFile(Out("ftp.bin"));
    TRun run(downLoader);
    downLoader.Start(true);
    ASSERT_TRUE(run.WaitForCompletion());
    EXPECT_TRUE(run.Errors.empty()) << Joined(run.Errors);
    EXPECT_EQ(psSuccess, downLoader.ResourceState().LastStatus());
    EXPECT_EQ(0, run.Mismatches);
    EXPECT_TRUE(ReadFileBytes(Out("ftp.bin")) == PatternBytes(0, size));
}

}  // namespace
