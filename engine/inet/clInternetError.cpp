#include "engine/inet/clInternetError.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "engine/inet/clWinInet.h"
#include "platform/AnsiText.h"
#include "platform/LastError.h"
#include "platform/SysErrorMessage.h"

bool IsFinalInternetError(int32_t AErrorCode) {
    if (AErrorCode >= 400 && AErrorCode <= 499) return AErrorCode != 408 && AErrorCode != 429;
    switch (AErrorCode) {
        case static_cast<int32_t>(ERROR_INTERNET_INVALID_URL):
        case static_cast<int32_t>(ERROR_INTERNET_UNRECOGNIZED_SCHEME):
        case static_cast<int32_t>(ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR):
        case static_cast<int32_t>(ERROR_INTERNET_REDIRECT_SCHEME_CHANGE):
        case clErrorResourceChanged:
        case clErrorRangesNotServed:
        case clErrorLocalFileDiffers:
            return true;
        default:
            return false;
    }
}

EclInternetError::EclInternetError(std::string AErrorText, int32_t AErrorCode, bool /*ADummy*/)
    : Exception(std::move(AErrorText)), FErrorCode(AErrorCode) {}

EclInternetError EclInternetError::CreateByLastError() {
    auto code = static_cast<int32_t>(GetLastError());
    return EclInternetError(GetInternetErrorText(code), code);
}

namespace {

// The server's last reply on this thread, or nothing when there is none or the client library
// cannot be reached: an error text must never fail.
std::string LastResponseText() {
    try {
        DWORD error = 0;
        DWORD length = 0;
        clWinInet::InternetGetLastResponseInfoA(&error, nullptr, &length);
        if (length == 0) {
            return {};
        }
        // One byte more than asked for, so that a length reported without the terminating zero
        // still leaves room for it.
        std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
        DWORD size = static_cast<DWORD>(buffer.size());
        if (!clWinInet::InternetGetLastResponseInfoA(&error, buffer.data(), &size)) {
            return {};
        }
        return AnsiToString(std::string_view(buffer.data(), strnlen(buffer.data(), buffer.size())));
    } catch (const Exception&) {
        return {};
    }
}

}  // namespace

std::string GetInternetErrorText(int32_t ACode) {
    // Asking the client library for the reply sets the thread's last error; a caller that reads
    // the code after the text still gets the code of its own failed call.
    struct TKeepLastError {
        DWORD Code = GetLastError();
        ~TKeepLastError() { SetLastError(Code); }
    } keepLastError;
    std::string result;
    if (auto text = FindSysErrorMessage(static_cast<DWORD>(ACode))) {
        result = *text;
        while (!result.empty() &&
               (static_cast<unsigned char>(result.back()) <= 32 || result.back() == '.')) {
            result.pop_back();
        }
    }
    if (static_cast<DWORD>(ACode) == ERROR_INTERNET_EXTENDED_ERROR) {
        std::string response = LastResponseText();
        if (!response.empty()) {
            if (!result.empty()) {
                result += "; Additional info: ";
            }
            result += response;
        }
    }
    if (result.empty()) {
        result = "Unknown error, code = " + std::to_string(ACode);
    }
    return result;
}
