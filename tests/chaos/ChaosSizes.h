// The sizes both chaos runs draw, so that the component and the command-line tool meet the same
// mix: tiny, exactly at (or one byte off) a batch boundary, or spread over the orders of magnitude.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

// AKind 0: 1 to 100 bytes; 1: a batch boundary, give or take a byte; 2 and 3: log-evenly spread.
inline int64_t DrawChaosSize(std::mt19937_64& ARandom, int AKind, int64_t ABatchSize,
                             int64_t AMaxSize) {
    switch (AKind) {
        case 0:
            return std::uniform_int_distribution<int64_t>(1, 100)(ARandom);
        case 1: {
            const int64_t batchesInMax = std::max<int64_t>(1, AMaxSize / ABatchSize);
            const int64_t k = std::uniform_int_distribution<int64_t>(1, batchesInMax)(ARandom);
            const int64_t size = k * ABatchSize + std::uniform_int_distribution<int>(-1, 1)(ARandom);
            return std::clamp<int64_t>(size, 1, AMaxSize);
        }
        default: {
            const double exponent = std::uniform_real_distribution<double>(
                0, std::log(static_cast<double>(AMaxSize)))(ARandom);
            return std::clamp<int64_t>(static_cast<int64_t>(std::exp(exponent)), 1, AMaxSize);
        }
    }
}
