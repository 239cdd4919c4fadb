// Small byte-wise text helpers shared by the engine's parsers: header values, proxy names and
// request lines are ASCII, so case and blanks are judged byte by byte, never by locale.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

inline std::string LowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Without leading and trailing blanks and control characters (every byte up to 32).
inline std::string TrimBlanks(std::string_view text) {
    std::size_t first = 0, last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= 32) ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32) --last;
    return std::string(text.substr(first, last - first));
}
