// The payload signature module: signatures made with keys made here verify, every kind of damage
// or forgery is refused with its own result, and the file checks read a descriptor and tell a
// short file from a changed one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tarvel/clPayloadSignature.h"
#include "tests/support/TestServers.h"
#include "tools/signing/SigningKey.h"

namespace {

// Replaces the first ASearch in AText.
std::string Replaced(std::string AText, const std::string& ASearch, const std::string& AWith) {
    const size_t at = AText.find(ASearch);
    EXPECT_NE(at, std::string::npos) << ASearch;
    if (at != std::string::npos) AText.replace(at, ASearch.size(), AWith);
    return AText;
}

std::string WithCrlf(const std::string& AText) {
    std::string text;
    for (const char c : AText) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return text;
}

// The digest of AContent, worked out without the module.
TclFileDigest DigestOf(const std::string& AContent) {
    TclFileDigest digest;
    digest.Size = static_cast<int64_t>(AContent.size());
    digest.Sha256 = *ParseSha256Hex(testsupport::Sha256Hex(AContent));
    return digest;
}

class PayloadSignatureTest : public ::testing::Test {
  protected:
    const TSigningKey Maker = TSigningKey::Generate();
    const TSigningKey Other = TSigningKey::Generate();
    const std::string Payload = testsupport::PatternBytes(0, 200000);
    const TclPayloadSignature Signed = Maker.SignPayload(DigestOf(Payload));
    const std::string Text = FormatPayloadSignature(Signed);
};

TEST_F(PayloadSignatureTest, SignedByATrustedKeyIsValid) {
    const TclPublicKey key = Maker.PublicKey();
    EXPECT_EQ(KeyIdOf(key),
              testsupport::Sha256Hex(std::string(key.begin(), key.end())).substr(0, 16));
    const std::string expectedStart = "tarvel-signature 1\nsize 200000\nsha256 " +
                                      testsupport::Sha256Hex(Payload) + "\nkey " +
                                      KeyIdOf(Maker.PublicKey()) + "\nsignature ";
    EXPECT_EQ(Text.substr(0, expectedStart.size()), expectedStart);
    EXPECT_EQ(Text.size(), expectedStart.size() + 128 + 1);

    // Among several trusted keys, the one with the named id is used.
    TclPayloadSignature read;
    ASSERT_EQ(
        VerifyPayloadSignature(Text, {Other.PublicKey(), *ParsePublicKeyHex(HexOf(key))}, read),
        TclSignatureCheck::Valid);
    EXPECT_EQ(read.Size, 200000);
    EXPECT_EQ(read.Sha256, Signed.Sha256);
    EXPECT_EQ(read.KeyId, KeyIdOf(Maker.PublicKey()));
    EXPECT_EQ(FormatPayloadSignature(read), Text);
}

TEST_F(PayloadSignatureTest, DamageAndForgeryAreRefused) {
    TclPayloadSignature forged = Other.SignPayload(DigestOf(Payload));
    forged.KeyId = Signed.KeyId;
    forged.Signature = Other.Sign(SignedPayloadLines(forged));
    const std::string sizeLine = "size 200000\n";
    const std::string hashLine = "sha256 " + HexOf(Signed.Sha256) + "\n";
    const std::string keyLine = "key " + Signed.KeyId + "\n";
    const std::string signatureHex = HexOf(Signed.Signature);
    const auto swapLastDigit = [](const std::string& AHex) {
        return AHex.substr(0, AHex.size() - 1) + (AHex.back() == '0' ? "1" : "0");
    };

    struct TCase {
        const char* Name;
        std::string Text;
        std::vector<TclPublicKey> Trusted;
        TclSignatureCheck Expected;
    };
    const std::vector<TclPublicKey> maker = {Maker.PublicKey()};
    const std::vector<TCase> cases = {
        {"another maker's key", Text, {Other.PublicKey()}, TclSignatureCheck::UnknownKey},
        {"no trusted key", Text, {}, TclSignatureCheck::UnknownKey},
        {"forged under the trusted key's id", FormatPayloadSignature(forged), maker,
         TclSignatureCheck::BadSignature},
        {"size edited", Replaced(Text, sizeLine, "size 200001\n"), maker,
         TclSignatureCheck::BadSignature},
        {"hash edited", Replaced(Text, hashLine, swapLastDigit(hashLine.substr(0, 71)) + "\n"),
         maker, TclSignatureCheck::BadSignature},
        {"signature edited", Replaced(Text, signatureHex, swapLastDigit(signatureHex)), maker,
         TclSignatureCheck::BadSignature},
        {"signature truncated", Replaced(Text, signatureHex, signatureHex.substr(0, 126)), maker,
         TclSignatureCheck::Malformed},
        {"signature too long", Replaced(Text, signatureHex, signatureHex + "00"), maker,
         TclSignatureCheck::Malformed},
        {"extra line", Text + "comment made by hand\n", maker, TclSignatureCheck::Malformed},
        {"blank line at the end", Text + "\n", maker, TclSignatureCheck::Malformed},
        {"last line without LF", Text.substr(0, Text.size() - 1), maker,
         TclSignatureCheck::Malformed},
        {"CRLF line ends", WithCrlf(Text), maker, TclSignatureCheck::Malformed},
        {"only the last line ends in CRLF", Text.substr(0, Text.size() - 1) + "\r\n", maker,
         TclSignatureCheck::Malformed},
        {"larger than the bound", Text + std::string(clMaxPayloadSignatureSize, '\n'), maker,
         TclSignatureCheck::Malformed},
        {"empty", "", maker, TclSignatureCheck::Malformed},
        {"other version", Replaced(Text, "tarvel-signature 1", "tarvel-signature 2"), maker,
         TclSignatureCheck::Malformed},
        {"lines swapped", Replaced(Replaced(Text, hashLine, ""), keyLine, keyLine + hashLine),
         maker, TclSignatureCheck::Malformed},
        {"two spaces after a keyword", Replaced(Text, "size ", "size  "), maker,
         TclSignatureCheck::Malformed},
        {"keyword in capitals", Replaced(Text, "size ", "Size "), maker,
         TclSignatureCheck::Malformed},
        {"size with a leading zero", Replaced(Text, sizeLine, "size 0200000\n"), maker,
         TclSignatureCheck::Malformed},
        {"size with a sign", Replaced(Text, sizeLine, "size +200000\n"), maker,
         TclSignatureCheck::Malformed},
        {"size beyond 64 bits", Replaced(Text, sizeLine, "size 99999999999999999999\n"), maker,
         TclSignatureCheck::Malformed},
        {"non-hex digit in the hash", Replaced(Text, hashLine, "sha256 g" + hashLine.substr(8)),
         maker, TclSignatureCheck::Malformed},
        {"hash in capitals", Replaced(Text, hashLine, "sha256 " + std::string(64, 'A') + "\n"),
         maker, TclSignatureCheck::Malformed},
        {"non-hex digit in the key id", Replaced(Text, keyLine, "key z" + keyLine.substr(5)), maker,
         TclSignatureCheck::Malformed},
        {"key id too short", Replaced(Text, keyLine, "key " + Signed.KeyId.substr(1) + "\n"), maker,
         TclSignatureCheck::Malformed},
        {"signature in base64", Replaced(Text, signatureHex, std::string(88, 'A')), maker,
         TclSignatureCheck::Malformed},
        {"NUL in a line", Replaced(Text, "size ", std::string("size \0", 6)), maker,
         TclSignatureCheck::Malformed},
    };
    for (const TCase& c : cases) {
        TclPayloadSignature read;
        EXPECT_EQ(VerifyPayloadSignature(c.Text, c.Trusted, read), c.Expected) << c.Name;
    }
}

TEST(PublicKeyText, KeysAndChecksumsAreReadStrictly) {
    const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    ASSERT_TRUE(ParsePublicKeyHex(hex));
    EXPECT_EQ((*ParsePublicKeyHex(hex))[31], 0xff);
    ASSERT_TRUE(ParseSha256Hex(hex));
    for (const std::string& bad : {hex.substr(1), hex + "0", " " + hex, hex.substr(1) + "g",
                                   std::string("0x") + hex.substr(2), std::string()}) {
        EXPECT_FALSE(ParsePublicKeyHex(bad)) << bad;
        EXPECT_FALSE(ParseSha256Hex(bad)) << bad;
    }

    const std::string other(64, '7');
    const auto keys = ParsePublicKeyList("# release keys\r\n\n  " + hex + "  \r\n" + other);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[1], *ParsePublicKeyHex(other));
    EXPECT_FALSE(ParsePublicKeyList(""));
    EXPECT_FALSE(ParsePublicKeyList("# no key here\n\n"));
    EXPECT_FALSE(ParsePublicKeyList(hex + "\n" + hex.substr(2) + "\n"));
    EXPECT_FALSE(ParsePublicKeyList(hex + " " + other + "\n"));
}

class PayloadFileTest : public PayloadSignatureTest {
  protected:
    // Writes AContent to a new file and returns it opened for reading.
    int Open(const std::string& AContent) {
        const std::string name = (Dir.path() / ("payload" + std::to_string(Fds.size()))).string();
        testsupport::WriteFile(name, AContent);
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        Fds.push_back(fd);
        return fd;
    }
    ~PayloadFileTest() override {
        for (const int fd : Fds) ::close(fd);
    }

    testsupport::TempDir Dir;
    std::vector<int> Fds;
};

TEST_F(PayloadFileTest, TheFileMustBeTheSignedOne) {
    std::string changed = Payload;
    changed[123456] ^= 1;
    std::string changedLast = Payload;
    changedLast.back() ^= 0x80;
    struct TCase {
        const char* Name;
        std::string Content;
        TclFileCheck Expected;
    };
    const std::vector<TCase> cases = {
        {"the payload", Payload, TclFileCheck::Matches},
        {"one byte short", Payload.substr(0, Payload.size() - 1), TclFileCheck::WrongSize},
        {"empty", "", TclFileCheck::WrongSize},
        {"one byte more", Payload + "x", TclFileCheck::WrongSize},
        {"twice as long", Payload + Payload, TclFileCheck::WrongSize},
        {"one bit changed inside", changed, TclFileCheck::WrongHash},
        {"last byte changed", changedLast, TclFileCheck::WrongHash},
    };
    for (const TCase& c : cases) {
        const int fd = Open(c.Content);
        EXPECT_EQ(CheckPayloadFile(fd, Signed), c.Expected) << c.Name;
        const TclFileCheck checksum =
            c.Content == Payload ? TclFileCheck::Matches : TclFileCheck::WrongHash;
        EXPECT_EQ(CheckFileSha256(fd, Signed.Sha256), checksum) << c.Name;
    }
}

TEST_F(PayloadFileTest, ReadsTheWholeFileAndLeavesTheOffset) {
    // A caller that has read from the descriptor before still gets the whole file checked, and
    // finds its offset where it left it.
    const int fd = Open(Payload);
    ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
    EXPECT_EQ(CheckPayloadFile(fd, Signed), TclFileCheck::Matches);
    TclFileDigest digest;
    ASSERT_TRUE(DigestFile(fd, digest));
    EXPECT_EQ(digest.Size, Signed.Size);
    EXPECT_EQ(digest.Sha256, Signed.Sha256);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1000);

    TclPayloadSignature empty = Maker.SignPayload(DigestOf(""));
    EXPECT_EQ(CheckPayloadFile(Open(""), empty), TclFileCheck::Matches);
}

TEST_F(PayloadFileTest, UnreadableDescriptorsAreReadErrors) {
    const int folder = ::open(Dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    Fds.push_back(folder);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    Fds.push_back(pipeFds[0]);
    Fds.push_back(pipeFds[1]);
    for (const int fd : {folder, pipeFds[0], -1}) {
        EXPECT_EQ(CheckPayloadFile(fd, Signed), TclFileCheck::ReadError) << fd;
        EXPECT_EQ(CheckFileSha256(fd, Signed.Sha256), TclFileCheck::ReadError) << fd;
    }
}

}  // namespace
