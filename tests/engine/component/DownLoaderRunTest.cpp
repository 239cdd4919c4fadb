// Whole download runs of the component against real servers on 127.0.0.1: the order of the
// events, the segment plan, resume, stop, failures and take-over. Every finished download is
// compared byte for byte with what the server holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tarvel/clDownLoader.h"
#include "tests/engine/component/DownLoadTestUtil.h"
#include "tests/support/TestServers.h"

using namespace componenttest;
using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::Sha256Hex;

namespace {

// The size of data.bin under nginx, and the size the fault server is asked for in most tests.
constexpr int64_t ResourceSize = 100000;

// Every test gets a fresh out_ folder. The document root, nginx and the fault server are made once
// for the whole suite and shared by all its tests.
class DownLoaderRunTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        docRoot_ = new testsupport::TempDir();
        testsupport::WritePatternFile(docRoot_->path() / "data.bin", ResourceSize);
        testsupport::WritePatternFile(docRoot_->path() / "small999.bin", 999);
        testsupport::WritePatternFile(docRoot_->path() / "small1000.bin", 1000);
        nginx_ = new testsupport::NginxServer(docRoot_->path());
        fault_ = new testsupport::FaultServer();
    }
    // Deletes in the reverse order of creation, so nginx stops before the folder it serves is
    // removed.
    static void TearDownTestSuite() {
        delete fault_;
        delete nginx_;
        delete docRoot_;
    }
    // Request counts and heads are per test, because RequestedRanges and requestCount read them.
    void SetUp() override { fault_->resetCounts(); }

    std::string Out(const std::string& AName) const { return (out_.path() / AName).string(); }

    // The Range headers of the requests the fault server received, in order ("" for none).
    static std::vector<std::string> RequestedRanges() {
        std::vector<std::string> ranges;
        for (int i = 0; i < fault_->requestCount(); ++i)
            ranges.push_back(testsupport::HeaderOf(fault_->requestHead(i), "Range"));
        return ranges;
    }

    // The SHA-256 of the first ASize bytes of the pattern, which is what every finished download
    // is compared against.
    static std::string ExpectedSha(int64_t ASize) { return Sha256Hex(PatternBytes(0, ASize)); }

    static testsupport::TempDir* docRoot_;
    static testsupport::NginxServer* nginx_;
    static testsupport::FaultServer* fault_;
    testsupport::TempDir out_;
};

testsupport::TempDir* DownLoaderRunTest::docRoot_ = nullptr;
testsupport::NginxServer* DownLoaderRunTest::nginx_ = nullptr;
testsupport::FaultServer* DownLoaderRunTest::fault_ = nullptr;

// Start(true) comes back while the run goes on, so IsBusy is true right away. The events then come
// in through the message pump.
TEST_F(DownLoaderRunTest, SuccessfulDownloadFiresEventsInOrderAndWritesEveryByte) {
    TclDownLoader downLoader;
    downLoader.SetURL(nginx_->url("/data.bin"));
    downLoader.SetLocalFile(Out("data.bin"));
    TclEventRecorder recorder(downLoader);

    downLoader.Start(true);
    ASSERT_TRUE(downLoader.IsBusy());
    ASSERT_TRUE(recorder.WaitForCompletion());

    EXPECT_EQ("busy status:4 urlparsing info data status:1 text idle completed",
              JoinEvents(recorder.Events));
    EXPECT_EQ(0, recorder.PatternMismatches);
    EXPECT_EQ(ResourceSize, recorder.DataBytes);
    EXPECT_EQ(ExpectedSha(ResourceSize), Sha256Hex(ReadFile(Out("data.bin"))));
    EXPECT_FALSE(downLoader.IsBusy());
    EXPECT_EQ(psSuccess, downLoader.ResourceState().LastStatus());
    EXPECT_EQ(ResourceSize, downLoader.ResourceState().BytesProceed());
    EXPECT_EQ(ResourceSize, downLoader.ResourceInfo()->Size());
    EXPECT_EQ(0, downLoader.Errors().Count());
    EXPECT_FALSE(downLoader.HttpResponseHeader().empty());
}

// Restores a plan the way an owner does after setting the address and the file.
void RestorePlan(TclDownLoader& ADownLoader, int64_t AResourceSize,
                 const std::vector<std::array<int64_t, 3>>& ASegments) {
    // Clears whatever plan the component holds, sets the size the plan is for, then adds one
    // segment per triple of position, length and bytes done.
    TclResourceStateList& state = ADownLoader.ResourceState();
    state.Clear();
    state.SetResourceSize(AResourceSize);
    for (const auto& [pos, length, proceed] : ASegments) {
        TclResourceStateItem* item = state.Add();
        item->SetResourcePos(pos);
        item->SetBytesToProceed(length);
        item->SetBytesProceed(proceed);
    }
}

// A local file of ASize bytes that holds the pattern where APlan says bytes are done, and AFill
// elsewhere.
void WritePartialFile(const std::string& AFileName, int64_t ASize,
                      const std::vector<std::array<int64_t, 3>>& APlan, char AFill) {
    // Begins with ASize bytes of AFill and overwrites each segment's done part with the pattern at
    // its own position. Each pos plus proceed must fit within ASize.
    std::string data(static_cast<size_t>(ASize), AFill);
    for (const auto& [pos, length, proceed] : APlan) {
        (void)length;
        data.replace(static_cast<size_t>(pos), static_cast<size_t>(proceed),
                     PatternBytes(pos, proceed));
    }
    testsupport::WriteFile(AFileName, data);
}

// The plan covers all 100000 bytes in five segments. One is complete, one is one byte short, one
// is untouched, and two are partly done.
TEST_F(DownLoaderRunTest, RestoredPlanWithFileOfTheRightSizeFetchesOnlyTheMissingParts) {
    const std::vector<std::array<int64_t, 3>> plan{{0, 20000, 20000},
                                                   {20000, 20000, 5000},
                                                   {40000, 20000, 0},
                                                   {60000, 20000, 19999},
                                                   {80000, 20000, 12345}};
    // The file already has the full size. Zero bytes stand in for what is still missing.
    WritePartialFile(Out("resume.bin"), ResourceSize, plan, '\0');
    TclDownLoader downLoader;
    downLoader.SetURL(fault_->url("/data.bin?size=100000"));
    downLoader.SetLocalFile(Out("resume.bin"));
    RestorePlan(downLoader, ResourceSize, plan);
    TclEventRecorder recorder(downLoader);
    downLoader.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());

    EXPECT_EQ("busy status:4 urlparsing info data status:1 text idle completed",
              JoinEvents(recorder.Events));
    EXPECT_EQ(0, recorder.PatternMismatches);
    // Only the missing bytes are reported as data: 100000 minus 57344 done is 42656. The bytes
    // asked for again for the comparison are not expected among the data events.
    EXPECT_EQ(ResourceSize - (20000 + 5000 + 19999 + 12345), recorder.DataBytes);
    // Each resumed segment asks for up to 16 KiB before its next byte as well, to compare them
    // with the file; a complete one asks for those bytes alone.
    std::vector<std::string> ranges = RequestedRanges();
    std::sort(ranges.begin(), ranges.end());
    // Traced: {0,20000,20000} asks for 16384 bytes before 20000, giving 3616-19999.
    // {60000,20000,19999} asks from 79999 minus 16384, giving 63615-79999. {20000,..,5000} has
    // only 5000 done, so it goes back to 20000. The untouched segment asks for its full range. The
    // "" entry is the facts request.
    EXPECT_EQ(
        (std::vector<std::string>{"", "bytes=20000-39999", "bytes=3616-19999", "bytes=40000-59999",
                                  "bytes=63615-79999", "bytes=80000-99999"}),
        ranges);
    EXPECT_EQ(ExpectedSha(ResourceSize), Sha256Hex(ReadFile(Out("resume.bin"))));
    EXPECT_EQ(ResourceSize, downLoader.ResourceState().BytesProceed());
}

// A file size of -1 means that no file is written beforehand. PlanResourceSize can differ from
// what the server serves.
struct BadPlanCase {
    const char* Name;
    int64_t FileSize;
    int64_t PlanResourceSize;
    std::vector<std::array<int64_t, 3>> Plan;
};

class DownLoaderBadPlanTest : public DownLoaderRunTest,
                              public ::testing::WithParamInterface<BadPlanCase> {};

// A plan that cannot be trusted is dropped: the file is made anew and a fresh plan fetches every
// byte. The file is filled with 0xFF beforehand, so a byte that was never fetched shows.
TEST_P(DownLoaderBadPlanTest, PlanIsDiscardedAndEverythingFetched) {
    // The 0xFF fill differs from the pattern wherever a byte was never fetched, so the final
    // SHA-256 check catches bytes left unwritten.
    const BadPlanCase& bad = GetParam();
    if (bad.FileSize >= 0)
        testsupport::WriteFile(Out("bad.bin"),
                               std::string(static_cast<size_t>(bad.FileSize), '\xFF'));
    TclDownLoader downLoader;
    downLoader.SetURL(fault_->url("/data.bin?size=100000"));
    downLoader.SetLocalFile(Out("bad.bin"));
    RestorePlan(downLoader, bad.PlanResourceSize, bad.Plan);
    TclEventRecorder recorder(downLoader);
    downLoader.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());

    // Every one of the 100000 bytes comes in as data again, so nothing from the dropped plan was
    // kept.
    EXPECT_EQ(ResourceSize, recorder.DataBytes) << bad.Name;
    // The fresh plan is the default five equal segments of 20000 bytes.
    ASSERT_EQ(5, downLoader.ResourceState().Count()) << bad.Name;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(i * 20000, downLoader.ResourceState().Items(i)->ResourcePos()) << bad.Name;
    EXPECT_EQ(ExpectedSha(ResourceSize), Sha256Hex(ReadFile(Out("bad.bin")))) << bad.Name;
}

// Each case breaks exactly one rule: the file size, the file's existence, tiling without gap or
// overlap, covering the whole resource, progress within the segment length, the size the plan was
// made for, or a known segment length.
INSTANTIATE_TEST_SUITE_P(
    Plans, DownLoaderBadPlanTest,
    ::testing::Values(
        BadPlanCase{
            "file of another size", 50000, ResourceSize, {{0, 50000, 50000}, {50000, 50000, 10}}},
        BadPlanCase{"no file at all", -1, ResourceSize, {{0, 50000, 50000}, {50000, 50000, 10}}},
        BadPlanCase{"gap between segments",
                    ResourceSize,
                    ResourceSize,
                    {{0, 40000, 40000}, {50000, 50000, 50000}}},
        BadPlanCase{"overlapping segments",
                    ResourceSize,
                    ResourceSize,
                    {{0, 60000, 60000}, {50000, 50000, 50000}}},
        BadPlanCase{"plan ends before the resource",
                    ResourceSize,
                    ResourceSize,
                    {{0, 50000, 50000}, {50000, 40000, 40000}}},
        BadPlanCase{"progress beyond its segment",
                    ResourceSize,
                    ResourceSize,
                    {{0, 50000, 60000}, {50000, 50000, 0}}},
        BadPlanCase{"plan made for another size",
                    ResourceSize,
                    99999,
                    {{0, 50000, 50000}, {50000, 49999, 100}}},
        BadPlanCase{"segment of unknown length",
                    ResourceSize,
                    ResourceSize,
                    {{0, 50000, 50000}, {50000, 0, 100}}}));

// trickle=20 keeps the server slow enough for the stop to come in the middle of the download.
TEST_F(DownLoaderRunTest, StopDuringTheDownloadKeepsTheFileAndTheNextStartContinuesIt) {
    TclDownLoader downLoader;
    downLoader.SetURL(fault_->url("/data.bin?size=100000&trickle=20"));
    downLoader.SetLocalFile(Out("stop.bin"));
    TclEventRecorder recorder(downLoader);
    downLoader.Start(true);
    // Stop only once every segment has bytes: then the server has seen every request of this
    // run, and none of them can arrive late and be counted as one of the next start.
    ASSERT_TRUE(PumpUntil([&] {
        const TclResourceStateList& state = downLoader.ResourceState();
        if (state.Count() == 0) return false;
        for (int i = 0; i < state.Count(); ++i)
            if (state.Items(i)->BytesProceed() == 0) return false;
        return true;
    }));
    // Measures only from Stop to completion, which must stay under 5 s even though the workers are
    // still inside slow answers.
    const auto stopAt = std::chrono::steady_clock::now();
    downLoader.Stop();
    ASSERT_TRUE(recorder.WaitForCompletion());
    const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - stopAt)
                            .count();
    std::printf("stop took %lld ms\n", static_cast<long long>(stopMs));
    EXPECT_LT(stopMs, 5000);

    const std::string events = JoinEvents(recorder.Events);
    // The stop ends with its own status after the last data and before the preview text. There is
    // no success status and no error.
    EXPECT_NE(std::string::npos, events.find("data status:5 text idle completed")) << events;
    EXPECT_EQ(std::string::npos, events.find("status:1")) << events;
    EXPECT_EQ(std::string::npos, events.find("error")) << events;
    EXPECT_EQ(psTerminated, downLoader.ResourceState().LastStatus());
    // Some but not all bytes are done. The file still has its full 100000 bytes, because the
    // unfetched parts are never cut off.
    const int64_t done = downLoader.ResourceState().BytesProceed();
    EXPECT_GT(done, 0);
    EXPECT_LT(done, ResourceSize);
    EXPECT_EQ(ResourceSize, FileSizeOf(Out("stop.bin")));

    // The plan and the file stay; a new start continues where each segment stopped, after
    // comparing up to 16 KiB before that with the file.
    std::vector<std::string> expected{""};
    // Builds the ranges the second start should ask for. Each starts at min(16384, BytesProceed)
    // before the next byte and ends at the segment's last byte. The "" entry is for the facts
    // request.
    for (int i = 0; i < downLoader.ResourceState().Count(); ++i) {
        const TclResourceStateItem* item = downLoader.ResourceState().Items(i);
        const int64_t next = item->ResourcePos() + item->BytesProceed();
        expected.push_back(
            "bytes=" + std::to_string(next - std::min<int64_t>(16384, item->BytesProceed())) + "-" +
            std::to_string(item->ResourcePos() + item->BytesToProceed() - 1));
    }
    // Only the recorder's completion flag and byte count are reset. Its event list keeps growing,
    // and no event string is checked after this point.
    fault_->resetCounts();
    recorder.Completed = false;
    recorder.DataBytes = 0;
    downLoader.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());
    // Only bytes that were not done before the stop are reported as data on the second run.
    EXPECT_EQ(ResourceSize - done, recorder.DataBytes);
    EXPECT_EQ(0, recorder.PatternMismatches);
    std::vector<std::string> ranges = RequestedRanges();
    std::sort(ranges.begin(), ranges.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, ranges);
    EXPECT_EQ(ExpectedSha(ResourceSize), Sha256Hex(ReadFile(Out("stop.bin"))));
}

// With one attempt, a 404 on the first request ends the run. Neither the info event nor the local
// file comes about.
TEST_F(DownLoaderRunTest, FailedFactsRequestEndsTheRunWithAnErrorAndNoFile) {
    TclDownLoader downLoader;
    downLoader.SetURL(fault_->url("/missing.bin?status=404"));
    downLoader.SetLocalFile(Out("missing.bin"));
    downLoader.SetTryCount(1);
    TclEventRecorder recorder(downLoader);
    downLoader.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());

    EXPECT_EQ("busy status:4 urlparsing error:404 idle completed", JoinEvents(recorder.Events));
    EXPECT_EQ(psFailed, downLoader.ResourceState().LastStatus());
    EXPECT_EQ(1, downLoader.Errors().Count());
    EXPECT_FALSE(std::filesystem::exists(Out("missing.bin")));
}

// MinSize and MaxSize are passed as given. A MaxSize of 0 acts as no upper limit, as the second
// case shows.
struct SizeLimitCase {
    const char* File;
    int64_t MinSize;
    int64_t MaxSize;
    bool Downloads;
};

class DownLoaderSizeLimitTest : public DownLoaderRunTest,
                                public ::testing::WithParamInterface<SizeLimitCase> {};

// A resource outside the limits ends after the info event, without an error and without creating a
// file.
TEST_P(DownLoaderSizeLimitTest, OnlyResourcesWithinTheLimitsAreDownloaded) {
    const SizeLimitCase& limit = GetParam();
    TclDownLoader downLoader;
    downLoader.SetURL(nginx_->url(std::string("/") + limit.File));
    downLoader.SetLocalFile(Out(limit.File));
    downLoader.SetMinResourceSize(limit.MinSize);
    downLoader.SetMaxResourceSize(limit.MaxSize);
    TclEventRecorder recorder(downLoader);
    downLoader.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());

    if (limit.Downloads) {
        EXPECT_EQ("busy status:4 urlparsing info data status:1 text idle completed",
                  JoinEvents(recorder.Events));
        // The expected size follows from the file name, because the case holds no size.
        const int64_t size = limit.File == std::string("small999.bin") ? 999 : 1000;
        EXPECT_EQ(ExpectedSha(size), Sha256Hex(ReadFile(Out(limit.File))));
    } else {
        EXPECT_EQ("busy status:4 urlparsing info idle completed", JoinEvents(recorder.Events));
        EXPECT_FALSE(std::filesystem::exists(Out(limit.File)));
    }
    EXPECT_EQ(0, downLoader.Errors().Count());
}

// The limits are inclusive: 1000 passes a minimum of 1000, and 999 passes a maximum of 999. Both
// bounds at 1000 let exactly 1000 through.
INSTANTIATE_TEST_SUITE_P(Limits, DownLoaderSizeLimitTest,
                         ::testing::Values(SizeLimitCase{"small999.bin", 1000, 0, false},
                                           SizeLimitCase{"small1000.bin", 1000, 0, true},
                                           SizeLimitCase{"small1000.bin", 0, 999, false},
                                           SizeLimitCase{"small999.bin", 0, 999, true},
                                           SizeLimitCase{"small1000.bin", 1000, 1000, true}));

TEST_F(DownLoaderRunTest, LocalFileThatCannotBeCreatedFailsWithCodeZero) {
    testsupport::WriteFile(Out("plainfile"), "not a folder");
    TclDownLoader downLoader;
    downLoader.SetURL(nginx_->url("/data.bin"));
    // The parent of this path is a plain file, so the local file cannot be created. The error
    // names the path and reports code 0.
    downLoader.SetLocalFile(Out("plainfile") + "/data.bin");
    TclEventRecorder recorder(downLoader);
    downLoader.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());

    EXPECT_EQ("busy status:4 urlparsing info error:0 status:2 idle completed",
              JoinEvents(recorder.Events));
    EXPECT_EQ(psFailed, downLoader.ResourceState().LastStatus());
    ASSERT_EQ(1u, recorder.Errors.size());
    EXPECT_NE(std::string::npos, recorder.Errors[0].find("plainfile/data.bin"))
        << recorder.Errors[0];
}

TEST_F(DownLoaderRunTest, LocalFileHeldByAnotherDownloadIsNeitherTouchedNorShared) {
    testsupport::WriteFile(Out("held.bin"), "another download's data");
    // An exclusive, non-blocking flock taken on the file beforehand is what the downloader must
    // respect. The file keeps its earlier contents.
    const int handle = ::open(Out("held.bin").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(handle, 0);
    ASSERT_EQ(0, ::flock(handle, LOCK_EX | LOCK_NB));
    TclDownLoader downLoader;
    downLoader.SetURL(nginx_->url("/data.bin"));
    downLoader.SetLocalFile(Out("held.bin"));
    TclEventRecorder recorder(downLoader);
    downLoader.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());
    ::close(handle);

    EXPECT_EQ("busy status:4 urlparsing info error:0 status:2 idle completed",
              JoinEvents(recorder.Events));
    ASSERT_EQ(1u, recorder.Errors.size());
    EXPECT_EQ("The file \"" + Out("held.bin") + "\" is in use by another download",
              recorder.Errors[0]);
    EXPECT_EQ("another download's data", ReadFile(Out("held.bin")));

    // Once the other holder has gone, the same component downloads the file.
    TclEventRecorder second(downLoader);
    // A new recorder, because the first one's Completed is already true and waiting on it would
    // return at once.
    downLoader.Start(true);
    ASSERT_TRUE(second.WaitForCompletion());
    EXPECT_EQ(ExpectedSha(ResourceSize), Sha256Hex(ReadFile(Out("held.bin"))));
}

// The first download is slowed by trickle=10. The second starts only after the first has reported
// data, so the first holds the file while the second tries to open it.
TEST_F(DownLoaderRunTest, TwoDownloadersOnOneFileDoNotInterleave) {
    TclDownLoader first;
    TclDownLoader second;
    first.SetURL(fault_->url("/data.bin?size=100000&trickle=10"));
    second.SetURL(nginx_->url("/data.bin"));
    first.SetLocalFile(Out("shared.bin"));
    second.SetLocalFile(Out("shared.bin"));
    TclEventRecorder firstRecorder(first);
    TclEventRecorder secondRecorder(second);
    first.Start(true);
    ASSERT_TRUE(PumpUntil([&] { return firstRecorder.DataEvents > 0; }));
    second.Start(true);
    ASSERT_TRUE(secondRecorder.WaitForCompletion());
    ASSERT_TRUE(firstRecorder.WaitForCompletion());

    // The second downloader fails with one error, and the first one finishes the file alone and
    // without error.
    EXPECT_EQ(1, second.Errors().Count());
    EXPECT_EQ(psFailed, second.ResourceState().LastStatus());
    EXPECT_EQ(0, first.Errors().Count());
    EXPECT_EQ(ExpectedSha(ResourceSize), Sha256Hex(ReadFile(Out("shared.bin"))));
}

// Of two segments, the first fails half-way (the server drops every answer after 30000 body
// bytes and the worker has one attempt); the second, held in its first data event (whose handler
// keeps handling messages) until the first worker has ended, then ends well and takes the failed
// segment over from where it stopped.
TEST_F(DownLoaderRunTest, FailedSegmentIsTakenOverByTheNextWorkerThatSucceeds) {
    // Two untouched segments, 0-49999 and 50000-79999. drop=30000 cuts every answer after 30000
    // body bytes, so only the first segment is left unfinished. The second fits in 30000 bytes.
    constexpr int64_t Size = 80000;
    const std::vector<std::array<int64_t, 3>> plan{{0, 50000, 0}, {50000, 30000, 0}};
    WritePartialFile(Out("takeover.bin"), Size, plan, '\0');
    TclDownLoader downLoader;
    downLoader.SetURL(fault_->url("/data.bin?size=80000&drop=30000"));
    downLoader.SetLocalFile(Out("takeover.bin"));
    downLoader.SetTryCount(1);
    RestorePlan(downLoader, Size, plan);
    TclEventRecorder recorder(downLoader);
    // Holds back only the first data event of the segment at 50000. Its handler pumps messages
    // until one connection is left, so the first worker has failed before the second can finish
    // and take over.
    bool heldBack = false;
    downLoader.SetOnDataItemProceed([&](TPersistent*, TclResourceInfo*, TclResourceStateItem* item,
                                        const char*, int32_t) {
        if (heldBack || item->ResourcePos() != 50000) return;
        heldBack = true;
        EXPECT_TRUE(PumpUntil([&] { return downLoader.ResourceConnectionCount() == 1; }, 20000));
    });
    downLoader.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());

    EXPECT_EQ(1, downLoader.Errors().Count()) << downLoader.Errors().Text();
    const std::vector<TclProcessStatus>& statuses = recorder.Statuses;
    // At least four statuses are expected: processing first, then a failure, processing again for
    // the take-over, and success last.
    ASSERT_GE(statuses.size(), 4u) << JoinEvents(recorder.Events) << "\n"
                                   << downLoader.Errors().Text();
    EXPECT_EQ(psProcess, statuses.front());
    EXPECT_EQ(psSuccess, statuses.back());
    const auto failed = std::find(statuses.begin(), statuses.end(), psFailed);
    ASSERT_NE(statuses.end(), failed) << JoinEvents(recorder.Events);
    EXPECT_NE(statuses.end(), std::find(failed, statuses.end(), psProcess));
    const std::vector<std::string> ranges = RequestedRanges();
    // Four requests are expected: the facts, one per segment, and one for the take-over. The
    // take-over asks from 30000, where the dropped answer stopped, up to 49999.
    ASSERT_EQ(4u, ranges.size());
    EXPECT_EQ("bytes=30000-49999", ranges[3]);
    EXPECT_EQ(Sha256Hex(PatternBytes(0, Size)), Sha256Hex(ReadFile(Out("takeover.bin"))));
}

// drop=10000 cuts each of the five 20000-byte segments short, and each worker has one attempt, so
// there is one error per segment.
TEST_F(DownLoaderRunTest, SegmentsThatFailAtTheEndLeaveTheRunFailedWithFileAndPlanKept) {
    TclDownLoader downLoader;
    downLoader.SetURL(fault_->url("/data.bin?size=100000&drop=10000"));
    downLoader.SetLocalFile(Out("failed.bin"));
    downLoader.SetTryCount(1);
    TclEventRecorder recorder(downLoader);
    downLoader.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());

    const std::string events = JoinEvents(recorder.Events);
    EXPECT_NE(std::string::npos, events.find("status:2 text idle completed")) << events;
    EXPECT_EQ(5, downLoader.Errors().Count());
    EXPECT_EQ(psFailed, downLoader.ResourceState().LastStatus());
    EXPECT_EQ(ResourceSize, FileSizeOf(Out("failed.bin")));
    ASSERT_EQ(5, downLoader.ResourceState().Count());
    const std::string data = ReadFile(Out("failed.bin"));
    for (int i = 0; i < 5; ++i) {
        const TclResourceStateItem* item = downLoader.ResourceState().Items(i);
        EXPECT_EQ(psFailed, item->Status());
        // Whatever each segment reports as done must already be in the file at its place. The rest
        // of the file can hold anything.
        EXPECT_LE(item->BytesProceed(), 10000);
        EXPECT_EQ(PatternBytes(item->ResourcePos(), item->BytesProceed()),
                  data.substr(item->ResourcePos(), item->BytesProceed()));
    }
}

// stallhead=10000 holds back the answer to the facts request, so the stop comes while the run is
// still waiting for it.
TEST_F(DownLoaderRunTest, StopWhileAskingForTheFactsEndsTheRunPromptly) {
    TclDownLoader downLoader;
    downLoader.SetURL(fault_->url("/data.bin?stallhead=10000"));
    downLoader.SetLocalFile(Out("stalled.bin"));
    TclEventRecorder recorder(downLoader);
    downLoader.Start(true);
    // The run is in the facts phase as soon as the server has seen one request.
    ASSERT_TRUE(PumpUntil([&] { return fault_->requestCount() > 0; }));
    const auto stopAt = std::chrono::steady_clock::now();
    downLoader.Stop();
    ASSERT_TRUE(recorder.WaitForCompletion());
    const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - stopAt)
                            .count();
    std::printf("stop in the facts phase took %lld ms\n", static_cast<long long>(stopMs));
    EXPECT_LT(stopMs, 5000);

    // There is no info and no data, only the stop's status, and no file is made.
    EXPECT_EQ("busy status:4 urlparsing status:5 idle completed", JoinEvents(recorder.Events));
    EXPECT_EQ(psTerminated, downLoader.ResourceState().LastStatus());
    EXPECT_FALSE(std::filesystem::exists(Out("stalled.bin")));
}

TEST_F(DownLoaderRunTest, SynchronousStartReturnsAfterTheRunCompleted) {
    TclDownLoader downLoader;
    downLoader.SetURL(nginx_->url("/data.bin"));
    downLoader.SetLocalFile(Out("sync.bin"));
    TclEventRecorder recorder(downLoader);
    // Start(false) returns only after the run is over, so every event has already fired without
    // any pumping.
    downLoader.Start(false);

    EXPECT_TRUE(recorder.Completed);
    EXPECT_FALSE(downLoader.IsBusy());
    EXPECT_EQ("busy status:4 urlparsing info data status:1 text idle completed",
              JoinEvents(recorder.Events));
    EXPECT_EQ(ExpectedSha(ResourceSize), Sha256Hex(ReadFile(Out("sync.bin"))));
}

TEST_F(DownLoaderRunTest, StartWhileBusyRaisesAndLeavesTheRunAlone) {
    TclDownLoader downLoader;
    downLoader.SetURL(nginx_->url("/data.bin"));
    downLoader.SetLocalFile(Out("busy.bin"));
    TclEventRecorder recorder(downLoader);
    downLoader.Start(true);
    // The second Start must throw at once. The run already under way goes on and ends as usual.
    try {
        downLoader.Start(true);
        ADD_FAILURE() << "a second start while busy must raise";
    } catch (const EclInternetError& e) {
        EXPECT_EQ(-1, e.ErrorCode());
        EXPECT_EQ("Operation is in progress", e.Message());
    }
    ASSERT_TRUE(recorder.WaitForCompletion());
    EXPECT_EQ("busy status:4 urlparsing info data status:1 text idle completed",
              JoinEvents(recorder.Events));
    EXPECT_EQ(ExpectedSha(ResourceSize), Sha256Hex(ReadFile(Out("busy.bin"))));
}

// A saved plan of two segments meets a server without range support. The plan is replaced by one
// segment over the whole resource.
TEST_F(DownLoaderRunTest, ServerWithoutRangesGetsOneSegmentAndTheSavedPlanIsDropped) {
    const std::vector<std::array<int64_t, 3>> plan{{0, 50000, 50000}, {50000, 50000, 0}};
    WritePartialFile(Out("noranges.bin"), ResourceSize, plan, '\0');
    TclDownLoader downLoader;
    downLoader.SetURL(fault_->url("/data.bin?size=100000&ranges=0"));
    downLoader.SetLocalFile(Out("noranges.bin"));
    RestorePlan(downLoader, ResourceSize, plan);
    TclEventRecorder recorder(downLoader);
    downLoader.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());

    ASSERT_EQ(1, downLoader.ResourceState().Count());
    EXPECT_EQ(ResourceSize, recorder.DataBytes);
    // Two requests: the facts and the one segment. All 100000 bytes arrive as data, the done half
    // included.
    EXPECT_EQ(2, fault_->requestCount());
    EXPECT_EQ(ExpectedSha(ResourceSize), Sha256Hex(ReadFile(Out("noranges.bin"))));
}

TEST_F(DownLoaderRunTest, GzipTransferIsWrittenToTheTildeFileAndDecodedAtTheEnd) {
    TclDownLoader downLoader;
    downLoader.SetURL(fault_->url("/data.bin?size=100000&gzip=1"));
    downLoader.SetLocalFile(Out("packed.bin"));
    // The pattern check is off, because the data events carry compressed bytes that do not match
    // the pattern.
    TclEventRecorder recorder(downLoader, false);
    bool tildeWhileLoading = false;
    // This handler replaces the recorder's data handler and records whether the "~" file exists
    // while data comes in.
    downLoader.SetOnDataItemProceed(
        [&](TPersistent*, TclResourceInfo*, TclResourceStateItem*, const char*, int32_t) {
            tildeWhileLoading = std::filesystem::exists(Out("packed.bin~"));
        });
    downLoader.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());

    // The compressed transfer goes into the "~" file. When it is decoded into the target at the
    // end, the "~" file is removed.
    EXPECT_TRUE(tildeWhileLoading);
    EXPECT_TRUE(downLoader.ResourceInfo()->Compressed());
    EXPECT_EQ(0, downLoader.Errors().Count()) << downLoader.Errors().Text();
    EXPECT_FALSE(std::filesystem::exists(Out("packed.bin~")));
    EXPECT_EQ(ExpectedSha(ResourceSize), Sha256Hex(ReadFile(Out("packed.bin"))));
}

TEST_F(DownLoaderRunTest, TheTildeFileIsNeverWrittenThroughALink) {
    testsupport::WriteFile(Out("elsewhere"), "keep me");
    // A symbolic link stands where the "~" file would go. The run must refuse it and leave the
    // linked file as it was.
    std::filesystem::create_symlink(Out("elsewhere"), Out("packed.bin~"));
    TclDownLoader downLoader;
    downLoader.SetURL(fault_->url("/data.bin?size=100000&gzip=1"));
    downLoader.SetLocalFile(Out("packed.bin"));
    TclEventRecorder recorder(downLoader, false);
    downLoader.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());
    EXPECT_NE(psSuccess, downLoader.ResourceState().LastStatus());
    ASSERT_FALSE(recorder.Errors.empty());
    EXPECT_NE(std::string::npos, recorder.Errors.back().find("is not a plain file"));
    EXPECT_EQ("keep me", ReadFile(Out("elsewhere")));
}

// length=500 with ranges=0 makes the transfer stop after 500 of the compressed bytes, so decoding
// runs out early.
TEST_F(DownLoaderRunTest, GzipDataThatDoesNotDecodeIsReported) {
    TclDownLoader downLoader;
    // The server announces fewer bytes than the compressed body has: the data ends early.
    downLoader.SetURL(fault_->url("/data.bin?size=100000&gzip=1&ranges=0&length=500"));
    downLoader.SetLocalFile(Out("broken.bin"));
    TclEventRecorder recorder(downLoader, false);
    downLoader.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());

    const std::string events = JoinEvents(recorder.Events);
    // The success reported before the decoding does not stand: the run ends failed.
    EXPECT_NE(std::string::npos, events.find("status:1 text error:0 status:2 idle completed"))
        << events;
    EXPECT_EQ(psFailed, downLoader.ResourceState().LastStatus());
    ASSERT_EQ(1, downLoader.Errors().Count());
    EXPECT_EQ("The compressed data of \"" + Out("broken.bin") + "\" ends too early",
              recorder.Errors[0]);
    // What was received stays for a look; the decoded part is only the beginning.
    EXPECT_EQ(500, FileSizeOf(Out("broken.bin~")));
    // Only part of the data was decoded, so the target stays shorter than the resource.
    EXPECT_LT(FileSizeOf(Out("broken.bin")), ResourceSize);
}

// The server sends the given Last-Modified value. The expected seconds since the epoch match that
// value.
TEST_F(DownLoaderRunTest, LocalFileGetsTheResourceDateUnlessSwitchedOff) {
    for (const bool correct : {true, false}) {
        TclDownLoader downLoader;
        downLoader.SetURL(fault_->url(
            "/data.bin?size=1000&lastmodified=Wed,%2021%20Oct%202015%2007:28:00%20GMT"));
        downLoader.SetLocalFile(Out(correct ? "dated.bin" : "undated.bin"));
        downLoader.SetCorrectResourceTime(correct);
        TclEventRecorder recorder(downLoader);
        downLoader.Start(true);
        ASSERT_TRUE(recorder.WaitForCompletion());
        const auto time =
            std::filesystem::last_write_time(Out(correct ? "dated.bin" : "undated.bin"));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::file_clock::to_sys(time).time_since_epoch())
                                 .count();
        // With the correction on, the file time equals the resource time to the second. With it
        // off, the time is the time of writing, which lies more than a day (86400 s) later.
        if (correct)
            EXPECT_EQ(1445412480, seconds);
        else
            EXPECT_GT(seconds, 1445412480 + 86400);
        EXPECT_EQ(ExpectedSha(1000),
                  Sha256Hex(ReadFile(Out(correct ? "dated.bin" : "undated.bin"))));
    }
}

TEST_F(DownLoaderRunTest, PreviewShowsTheFirstBytesWithTheDefaultCharacterForControlBytes) {
    // The literal is split after \x01 so the next "c" is not read as part of the hex escape. The
    // explicit length of 17 covers every byte.
    testsupport::WriteFile(docRoot_->path() / "preview.txt", std::string("ab\x01"
                                                                         "c\r\nline2\n\x08tail",
                                                                         17));
    testsupport::WriteFile(docRoot_->path() / "long.txt", std::string(1000, 'x'));
    TclDownLoader whole;
    whole.SetURL(nginx_->url("/preview.txt"));
    whole.SetLocalFile(Out("preview.txt"));
    // A count of 0 makes the preview hold the whole 17-byte file.
    whole.SetPreviewCharCount(0);
    TclEventRecorder wholeRecorder(whole, false);
    whole.Start(false);
    // CR LF and LF both end a line. Each control byte (\x01 and \x08) becomes the two bytes of the
    // default character.
    EXPECT_EQ((std::vector<std::string>{"ab\xC2\x80"
                                        "c",
                                        "line2", "\xC2\x80tail"}),
              whole.Preview());
    EXPECT_EQ(whole.Preview(), wholeRecorder.PreviewText);

    TclDownLoader cut;
    cut.SetURL(nginx_->url("/long.txt"));
    cut.SetLocalFile(Out("long.txt"));
    cut.Start(false);
    // With the count left as it is, the 1000-byte line is cut to 256 characters.
    EXPECT_EQ((std::vector<std::string>{std::string(256, 'x')}), cut.Preview());
}

// Each Disposition value is percent-encoded for the query. Path parts are stripped, and a name
// that is "..", ends in a slash or holds a control byte is not taken.
TEST_F(DownLoaderRunTest, ContentDispositionNamesOnlyAFileInsideTheLocalFolder) {
    struct Case {
        const char* Disposition;
        const char* Expected;  // the name in the folder, or "" when none is taken
    };
    const Case cases[] = {
        {"attachment;%20filename=setup.exe", "setup.exe"},
        {"attachment;%20filename=%22..%2F..%2Fescape.bin%22", "escape.bin"},
        {"attachment;%20filename=%22..%22", ""},
        {"attachment;%20filename=%22sub%2F%22", ""},
        {"attachment;%20filename=%22a%01b%22", ""},
    };
    for (const Case& c : cases) {
        testsupport::TempDir folder;
        const std::string local = (folder.path() / "in").string();
        TclDownLoader downLoader;
        downLoader.SetLocalFolder(local);
        downLoader.SetURL(fault_->url(std::string("/get?size=1000&disposition=") + c.Disposition));
        // With only a folder set, the local name is still empty before the start. It comes from
        // the answer.
        EXPECT_EQ("", downLoader.LocalFile()) << c.Disposition;
        TclEventRecorder recorder(downLoader);
        downLoader.Start(true);
        ASSERT_TRUE(recorder.WaitForCompletion());
        if (*c.Expected != 0) {
            EXPECT_EQ(local + "/" + c.Expected, downLoader.LocalFile()) << c.Disposition;
            // Taking the name from the answer fires a changed event between info and the first
            // data.
            EXPECT_NE(std::string::npos, JoinEvents(recorder.Events).find("info changed data"));
            EXPECT_EQ(ExpectedSha(1000), Sha256Hex(ReadFile(downLoader.LocalFile())));
        } else {
            EXPECT_EQ("", downLoader.LocalFile()) << c.Disposition;
        }
        // Nothing but the named file was written anywhere under the test folder.
        int files = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path()))
            if (entry.is_regular_file()) ++files;
        // The count covers the folder's whole tree, so a name that escaped into a subfolder would
        // also be counted.
        EXPECT_EQ(*c.Expected != 0 ? 1 : 0, files) << c.Disposition;
    }
}

// The auth value in the query tells the fault server which credentials to demand. It is encoded
// there, because the password holds a colon.
TEST_F(DownLoaderRunTest, CredentialsAndPortSetAfterTheUrlReachTheServer) {
    TclDownLoader downLoader;
    // Port 9 of the address is replaced by the server's; the credentials are not in the address.
    downLoader.SetURL("http://127.0.0.1:9/auth.bin?size=30000&auth=user:pa%3Ass");
    downLoader.SetUserName("user");
    downLoader.SetPassword("pa:ss");
    // Set after SetURL, so the port given here must replace the 9 taken from the address.
    downLoader.SetPort(fault_->port());
    downLoader.SetLocalFile(Out("auth.bin"));
    TclEventRecorder recorder(downLoader);
    downLoader.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());

    EXPECT_EQ(0, downLoader.Errors().Count()) << downLoader.Errors().Text();
    EXPECT_EQ(ExpectedSha(30000), Sha256Hex(ReadFile(Out("auth.bin"))));
}

// With a shared connection, the default plan of five segments shrinks to one.
TEST_F(DownLoaderRunTest, SharedConnectionDownloadsInOneSegment) {
    TclDownLoader downLoader;
    downLoader.SetURL(nginx_->url("/data.bin"));
    downLoader.SetLocalFile(Out("kept.bin"));
    downLoader.SetKeepConnection(true);
    TclEventRecorder recorder(downLoader);
    downLoader.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());

    EXPECT_EQ(1, downLoader.ResourceState().Count());
    EXPECT_EQ(0, recorder.PatternMismatches);
    EXPECT_EQ(ExpectedSha(ResourceSize), Sha256Hex(ReadFile(Out("kept.bin"))));
}

// The inner block ends while the download is running. The destructor has to stop the run and wait
// for its workers.
TEST_F(DownLoaderRunTest, DestroyingTheComponentMidDownloadStopsAndWaitsForItsWorkers) {
    // Declared outside the component's scope: its destruction still fires events.
    std::vector<std::string> events;
    int64_t done = 0;
    int dataEvents = 0;
    {
        TclDownLoader downLoader;
        downLoader.SetURL(fault_->url("/data.bin?size=100000&trickle=20"));
        downLoader.SetLocalFile(Out("destroyed.bin"));
        // Handlers read the component while it goes, as an owner's handlers would.
        downLoader.SetOnStatusChanged([&](TPersistent*, TclProcessStatus Status) {
            events.push_back("status:" + std::to_string(static_cast<int>(Status)));
            // Reads the component from inside a handler that can fire while it is being destroyed,
            // so the component's state must still be readable then.
            done = downLoader.ResourceState().BytesProceed();
        });
        downLoader.SetOnDataItemProceed([&](TPersistent*, TclResourceInfo*, TclResourceStateItem*,
                                            const char*, int32_t) { ++dataEvents; });
        downLoader.SetOnProcessCompleted([&](TPersistent*) { events.push_back("completed"); });
        downLoader.Start(true);
        ASSERT_TRUE(PumpUntil([&] { return dataEvents > 0; }));
    }
    // Only the processing status, the stop's status and completion are expected, with no success
    // and no failure.
    EXPECT_EQ((std::vector<std::string>{"status:4", "status:5", "completed"}), events);
    EXPECT_GT(done, 0);
    // The file keeps its full size after the early end, so a later start can go on with it.
    EXPECT_EQ(ResourceSize, FileSizeOf(Out("destroyed.bin")));
}

// Segments is the plan size expected for the thread count and batch size. It must divide 100000
// evenly for the length checks to hold.
struct PlanCase {
    int32_t ThreadCount;
    int32_t BatchSize;
    int Segments;
};

class DownLoaderPlanTest : public DownLoaderRunTest,
                           public ::testing::WithParamInterface<PlanCase> {};

TEST_P(DownLoaderPlanTest, FreshDownloadIsSplitIntoEqualSegments) {
    const PlanCase& plan = GetParam();
    TclDownLoader downLoader;
    downLoader.SetURL(fault_->url("/data.bin?size=100000"));
    downLoader.SetLocalFile(Out("plan.bin"));
    downLoader.SetThreadCount(plan.ThreadCount);
    downLoader.SetBatchSize(plan.BatchSize);
    TclEventRecorder recorder(downLoader);
    downLoader.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());

    TclResourceStateList& state = downLoader.ResourceState();
    ASSERT_EQ(plan.Segments, state.Count());
    // For example, 100000 over 2 gives segments of 50000 at 0 and 50000, and over 5 gives five
    // segments of 20000.
    const int64_t length = ResourceSize / plan.Segments;
    std::vector<std::string> expectedRanges{""};  // the facts request asks for no range
    for (int i = 0; i < state.Count(); ++i) {
        EXPECT_EQ(i * length, state.Items(i)->ResourcePos());
        EXPECT_EQ(length, state.Items(i)->BytesToProceed());
        EXPECT_EQ(length, state.Items(i)->BytesProceed());
        expectedRanges.push_back("bytes=" + std::to_string(i * length) + "-" +
                                 std::to_string((i + 1) * length - 1));
    }
    std::vector<std::string> ranges = RequestedRanges();
    // The first request is always the facts request without a range. Only the segment requests
    // after it are sorted, because their order is not fixed.
    std::sort(ranges.begin() + 1, ranges.end());
    std::sort(expectedRanges.begin() + 1, expectedRanges.end());
    EXPECT_EQ(expectedRanges, ranges);
    EXPECT_EQ(ExpectedSha(ResourceSize), Sha256Hex(ReadFile(Out("plan.bin"))));
}

// A batch size of 50000 gives two segments for 100000 bytes even with five threads allowed.
INSTANTIATE_TEST_SUITE_P(Plans, DownLoaderPlanTest,
                         ::testing::Values(PlanCase{5, 8192, 5}, PlanCase{10, 8192, 10},
                                           PlanCase{5, 50000, 2}));

}  // namespace
