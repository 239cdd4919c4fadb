/*
 * Reads up to AMaxSize + 1 bytes of a file into AText, returning false with errno kept when open
 * or read fails.
 */
#include "tools/downloader/FileStart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool ReadFileStart(const std::string& AFileName, size_t AMaxSize, std::string& AText) {
    const int fd = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The extra byte lets a caller see that the file is larger than AMaxSize.
    AText.assign(AMaxSize + 1, '\0');
    size_t size = 0;
    while (size < AText.size()) {
        const ssize_t count = ::read(fd, AText.data() + size, AText.size() - size);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            // close may change errno, so the read's error is saved and restored.
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (count == 0) break;
        size += static_cast<size_t>(count);
    }
    ::close(fd);
    // Trims the unfilled tail, which stays when the file ends early.
    AText.resize(size);
    return true;
}
