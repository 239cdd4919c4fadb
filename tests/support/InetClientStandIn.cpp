// A stand-in for the internet client library, which tests make the engine's binding load in its
// place (through the binding's library variable). It serves three kinds of test:
//
// - Recording (the default). The entries the engine's connection calls keep their own handles and
//   write one log line per call, so a test sees what reaches the library: null pointers for empty
//   texts, header lengths, contexts, how often a handle is closed. A call can be made to block
//   until its session is closed, the way a stalled network call does; the data query answers
//   what the test sets; the thread of the last read is kept. Entries the connection never calls
//   fail with ERROR_INTERNET_INVALID_OPERATION.
// - The binding's own tests: FtpGetFileSize answers a size with distinct high and low parts
//   unless the test sets another, and InternetGetLastResponseInfoA answers the text that
//   StandIn_SetLastResponse stored for the calling thread. Two variants of the library are built
//   from this file without an entry (STANDIN_WITHOUT_FTP_GET_FILE_SIZE, the optional one, and
//   STANDIN_WITHOUT_HTTP_QUERY_INFO, a required one), because what the binding does with a missing
//   entry can only be seen with a library that really lacks it.
// - Forwarding: with TARVEL_STANDIN_FORWARD naming the real library, every call is passed on to
//   it, except those set to fail. That gives the real library one fault that no server can cause,
//   such as a response whose status code cannot be read.
//
// What must hold from the first call, before a test can reach the library, comes from the
// environment when the library is loaded: TARVEL_STANDIN_FORWARD, and TARVEL_STANDIN_FAIL, a list
// "Entry=code;..." of calls to fail with that last error. An entry of HttpQueryInfoA may name the
// header it asks for ("HttpQueryInfoA/19"). Everything else is set at run time through the
// StandIn_ entry points. State kept here is dropped with the library when the binding unloads it;
// a test that needs it to last opens the library itself with RTLD_NODELETE.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "inetclient/WinInet.h"
#include "platform/LastError.h"

#define STANDIN_API extern "C" __attribute__((visibility("default")))

namespace {

// What FtpGetFileSize answers until a test sets another size: both parts nonzero and different,
// so a caller that drops or swaps a part is caught.
constexpr DWORD kDefaultSizeHigh = 5;
constexpr DWORD kDefaultSizeLow = 0x1234;

struct HandleInfo {
    std::uintptr_t Session;  // the session it was made from (itself for a session)
    bool Closed = false;
    int Closes = 0;
    DWORD_PTR Context = 0;
};

struct State {
    std::mutex Lock;
    std::condition_variable Changed;
    std::string Log;
    std::uintptr_t NextHandle = 0x1000;
    std::map<std::uintptr_t, HandleInfo> Handles;
    std::map<std::uintptr_t, INTERNET_STATUS_CALLBACK> Callbacks;  // per session
    std::map<std::string, DWORD> Failures;
    bool Blocking = false;
    int BadCloses = 0;
    DWORD SizeHigh = kDefaultSizeHigh;
    DWORD SizeLow = kDefaultSizeLow;
    DWORD ReadBytes = 0;
    // What the data query answers for a live handle: -1 for "nothing held yet" (ERROR_IO_PENDING).
    long long Available = -1;
    long ReadThread = 0;

    State();
};

// The failures the environment asks for, "Entry=code;Entry=code".
void ReadFailures(std::map<std::string, DWORD>& failures) {
    const char* list = std::getenv("TARVEL_STANDIN_FAIL");
    std::string text = list ? list : "";
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(at, end - at);
        std::size_t equals = item.find('=');
        if (equals != std::string::npos)
            failures[item.substr(0, equals)] =
                static_cast<DWORD>(std::strtoul(item.c_str() + equals + 1, nullptr, 0));
        at = end + 1;
    }
}

State::State() {
    ReadFailures(Failures);
}

// A static object rather than a leaked one: the binding tests unload and load the library again,
// and its state must go with it.
State& S() {
    static State state;
    return state;
}

// The text InternetGetLastResponseInfoA answers, per thread as the client library keeps it. A
// plain array keeps the library unloadable.
thread_local char lastResponse[1024];

// The real library when TARVEL_STANDIN_FORWARD names it, loaded once; nullptr when not set.
void* RealLibrary() {
    static void* library = []() -> void* {
        const char* path = std::getenv("TARVEL_STANDIN_FORWARD");
        if (path == nullptr || *path == '\0') return nullptr;
        void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "the stand-in cannot load %s: %s\n", path, dlerror());
            std::abort();
        }
        return handle;
    }();
    return library;
}

std::string Text(const char* text) {
    return text ? "'" + std::string(text) + "'" : "null";
}

void Append(const std::string& line) {
    S().Log += line + "\n";
}

// Under the lock: whether the call is to fail, setting the last error when it is.
bool ShouldFail(const std::string& entry) {
    auto found = S().Failures.find(entry);
    if (found == S().Failures.end()) return false;
    SetLastError(found->second);
    return true;
}

bool ShouldFailLocked(const std::string& entry) {
    std::lock_guard<std::mutex> guard(S().Lock);
    return ShouldFail(entry);
}

bool Unsupported() {
    SetLastError(ERROR_INTERNET_INVALID_OPERATION);
    return false;
}

HINTERNET NewHandle(std::uintptr_t session, DWORD_PTR context) {
    std::uintptr_t value = S().NextHandle++;
    S().Handles[value] = HandleInfo{session ? session : value, false, 0, context};
    return reinterpret_cast<HINTERNET>(value);
}

// Under the lock: the session of a live handle, 0 for an unknown or closed one.
std::uintptr_t LiveSession(HINTERNET handle) {
    auto found = S().Handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == S().Handles.end() || found->second.Closed) return 0;
    auto session = S().Handles.find(found->second.Session);
    return session->second.Closed ? 0 : found->second.Session;
}

// Calls the session's status callback, outside the lock, as the library does from inside a call.
void Notify(std::uintptr_t session, HINTERNET handle, DWORD_PTR context, DWORD status) {
    INTERNET_STATUS_CALLBACK callback = nullptr;
    {
        std::lock_guard<std::mutex> guard(S().Lock);
        auto found = S().Callbacks.find(session);
        if (found != S().Callbacks.end()) callback = found->second;
    }
    if (callback && context) callback(handle, context, status, nullptr, 0);
}

// A call on handle: in blocking mode it waits until its session is closed and then fails as a
// cancelled call does. Returns false with the last error set on failure.
bool RunCall(const std::string& entry, HINTERNET handle) {
    std::unique_lock<std::mutex> guard(S().Lock);
    std::uintptr_t session = LiveSession(handle);
    if (!session) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (ShouldFail(entry)) return false;
    if (S().Blocking) {
        Append(entry + " blocked");
        S().Changed.notify_all();
        S().Changed.wait(guard, [&] { return S().Handles[session].Closed || !S().Blocking; });
        if (S().Handles[session].Closed) {
            SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
            return false;
        }
    }
    return true;
}

template <class F>
F RealEntry(const char* name) {
    return reinterpret_cast<F>(dlsym(RealLibrary(), name));
}

}  // namespace

// When forwarding: the call goes to the real library. An entry that answers a handle or a BOOL
// fails instead (nullptr or FALSE) when a failure is set for it; the few that answer a number
// are always passed on.
#define FORWARD(name, ...)                                            \
    if (RealLibrary()) {                                              \
        static const auto real = RealEntry<decltype(&::name)>(#name); \
        return real(__VA_ARGS__);                                     \
    }
#define FORWARD_OR_FAIL(name, ...)                                    \
    if (RealLibrary()) {                                              \
        if (ShouldFailLocked(#name)) return {};                       \
        static const auto real = RealEntry<decltype(&::name)>(#name); \
        return real(__VA_ARGS__);                                     \
    }

// ---- Control, for the tests -------------------------------------------------------------------

// Back to the state of a freshly loaded library: no log, no handles, the environment's failures.
STANDIN_API void StandIn_Reset() {
    std::lock_guard<std::mutex> guard(S().Lock);
    S().Log.clear();
    S().Handles.clear();
    S().Callbacks.clear();
    S().Failures.clear();
    ReadFailures(S().Failures);
    S().Blocking = false;
    S().BadCloses = 0;
    S().SizeHigh = kDefaultSizeHigh;
    S().SizeLow = kDefaultSizeLow;
    S().ReadBytes = 0;
    S().Available = -1;
    S().ReadThread = 0;
}

// A copy of the log, one line per call, into buffer (truncated to size); returns its length.
STANDIN_API std::size_t StandIn_LogText(char* buffer, std::size_t size) {
    std::lock_guard<std::mutex> guard(S().Lock);
    std::size_t n = S().Log.size() < size ? S().Log.size() : size;
    S().Log.copy(buffer, n);
    return S().Log.size();
}

// Makes every later call of entry fail with code as its last error.
STANDIN_API void StandIn_SetFailure(const char* entry, DWORD code) {
    std::lock_guard<std::mutex> guard(S().Lock);
    S().Failures[entry] = code;
}

STANDIN_API void StandIn_SetBlocking(int blocking) {
    std::lock_guard<std::mutex> guard(S().Lock);
    S().Blocking = blocking != 0;
    S().Changed.notify_all();
}

// Waits until a call is blocked (or ten seconds pass); true when one is.
STANDIN_API int StandIn_WaitBlocked() {
    std::unique_lock<std::mutex> guard(S().Lock);
    return S().Changed.wait_for(guard, std::chrono::seconds(10),
                                [] { return S().Log.find(" blocked\n") != std::string::npos; });
}

STANDIN_API int StandIn_CloseCount(HINTERNET handle) {
    std::lock_guard<std::mutex> guard(S().Lock);
    auto found = S().Handles.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == S().Handles.end() ? -1 : found->second.Closes;
}

STANDIN_API int StandIn_BadCloseCount() {
    std::lock_guard<std::mutex> guard(S().Lock);
    return S().BadCloses;
}

STANDIN_API void StandIn_SetFileSize(DWORD high, DWORD low) {
    std::lock_guard<std::mutex> guard(S().Lock);
    S().SizeHigh = high;
    S().SizeLow = low;
}

STANDIN_API void StandIn_SetReadBytes(DWORD bytes) {
    std::lock_guard<std::mutex> guard(S().Lock);
    S().ReadBytes = bytes;
}

// Bytes the data query reports as held; -1: none yet, the query fails with ERROR_IO_PENDING.
STANDIN_API void StandIn_SetAvailable(long long available) {
    std::lock_guard<std::mutex> guard(S().Lock);
    S().Available = available;
}

// The kernel thread identifier of the thread that made the last InternetReadFile call.
STANDIN_API long StandIn_ReadThread() {
    std::lock_guard<std::mutex> guard(S().Lock);
    return S().ReadThread;
}

// The server reply InternetGetLastResponseInfoA answers on the calling thread.
STANDIN_API void StandIn_SetLastResponse(const char* text) {
    std::strncpy(lastResponse, text, sizeof(lastResponse) - 1);
}

// ---- The entry points of the client library ----------------------------------------------------

extern "C" {

INETCLIENT_API HINTERNET InternetOpenA(const char* lpszAgent, DWORD dwAccessType,
                                       const char* lpszProxy, const char* lpszProxyBypass,
                                       DWORD dwFlags) {
    FORWARD_OR_FAIL(InternetOpenA, lpszAgent, dwAccessType, lpszProxy, lpszProxyBypass, dwFlags);
    std::lock_guard<std::mutex> guard(S().Lock);
    Append("InternetOpenA agent=" + Text(lpszAgent) + " access=" + std::to_string(dwAccessType) +
           " proxy=" + Text(lpszProxy) + " bypass=" + Text(lpszProxyBypass) +
           " flags=" + std::to_string(dwFlags));
    if (ShouldFail("InternetOpenA")) return nullptr;
    return NewHandle(0, 0);
}

INETCLIENT_API BOOL InternetCloseHandle(HINTERNET hInternet) {
    FORWARD_OR_FAIL(InternetCloseHandle, hInternet);
    std::lock_guard<std::mutex> guard(S().Lock);
    auto found = S().Handles.find(reinterpret_cast<std::uintptr_t>(hInternet));
    if (found == S().Handles.end() || found->second.Closed) {
        ++S().BadCloses;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    found->second.Closed = true;
    ++found->second.Closes;
    Append("InternetCloseHandle");
    S().Changed.notify_all();
    return TRUE;
}

INETCLIENT_API HINTERNET InternetConnectA(HINTERNET hInternet, const char* lpszServerName,
                                          INTERNET_PORT nServerPort, const char* lpszUserName,
                                          const char* lpszPassword, DWORD dwService, DWORD dwFlags,
                                          DWORD_PTR dwContext) {
    FORWARD_OR_FAIL(InternetConnectA, hInternet, lpszServerName, nServerPort, lpszUserName,
                    lpszPassword, dwService, dwFlags, dwContext);
    HINTERNET handle;
    std::uintptr_t session;
    {
        std::lock_guard<std::mutex> guard(S().Lock);
        Append("InternetConnectA server=" + Text(lpszServerName) +
               " port=" + std::to_string(nServerPort) + " user=" + Text(lpszUserName) +
               " password=" + Text(lpszPassword) + " service=" + std::to_string(dwService) +
               " flags=" + std::to_string(dwFlags) + " context=" + (dwContext ? "set" : "0"));
        session = LiveSession(hInternet);
        if (!session) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        if (ShouldFail("InternetConnectA")) return nullptr;
        handle = NewHandle(session, dwContext);
    }
    // Reported while the call that creates the handle is still running.
    Notify(session, handle, dwContext, INTERNET_STATUS_HANDLE_CREATED);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

INETCLIENT_API HINTERNET HttpOpenRequestA(HINTERNET hConnect, const char* lpszVerb,
                                          const char* lpszObjectName, const char* lpszVersion,
                                          const char* lpszReferrer, const char** lplpszAcceptTypes,
                                          DWORD dwFlags, DWORD_PTR dwContext) {
    FORWARD_OR_FAIL(HttpOpenRequestA, hConnect, lpszVerb, lpszObjectName, lpszVersion, lpszReferrer,
                    lplpszAcceptTypes, dwFlags, dwContext);
    std::lock_guard<std::mutex> guard(S().Lock);
    Append("HttpOpenRequestA verb=" + Text(lpszVerb) + " object=" + Text(lpszObjectName) +
           " version=" + Text(lpszVersion) + " referrer=" + Text(lpszReferrer) +
           " accept=" + (lplpszAcceptTypes ? Text(lplpszAcceptTypes[0]) : "null") +
           " flags=" + std::to_string(dwFlags) + " context=" + (dwContext ? "set" : "0"));
    std::uintptr_t session = LiveSession(hConnect);
    if (!session) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (ShouldFail("HttpOpenRequestA")) return nullptr;
    return NewHandle(session, dwContext);
}

INETCLIENT_API BOOL HttpSendRequestA(HINTERNET hRequest, const char* lpszHeaders,
                                     DWORD dwHeadersLength, void* lpOptional,
                                     DWORD dwOptionalLength) {
    FORWARD_OR_FAIL(HttpSendRequestA, hRequest, lpszHeaders, dwHeadersLength, lpOptional,
                    dwOptionalLength);
    std::uintptr_t session;
    DWORD_PTR context = 0;
    {
        std::lock_guard<std::mutex> guard(S().Lock);
        Append("HttpSendRequestA headers=" + Text(lpszHeaders) + " length=" +
               std::to_string(dwHeadersLength) + " optional=" + (lpOptional ? "set" : "null") +
               " optionalLength=" + std::to_string(dwOptionalLength));
        session = LiveSession(hRequest);
        auto found = S().Handles.find(reinterpret_cast<std::uintptr_t>(hRequest));
        if (found != S().Handles.end()) context = found->second.Context;
    }
    if (session) Notify(session, hRequest, context, INTERNET_STATUS_SENDING_REQUEST);
    return RunCall("HttpSendRequestA", hRequest) ? TRUE : FALSE;
}

INETCLIENT_API BOOL InternetReadFile(HINTERNET hFile, void* lpBuffer, DWORD dwNumberOfBytesToRead,
                                     DWORD* lpdwNumberOfBytesRead) {
    FORWARD_OR_FAIL(InternetReadFile, hFile, lpBuffer, dwNumberOfBytesToRead,
                    lpdwNumberOfBytesRead);
    {
        std::lock_guard<std::mutex> guard(S().Lock);
        Append("InternetReadFile toRead=" + std::to_string(dwNumberOfBytesToRead));
        S().ReadThread = static_cast<long>(syscall(SYS_gettid));
    }
    if (!RunCall("InternetReadFile", hFile)) return FALSE;
    std::lock_guard<std::mutex> guard(S().Lock);
    DWORD n = S().ReadBytes < dwNumberOfBytesToRead ? S().ReadBytes : dwNumberOfBytesToRead;
    for (DWORD i = 0; i < n; ++i)
        static_cast<unsigned char*>(lpBuffer)[i] = static_cast<unsigned char>(i);
    *lpdwNumberOfBytesRead = n;
    return TRUE;
}

INETCLIENT_API BOOL InternetQueryDataAvailable(HINTERNET hFile, DWORD* lpdwNumberOfBytesAvailable,
                                               DWORD dwFlags, DWORD_PTR dwContext) {
    FORWARD_OR_FAIL(InternetQueryDataAvailable, hFile, lpdwNumberOfBytesAvailable, dwFlags,
                    dwContext);
    std::lock_guard<std::mutex> guard(S().Lock);
    *lpdwNumberOfBytesAvailable = 0;
    if (!LiveSession(hFile)) {
        SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
        return FALSE;
    }
    if (S().Available < 0) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    *lpdwNumberOfBytesAvailable = static_cast<DWORD>(S().Available);
    return TRUE;
}

INETCLIENT_API HINTERNET FtpFindFirstFileW(HINTERNET hConnect, const WCHAR* lpszSearchFile,
                                           WIN32_FIND_DATAW* lpFindFileData, DWORD dwFlags,
                                           DWORD_PTR dwContext) {
    FORWARD_OR_FAIL(FtpFindFirstFileW, hConnect, lpszSearchFile, lpFindFileData, dwFlags,
                    dwContext);
    std::lock_guard<std::mutex> guard(S().Lock);
    std::string search;
    for (const WCHAR* c = lpszSearchFile; c && *c; ++c)
        search += *c < 128 ? static_cast<char>(*c) : '?';
    Append("FtpFindFirstFileW search='" + search + "' flags=" + std::to_string(dwFlags) +
           " context=" + (dwContext ? "set" : "0"));
    std::uintptr_t session = LiveSession(hConnect);
    if (!session) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (ShouldFail("FtpFindFirstFileW")) return nullptr;
    *lpFindFileData = WIN32_FIND_DATAW{};
    lpFindFileData->cFileName[0] = u'a';
    lpFindFileData->nFileSizeLow = 7;
    return NewHandle(session, dwContext);
}

INETCLIENT_API HINTERNET FtpOpenFileA(HINTERNET hConnect, const char* lpszFileName, DWORD dwAccess,
                                      DWORD dwFlags, DWORD_PTR dwContext) {
    FORWARD_OR_FAIL(FtpOpenFileA, hConnect, lpszFileName, dwAccess, dwFlags, dwContext);
    std::lock_guard<std::mutex> guard(S().Lock);
    Append("FtpOpenFileA name=" + Text(lpszFileName) + " access=" + std::to_string(dwAccess) +
           " flags=" + std::to_string(dwFlags) + " context=" + (dwContext ? "set" : "0"));
    std::uintptr_t session = LiveSession(hConnect);
    if (!session) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (ShouldFail("FtpOpenFileA")) return nullptr;
    return NewHandle(session, dwContext);
}

#ifndef STANDIN_WITHOUT_FTP_GET_FILE_SIZE
INETCLIENT_API DWORD FtpGetFileSize(HINTERNET hFile, DWORD* lpdwFileSizeHigh) {
    FORWARD(FtpGetFileSize, hFile, lpdwFileSizeHigh);
    std::lock_guard<std::mutex> guard(S().Lock);
    Append("FtpGetFileSize high=" + std::to_string(*lpdwFileSizeHigh));
    if (ShouldFail("FtpGetFileSize")) return INVALID_FILE_SIZE;
    *lpdwFileSizeHigh = S().SizeHigh;
    return S().SizeLow;
}
#endif

INETCLIENT_API INTERNET_STATUS_CALLBACK
InternetSetStatusCallback(HINTERNET hInternet, INTERNET_STATUS_CALLBACK lpfnInternetCallback) {
    FORWARD(InternetSetStatusCallback, hInternet, lpfnInternetCallback);
    std::lock_guard<std::mutex> guard(S().Lock);
    Append("InternetSetStatusCallback");
    auto& slot = S().Callbacks[reinterpret_cast<std::uintptr_t>(hInternet)];
    INTERNET_STATUS_CALLBACK previous = slot;
    slot = lpfnInternetCallback;
    return previous;
}

// Reports the needed length without the terminating zero and wants room for it on the second
// call, the stricter of the two readings a caller must cope with.
INETCLIENT_API BOOL InternetGetLastResponseInfoA(DWORD* lpdwError, char* lpszBuffer,
                                                 DWORD* lpdwBufferLength) {
    FORWARD_OR_FAIL(InternetGetLastResponseInfoA, lpdwError, lpszBuffer, lpdwBufferLength);
    if (lpdwError) *lpdwError = 0;
    if (lpdwBufferLength == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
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

#ifndef STANDIN_WITHOUT_HTTP_QUERY_INFO
// A failure may be set for one header only ("HttpQueryInfoA/19" for the status code).
INETCLIENT_API BOOL HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, void* lpBuffer,
                                   DWORD* lpdwBufferLength, DWORD* lpdwIndex) {
    if (ShouldFailLocked("HttpQueryInfoA/" + std::to_string(dwInfoLevel & HTTP_QUERY_HEADER_MASK)))
        return FALSE;
    FORWARD_OR_FAIL(HttpQueryInfoA, hRequest, dwInfoLevel, lpBuffer, lpdwBufferLength, lpdwIndex);
    return Unsupported();
}
#endif

// A dialog nobody can see is a dialog nobody answers: cancelled.
INETCLIENT_API DWORD InternetErrorDlg(HWND hWnd, HINTERNET hRequest, DWORD dwError, DWORD dwFlags,
                                      void** lppvData) {
    FORWARD(InternetErrorDlg, hWnd, hRequest, dwError, dwFlags, lppvData);
    return ERROR_CANCELLED;
}

INETCLIENT_API DWORD InternetSetFilePointer(HINTERNET hFile, LONG lDistanceToMove,
                                            LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod,
                                            DWORD_PTR dwContext) {
    FORWARD(InternetSetFilePointer, hFile, lDistanceToMove, lpDistanceToMoveHigh, dwMoveMethod,
            dwContext);
    Unsupported();
    return INVALID_SET_FILE_POINTER;
}

// ---- Entries the connection never calls: passed on when forwarding, refused otherwise -------

INETCLIENT_API BOOL InternetCrackUrlA(const char* a, DWORD b, DWORD c, URL_COMPONENTSA* d) {
    FORWARD_OR_FAIL(InternetCrackUrlA, a, b, c, d);
    return Unsupported();
}
INETCLIENT_API BOOL InternetCreateUrlA(URL_COMPONENTSA* a, DWORD b, char* c, DWORD* d) {
    FORWARD_OR_FAIL(InternetCreateUrlA, a, b, c, d);
    return Unsupported();
}
INETCLIENT_API BOOL InternetQueryOptionA(HINTERNET a, DWORD b, void* c, DWORD* d) {
    FORWARD_OR_FAIL(InternetQueryOptionA, a, b, c, d);
    return Unsupported();
}
INETCLIENT_API BOOL InternetSetOptionA(HINTERNET a, DWORD b, void* c, DWORD d) {
    FORWARD_OR_FAIL(InternetSetOptionA, a, b, c, d);
    return Unsupported();
}
INETCLIENT_API BOOL InternetFindNextFileW(HINTERNET a, void* b) {
    FORWARD_OR_FAIL(InternetFindNextFileW, a, b);
    return Unsupported();
}
INETCLIENT_API BOOL FtpRemoveDirectoryA(HINTERNET a, const char* b) {
    FORWARD_OR_FAIL(FtpRemoveDirectoryA, a, b);
    return Unsupported();
}
INETCLIENT_API BOOL HttpAddRequestHeadersA(HINTERNET a, const char* b, DWORD c, DWORD d) {
    FORWARD_OR_FAIL(HttpAddRequestHeadersA, a, b, c, d);
    return Unsupported();
}
INETCLIENT_API BOOL FtpDeleteFileA(HINTERNET a, const char* b) {
    FORWARD_OR_FAIL(FtpDeleteFileA, a, b);
    return Unsupported();
}
INETCLIENT_API BOOL InternetGetCookieA(const char* a, const char* b, char* c, DWORD* d) {
    FORWARD_OR_FAIL(InternetGetCookieA, a, b, c, d);
    return Unsupported();
}
INETCLIENT_API BOOL InternetSetCookieA(const char* a, const char* b, const char* c) {
    FORWARD_OR_FAIL(InternetSetCookieA, a, b, c);
    return Unsupported();
}

}  // extern "C"
