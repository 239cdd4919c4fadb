// The built tarvel-download program, run as a child process against nginx, the fault server and
// tinyproxy on 127.0.0.1: whole downloads, interruption by signals (and by SIGKILL) and the resume
// that follows, untrusted resume files and output files, passwords from outside the command line,
// exit statuses and the help text. Every finished file is compared with what the server holds.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tarvel/clResumeState.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestServers.h"
#include "tools/downloader/DownloadOptions.h"
#include "tools/downloader/ResumeState.h"

using testsupport::PatternBytes;
using testsupport::Sha256Hex;
using toolstest::RunProgram;
using toolstest::TChildProcess;

namespace {

const std::string Program = TARVEL_DOWNLOAD_PROGRAM;
constexpr int64_t FileSize = 1000000;
// Slow enough to be interrupted: the fault server pauses 5 ms after every KiB of each segment.
constexpr int64_t SlowSize = 3000000;

int64_t SizeOf(const std::string& AFileName) {
    std::error_code error;
    const auto size = std::filesystem::file_size(AFileName, error);
    return error ? -1 : static_cast<int64_t>(size);
}

std::string ShaOf(const std::string& AFileName) {
    return Sha256Hex(testsupport::ReadFile(AFileName));
}

// The ranges a run that continues AState asks for: the rest of every segment, from up to 16 KiB
// before it, which the run fetches again to compare with the file.
std::vector<std::string> ResumedRanges(const TclResumeState& AState) {
    std::vector<std::string> ranges;
    for (const TclResumeSegment& segment : AState.Segments) {
        const int64_t overlap = std::min<int64_t>(16 * 1024, segment.BytesProceed);
        ranges.push_back(
            "bytes=" + std::to_string(segment.ResourcePos + segment.BytesProceed - overlap) + "-" +
            std::to_string(segment.ResourcePos + segment.BytesToProceed - 1));
    }
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

int64_t DoneBytes(const TclResumeState& AState) {
    int64_t done = 0;
    for (const TclResumeSegment& segment : AState.Segments) done += segment.BytesProceed;
    return done;
}

// The number after ANeedle in AText; -1 when it is not there.
int64_t NumberAfter(const std::string& AText, const std::string& ANeedle) {
    const size_t at = AText.find(ANeedle);
    return at == std::string::npos ? -1 : std::stoll(AText.substr(at + ANeedle.size()));
}

int CountOf(const std::string& AText, const std::string& ANeedle) {
    int count = 0;
    for (size_t at = AText.find(ANeedle); at != std::string::npos; at = AText.find(ANeedle, at + 1))
        ++count;
    return count;
}

class DownloadProgramTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        docRoot_ = new testsupport::TempDir();
        testsupport::WritePatternFile(docRoot_->path() / "data.bin", FileSize);
        nginx_ = new testsupport::NginxServer(docRoot_->path());
        fault_ = new testsupport::FaultServer();
    }
    static void TearDownTestSuite() {
        delete fault_;
        delete nginx_;
        delete docRoot_;
    }
    void SetUp() override { fault_->resetCounts(); }

    std::string Out(const std::string& AName) const { return (out_.path() / AName).string(); }

    // The Range headers of the fault server's requests that had one.
    static std::vector<std::string> RequestedRanges() {
        std::vector<std::string> ranges;
        for (int i = 0; i < fault_->requestCount(); ++i) {
            const std::string range = testsupport::HeaderOf(fault_->requestHead(i), "Range");
            if (!range.empty()) ranges.push_back(range);
        }
        std::sort(ranges.begin(), ranges.end());
        return ranges;
    }

    static std::string SlowUrl() {
        return fault_->url("/slow.bin?size=" + std::to_string(SlowSize) +
                           "&trickle=5&validators=1");
    }

    // Starts a slow download and waits until it reports its first progress.
    static std::unique_ptr<TChildProcess> StartSlow(const std::string& AOutput) {
        auto child = std::make_unique<TChildProcess>(
            Program, std::vector<std::string>{"--progress", "lines", SlowUrl(), AOutput});
        EXPECT_TRUE(child->WaitForOutput(" bytes ", 30000)) << child->Err();
        return child;
    }

    static testsupport::TempDir* docRoot_;
    static testsupport::NginxServer* nginx_;
    static testsupport::FaultServer* fault_;
    testsupport::TempDir out_;
};

testsupport::TempDir* DownloadProgramTest::docRoot_ = nullptr;
testsupport::NginxServer* DownloadProgramTest::nginx_ = nullptr;
testsupport::FaultServer* DownloadProgramTest::fault_ = nullptr;

struct LayoutCase {
    const char* Segments;
    const char* BatchSize;
};

class DownloadLayoutTest : public DownloadProgramTest,
                           public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(DownloadLayoutTest, DownloadsEveryByteAndLeavesNoState) {
    std::string out, err;
    const int status = RunProgram(Program,
                                  {"-s", GetParam().Segments, "-b", GetParam().BatchSize,
                                   nginx_->url("/data.bin"), Out("sub/data.bin")},
                                  &out, &err);
    ASSERT_EQ(ecComplete, status) << err;
    EXPECT_EQ(Sha256Hex(PatternBytes(0, FileSize)), ShaOf(Out("sub/data.bin")));
    EXPECT_FALSE(std::filesystem::exists(ResumeFileName(Out("sub/data.bin"))));
    // Not a terminal: plain lines, the last one with the final figures.
    EXPECT_NE(std::string::npos, out.find("100.0%  1000000 / 1000000 bytes")) << out;
    EXPECT_EQ(std::string::npos, out.find('\r')) << out;
}

INSTANTIATE_TEST_SUITE_P(Layouts, DownloadLayoutTest,
                         ::testing::Values(LayoutCase{"1", "8192"}, LayoutCase{"5", "8192"},
                                           LayoutCase{"10", "64K"}, LayoutCase{"3", "1000"}),
                         [](const ::testing::TestParamInfo<LayoutCase>& AInfo) {
                             std::string name = std::string("Segments") + AInfo.param.Segments +
                                                "Batch" + AInfo.param.BatchSize;
                             return name;
                         });

struct InterruptCase {
    const char* Name;
    int Signal;  // 0: the reader of the standard output goes away instead
    bool Twice;  // a second signal quits without waiting for the segments
    const char* Said;
};

class InterruptTest : public DownloadProgramTest,
                      public ::testing::WithParamInterface<InterruptCase> {};

// Stopped by a signal, the program saves every segment's progress; the next run with the same
// output fetches only the missing ranges and ends with the complete file.
TEST_P(InterruptTest, StopsCleanlyAndTheNextRunFetchesOnlyWhatIsMissing) {
    const std::string output = Out("slow.bin");
    auto first = StartSlow(output);
    const auto signalled = std::chrono::steady_clock::now();
    if (GetParam().Signal == 0) {
        first->CloseOutput();
    } else {
        first->Signal(GetParam().Signal);
        if (GetParam().Twice) first->Signal(GetParam().Signal);
    }
    const int status = first->Wait(60000);
    const double stopSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    std::printf("stopped %.3f s after the signal\n", stopSeconds);
    ASSERT_EQ(ecInterrupted, status) << first->Err();
    EXPECT_NE(std::string::npos, first->Err().find(GetParam().Said)) << first->Err();
    EXPECT_LT(stopSeconds, 10.0);

    TclResumeState state;
    ASSERT_EQ(TclResumeLoad::Restored, ReadResumeState(ResumeFileName(output), state))
        << first->Err();
    EXPECT_EQ(UrlWithoutPassword(SlowUrl()), state.URL);
    EXPECT_EQ(SlowSize, state.ResourceSize);
    EXPECT_EQ("\"v0-3000000\"", state.ETag);
    EXPECT_EQ("Mon, 02 Mar 2026 10:00:00 GMT", state.LastModified);
    EXPECT_EQ(5u, state.Segments.size());
    const int64_t saved = DoneBytes(state);
    ASSERT_GT(saved, 0);
    ASSERT_LT(saved, SlowSize) << "the download ended before the signal; make it slower";
    EXPECT_EQ(SlowSize, SizeOf(output));
    // Quitting at once leaves no time to tell.
    if (!GetParam().Twice) {
        EXPECT_NE(std::string::npos,
                  first->Err().find(std::to_string(saved) + " of 3000000 bytes are saved"))
            << first->Err();
    }

    fault_->resetCounts();
    const auto started = std::chrono::steady_clock::now();
    TChildProcess second(Program, {"--progress", "lines", SlowUrl(), output});
    ASSERT_EQ(ecComplete, second.Wait(120000)) << second.Err();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(Sha256Hex(PatternBytes(0, SlowSize)), ShaOf(output));
    EXPECT_EQ(ResumedRanges(state), RequestedRanges());
    EXPECT_FALSE(std::filesystem::exists(ResumeFileName(output)));
    EXPECT_NE(std::string::npos,
              second.Err().find("continuing: " + std::to_string(saved) + " of 3000000 bytes"))
        << second.Err();
    // Plain progress lines come at most once a second (and one last line).
    EXPECT_LE(CountOf(second.Out(), " bytes "), static_cast<int>(seconds) + 2) << second.Out();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptTest,
    ::testing::Values(InterruptCase{"Sigint", SIGINT, false, "interrupted: stopping"},
                      InterruptCase{"Sigterm", SIGTERM, false, "terminated: stopping"},
                      InterruptCase{"Sighup", SIGHUP, false, "hung up: stopping"},
                      InterruptCase{"Sigpipe", SIGPIPE, false, "the output was closed: stopping"},
                      InterruptCase{"OutputClosed", 0, false, "the output was closed: stopping"},
                      InterruptCase{"SigintTwice", SIGINT, true, "interrupted: stopping"}),
    [](const ::testing::TestParamInfo<InterruptCase>& AInfo) { return AInfo.param.Name; });

// Started with SIGHUP ignored, as nohup does, the program keeps ignoring it: the download goes on
// until another signal stops it.
TEST_F(DownloadProgramTest, UnderNohupSighupDoesNotStopTheRun) {
    const std::string output = Out("nohup.bin");
    TChildProcess child("/usr/bin/nohup", {Program, "--progress", "lines", SlowUrl(), output});
    ASSERT_TRUE(child.WaitForOutput(" bytes ", 30000)) << child.Err();
    child.Signal(SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    child.Signal(SIGINT);
    ASSERT_EQ(ecInterrupted, child.Wait(60000)) << child.Err();
    EXPECT_EQ(std::string::npos, child.Err().find("hung up")) << child.Err();
    EXPECT_NE(std::string::npos, child.Err().find("interrupted: stopping")) << child.Err();
}

// SIGKILL leaves the state of the last checkpoint, taken ten times a second: the next run
// continues from it, and everything it counts is in the file.
TEST_F(DownloadProgramTest, AfterSigkillTheNextRunContinuesFromTheLastCheckpoint) {
    const std::string output = Out("killed.bin");
    auto first = StartSlow(output);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    first->Signal(SIGKILL);
    ASSERT_EQ(128 + SIGKILL, first->Wait(60000));

    TclResumeState state;
    ASSERT_EQ(TclResumeLoad::Restored, ReadResumeState(ResumeFileName(output), state));
    EXPECT_EQ(-1, state.FileTime) << "a checkpoint, taken while bytes still arrived";
    const int64_t saved = DoneBytes(state);
    ASSERT_GT(saved, 0);
    ASSERT_LT(saved, SlowSize) << "the download ended before the kill; make it slower";
    const std::string data = testsupport::ReadFile(output);
    for (const TclResumeSegment& segment : state.Segments)
        EXPECT_EQ(PatternBytes(segment.ResourcePos, segment.BytesProceed),
                  data.substr(segment.ResourcePos, segment.BytesProceed))
            << "the checkpoint counts bytes the file does not hold";

    fault_->resetCounts();
    std::string err;
    ASSERT_EQ(ecComplete,
              RunProgram(Program, {"--progress", "lines", SlowUrl(), output}, nullptr, &err))
        << err;
    EXPECT_NE(std::string::npos, err.find("continuing: " + std::to_string(saved))) << err;
    EXPECT_EQ(Sha256Hex(PatternBytes(0, SlowSize)), ShaOf(output));
    EXPECT_EQ(ResumedRanges(state), RequestedRanges());
}

TEST_F(DownloadProgramTest, ASecondRunOnTheSameOutputFailsWhileTheFirstHoldsIt) {
    const std::string output = Out("busy.bin");
    auto first = StartSlow(output);
    std::string err;
    EXPECT_EQ(ecFailed, RunProgram(Program, {nginx_->url("/data.bin"), output}, nullptr, &err));
    EXPECT_NE(std::string::npos, err.find("another run")) << err;
    first->Signal(SIGINT);
    EXPECT_EQ(ecInterrupted, first->Wait(60000)) << first->Err();
    ASSERT_EQ(ecComplete, RunProgram(Program, {SlowUrl(), output}, nullptr, &err)) << err;
    EXPECT_EQ(Sha256Hex(PatternBytes(0, SlowSize)), ShaOf(output));
}

struct BadStateCase {
    const char* Name;
    bool OtherUrl;
    const char* Plan;  // the ResourceState and ResourceStateItem sections
    // The program sees at once that the state cannot be continued; else the saved bytes are
    // found not to match when they are compared with the server's.
    bool SeenAtStart;
};

class BadResumeStateTest : public DownloadProgramTest,
                           public ::testing::WithParamInterface<BadStateCase> {};

// Each state below, as if edited by hand, claims bytes that the output file (all 0xFF) does not
// hold. None may lead to a wrong file: the run ends with every byte right.
TEST_P(BadResumeStateTest, NeverLeadsToAWrongFile) {
    const std::string output = Out("state.bin");
    const std::string url = nginx_->url("/data.bin");
    testsupport::WriteFile(output, std::string(static_cast<size_t>(FileSize), '\xFF'));
    testsupport::WriteFile(ResumeFileName(output),
                           "[Download]\nURL=" + (GetParam().OtherUrl ? url + "?v=2" : url) +
                               "\nLocalFile=/etc/passwd\n" + GetParam().Plan);
    std::string err;
    ASSERT_EQ(ecComplete, RunProgram(Program, {"-q", url, output}, nullptr, &err)) << err;
    EXPECT_EQ(GetParam().SeenAtStart, err.find("; starting over") != std::string::npos) << err;
    EXPECT_EQ(Sha256Hex(PatternBytes(0, FileSize)), ShaOf(output));
    EXPECT_FALSE(std::filesystem::exists(ResumeFileName(output)));
}

const char* const TwoSegments = "[ResourceState]\nCount=2\nResourceSize=1000000\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadResumeStateTest,
    ::testing::Values(
        BadStateCase{"OtherUrl", true,
                     "[ResourceState]\nCount=1\nResourceSize=1000000\n[ResourceStateItem0]\n"
                     "ResourcePos=0\nBytesToProceed=1000000\nBytesProceed=1000000\n",
                     true},
        BadStateCase{"GarbageNumber", false,
                     "[ResourceState]\nCount=1\nResourceSize=1000000\n[ResourceStateItem0]\n"
                     "ResourcePos=0\nBytesToProceed=1000000\nBytesProceed=1000000x\n",
                     true},
        BadStateCase{"Gap", false,
                     "[ResourceState]\nCount=2\nResourceSize=1000000\n[ResourceStateItem0]\n"
                     "ResourcePos=0\nBytesToProceed=400000\nBytesProceed=0\n[ResourceStateItem1]\n"
                     "ResourcePos=500000\nBytesToProceed=500000\nBytesProceed=0\n",
                     true},
        BadStateCase{"Overlapping", false,
                     "[ResourceState]\nCount=2\nResourceSize=1000000\n[ResourceStateItem0]\n"
                     "ResourcePos=0\nBytesToProceed=600000\nBytesProceed=600000\n"
                     "[ResourceStateItem1]\nResourcePos=500000\nBytesToProceed=500000\n"
                     "BytesProceed=500000\n",
                     true},
        BadStateCase{"BeyondTheSize", false,
                     "[ResourceState]\nCount=2\nResourceSize=1000000\n[ResourceStateItem0]\n"
                     "ResourcePos=0\nBytesToProceed=500000\nBytesProceed=500000\n"
                     "[ResourceStateItem1]\nResourcePos=500000\nBytesToProceed=600000\n"
                     "BytesProceed=600000\n",
                     true},
        BadStateCase{"NegativePosition", false,
                     "[ResourceState]\nCount=1\nResourceSize=1000000\n[ResourceStateItem0]\n"
                     "ResourcePos=-1\nBytesToProceed=1000000\nBytesProceed=1000000\n",
                     true},
        BadStateCase{"ProgressBeyondItsSegment", false,
                     "[ResourceState]\nCount=1\nResourceSize=1000000\n[ResourceStateItem0]\n"
                     "ResourcePos=0\nBytesToProceed=1000000\nBytesProceed=1000001\n",
                     true},
        BadStateCase{"SizeOfAnotherResource", false,
                     "[ResourceState]\nCount=1\nResourceSize=999999\n[ResourceStateItem0]\n"
                     "ResourcePos=0\nBytesToProceed=999999\nBytesProceed=999999\n",
                     true},
        // Plans that tile the file: only the comparison with the server's bytes shows them.
        BadStateCase{"AllMarkedDone", false,
                     "[ResourceState]\nCount=2\nResourceSize=1000000\n[ResourceStateItem0]\n"
                     "ResourcePos=0\nBytesToProceed=500000\nBytesProceed=500000\n"
                     "[ResourceStateItem1]\nResourcePos=500000\nBytesToProceed=500000\n"
                     "BytesProceed=500000\n",
                     false},
        BadStateCase{"NegativeProgressBesideADoneSegment", false,
                     "[ResourceState]\nCount=2\nResourceSize=1000000\n[ResourceStateItem0]\n"
                     "ResourcePos=0\nBytesToProceed=500000\nBytesProceed=-7\n"
                     "[ResourceStateItem1]\nResourcePos=500000\nBytesToProceed=500000\n"
                     "BytesProceed=300000\n",
                     false}),
    [](const ::testing::TestParamInfo<BadStateCase>& AInfo) { return AInfo.param.Name; });

struct ZeroedCase {
    const char* Name;
    int Signal;        // how the first run ended
    bool KeepTime;     // the zeros are written with the file's old modification time
    bool SeenAtStart;  // the program sees the change before it fetches anything
};

class ZeroedFileTest : public DownloadProgramTest,
                       public ::testing::WithParamInterface<ZeroedCase> {};

// The partial file of an interrupted run is replaced by zeros of the same size. Whether the
// state records the file's time or not, and whether the zeros keep that time, the next run never
// completes the zeros into a wrong file.
TEST_P(ZeroedFileTest, NeverCompletesTheZerosIntoAWrongFile) {
    const std::string output = Out("zeroed.bin");
    auto first = StartSlow(output);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    first->Signal(GetParam().Signal);
    first->Wait(60000);
    TclResumeState state;
    ASSERT_EQ(TclResumeLoad::Restored, ReadResumeState(ResumeFileName(output), state))
        << first->Err();
    ASSERT_GT(DoneBytes(state), 0);

    const auto time = std::filesystem::last_write_time(output);
    testsupport::WriteFile(output, std::string(static_cast<size_t>(SlowSize), '\0'));
    if (GetParam().KeepTime) std::filesystem::last_write_time(output, time);

    std::string err;
    ASSERT_EQ(ecComplete, RunProgram(Program, {SlowUrl(), output}, nullptr, &err)) << err;
    EXPECT_EQ(GetParam().SeenAtStart,
              err.find("the local file changed since the saved state; starting over") !=
                  std::string::npos)
        << err;
    EXPECT_EQ(Sha256Hex(PatternBytes(0, SlowSize)), ShaOf(output));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZeroedFileTest,
    ::testing::Values(ZeroedCase{"AfterSigint", SIGINT, false, true},
                      ZeroedCase{"AfterSigintWithTheOldTime", SIGINT, true, false},
                      ZeroedCase{"AfterSigkill", SIGKILL, false, false}),
    [](const ::testing::TestParamInfo<ZeroedCase>& AInfo) { return AInfo.param.Name; });

struct VersionCase {
    const char* Name;
    const char* ETag;  // the validators saved with the state
    const char* LastModified;
    int SavedVersion;  // the version of the content whose bytes the output holds
    bool Continues;
};

class SavedVersionTest : public DownloadProgramTest,
                         public ::testing::WithParamInterface<VersionCase> {};

// The server holds version 1 of a file. A state saved from the same version continues it; one
// saved from version 0, which has the same size, must not: completing its bytes with version 1's
// would make a file of both.
TEST_P(SavedVersionTest, OnlyTheSameVersionOfTheFileIsContinued) {
    constexpr int64_t size = 4000000;
    constexpr int64_t half = size / 2;
    constexpr int64_t done = 1500000;  // of each half
    const std::string url =
        fault_->url("/versioned.bin?size=" + std::to_string(size) + "&validators=1&version=1");
    const std::string output = Out("versioned.bin");
    const std::string unfetched(static_cast<size_t>(half - done), '\xFF');
    const int version = GetParam().SavedVersion;
    testsupport::WriteFile(output, testsupport::VersionBytes(version, 0, done) + unfetched +
                                       testsupport::VersionBytes(version, half, done) + unfetched);
    TclResumeState state;
    state.URL = url;
    state.LocalFile = output;
    state.ETag = GetParam().ETag;
    state.LastModified = GetParam().LastModified;
    state.ResourceSize = size;
    state.Segments = {{0, half, done}, {half, half, done}};
    WriteResumeState(ResumeFileName(output), state);

    std::string err;
    ASSERT_EQ(ecComplete,
              RunProgram(Program, {"--progress", "lines", "--stats", url, output}, nullptr, &err))
        << err;
    EXPECT_EQ(Sha256Hex(testsupport::VersionBytes(1, 0, size)), ShaOf(output));
    const int64_t received = NumberAfter(err, "received ");
    ASSERT_GE(received, 0) << err;
    if (GetParam().Continues) {
        EXPECT_NE(std::string::npos, err.find("continuing: 3000000 of 4000000 bytes")) << err;
        EXPECT_EQ(std::string::npos, err.find("starting over")) << err;
        EXPECT_EQ(ResumedRanges(state), RequestedRanges());
        EXPECT_LT(received, size) << err;
    } else {
        EXPECT_NE(std::string::npos,
                  err.find("the resource has changed since the saved state; starting over"))
            << err;
        EXPECT_EQ(std::string::npos, err.find("continuing")) << err;
        EXPECT_GE(received, size) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SavedVersionTest,
    ::testing::Values(
        VersionCase{"SameVersion", "\"v1-4000000\"", "Tue, 03 Mar 2026 10:00:00 GMT", 1, true},
        // A state written before validators were kept: the size is all there is to compare.
        VersionCase{"SavedWithoutValidators", "", "", 1, true},
        VersionCase{"OtherVersion", "\"v0-4000000\"", "Mon, 02 Mar 2026 10:00:00 GMT", 0, false},
        VersionCase{"OtherDateOnly", "", "Mon, 02 Mar 2026 10:00:00 GMT", 0, false}),
    [](const ::testing::TestParamInfo<VersionCase>& AInfo) { return AInfo.param.Name; });

// A file that changes on the server while it is downloaded: the run starts over once from the
// version it finds then; a file that keeps changing ends the run failed.
TEST_F(DownloadProgramTest, AFileThatChangesDuringTheRunIsFetchedAgainOnce) {
    const std::string changedOnce =
        fault_->url("/once.bin?size=1000000&validators=1&changeafter=1");
    std::string err;
    ASSERT_EQ(ecComplete, RunProgram(Program, {"-q", changedOnce, Out("once.bin")}, nullptr, &err))
        << err;
    EXPECT_NE(std::string::npos, err.find("The resource changed during the download")) << err;
    EXPECT_NE(std::string::npos, err.find("starting over from the first byte")) << err;
    EXPECT_EQ(Sha256Hex(testsupport::VersionBytes(1, 0, 1000000)), ShaOf(Out("once.bin")));

    const std::string alternating =
        fault_->url("/alternating.bin?size=1000000&validators=1&alternate=1");
    ASSERT_EQ(ecFailed,
              RunProgram(Program, {"-q", alternating, Out("alternating.bin")}, nullptr, &err))
        << err;
    EXPECT_NE(std::string::npos,
              err.find("the download failed: The resource changed during the download"))
        << err;
}

// What no retry can clear ends the run at the first answer, with the status in the message.
TEST_F(DownloadProgramTest, AnAnswerNoRetryCanClearEndsTheRunAtOnce) {
    for (const char* status : {"404", "410", "403"}) {
        fault_->resetCounts();
        std::string err;
        EXPECT_EQ(ecFailed, RunProgram(Program,
                                       {"-q", "--tries", "5",
                                        fault_->url("/gone.bin?status=") + status, Out("gone.bin")},
                                       nullptr, &err));
        EXPECT_NE(std::string::npos, err.find(std::string("(") + status + ")")) << err;
        EXPECT_EQ(1, fault_->requestCount()) << status;
    }
}

TEST_F(DownloadProgramTest, FailuresEndWithStatusOneAndLeaveNoFile) {
    const std::vector<std::string> urls = {
        // A port that was bound and released again: nothing listens on it.
        "http://127.0.0.1:" + std::to_string(testsupport::PickFreePort()) + "/data.bin",
        fault_->url("/missing.bin?status=404"),
    };
    for (const std::string& url : urls) {
        std::string err;
        const int status =
            RunProgram(Program, {"--tries", "1", url, Out("failed.bin")}, nullptr, &err);
        EXPECT_EQ(ecFailed, status) << url << "\n" << err;
        EXPECT_NE(std::string::npos, err.find("the download failed")) << err;
        EXPECT_FALSE(std::filesystem::exists(Out("failed.bin"))) << url;
        EXPECT_FALSE(std::filesystem::exists(ResumeFileName(Out("failed.bin")))) << url;
    }
}

TEST_F(DownloadProgramTest, BadUsageEndsWithStatusTwoAndTouchesNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {nginx_->url("/data.bin")},
        {"--segments", "11", nginx_->url("/data.bin"), Out("usage.bin")},
        {"--no-such-option", nginx_->url("/data.bin"), Out("usage.bin")},
        {Out("usage.bin"), nginx_->url("/data.bin")},
        {nginx_->url("/data.bin"), ""},
    };
    for (const auto& args : cases) {
        std::string err;
        EXPECT_EQ(ecUsage, RunProgram(Program, args, nullptr, &err)) << err;
        EXPECT_NE(std::string::npos, err.find("--help")) << err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(out_.path()));
}

TEST_F(DownloadProgramTest, HelpDocumentsOptionsResumeAndExitStatuses) {
    std::string out;
    ASSERT_EQ(ecComplete, RunProgram(Program, {"--help"}, &out));
    for (const char* text : {"--segments",
                             "--batch-size",
                             "--timeout",
                             "--tries",
                             "--proxy ",
                             "--proxy-user",
                             "--proxy-password",
                             "--progress",
                             "--restart",
                             "--stats",
                             "--checksum sha-256=HEX",
                             "--public-key FILE",
                             "OUTPUT.rejected",
                             "SIGINT",
                             "SIGTERM",
                             "SIGHUP",
                             "SIGPIPE",
                             "SIGKILL",
                             "--password-env",
                             "--password-file",
                             "starts over",
                             ".tarvel-resume",
                             "130",
                             "The resource changed during the download",
                             "12040",
                             "12048",
                             "404"})
        EXPECT_NE(std::string::npos, out.find(text)) << text;
}

// --stats: what the run received, quiet or not. The facts request is closed after its headers,
// so a little of the body arrives twice, bounded by the client's body buffer.
TEST_F(DownloadProgramTest, StatsReportTheBytesReceivedFromTheNetwork) {
    std::string err;
    ASSERT_EQ(ecComplete,
              RunProgram(Program, {"-q", "--stats", nginx_->url("/data.bin"), Out("data.bin")},
                         nullptr, &err))
        << err;
    const int64_t received = NumberAfter(err, "received ");
    ASSERT_GE(received, 0) << err;
    EXPECT_NE(std::string::npos, err.find(" bytes from the network")) << err;
    EXPECT_GE(received, FileSize) << err;
    EXPECT_LE(received, FileSize + 600 * 1024) << err;
}

// The server password from the environment or a file: the download succeeds with it and fails
// without it; the saved state never holds it, and the run that continues takes it anew.
TEST_F(DownloadProgramTest, TakesTheServerPasswordFromOutsideTheCommandLine) {
    const std::string url = fault_->url("/private.bin?size=" + std::to_string(SlowSize) +
                                        "&trickle=5&validators=1&auth=user:s3cr%40t");
    const std::string withUser = "http://user@" + url.substr(7);
    const std::string passwordFile = Out("password");
    testsupport::WriteFile(passwordFile, "s3cr@t\n");
    const std::vector<std::string> env = {"TARVEL_SERVER_PASSWORD=s3cr@t"};

    std::string err;
    EXPECT_EQ(ecFailed, RunProgram(Program, {"-q", "--tries", "1", withUser, Out("refused.bin")},
                                   nullptr, &err));
    EXPECT_NE(std::string::npos, err.find("(401)")) << err;

    const std::string output = Out("private.bin");
    TChildProcess first(
        Program,
        {"--progress", "lines", "--password-env", "TARVEL_SERVER_PASSWORD", withUser, output}, env);
    ASSERT_TRUE(first.WaitForOutput(" bytes ", 30000)) << first.Err();
    first.Signal(SIGINT);
    ASSERT_EQ(ecInterrupted, first.Wait(60000)) << first.Err();
    const std::string saved = testsupport::ReadFile(ResumeFileName(output));
    // (The query tells the server the password it wants, written as s3cr%40t.)
    EXPECT_EQ(std::string::npos, saved.find("s3cr@t")) << saved;
    EXPECT_NE(std::string::npos, saved.find("URL=" + withUser)) << saved;

    ASSERT_EQ(ecComplete,
              RunProgram(Program,
                         {"--progress", "lines", "--password-file", passwordFile, withUser, output},
                         nullptr, &err))
        << err;
    EXPECT_NE(std::string::npos, err.find("continuing")) << err;
    EXPECT_EQ(Sha256Hex(PatternBytes(0, SlowSize)), ShaOf(output));
}

TEST_F(DownloadProgramTest, DownloadsThroughAnAuthenticatingProxy) {
    testsupport::ProxyServer proxy("user", "secret");
    const std::string server = "127.0.0.1:" + std::to_string(proxy.port());
    std::string err;
    ASSERT_EQ(ecComplete,
              RunProgram(Program,
                         {"-q", "-x", server, "--proxy-user", "user", "--proxy-password", "secret",
                          nginx_->url("/data.bin"), Out("proxied.bin")},
                         nullptr, &err))
        << err;
    EXPECT_EQ(Sha256Hex(PatternBytes(0, FileSize)), ShaOf(Out("proxied.bin")));

    EXPECT_EQ(ecFailed, RunProgram(Program,
                                   {"-q", "--tries", "1", "-x", server, "--proxy-user", "user",
                                    "--proxy-password", "wrong", nginx_->url("/data.bin"),
                                    Out("refused.bin")},
                                   nullptr, &err));
}

// On a terminal (script(1) gives the program one) the progress is a bar redrawn in place.
TEST_F(DownloadProgramTest, DrawsABarInPlaceOnATerminal) {
    std::string out, err;
    const std::string command = Program + " " + nginx_->url("/data.bin") + " " + Out("bar.bin");
    ASSERT_EQ(ecComplete, RunProgram("/usr/bin/script", {"-qec", command, "/dev/null"}, &out, &err))
        << out << err;
    EXPECT_NE(std::string::npos, out.find("\r[")) << out;
    EXPECT_NE(std::string::npos, out.find("100%  977 KiB / 977 KiB")) << out;
    EXPECT_EQ(std::string::npos, out.find(" / 1000000 bytes")) << out;
    EXPECT_EQ(Sha256Hex(PatternBytes(0, FileSize)), ShaOf(Out("bar.bin")));
}

}  // namespace
