#include "platform/DateTime.h"

#include <chrono>
#include <ctime>

namespace {
// Days from 1899-12-30 to 1970-01-01.
constexpr double UnixEpochDays = 25569.0;
constexpr double MillisecondsPerDay = 86400000.0;
}  // namespace

TDateTime Now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    // The local time as if it were UTC, so that the day count below is the local one.
    auto milliseconds = duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() +
                        static_cast<long long>(local.tm_gmtoff) * 1000;
    return UnixEpochDays + static_cast<double>(milliseconds) / MillisecondsPerDay;
}

bool LocalTimeOf(std::time_t ATime, std::tm& AFields) {
    return localtime_r(&ATime, &AFields) != nullptr;
}

std::time_t UtcTimeOf(const std::tm& AFields) {
    std::tm fields = AFields;
    return timegm(&fields);
}
