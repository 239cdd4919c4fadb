/*
 * Converts text between the program's UTF-8, the system's UTF-16 and the active ANSI code page.
 * Each conversion calls the system's converter twice: first with no buffer, to learn the output
 * length, then into a string of exactly that length. StringToAnsi and AnsiToString pass through
 * UTF-16 on the way.
 */
#include "platform/windows/WideText.h"

#include "platform/AnsiText.h"
#include "platform/WinTypes.h"

std::wstring Utf8ToWide(std::string_view text) {
    // Empty input returns early, because the system's converter fails when given a length of zero.
    if (text.empty()) return {};
    // The length is passed explicitly, so no terminator is counted or written, and embedded NULs
    // convert like any other character.
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string WideToUtf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

// Characters that the ANSI code page lacks are replaced by the system's default character.
std::string StringToAnsi(std::string_view text) {
    const std::wstring wide = Utf8ToWide(text);
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string ansi(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), size, ansi.data(), length, nullptr, nullptr);
    return ansi;
}

std::string AnsiToString(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), length);
    return WideToUtf8(wide);
}
