/*
 * Both functions return false for a null pointer, and the counter also fails when clock_gettime
 * does.
 */
#include "platform/Performance.h"

#include <time.h>

bool QueryPerformanceCounter(int64_t* Count) {
    timespec now{};
    // For example, 2 s and 5 ns give 2000000005.
    if (Count == nullptr || clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
    *Count = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return true;
}

bool QueryPerformanceFrequency(int64_t* Frequency) {
    if (Frequency == nullptr) return false;
    *Frequency = 1000000000;
    return true;
}
