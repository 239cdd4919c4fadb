// Stop requests are the console's control events here: the system calls the handler on a thread
// of its own, which only posts a message to the main thread. A second thread posts the tick.
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/Exception.h"
#include "platform/SysErrorMessage.h"
#include "platform/windows/WideText.h"
#include "tools/downloader/RunControl.h"

namespace {

// The window of the watcher while one lives; events before or after it are not ours to handle.
std::atomic<HWND> GWatchedWindow{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD AEvent) {
    HWND window = GWatchedWindow.load();
    if (window == nullptr) return FALSE;
    TStopReason reason = srInterrupted;
    if (AEvent == CTRL_CLOSE_EVENT) reason = srHungUp;
    if (AEvent == CTRL_LOGOFF_EVENT || AEvent == CTRL_SHUTDOWN_EVENT) reason = srTerminated;
    PostMessage(window, WM_STOP_REQUEST, static_cast<WPARAM>(reason), 0);
    // For a closed console the system ends the process once this returns: give the main thread
    // a moment to stop the download and save where it stands.
    if (AEvent == CTRL_CLOSE_EVENT) Sleep(2000);
    return TRUE;
}

}  // namespace

// Nothing to prepare: the console's events reach only the handler's own thread.
void PrepareStopRequests() {}

bool InstallStopHandlers(std::string& AError) {
    if (SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) return true;
    AError = "cannot watch for Ctrl-C: " + SysErrorMessage(GetLastError());
    return false;
}

struct TStopWatcher::TState {
    HANDLE Quit = nullptr;
    std::thread Thread;
};

TStopWatcher::TStopWatcher(HWND AWindow) : FState(std::make_unique<TState>()) {
    FState->Quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    GWatchedWindow.store(AWindow);
    FState->Thread = std::thread([window = AWindow, quit = FState->Quit] {
        while (WaitForSingleObject(quit, ProgressTickMs) == WAIT_TIMEOUT)
            PostMessage(window, WM_PROGRESS_TICK, 0, 0);
    });
}

TStopWatcher::~TStopWatcher() {
    GWatchedWindow.store(nullptr);
    SetEvent(FState->Quit);
    FState->Thread.join();
    CloseHandle(FState->Quit);
}

// A lock on one byte far past any file's end, another one than the component's own lock takes,
// through a handle of its own that stays open while the component closes its handles.
struct TOutputLock::THandle {
    HANDLE File = INVALID_HANDLE_VALUE;
};

TOutputLock::TOutputLock(const std::string& AFileName) : FHandle(std::make_unique<THandle>()) {
    const std::wstring name = Utf8ToWide(AFileName);
    FCreated = GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES;
    FHandle->File = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (FHandle->File == INVALID_HANDLE_VALUE)
        throw Exception("cannot open \"" + AFileName + "\": " + SysErrorMessage(GetLastError()));
    OVERLAPPED marker{};
    marker.Offset = MAXDWORD - 1;
    marker.OffsetHigh = 0x7FFFFFFF;
    if (!LockFileEx(FHandle->File, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &marker)) {
        const DWORD error = GetLastError();
        CloseHandle(FHandle->File);
        FHandle->File = INVALID_HANDLE_VALUE;
        throw Exception(error == ERROR_LOCK_VIOLATION
                            ? "\"" + AFileName + "\" is being downloaded by another run"
                            : "cannot lock \"" + AFileName + "\": " + SysErrorMessage(error));
    }
}

TOutputLock::~TOutputLock() {
    if (FHandle->File != INVALID_HANDLE_VALUE) CloseHandle(FHandle->File);
}

void TOutputLock::SyncData() const {
    FlushFileBuffers(FHandle->File);
}

bool OutputIsTerminal() {
    return _isatty(_fileno(stdout)) != 0;
}

int TerminalWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width > 0) return width;
    }
    return 80;
}

void QuitAtOnce(int ACode) {
    std::fflush(stderr);
    // Not ExitProcess: that would first run every library's detach code on this thread while
    // the segments' threads are still inside the internet library.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(ACode));
    for (;;) Sleep(INFINITE);
}

bool IsReaderGone(int AWriteError) {
    return AWriteError == EPIPE;
}
