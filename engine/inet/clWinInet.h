// The run-time binding to the internet client library. Nothing links the library: the first
// call of any wrapper here loads it, resolves its entry points into a table and calls through
// that table. A missing library or entry point raises Exception from that call, never at start.
//
// The wrappers live in this namespace, with the entry points' own names, parameters and results,
// so that no symbol of the program clashes with the library's exported C functions. Each leaves
// the thread's last error as the library set it.
#pragma once

#include "inetclient/WinInet.h"

namespace clWinInet {

#ifdef _WIN32
// The system's own library, loaded from the system's folder.
inline constexpr const char* WinInetLibraryName = "wininet.dll";
#else
// The library's file name, looked for next to the running program first, then through the
// system's library search.
inline constexpr const char* WinInetLibraryName = "libinetclient.so";
#endif
// When this environment variable names a file, that file is loaded instead and nothing else is
// tried (used by tests and for diagnosing a deployment).
inline constexpr const char* WinInetLibraryVariable = "TARVEL_INETCLIENT_LIBRARY";

// Loads the library and resolves every entry point once; a failed attempt is retried in full
// by the next call. Safe to call from several threads at once.
void InitWinInet();
// Frees the library at program end; the next wrapper call loads it again. Must not run while
// another thread is inside a wrapper.
void UnloadWinInet();

BOOL InternetCrackUrlA(const char* lpszUrl, DWORD dwUrlLength, DWORD dwFlags,
                       URL_COMPONENTSA* lpUrlComponents);
BOOL InternetCreateUrlA(URL_COMPONENTSA* lpUrlComponents, DWORD dwFlags, char* lpszUrl,
                        DWORD* lpdwUrlLength);
HINTERNET InternetOpenA(const char* lpszAgent, DWORD dwAccessType, const char* lpszProxy,
                        const char* lpszProxyBypass, DWORD dwFlags);
BOOL InternetCloseHandle(HINTERNET hInternet);
HINTERNET InternetConnectA(HINTERNET hInternet, const char* lpszServerName,
                           INTERNET_PORT nServerPort, const char* lpszUserName,
                           const char* lpszPassword, DWORD dwService, DWORD dwFlags,
                           DWORD_PTR dwContext);
BOOL InternetReadFile(HINTERNET hFile, void* lpBuffer, DWORD dwNumberOfBytesToRead,
                      DWORD* lpdwNumberOfBytesRead);
BOOL InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, void* lpBuffer,
                          DWORD* lpdwBufferLength);
BOOL InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, void* lpBuffer, DWORD dwBufferLength);
BOOL InternetGetLastResponseInfoA(DWORD* lpdwError, char* lpszBuffer, DWORD* lpdwBufferLength);
HINTERNET FtpFindFirstFileW(HINTERNET hConnect, const WCHAR* lpszSearchFile,
                            WIN32_FIND_DATAW* lpFindFileData, DWORD dwFlags, DWORD_PTR dwContext);
BOOL InternetFindNextFileW(HINTERNET hFind, void* lpvFindData);
HINTERNET FtpOpenFileA(HINTERNET hConnect, const char* lpszFileName, DWORD dwAccess, DWORD dwFlags,
                       DWORD_PTR dwContext);
BOOL FtpRemoveDirectoryA(HINTERNET hConnect, const char* lpszDirectory);
// Optional in the library: without it the size reads as 0 and *lpdwFileSizeHigh is untouched.
DWORD FtpGetFileSize(HINTERNET hFile, DWORD* lpdwFileSizeHigh);
// Optional in the library: without it the call fails with ERROR_PROC_NOT_FOUND, and callers
// read as they would when nothing is held yet.
BOOL InternetQueryDataAvailable(HINTERNET hFile, DWORD* lpdwNumberOfBytesAvailable, DWORD dwFlags,
                                DWORD_PTR dwContext);
HINTERNET HttpOpenRequestA(HINTERNET hConnect, const char* lpszVerb, const char* lpszObjectName,
                           const char* lpszVersion, const char* lpszReferrer,
                           const char** lplpszAcceptTypes, DWORD dwFlags, DWORD_PTR dwContext);
BOOL HttpAddRequestHeadersA(HINTERNET hRequest, const char* lpszHeaders, DWORD dwHeadersLength,
                            DWORD dwModifiers);
BOOL HttpSendRequestA(HINTERNET hRequest, const char* lpszHeaders, DWORD dwHeadersLength,
                      void* lpOptional, DWORD dwOptionalLength);
BOOL HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, void* lpBuffer, DWORD* lpdwBufferLength,
                    DWORD* lpdwIndex);
DWORD InternetErrorDlg(HWND hWnd, HINTERNET hRequest, DWORD dwError, DWORD dwFlags,
                       void** lppvData);
DWORD InternetSetFilePointer(HINTERNET hFile, LONG lDistanceToMove, LONG* pReserved,
                             DWORD dwMoveMethod, DWORD_PTR dwContext);
BOOL FtpDeleteFileA(HINTERNET hConnect, const char* lpszFileName);
BOOL InternetGetCookieA(const char* lpszUrl, const char* lpszCookieName, char* lpszCookieData,
                        DWORD* lpdwSize);
BOOL InternetSetCookieA(const char* lpszUrl, const char* lpszCookieName,
                        const char* lpszCookieData);
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET hInternet,
                                                   INTERNET_STATUS_CALLBACK lpfnInternetCallback);

}  // namespace clWinInet
