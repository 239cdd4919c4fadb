// The real internet client library with one fault: the status code of a response cannot be
// read. No server can make the real library fail that query once a response has arrived, so the
// test of the workers' "status unreadable" path loads this stand-in, which passes every call on
// to the real library (REAL_INET_CLIENT) and refuses only that one query.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "inetclient/WinInet.h"
#include "platform/LastError.h"

namespace {

// The real library is loaded once, on the first forwarded call, through the function-local static.
// RTLD_NOW resolves all of its symbols at that moment. RTLD_LOCAL keeps its symbols out of the
// global lookup, so the same-named functions below stay the ones callers bind to.
void* RealLibrary() {
    static void* library = [] {
        void* handle = dlopen(REAL_INET_CLIENT, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", REAL_INET_CLIENT, dlerror());
            // There is no fallback: without the real library none of the forwarders could work, so
            // the process stops.
            std::abort();
        }
        return handle;
    }();
    return library;
}

template <class F>
F Real(const char* name) {
    // Looks up the exported name and casts it to the caller's function pointer type. A missing
    // name gives a null pointer.
    return reinterpret_cast<F>(dlsym(RealLibrary(), name));
}

}  // namespace

// Takes the pointer type from the function's own declaration, so each forwarder calls the real
// symbol with exactly the same signature. The lookup is static, so it runs only on the first call.
// For example, REAL(InternetReadFile) becomes a static `real` of type
// decltype(&::InternetReadFile), looked up by the string "InternetReadFile".
#define REAL(name) static const auto real = Real<decltype(&::name)>(#name)

extern "C" {

BOOL InternetCrackUrlA(const char* a, DWORD b, DWORD c, URL_COMPONENTSA* d) {
    REAL(InternetCrackUrlA);
    // Like every forwarder here, it passes the arguments through unchanged, so the result and the
    // thread's last error come from the real call.
    return real(a, b, c, d);
}
BOOL InternetCreateUrlA(URL_COMPONENTSA* a, DWORD b, char* c, DWORD* d) {
    REAL(InternetCreateUrlA);
    return real(a, b, c, d);
}
HINTERNET InternetOpenA(const char* a, DWORD b, const char* c, const char* d, DWORD e) {
    REAL(InternetOpenA);
    return real(a, b, c, d, e);
}
BOOL InternetCloseHandle(HINTERNET a) {
    REAL(InternetCloseHandle);
    return real(a);
}
HINTERNET InternetConnectA(HINTERNET a, const char* b, INTERNET_PORT c, const char* d,
                           const char* e, DWORD f, DWORD g, DWORD_PTR h) {
    REAL(InternetConnectA);
    return real(a, b, c, d, e, f, g, h);
}
BOOL InternetReadFile(HINTERNET a, void* b, DWORD c, DWORD* d) {
    REAL(InternetReadFile);
    return real(a, b, c, d);
}
BOOL InternetQueryOptionA(HINTERNET a, DWORD b, void* c, DWORD* d) {
    REAL(InternetQueryOptionA);
    return real(a, b, c, d);
}
BOOL InternetSetOptionA(HINTERNET a, DWORD b, void* c, DWORD d) {
    REAL(InternetSetOptionA);
    return real(a, b, c, d);
}
BOOL InternetGetLastResponseInfoA(DWORD* a, char* b, DWORD* c) {
    REAL(InternetGetLastResponseInfoA);
    return real(a, b, c);
}
HINTERNET FtpFindFirstFileW(HINTERNET a, const WCHAR* b, WIN32_FIND_DATAW* c, DWORD d,
                            DWORD_PTR e) {
    REAL(FtpFindFirstFileW);
    return real(a, b, c, d, e);
}
BOOL InternetFindNextFileW(HINTERNET a, void* b) {
    REAL(InternetFindNextFileW);
    return real(a, b);
}
HINTERNET FtpOpenFileA(HINTERNET a, const char* b, DWORD c, DWORD d, DWORD_PTR e) {
    REAL(FtpOpenFileA);
    return real(a, b, c, d, e);
}
BOOL FtpRemoveDirectoryA(HINTERNET a, const char* b) {
    REAL(FtpRemoveDirectoryA);
    return real(a, b);
}
DWORD FtpGetFileSize(HINTERNET a, DWORD* b) {
    REAL(FtpGetFileSize);
    return real(a, b);
}
HINTERNET HttpOpenRequestA(HINTERNET a, const char* b, const char* c, const char* d, const char* e,
                           const char** f, DWORD g, DWORD_PTR h) {
    REAL(HttpOpenRequestA);
    return real(a, b, c, d, e, f, g, h);
}
BOOL HttpAddRequestHeadersA(HINTERNET a, const char* b, DWORD c, DWORD d) {
    REAL(HttpAddRequestHeadersA);
    return real(a, b, c, d);
}
BOOL HttpSendRequestA(HINTERNET a, const char* b, DWORD c, void* d, DWORD e) {
    REAL(HttpSendRequestA);
    return real(a, b, c, d, e);
}
BOOL HttpQueryInfoA(HINTERNET a, DWORD b, void* c, DWORD* d, DWORD* e) {
    REAL(HttpQueryInfoA);
    // The mask drops modifier bits such as HTTP_QUERY_FLAG_NUMBER from the level. That way both
    // the text and the numeric status code queries are refused, while every other header level
    // still goes to the real library.
    if ((b & HTTP_QUERY_HEADER_MASK) == HTTP_QUERY_STATUS_CODE) {
        // The failure is set here before returning, so the real library never sees the query, and
        // the caller reads ERROR_HTTP_HEADER_NOT_FOUND as if the header were absent.
        SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return FALSE;
    }
    return real(a, b, c, d, e);
}
DWORD InternetErrorDlg(HWND a, HINTERNET b, DWORD c, DWORD d, void** e) {
    REAL(InternetErrorDlg);
    return real(a, b, c, d, e);
}
DWORD InternetSetFilePointer(HINTERNET a, LONG b, LONG* c, DWORD d, DWORD_PTR e) {
    REAL(InternetSetFilePointer);
    return real(a, b, c, d, e);
}
BOOL FtpDeleteFileA(HINTERNET a, const char* b) {
    REAL(FtpDeleteFileA);
    return real(a, b);
}
BOOL InternetGetCookieA(const char* a, const char* b, char* c, DWORD* d) {
    REAL(InternetGetCookieA);
    return real(a, b, c, d);
}
BOOL InternetSetCookieA(const char* a, const char* b, const char* c) {
    REAL(InternetSetCookieA);
    return real(a, b, c);
}
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET a, INTERNET_STATUS_CALLBACK b) {
    REAL(InternetSetStatusCallback);
    // Status callbacks are installed on the real library's handles unchanged.
    return real(a, b);
}

}  // extern "C"
