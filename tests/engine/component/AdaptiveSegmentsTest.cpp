// Segments that adapt to their connections, against a server that holds one connection in five
// to a crawl: the slow segment's rest moves to a fresh connection, every byte is written once,
// and a plan changed that way is saved, continued and kept within the worker count.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tarvel/clDownLoader.h"
#include "tarvel/clResumeState.h"
#include "tests/engine/component/DownLoadTestUtil.h"
#include "tests/support/TestServers.h"

using namespace componenttest;
using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::Sha256Hex;

namespace {

constexpr int64_t Size = 8 << 20;
// Every connection sends 4 MB/s, every fifth 100 kB/s: with five segments the fifth connection
// (the fourth segment's, after the facts request's) would need 17 s for its 1.6 MiB.
const std::string SlowFifth =
    "/data.bin?size=" + std::to_string(Size) + "&rate=4000000&slowconn=5&slowrate=100000";

class AdaptiveSegmentsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fault_ = new testsupport::FaultServer(); }
    static void TearDownTestSuite() { delete fault_; }
    void SetUp() override { fault_->resetCounts(); }

    std::string Out(const std::string& AName) const { return (out_.path() / AName).string(); }

    // A downloader of five segments onto AFile whose recorder checks every block's bytes.
    std::unique_ptr<TclDownLoader> NewDownLoader(const std::string& AQuery,
                                                 const std::string& AFile) {
        auto downLoader = std::make_unique<TclDownLoader>();
        downLoader->SetURL(fault_->url(AQuery));
        downLoader->SetLocalFile(AFile);
        downLoader->SetThreadCount(5);
        recorder_ = std::make_unique<TclEventRecorder>(*downLoader);
        return downLoader;
    }

    static std::vector<std::string> RequestedRanges() {
        std::vector<std::string> ranges;
        for (int i = 0; i < fault_->requestCount(); ++i)
            ranges.push_back(testsupport::HeaderOf(fault_->requestHead(i), "Range"));
        return ranges;
    }

    static void ExpectPlanTiles(const TclResourceStateList& AState) {
        int64_t next = 0;
        for (int i = 0; i < AState.Count(); ++i) {
            EXPECT_EQ(next, AState.Items(i)->ResourcePos()) << "segment " << i;
            next += AState.Items(i)->BytesToProceed();
        }
        EXPECT_EQ(Size, next);
    }

    static testsupport::FaultServer* fault_;
    testsupport::TempDir out_;
    std::unique_ptr<TclEventRecorder> recorder_;
};

testsupport::FaultServer* AdaptiveSegmentsTest::fault_ = nullptr;

TEST_F(AdaptiveSegmentsTest, ASlowConnectionHandsItsRestToAFreshOneAndEveryByteIsWrittenOnce) {
    // Five segments (one slow connection), and ten (two slow ones, whose ends come together).
    for (const int segments : {5, 10}) {
        SCOPED_TRACE(std::to_string(segments) + " segments");
        fault_->resetCounts();
        const std::string file = Out("slow" + std::to_string(segments) + ".bin");
        auto downLoader = NewDownLoader(SlowFifth, file);
        downLoader->SetThreadCount(segments);
        int mostWorkers = 0;
        downLoader->SetOnChanged([&](TPersistent*) {
            mostWorkers = std::max(mostWorkers, downLoader->ResourceConnectionCount());
        });
        const auto started = std::chrono::steady_clock::now();
        downLoader->Start(true);
        ASSERT_TRUE(recorder_->WaitForCompletion());
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf(
            "8 MiB, %d segments, every fifth connection at 100 kB/s: %.2f s, %d "
            "segments in the end, %d requests\n",
            segments, seconds, downLoader->ResourceState().Count(), fault_->requestCount());

        EXPECT_EQ(psSuccess, downLoader->ResourceState().LastStatus())
            << downLoader->Errors().Text();
        EXPECT_EQ(Sha256Hex(PatternBytes(0, Size)), Sha256Hex(ReadFile(file)));
        EXPECT_EQ(Size, recorder_->DataBytes) << "a byte reported twice or not at all";
        EXPECT_EQ(0, recorder_->PatternMismatches);
        EXPECT_EQ(Size, downLoader->ResourceState().BytesProceed());
        // The plan grew past the segments it started with, and still tiles the resource.
        EXPECT_GT(downLoader->ResourceState().Count(), segments);
        ExpectPlanTiles(downLoader->ResourceState());
        EXPECT_LE(mostWorkers, segments) << "never more workers than segments allowed";
        // A slow connection costs a new segment or two, not a cascade of connections that are
        // stopped before their first block.
        EXPECT_LE(downLoader->ResourceState().Count(), 2 * segments);
        EXPECT_LE(fault_->requestCount(), 2 * segments + 2);
    }
}

TEST_F(AdaptiveSegmentsTest, SwitchedOffThePlanStaysAsItWasMade) {
    // A milder server, so that the slow segment ends in about a second.
    const std::string query = "/data.bin?size=2000000&rate=4000000&slowconn=5&slowrate=400000";
    auto downLoader = NewDownLoader(query, Out("fixed.bin"));
    downLoader->SetAdaptiveSegments(false);
    downLoader->Start(true);
    ASSERT_TRUE(recorder_->WaitForCompletion());
    EXPECT_EQ(psSuccess, downLoader->ResourceState().LastStatus());
    EXPECT_EQ(5, downLoader->ResourceState().Count());
    EXPECT_EQ(6, fault_->requestCount()) << "the facts and one request per segment";
    EXPECT_EQ(Sha256Hex(PatternBytes(0, 2000000)), Sha256Hex(ReadFile(Out("fixed.bin"))));
}

TEST_F(AdaptiveSegmentsTest, AStopAfterTheRestMovedSavesThePlanAndTheNextStartContinuesIt) {
    auto downLoader = NewDownLoader(SlowFifth, Out("stop.bin"));
    downLoader->SetResumeFile(Out("stop.bin.state"));
    downLoader->Start(true);
    ASSERT_TRUE(
        PumpUntil([&] { return downLoader->ResourceState().Count() > 5 || recorder_->Completed; }));
    ASSERT_FALSE(recorder_->Completed) << "the download ended before its plan changed";
    downLoader->Stop();
    ASSERT_TRUE(recorder_->WaitForCompletion());
    ASSERT_EQ(psTerminated, downLoader->ResourceState().LastStatus());

    // The saved state holds the changed plan, which tiles the resource and loads as it was.
    TclResumeState saved;
    ASSERT_EQ(TclResumeLoad::Restored, ReadResumeState(Out("stop.bin.state"), saved));
    ASSERT_GT(saved.Segments.size(), 5u);
    const TclResourceStateList& state = downLoader->ResourceState();
    ASSERT_EQ(static_cast<size_t>(state.Count()), saved.Segments.size());
    std::vector<std::string> expected{""};
    int64_t done = 0;
    for (int i = 0; i < state.Count(); ++i) {
        const TclResourceStateItem* item = state.Items(i);
        EXPECT_EQ(item->ResourcePos(), saved.Segments[i].ResourcePos);
        EXPECT_EQ(item->BytesToProceed(), saved.Segments[i].BytesToProceed);
        EXPECT_EQ(item->BytesProceed(), saved.Segments[i].BytesProceed);
        done += item->BytesProceed();
        const int64_t next = item->ResourcePos() + item->BytesProceed();
        expected.push_back(
            "bytes=" + std::to_string(next - std::min<int64_t>(16384, item->BytesProceed())) + "-" +
            std::to_string(item->ResourcePos() + item->BytesToProceed() - 1));
    }

    // Continued with the plan fixed, the next start asks for exactly each segment's rest (after
    // comparing up to 16 KiB before it), never more than five at a time.
    fault_->resetCounts();
    recorder_->Completed = false;
    recorder_->DataBytes = 0;
    downLoader->SetAdaptiveSegments(false);
    int mostWorkers = 0;
    downLoader->SetOnChanged([&](TPersistent*) {
        mostWorkers = std::max(mostWorkers, downLoader->ResourceConnectionCount());
    });
    downLoader->Start(true);
    ASSERT_TRUE(recorder_->WaitForCompletion(120000));
    EXPECT_EQ(psSuccess, downLoader->ResourceState().LastStatus()) << downLoader->Errors().Text();
    EXPECT_EQ(Size - done, recorder_->DataBytes);
    EXPECT_EQ(0, recorder_->PatternMismatches);
    std::vector<std::string> ranges = RequestedRanges();
    std::sort(ranges.begin(), ranges.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, ranges);
    EXPECT_LE(mostWorkers, 5);
    EXPECT_EQ(Sha256Hex(PatternBytes(0, Size)), Sha256Hex(ReadFile(Out("stop.bin"))));
}

}  // namespace
