// What a run needs of the system around it: stop requests from outside (Ctrl-C and its kin) and
// a clock tick, both delivered as messages to a window of the main thread, so that nothing but
// the main thread ever touches the download; a lock that keeps a second run off the output; the
// terminal's width; and the way out that skips waiting for the segments.
#pragma once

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

// Keeps a second run off the output while this one owns it. It neither conflicts with the
// component's own lock on the file nor goes away when the component closes its handles of it.
// Raises Exception when another run holds the file or it cannot be opened.
class TOutputLock {
  public:
    explicit TOutputLock(const std::string& AFileName);
    ~TOutputLock();
    TOutputLock(const TOutputLock&) = delete;
    TOutputLock& operator=(const TOutputLock&) = delete;

    // The file did not exist before.
    bool Created() const { return FCreated; }
    // Puts the bytes written into the file so far on the disk.
    void SyncData() const;

  private:
    struct THandle;
    std::unique_ptr<THandle> FHandle;
    bool FCreated = false;
};

bool OutputIsTerminal();
int TerminalWidth();
// Ends the process at once with the code, without waiting for any thread.
[[noreturn]] void QuitAtOnce(int ACode);
// The error a write to standard output gives when its reader has gone.
bool IsReaderGone(int AWriteError);
