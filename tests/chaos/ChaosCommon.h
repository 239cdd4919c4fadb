// What both chaos runs share: the settings read from the environment, the time-outs, the bound
// past which a run counts as hung, the summary of the injected faults, and the sizes they draw, so
// that the component and the command-line tool meet the same mix: tiny, exactly at (or one byte
// off) a batch boundary, or spread over the orders of magnitude.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "tests/support/TestServers.h"

// A positive whole number from the environment; ADefault when unset, empty or not one.
inline int64_t EnvNumber(const char* AName, int64_t ADefault) {
    const char* text = std::getenv(AName);
    if (text == nullptr || *text == 0) return ADefault;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return (*end == 0 && value > 0) ? value : ADefault;
}

inline constexpr int32_t TimeOutMs = 1000;
inline constexpr int32_t StallMs = 1500;  // past the time-out

// The longest a run may take before it counts as hung: every attempt of the facts request and of
// a chain of take-overs through all segments timing out and pausing, plus the transfer itself at
// a crawl of 1 MB/s, and a wide margin on top for a loaded machine (and a program's start).
inline int64_t ChaosRunBoundMs(int64_t ATries, int64_t ARetryWaitMs, int64_t ASegments,
                               int64_t ASize) {
    const int64_t attemptMs = TimeOutMs * 3 + ARetryWaitMs + 2000;
    return 30000 + ATries * attemptMs * (ASegments + 2) + ASize / 1000;
}

// The faults the server injected, all kinds but "normal": their total and " kind=n" per kind.
struct ChaosFaultSummary {
    int Injected = 0;
    std::string PerKind;
};

inline ChaosFaultSummary SummarizeFaults(const std::map<std::string, int>& AFaults) {
    ChaosFaultSummary summary;
    for (const auto& [kind, n] : AFaults) {
        if (kind == "normal") continue;
        summary.Injected += n;
        summary.PerKind += " " + kind + "=" + std::to_string(n);
    }
    return summary;
}

// Every third run meets a resource that may change under it (the server's "change" fault, with
// validators), on top of the usual faults; a success must then be one whole version.
inline bool ChaosRunMayChange(int AIndex) {
    return AIndex % 3 == 2;
}
inline const char* ChaosChangeQuery() {
    return "&validators=1&chaosrates=normal:6,drop:1,stall:1,status500:1,status503:1,reset:1,"
           "trickle:1,change:1";
}
// A chaos seed's resource moves one version per "change" drawn; no run draws this many.
inline constexpr int ChaosMaxVersion = 16;

// Whether AData is, whole, one version of the served resource of ASize bytes; the digests of
// the versions are kept by size and version, since the long run meets sizes more than once.
inline bool IsOneVersion(const std::string& AData, int64_t ASize,
                         std::map<std::pair<int64_t, int>, std::string>& ADigests) {
    const std::string digest = testsupport::Sha256Hex(AData);
    for (int version = 0; version <= ChaosMaxVersion; ++version) {
        auto& expected = ADigests[{ASize, version}];
        if (expected.empty())
            expected = testsupport::Sha256Hex(testsupport::VersionBytes(
                static_cast<uint64_t>(version), 0, static_cast<uint64_t>(ASize)));
        if (digest == expected) return true;
    }
    return false;
}

// AKind 0: 1 to 100 bytes; 1: a batch boundary, give or take a byte; 2 and 3: log-evenly spread.
inline int64_t DrawChaosSize(std::mt19937_64& ARandom, int AKind, int64_t ABatchSize,
                             int64_t AMaxSize) {
    switch (AKind) {
        case 0:
            return std::uniform_int_distribution<int64_t>(1, 100)(ARandom);
        case 1: {
            const int64_t batchesInMax = std::max<int64_t>(1, AMaxSize / ABatchSize);
            const int64_t k = std::uniform_int_distribution<int64_t>(1, batchesInMax)(ARandom);
            const int64_t size =
                k * ABatchSize + std::uniform_int_distribution<int>(-1, 1)(ARandom);
            return std::clamp<int64_t>(size, 1, AMaxSize);
        }
        default: {
            const double exponent = std::uniform_real_distribution<double>(
                0, std::log(static_cast<double>(AMaxSize)))(ARandom);
            return std::clamp<int64_t>(static_cast<int64_t>(std::exp(exponent)), 1, AMaxSize);
        }
    }
}
