/*
 * Loads the internet client library on first use and calls through a table of its entry points.
 * One macro list drives both the table's fields and the order in which they are resolved, so an
 * entry is added in one place. InitWinInet fills the table once under a lock and then publishes an
 * atomic flag; every wrapper reaches the table through Table(), which calls InitWinInet first.
 * UnloadWinInet clears the table and the flag, so the next wrapper call loads the library again.
 * Two entries may be missing: their wrappers check for a null pointer and fall back instead of
 * calling.
 */
#include "engine/inet/clWinInet.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/DynamicLibrary.h"
#include "platform/Exception.h"
#include "platform/FileUtils.h"
#include "platform/LastError.h"
#include "platform/SysErrorMessage.h"

namespace clWinInet {
namespace {

// The entry points in the order they are resolved, each with whether the library may lack it.
// The client library leaves out the entries the engine never calls, so they are not listed.
#define CL_WININET_ENTRIES(X)              \
    X(InternetCrackUrlA, false)            \
    X(InternetCreateUrlA, false)           \
    X(InternetOpenA, false)                \
    X(InternetCloseHandle, false)          \
    X(InternetConnectA, false)             \
    X(InternetReadFile, false)             \
    X(InternetQueryOptionA, false)         \
    X(InternetSetOptionA, false)           \
    X(InternetGetLastResponseInfoA, false) \
    X(FtpFindFirstFileW, false)            \
    X(InternetFindNextFileW, false)        \
    X(FtpOpenFileA, false)                 \
    X(FtpRemoveDirectoryA, false)          \
    X(FtpGetFileSize, true)                \
    X(HttpOpenRequestA, false)             \
    X(HttpAddRequestHeadersA, false)       \
    X(HttpSendRequestA, false)             \
    X(HttpQueryInfoA, false)               \
    X(InternetErrorDlg, false)             \
    X(InternetSetFilePointer, false)       \
    X(FtpDeleteFileA, false)               \
    X(InternetGetCookieA, false)           \
    X(InternetSetCookieA, false)           \
    X(InternetSetStatusCallback, false)    \
    X(InternetQueryDataAvailable, true)

// The types come from the library's own C declarations, so a wrapper and its entry cannot
// drift apart.
struct TEntryTable {
// Each list entry becomes a pointer field typed as the address of the library's declared function,
// starting null.
#define CL_WININET_FIELD(name, optional) decltype(&::name) name = nullptr;
    CL_WININET_ENTRIES(CL_WININET_FIELD)
#undef CL_WININET_FIELD
};

// Written only under FLock, before FLoaded is published; read without a lock once FLoaded is
// seen set.
std::mutex FLock;
// Paired stores and loads with release and acquire: a thread that sees true also sees the filled
// table and library handle.
std::atomic<bool> FLoaded{false};
// The handle of the loaded library; null before the first load, after UnloadWinInet, or when
// loading itself failed.
void* FLibrary = nullptr;
TEntryTable FTable;

// Sets the code as the thread's last error and then raises Exception with the system's text for
// that code; never returns.
[[noreturn]] void RaiseLastError(DWORD code) {
    SetLastError(code);
    throw Exception(SysErrorMessage(GetLastError()));
}

// Picks the library in a fixed order: the file named by the environment variable, with nothing
// else tried; otherwise, on Windows, the system's library; elsewhere a file beside the program
// first, then the system's library search. Raises ERROR_MOD_NOT_FOUND when nothing loaded.
void* LoadWinInetLibrary() {
    void* library = nullptr;
    // A variable that is set but empty counts as unset.
    const char* chosen = std::getenv(WinInetLibraryVariable);
    if (chosen != nullptr && *chosen != '\0') {
        library = LoadDynamicLibrary(chosen);
    } else {
#ifdef _WIN32
        // The system's own library, from the system's folder only.
        library = LoadSystemLibrary(WinInetLibraryName);
#else
        const std::string besideProgram =
            WithTrailingPathDelimiter(ProgramFolder()) + WinInetLibraryName;
        // The joined path must be longer than the bare file name, so a folder was actually put in
        // front; otherwise this step is skipped and the bare name goes to the system's search
        // below.
        if (besideProgram.size() > std::string(WinInetLibraryName).size() &&
            FileExists(besideProgram)) {
            library = LoadDynamicLibrary(besideProgram);
        }
        // Reached when no file lies beside the program or that file did not load.
        if (library == nullptr) {
            library = LoadSystemLibrary(WinInetLibraryName);
        }
#endif
    }
    if (library == nullptr) {
        RaiseLastError(ERROR_MOD_NOT_FOUND);
    }
    return library;
}

// Casts the looked-up symbol to the table field's own type. A missing optional entry stays null; a
// missing required one raises ERROR_PROC_NOT_FOUND.
template <typename TFunction>
void GetWinInetProcAddress(void* library, const char* name, bool optional, TFunction& entry) {
    entry = reinterpret_cast<TFunction>(DynamicLibraryEntry(library, name));
    if (entry == nullptr && !optional) {
        RaiseLastError(ERROR_PROC_NOT_FOUND);
    }
}

// The single gate for every wrapper: once the table is loaded, this costs one acquire load.
const TEntryTable& Table() {
    InitWinInet();
    return FTable;
}

}  // namespace

// Double-checked start: the lock-free test serves every call after the first success, and the
// second test under the lock stops two racing first callers from both loading.
void InitWinInet() {
    if (FLoaded.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard guard(FLock);
    // Relaxed is enough here because the mutex already orders this read after any earlier store
    // made under it.
    if (FLoaded.load(std::memory_order_relaxed)) {
        return;
    }
    // A library kept from a failed attempt (one that lacked an entry) is released before the
    // next attempt, so that retries do not pile up references to it.
    if (FLibrary != nullptr) {
        FreeDynamicLibrary(FLibrary);
        FLibrary = nullptr;
    }
    // Cleared before loading, so no pointer into a library freed above can survive into this
    // attempt.
    FTable = TEntryTable();
    // An exception from loading or resolving leaves FLoaded false, so the next wrapper call begins
    // the whole attempt again.
    FLibrary = LoadWinInetLibrary();
#define CL_WININET_RESOLVE(name, optional) \
    GetWinInetProcAddress(FLibrary, #name, optional, FTable.name);
    // Resolved in list order; the first missing required entry stops resolution, and the fields
    // after it stay null.
    CL_WININET_ENTRIES(CL_WININET_RESOLVE)
#undef CL_WININET_RESOLVE
    FLoaded.store(true, std::memory_order_release);
}

// Takes the same lock as InitWinInet, so it cannot free the library during a load.
void UnloadWinInet() {
    std::lock_guard guard(FLock);
    if (FLibrary != nullptr) {
        FreeDynamicLibrary(FLibrary);
        FLibrary = nullptr;
    }
    FTable = TEntryTable();
    // A later Table() sees false and loads again.
    FLoaded.store(false, std::memory_order_release);
}

// The wrapper passes its arguments through unchanged and returns the library's result; the
// wrappers below do the same.
BOOL InternetCrackUrlA(const char* lpszUrl, DWORD dwUrlLength, DWORD dwFlags,
                       URL_COMPONENTSA* lpUrlComponents) {
    return Table().InternetCrackUrlA(lpszUrl, dwUrlLength, dwFlags, lpUrlComponents);
}

BOOL InternetCreateUrlA(URL_COMPONENTSA* lpUrlComponents, DWORD dwFlags, char* lpszUrl,
                        DWORD* lpdwUrlLength) {
    return Table().InternetCreateUrlA(lpUrlComponents, dwFlags, lpszUrl, lpdwUrlLength);
}

HINTERNET InternetOpenA(const char* lpszAgent, DWORD dwAccessType, const char* lpszProxy,
                        const char* lpszProxyBypass, DWORD dwFlags) {
    return Table().InternetOpenA(lpszAgent, dwAccessType, lpszProxy, lpszProxyBypass, dwFlags);
}

BOOL InternetCloseHandle(HINTERNET hInternet) {
    return Table().InternetCloseHandle(hInternet);
}

HINTERNET InternetConnectA(HINTERNET hInternet, const char* lpszServerName,
                           INTERNET_PORT nServerPort, const char* lpszUserName,
                           const char* lpszPassword, DWORD dwService, DWORD dwFlags,
                           DWORD_PTR dwContext) {
    return Table().InternetConnectA(hInternet, lpszServerName, nServerPort, lpszUserName,
                                    lpszPassword, dwService, dwFlags, dwContext);
}

BOOL InternetReadFile(HINTERNET hFile, void* lpBuffer, DWORD dwNumberOfBytesToRead,
                      DWORD* lpdwNumberOfBytesRead) {
    return Table().InternetReadFile(hFile, lpBuffer, dwNumberOfBytesToRead, lpdwNumberOfBytesRead);
}

BOOL InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, void* lpBuffer,
                          DWORD* lpdwBufferLength) {
    return Table().InternetQueryOptionA(hInternet, dwOption, lpBuffer, lpdwBufferLength);
}

BOOL InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, void* lpBuffer, DWORD dwBufferLength) {
    return Table().InternetSetOptionA(hInternet, dwOption, lpBuffer, dwBufferLength);
}

BOOL InternetGetLastResponseInfoA(DWORD* lpdwError, char* lpszBuffer, DWORD* lpdwBufferLength) {
    return Table().InternetGetLastResponseInfoA(lpdwError, lpszBuffer, lpdwBufferLength);
}

HINTERNET FtpFindFirstFileW(HINTERNET hConnect, const WCHAR* lpszSearchFile,
                            WIN32_FIND_DATAW* lpFindFileData, DWORD dwFlags, DWORD_PTR dwContext) {
    return Table().FtpFindFirstFileW(hConnect, lpszSearchFile, lpFindFileData, dwFlags, dwContext);
}

BOOL InternetFindNextFileW(HINTERNET hFind, void* lpvFindData) {
    return Table().InternetFindNextFileW(hFind, lpvFindData);
}

HINTERNET FtpOpenFileA(HINTERNET hConnect, const char* lpszFileName, DWORD dwAccess, DWORD dwFlags,
                       DWORD_PTR dwContext) {
    return Table().FtpOpenFileA(hConnect, lpszFileName, dwAccess, dwFlags, dwContext);
}

BOOL FtpRemoveDirectoryA(HINTERNET hConnect, const char* lpszDirectory) {
    return Table().FtpRemoveDirectoryA(hConnect, lpszDirectory);
}

// The table is fetched once, so the null test and the call use the same loaded table.
DWORD FtpGetFileSize(HINTERNET hFile, DWORD* lpdwFileSizeHigh) {
    const TEntryTable& table = Table();
    return table.FtpGetFileSize != nullptr ? table.FtpGetFileSize(hFile, lpdwFileSizeHigh) : 0;
}

BOOL InternetQueryDataAvailable(HINTERNET hFile, DWORD* lpdwNumberOfBytesAvailable, DWORD dwFlags,
                                DWORD_PTR dwContext) {
    const TEntryTable& table = Table();
    // Tested before the call because this entry may be absent from the library.
    if (table.InternetQueryDataAvailable == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return table.InternetQueryDataAvailable(hFile, lpdwNumberOfBytesAvailable, dwFlags, dwContext);
}

HINTERNET HttpOpenRequestA(HINTERNET hConnect, const char* lpszVerb, const char* lpszObjectName,
                           const char* lpszVersion, const char* lpszReferrer,
                           const char** lplpszAcceptTypes, DWORD dwFlags, DWORD_PTR dwContext) {
    return Table().HttpOpenRequestA(hConnect, lpszVerb, lpszObjectName, lpszVersion, lpszReferrer,
                                    lplpszAcceptTypes, dwFlags, dwContext);
}

BOOL HttpAddRequestHeadersA(HINTERNET hRequest, const char* lpszHeaders, DWORD dwHeadersLength,
                            DWORD dwModifiers) {
    return Table().HttpAddRequestHeadersA(hRequest, lpszHeaders, dwHeadersLength, dwModifiers);
}

BOOL HttpSendRequestA(HINTERNET hRequest, const char* lpszHeaders, DWORD dwHeadersLength,
                      void* lpOptional, DWORD dwOptionalLength) {
    return Table().HttpSendRequestA(hRequest, lpszHeaders, dwHeadersLength, lpOptional,
                                    dwOptionalLength);
}

BOOL HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, void* lpBuffer, DWORD* lpdwBufferLength,
                    DWORD* lpdwIndex) {
    return Table().HttpQueryInfoA(hRequest, dwInfoLevel, lpBuffer, lpdwBufferLength, lpdwIndex);
}

// Forwards the window and request handles as given; any dialog is shown by the library.
DWORD InternetErrorDlg(HWND hWnd, HINTERNET hRequest, DWORD dwError, DWORD dwFlags,
                       void** lppvData) {
    return Table().InternetErrorDlg(hWnd, hRequest, dwError, dwFlags, lppvData);
}

DWORD InternetSetFilePointer(HINTERNET hFile, LONG lDistanceToMove, LONG* pReserved,
                             DWORD dwMoveMethod, DWORD_PTR dwContext) {
    return Table().InternetSetFilePointer(hFile, lDistanceToMove, pReserved, dwMoveMethod,
                                          dwContext);
}

BOOL FtpDeleteFileA(HINTERNET hConnect, const char* lpszFileName) {
    return Table().FtpDeleteFileA(hConnect, lpszFileName);
}

BOOL InternetGetCookieA(const char* lpszUrl, const char* lpszCookieName, char* lpszCookieData,
                        DWORD* lpdwSize) {
    return Table().InternetGetCookieA(lpszUrl, lpszCookieName, lpszCookieData, lpdwSize);
}

BOOL InternetSetCookieA(const char* lpszUrl, const char* lpszCookieName,
                        const char* lpszCookieData) {
    return Table().InternetSetCookieA(lpszUrl, lpszCookieName, lpszCookieData);
}

// Passes the callback through and returns whatever the library returns for it.
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET hInternet,
                                                   INTERNET_STATUS_CALLBACK lpfnInternetCallback) {
    return Table().InternetSetStatusCallback(hInternet, lpfnInternetCallback);
}

}  // namespace clWinInet
