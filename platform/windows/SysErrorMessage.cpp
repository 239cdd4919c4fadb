// The system's message table itself: FormatMessage, from the system for Windows codes and from
// the internet library's own table for its codes (12001 to 12175).
#include "platform/SysErrorMessage.h"

#include "platform/windows/WideText.h"

namespace {

constexpr DWORD FirstInternetError = 12000;
constexpr DWORD LastInternetError = 12175;

}  // namespace

std::optional<std::string> FindSysErrorMessage(DWORD code) {
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
    HMODULE source = nullptr;
    if (code > FirstInternetError && code <= LastInternetError) {
        source = GetModuleHandleW(L"wininet.dll");
        flags |= source != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
    } else {
        flags |= FORMAT_MESSAGE_FROM_SYSTEM;
    }
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(flags, source, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) return std::nullopt;
    std::string text = WideToUtf8(std::wstring_view(buffer, length));
    LocalFree(buffer);
    // Every text ends in one line end, as the system's own do; some tables leave it out.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text + "\r\n";
}

std::string SysErrorMessage(DWORD code) {
    if (auto text = FindSysErrorMessage(code)) return *text;
    return "The system has no description for error " + std::to_string(code) + ".\r\n";
}
