// InternetQueryOptionA and InternetSetOptionA.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "HttpRequest.h"
#include "TextUtil.h"
#include "Transfer.h"
#include "platform/LastError.h"

using namespace inetclient;

namespace {

// Process-wide connection limits per server; the defaults of the system client.
std::atomic<DWORD> maxConnectionsPerServer{2};
// std::atomic lets any thread read and write these without a lock; InternetSetOptionA refuses 0,
// so each stays at least 1.
std::atomic<DWORD> maxConnectionsPerHttp10Server{4};

// Copies a number option out, or reports the size it needs.
template <class Number>
BOOL ReturnNumber(Number value, void* buffer, DWORD* length) {
    // On a null buffer or short length the caller learns the size it needs, e.g. 4 for a DWORD,
    // and can retry; sizeof(Number) decides that size, so the type passed in matters.
    if (buffer == nullptr || *length < sizeof(value)) {
        *length = sizeof(value);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, &value, sizeof(value));
    *length = sizeof(value);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Options that belong to one handle.
bool IsHandleOption(DWORD option) {
    // Options listed here need a handle; INTERNET_OPTION_CLIENT_CERT_CONTEXT passes this check on
    // a query but falls to the default case there and fails as an invalid option.
    switch (option) {
        case INTERNET_OPTION_SECURITY_FLAGS:
        case INTERNET_OPTION_URL:
        case INTERNET_OPTION_CLIENT_CERT_CONTEXT:
        case INTERNET_OPTION_USERNAME:
        case INTERNET_OPTION_PASSWORD:
        case INTERNET_OPTION_PROXY_USERNAME:
        case INTERNET_OPTION_PROXY_PASSWORD:
            return true;
        default:
            return false;
    }
}

// Only checks that the file opens for reading at this moment; its content is not looked at.
bool ReadableFile(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    std::ifstream file(path);
    return static_cast<bool>(file);
}

}  // namespace

extern "C" {

INETCLIENT_API BOOL InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, void* lpBuffer,
                                         DWORD* lpdwBufferLength) {
    if (lpdwBufferLength == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // Process-wide options are answered first, before any handle lookup; the connection limits
    // ignore hInternet on a query.
    switch (dwOption) {
        case INTERNET_OPTION_MAX_CONNS_PER_SERVER:
            return ReturnNumber(maxConnectionsPerServer.load(), lpBuffer, lpdwBufferLength);
        case INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER:
            return ReturnNumber(maxConnectionsPerHttp10Server.load(), lpBuffer, lpdwBufferLength);
        case INETCLIENT_OPTION_RECEIVED_BYTES:
            // The received-byte count belongs to the process, so it is given only for a null
            // handle.
            if (hInternet != nullptr) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
            return ReturnNumber(ReceivedBytes(), lpBuffer, lpdwBufferLength);
        default:
            break;
    }
    // The order of checks matters: an unknown option fails before a null handle does, and a null
    // handle fails before any lookup.
    if (!IsHandleOption(dwOption)) return Fail(ERROR_INTERNET_INVALID_OPTION);
    if (hInternet == nullptr) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    std::shared_ptr<InternetHandle> handle = LookupHandle(hInternet);
    // A failed lookup returns FALSE without setting an error here.
    if (!handle) return FALSE;
    switch (dwOption) {
        case INTERNET_OPTION_SECURITY_FLAGS:
            if (handle->Kind() != HandleKind::HttpRequest) {
                return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
            }
            return ReturnNumber(std::static_pointer_cast<HttpRequest>(handle)->SecurityFlags(),
                                lpBuffer, lpdwBufferLength);
        case INTERNET_OPTION_URL: {
            // The address that answered: after redirects, not the one first asked for.
            if (handle->Kind() != HandleKind::HttpRequest) {
                return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
            }
            const HttpRequest::ResponseFacts facts =
                std::static_pointer_cast<HttpRequest>(handle)->Response();
            // No response has been read yet, so there is no answering address to report.
            if (!facts.received) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
            if (!CopyTextOut(facts.url, lpBuffer, lpdwBufferLength)) return FALSE;
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        case INTERNET_OPTION_USERNAME:
        case INTERNET_OPTION_PASSWORD:
        case INTERNET_OPTION_PROXY_USERNAME:
        // Any handle kind answers these; value starts empty, so whatever GetCredential leaves in
        // it is what gets copied out.
        case INTERNET_OPTION_PROXY_PASSWORD: {
            std::string value;
            handle->GetCredential(dwOption, value);
            if (!CopyTextOut(value, lpBuffer, lpdwBufferLength)) return FALSE;
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        default:
            return Fail(ERROR_INTERNET_INVALID_OPTION);
    }
}

INETCLIENT_API BOOL InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, void* lpBuffer,
                                       DWORD dwBufferLength) {
    switch (dwOption) {
        case INTERNET_OPTION_MAX_CONNS_PER_SERVER:
        case INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER: {
            // The limits are process-wide, so setting them on a handle is refused; the buffer must
            // hold a whole DWORD.
            if (hInternet != nullptr) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
            if (lpBuffer == nullptr || dwBufferLength < sizeof(DWORD)) {
                return Fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
            }
            DWORD value = 0;
            std::memcpy(&value, lpBuffer, sizeof(value));
            if (value == 0) return Fail(ERROR_INVALID_PARAMETER);
            (dwOption == INTERNET_OPTION_MAX_CONNS_PER_SERVER ? maxConnectionsPerServer
                                                              : maxConnectionsPerHttp10Server)
                .store(value);
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        case INETCLIENT_OPTION_RECEIVED_BYTES:
            // The received-byte count can only be read.
            return Fail(ERROR_INTERNET_OPTION_NOT_SETTABLE);
        default:
            break;
    }
    if (!IsHandleOption(dwOption)) return Fail(ERROR_INTERNET_INVALID_OPTION);
    if (hInternet == nullptr) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    std::shared_ptr<InternetHandle> handle = LookupHandle(hInternet);
    if (!handle) return FALSE;
    switch (dwOption) {
        case INTERNET_OPTION_SECURITY_FLAGS: {
            if (handle->Kind() != HandleKind::HttpRequest) {
                return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
            }
            // Only the first sizeof(DWORD) bytes are read, so a longer buffer is accepted.
            if (lpBuffer == nullptr || dwBufferLength < sizeof(DWORD)) {
                return Fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
            }
            DWORD flags = 0;
            std::memcpy(&flags, lpBuffer, sizeof(flags));
            std::static_pointer_cast<HttpRequest>(handle)->SetSecurityFlags(flags);
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        case INTERNET_OPTION_CLIENT_CERT_CONTEXT: {
            if (handle->Kind() != HandleKind::HttpRequest) {
                return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
            }
            ClientCertificate certificate;
            // A null buffer or zero length passes an empty ClientCertificate to the request.
            if (lpBuffer != nullptr && dwBufferLength != 0) {
                if (dwBufferLength < sizeof(INETCLIENT_CLIENT_CERT)) {
                    return Fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
                }
                INETCLIENT_CLIENT_CERT given{};
                // Copied with memcpy rather than cast, so the caller's buffer needs no particular
                // alignment.
                std::memcpy(&given, lpBuffer, sizeof(given));
                // A missing file is reported now rather than as a failed handshake later.
                if (!ReadableFile(given.certificateFile) || !ReadableFile(given.privateKeyFile)) {
                    return Fail(ERROR_FILE_NOT_FOUND);
                }
                certificate.certificateFile = given.certificateFile;
                certificate.privateKeyFile = given.privateKeyFile;
            }
            std::static_pointer_cast<HttpRequest>(handle)->SetClientCertificate(
                std::move(certificate));
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        case INTERNET_OPTION_USERNAME:
        case INTERNET_OPTION_PASSWORD:
        case INTERNET_OPTION_PROXY_USERNAME:
        case INTERNET_OPTION_PROXY_PASSWORD:
            // TextArgument treats a length of 0 or (DWORD)-1 as a NUL-terminated string and
            // otherwise stops at the first NUL within dwBufferLength bytes; a null buffer gives an
            // empty credential.
            handle->SetCredential(dwOption,
                                  TextArgument(static_cast<const char*>(lpBuffer), dwBufferLength));
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        default:
            return Fail(ERROR_INTERNET_INVALID_OPTION);
    }
}

}  // extern "C"
