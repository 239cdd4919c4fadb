// The high-resolution performance counter. On POSIX it is the monotonic clock in nanoseconds,
// so the frequency is fixed at 10^9 counts per second.
#pragma once

#include <cstdint>

// Stores the current counter value; false when the clock cannot be read.
bool QueryPerformanceCounter(int64_t* Count);
// Stores the counts per second; false when the counter is not available.
bool QueryPerformanceFrequency(int64_t* Frequency);
