// A file of the system, opened by its UTF-8 name and closed with the object: the few file calls
// the engine makes (positioned and sequential reads and writes, size, flushing to disk, an
// exclusive lock, the modification time), on POSIX descriptors or on Windows file handles.
// A failed call returns false (or -1) and leaves its reason in Error().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "platform/DateTime.h"

class TSysFile {
  public:
    enum class TAccess { Read, Write, ReadWrite };
    enum class TDisposition {
        OpenExisting,  // fails when the file is missing
        OpenAlways,    // creates a missing file, keeps an existing one as it is
        CreateAlways,  // creates the file or empties an existing one
        // Creates a new file only readable by this user; fails when the name exists, even as
        // a link, so nothing is ever written through a link planted there.
        CreatePrivate,
    };

    TSysFile() = default;
    TSysFile(const std::string& AFileName, TAccess AAccess, TDisposition ADisposition);
    ~TSysFile();
    TSysFile(TSysFile&& AOther) noexcept;
    TSysFile& operator=(TSysFile&& AOther) noexcept;
    TSysFile(const TSysFile&) = delete;
    TSysFile& operator=(const TSysFile&) = delete;

    bool IsOpen() const;
    // Closes the file; false when the system reports that the last writes failed.
    bool Close();
    // The reason of the last failed call (or of the failed open).
    const std::error_code& Error() const { return FError; }
    // "The system's text for Error()".
    std::string ErrorText() const { return FError.message(); }
    // True when the open failed because the file does not exist.
    bool NotFound() const;

    // At most ACount bytes at AOffset; 0 at the end. The file's own position is not used (on
    // Windows it is moved, so positioned and sequential calls are not mixed on one file).
    int64_t ReadAt(void* ABuffer, size_t ACount, int64_t AOffset);
    // Every byte at AOffset, going on after short writes.
    bool WriteAllAt(const void* ABuffer, size_t ACount, int64_t AOffset);
    // Sequential reads and writes from the file's own position.
    int64_t Read(void* ABuffer, size_t ACount);
    bool WriteAll(const void* ABuffer, size_t ACount);

    // -1 when the size cannot be read.
    int64_t Size();
    bool IsRegularFile();
    // Cuts or extends the file; new bytes read as zeros.
    bool SetSize(int64_t ANewSize);
    // Waits until the file's content and facts are on disk; FlushData only the content (and
    // what is needed to read it back).
    bool Flush();
    bool FlushData();

    // An exclusive lock on the file, held until it is closed; Busy when another open of the file
    // holds the lock of the same kind. Like an advisory lock it meets only other locks: reads and
    // writes through other opens of the file go on. The two kinds never meet each other: a
    // download holds the first, a whole run of the command-line program the second.
    enum class TLockKind { Download, Run };
    enum class TLockResult { Locked, Busy, Failed };
    TLockResult TryLockExclusive(TLockKind AKind = TLockKind::Download);

    // Sets the file's times to the given local time: the last change and the last access, and on
    // Windows the creation too (Linux keeps no settable creation time). False also for a date
    // the system cannot represent.
    bool SetTimes(TDateTime ATime);

  private:
    bool Fail();
    // Every byte, at AOffset or (AOffset < 0) at the file's own position.
    bool WriteFrom(const void* ABuffer, size_t ACount, int64_t AOffset);

#ifdef _WIN32
    void* FHandle = reinterpret_cast<void*>(-1);  // INVALID_HANDLE_VALUE
#else
    int FHandle = -1;
#endif
    std::error_code FError;
};

// A file descriptor of the C library open for reading, for the calls that take one; a link at the
// name is not followed on Linux. -1 with errno set when the file cannot be opened.
int OpenReadDescriptor(const std::string& AFileName);
void CloseDescriptor(int AFd);
// At most ACount bytes at AOffset of a descriptor, whose own position stays where it was; 0 at
// the end, -1 with errno set on failure.
int64_t ReadDescriptorAt(int AFd, void* ABuffer, size_t ACount, int64_t AOffset);

// A new, empty file only this user may read, named APrefix followed by characters that make the
// name unused; its name, or an empty text with the reason in AError.
std::string CreateUniqueFile(const std::string& APrefix, std::error_code& AError);

// Renames AFrom to ATo, replacing a file of that name (a link there is replaced, not followed);
// after it returns, the rename itself is on disk as far as the system can promise.
bool RenameReplacingFile(const std::string& AFrom, const std::string& ATo, std::error_code& AError);
// Removes a file; a missing file is no error.
void RemoveFileIfExists(const std::string& AFileName);
