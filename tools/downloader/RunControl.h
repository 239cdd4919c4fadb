// What a run needs of the system around it: stop requests from outside (Ctrl-C and its kin) and
// a clock tick, both delivered as messages to a window of the main thread, so that nothing but
// the main thread ever touches the download; the
// terminal's width; and the way out that skips waiting for the segments. (The lock that keeps a
// second run off the output is OutputLock.h.)
#pragma once

#include <cerrno>
#include <memory>
#include <string>

#include "platform/Messages.h"

constexpr UINT WM_STOP_REQUEST = WM_APP + 1;  // wParam: the TStopReason
constexpr UINT WM_PROGRESS_TICK = WM_APP + 2;
constexpr int ProgressTickMs = 250;

enum TStopReason : int { srInterrupted, srTerminated, srHungUp, srOutputClosed };
inline const char* StopReasonText(TStopReason AReason) {
    return AReason == srTerminated     ? "terminated"
           : AReason == srHungUp       ? "hung up"
           : AReason == srOutputClosed ? "the output was closed"
                                       : "interrupted";
}

// Called first thing, before any thread is started.
void PrepareStopRequests();
// Installs the handlers of stop requests; false with the reason in AError.
bool InstallStopHandlers(std::string& AError);

// While it lives, stop requests and ticks are posted to AWindow.
class TStopWatcher {
  public:
    explicit TStopWatcher(HWND AWindow);
    ~TStopWatcher();
    TStopWatcher(const TStopWatcher&) = delete;
    TStopWatcher& operator=(const TStopWatcher&) = delete;

  private:
    struct TState;
    std::unique_ptr<TState> FState;
};

bool OutputIsTerminal();
int TerminalWidth();
// Ends the process at once with the code, without waiting for any thread.
[[noreturn]] void QuitAtOnce(int ACode);
// The error a write to standard output gives when its reader has gone (the C library's, on
// Windows too).
inline bool IsReaderGone(int AWriteError) {
    return AWriteError == EPIPE;
}
