/*
 * Tests DecodeGzipFile, which reads a gzip file, writes the decoded bytes to another file and
 * returns a TclGzipResult. MakeData builds repeatable data and GzipMember wraps it with zlib into
 * one gzip member. The fixture's Decode writes the input to a file in a temporary folder, decodes
 * it and reads the output back. Tests cover sizes around 64 KiB buffer boundaries, concatenated
 * members, truncated, foreign and damaged input, and file errors raised as Exception.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/component/clGzipDecoder.h"
#include "platform/Exception.h"
#include "tests/platform/TestFolder.h"

namespace {

using platformtest::ReadFile;
using platformtest::WriteFile;

// Half text-like (compressible), half random bytes.
std::string MakeData(size_t Size, uint32_t Seed) {
    std::mt19937 Random(Seed);
    std::string Data(Size, '\0');
    for (size_t i = 0; i < Size; ++i) {
        // The data alternates 4096-byte stretches: even stretches hold letters (i=0 gives 'a', i=1
        // gives 'h') and odd stretches hold Mersenne Twister bytes, so the result depends only on
        // Size and Seed.
        Data[i] = (i / 4096) % 2 == 0 ? static_cast<char>('a' + (i * 7 + i / 13) % 26)
                                      : static_cast<char>(Random());
    }
    return Data;
}

// One gzip member of Data, at the given level; with Named, the header also carries a file name,
// a comment, an extra field and a header checksum.
std::string GzipMember(const std::string& Data, int Level = Z_DEFAULT_COMPRESSION,
                       bool Named = false) {
    z_stream Z{};
    // Adding 16 to MAX_WBITS asks zlib for gzip framing instead of zlib framing; memLevel 8 is
    // zlib's default.
    EXPECT_EQ(deflateInit2(&Z, Level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header Header{};
    char FileName[] = "tarvelsetup.exe";
    char Comment[] = "made by the test";
    // Gzip extra-field layout: a two-byte subfield id, a little-endian length of 2, then two data
    // bytes, six bytes in all.
    unsigned char Extra[] = {'T', 'S', 2, 0, 1, 2};
    // Header and the arrays it points to are locals, and zlib reads them during the deflate call
    // below while they are still alive.
    if (Named) {
        Header.name = reinterpret_cast<Bytef*>(FileName);
        Header.comment = reinterpret_cast<Bytef*>(Comment);
        Header.extra = Extra;
        Header.extra_len = sizeof(Extra);
        Header.hcrc = 1;
        EXPECT_EQ(deflateSetHeader(&Z, &Header), Z_OK);
    }
    // The 64 spare bytes give slack so that the single Z_FINISH call below can write the whole
    // member.
    std::string Out(deflateBound(&Z, Data.size()) + 64, '\0');
    Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
    Z.avail_in = static_cast<uInt>(Data.size());
    Z.next_out = reinterpret_cast<Bytef*>(Out.data());
    Z.avail_out = static_cast<uInt>(Out.size());
    // A single Z_FINISH call returns Z_STREAM_END only if the output buffer took everything.
    EXPECT_EQ(deflate(&Z, Z_FINISH), Z_STREAM_END);
    // total_out is the member's real length, so this trims the unused tail of the buffer.
    Out.resize(Z.total_out);
    deflateEnd(&Z);
    return Out;
}

class GzipDecoderTest : public ::testing::Test {
  protected:
    // Decodes Input from a file into another and returns the result; the output is in Output.
    TclGzipResult Decode(const std::string& Input) {
        WriteFile(Source, Input);
        TclGzipResult Result = DecodeGzipFile(Source, Dest);
        Output = ReadFile(Dest);
        return Result;
    }

    TestFolder Folder;
    std::string Source = Folder / "setup.exe~";
    std::string Dest = Folder / "setup.exe";
    std::string Output;
};

TEST_F(GzipDecoderTest, RoundTripsEverySize) {
    // The decoder works in 64 KiB buffers: sizes around their multiples matter.
    const size_t Sizes[] = {0, 1, 100, 65535, 65536, 65537, 131072, 200000, 3 * 1048576 + 17};
    for (size_t Size : Sizes) {
        // Z_NO_COMPRESSION gives stored blocks, so the input grows with the data. Default
        // compression gives real deflate blocks.
        for (int Level : {Z_NO_COMPRESSION, Z_DEFAULT_COMPRESSION}) {
            SCOPED_TRACE("size " + std::to_string(Size) + " level " + std::to_string(Level));
            const std::string Data = MakeData(Size, static_cast<uint32_t>(Size));
            EXPECT_EQ(Decode(GzipMember(Data, Level)), TclGzipResult::Complete);
            EXPECT_TRUE(Output == Data) << "decoded " << Output.size() << " bytes";
        }
    }
}

TEST_F(GzipDecoderTest, InputOfExactBufferMultiples) {
    // Stored blocks make the compressed size follow the data size byte for byte, so sizes can be
    // found whose compressed form fills the input buffer exactly.
    for (size_t Target : {size_t{65536}, size_t{131072}}) {
        bool Found = false;
        // Stored blocks add only the gzip header, the trailer and a few bytes per block, all well
        // under 100, so some size in this range should fit.
        for (size_t Size = Target - 100; Size < Target && !Found; ++Size) {
            const std::string Data = MakeData(Size, 7);
            const std::string Member = GzipMember(Data, Z_NO_COMPRESSION);
            // Sizes whose member is not exactly Target are skipped, and the loop stops at the
            // first size that fits.
            if (Member.size() != Target) continue;
            Found = true;
            EXPECT_EQ(Decode(Member), TclGzipResult::Complete);
            EXPECT_TRUE(Output == Data);
            // A second member starting exactly at the next buffer.
            EXPECT_EQ(Decode(Member + GzipMember("tail")), TclGzipResult::Complete);
            EXPECT_TRUE(Output == Data + "tail");
        }
        EXPECT_TRUE(Found) << "no data size gives " << Target << " compressed bytes";
    }
}

TEST_F(GzipDecoderTest, ConcatenatedMembersDecodeOneAfterAnother) {
    const std::string A = MakeData(70000, 1), B = MakeData(5, 2), C = MakeData(300000, 3);
    // GzipMember("") is an empty member that adds no bytes. B's member carries a name, a comment,
    // an extra field and a header CRC, all of which the decoder must skip.
    const std::string Input =
        GzipMember(A) + GzipMember("") + GzipMember(B, 9, true) + GzipMember(C, Z_NO_COMPRESSION);
    EXPECT_EQ(Decode(Input), TclGzipResult::Complete);
    EXPECT_TRUE(Output == A + B + C);

    EXPECT_EQ(Decode(GzipMember(A, 6, true)), TclGzipResult::Complete);
    EXPECT_TRUE(Output == A);
}

TEST_F(GzipDecoderTest, TruncatedInputKeepsWhatWasDecoded) {
    const std::string Data = MakeData(500000, 4);
    const std::string Member = GzipMember(Data);
    const std::string Second = GzipMember("second");
    const struct {
        const char* Name;
        std::string Input;
    } Cases[] = {
        {"empty", ""},
        {"first byte of the magic", Member.substr(0, 1)},
        {"inside the header", Member.substr(0, 6)},
        {"half the data", Member.substr(0, Member.size() / 2)},
        {"inside the trailer", Member.substr(0, Member.size() - 3)},
        {"second member cut", Member + Second.substr(0, Second.size() - 1)},
        {"second member's magic only", Member + Second.substr(0, 1)},
    };
    // Every case stops before a complete stream ends. Six bytes stop inside the 10-byte fixed
    // header.
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(Decode(C.Input), TclGzipResult::Truncated);
        const std::string Whole = Data + "second";
        // Whole extends Data, so cases without a second member are held to the same prefix rule.
        EXPECT_TRUE(Output == Whole.substr(0, Output.size())) << "output is not a prefix";
    }
    // Most of a cut stream is still decoded.
    Decode(Member.substr(0, Member.size() / 2));
    // Half the compressed bytes must give more than a quarter of the data. This shows decoded
    // bytes are written as they come, not held back until the trailer is checked.
    EXPECT_GT(Output.size(), Data.size() / 4);
}

TEST_F(GzipDecoderTest, ForeignAndDamagedInputIsTold) {
    const std::string Data = MakeData(200000, 5);
    const std::string Member = GzipMember(Data);
    auto Flipped = [&](size_t Pos) {
        std::string Damaged = Member;
        // XOR with 0x55 always changes the byte, so each flip really damages the member.
        Damaged[Pos] = static_cast<char>(Damaged[Pos] ^ 0x55);
        return Damaged;
    };
    // zlib framing around the same data: deflate, but not gzip.
    std::string Zlib(compressBound(Data.size()), '\0');
    uLongf ZlibSize = Zlib.size();
    // compress writes zlib framing, whose first byte differs from the gzip magic, so this input
    // must be rejected as NotGzip.
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(Zlib.data()), &ZlibSize,
                       reinterpret_cast<const Bytef*>(Data.data()), Data.size()),
              Z_OK);
    Zlib.resize(ZlibSize);

    // Offset 2 is the method byte. A member ends with 4 CRC-32 bytes and then 4 length bytes, so
    // size-6 lies in the CRC and size-2 lies in the length.
    const struct {
        const char* Name;
        std::string Input;
        TclGzipResult Expected;
    } Cases[] = {
        {"plain text", "<html>This is not compressed</html>\n", TclGzipResult::NotGzip},
        {"one foreign byte", "x", TclGzipResult::NotGzip},
        {"magic's first byte, then a foreign one", "\x1fx", TclGzipResult::NotGzip},
        {"zlib framing", Zlib, TclGzipResult::NotGzip},
        {"unknown method", Flipped(2), TclGzipResult::NotGzip},
        {"checksum", Flipped(Member.size() - 6), TclGzipResult::Corrupt},
        {"length", Flipped(Member.size() - 2), TclGzipResult::Corrupt},
        {"trailing garbage", Member + "garbage after the end", TclGzipResult::Corrupt},
        {"trailing zeros", Member + std::string(512, '\0'), TclGzipResult::Corrupt},
        {"one trailing byte", Member + "x", TclGzipResult::Corrupt},
        {"second member damaged", Member + Flipped(2), TclGzipResult::Corrupt},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(Decode(C.Input), C.Expected);
        // Whatever the outcome, no case may produce more bytes than the one member holds.
        ASSERT_LE(Output.size(), Data.size());
        // NotGzip inputs are exempt from the prefix check.
        EXPECT_TRUE(Output == Data.substr(0, Output.size()) ||
                    C.Expected == TclGzipResult::NotGzip);
    }
    // Damage after a whole member leaves that member decoded.
    Decode(Member + "garbage");
    EXPECT_TRUE(Output == Data);

    // Damage in the middle of the compressed data is found, one way or another.
    const TclGzipResult Middle = Decode(Flipped(Member.size() / 2));
    // A flip in the middle may show as a deflate error or as a CRC mismatch, so the test only
    // requires that the result is not Complete.
    EXPECT_NE(Middle, TclGzipResult::Complete);
}

TEST_F(GzipDecoderTest, FileErrorsRaise) {
    const std::string Blocker = Folder / "plain-file";
    WriteFile(Blocker, "x");
    WriteFile(Source, GzipMember(MakeData(1000000, 6)));
    const struct {
        const char* Name;
        std::string From;
        std::string To;
        const char* MessageStart;
    } Cases[] = {
        {"missing source", Folder / "missing~", Dest, "Cannot open file"},
        {"folder that does not exist", Source, Folder / "no-such-folder/out", "Cannot create file"},
        {"folder that is a file", Source, Blocker + "/out", "Cannot create file"},
        {"output that is a folder", Source, Folder.Path(), "Cannot create file"},
#ifndef _WIN32
        // Windows has no device that is always full.
        {"full device", Source, "/dev/full", "Cannot write to file"},
#endif
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        try {
            DecodeGzipFile(C.From, C.To);
            ADD_FAILURE() << "no error";
        } catch (const Exception& E) {
            // rfind with position 0 only matches at the start, so this checks that the message
            // begins with MessageStart.
            EXPECT_EQ(E.Message().rfind(C.MessageStart, 0), 0u) << E.Message();
        }
    }
    // The output replaces an existing file entirely.
    WriteFile(Dest, std::string(5000, 'o'));
    EXPECT_EQ(Decode(GzipMember("new")), TclGzipResult::Complete);
    EXPECT_EQ(Output, "new");
}

}  // namespace
