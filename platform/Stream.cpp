/*
 * Keeps the position in the base class and moves it by what each read or write handles. The memory
 * stream reads and writes its byte vector at that position, growing it on writes. The file stream
 * passes the position to positioned reads and writes of its TSysFile, and any failure there raises
 * EStreamError naming the file and the system's reason.
 */
#include "platform/Stream.h"

#include <algorithm>
#include <cstring>

void TStream::SetPosition(int64_t Value) {
    if (Value < 0) throw EStreamError("Stream position cannot be negative");
    FPosition = Value;
}

void TStream::WriteBuffer(const void* Buffer, int32_t Count) {
    // A Count of zero or less writes nothing and raises nothing.
    if (Count > 0 && Write(Buffer, Count) != Count) throw EStreamError("Stream write error");
}

void TMemoryStream::SetSize(int64_t NewSize) {
    if (NewSize < 0) throw EStreamError("Stream size cannot be negative");
    FData.resize(static_cast<size_t>(NewSize));
}

int32_t TMemoryStream::Read(void* Buffer, int32_t Count) {
    // Example: size 10, position 8, Count 5 gives n = 2, and the position ends at 10.
    if (Count <= 0 || FPosition >= Size()) return 0;
    const auto n = static_cast<int32_t>(std::min<int64_t>(Count, Size() - FPosition));
    std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

int32_t TMemoryStream::Write(const void* Buffer, int32_t Count) {
    if (Count <= 0) return 0;
    // A position set past the end leaves a gap that resize fills with zeros: size 4, position 6,
    // Count 2 gives size 8 with bytes 4 and 5 zero.
    const int64_t end = FPosition + Count;
    if (end > Size()) FData.resize(static_cast<size_t>(end));
    std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition = end;
    return Count;
}

namespace {

[[noreturn]] void RaiseFileError(const char* what, const std::string& fileName,
                                 const TSysFile& file) {
    throw EStreamError(std::string(what) + " " + fileName + ". " + file.ErrorText());
}

}  // namespace

TFileStream::TFileStream(const std::string& FileName, uint16_t Mode) : FFileName(FileName) {
    // Checked first because fmCreate & 3 is 0, which would otherwise read as fmOpenRead.
    if (Mode == fmCreate) {
        FFile =
            TSysFile(FileName, TSysFile::TAccess::ReadWrite, TSysFile::TDisposition::CreateAlways);
        if (!FFile.IsOpen()) RaiseFileError("Cannot create file", FileName, FFile);
        return;
    }
    TSysFile::TAccess access = TSysFile::TAccess::Read;
    // Only the low two bits choose the access; a value of 3 there stays Read.
    if ((Mode & 3) == fmOpenWrite) access = TSysFile::TAccess::Write;
    if ((Mode & 3) == fmOpenReadWrite) access = TSysFile::TAccess::ReadWrite;
    FFile = TSysFile(FileName, access, TSysFile::TDisposition::OpenExisting);
    if (!FFile.IsOpen()) RaiseFileError("Cannot open file", FileName, FFile);
}

TFileStream::~TFileStream() = default;

int64_t TFileStream::Size() const {
    const int64_t size = FFile.Size();
    if (size < 0) RaiseFileError("Cannot read the size of", FFileName, FFile);
    return size;
}

void TFileStream::SetSize(int64_t NewSize) {
    if (NewSize < 0) throw EStreamError("Stream size cannot be negative");
    if (!FFile.SetSize(NewSize)) RaiseFileError("Cannot change the size of", FFileName, FFile);
}

int32_t TFileStream::Read(void* Buffer, int32_t Count) {
    if (Count <= 0) return 0;
    // At the end of the file ReadAt may return fewer than Count bytes, and the position moves only
    // by that many.
    const int64_t n = FFile.ReadAt(Buffer, static_cast<size_t>(Count), FPosition);
    if (n < 0) RaiseFileError("Cannot read from", FFileName, FFile);
    FPosition += n;
    return static_cast<int32_t>(n);
}

int32_t TFileStream::Write(const void* Buffer, int32_t Count) {
    if (Count <= 0) return 0;
    if (!FFile.WriteAllAt(Buffer, static_cast<size_t>(Count), FPosition))
        RaiseFileError("Cannot write to", FFileName, FFile);
    FPosition += Count;
    return Count;
}
