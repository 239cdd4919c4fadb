#include "engine/component/clGzipDecoder.h"

#include <zlib.h>

#include <memory>
#include <new>

#include "platform/Exception.h"
#include "platform/SysFile.h"

namespace {

constexpr size_t BufferSize = 64 * 1024;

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

}  // namespace

TclGzipResult DecodeGzipFile(const std::string& SourceFile, const std::string& DestFile) {
    TSysFile Source(SourceFile, TSysFile::TAccess::Read, TSysFile::TDisposition::OpenExisting);
    if (!Source.IsOpen())
        throw Exception("Cannot open file \"" + SourceFile + "\". " + Source.ErrorText());
    TSysFile Dest(DestFile, TSysFile::TAccess::Write, TSysFile::TDisposition::CreateAlways);
    if (!Dest.IsOpen())
        throw Exception("Cannot create file \"" + DestFile + "\". " + Dest.ErrorText());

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
            const int64_t Got = Source.Read(In.get(), BufferSize);
            if (Got < 0)
                throw Exception("Cannot read file \"" + SourceFile + "\". " + Source.ErrorText());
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
            if (!Dest.WriteAll(Out.get(), BufferSize - Z.avail_out))
                throw Exception("Cannot write to file \"" + DestFile + "\". " + Dest.ErrorText());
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
    // Closed here, so that a failure to flush is seen.
    if (!Dest.Close())
        throw Exception("Cannot write to file \"" + DestFile + "\". " + Dest.ErrorText());
    return Result;
}
