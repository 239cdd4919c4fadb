// Starting and stopping the server programs of the test support (not part of its public API).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// The full path of a program from PATH or the system folders (/usr/sbin is often missing from a
// normal user's PATH); throws std::runtime_error naming the package to install when absent.
std::string FindProgram(const std::string& name, const std::string& package);

struct ProgramResult {
    int exitCode = -1;
    std::string output;  // stdout
    std::string errors;  // stderr
};
// Runs a program (argv[0] found like FindProgram) with no proxy variables in its environment,
// and waits for it (at most a minute, then it is killed).
ProgramResult RunProgram(std::vector<std::string> argv);

// A port on 127.0.0.1 that was free a moment ago (bound to port 0 and released).
std::uint16_t PickFreePort();

// Runs `argv` with stdin from /dev/null and stdout and stderr appended to `logFile` (stdout to a
// pipe instead when `pipeStdout`). The destructor kills the process and every process it started
// (vsftpd's sessions leave its process group); the process is also killed when the thread that
// started it ends.
class ServerProcess {
  public:
    ServerProcess(std::string name, std::vector<std::string> argv, std::filesystem::path logFile,
                  bool pipeStdout = false);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& name() const { return name_; }
    // False once the process has ended (it is then reaped by the destructor).
    bool running() const;
    // One line of the piped stdout, without its newline; throws when the process ends or the
    // time runs out first.
    std::string readLine(std::chrono::milliseconds timeout);
    // Waits until this process listens on 127.0.0.1:port. False when it ended first (for instance
    // because another program took the port meanwhile); throws when the time runs out.
    bool waitListening(std::uint16_t port, std::chrono::milliseconds timeout);
    // The last lines of the log, for error messages.
    std::string logTail() const;

  private:
    std::string name_;
    std::filesystem::path logFile_;
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    std::string pending_;
};

// Starts a server on a freshly picked port: `start(port)` writes the configuration for that
// port and launches the program. When the program ends before it listens (the port was taken
// meanwhile by a parallel test), it is tried again on another port.
struct ListeningServer {
    std::unique_ptr<ServerProcess> process;
    std::uint16_t port = 0;
};
ListeningServer StartOnFreePort(
    const std::string& name,
    const std::function<std::unique_ptr<ServerProcess>(std::uint16_t)>& start);

}  // namespace testsupport
