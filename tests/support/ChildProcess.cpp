/*
 * Runs a program as a child process with its standard output and error going to two pipes, for
 * tests that drive a command-line tool from outside. The constructor forks and execs; the parent
 * keeps the read ends, and Collect polls them, appending to FOut and FErr and closing each pipe at
 * end of file. WaitForOutput and Wait both loop on Collect against a deadline. Wait also reaps the
 * child and records the outcome in FStatus and FPid, which Signal and the destructor check before
 * sending a signal. RunProgram wraps one whole run in a single call.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

// The test process's own environment, copied into the child's below.
extern char** environ;

namespace toolstest {

TChildProcess::TChildProcess(const std::string& AProgram, const std::vector<std::string>& AArgs,
                             const std::vector<std::string>& AEnv) {
    // args owns the strings argv points into; both live until the constructor ends, past execve in
    // the child.
    std::vector<std::string> args;
    args.push_back(AProgram);
    args.insert(args.end(), AArgs.begin(), AArgs.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Built before the fork: the child may only call what is safe after one.
    std::vector<std::string> env = AEnv;
    // An inherited entry is kept unless AEnv sets the same name; matching on name plus "=" keeps
    // similar names apart, so AEnv {"HOME=/tmp"} drops the inherited HOME but keeps a HOMEDIR.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& added : AEnv)
            if (added.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        if (!replaced) env.push_back(text);
    }
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // O_CLOEXEC keeps these ends out of the exec'd program; dup2 below gives stdout and stderr
    // copies without that flag.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error(std::strerror(errno));
    }
    // Taken before the fork so the child can tell whether the parent died before PR_SET_PDEATHSIG
    // took effect, and if so exit with 127.
    const pid_t parent = ::getpid();
    FPid = ::fork();
    if (FPid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // As started from a shell: whatever the test process ignores, the child does not.
        for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM})
            ::signal(signal, SIG_DFL);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The write ends are already closed in the parent whether or not fork worked, so end of file
    // on a read end later means the child closed it.
    if (FPid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    FOutFd = out[0];
    FErrFd = err[0];
}

// A child not yet reaped is killed and reaped so that it does not outlive the test.
TChildProcess::~TChildProcess() {
    if (FPid > 0 && FStatus < 0) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, nullptr, 0);
    }
    if (FOutFd >= 0) ::close(FOutFd);
    if (FErrFd >= 0) ::close(FErrFd);
}

// One read of at most 4096 bytes per ready pipe per call; a timeout or an interrupted poll returns
// true while a pipe is open, so callers simply loop.
bool TChildProcess::Collect(int ATimeoutMs) {
    pollfd fds[2];
    nfds_t count = 0;
    for (const int fd : {FOutFd, FErrFd})
        if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    if (count == 0) return false;
    if (::poll(fds, count, ATimeoutMs) <= 0) return true;
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        // References to the member itself, so closing at end of file also sets the member to -1.
        int& fd = fds[i].fd == FOutFd ? FOutFd : FErrFd;
        std::string& text = fds[i].fd == FOutFd ? FOut : FErr;
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(fd);
            fd = -1;
        }
    }
    return FOutFd >= 0 || FErrFd >= 0;
}

// Returns false at the deadline, or when Collect reports both pipes closed and the needle still
// missing.
bool TChildProcess::WaitForOutput(const std::string& ANeedle, int ATimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (FOut.find(ANeedle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!Collect(static_cast<int>(left.count())))
            return FOut.find(ANeedle) != std::string::npos;
    }
    return true;
}

void TChildProcess::Signal(int ASignal) {
    if (FPid > 0 && FStatus < 0) ::kill(FPid, ASignal);
}

void TChildProcess::CloseOutput() {
    if (FOutFd >= 0) ::close(FOutFd);
    FOutFd = -1;
}

int TChildProcess::Wait(int ATimeoutMs) {
    // Once the status is known, later calls return it without waiting.
    if (FStatus >= 0) return FStatus;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    for (;;) {
        int status = 0;
        // WNOHANG keeps the loop reading between checks; a child blocked writing to a full pipe
        // would otherwise never end.
        const pid_t done = ::waitpid(FPid, &status, WNOHANG);
        if (done == FPid) {
            // What the child wrote last is still in the pipes.
            const auto drainEnd = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            // At most two seconds, in 50 ms rounds, until both pipes are closed.
            while (std::chrono::steady_clock::now() < drainEnd && Collect(50)) {
            }
            // An exit(3) gives 3; a SIGKILL gives 128 + 9 = 137.
            FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return FStatus;
        }
        // Past the deadline the child is killed and reaped, and FPid becomes -1 so Signal and the
        // destructor leave it alone.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
            FStatus = -1;
            FPid = -1;
            return -1;
        }
        Collect(50);
    }
}

// The child lives only for this call; its output is copied out before the destructor closes the
// pipes.
int RunProgram(const std::string& AProgram, const std::vector<std::string>& AArgs,
               std::string* AOut, std::string* AErr, int ATimeoutMs,
               const std::vector<std::string>& AEnv) {
    TChildProcess child(AProgram, AArgs, AEnv);
    const int status = child.Wait(ATimeoutMs);
    if (AOut != nullptr) *AOut = child.Out();
    if (AErr != nullptr) *AErr = child.Err();
    return status;
}

}  // namespace toolstest
