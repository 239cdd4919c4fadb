// A stand-in for the internet client library that records how the engine calls it. The
// connection tests load it through the binding in place of the real library, to see what reaches
// the library (null pointers for empty texts, header lengths, contexts), how often a handle is
// closed, and to produce a call that blocks until its session is closed, the way a stalled
// network call does. What InternetQueryDataAvailable answers is set by the test, and the thread of
// the last read is kept, to see whether a read ran on the firing thread or on the action thread.
//
// Only the entries the connection calls do something; the others fail with ERROR_NOT_SUPPORTED.
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "inetclient/WinInet.h"
#include "platform/LastError.h"

#define RECORDER_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr DWORD kNotSupported = 50;

struct HandleInfo {
    std::uintptr_t Session;  // the session it was made from (itself for a session)
    bool Closed = false;
    int Closes = 0;
    DWORD_PTR Context = 0;
};

struct Recorder {
    std::mutex Lock;
    std::condition_variable Changed;
    std::string Log;
    std::uintptr_t NextHandle = 0x1000;
    std::map<std::uintptr_t, HandleInfo> Handles;
    std::map<std::uintptr_t, INTERNET_STATUS_CALLBACK> Callbacks;  // per session
    std::map<std::string, DWORD> Failures;
    bool Blocking = false;
    int BadCloses = 0;
    DWORD SizeHigh = 0;
    DWORD SizeLow = 0;
    DWORD ReadBytes = 0;
    // What the data query answers for a live handle: -1 for "nothing held yet" (ERROR_IO_PENDING).
    long long Available = -1;
    long ReadThread = 0;
};

Recorder& R() {
    static Recorder* recorder = new Recorder;
    return *recorder;
}

std::string Text(const char* text) {
    return text ? "'" + std::string(text) + "'" : "null";
}

void Append(const std::string& line) {
    R().Log += line + "\n";
}

// Under R().Lock: whether the entry is to fail, setting the last error when it is.
bool ShouldFail(const std::string& entry) {
    auto found = R().Failures.find(entry);
    if (found == R().Failures.end()) return false;
    SetLastError(found->second);
    return true;
}

HINTERNET NewHandle(std::uintptr_t session, DWORD_PTR context) {
    std::uintptr_t value = R().NextHandle++;
    R().Handles[value] = HandleInfo{session ? session : value, false, 0, context};
    return reinterpret_cast<HINTERNET>(value);
}

// Under the lock: the session of a live handle, 0 for an unknown or closed one.
std::uintptr_t LiveSession(HINTERNET handle) {
    auto found = R().Handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == R().Handles.end() || found->second.Closed) return 0;
    auto session = R().Handles.find(found->second.Session);
    return session->second.Closed ? 0 : found->second.Session;
}

// Calls the session's status callback, outside the lock, as the library does from inside a call.
void Notify(std::uintptr_t session, HINTERNET handle, DWORD_PTR context, DWORD status) {
    INTERNET_STATUS_CALLBACK callback = nullptr;
    {
        std::lock_guard<std::mutex> guard(R().Lock);
        auto found = R().Callbacks.find(session);
        if (found != R().Callbacks.end()) callback = found->second;
    }
    if (callback && context) callback(handle, context, status, nullptr, 0);
}

// A call on handle: in blocking mode it waits until its session is closed and then fails as a
// cancelled call does. Returns false with the last error set on failure.
bool RunCall(const std::string& entry, HINTERNET handle) {
    std::unique_lock<std::mutex> guard(R().Lock);
    std::uintptr_t session = LiveSession(handle);
    if (!session) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (ShouldFail(entry)) return false;
    if (R().Blocking) {
        Append(entry + " blocked");
        R().Changed.notify_all();
        R().Changed.wait(guard, [&] { return R().Handles[session].Closed || !R().Blocking; });
        if (R().Handles[session].Closed) {
            SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- Control of the recorder, for the tests ---------------------------------------------------

RECORDER_API void Recorder_Reset() {
    std::lock_guard<std::mutex> guard(R().Lock);
    R().Log.clear();
    R().Handles.clear();
    R().Callbacks.clear();
    R().Failures.clear();
    R().Blocking = false;
    R().BadCloses = 0;
    R().SizeHigh = R().SizeLow = 0;
    R().ReadBytes = 0;
    R().Available = -1;
    R().ReadThread = 0;
}

// A copy of the log, one line per call, into buffer (truncated to size); returns its length.
RECORDER_API std::size_t Recorder_LogText(char* buffer, std::size_t size) {
    std::lock_guard<std::mutex> guard(R().Lock);
    std::size_t n = R().Log.size() < size ? R().Log.size() : size;
    R().Log.copy(buffer, n);
    return R().Log.size();
}

RECORDER_API void Recorder_SetFailure(const char* entry, DWORD code) {
    std::lock_guard<std::mutex> guard(R().Lock);
    R().Failures[entry] = code;
}

RECORDER_API void Recorder_SetBlocking(int blocking) {
    std::lock_guard<std::mutex> guard(R().Lock);
    R().Blocking = blocking != 0;
    R().Changed.notify_all();
}

// Waits until a call is blocked (or a second passes); true when one is.
RECORDER_API int Recorder_WaitBlocked() {
    std::unique_lock<std::mutex> guard(R().Lock);
    return R().Changed.wait_for(guard, std::chrono::seconds(10),
                                [] { return R().Log.find(" blocked\n") != std::string::npos; });
}

RECORDER_API int Recorder_CloseCount(HINTERNET handle) {
    std::lock_guard<std::mutex> guard(R().Lock);
    auto found = R().Handles.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == R().Handles.end() ? -1 : found->second.Closes;
}

RECORDER_API int Recorder_BadCloseCount() {
    std::lock_guard<std::mutex> guard(R().Lock);
    return R().BadCloses;
}

RECORDER_API void Recorder_SetFileSize(DWORD high, DWORD low) {
    std::lock_guard<std::mutex> guard(R().Lock);
    R().SizeHigh = high;
    R().SizeLow = low;
}

RECORDER_API void Recorder_SetReadBytes(DWORD bytes) {
    std::lock_guard<std::mutex> guard(R().Lock);
    R().ReadBytes = bytes;
}

// Bytes the data query reports as held; -1: none yet, the query fails with ERROR_IO_PENDING.
RECORDER_API void Recorder_SetAvailable(long long available) {
    std::lock_guard<std::mutex> guard(R().Lock);
    R().Available = available;
}

// The kernel thread identifier of the thread that made the last InternetReadFile call.
RECORDER_API long Recorder_ReadThread() {
    std::lock_guard<std::mutex> guard(R().Lock);
    return R().ReadThread;
}

// ---- The entry points the connection calls ----------------------------------------------------

extern "C" {

INETCLIENT_API HINTERNET InternetOpenA(const char* lpszAgent, DWORD dwAccessType,
                                       const char* lpszProxy, const char* lpszProxyBypass,
                                       DWORD dwFlags) {
    std::lock_guard<std::mutex> guard(R().Lock);
    Append("InternetOpenA agent=" + Text(lpszAgent) + " access=" + std::to_string(dwAccessType) +
           " proxy=" + Text(lpszProxy) + " bypass=" + Text(lpszProxyBypass) +
           " flags=" + std::to_string(dwFlags));
    if (ShouldFail("InternetOpenA")) return nullptr;
    return NewHandle(0, 0);
}

INETCLIENT_API BOOL InternetCloseHandle(HINTERNET hInternet) {
    std::lock_guard<std::mutex> guard(R().Lock);
    auto found = R().Handles.find(reinterpret_cast<std::uintptr_t>(hInternet));
    if (found == R().Handles.end() || found->second.Closed) {
        ++R().BadCloses;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    found->second.Closed = true;
    ++found->second.Closes;
    Append("InternetCloseHandle");
    R().Changed.notify_all();
    return TRUE;
}

INETCLIENT_API HINTERNET InternetConnectA(HINTERNET hInternet, const char* lpszServerName,
                                          INTERNET_PORT nServerPort, const char* lpszUserName,
                                          const char* lpszPassword, DWORD dwService, DWORD dwFlags,
                                          DWORD_PTR dwContext) {
    HINTERNET handle;
    std::uintptr_t session;
    {
        std::lock_guard<std::mutex> guard(R().Lock);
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
    std::lock_guard<std::mutex> guard(R().Lock);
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
    std::uintptr_t session;
    DWORD_PTR context = 0;
    {
        std::lock_guard<std::mutex> guard(R().Lock);
        Append("HttpSendRequestA headers=" + Text(lpszHeaders) + " length=" +
               std::to_string(dwHeadersLength) + " optional=" + (lpOptional ? "set" : "null") +
               " optionalLength=" + std::to_string(dwOptionalLength));
        session = LiveSession(hRequest);
        auto found = R().Handles.find(reinterpret_cast<std::uintptr_t>(hRequest));
        if (found != R().Handles.end()) context = found->second.Context;
    }
    if (session) Notify(session, hRequest, context, INTERNET_STATUS_SENDING_REQUEST);
    return RunCall("HttpSendRequestA", hRequest) ? TRUE : FALSE;
}

INETCLIENT_API BOOL InternetReadFile(HINTERNET hFile, void* lpBuffer, DWORD dwNumberOfBytesToRead,
                                     DWORD* lpdwNumberOfBytesRead) {
    {
        std::lock_guard<std::mutex> guard(R().Lock);
        Append("InternetReadFile toRead=" + std::to_string(dwNumberOfBytesToRead));
        R().ReadThread = static_cast<long>(syscall(SYS_gettid));
    }
    if (!RunCall("InternetReadFile", hFile)) return FALSE;
    std::lock_guard<std::mutex> guard(R().Lock);
    DWORD n = R().ReadBytes < dwNumberOfBytesToRead ? R().ReadBytes : dwNumberOfBytesToRead;
    for (DWORD i = 0; i < n; ++i)
        static_cast<unsigned char*>(lpBuffer)[i] = static_cast<unsigned char>(i);
    *lpdwNumberOfBytesRead = n;
    return TRUE;
}

INETCLIENT_API BOOL InternetQueryDataAvailable(HINTERNET hFile, DWORD* lpdwNumberOfBytesAvailable,
                                               DWORD, DWORD_PTR) {
    std::lock_guard<std::mutex> guard(R().Lock);
    *lpdwNumberOfBytesAvailable = 0;
    if (!LiveSession(hFile)) {
        SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
        return FALSE;
    }
    if (R().Available < 0) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    *lpdwNumberOfBytesAvailable = static_cast<DWORD>(R().Available);
    return TRUE;
}

INETCLIENT_API HINTERNET FtpFindFirstFileW(HINTERNET hConnect, const WCHAR* lpszSearchFile,
                                           WIN32_FIND_DATAW* lpFindFileData, DWORD dwFlags,
                                           DWORD_PTR dwContext) {
    std::lock_guard<std::mutex> guard(R().Lock);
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
    std::lock_guard<std::mutex> guard(R().Lock);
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

INETCLIENT_API DWORD FtpGetFileSize(HINTERNET, DWORD* lpdwFileSizeHigh) {
    std::lock_guard<std::mutex> guard(R().Lock);
    Append("FtpGetFileSize high=" + std::to_string(*lpdwFileSizeHigh));
    if (ShouldFail("FtpGetFileSize")) return INVALID_FILE_SIZE;
    *lpdwFileSizeHigh = R().SizeHigh;
    return R().SizeLow;
}

INETCLIENT_API INTERNET_STATUS_CALLBACK
InternetSetStatusCallback(HINTERNET hInternet, INTERNET_STATUS_CALLBACK lpfnInternetCallback) {
    std::lock_guard<std::mutex> guard(R().Lock);
    Append("InternetSetStatusCallback");
    auto& slot = R().Callbacks[reinterpret_cast<std::uintptr_t>(hInternet)];
    INTERNET_STATUS_CALLBACK previous = slot;
    slot = lpfnInternetCallback;
    return previous;
}

INETCLIENT_API BOOL InternetGetLastResponseInfoA(DWORD* lpdwError, char*, DWORD* lpdwBufferLength) {
    if (lpdwError) *lpdwError = 0;
    if (lpdwBufferLength) *lpdwBufferLength = 0;
    return TRUE;
}

// Entries the connection never calls.
INETCLIENT_API BOOL InternetCrackUrlA(const char*, DWORD, DWORD, URL_COMPONENTSA*) {
    SetLastError(kNotSupported);
    return FALSE;
}
INETCLIENT_API BOOL InternetCreateUrlA(URL_COMPONENTSA*, DWORD, char*, DWORD*) {
    SetLastError(kNotSupported);
    return FALSE;
}
INETCLIENT_API BOOL InternetQueryOptionA(HINTERNET, DWORD, void*, DWORD*) {
    SetLastError(kNotSupported);
    return FALSE;
}
INETCLIENT_API BOOL InternetSetOptionA(HINTERNET, DWORD, void*, DWORD) {
    SetLastError(kNotSupported);
    return FALSE;
}
INETCLIENT_API BOOL InternetFindNextFileW(HINTERNET, void*) {
    SetLastError(kNotSupported);
    return FALSE;
}
INETCLIENT_API BOOL FtpRemoveDirectoryA(HINTERNET, const char*) {
    SetLastError(kNotSupported);
    return FALSE;
}
INETCLIENT_API BOOL HttpAddRequestHeadersA(HINTERNET, const char*, DWORD, DWORD) {
    SetLastError(kNotSupported);
    return FALSE;
}
INETCLIENT_API BOOL HttpQueryInfoA(HINTERNET, DWORD, void*, DWORD*, DWORD*) {
    SetLastError(kNotSupported);
    return FALSE;
}
INETCLIENT_API DWORD InternetErrorDlg(HWND, HINTERNET, DWORD, DWORD, void**) {
    return kNotSupported;
}
INETCLIENT_API DWORD InternetSetFilePointer(HINTERNET, LONG, LONG*, DWORD, DWORD_PTR) {
    SetLastError(kNotSupported);
    return INVALID_SET_FILE_POINTER;
}
INETCLIENT_API BOOL FtpDeleteFileA(HINTERNET, const char*) {
    SetLastError(kNotSupported);
    return FALSE;
}
INETCLIENT_API BOOL InternetGetCookieA(const char*, const char*, char*, DWORD*) {
    SetLastError(kNotSupported);
    return FALSE;
}
INETCLIENT_API BOOL InternetSetCookieA(const char*, const char*, const char*) {
    SetLastError(kNotSupported);
    return FALSE;
}

}  // extern "C"
