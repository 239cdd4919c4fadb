// Texts at the edge of the system's wide-character ("W") calls: the program's texts are UTF-8,
// the system's are UTF-16.
#pragma once

#include <string>
#include <string_view>

// Bytes that are not UTF-8 become U+FFFD, as the system's own conversion makes them.
std::wstring Utf8ToWide(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::wstring_view text);
