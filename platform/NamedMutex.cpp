#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/FileUtils.h"
#include "platform/LastError.h"

namespace {

DWORD ErrnoToError(int error) {
    switch (error) {
        case ENOENT:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case ELOOP:
            return ERROR_ACCESS_DENIED;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_INVALID_HANDLE;
    }
}

}  // namespace

std::string NamedMutex::LockFileName(const std::string& name) {
    std::string file = name;
    for (char& c : file)
        if (c == PathDelim) c = '_';
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDir != nullptr && *runtimeDir != '\0' && DirectoryExists(runtimeDir))
        return WithTrailingPathDelimiter(runtimeDir) + file + ".lock";
    // The temp folder is shared by all users: the user id keeps one user's mutex from another's.
    return WithTrailingPathDelimiter(GetTempFolder()) + file + "-" + std::to_string(::geteuid()) +
           ".lock";
}

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name, bool initialOwner) {
    const std::string fileName = LockFileName(name);
    const int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        SetLastError(ErrnoToError(errno));
        return nullptr;
    }
    // A lock file that another user made could be held by that user to lock us out; refuse it.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::unique_ptr<NamedMutex> mutex(new NamedMutex(fd));
    if (initialOwner) mutex->TryLock();
    SetLastError(ERROR_SUCCESS);
    return mutex;
}

NamedMutex::~NamedMutex() {
    ::close(FFile);
}

bool NamedMutex::TryLock() {
    if (!FOwned) FOwned = ::flock(FFile, LOCK_EX | LOCK_NB) == 0;
    return FOwned;
}

bool NamedMutex::Wait(DWORD timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // flock has no time-out of its own; a short poll is plenty for a lock held by whole programs.
    while (!TryLock()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
