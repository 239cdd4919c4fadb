#include "engine/component/clGzipDecoder.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/Exception.h"

namespace {

constexpr size_t BufferSize = 64 * 1024;

class TFileHandle {
  public:
    explicit TFileHandle(int Fd) : FFd(Fd) {}
    ~TFileHandle() {
        if (FFd >= 0) close(FFd);
    }
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    int Fd() const { return FFd; }
    // Closes now, so that a failure to flush is seen; false on failure.
    bool Close() {
        int Fd = FFd;
        FFd = -1;
        return close(Fd) == 0;
    }

  private:
    int FFd;
};

class TInflater {
  public:
    TInflater() {
        // 16 + 15: gzip framing only, with the largest window.
        int Ret = inflateInit2(&FStream, 16 + MAX_WBITS);
        if (Ret == Z_MEM_ERROR) throw std::bad_alloc();
        if (Ret != Z_OK) throw Exception("The gzip decoder cannot be initialised");
        WatchHeader();
    }
    ~TInflater() { inflateEnd(&FStream); }
    TInflater(const TInflater&) = delete;
    TInflater& operator=(const TInflater&) = delete;

    z_stream& Stream() { return FStream; }
    // Starts the next member; what is left in the input stays.
    void Reset() {
        inflateReset(&FStream);
        WatchHeader();
    }
    // True once the current member's header has been read whole.
    bool HeaderDone() const { return FHeader.done == 1; }

  private:
    void WatchHeader() {
        FHeader = gz_header{};
        inflateGetHeader(&FStream, &FHeader);
    }

    z_stream FStream{};
    gz_header FHeader{};
};

std::string SystemText() {
    return std::strerror(errno);
}

void WriteAll(int Fd, const unsigned char* Data, size_t Size, const std::string& FileName) {
    while (Size > 0) {
        ssize_t Put = write(Fd, Data, Size);
        if (Put < 0 && errno == EINTR) continue;
        if (Put <= 0) {
            if (Put == 0) errno = EIO;
            throw Exception("Cannot write to file \"" + FileName + "\". " + SystemText());
        }
        Data += Put;
        Size -= static_cast<size_t>(Put);
    }
}

}  // namespace

TclGzipResult DecodeGzipFile(const std::string& SourceFile, const std::string& DestFile) {
    TFileHandle Source(open(SourceFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (Source.Fd() < 0)
        throw Exception("Cannot open file \"" + SourceFile + "\". " + SystemText());
    TFileHandle Dest(open(DestFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (Dest.Fd() < 0) throw Exception("Cannot create file \"" + DestFile + "\". " + SystemText());

    std::unique_ptr<unsigned char[]> In(new unsigned char[BufferSize]);
    std::unique_ptr<unsigned char[]> Out(new unsigned char[BufferSize]);
    TInflater Inflater;
    z_stream& Z = Inflater.Stream();

    TclGzipResult Result = TclGzipResult::Truncated;  // an empty input holds no member at all
    bool InMember = false;
    int Members = 0;
    bool Stop = false;
    while (!Stop) {
        if (Z.avail_in == 0) {
            ssize_t Got = read(Source.Fd(), In.get(), BufferSize);
            if (Got < 0 && errno == EINTR) continue;
            if (Got < 0)
                throw Exception("Cannot read file \"" + SourceFile + "\". " + SystemText());
            if (Got == 0) break;
            Z.next_in = In.get();
            Z.avail_in = static_cast<uInt>(Got);
        }
        if (!InMember) {
            // The decoder waits for two bytes before it judges a header; a first byte that
            // cannot start one settles it at once, also when it is the last byte there is.
            if (Z.next_in[0] != 0x1f) {
                Result = Members == 0 ? TclGzipResult::NotGzip : TclGzipResult::Corrupt;
                break;
            }
            // More input after a complete member: it must be the next member.
            if (Members > 0) Inflater.Reset();
            InMember = true;
            Result = TclGzipResult::Truncated;
        }
        // Drain the output until the decoder needs more input or the member ends.
        do {
            Z.next_out = Out.get();
            Z.avail_out = BufferSize;
            int Ret = inflate(&Z, Z_NO_FLUSH);
            WriteAll(Dest.Fd(), Out.get(), BufferSize - Z.avail_out, DestFile);
            if (Ret == Z_STREAM_END) {
                ++Members;
                InMember = false;
                Result = TclGzipResult::Complete;
                break;
            }
            if (Ret == Z_MEM_ERROR) throw std::bad_alloc();
            if (Ret != Z_OK && Ret != Z_BUF_ERROR) {
                // A header that does not parse at the very start means the input is no gzip
                // data at all; anywhere later it is damage or trailing garbage.
                Result = (Members == 0 && !Inflater.HeaderDone()) ? TclGzipResult::NotGzip
                                                                  : TclGzipResult::Corrupt;
                Stop = true;
                break;
            }
        } while (Z.avail_out == 0);
    }
    if (!Dest.Close())
        throw Exception("Cannot write to file \"" + DestFile + "\". " + SystemText());
    return Result;
}
