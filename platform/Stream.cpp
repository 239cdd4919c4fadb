#include "platform/Stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

void TStream::SetPosition(int64_t Value) {
    if (Value < 0) throw EStreamError("Stream position cannot be negative");
    FPosition = Value;
}

void TStream::WriteBuffer(const void* Buffer, int32_t Count) {
    if (Count > 0 && Write(Buffer, Count) != Count) throw EStreamError("Stream write error");
}

void TMemoryStream::SetSize(int64_t NewSize) {
    if (NewSize < 0) throw EStreamError("Stream size cannot be negative");
    FData.resize(static_cast<size_t>(NewSize));
}

int32_t TMemoryStream::Read(void* Buffer, int32_t Count) {
    if (Count <= 0 || FPosition >= Size()) return 0;
    const auto n = static_cast<int32_t>(std::min<int64_t>(Count, Size() - FPosition));
    std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

int32_t TMemoryStream::Write(const void* Buffer, int32_t Count) {
    if (Count <= 0) return 0;
    const int64_t end = FPosition + Count;
    if (end > Size()) FData.resize(static_cast<size_t>(end));
    std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition = end;
    return Count;
}

namespace {

[[noreturn]] void RaiseFileError(const char* what, const std::string& fileName, int error) {
    throw EStreamError(std::string(what) + " " + fileName + ". " + std::strerror(error));
}

}  // namespace

TFileStream::TFileStream(const std::string& FileName, uint16_t Mode) : FFileName(FileName) {
    if (Mode == fmCreate) {
        FHandle = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (FHandle < 0) RaiseFileError("Cannot create file", FileName, errno);
        return;
    }
    int flags = O_RDONLY;
    if ((Mode & 3) == fmOpenWrite) flags = O_WRONLY;
    if ((Mode & 3) == fmOpenReadWrite) flags = O_RDWR;
    FHandle = ::open(FileName.c_str(), flags | O_CLOEXEC);
    if (FHandle < 0) RaiseFileError("Cannot open file", FileName, errno);
}

TFileStream::~TFileStream() {
    if (FHandle >= 0) ::close(FHandle);
}

int64_t TFileStream::Size() const {
    struct stat st {};
    if (::fstat(FHandle, &st) != 0) RaiseFileError("Cannot read the size of", FFileName, errno);
    return static_cast<int64_t>(st.st_size);
}

void TFileStream::SetSize(int64_t NewSize) {
    if (NewSize < 0) throw EStreamError("Stream size cannot be negative");
    if (::ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0)
        RaiseFileError("Cannot change the size of", FFileName, errno);
}

int32_t TFileStream::Read(void* Buffer, int32_t Count) {
    if (Count <= 0) return 0;
    ssize_t n;
    do {
        n = ::pread(FHandle, Buffer, static_cast<size_t>(Count), static_cast<off_t>(FPosition));
    } while (n < 0 && errno == EINTR);
    if (n < 0) RaiseFileError("Cannot read from", FFileName, errno);
    FPosition += n;
    return static_cast<int32_t>(n);
}

int32_t TFileStream::Write(const void* Buffer, int32_t Count) {
    int32_t done = 0;
    const char* data = static_cast<const char*>(Buffer);
    // A write may be cut short by a signal or a nearly full disk: go on until all is written or
    // the system reports why it cannot.
    while (done < Count) {
        const ssize_t n = ::pwrite(FHandle, data + done, static_cast<size_t>(Count - done),
                                   static_cast<off_t>(FPosition));
        if (n < 0) {
            if (errno == EINTR) continue;
            RaiseFileError("Cannot write to", FFileName, errno);
        }
        if (n == 0) break;
        done += static_cast<int32_t>(n);
        FPosition += n;
    }
    return done;
}
