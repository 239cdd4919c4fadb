// The HTTP request entry points, InternetReadFile and InternetQueryDataAvailable.
#include <limits>

#include "Ftp.h"
#include "HttpRequest.h"
#include "TextUtil.h"
#include "platform/LastError.h"

using namespace inetclient;

namespace {

// Sets the last error on success too, so a caller that checks it after TRUE sees ERROR_SUCCESS
// rather than an older code.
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
    // Only an HTTP connection is accepted; an FTP connection fails in the lookup with the
    // wrong-type error.
    auto connection = LookupAs<HttpConnection>(hConnect, HandleKind::HttpConnection);
    if (!connection) return nullptr;
    if (connection->IsCancelled()) {
        SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
        return nullptr;
    }
    std::string verb = TextArgument(lpszVerb);
    // The verb goes into the request line as it is, so a control character, a space or a byte
    // outside printable ASCII rejects it; "GET X" fails on its space.
    for (char c : verb) {
        if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    }
    std::vector<std::string> acceptTypes;
    // The accept types form a null-terminated array; a null array gives an empty list.
    for (const char** type = lplpszAcceptTypes; type != nullptr && *type != nullptr; ++type) {
        acceptTypes.emplace_back(*type);
    }
    std::string object = TextArgument(lpszObjectName);
    // A CR or LF in the object name would end the request line early, so it is refused.
    for (char c : object) {
        if (c == '\r' || c == '\n') {
            SetLastError(ERROR_INTERNET_INVALID_URL);
            return nullptr;
        }
    }
    // The request keeps the connection as its parent, which ties it to the connection's
    // cancellation, status callback and credentials.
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
    // The count is zeroed before any other check, so every failure after this point reports 0
    // bytes read.
    if (lpdwNumberOfBytesRead == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *lpdwNumberOfBytesRead = 0;
    // A read of zero bytes may pass a null buffer.
    if (lpBuffer == nullptr && dwNumberOfBytesToRead > 0) return Fail(ERROR_INVALID_PARAMETER);
    // The shared reference keeps the object alive for the whole read, even if another thread
    // closes the handle meanwhile.
    std::shared_ptr<InternetHandle> handle = LookupHandle(hFile);
    if (!handle) return FALSE;
    // A read hands over what has arrived as soon as there is at least one byte; it does not wait
    // to fill the buffer. A caller's time-out then bounds a wait without any data, so a server
    // that sends slowly still makes progress. When the data flow fast, the client's read-ahead
    // holds plenty and the buffer fills anyway.
    DWORD error = ERROR_INTERNET_INCORRECT_HANDLE_TYPE;
    // Only HTTP requests and FTP files can be read; any other kind leaves the wrong-type error in
    // place.
    if (handle->Kind() == HandleKind::HttpRequest) {
        error = std::static_pointer_cast<HttpRequest>(handle)->Read(lpBuffer, dwNumberOfBytesToRead,
                                                                    *lpdwNumberOfBytesRead);
    } else if (handle->Kind() == HandleKind::FtpFile) {
        error = std::static_pointer_cast<FtpFile>(handle)->Read(lpBuffer, dwNumberOfBytesToRead,
                                                                *lpdwNumberOfBytesRead);
    }
    return Result(error);
}

INETCLIENT_API BOOL InternetQueryDataAvailable(HINTERNET hFile, DWORD* lpdwNumberOfBytesAvailable,
                                               DWORD dwFlags, DWORD_PTR) {
    // Any non-zero flags value is refused.
    if (lpdwNumberOfBytesAvailable == nullptr || dwFlags != 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *lpdwNumberOfBytesAvailable = 0;
    std::shared_ptr<InternetHandle> handle = LookupHandle(hFile);
    if (!handle) return FALSE;
    DWORD error = ERROR_INTERNET_INCORRECT_HANDLE_TYPE;
    // As with reading, only HTTP requests and FTP files answer; other kinds give the wrong-type
    // error.
    if (handle->Kind() == HandleKind::HttpRequest) {
        error =
            std::static_pointer_cast<HttpRequest>(handle)->Available(*lpdwNumberOfBytesAvailable);
    } else if (handle->Kind() == HandleKind::FtpFile) {
        error = std::static_pointer_cast<FtpFile>(handle)->Available(*lpdwNumberOfBytesAvailable);
    }
    return Result(error);
}

}  // extern "C"
