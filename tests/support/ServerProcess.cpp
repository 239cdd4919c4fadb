/*
 * Starts, watches and stops the helper programs the tests run. ServerProcess forks a child that
 * execs a server with redirected streams and is killed when the starting thread ends.
 * waitListening scans the kernel's TCP table and the child's descriptors until the child itself
 * holds a listening socket on the port. The destructor freezes and kills the process tree found
 * under /proc. StartOnFreePort combines PickFreePort and waitListening with retries, while
 * RunProgram runs short commands to completion and collects their output.
 */
#include "tests/support/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// errno is read when this is called, so callers build the error before any close that could change
// errno.
std::runtime_error SystemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Socket inodes of the TCP sockets listening on 127.0.0.1:port.
std::set<std::string> ListeningInodes(std::uint16_t port) {
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column titles
    char local[32];
    // The local-address column is hexadecimal, with the port as four upper-case hex digits: port
    // 8080 gives "0100007F:1F90".
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits, uid,
            timeout, inode;
        // Fields are split on whitespace; the tenth column is the socket inode that the links in
        // /proc/PID/fd refer to.
        fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >>
            retransmits >> uid >> timeout >> inode;
        if (localAddress == local && state == "0A") inodes.insert(inode);
    }
    return inodes;
}

// With the error_code overload, a vanished /proc entry gives an empty listing instead of throwing,
// so a process that is gone yields false.
bool HoldsSocket(pid_t pid, const std::set<std::string>& inodes) {
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        if (linkError || target.rfind("socket:[", 0) != 0) continue;
        // substr(8, size - 9) strips the 8-character "socket:[" prefix and the closing bracket:
        // "socket:[12345]" gives "12345".
        if (inodes.count(target.substr(8, target.size() - 9))) return true;
    }
    return false;
}

std::string Lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The processes started by `root`, and theirs, each stopped before its children are listed so
// that none can start another meanwhile.
std::vector<pid_t> StopTree(pid_t root) {
    std::vector<pid_t> tree{root};
    // The root is stopped first so it cannot fork while /proc is being scanned.
    kill(root, SIGSTOP);
    // tree grows while it is walked, so each child added is scanned for its own children on a
    // later pass; each pass reads all of /proc once.
    for (std::size_t next = 0; next < tree.size(); ++next) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // "pid (command) state ppid ...": the command may contain spaces and parentheses.
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            // After the last ')' come the state and then the parent pid: "1234 (a) b) S 99 ..."
            // gives state "S" and parent 99.
            std::istringstream fields(line.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            fields >> state >> parent;
            if (parent != tree[next]) continue;
            pid_t child = static_cast<pid_t>(std::stol(name));
            kill(child, SIGSTOP);
            tree.push_back(child);
        }
    }
    return tree;
}

}  // namespace

// A name with a slash that is executable is used as given. Otherwise PATH entries are tried before
// the fixed system folders, and the first executable candidate wins. Empty entries, as from an
// unset PATH, are skipped rather than read as the current folder.
std::string FindProgram(const std::string& name, const std::string& package) {
    if (name.find('/') != std::string::npos && access(name.c_str(), X_OK) == 0) return name;
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    std::istringstream list(dirs);
    std::string dir;
    while (std::getline(list, dir, ':')) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error(name + " is not installed (package " + package +
                             "; scripts/install-deps.sh installs it)");
}

ProgramResult RunProgram(std::vector<std::string> argv) {
    // The package named in a missing-program error is the program name itself.
    argv[0] = FindProgram(argv[0], argv[0]);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    // The checks talk to our own servers only, whatever proxy the environment names.
    std::vector<char*> env;
    for (char** variable = environ; *variable; ++variable)
        if (Lower(*variable).find("proxy=") == std::string::npos) env.push_back(*variable);
    env.push_back(nullptr);

    int out[2], err[2];
    // O_CLOEXEC keeps the original pipe ends out of the executed program, while the dup2 copies on
    // descriptors 1 and 2 do not carry the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        // Every inherited descriptor above the three standard streams is closed, including the
        // devNull descriptor and the pipe originals.
        close_range(3, ~0U, 0);
        execve(args[0], args.data(), env.data());
        // Reached only when execve fails, so the caller sees exitCode 127.
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    ProgramResult result;
    // Both pipes are polled together, so a child that fills one pipe while the other is unread
    // cannot stall.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &result.errors};
    int openStreams = 2;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (openStreams > 0 && Clock::now() < deadline) {
        // The one-second poll lets the loop check the 60-second deadline even while the child is
        // silent.
        if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, which then returns 0 or an error and closes
            // that stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --openStreams;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    // Streams still open here mean the deadline passed, so the child is killed first; otherwise
    // waitpid could block.
    if (openStreams > 0) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal, including this SIGKILL, reports -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Binding to port 0 lets the kernel choose a port. The socket is closed at once, so another
// process may take the port before the server binds it; StartOnFreePort retries for that case.
std::uint16_t PickFreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw SystemError("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The error is built before close so that errno still belongs to the failed call.
        auto error = SystemError("bind to 127.0.0.1:0");
        close(fd);
        throw error;
    }
    close(fd);
    return ntohs(address.sin_port);
}

ServerProcess::ServerProcess(std::string name, std::vector<std::string> argv,
                             std::filesystem::path logFile, bool pipeStdout)
    : name_(std::move(name)), logFile_(std::move(logFile)) {
    // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
    std::vector<char*> args;
    // args points into the by-value argv, which lives until the constructor returns, past the
    // child's execv.
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    // The log is opened for appending, so retries and restarts add to it. With pipeStdout only
    // stderr reaches it.
    int log = open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) throw SystemError("cannot open " + logFile_.string());
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int pipeFds[2] = {-1, -1};
    if (devNull < 0 || (pipeStdout && pipe2(pipeFds, O_CLOEXEC) != 0)) {
        auto error = SystemError("cannot prepare the streams of " + name_);
        close(log);
        if (devNull >= 0) close(devNull);
        throw error;
    }
    // The parent's pid is taken before fork so the child can compare it with getppid once the
    // death signal is armed.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // SIGKILL is delivered when the thread that forked exits, so the server cannot outlive the
        // test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);  // the test ended while we were being born
        dup2(devNull, 0);
        dup2(pipeStdout ? pipeFds[1] : log, 1);
        dup2(log, 2);
        // No descriptor of the test (its sockets, other servers' pipes) leaks into the server.
        close_range(3, ~0U, 0);
        // An ignored disposition survives execv, so SIGPIPE is reset for the server.
        signal(SIGPIPE, SIG_DFL);
        execv(args[0], args.data());
        _exit(127);
    }
    // errno is saved right after fork because the closes below may overwrite it before a failed
    // fork is reported.
    int forkErrno = errno;
    close(log);
    close(devNull);
    if (pipeStdout) {
        close(pipeFds[1]);
        // Only the read end stays in the parent; with the write end closed here, readLine sees end
        // of file once the child's copies are gone.
        stdoutFd_ = pipeFds[0];
    }
    if (pid_ < 0) {
        if (stdoutFd_ >= 0) close(stdoutFd_);
        errno = forkErrno;
        throw SystemError("cannot start " + name_);
    }
}

// StopTree freezes every process it finds before any is killed, so none can fork a replacement in
// between. Only pid_ is waited for here.
ServerProcess::~ServerProcess() {
    if (stdoutFd_ >= 0) close(stdoutFd_);
    // The servers keep nothing worth a clean shutdown: their folder is removed next.
    try {
        for (pid_t pid : StopTree(pid_)) kill(pid, SIGKILL);
    } catch (const std::exception&) {
        kill(pid_, SIGKILL);  // /proc failed us: at least the server itself ends
    }
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool ServerProcess::running() const {
    siginfo_t info{};
    // WNOWAIT leaves an ended child unreaped, so the destructor's waitpid still finds it. With
    // WNOHANG, si_pid stays 0 while the child runs, hence the comparison. A failing waitid counts
    // as not running.
    if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid != pid_;
}

std::string ServerProcess::readLine(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Buffered lines are returned before anything more is read, so one read that holds several
        // lines serves several calls.
        auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        // The remaining time is recomputed on each pass, so interrupted polls and partial reads
        // never stretch the total wait past timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            throw std::runtime_error(name_ + " did not report ready in time\n" + logTail());
        pollfd fd{stdoutFd_, POLLIN, 0};
        int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) throw SystemError("poll");
        // A result of 0 is a poll timeout; the next pass then finds no time left and throws.
        if (ready <= 0) continue;
        char buffer[4096];
        ssize_t n = read(stdoutFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 means every write end is closed, as when the child has exited.
        if (n <= 0) throw std::runtime_error(name_ + " ended before it was ready\n" + logTail());
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

bool ServerProcess::waitListening(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Checked before each scan, so a server that died, for instance on a taken port, returns
        // false at once instead of waiting out the timeout.
        if (!running()) return false;
        auto inodes = ListeningInodes(port);
        // Requiring this process to hold the socket keeps another program's listener on the same
        // port from counting as ready.
        if (!inodes.empty() && HoldsSocket(pid_, inodes)) return true;
        if (Clock::now() > deadline)
            throw std::runtime_error(name_ + " did not listen on port " + std::to_string(port) +
                                     " in time\n" + logTail());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ServerProcess::logTail() const {
    std::ifstream log(logFile_);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    const std::size_t keep = 4000;
    // Keeps the last 4000 characters behind "...": a 10000-character log shows characters 6000
    // onward.
    if (text.size() > keep) text = "..." + text.substr(text.size() - keep);
    return name_ + " log " + logFile_.string() + ":\n" + text;
}

ListeningServer StartOnFreePort(
    const std::string& name,
    const std::function<std::unique_ptr<ServerProcess>(std::uint16_t)>& start) {
    // Up to five ports are tried. Only a false from waitListening, meaning the process ended,
    // leads to another attempt; a timeout throws straight out.
    const int attempts = 5;
    std::string lastLog;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::uint16_t port = PickFreePort();
        auto process = start(port);
        if (process->waitListening(port, std::chrono::seconds(20)))
            return ListeningServer{std::move(process), port};
        // The tail is read before the failed process is destroyed at the end of the iteration;
        // only the last attempt's tail reaches the error.
        lastLog = process->logTail();
    }
    throw std::runtime_error(name + " did not start (" + std::to_string(attempts) + " attempts)\n" +
                             lastLog);
}

}  // namespace testsupport
