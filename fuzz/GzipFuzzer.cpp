// The decoding of a gzip transfer. Properties: any input ends in one of the four results without
// a fault; data that zlib compressed (as one or several members) decodes to exactly the original
// bytes; the same data cut short anywhere inside its last member is reported as truncated, and
// never as complete.
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/component/clGzipDecoder.h"
#include "fuzz/FuzzCheck.h"

namespace {

std::string ReadFile(const std::string& Name) {
    std::ifstream In(Name, std::ios::binary);
    std::ostringstream Out;
    Out << In.rdbuf();
    return Out.str();
}

void WriteFile(const std::string& Name, const std::string& Text) {
    std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
    Out << Text;
}

std::string Compress(const std::string& Plain, int Level) {
    z_stream Z{};
    FUZZ_CHECK(deflateInit2(&Z, Level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::string Packed(deflateBound(&Z, static_cast<uLong>(Plain.size())) + 32, '\0');
    Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Plain.data()));
    Z.avail_in = static_cast<uInt>(Plain.size());
    Z.next_out = reinterpret_cast<Bytef*>(Packed.data());
    Z.avail_out = static_cast<uInt>(Packed.size());
    FUZZ_CHECK(deflate(&Z, Z_FINISH) == Z_STREAM_END);
    Packed.resize(Z.total_out);
    deflateEnd(&Z);
    return Packed;
}

TclGzipResult Decode(const std::string& Input, std::string& Output) {
    const std::string Source = FuzzScratchFolder() + "/body.gz";
    const std::string Dest = FuzzScratchFolder() + "/body";
    WriteFile(Source, Input);
    const TclGzipResult Result = DecodeGzipFile(Source, Dest);
    Output = ReadFile(Dest);
    return Result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TFuzzInput Input(Data, Size);
    const uint8_t Mode = Input.Byte();
    std::string Output;
    if ((Mode & 1) == 0) {
        // Any bytes at all.
        Decode(Input.Rest(), Output);
        return 0;
    }
    // The fuzzer's bytes as the content, in up to three members.
    std::vector<std::string> Members;
    const int Count = 1 + Mode / 2 % 3;
    for (int i = 0; i + 1 < Count; ++i) Members.push_back(Input.Piece('\x01'));
    Members.push_back(Input.Rest());
    std::string Plain, Packed, Last;
    for (const std::string& Member : Members) {
        Plain += Member;
        Last = Compress(Member, Mode / 8 % 10);
        Packed += Last;
    }
    FUZZ_CHECK(Decode(Packed, Output) == TclGzipResult::Complete);
    FUZZ_CHECK(Output == Plain);

    // Cut inside the last member: at least its first byte stays, at least one byte goes.
    const size_t Keep = Packed.size() - Last.size() + 1 + Mode % (Last.size() - 1);
    const TclGzipResult Cut = Decode(Packed.substr(0, Keep), Output);
    FUZZ_CHECK(Cut == TclGzipResult::Truncated);
    FUZZ_CHECK(Plain.compare(0, Output.size(), Output) == 0);
    return 0;
}
