// Stop requests are signals here: SIGINT, SIGTERM, SIGHUP and SIGPIPE are blocked on every thread
// but one watcher, whose handler only writes a byte into a pipe; the watcher reads the pipe and
// posts a message to the main thread. The watcher also posts a tick a few times a second.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "tools/downloader/RunControl.h"

namespace {

// Each of these stops the download as Ctrl-C does. A broken pipe on the standard output (the
// reader of the progress has gone, as with "| head -1") counts as SIGPIPE.
constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

int GSignalPipe[2] = {-1, -1};

TStopReason ReasonOf(int ASignal) {
    return ASignal == SIGTERM   ? srTerminated
           : ASignal == SIGHUP  ? srHungUp
           : ASignal == SIGPIPE ? srOutputClosed
                                : srInterrupted;
}

void OnSignal(int ASignal) {
    const int savedErrno = errno;
    const char byte = static_cast<char>(ASignal);
    // The pipe does not block: should it ever be full, a stop is already on its way.
    [[maybe_unused]] const ssize_t written = ::write(GSignalPipe[1], &byte, 1);
    errno = savedErrno;
}

sigset_t StopSignalSet() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : StopSignals) sigaddset(&signals, signal);
    return signals;
}

}  // namespace

void PrepareStopRequests() {
    // Blocked before any thread exists, so that every thread the engine starts inherits the
    // mask and only the watcher ever runs the handler.
    const sigset_t signals = StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool InstallStopHandlers(std::string& AError) {
    if (::pipe2(GSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        AError = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : StopSignals) {
        // Started with SIGHUP ignored (nohup): the run is meant to outlive its terminal.
        struct sigaction inherited {};
        if (signal == SIGHUP && sigaction(SIGHUP, nullptr, &inherited) == 0 &&
            inherited.sa_handler == SIG_IGN)
            continue;
        sigaction(signal, &action, nullptr);
    }
    return true;
}

struct TStopWatcher::TState {
    std::thread Thread;
};

TStopWatcher::TStopWatcher(HWND AWindow) : FState(std::make_unique<TState>()) {
    FState->Thread = std::thread([window = AWindow] {
        const sigset_t signals = StopSignalSet();
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        for (;;) {
            pollfd pipe{GSignalPipe[0], POLLIN, 0};
            const int ready = ::poll(&pipe, 1, ProgressTickMs);
            if (ready == 0) {
                PostMessage(window, WM_PROGRESS_TICK, 0, 0);
                continue;
            }
            char bytes[16];
            const ssize_t count = ready > 0 ? ::read(GSignalPipe[0], bytes, sizeof bytes) : 0;
            for (ssize_t i = 0; i < count; ++i) {
                if (bytes[i] == 0) return;
                PostMessage(window, WM_STOP_REQUEST, static_cast<WPARAM>(ReasonOf(bytes[i])), 0);
            }
        }
    });
}

TStopWatcher::~TStopWatcher() {
    const char quit = 0;
    [[maybe_unused]] const ssize_t written = ::write(GSignalPipe[1], &quit, 1);
    FState->Thread.join();
}

bool OutputIsTerminal() {
    return ::isatty(STDOUT_FILENO) != 0;
}

int TerminalWidth() {
    struct winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void QuitAtOnce(int ACode) {
    ::_exit(ACode);
}
