// Keys and signatures pass between the signing code and the openssl command line both ways: its
// keys load, its signatures verify and equal ours (Ed25519 signing is deterministic), and the keys
// and signatures made here are accepted by it. Private key files are read strictly: each other
// kind of file is refused with its reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvel/clPayloadSignature.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestServers.h"
#include "tools/signing/SigningKey.h"

using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

class OpenSslInteropTest : public ::testing::Test {
  protected:
    std::string PathOf(const std::string& AName) const { return (Dir.path() / AName).string(); }

    // Runs openssl with AArgs; its exit status.
    int OpenSsl(std::vector<std::string> AArgs) {
        AArgs.insert(AArgs.begin(), "openssl");
        Last = testsupport::RunProgram(AArgs);
        return Last.exitCode;
    }

    // The raw public key of a private or public key file, as openssl sees it: the last 32 bytes
    // of its SubjectPublicKeyInfo.
    std::string OpenSslPublicKey(const std::string& AKeyFile) {
        const std::string der = PathOf("public.der");
        EXPECT_EQ(OpenSsl({"pkey", "-in", AKeyFile, "-pubout", "-outform", "DER", "-out", der}), 0)
            << Last.errors;
        const std::string bytes = ReadFile(der);
        return bytes.size() == 44 ? bytes.substr(12) : "(" + bytes + ")";
    }

    testsupport::TempDir Dir;
    testsupport::ProgramResult Last;
};

std::string Bytes(std::span<const uint8_t> ABytes) {
    return std::string(ABytes.begin(), ABytes.end());
}

TEST_F(OpenSslInteropTest, OpenSslKeysAndSignaturesAreOurs) {
    const std::string keyFile = PathOf("maker.pem");
    ASSERT_EQ(OpenSsl({"genpkey", "-algorithm", "ed25519", "-out", keyFile}), 0) << Last.errors;
    const TSigningKey key = TSigningKey::Load(keyFile);
    EXPECT_EQ(Bytes(key.PublicKey()), OpenSslPublicKey(keyFile));
    // Written back unchanged, as openssl wrote it.
    EXPECT_EQ(key.Pem(), ReadFile(keyFile));

    TclPayloadSignature signature;
    signature.Size = 123456;
    signature.Sha256 = *ParseSha256Hex(testsupport::Sha256Hex("payload"));
    signature.KeyId = KeyIdOf(key.PublicKey());
    const std::string lines = SignedPayloadLines(signature);
    WriteFile(PathOf("lines"), lines);
    ASSERT_EQ(OpenSsl({"pkeyutl", "-sign", "-rawin", "-inkey", keyFile, "-in", PathOf("lines"),
                       "-out", PathOf("signature")}),
              0)
        << Last.errors;
    const std::string openSslSignature = ReadFile(PathOf("signature"));
    ASSERT_EQ(openSslSignature.size(), 64u);
    EXPECT_EQ(Bytes(key.Sign(lines)), openSslSignature);

    std::copy(openSslSignature.begin(), openSslSignature.end(), signature.Signature.begin());
    TclPayloadSignature read;
    EXPECT_EQ(VerifyPayloadSignature(FormatPayloadSignature(signature), {key.PublicKey()}, read),
              TclSignatureCheck::Valid);
}

TEST_F(OpenSslInteropTest, OurKeysAndSignaturesAreOpenSsls) {
    const TSigningKey key = TSigningKey::Generate();
    const std::string keyFile = PathOf("maker.pem");
    WriteFile(keyFile, key.Pem());
    EXPECT_EQ(OpenSsl({"pkey", "-in", keyFile, "-noout"}), 0) << Last.errors;
    EXPECT_EQ(OpenSslPublicKey(keyFile), Bytes(key.PublicKey()));

    const std::string message = "tarvel-signature 1\nsize 0\n";
    WriteFile(PathOf("message"), message);
    WriteFile(PathOf("signature"), Bytes(key.Sign(message)));
    ASSERT_EQ(OpenSsl({"pkey", "-in", keyFile, "-pubout", "-out", PathOf("public.pem")}), 0);
    const std::vector<std::string> verify = {"pkeyutl",  "-verify",
                                             "-rawin",   "-pubin",
                                             "-inkey",   PathOf("public.pem"),
                                             "-in",      PathOf("message"),
                                             "-sigfile", PathOf("signature")};
    EXPECT_EQ(OpenSsl(verify), 0) << Last.output << Last.errors;
}

// S + L, the group order added to the second half, is the same signature spelt another way: the
// curve arithmetic alone accepts it, the standard (and openssl) do not, and neither do we.
TEST_F(OpenSslInteropTest, AnotherSpellingOfAValidSignatureIsRefused) {
    const TSigningKey key = TSigningKey::Generate();
    TclPayloadSignature signature = key.SignPayload({});
    static const uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                      0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                      0,    0,    0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        carry += signature.Signature[32 + i] + order[i];
        signature.Signature[32 + i] = static_cast<uint8_t>(carry);
        carry >>= 8;
    }
    ASSERT_EQ(carry, 0u);  // S < L < 2^253: the sum still fits
    TclPayloadSignature read;
    EXPECT_EQ(VerifyPayloadSignature(FormatPayloadSignature(signature), {key.PublicKey()}, read),
              TclSignatureCheck::BadSignature);

    const std::string keyFile = PathOf("maker.pem");
    WriteFile(keyFile, key.Pem());
    ASSERT_EQ(OpenSsl({"pkey", "-in", keyFile, "-pubout", "-out", PathOf("public.pem")}), 0);
    WriteFile(PathOf("message"), SignedPayloadLines(signature));
    WriteFile(PathOf("signature"), Bytes(signature.Signature));
    EXPECT_NE(OpenSsl({"pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", PathOf("public.pem"),
                       "-in", PathOf("message"), "-sigfile", PathOf("signature")}),
              0);
}

TEST_F(OpenSslInteropTest, PrivateKeyFilesAreReadStrictly) {
    const std::string keyFile = PathOf("maker.pem");
    ASSERT_EQ(OpenSsl({"genpkey", "-algorithm", "ed25519", "-out", keyFile}), 0) << Last.errors;
    const std::string pem = ReadFile(keyFile);
    const TclPublicKey publicKey = TSigningKey::FromPem(pem).PublicKey();
    const auto made = [&](std::vector<std::string> AArgs) {
        const std::string file = PathOf("other.pem");
        AArgs.insert(AArgs.end(), {"-out", file});
        EXPECT_EQ(OpenSsl(AArgs), 0) << Last.errors;
        return ReadFile(file);
    };
    std::string crlf;
    for (const char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::string body = pem.substr(pem.find('\n') + 1, 64);

    // Text the key's readers have always let around a key.
    for (const std::string& text :
         {crlf, "a comment\n" + pem + "trailing text\n", pem.substr(0, pem.size() - 1),
          made({"req", "-x509", "-newkey", "ed25519", "-nodes", "-subj", "/CN=t", "-keyout",
                PathOf("unused.pem")}) +
              pem})
        EXPECT_EQ(TSigningKey::FromPem(text).PublicKey(), publicKey) << text;

    struct TCase {
        const char* Name;
        std::string Text;
        const char* Reason;
    };
    const std::vector<TCase> cases = {
        {"empty", "", "not a PEM private key"},
        {"a public key", made({"pkey", "-in", keyFile, "-pubout"}), "not a PEM private key"},
        {"encrypted", made({"pkcs8", "-topk8", "-in", keyFile, "-passout", "pass:secret"}),
         "encrypted"},
        {"X25519", made({"genpkey", "-algorithm", "x25519"}), "not an Ed25519 private key"},
        {"EC", made({"ecparam", "-genkey", "-name", "prime256v1", "-noout"}),
         "not an Ed25519 private key"},
        {"RSA", made({"genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024"}),
         "not an Ed25519 private key"},
        {"no END line", pem.substr(0, pem.find("-----END")), "END line is missing"},
        {"a character that is not base64", pem.substr(0, 40) + "*" + pem.substr(41), "base64"},
        {"a base64 group short", pem.substr(0, 28) + pem.substr(30), "base64"},
        {"padding in the middle", pem.substr(0, 60) + "====" + pem.substr(64), "base64"},
        {"one byte short",
         "-----BEGIN PRIVATE KEY-----\n" + body.substr(0, 60) + "AA==\n-----END PRIVATE KEY-----\n",
         "not an Ed25519 private key"},
        {"padding bits set",
         "-----BEGIN PRIVATE KEY-----\n" + body.substr(0, 60) + "AB==\n-----END PRIVATE KEY-----\n",
         "base64"},
    };
    for (const TCase& c : cases) {
        try {
            TSigningKey::FromPem(c.Text);
            ADD_FAILURE() << c.Name << ": accepted";
        } catch (const ESigningError& e) {
            EXPECT_NE(std::string(e.what()).find(c.Reason), std::string::npos)
                << c.Name << ": " << e.what();
        }
    }
}

}  // namespace
