// The HTTP request entry points, InternetReadFile and InternetQueryDataAvailable.
#include <limits>

#include "Ftp.h"
#include "HttpRequest.h"
#include "TextUtil.h"
#include "platform/LastError.h"

using namespace inetclient;

namespace {

BOOL Result(DWORD error) {
    SetLastError(error);
    return error == 0 ? TRUE : FALSE;
}

}  // namespace

extern "C" {

INETCLIENT_API HINTERNET HttpOpenRequestA(HINTERNET hConnect, const char* lpszVerb,
                                          const char* lpszObjectName, const char* lpszVersion,
                                          const char* lpszReferrer, const char** lplpszAcceptTypes,
                                          DWORD dwFlags, DWORD_PTR dwContext) {
    auto connection = LookupAs<HttpConnection>(hConnect, HandleKind::HttpConnection);
    if (!connection) return nullptr;
    if (connection->IsCancelled()) {
        SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
        return nullptr;
    }
    std::string verb = TextArgument(lpszVerb);
    for (char c : verb) {
        if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    }
    std::vector<std::string> acceptTypes;
    for (const char** type = lplpszAcceptTypes; type != nullptr && *type != nullptr; ++type) {
        acceptTypes.emplace_back(*type);
    }
    std::string object = TextArgument(lpszObjectName);
    for (char c : object) {
        if (c == '\r' || c == '\n') {
            SetLastError(ERROR_INTERNET_INVALID_URL);
            return nullptr;
        }
    }
    auto request = std::make_shared<HttpRequest>(
        connection, std::move(verb), std::move(object), TextArgument(lpszVersion),
        TextArgument(lpszReferrer), std::move(acceptTypes), dwFlags, dwContext);
    SetLastError(ERROR_SUCCESS);
    return RegisterHandle(request);
}

INETCLIENT_API BOOL HttpAddRequestHeadersA(HINTERNET hRequest, const char* lpszHeaders,
                                           DWORD dwHeadersLength, DWORD dwModifiers) {
    auto request = LookupAs<HttpRequest>(hRequest, HandleKind::HttpRequest);
    if (!request) return FALSE;
    if (lpszHeaders == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return Result(request->AddHeaders(TextArgument(lpszHeaders, dwHeadersLength), dwModifiers));
}

INETCLIENT_API BOOL HttpSendRequestA(HINTERNET hRequest, const char* lpszHeaders,
                                     DWORD dwHeadersLength, void* lpOptional,
                                     DWORD dwOptionalLength) {
    auto request = LookupAs<HttpRequest>(hRequest, HandleKind::HttpRequest);
    if (!request) return FALSE;
    return Result(
        request->Send(TextArgument(lpszHeaders, dwHeadersLength), lpOptional, dwOptionalLength));
}

INETCLIENT_API BOOL InternetReadFile(HINTERNET hFile, void* lpBuffer, DWORD dwNumberOfBytesToRead,
                                     DWORD* lpdwNumberOfBytesRead) {
    if (lpdwNumberOfBytesRead == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *lpdwNumberOfBytesRead = 0;
    if (lpBuffer == nullptr && dwNumberOfBytesToRead > 0) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<InternetHandle> handle = LookupHandle(hFile);
    if (!handle) return FALSE;
    auto readSome = [&](void* buffer, DWORD size, DWORD& read) -> DWORD {
        if (handle->Kind() == HandleKind::HttpRequest) {
            return std::static_pointer_cast<HttpRequest>(handle)->Read(buffer, size, read);
        }
        if (handle->Kind() == HandleKind::FtpFile) {
            return std::static_pointer_cast<FtpFile>(handle)->Read(buffer, size, read);
        }
        return ERROR_INTERNET_INCORRECT_HANDLE_TYPE;
    };
    // A synchronous read fills the whole buffer unless the data ends first: callers count on
    // full blocks (one event per block), and fewer, larger hand-offs are what keeps them fast.
    auto* bytes = static_cast<unsigned char*>(lpBuffer);
    DWORD total = 0;
    while (total < dwNumberOfBytesToRead) {
        DWORD read = 0;
        DWORD error = readSome(bytes + total, dwNumberOfBytesToRead - total, read);
        if (error != ERROR_SUCCESS) {
            // Bytes already taken are handed over; the failure shows again on the next call.
            if (total > 0) break;
            return Result(error);
        }
        if (read == 0) break;
        total += read;
    }
    *lpdwNumberOfBytesRead = total;
    return Result(ERROR_SUCCESS);
}

INETCLIENT_API BOOL InternetQueryDataAvailable(HINTERNET hFile, DWORD* lpdwNumberOfBytesAvailable,
                                               DWORD dwFlags, DWORD_PTR) {
    if (lpdwNumberOfBytesAvailable == nullptr || dwFlags != 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *lpdwNumberOfBytesAvailable = 0;
    std::shared_ptr<InternetHandle> handle = LookupHandle(hFile);
    if (!handle) return FALSE;
    DWORD error = ERROR_INTERNET_INCORRECT_HANDLE_TYPE;
    if (handle->Kind() == HandleKind::HttpRequest) {
        error =
            std::static_pointer_cast<HttpRequest>(handle)->Available(*lpdwNumberOfBytesAvailable);
    } else if (handle->Kind() == HandleKind::FtpFile) {
        error = std::static_pointer_cast<FtpFile>(handle)->Available(*lpdwNumberOfBytesAvailable);
    }
    return Result(error);
}

}  // extern "C"
