#include "tools/signing/SigningFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/FileUtils.h"
#include "tools/signing/SigningKey.h"

namespace {

[[noreturn]] void Fail(const std::string& AFileName, const std::string& AWhat) {
    throw ESigningError(AFileName + ": " + AWhat + ": " + std::strerror(errno));
}

// Writes all of AText, flushes it to disk and closes AFd (also on failure); false with errno set
// when any step fails.
bool WriteAndClose(int AFd, const std::string& AText, mode_t AMode) {
    bool ok = ::fchmod(AFd, AMode) == 0;
    for (size_t done = 0; ok && done < AText.size();) {
        const ssize_t count = ::write(AFd, AText.data() + done, AText.size() - done);
        if (count < 0 && errno == EINTR) continue;
        ok = count > 0;
        if (ok) done += static_cast<size_t>(count);
    }
    ok = ok && ::fsync(AFd) == 0;
    const int savedErrno = errno;
    if (::close(AFd) != 0 && ok) return false;
    errno = savedErrno;
    return ok;
}

}  // namespace

std::string ReadFileStart(const std::string& AFileName, size_t AMaxSize) {
    std::string text;
    if (!::ReadFileStart(AFileName, AMaxSize, text)) Fail(AFileName, "cannot read");
    return text;
}

void WriteNewFile(const std::string& AFileName, const std::string& AText, mode_t AMode) {
    const int fd =
        ::open(AFileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, AMode);
    if (fd < 0 && errno == EEXIST) throw ESigningError(AFileName + ": exists; not replaced");
    if (fd < 0) Fail(AFileName, "cannot create");
    if (!WriteAndClose(fd, AText, AMode)) {
        const int savedErrno = errno;
        ::unlink(AFileName.c_str());
        errno = savedErrno;
        Fail(AFileName, "cannot write");
    }
}

void ReplaceFile(const std::string& AFileName, const std::string& AText, mode_t AMode) {
    std::string temporary = AFileName + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) Fail(temporary, "cannot create");
    if (!WriteAndClose(fd, AText, AMode) || ::rename(temporary.c_str(), AFileName.c_str()) != 0) {
        const int savedErrno = errno;
        ::unlink(temporary.c_str());
        errno = savedErrno;
        Fail(AFileName, "cannot write");
    }
}
