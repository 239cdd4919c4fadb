// Byte streams with a position, in the shape the download engine writes its data: an abstract
// stream, one held in memory and one on a file. Errors raise EStreamError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/SysFile.h"

class EStreamError : public Exception {
  public:
    using Exception::Exception;
};

class TStream {
  public:
    TStream() = default;
    virtual ~TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    virtual int64_t Size() const = 0;
    // Cuts or extends the stream; new bytes read as zeros. The position stays where it is.
    virtual void SetSize(int64_t NewSize) = 0;
    int64_t Position() const { return FPosition; }
    // Any position from 0 on; a write beyond the end extends the stream.
    void SetPosition(int64_t Value);

    // Read at most Count bytes at the position and advance it; returns the number read.
    virtual int32_t Read(void* Buffer, int32_t Count) = 0;
    // Writes Count bytes at the position and advances it; returns the number written.
    virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
    // As Write, but a short write raises EStreamError.
    void WriteBuffer(const void* Buffer, int32_t Count);

  protected:
    int64_t FPosition = 0;
};

class TMemoryStream : public TStream {
  public:
    int64_t Size() const override { return static_cast<int64_t>(FData.size()); }
    void SetSize(int64_t NewSize) override;
    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Write(const void* Buffer, int32_t Count) override;

    const char* Memory() const { return FData.data(); }

  private:
    std::vector<char> FData;
};

// File open modes: create (or empty) the file, or open an existing one.
constexpr uint16_t fmCreate = 0xFF00;
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;

class TFileStream : public TStream {
  public:
    // Raises EStreamError with the file name and the system's reason when the file cannot be
    // created or opened.
    TFileStream(const std::string& FileName, uint16_t Mode);
    ~TFileStream() override;

    int64_t Size() const override;
    void SetSize(int64_t NewSize) override;
    // Positioned reads and writes: the file's own offset is never used, so nothing but the
    // stream's own position matters.
    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Write(const void* Buffer, int32_t Count) override;

    const std::string& FileName() const { return FFileName; }

  private:
    std::string FFileName;
    // Mutable: the size is read through the system's handle, which a const stream keeps.
    mutable TSysFile FFile;
};
