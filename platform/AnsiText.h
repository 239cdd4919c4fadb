// Texts handed to and taken from the internet client's single-byte ("A") entry points, which
// take them in the system's single-byte code page. The program's own texts are UTF-8.
#pragma once

#include <string>
#include <string_view>

#ifdef _WIN32
// Windows: the code page of the system's "A" calls; a character it lacks becomes its default
// character ('?').
std::string StringToAnsi(std::string_view text);
std::string AnsiToString(std::string_view text);
#else
// The single-byte code page is UTF-8 here, so both conversions keep the bytes.
inline std::string StringToAnsi(std::string_view text) {
    return std::string(text);
}

inline std::string AnsiToString(std::string_view text) {
    return std::string(text);
}
#endif
