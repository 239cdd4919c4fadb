// Started by the shell tests. Writes to the file named by SHELL_PROBE_OUT: its process id, its
// working folder, whether SIGPIPE is ignored, then one line per argument. With SHELL_PROBE_WAIT_FOR
// it then waits until that file exists (a minute at most). It ends with the exit code in
// SHELL_PROBE_EXIT (default 0).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (const char* outName = std::getenv("SHELL_PROBE_OUT")) {
        struct sigaction pipeAction {};
        sigaction(SIGPIPE, nullptr, &pipeAction);
        char cwd[4096] = "";
        if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
        // Written beside and renamed, so that a reader sees the whole report or none.
        const std::string part = std::string(outName) + ".part";
        {
            std::ofstream out(part, std::ios::trunc);
            out << getpid() << '\n'
                << cwd << '\n'
                << (pipeAction.sa_handler == SIG_IGN ? "sigpipe ignored" : "sigpipe default")
                << '\n';
            for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
        }
        std::rename(part.c_str(), outName);
    }
    if (const char* waitFor = std::getenv("SHELL_PROBE_WAIT_FOR")) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (access(waitFor, F_OK) != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const char* exitCode = std::getenv("SHELL_PROBE_EXIT");
    return exitCode ? std::atoi(exitCode) : 0;
}
