/*
 * Implements TSysFile on POSIX descriptors. Its methods wrap single system calls, or loops that
 * retry one, and on failure they store errno in FError through Fail for Error() to report. The
 * object owns its descriptor: it closes it in Close or the destructor and hands it over on a move,
 * leaving -1 behind. SetTimes converts its date through DateTimeToTime, which computes the
 * calendar fields itself and lets mktime apply the local zone. The free functions at the end
 * report through errno or an error_code argument instead.
 */
#include "platform/SysFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/FileUtils.h"

namespace {

// Wraps errno in the generic category, so comparisons with std::errc (as in NotFound) work and
// message() gives the C library's text. It must run right after the failing call, before anything
// else can change errno.
std::error_code LastSystemError() {
    return std::error_code(errno, std::generic_category());
}

// A local date-time (days since 1899-12-30 00:00) as the system's time: the calendar fields are
// computed here and the local time zone is applied by mktime.
bool DateTimeToTime(TDateTime ADate, struct timespec& AResult) {
    // A NaN or infinite date has no calendar day, and the integer casts below cannot take it.
    if (!std::isfinite(ADate)) return false;
    // Using floor rather than truncation keeps the fraction in [0, 1) for negative dates too:
    // -0.25 gives day -1 at 18:00.
    const double wholeDays = std::floor(ADate);
    int64_t msOfDay = std::llround((ADate - wholeDays) * 86400000.0);
    int64_t days = static_cast<int64_t>(wholeDays) - 25569;  // days since 1970-01-01
    // Rounding to the millisecond can reach a full day: a fraction of 0.9999999999 rounds to
    // 86400000 ms, which becomes 00:00 of the next day.
    if (msOfDay >= 86400000) {
        msOfDay -= 86400000;
        ++days;
    }
    // Civil date from a day number (proleptic Gregorian calendar).
    const int64_t z = days + 719468;
    // 146097 is the number of days in 400 Gregorian years; subtracting 146096 first makes the
    // division round a negative z down, so doe stays in 0 to 146096. Example: ADate 25569.5 gives
    // days 0, z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1, month 1, year 1970,
    // that is 1970-01-01 at 12:00.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    std::tm fields{};
    fields.tm_year = static_cast<int>(year - 1900);
    fields.tm_mon = static_cast<int>(month - 1);
    fields.tm_mday = static_cast<int>(day);
    fields.tm_hour = static_cast<int>(msOfDay / 3600000);
    fields.tm_min = static_cast<int>(msOfDay / 60000 % 60);
    fields.tm_sec = static_cast<int>(msOfDay / 1000 % 60);
    fields.tm_isdst = -1;
    const time_t seconds = std::mktime(&fields);
    // -1 is both mktime's failure value and a real time one second before 1970 UTC. It is
    // therefore taken as a failure only when the fields mktime normalised are not in 1969.
    if (seconds == static_cast<time_t>(-1) && fields.tm_year != 69) return false;
    AResult.tv_sec = seconds;
    AResult.tv_nsec = static_cast<long>(msOfDay % 1000) * 1000000L;
    return true;
}

}  // namespace

TSysFile::TSysFile(const std::string& AFileName, TAccess AAccess, TDisposition ADisposition) {
    int flags = O_CLOEXEC;
    flags |= AAccess == TAccess::Read ? O_RDONLY : AAccess == TAccess::Write ? O_WRONLY : O_RDWR;
    mode_t mode = 0666;
    switch (ADisposition) {
        case TDisposition::OpenExisting:
            break;
        case TDisposition::OpenAlways:
            flags |= O_CREAT;
            break;
        case TDisposition::CreateAlways:
            flags |= O_CREAT | O_TRUNC;
            break;
        case TDisposition::CreatePrivate:
            // O_EXCL fails on any existing name and O_NOFOLLOW on a link. The mode 0600, reduced
            // by the umask, applies only to a file that this open creates.
            flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
            mode = 0600;
            break;
    }
    FHandle = ::open(AFileName.c_str(), flags, mode);
    if (FHandle < 0) FError = LastSystemError();
}

TSysFile::~TSysFile() {
    Close();
}

TSysFile::TSysFile(TSysFile&& AOther) noexcept : FHandle(AOther.FHandle), FError(AOther.FError) {
    AOther.FHandle = -1;
}

TSysFile& TSysFile::operator=(TSysFile&& AOther) noexcept {
    if (this != &AOther) {
        Close();
        FHandle = AOther.FHandle;
        FError = AOther.FError;
        AOther.FHandle = -1;
    }
    return *this;
}

bool TSysFile::IsOpen() const {
    return FHandle >= 0;
}

bool TSysFile::Close() {
    if (FHandle < 0) return true;
    const int handle = FHandle;
    // FHandle is cleared before close, so a failing close is never retried and a second Close
    // returns true.
    FHandle = -1;
    if (::close(handle) == 0) return true;
    return Fail();
}

bool TSysFile::NotFound() const {
    return FError == std::errc::no_such_file_or_directory;
}

bool TSysFile::Fail() {
    FError = LastSystemError();
    return false;
}

int64_t TSysFile::ReadAt(void* ABuffer, size_t ACount, int64_t AOffset) {
    ssize_t n;
    do {
        n = ::pread(FHandle, ABuffer, ACount, static_cast<off_t>(AOffset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) Fail();
    return n;
}

bool TSysFile::WriteAllAt(const void* ABuffer, size_t ACount, int64_t AOffset) {
    return WriteFrom(ABuffer, ACount, AOffset);
}

int64_t TSysFile::Read(void* ABuffer, size_t ACount) {
    ssize_t n;
    do {
        n = ::read(FHandle, ABuffer, ACount);
    } while (n < 0 && errno == EINTR);
    if (n < 0) Fail();
    return n;
}

bool TSysFile::WriteAll(const void* ABuffer, size_t ACount) {
    return WriteFrom(ABuffer, ACount, -1);
}

bool TSysFile::WriteFrom(const void* ABuffer, size_t ACount, int64_t AOffset) {
    const char* data = static_cast<const char*>(ABuffer);
    // A write may be cut short by a signal or a nearly full disk: go on until all is written or
    // the system reports why it cannot.
    while (ACount > 0) {
        const ssize_t n = AOffset >= 0
                              ? ::pwrite(FHandle, data, ACount, static_cast<off_t>(AOffset))
                              : ::write(FHandle, data, ACount);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail();
        // A write of zero bytes sets no errno and would loop forever, so it is reported as an
        // input or output error.
        if (n == 0) {
            FError = std::make_error_code(std::errc::io_error);
            return false;
        }
        data += n;
        ACount -= static_cast<size_t>(n);
        if (AOffset >= 0) AOffset += n;
    }
    return true;
}

int64_t TSysFile::Size() {
    struct stat st {};
    if (::fstat(FHandle, &st) != 0) {
        Fail();
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

bool TSysFile::IsRegularFile() {
    struct stat st {};
    if (::fstat(FHandle, &st) != 0) return Fail();
    return S_ISREG(st.st_mode);
}

bool TSysFile::SetSize(int64_t ANewSize) {
    // Fail always returns false, so the expression is true on success and false with the reason
    // stored.
    return ::ftruncate(FHandle, static_cast<off_t>(ANewSize)) == 0 || Fail();
}

bool TSysFile::Flush() {
    return ::fsync(FHandle) == 0 || Fail();
}

bool TSysFile::FlushData() {
    return ::fdatasync(FHandle) == 0 || Fail();
}

TSysFile::TLockResult TSysFile::TryLockExclusive(TLockKind AKind) {
    bool locked;
    if (AKind == TLockKind::Download) {
        locked = ::flock(FHandle, LOCK_EX | LOCK_NB) == 0;
    } else {
        // An open-file-description lock: a kind of its own, which flock never meets.
        struct flock whole {};
        // A zeroed struct has l_start 0 and l_len 0, which covers the whole file however it grows,
        // and l_pid 0, which F_OFD_SETLK requires.
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        locked = ::fcntl(FHandle, F_OFD_SETLK, &whole) == 0;
    }
    if (locked) return TLockResult::Locked;
    // flock reports a held lock as EWOULDBLOCK, and fcntl as EAGAIN or EACCES. errno is read here,
    // before anything else can change it.
    const bool busy = errno == EWOULDBLOCK || errno == EAGAIN || errno == EACCES;
    Fail();
    return busy ? TLockResult::Busy : TLockResult::Failed;
}

bool TSysFile::SetTimes(TDateTime ATime) {
    struct timespec times[2];
    if (!DateTimeToTime(ATime, times[0])) {
        FError = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    times[1] = times[0];
    return ::futimens(FHandle, times) == 0 || Fail();
}

int OpenReadDescriptor(const std::string& AFileName) {
    return ::open(AFileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

void CloseDescriptor(int AFd) {
    ::close(AFd);
}

int64_t ReadDescriptorAt(int AFd, void* ABuffer, size_t ACount, int64_t AOffset) {
    ssize_t n;
    do {
        n = ::pread(AFd, ABuffer, ACount, static_cast<off_t>(AOffset));
    } while (n < 0 && errno == EINTR);
    return n;
}

std::string CreateUniqueFile(const std::string& APrefix, std::error_code& AError) {
    std::string name = APrefix + "XXXXXX";
    // mkstemp replaces the six X in place (name.data() is writable) and creates the file for this
    // user only. The file is closed at once and only its name is returned.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        AError = LastSystemError();
        return {};
    }
    ::close(fd);
    return name;
}

bool RenameReplacingFile(const std::string& AFrom, const std::string& ATo,
                         std::error_code& AError) {
    // rename never follows a link at the destination: it replaces the link itself.
    if (std::rename(AFrom.c_str(), ATo.c_str()) != 0) {
        AError = LastSystemError();
        return false;
    }
    // The rename itself lasts only once the folder is on disk.
    std::string folder = ExtractFileDir(ATo);
    if (folder.empty()) folder = ".";
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure to open or flush the folder is not reported: the rename has already happened, and
    // the call returns true.
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return true;
}

void RemoveFileIfExists(const std::string& AFileName) {
    // The result of std::remove is not checked, so no outcome of the call is reported.
    std::remove(AFileName.c_str());
}
