// Starting programs the way the shell of the system we were first written for does it: a file
// name, possibly in double quotes, and one parameter text that the started program splits into
// arguments by that system's command-line rules. Here the program is started with posix_spawn and
// receives the arguments already split.
//
// A process handle (HPROCESS) reports the exit code of its process: STILL_ACTIVE (259) while the
// process runs, its real exit status once it has ended. Since a POSIX exit status has only eight
// bits, 259 can never be a real one; and WaitForSingleObject tells an ended process from a
// running one without looking at the code at all.
#pragma once

#include <string>
#include <vector>

#include "platform/Sync.h"
#include "platform/WinTypes.h"

constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD SEE_MASK_NOCLOSEPROCESS = 0x40;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;

constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

// ShellExecute's results of 32 and below are errors; these are the ones it reports.
constexpr int SE_ERR_FNF = 2;
constexpr int SE_ERR_PNF = 3;
constexpr int SE_ERR_ACCESSDENIED = 5;
constexpr int SE_ERR_OOM = 8;
constexpr int SE_ERR_NOASSOC = 31;

// A started process: its exit code, and a wait for its end.
struct TProcessObject;
using HPROCESS = TProcessObject*;

struct SHELLEXECUTEINFO {
    DWORD cbSize = sizeof(SHELLEXECUTEINFO);
    // SEE_MASK_NOCLOSEPROCESS: hand the process handle back in hProcess.
    DWORD fMask = 0;
    // Owner window and show command: a program here opens its own windows; both are accepted
    // and ignored.
    HWND hwnd = nullptr;
    // Empty or "open": run the file. No other verb is known.
    std::string lpVerb;
    // The program; surrounding double quotes are removed. A name without '/' is looked up in
    // PATH, as the shell of the system does with its search path.
    std::string lpFile;
    // The parameter text, split by SplitCommandLine.
    std::string lpParameters;
    // Working folder of the process; empty: the caller's.
    std::string lpDirectory;
    int nShow = SW_SHOWNORMAL;
    // With SEE_MASK_NOCLOSEPROCESS: the process, to be closed with CloseHandle.
    HPROCESS hProcess = nullptr;
    // When 0 or more: an open descriptor of the program file, which is what runs; lpFile is then
    // only the name the program sees as its own. So a file checked through this descriptor is
    // the very file started, whatever has meanwhile been put under its name.
    int ExecutableFd = -1;
};

// Starts the program. FALSE with the last error set when it cannot be started (the file is
// missing, not executable or not a program, the working folder is missing, an unknown verb).
// Without SEE_MASK_NOCLOSEPROCESS the process is left to itself (it is reaped when it ends).
BOOL ShellExecuteEx(SHELLEXECUTEINFO* lpExecInfo);

// Starts the program and leaves it to itself. Returns a value greater than 32 on success,
// otherwise one of the SE_ERR_ codes (or 0 for bad arguments). lpOperation, lpParameters and
// lpDirectory may be null.
std::intptr_t ShellExecute(HWND hwnd, const char* lpOperation, const char* lpFile,
                           const char* lpParameters, const char* lpDirectory, int nShowCmd);

// STILL_ACTIVE while the process runs, else its exit status; a process ended by a signal reads
// as 128 plus the signal number, as in a shell. FALSE for a null handle.
BOOL GetExitCodeProcess(HPROCESS hProcess, DWORD* lpExitCode);

// WAIT_OBJECT_0 once the process has ended (its exit code is then final), WAIT_TIMEOUT when it
// still runs after dwMilliseconds (INFINITE: no limit), WAIT_FAILED for a null handle.
DWORD WaitForSingleObject(HPROCESS hProcess, DWORD dwMilliseconds);

// A descriptor that becomes readable when the process ends, for a caller that waits in its own
// event loop (poll, a socket notifier); it belongs to the handle and stays valid until the handle
// is closed. -1 for a null handle.
int ProcessExitDescriptor(HPROCESS hProcess);

// Frees the handle. A process that still runs goes on by itself and is reaped when it ends.
BOOL CloseHandle(HPROCESS hProcess);

// Splits a parameter text into arguments by the command-line rules of the system the wizard was
// first written for: arguments are separated by spaces and tabs; double quotes group text with
// spaces into one argument and are removed ("" inside a quoted part is one literal quote, and ""
// on its own is an empty argument); 2n backslashes before a quote give n backslashes and the quote
// acts as above, 2n+1 give n backslashes and a literal quote; backslashes anywhere else are
// literal.
std::vector<std::string> SplitCommandLine(const std::string& Parameters);

// The file name without one pair of surrounding double quotes.
std::string UnquoteFileName(const std::string& FileName);
