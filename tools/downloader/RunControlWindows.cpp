// Stop requests are the console's control events here: the system calls the handler on a thread
// of its own, which only posts a message to the main thread. A second thread posts the tick.
#include <io.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/SysErrorMessage.h"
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
