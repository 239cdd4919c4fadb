#include "tools/signing/SigningFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>

#include <random>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/FileUtils.h"
#include "platform/SysFile.h"
#include "tools/signing/SigningKey.h"

namespace {

[[noreturn]] void Fail(const std::string& AFileName, const std::string& AWhat) {
    throw ESigningError(AFileName + ": " + AWhat + ": " + std::strerror(errno));
}

#ifdef _WIN32
// Windows has no file modes: a new file gets the access rules that its folder passes on, which in
// a user's own folders keep other users out. A mode is not applied there, so a private key is as
// private as the folder it is written to, and no more.
int CreateExclusive(const std::string& AFileName, mode_t) {
    return ::_wopen(NativePath(AFileName).c_str(),
                    _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}

bool SetMode(int, mode_t) {
    return true;
}

bool Sync(int AFd) {
    return ::_commit(AFd) == 0;
}

// A new file with a name made of AFileName and a random suffix; AFileName receives the name.
int CreateTemporary(std::string& AFileName) {
    std::random_device random;
    const std::string base = AFileName + ".";
    for (int tries = 0; tries < 100; ++tries) {
        AFileName = base + std::to_string(random());
        const int fd = CreateExclusive(AFileName, 0);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

#else
int CreateExclusive(const std::string& AFileName, mode_t AMode) {
    return ::open(AFileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, AMode);
}

bool SetMode(int AFd, mode_t AMode) {
    return ::fchmod(AFd, AMode) == 0;
}

bool Sync(int AFd) {
    return ::fsync(AFd) == 0;
}

int CreateTemporary(std::string& AFileName) {
    AFileName += ".XXXXXX";
    return ::mkostemp(AFileName.data(), O_CLOEXEC);
}

#endif

// Replaces ATo whole (through the platform, which also puts the rename on disk); false with errno
// set on failure.
bool RenameOver(const std::string& AFrom, const std::string& ATo) {
    std::error_code error;
    if (RenameReplacingFile(AFrom, ATo, error)) return true;
#ifdef _WIN32
    errno = error.value() == ERROR_ACCESS_DENIED || error.value() == ERROR_SHARING_VIOLATION
                ? EACCES
                : EIO;
#else
    errno = error.value();
#endif
    return false;
}

// Writes all of AText, flushes it to disk and closes AFd (also on failure); false with errno set
// when any step fails.
bool WriteAndClose(int AFd, const std::string& AText, mode_t AMode) {
    bool ok = SetMode(AFd, AMode);
    for (size_t done = 0; ok && done < AText.size();) {
        const size_t chunk = std::min<size_t>(AText.size() - done, 1 << 30);
        const auto count = ::write(AFd, AText.data() + done, chunk);
        if (count < 0 && errno == EINTR) continue;
        ok = count > 0;
        if (ok) done += static_cast<size_t>(count);
    }
    ok = ok && Sync(AFd);
    const int savedErrno = errno;
    if (::close(AFd) != 0 && ok) return false;
    errno = savedErrno;
    return ok;
}

}  // namespace

std::filesystem::path NativePath(const std::string& AFileName) {
#ifdef _WIN32
    try {
        return std::filesystem::path(std::u8string(AFileName.begin(), AFileName.end()));
    } catch (const std::exception&) {
        throw ESigningError(AFileName + ": not a UTF-8 file name");
    }
#else
    return AFileName;
#endif
}

int OpenForReading(const std::string& AFileName) {
#ifdef _WIN32
    return ::_wopen(NativePath(AFileName).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
    return ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

std::string ReadFileStart(const std::string& AFileName, size_t AMaxSize) {
    std::string text;
    if (!::ReadFileStart(AFileName, AMaxSize, text)) Fail(AFileName, "cannot read");
    return text;
}

void WriteNewFile(const std::string& AFileName, const std::string& AText, mode_t AMode) {
    const int fd = CreateExclusive(AFileName, AMode);
    if (fd < 0 && errno == EEXIST) throw ESigningError(AFileName + ": exists; not replaced");
    if (fd < 0) Fail(AFileName, "cannot create");
    if (!WriteAndClose(fd, AText, AMode)) {
        const int savedErrno = errno;
        RemoveFileIfExists(AFileName);
        errno = savedErrno;
        Fail(AFileName, "cannot write");
    }
}

void ReplaceFileWhole(const std::string& AFileName, const std::string& AText, mode_t AMode) {
    std::string temporary = AFileName;
    const int fd = CreateTemporary(temporary);
    if (fd < 0) Fail(temporary, "cannot create");
    if (!WriteAndClose(fd, AText, AMode) || !RenameOver(temporary, AFileName)) {
        const int savedErrno = errno;
        RemoveFileIfExists(temporary);
        errno = savedErrno;
        Fail(AFileName, "cannot write");
    }
}
