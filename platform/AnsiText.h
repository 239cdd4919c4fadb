// Texts handed to and taken from the internet client's single-byte ("A") entry points. The
// system's single-byte code page is UTF-8 here, as the program's own texts are, so both
// conversions keep the bytes; they stay named so that a port to a platform with another code
// page changes them in this one place.
#pragma once

#include <string>
#include <string_view>

inline std::string StringToAnsi(std::string_view text) {
    return std::string(text);
}

inline std::string AnsiToString(std::string_view text) {
    return std::string(text);
}
