/*
 * Converts between HTTP date text, SYSTEMTIME, seconds since 1970 and FILETIME. ParseHttpDate
 * splits the text into tokens and classifies each by its shape rather than its position, which
 * lets one routine accept all the listed date forms. DaysFromCivil and CivilFromDays convert
 * between a civil date and a day count from 1970-01-01, and the other conversions build on them
 * with days of 86400 seconds.
 */
#include "HttpDate.h"

#include <array>
#include <string>
#include <vector>

#include "TextUtil.h"

namespace inetclient {

namespace {

// A word is matched on its first three letters after lowercasing, so "Nov" and "November" both
// give month 11.
constexpr std::array<const char*, 12> MonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                    "jul", "aug", "sep", "oct", "nov", "dec"};

bool IsLeap(int year) {
    // 2000 and 2024 are leap years; 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Counts years from March, so that 29 February is the last day of its year; 1970-01-01 is
    // handled as day 306 of year 1969.
    year -= month <= 2;
    // An era is 400 years of 146097 days; subtracting 399 makes the division round down for
    // negative years.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For 1970-01-01 this gives era 4, year of era 369 and day of era 135080, and
    // 4*146097+135080-719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

void CivilFromDays(std::int64_t days, int& year, unsigned& month, unsigned& day) {
    // The inverse of DaysFromCivil: day 0 gives year 1970, month 1, day 1.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(yearOfEra + era * 400 + (month <= 2));
}

bool ParseNumber(std::string_view text, int& value) {
    std::int64_t number = 0;
    // At most four digits are accepted, so the result always fits in an int.
    if (text.size() > 4 || !ParseUnsigned(text, number)) return false;
    value = static_cast<int>(number);
    return true;
}

bool ParseClock(std::string_view text, int& hour, int& minute, int& second) {
    const size_t first = text.find(':');
    const size_t last = text.rfind(':');
    // Requires two distinct colons, as in "08:49:37"; "08:49" fails.
    if (first == std::string_view::npos || first == last) return false;
    return ParseNumber(text.substr(0, first), hour) &&
           ParseNumber(text.substr(first + 1, last - first - 1), minute) &&
           ParseNumber(text.substr(last + 1), second) && text.size() <= 8;
}

}  // namespace

bool ParseHttpDate(std::string_view text, SYSTEMTIME& time) {
    std::vector<std::string_view> tokens;
    size_t start = std::string_view::npos;
    // Runs to one past the end, so the end of the text closes the last token; "Sun, 06-Nov-94"
    // gives "Sun", "06", "Nov" and "94".
    for (size_t i = 0; i <= text.size(); ++i) {
        const bool separator = i == text.size() || text[i] == ' ' || text[i] == ',' ||
                               text[i] == '-' || text[i] == '\t';
        if (separator) {
            if (start != std::string_view::npos) tokens.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
    }
    if (tokens.size() > 8) return false;
    int day = -1, month = -1, year = -1, hour = -1, minute = -1, second = -1;
    bool twoDigitYear = false;
    for (std::string_view token : tokens) {
        if (token.find(':') != std::string_view::npos) {
            if (hour >= 0 || !ParseClock(token, hour, minute, second)) return false;
            continue;
        }
        // The first number of at most two digits is the day and the next of two or four digits is
        // the year; in the asctime form "Nov  6 08:49:37 1994" the 6 comes before 1994, so both
        // orders work.
        if (token[0] >= '0' && token[0] <= '9') {
            int number = 0;
            if (!ParseNumber(token, number)) return false;
            if (day < 0 && token.size() <= 2) {
                day = number;
            } else if (year < 0 && (token.size() == 2 || token.size() == 4)) {
                year = number;
                twoDigitYear = token.size() == 2;
            } else {
                return false;
            }
            continue;
        }
        const std::string lower = ToLower(token);
        bool known = false;
        for (size_t m = 0; m < MonthNames.size(); ++m) {
            if (lower.size() >= 3 && lower.compare(0, 3, MonthNames[m]) == 0 && lower.size() <= 9) {
                if (month >= 0) return false;
                month = static_cast<int>(m) + 1;
                known = true;
                break;
            }
        }
        // Day names and the zone ("GMT", "UTC") carry nothing we need.
        if (!known && lower != "gmt" && lower != "utc" && lower != "z" && lower.size() < 3) {
            return false;
        }
    }
    if (day < 1 || month < 1 || year < 0 || hour < 0) return false;
    // 94 becomes 1994 and 69 becomes 2069.
    if (twoDigitYear) year += year < 70 ? 2000 : 1900;
    if (year < 1601 || year > 9999 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 60) {
        return false;
    }
    if (second == 60) second = 59;  // a leap second is read as the second before it
    const std::int64_t days =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    // Adding 11 (4 for Thursday, plus 7) keeps a negative remainder positive: day 0 gives 4 and
    // day -1 gives 3, with Sunday as 0.
    time.wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    time.wHour = static_cast<WORD>(hour);
    time.wMinute = static_cast<WORD>(minute);
    time.wSecond = static_cast<WORD>(second);
    time.wMilliseconds = 0;
    return true;
}

std::int64_t SystemTimeToUnix(const SYSTEMTIME& time) {
    return DaysFromCivil(time.wYear, time.wMonth, time.wDay) * 86400 + time.wHour * 3600 +
           time.wMinute * 60 + time.wSecond;
}

SYSTEMTIME UnixToSystemTime(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    // Moves a negative remainder into the day before, so -1 second gives 1969-12-31 23:59:59.
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, year, month, day);
    SYSTEMTIME time{};
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    time.wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);
    time.wHour = static_cast<WORD>(rest / 3600);
    time.wMinute = static_cast<WORD>(rest / 60 % 60);
    time.wSecond = static_cast<WORD>(rest % 60);
    return time;
}

FILETIME UnixToFileTime(std::int64_t seconds) {
    // 100-ns intervals between 1601-01-01 and 1970-01-01.
    constexpr std::int64_t Epoch = 116444736000000000LL;
    // The 64-bit count is split into the low and high 32-bit halves of FILETIME.
    const auto value = static_cast<std::uint64_t>(Epoch + seconds * 10000000LL);
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFF), static_cast<DWORD>(value >> 32)};
}

}  // namespace inetclient
