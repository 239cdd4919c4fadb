#include "platform/DateTime.h"

#include "platform/WinTypes.h"

namespace {
// Days from 1899-12-30 to 1601-01-01, where the system's file times begin.
constexpr double FileTimeEpochDays = -109205.0;
constexpr double FileTimeUnitsPerDay = 864000000000.0;  // 100-nanosecond units
constexpr ULONGLONG FileTimeUnitsPerMillisecond = 10000;
}  // namespace

TDateTime Now() {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    FILETIME asFileTime{};
    SystemTimeToFileTime(&local, &asFileTime);
    ULARGE_INTEGER units{};
    units.LowPart = asFileTime.dwLowDateTime;
    units.HighPart = asFileTime.dwHighDateTime;
    // To the millisecond, as the local time is read.
    const ULONGLONG whole =
        units.QuadPart / FileTimeUnitsPerMillisecond * FileTimeUnitsPerMillisecond;
    return FileTimeEpochDays + static_cast<double>(whole) / FileTimeUnitsPerDay;
}

bool LocalTimeOf(std::time_t ATime, std::tm& AFields) {
    return localtime_s(&AFields, &ATime) == 0;
}

std::time_t UtcTimeOf(const std::tm& AFields) {
    std::tm fields = AFields;
    return _mkgmtime(&fields);
}
