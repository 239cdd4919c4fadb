// A program run as a child process, with its standard output and error captured, for the tests
// that drive the command-line downloader from outside.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace toolstest {

class TChildProcess {
  public:
    // Starts AProgram with AArgs (without the program name) and the environment of the test
    // process with the "NAME=VALUE" entries of AEnv added or replaced. The child dies with the
    // test process. Throws std::runtime_error when it cannot be started.
    TChildProcess(const std::string& AProgram, const std::vector<std::string>& AArgs,
                  const std::vector<std::string>& AEnv = {});
    ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // Collects output until the standard output holds ANeedle; false after ATimeoutMs or when the
    // child closed its output first.
    bool WaitForOutput(const std::string& ANeedle, int ATimeoutMs);
    void Signal(int ASignal);
    // Stops reading the child's standard output, as a reader that goes away does: the child's
    // next write to it fails with EPIPE.
    void CloseOutput();
    // Collects the rest of the output and reaps the child. Returns its exit status, 128 + the
    // signal when a signal ended it, or -1 when it did not end within ATimeoutMs (it is then
    // killed).
    int Wait(int ATimeoutMs);

    const std::string& Out() const { return FOut; }
    const std::string& Err() const { return FErr; }

  private:
    // Reads what is there within ATimeoutMs; false once both pipes are closed.
    bool Collect(int ATimeoutMs);

    pid_t FPid = -1;
    int FOutFd = -1;
    int FErrFd = -1;
    std::string FOut;
    std::string FErr;
    int FStatus = -1;
};

// Runs the program to its end (at most ATimeoutMs) and returns its exit status.
int RunProgram(const std::string& AProgram, const std::vector<std::string>& AArgs,
               std::string* AOut = nullptr, std::string* AErr = nullptr, int ATimeoutMs = 120000,
               const std::vector<std::string>& AEnv = {});

}  // namespace toolstest
