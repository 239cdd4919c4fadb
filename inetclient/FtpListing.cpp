/*
 * Parses one line of an FTP LIST reply into an FtpEntry. It tries the Unix "ls -l" layout first
 * and the DOS layout with "<DIR>" second. Lines that fit neither, such as "total 12" or empty
 * lines, yield false.
 */
#include "FtpListing.h"

#include <array>
#include <vector>

#include "HttpDate.h"
#include "TextUtil.h"

namespace inetclient {

namespace {

// Gives 1 to 12 for a three-letter English month abbreviation in any case, and 0 for anything
// else.
int MonthIndex(std::string_view token) {
    static constexpr std::array<const char*, 12> Months = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    if (token.size() != 3) return 0;
    const std::string lower = ToLower(token);
    for (size_t i = 0; i < Months.size(); ++i) {
        if (lower == Months[i]) return static_cast<int>(i) + 1;
    }
    return 0;
}

struct Token {
    std::string_view text;
    size_t end;  // position after the token in the line
};

// Splits on blanks and tabs into at most `limit` tokens, each with its end position. Text past the
// last token stays whole, so a name containing spaces can be cut from the line rather than rebuilt
// from tokens.
std::vector<Token> Tokens(std::string_view line, size_t limit) {
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < line.size() && tokens.size() < limit) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) tokens.push_back({line.substr(start, i - start), i});
    }
    return tokens;
}

// Seconds are left at zero; the listing formats parsed here give minutes at best.
std::int64_t ToUnix(int year, int month, int day, int hour, int minute) {
    SYSTEMTIME time{};
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    time.wHour = static_cast<WORD>(hour);
    time.wMinute = static_cast<WORD>(minute);
    return SystemTimeToUnix(time);
}

// Refuses text that is not an unsigned number as well as values above `maximum`.
bool ParseSmall(std::string_view text, int& value, int maximum) {
    std::int64_t number = 0;
    if (!ParseUnsigned(text, number) || number > maximum) return false;
    value = static_cast<int>(number);
    return true;
}

std::string_view NameAfter(std::string_view line, size_t position) {
    // One blank separates the date from the name; further blanks belong to the name.
    if (position < line.size() && (line[position] == ' ' || line[position] == '\t')) ++position;
    return position < line.size() ? line.substr(position) : std::string_view();
}

// Looks for a month token at index 2 or later, preceded by a size and followed by a day and a time
// or year. Because of this the number of owner and group columns does not matter. Example:
// "-rw-r--r-- 1 u g 1234 Jan 15 10:30 a b.txt" finds "Jan" at index 5 and gives size 1234 and name
// "a b.txt".
bool ParseUnix(std::string_view line, std::int64_t now, FtpEntry& entry) {
    const char kind = line[0];
    if (kind != '-' && kind != 'd' && kind != 'l') return false;
    const std::vector<Token> tokens = Tokens(line, 9);
    for (size_t m = 2; m + 2 < tokens.size(); ++m) {
        const int month = MonthIndex(tokens[m].text);
        std::int64_t size = 0;
        int day = 0;
        if (month == 0 || !ParseUnsigned(tokens[m - 1].text, size) ||
            !ParseSmall(tokens[m + 1].text, day, 31) || day == 0) {
            continue;
        }
        const std::string_view clock = tokens[m + 2].text;
        int year = 0, hour = 0, minute = 0;
        if (const size_t colon = clock.find(':'); colon != std::string_view::npos) {
            if (!ParseSmall(clock.substr(0, colon), hour, 23) ||
                !ParseSmall(clock.substr(colon + 1), minute, 59)) {
                return false;
            }
            // Without a year the date lies within the last year: this year unless that would
            // put it in the future.
            year = UnixToSystemTime(now).wYear;
            // The one-day slack allows for clock differences. A December entry read in June would
            // lie in the future this year, so it is placed in the year before.
            if (ToUnix(year, month, day, hour, minute) > now + 86400) --year;
        } else if (!ParseSmall(clock, year, 9999) || year < 1601) {
            return false;
        }
        std::string_view name = NameAfter(line, tokens[m + 2].end);
        if (kind == 'l') {
            // For symbolic links only the part before " -> " is the name; the target is dropped.
            if (const size_t arrow = name.find(" -> "); arrow != std::string_view::npos) {
                name = name.substr(0, arrow);
            }
        }
        if (name.empty()) return false;
        entry.name = std::string(name);
        entry.size = size;
        entry.directory = kind == 'd';
        entry.modified = ToUnix(year, month, day, hour, minute);
        return true;
    }
    return false;
}

bool ParseDos(std::string_view line, FtpEntry& entry) {
    // "01-15-24  03:04PM       <DIR>          name" or "... 1234 name".
    const std::vector<Token> tokens = Tokens(line, 3);
    // The first token must be at least 8 characters with a dash at index 2, as in "01-15-24".
    if (tokens.size() < 3 || tokens[0].text.size() < 8 || tokens[0].text[2] != '-') return false;
    int month = 0, day = 0, year = 0, hour = 0, minute = 0;
    const std::string_view date = tokens[0].text;
    if (!ParseSmall(date.substr(0, 2), month, 12) || !ParseSmall(date.substr(3, 2), day, 31) ||
        !ParseSmall(date.substr(6), year, 9999) || month == 0 || day == 0) {
        return false;
    }
    // Two-digit years 00 to 69 mean the 2000s and 70 to 99 the 1900s: 24 gives 2024 and 85 gives
    // 1985.
    if (year < 100) year += year < 70 ? 2000 : 1900;
    std::string_view clock = tokens[1].text;
    const bool pm = clock.size() > 2 && EqualsNoCase(clock.substr(clock.size() - 2), "PM");
    const bool am = clock.size() > 2 && EqualsNoCase(clock.substr(clock.size() - 2), "AM");
    if (pm || am) clock.remove_suffix(2);
    const size_t colon = clock.find(':');
    if (colon == std::string_view::npos || !ParseSmall(clock.substr(0, colon), hour, 23) ||
        !ParseSmall(clock.substr(colon + 1), minute, 59)) {
        return false;
    }
    // "03:04PM" becomes 15:04 and "12:30AM" becomes 00:30, while "12:30PM" stays at 12.
    if (pm && hour < 12) hour += 12;
    if (am && hour == 12) hour = 0;
    if (tokens[2].text == "<DIR>") {
        entry.directory = true;
        entry.size = 0;
    } else if (!ParseUnsigned(tokens[2].text, entry.size)) {
        return false;
    }
    const std::string_view name = NameAfter(line, tokens[2].end);
    if (name.empty()) return false;
    entry.name = std::string(Trim(name));
    entry.modified = ToUnix(year, month, day, hour, minute);
    return true;
}

}  // namespace

bool ParseFtpListLine(std::string_view line, std::int64_t now, FtpEntry& entry) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) return false;
    // The entry is reset so that fields from an earlier line or a failed attempt do not carry
    // over.
    entry = FtpEntry{};
    return ParseUnix(line, now, entry) || ParseDos(line, entry);
}

}  // namespace inetclient
