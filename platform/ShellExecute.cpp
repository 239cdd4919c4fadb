#include "platform/ShellExecute.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/LastError.h"

extern char** environ;

// What a handle and the thread that waits for the process share. The thread may outlive the
// handle (a process left to itself), so both hold it.
struct ProcessState {
    pid_t Pid = -1;
    // The end of a pipe whose other end the waiting thread closes when the process has ended:
    // it then reads as end-of-file, so that poll and event loops can wait for it.
    int EndedFd = -1;
    std::atomic<bool> Ended{false};
    std::atomic<DWORD> ExitCode{STILL_ACTIVE};

    ~ProcessState() {
        if (EndedFd >= 0) ::close(EndedFd);
    }
};

struct TProcessObject {
    std::shared_ptr<ProcessState> State;
};

namespace {

// The exit status a process that could not be waited for reads as (another part of the program
// reaped it): not STILL_ACTIVE, and not a success.
constexpr DWORD UnknownExitCode = 0xFFFFFFFF;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

DWORD ExitCodeOfStatus(int status) {
    if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128 + static_cast<DWORD>(WTERMSIG(status));
    return UnknownExitCode;
}

// Waits for the process on a thread of its own, so that the process is reaped whether or not
// anybody still holds its handle.
void WatchProcess(std::shared_ptr<ProcessState> state, int endedWriteFd) {
    std::thread([state = std::move(state), endedWriteFd] {
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(state->Pid, &status, 0);
        } while (result < 0 && errno == EINTR);
        state->ExitCode.store(result == state->Pid ? ExitCodeOfStatus(status) : UnknownExitCode);
        state->Ended.store(true);
        ::close(endedWriteFd);
    }).detach();
}

// Starts the program; the process's state, or nullptr with the last error set.
std::shared_ptr<ProcessState> Spawn(const std::string& verb, const std::string& fileText,
                                    const std::string& parameters, const std::string& directory,
                                    int executableFd = -1) {
    if (!verb.empty() && ::strcasecmp(verb.c_str(), "open") != 0) {
        SetLastError(ERROR_NO_ASSOCIATION);
        return nullptr;
    }
    const std::string file = UnquoteFileName(fileText);
    // A text with a null character in it would reach the program cut short.
    const std::string nul(1, '\0');
    if (file.find(nul) != std::string::npos || parameters.find(nul) != std::string::npos ||
        directory.find(nul) != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (file.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (!directory.empty()) {
        struct stat info {};
        if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
            return nullptr;
        }
    }

    std::vector<std::string> arguments = SplitCommandLine(parameters);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(file.c_str()));
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int endedPipe[2];
    if (::pipe2(endedPipe, O_CLOEXEC) != 0) {
        SetLastError(ErrorOfErrno(errno));
        return nullptr;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // The program starts with the signal handling of a fresh process, not with what this one
    // blocks or ignores (a network library ignores SIGPIPE, for instance).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // A descriptor runs through its entry in /proc, which the kernel resolves to the open file
    // itself, not to a name. Otherwise a bare name is looked up in PATH; a name with a folder in
    // it is taken as it is.
    const std::string program =
        executableFd >= 0 ? "/proc/self/fd/" + std::to_string(executableFd) : file;
    const int error =
        executableFd < 0 && file.find('/') == std::string::npos
            ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
            : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        ::close(endedPipe[0]);
        ::close(endedPipe[1]);
        SetLastError(ErrorOfErrno(error));
        return nullptr;
    }

    auto state = std::make_shared<ProcessState>();
    state->Pid = pid;
    state->EndedFd = endedPipe[0];
    WatchProcess(state, endedPipe[1]);
    return state;
}

}  // namespace

BOOL ShellExecuteEx(SHELLEXECUTEINFO* lpExecInfo) {
    if (lpExecInfo == nullptr || lpExecInfo->cbSize != sizeof(SHELLEXECUTEINFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    lpExecInfo->hProcess = nullptr;
    std::shared_ptr<ProcessState> state =
        Spawn(lpExecInfo->lpVerb, lpExecInfo->lpFile, lpExecInfo->lpParameters,
              lpExecInfo->lpDirectory, lpExecInfo->ExecutableFd);
    if (!state) return FALSE;
    if (lpExecInfo->fMask & SEE_MASK_NOCLOSEPROCESS)
        lpExecInfo->hProcess = new TProcessObject{std::move(state)};
    return TRUE;
}

std::intptr_t ShellExecute(HWND, const char* lpOperation, const char* lpFile,
                           const char* lpParameters, const char* lpDirectory, int) {
    if (lpFile == nullptr) return 0;
    if (Spawn(lpOperation ? lpOperation : "", lpFile, lpParameters ? lpParameters : "",
              lpDirectory ? lpDirectory : ""))
        return 42;
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
            return SE_ERR_FNF;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DIRECTORY:
            return SE_ERR_PNF;
        case ERROR_NOT_ENOUGH_MEMORY:
            return SE_ERR_OOM;
        case ERROR_NO_ASSOCIATION:
            return SE_ERR_NOASSOC;
        case ERROR_BAD_EXE_FORMAT:
            return ERROR_BAD_FORMAT;
        case ERROR_INVALID_PARAMETER:
            return 0;
        default:
            return SE_ERR_ACCESSDENIED;
    }
}

BOOL GetExitCodeProcess(HPROCESS hProcess, DWORD* lpExitCode) {
    if (hProcess == nullptr || lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpExitCode = hProcess->State->Ended.load() ? hProcess->State->ExitCode.load() : STILL_ACTIVE;
    return TRUE;
}

DWORD WaitForSingleObject(HPROCESS hProcess, DWORD dwMilliseconds) {
    if (hProcess == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    ProcessState& state = *hProcess->State;
    if (state.Ended.load()) return WAIT_OBJECT_0;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(dwMilliseconds);
    for (;;) {
        int timeout = -1;
        if (dwMilliseconds != INFINITE) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeout = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
        }
        pollfd entry{state.EndedFd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeout);
        // The pipe reads as ended just after the exit code was stored.
        if (state.Ended.load()) return WAIT_OBJECT_0;
        if (ready < 0 && errno != EINTR) {
            SetLastError(ErrorOfErrno(errno));
            return WAIT_FAILED;
        }
        if (ready == 0 && timeout == 0) return WAIT_TIMEOUT;
    }
}

int ProcessExitDescriptor(HPROCESS hProcess) {
    return hProcess ? hProcess->State->EndedFd : -1;
}

BOOL CloseHandle(HPROCESS hProcess) {
    if (hProcess == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete hProcess;
    return TRUE;
}

std::vector<std::string> SplitCommandLine(const std::string& Parameters) {
    std::vector<std::string> arguments;
    const std::size_t n = Parameters.size();
    std::size_t i = 0;
    for (;;) {
        while (i < n && IsBlank(Parameters[i])) ++i;
        if (i >= n) break;
        std::string argument;
        bool quoted = false;
        while (i < n && (quoted || !IsBlank(Parameters[i]))) {
            const char c = Parameters[i];
            if (c == '\\') {
                std::size_t backslashes = 0;
                while (i < n && Parameters[i] == '\\') {
                    ++backslashes;
                    ++i;
                }
                if (i < n && Parameters[i] == '"') {
                    argument.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) {
                        argument += '"';
                        ++i;
                    }
                    // With an even count the quote opens or closes a quoted part, next round.
                } else {
                    argument.append(backslashes, '\\');
                }
            } else if (c == '"') {
                if (quoted && i + 1 < n && Parameters[i + 1] == '"') {
                    argument += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                argument += c;
                ++i;
            }
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

std::string UnquoteFileName(const std::string& FileName) {
    if (FileName.size() >= 2 && FileName.front() == '"' && FileName.back() == '"')
        return FileName.substr(1, FileName.size() - 2);
    return FileName;
}
