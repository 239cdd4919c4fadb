// Date-times as the system counts them: days since 1899-12-30 00:00 local time, the fraction
// being the time of day. The value 0 stands for "no date".
#pragma once

#include <ctime>

using TDateTime = double;

// The current local date and time, to the millisecond.
TDateTime Now();

// The calendar fields of a moment (seconds since 1970 UTC) in local time; false when the system
// cannot convert it.
bool LocalTimeOf(std::time_t ATime, std::tm& AFields);
// The moment (seconds since 1970 UTC) of calendar fields that are in UTC.
std::time_t UtcTimeOf(const std::tm& AFields);
