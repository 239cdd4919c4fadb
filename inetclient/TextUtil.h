// Small text helpers shared by the client library: case-insensitive comparison, trimming,
// UTF-8/UTF-16 conversion and the Windows rules for handing a text back in a caller's buffer.
#pragma once

#include <string>
#include <string_view>

#include "inetclient/WinInet.h"

namespace inetclient {

bool EqualsNoCase(std::string_view a, std::string_view b);
std::string ToLower(std::string_view text);
// Removes blanks and control characters (codes 32 and below) at both ends.
std::string_view Trim(std::string_view text);
// Parses a whole text of decimal digits into a non-negative 64-bit number; false for anything
// else (sign, blanks inside, overflow, empty).
bool ParseUnsigned(std::string_view text, std::int64_t& value);

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// A caller text argument: null stays empty; a length of -1 (or 0 with a text) means "up to the
// terminating zero"; otherwise at most that many characters, stopping at a zero.
std::string TextArgument(const char* text, DWORD length = static_cast<DWORD>(-1));

// Copies text with its terminating zero into a caller buffer. When the buffer is missing or too
// small: FALSE, ERROR_INSUFFICIENT_BUFFER and *length = bytes needed including the zero. On
// success *length = the text's length without the zero.
BOOL CopyTextOut(std::string_view text, void* buffer, DWORD* length);

// Returns FALSE with the given last error; a shorthand for the entry points.
BOOL Fail(DWORD error);

}  // namespace inetclient
