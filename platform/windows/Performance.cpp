// The system's performance counter, read into the 64-bit integers the engine counts in.
#include "platform/Performance.h"

#include "platform/WinTypes.h"

bool QueryPerformanceCounter(int64_t* Count) {
    LARGE_INTEGER value{};
    if (Count == nullptr || !::QueryPerformanceCounter(&value)) return false;
    *Count = value.QuadPart;
    return true;
}

bool QueryPerformanceFrequency(int64_t* Frequency) {
    LARGE_INTEGER value{};
    if (Frequency == nullptr || !::QueryPerformanceFrequency(&value)) return false;
    *Frequency = value.QuadPart;
    return true;
}
