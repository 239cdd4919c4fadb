// A stand-in for the internet client library, built in three variants to test the binding:
// complete, without the optional FtpGetFileSize, and without the required HttpQueryInfoA. Its
// entries do nothing useful except those the tests read: FtpGetFileSize answers a fixed size and
// InternetGetLastResponseInfoA answers the text that FakeInetSetLastResponse stored.
#include <cstring>

#include "inetclient/WinInet.h"
#include "platform/LastError.h"

namespace {

// Per thread, as the client library keeps it. A plain array keeps the library unloadable.
thread_local char lastResponse[1024];

BOOL Unsupported() {
    SetLastError(ERROR_INTERNET_INVALID_OPERATION);
    return FALSE;
}

}  // namespace

extern "C" {

INETCLIENT_API void FakeInetSetLastResponse(const char* text) {
    std::strncpy(lastResponse, text, sizeof(lastResponse) - 1);
}

INETCLIENT_API BOOL InternetCrackUrlA(const char*, DWORD, DWORD, URL_COMPONENTSA*) {
    return Unsupported();
}
INETCLIENT_API BOOL InternetCreateUrlA(URL_COMPONENTSA*, DWORD, char*, DWORD*) {
    return Unsupported();
}
INETCLIENT_API HINTERNET InternetOpenA(const char*, DWORD, const char*, const char*, DWORD) {
    Unsupported();
    return nullptr;
}
INETCLIENT_API BOOL InternetCloseHandle(HINTERNET) {
    return Unsupported();
}
INETCLIENT_API HINTERNET InternetConnectA(HINTERNET, const char*, INTERNET_PORT, const char*,
                                          const char*, DWORD, DWORD, DWORD_PTR) {
    Unsupported();
    return nullptr;
}
INETCLIENT_API BOOL InternetReadFile(HINTERNET, void*, DWORD, DWORD*) {
    return Unsupported();
}
INETCLIENT_API BOOL InternetQueryOptionA(HINTERNET, DWORD, void*, DWORD*) {
    return Unsupported();
}
INETCLIENT_API BOOL InternetSetOptionA(HINTERNET, DWORD, void*, DWORD) {
    return Unsupported();
}

// Reports the needed length without the terminating zero and wants room for it on the second
// call, the stricter of the two readings a caller must cope with.
INETCLIENT_API BOOL InternetGetLastResponseInfoA(DWORD* lpdwError, char* lpszBuffer,
                                                 DWORD* lpdwBufferLength) {
    *lpdwError = 0;
    DWORD length = static_cast<DWORD>(std::strlen(lastResponse));
    if (lpszBuffer == nullptr || *lpdwBufferLength <= length) {
        *lpdwBufferLength = length;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpszBuffer, lastResponse, length + 1);
    *lpdwBufferLength = length;
    return TRUE;
}

INETCLIENT_API HINTERNET FtpFindFirstFileW(HINTERNET, const WCHAR*, WIN32_FIND_DATAW*, DWORD,
                                           DWORD_PTR) {
    Unsupported();
    return nullptr;
}
INETCLIENT_API BOOL InternetFindNextFileW(HINTERNET, void*) {
    return Unsupported();
}
INETCLIENT_API HINTERNET FtpOpenFileA(HINTERNET, const char*, DWORD, DWORD, DWORD_PTR) {
    Unsupported();
    return nullptr;
}
INETCLIENT_API BOOL FtpRemoveDirectoryA(HINTERNET, const char*) {
    return Unsupported();
}

#ifndef INET_FAKE_WITHOUT_FTP_GET_FILE_SIZE
INETCLIENT_API DWORD FtpGetFileSize(HINTERNET, DWORD* lpdwFileSizeHigh) {
    *lpdwFileSizeHigh = 5;
    return 0x1234;
}
#endif

INETCLIENT_API HINTERNET HttpOpenRequestA(HINTERNET, const char*, const char*, const char*,
                                          const char*, const char**, DWORD, DWORD_PTR) {
    Unsupported();
    return nullptr;
}
INETCLIENT_API BOOL HttpAddRequestHeadersA(HINTERNET, const char*, DWORD, DWORD) {
    return Unsupported();
}
INETCLIENT_API BOOL HttpSendRequestA(HINTERNET, const char*, DWORD, void*, DWORD) {
    return Unsupported();
}

#ifndef INET_FAKE_WITHOUT_HTTP_QUERY_INFO
INETCLIENT_API BOOL HttpQueryInfoA(HINTERNET, DWORD, void*, DWORD*, DWORD*) {
    return Unsupported();
}
#endif

INETCLIENT_API DWORD InternetErrorDlg(HWND, HINTERNET, DWORD, DWORD, void**) {
    return ERROR_CANCELLED;
}
INETCLIENT_API DWORD InternetSetFilePointer(HINTERNET, LONG, LONG*, DWORD, DWORD_PTR) {
    Unsupported();
    return INVALID_SET_FILE_POINTER;
}
INETCLIENT_API BOOL FtpDeleteFileA(HINTERNET, const char*) {
    return Unsupported();
}
INETCLIENT_API BOOL InternetGetCookieA(const char*, const char*, char*, DWORD*) {
    return Unsupported();
}
INETCLIENT_API BOOL InternetSetCookieA(const char*, const char*, const char*) {
    return Unsupported();
}
INETCLIENT_API INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET,
                                                                  INTERNET_STATUS_CALLBACK) {
    return nullptr;
}

}  // extern "C"
