// Downloads through the component from a server that injects random faults into its answers
// (drops, stalls past the time-out, 500 and 503, resets, slow starts). Whatever happens, a run
// must end with a file that holds exactly the served bytes, or with a failure that was reported;
// never with success and wrong bytes, never by hanging past what its time-outs allow.
//
// The run is seeded and sized by the environment, so the long run is this same test:
//   TARVEL_CHAOS_SEED      seed of the whole run (default 20240917)
//   TARVEL_CHAOS_COUNT     number of downloads (default 30)
//   TARVEL_CHAOS_MAX_SIZE  largest resource in bytes (default 3 MiB)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "tarvel/clDownLoader.h"
#include "tests/chaos/ChaosCommon.h"
#include "tests/engine/component/DownLoadTestUtil.h"
#include "tests/support/TestServers.h"

using namespace componenttest;

namespace {

// What one download is asked to do.
struct ChaosCase {
    int64_t Size = 0;
    int32_t ThreadCount = 5;
    int32_t BatchSize = 8192;
    int32_t TryCount = 5;
    int32_t ReconnectAfter = 100;
    bool KeepConnection = false;  // one segment over one kept connection and request
    bool NoRanges = false;        // the server ignores Range: whole-resource transfers only
};

// Sizes from 1 byte to AMaxSize: a quarter tiny, a quarter exactly at (or one byte off) a batch
// boundary, the rest spread evenly over the orders of magnitude.
ChaosCase DrawCase(std::mt19937_64& ARandom, int64_t AMaxSize) {
    ChaosCase c;
    const int32_t batches[] = {4096, 8192, 8192, 16384, 65536};
    c.BatchSize = batches[std::uniform_int_distribution<int>(0, 4)(ARandom)];
    c.ThreadCount = std::uniform_int_distribution<int32_t>(1, 10)(ARandom);
    c.TryCount = std::uniform_int_distribution<int32_t>(2, 6)(ARandom);
    c.ReconnectAfter = std::uniform_int_distribution<int32_t>(50, 300)(ARandom);
    c.KeepConnection = std::uniform_int_distribution<int>(0, 7)(ARandom) == 0;
    c.NoRanges = std::uniform_int_distribution<int>(0, 7)(ARandom) == 0;
    c.Size = DrawChaosSize(ARandom, std::uniform_int_distribution<int>(0, 3)(ARandom), c.BatchSize,
                           AMaxSize);
    return c;
}

int64_t RunBoundMs(const ChaosCase& c) {
    return ChaosRunBoundMs(c.TryCount, c.ReconnectAfter, c.ThreadCount, c.Size);
}

enum class Outcome { Success, CleanFailure, WrongResult };

TEST(ChaosDownloads, EveryRunEndsWithTheExactBytesOrAReportedFailure) {
    const uint64_t seed = static_cast<uint64_t>(EnvNumber("TARVEL_CHAOS_SEED", 20240917));
    const int count = static_cast<int>(EnvNumber("TARVEL_CHAOS_COUNT", 30));
    const int64_t maxSize = EnvNumber("TARVEL_CHAOS_MAX_SIZE", 3 * 1024 * 1024);
    std::printf("chaos run: seed %llu, %d downloads, sizes 1 to %lld bytes\n",
                static_cast<unsigned long long>(seed), count, static_cast<long long>(maxSize));

    testsupport::FaultServer server;
    std::mt19937_64 random(seed);
    std::map<std::pair<int64_t, int>, std::string> expectedSha;
    int successes = 0, cleanFailures = 0, wrongResults = 0, misplacedBlocks = 0;
    int64_t longestMs = 0, bytesDone = 0;
    int longestIndex = -1;
    const auto runStart = std::chrono::steady_clock::now();

    for (int i = 0; i < count; ++i) {
        const ChaosCase c = DrawCase(random, maxSize);
        testsupport::TempDir folder;
        const std::string local = (folder.path() / "chaos.bin").string();
        TclDownLoader downLoader;
        downLoader.SetURL(server.url(
            "/chaos.bin?size=" + std::to_string(c.Size) + "&chaos=" +
            std::to_string(seed % 1000000 * 1000 + i) + "&chaosstall=" + std::to_string(StallMs) +
            (c.NoRanges ? "&ranges=0" : "") + (ChaosRunMayChange(i) ? ChaosChangeQuery() : "")));
        downLoader.SetLocalFile(local);
        downLoader.SetThreadCount(c.ThreadCount);
        downLoader.SetBatchSize(c.BatchSize);
        downLoader.SetTryCount(c.TryCount);
        downLoader.SetTimeOut(TimeOutMs);
        downLoader.SetReconnectAfter(c.ReconnectAfter);
        downLoader.SetKeepConnection(c.KeepConnection);
        // The recorder knows only the first version's bytes.
        TclEventRecorder recorder(downLoader, !ChaosRunMayChange(i));

        const auto start = std::chrono::steady_clock::now();
        downLoader.Start(true);
        const bool ended = recorder.WaitForCompletion(static_cast<int>(RunBoundMs(c)));
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
        if (!ended) {
            downLoader.Stop();
            recorder.WaitForCompletion(30000);
        }

        Outcome outcome = Outcome::CleanFailure;
        std::string why;
        const TclProcessStatus last = downLoader.ResourceState().LastStatus();
        if (!ended) {
            outcome = Outcome::WrongResult;
            why = "no end within " + std::to_string(RunBoundMs(c)) + " ms";
        } else if (last == psSuccess) {
            if (IsOneVersion(testsupport::ReadFile(local), c.Size, expectedSha)) {
                outcome = Outcome::Success;
                bytesDone += c.Size;
            } else {
                outcome = Outcome::WrongResult;
                why = "success with wrong bytes (" + std::to_string(FileSizeOf(local)) + " bytes)";
            }
        } else if (recorder.Errors.empty()) {
            outcome = Outcome::WrongResult;
            why = "status " + std::to_string(static_cast<int>(last)) + " without an error";
        }
        // Nothing but the target file may appear in the folder.
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            if (entry.path() != local) {
                outcome = Outcome::WrongResult;
                why += " stray file " + entry.path().filename().string();
            }
        }
        misplacedBlocks += recorder.PatternMismatches;
        if (recorder.PatternMismatches > 0) {
            outcome = Outcome::WrongResult;
            why += " " + std::to_string(recorder.PatternMismatches) + " blocks reported misplaced";
        }

        const char* word = outcome == Outcome::Success        ? "ok"
                           : outcome == Outcome::CleanFailure ? "failed"
                                                              : "WRONG";
        std::printf(
            "%3d size %9lld threads %2d batch %5d tries %d%s%s  %-6s %6lld ms  %d errors%s%s\n", i,
            static_cast<long long>(c.Size), c.ThreadCount, c.BatchSize, c.TryCount,
            c.KeepConnection ? " kept" : "", c.NoRanges ? " noranges" : "", word,
            static_cast<long long>(ms), downLoader.Errors().Count(),
            outcome == Outcome::CleanFailure && !recorder.Errors.empty()
                ? (": " + recorder.Errors.back()).c_str()
                : "",
            why.empty() ? "" : (": " + why).c_str());
        std::fflush(stdout);
        if (outcome == Outcome::Success) ++successes;
        if (outcome == Outcome::CleanFailure) ++cleanFailures;
        if (outcome == Outcome::WrongResult) ++wrongResults;
        if (ms > longestMs) {
            longestMs = ms;
            longestIndex = i;
        }
        EXPECT_NE(Outcome::WrongResult, outcome) << "download " << i << ": " << why;
    }

    const ChaosFaultSummary faults = SummarizeFaults(server.faultCounts());
    const int64_t totalMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - runStart)
                                .count();
    std::printf(
        "downloads %d, requests %d, faults injected %d (%s ), successes %d, clean failures %d, "
        "wrong results %d, misplaced blocks %d, longest run %lld ms (download %d), "
        "%lld bytes downloaded correctly, total %lld s\n",
        count, server.requestCount(), faults.Injected, faults.PerKind.c_str(), successes,
        cleanFailures, wrongResults, misplacedBlocks, static_cast<long long>(longestMs),
        longestIndex, static_cast<long long>(bytesDone), static_cast<long long>(totalMs / 1000));
    EXPECT_EQ(0, wrongResults);
    // A run that injected nothing, or where nothing got through, proves nothing.
    EXPECT_GT(faults.Injected, 0);
    EXPECT_GT(successes, 0);
}

// Found by the chaos run: a server that serves no ranges sends the whole resource again to the
// retry of an interrupted transfer; the retry reads past what it already has and goes on, instead
// of failing every attempt. Seed 11 with these weights plays: facts normal, the first transfer
// dropped after about 115000 bytes, the second transfer normal.
TEST(ChaosDownloads, ServerWithoutRangesContinuesAnInterruptedTransfer) {
    constexpr int64_t Size = 200000;
    testsupport::FaultServer server;
    testsupport::TempDir folder;
    const std::string local = (folder.path() / "whole.bin").string();
    TclDownLoader downLoader;
    downLoader.SetURL(
        server.url("/whole.bin?size=200000&ranges=0&chaos=11&"
                   "chaosrates=normal:1,drop:1"));
    downLoader.SetLocalFile(local);
    downLoader.SetTryCount(2);
    downLoader.SetReconnectAfter(50);
    TclEventRecorder recorder(downLoader);
    downLoader.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());

    EXPECT_EQ(1, server.faultCounts().at("drop"));
    EXPECT_EQ(3, server.requestCount());
    EXPECT_EQ(psSuccess, downLoader.ResourceState().LastStatus()) << downLoader.Errors().Text();
    EXPECT_EQ(1, downLoader.ResourceState().Count());
    // Progress never went back: every byte was reported once, each at its place.
    EXPECT_EQ(Size, recorder.DataBytes);
    EXPECT_EQ(0, recorder.PatternMismatches);
    EXPECT_EQ(testsupport::Sha256Hex(testsupport::PatternBytes(0, Size)),
              testsupport::Sha256Hex(testsupport::ReadFile(local)));
}

// Found by the chaos run: over a kept connection, an attempt that timed out must not leave the
// retries with handles the time-out closed. This seed plays: facts normal, the first transfer
// stalled past the time-out at the end of its head, the second transfer normal.
TEST(ChaosDownloads, KeptConnectionRecoversFromATimeOut) {
    testsupport::FaultServer server;
    testsupport::TempDir folder;
    const std::string local = (folder.path() / "kept.bin").string();
    TclDownLoader downLoader;
    downLoader.SetURL(server.url("/kept.bin?size=194&chaos=240917077&chaosstall=1500"));
    downLoader.SetLocalFile(local);
    downLoader.SetKeepConnection(true);
    downLoader.SetTryCount(3);
    downLoader.SetTimeOut(TimeOutMs);
    downLoader.SetReconnectAfter(50);
    TclEventRecorder recorder(downLoader);
    downLoader.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());

    EXPECT_EQ(1, server.faultCounts().at("stall"));
    EXPECT_EQ(psSuccess, downLoader.ResourceState().LastStatus()) << downLoader.Errors().Text();
    EXPECT_EQ(testsupport::Sha256Hex(testsupport::PatternBytes(0, 194)),
              testsupport::Sha256Hex(testsupport::ReadFile(local)));
}

}  // namespace
