// The system's files through their handles: names are converted to UTF-16 at the call, and
// positioned reads and writes pass their offset with each call, so the handle's own position
// matters only to the sequential calls.
#include "platform/SysFile.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>

#include "platform/WinTypes.h"
#include "platform/windows/WideText.h"

namespace {

std::error_code LastSystemError() {
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

HANDLE AsHandle(void* AHandle) {
    return static_cast<HANDLE>(AHandle);
}

// Days from 1899-12-30 to 1601-01-01, where the system's file times begin.
constexpr double FileTimeEpochDays = -109205.0;
constexpr double FileTimeUnitsPerDay = 864000000000.0;  // 100-nanosecond units

}  // namespace

TSysFile::TSysFile(const std::string& AFileName, TAccess AAccess, TDisposition ADisposition) {
    const DWORD access = AAccess == TAccess::Read    ? GENERIC_READ
                         : AAccess == TAccess::Write ? GENERIC_WRITE
                                                     : GENERIC_READ | GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    switch (ADisposition) {
        case TDisposition::OpenExisting:
            break;
        case TDisposition::OpenAlways:
            disposition = OPEN_ALWAYS;
            break;
        case TDisposition::CreateAlways:
            // Emptying, not replacing: an existing file keeps its identity and attributes.
            disposition = OPEN_ALWAYS;
            break;
        case TDisposition::CreatePrivate:
            // CREATE_NEW fails on any existing name, a link included. Who may read the file is
            // the folder's affair on Windows: a new file takes the access rules of its folder,
            // which for the user's own folders are the user's alone.
            disposition = CREATE_NEW;
            break;
    }
    // Other openers may read, write and delete, as on POSIX: the engine's own locks say who
    // writes.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE handle = CreateFileW(Utf8ToWide(AFileName).c_str(), access, share, nullptr, disposition,
                                attributes, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        FError = LastSystemError();
        return;
    }
    FHandle = handle;
    if (ADisposition == TDisposition::CreateAlways && !SetSize(0)) Close();
}

TSysFile::~TSysFile() {
    Close();
}

TSysFile::TSysFile(TSysFile&& AOther) noexcept : FHandle(AOther.FHandle), FError(AOther.FError) {
    AOther.FHandle = INVALID_HANDLE_VALUE;
}

TSysFile& TSysFile::operator=(TSysFile&& AOther) noexcept {
    if (this != &AOther) {
        Close();
        FHandle = AOther.FHandle;
        FError = AOther.FError;
        AOther.FHandle = INVALID_HANDLE_VALUE;
    }
    return *this;
}

bool TSysFile::IsOpen() const {
    return AsHandle(FHandle) != INVALID_HANDLE_VALUE;
}

bool TSysFile::Close() {
    if (!IsOpen()) return true;
    HANDLE handle = AsHandle(FHandle);
    FHandle = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) || Fail();
}

bool TSysFile::NotFound() const {
    return FError.value() == ERROR_FILE_NOT_FOUND || FError.value() == ERROR_PATH_NOT_FOUND;
}

bool TSysFile::Fail() {
    FError = LastSystemError();
    return false;
}

namespace {

OVERLAPPED AtOffset(int64_t AOffset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(AOffset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(AOffset) >> 32);
    return at;
}

// One call moves at most this much, the largest a DWORD count can say in whole pages.
constexpr size_t MaxTransfer = 0x40000000;

}  // namespace

int64_t TSysFile::ReadAt(void* ABuffer, size_t ACount, int64_t AOffset) {
    OVERLAPPED at = AtOffset(AOffset);
    DWORD got = 0;
    if (!ReadFile(AsHandle(FHandle), ABuffer, static_cast<DWORD>(std::min(ACount, MaxTransfer)),
                  &got, &at)) {
        // Reading at or past the end is the end, not an error.
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        Fail();
        return -1;
    }
    return got;
}

bool TSysFile::WriteAllAt(const void* ABuffer, size_t ACount, int64_t AOffset) {
    return WriteFrom(ABuffer, ACount, AOffset);
}

int64_t TSysFile::Read(void* ABuffer, size_t ACount) {
    DWORD got = 0;
    if (!ReadFile(AsHandle(FHandle), ABuffer, static_cast<DWORD>(std::min(ACount, MaxTransfer)),
                  &got, nullptr)) {
        Fail();
        return -1;
    }
    return got;
}

bool TSysFile::WriteAll(const void* ABuffer, size_t ACount) {
    return WriteFrom(ABuffer, ACount, -1);
}

bool TSysFile::WriteFrom(const void* ABuffer, size_t ACount, int64_t AOffset) {
    const char* data = static_cast<const char*>(ABuffer);
    while (ACount > 0) {
        OVERLAPPED at = AtOffset(AOffset);
        DWORD put = 0;
        if (!WriteFile(AsHandle(FHandle), data, static_cast<DWORD>(std::min(ACount, MaxTransfer)),
                       &put, AOffset >= 0 ? &at : nullptr))
            return Fail();
        if (put == 0) {
            FError = std::make_error_code(std::errc::io_error);
            return false;
        }
        data += put;
        ACount -= put;
        if (AOffset >= 0) AOffset += put;
    }
    return true;
}

int64_t TSysFile::Size() {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(AsHandle(FHandle), &size)) {
        Fail();
        return -1;
    }
    return size.QuadPart;
}

bool TSysFile::IsRegularFile() {
    const DWORD type = GetFileType(AsHandle(FHandle));
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return Fail();
    return type == FILE_TYPE_DISK;
}

bool TSysFile::SetSize(int64_t ANewSize) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = ANewSize;
    return SetFileInformationByHandle(AsHandle(FHandle), FileEndOfFileInfo, &end, sizeof(end)) ||
           Fail();
}

bool TSysFile::Flush() {
    return FlushFileBuffers(AsHandle(FHandle)) || Fail();
}

// Windows has no flush of the content alone.
bool TSysFile::FlushData() {
    return Flush();
}

TSysFile::TLockResult TSysFile::TryLockExclusive(TLockKind AKind) {
    // Windows locks are mandatory: a lock on the data would keep the engine's own second handle
    // on the file from writing it. One byte far past any file's end is locked instead, which
    // only another lock of the same byte ever meets, as with an advisory lock; each kind of lock
    // has a byte of its own.
    OVERLAPPED marker{};
    marker.Offset = AKind == TLockKind::Download ? MAXDWORD : MAXDWORD - 1;
    marker.OffsetHigh = 0x7FFFFFFF;
    if (LockFileEx(AsHandle(FHandle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &marker))
        return TLockResult::Locked;
    const bool busy = GetLastError() == ERROR_LOCK_VIOLATION;
    Fail();
    return busy ? TLockResult::Busy : TLockResult::Failed;
}

bool TSysFile::SetTimes(TDateTime ATime) {
    const double units = (ATime - FileTimeEpochDays) * FileTimeUnitsPerDay;
    if (!std::isfinite(ATime) || units < 0 || units > 9.2e18) {
        FError = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    ULARGE_INTEGER value{};
    value.QuadPart = static_cast<ULONGLONG>(std::llround(units));
    FILETIME local{};
    local.dwLowDateTime = value.LowPart;
    local.dwHighDateTime = value.HighPart;
    // A local time as the system's UTC file time, by the time zone's rules for that date.
    SYSTEMTIME localFields{};
    SYSTEMTIME utcFields{};
    FILETIME utc{};
    if (!FileTimeToSystemTime(&local, &localFields) ||
        !TzSpecificLocalTimeToSystemTime(nullptr, &localFields, &utcFields) ||
        !SystemTimeToFileTime(&utcFields, &utc))
        return Fail();
    return SetFileTime(AsHandle(FHandle), &utc, &utc, &utc) || Fail();
}

int OpenReadDescriptor(const std::string& AFileName) {
    return _wopen(Utf8ToWide(AFileName).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

void CloseDescriptor(int AFd) {
    _close(AFd);
}

int64_t ReadDescriptorAt(int AFd, void* ABuffer, size_t ACount, int64_t AOffset) {
    const intptr_t handle = _get_osfhandle(AFd);
    if (handle == -1) {
        errno = EBADF;
        return -1;
    }
    // A read at an offset moves the handle's position on Windows: it is put back, so that the
    // descriptor's owner finds it where it left it.
    const int64_t position = _lseeki64(AFd, 0, SEEK_CUR);
    OVERLAPPED at = AtOffset(AOffset);
    DWORD got = 0;
    const BOOL read = ReadFile(reinterpret_cast<HANDLE>(handle), ABuffer,
                               static_cast<DWORD>(std::min(ACount, MaxTransfer)), &got, &at);
    const DWORD error = read ? ERROR_SUCCESS : GetLastError();
    if (position >= 0) _lseeki64(AFd, position, SEEK_SET);
    if (read) return got;
    if (error == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
}

std::string CreateUniqueFile(const std::string& APrefix, std::error_code& AError) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = APrefix + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(GetTickCount64() % 1000000) + "-" +
                                 std::to_string(counter.fetch_add(1));
        TSysFile file(name, TSysFile::TAccess::Write, TSysFile::TDisposition::CreatePrivate);
        if (file.IsOpen()) return name;
        if (file.Error().value() != ERROR_FILE_EXISTS) {
            AError = file.Error();
            return {};
        }
    }
    AError = std::make_error_code(std::errc::file_exists);
    return {};
}

bool RenameReplacingFile(const std::string& AFrom, const std::string& ATo,
                         std::error_code& AError) {
    // Write-through: the call returns once the rename is on disk.
    if (MoveFileExW(Utf8ToWide(AFrom).c_str(), Utf8ToWide(ATo).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    AError = LastSystemError();
    return false;
}

void RemoveFileIfExists(const std::string& AFileName) {
    DeleteFileW(Utf8ToWide(AFileName).c_str());
}
