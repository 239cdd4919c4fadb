// Downloads through the built command-line downloader, run as a child process, from a server
// that injects random faults into its answers. Whatever happens, a run must end with exit status
// 0 and a file that holds exactly the served bytes, or with a non-zero status and a message (a
// reported failure); never with status 0 and wrong bytes, never by hanging past what its
// time-outs allow.
//
// Seeded and sized by the environment, so the long run is this same test:
//   TARVEL_CHAOS_SEED      seed of the whole run (default 20240917)
//   TARVEL_CHAOS_COUNT     number of downloads (default 10)
//   TARVEL_CHAOS_MAX_SIZE  largest resource in bytes (default 2 MiB)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/chaos/ChaosCommon.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestServers.h"

namespace {

const std::string Program = TARVEL_DOWNLOAD_PROGRAM;

// What one run of the program is asked to do.
struct CliCase {
    int64_t Size = 0;
    int Segments = 5;
    int BatchSize = 8192;
    int Tries = 5;
    int RetryWaitMs = 100;
    bool NoRanges = false;  // the server ignores Range: whole-resource transfers only
    int64_t ChaosSeed = 0;
};

// Sizes from 1 byte to AMaxSize: the first run is a single byte and the second exactly one batch
// boundary; after that a quarter tiny, a quarter at (or one byte off) a batch boundary, the rest
// spread evenly over the orders of magnitude.
CliCase DrawCase(std::mt19937_64& ARandom, int64_t AMaxSize, int AIndex) {
    CliCase c;
    const int batches[] = {4096, 8192, 8192, 16384, 65536};
    c.BatchSize = batches[std::uniform_int_distribution<int>(0, 4)(ARandom)];
    c.Segments = std::uniform_int_distribution<int>(1, 10)(ARandom);
    c.Tries = std::uniform_int_distribution<int>(2, 6)(ARandom);
    c.RetryWaitMs = std::uniform_int_distribution<int>(50, 300)(ARandom);
    c.NoRanges = std::uniform_int_distribution<int>(0, 7)(ARandom) == 0;
    c.ChaosSeed = std::uniform_int_distribution<int64_t>(1, 999999999)(ARandom);
    const int kind = AIndex < 2 ? 4 + AIndex : std::uniform_int_distribution<int>(0, 3)(ARandom);
    switch (kind) {
        case 4:
            c.Size = 1;
            break;
        case 5:
            c.Size = std::min<int64_t>(AMaxSize, 4 * static_cast<int64_t>(c.BatchSize));
            break;
        default:
            c.Size = DrawChaosSize(ARandom, kind, c.BatchSize, AMaxSize);
    }
    return c;
}

int64_t RunBoundMs(const CliCase& c) {
    return ChaosRunBoundMs(c.Tries, c.RetryWaitMs, c.Segments, c.Size);
}

std::string Seconds(int AMs) {
    return std::to_string(AMs / 1000.0);
}

enum class Outcome { Success, CleanFailure, WrongResult };

TEST(CliChaosDownloads, EveryRunEndsWithTheExactBytesOrAFailureStatus) {
    const uint64_t seed = static_cast<uint64_t>(EnvNumber("TARVEL_CHAOS_SEED", 20240917));
    const int count = static_cast<int>(EnvNumber("TARVEL_CHAOS_COUNT", 10));
    const int64_t maxSize = EnvNumber("TARVEL_CHAOS_MAX_SIZE", 2 * 1024 * 1024);
    std::printf("command-line chaos run: seed %llu, %d downloads, sizes 1 to %lld bytes\n",
                static_cast<unsigned long long>(seed), count, static_cast<long long>(maxSize));

    testsupport::FaultServer server;
    // Its own stream, so that the same seed does not replay the component run's cases.
    std::mt19937_64 random(seed ^ 0x636c69u);
    std::map<std::pair<int64_t, int>, std::string> expectedSha;
    int successes = 0, cleanFailures = 0, wrongResults = 0;
    int64_t longestMs = 0, bytesDone = 0;
    int longestIndex = -1;
    const auto runStart = std::chrono::steady_clock::now();

    for (int i = 0; i < count; ++i) {
        const CliCase c = DrawCase(random, maxSize, i);
        testsupport::TempDir folder;
        const std::string output = (folder.path() / "chaos.bin").string();
        const std::string stateFile = output + ".tarvel-resume";
        const std::string url = server.url(
            "/chaos.bin?size=" + std::to_string(c.Size) + "&chaos=" + std::to_string(c.ChaosSeed) +
            "&chaosstall=" + std::to_string(StallMs) + (c.NoRanges ? "&ranges=0" : "") +
            (ChaosRunMayChange(i) ? ChaosChangeQuery() : ""));
        const std::vector<std::string> args = {"-q",
                                               "-s",
                                               std::to_string(c.Segments),
                                               "-b",
                                               std::to_string(c.BatchSize),
                                               "-r",
                                               std::to_string(c.Tries),
                                               "-t",
                                               Seconds(TimeOutMs),
                                               "-w",
                                               Seconds(c.RetryWaitMs),
                                               url,
                                               output};

        std::string out, err;
        const auto start = std::chrono::steady_clock::now();
        const int status =
            toolstest::RunProgram(Program, args, &out, &err, static_cast<int>(RunBoundMs(c)));
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();

        Outcome outcome = Outcome::CleanFailure;
        std::string why;
        if (status == -1) {
            outcome = Outcome::WrongResult;
            why = "no end within " + std::to_string(RunBoundMs(c)) + " ms";
        } else if (status == 0) {
            if (IsOneVersion(testsupport::ReadFile(output), c.Size, expectedSha)) {
                outcome = Outcome::Success;
                bytesDone += c.Size;
            } else {
                outcome = Outcome::WrongResult;
                why = "status 0 with wrong bytes";
            }
            if (std::filesystem::exists(stateFile)) {
                outcome = Outcome::WrongResult;
                why += " state file left after success";
            }
        } else if (status != 1) {
            outcome = Outcome::WrongResult;
            why = "status " + std::to_string(status) + " is not a download failure";
        } else if (err.empty()) {
            outcome = Outcome::WrongResult;
            why = "failure without a message";
        }
        // Nothing but the output and its saved state may appear in the folder.
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            if (entry.path() != output && entry.path() != stateFile) {
                outcome = Outcome::WrongResult;
                why += " stray file " + entry.path().filename().string();
            }
        }

        std::string message = err;
        while (!message.empty() && message.back() == '\n') message.pop_back();
        if (const size_t lastLine = message.rfind('\n'); lastLine != std::string::npos)
            message = message.substr(lastLine + 1);
        const char* word = outcome == Outcome::Success        ? "ok"
                           : outcome == Outcome::CleanFailure ? "failed"
                                                              : "WRONG";
        std::printf(
            "%3d size %9lld segments %2d batch %5d tries %d%s  %-6s %6lld ms  exit %d%s%s\n", i,
            static_cast<long long>(c.Size), c.Segments, c.BatchSize, c.Tries,
            c.NoRanges ? " noranges" : "", word, static_cast<long long>(ms), status,
            outcome == Outcome::CleanFailure ? (": " + message).c_str() : "",
            why.empty() ? "" : (": " + why).c_str());
        std::fflush(stdout);
        if (outcome == Outcome::Success) ++successes;
        if (outcome == Outcome::CleanFailure) ++cleanFailures;
        if (outcome == Outcome::WrongResult) ++wrongResults;
        if (ms > longestMs) {
            longestMs = ms;
            longestIndex = i;
        }
        EXPECT_NE(Outcome::WrongResult, outcome) << "download " << i << ": " << why << "\nstderr:\n"
                                                 << err;
    }

    const ChaosFaultSummary faults = SummarizeFaults(server.faultCounts());
    const int64_t totalMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - runStart)
                                .count();
    std::printf(
        "downloads %d, requests %d, faults injected %d (%s ), successes %d, clean failures %d, "
        "wrong results %d, longest run %lld ms (download %d), %lld bytes downloaded correctly, "
        "total %lld s\n",
        count, server.requestCount(), faults.Injected, faults.PerKind.c_str(), successes,
        cleanFailures, wrongResults, static_cast<long long>(longestMs), longestIndex,
        static_cast<long long>(bytesDone), static_cast<long long>(totalMs / 1000));
    EXPECT_EQ(0, wrongResults);
    // A run that injected nothing, or where nothing got through, proves nothing.
    EXPECT_GT(faults.Injected, 0);
    EXPECT_GT(successes, 0);
}

}  // namespace
