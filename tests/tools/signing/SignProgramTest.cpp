// The built tarvel-sign program, run as a child process: a key made, a payload signed and verified,
// and each way a verification fails ends with its own exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tarvel/clPayloadSignature.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestServers.h"
#include "tools/signing/SigningKey.h"

using testsupport::ReadFile;
using testsupport::WriteFile;
using toolstest::RunProgram;

namespace {

const std::string Program = TARVEL_SIGN_PROGRAM;

class SignProgramTest : public ::testing::Test {
  protected:
    std::string PathOf(const std::string& AName) const { return (Dir.path() / AName).string(); }

    int Run(const std::vector<std::string>& AArgs) {
        return RunProgram(Program, AArgs, &Out, &Err);
    }

    // A key pair made by the program, and a payload signed with it.
    void MakeSignedRelease() {
        ASSERT_EQ(Run({"keygen", PrivateKey, PublicKey}), 0) << Err;
        WriteFile(Payload, testsupport::PatternBytes(0, 300000));
        ASSERT_EQ(Run({"sign", PrivateKey, Payload}), 0) << Err;
    }

    testsupport::TempDir Dir;
    const std::string PrivateKey = PathOf("maker.pem");
    const std::string PublicKey = PathOf("maker.pub");
    const std::string Payload = PathOf("setup.exe");
    std::string Out;
    std::string Err;
};

TEST_F(SignProgramTest, MadeKeySignsAndVerifies) {
    MakeSignedRelease();
    struct stat info {};
    ASSERT_EQ(::stat(PrivateKey.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(ReadFile(PrivateKey).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

    const std::string publicText = ReadFile(PublicKey);
    ASSERT_EQ(publicText.size(), 65u);
    const std::optional<TclPublicKey> key = ParsePublicKeyHex(publicText.substr(0, 64));
    ASSERT_TRUE(key);
    ASSERT_EQ(Run({"pubkey", PrivateKey}), 0) << Err;
    EXPECT_EQ(Out, publicText);

    // What the program writes is what the wizard's check accepts.
    TclPayloadSignature signature;
    ASSERT_EQ(VerifyPayloadSignature(ReadFile(Payload + ".sig"), {*key}, signature),
              TclSignatureCheck::Valid);
    EXPECT_EQ(signature.Size, 300000);
    EXPECT_EQ(HexOf(signature.Sha256), testsupport::Sha256Hex(ReadFile(Payload)));

    EXPECT_EQ(Run({"verify", PublicKey, Payload}), 0) << Err;
    EXPECT_NE(Out.find("good signature"), std::string::npos) << Out;

    // An explicit signature file, signed again over an older one.
    const std::string elsewhere = PathOf("elsewhere.sig");
    WriteFile(elsewhere, "old");
    ASSERT_EQ(Run({"sign", PrivateKey, Payload, elsewhere}), 0) << Err;
    EXPECT_EQ(Run({"verify", PublicKey, Payload, elsewhere}), 0) << Err;

    // A key is never written over an existing file.
    const std::string before = ReadFile(PrivateKey);
    EXPECT_EQ(Run({"keygen", PrivateKey, PathOf("new.pub")}), 1);
    EXPECT_NE(Err.find("exists"), std::string::npos) << Err;
    EXPECT_EQ(ReadFile(PrivateKey), before);
    EXPECT_FALSE(std::filesystem::exists(PathOf("new.pub")));
    EXPECT_EQ(Run({"keygen", PathOf("new.pem"), PublicKey}), 1);
    EXPECT_FALSE(std::filesystem::exists(PathOf("new.pem")));
}

TEST_F(SignProgramTest, EachFailureHasItsExitStatus) {
    MakeSignedRelease();
    const std::string signature = ReadFile(Payload + ".sig");
    const std::string payload = ReadFile(Payload);
    const TSigningKey other = TSigningKey::Generate();
    const std::string otherPublic = PathOf("other.pub");
    WriteFile(otherPublic, HexOf(other.PublicKey()) + "\n");
    // Another key signs the payload under the trusted key's id.
    TclPayloadSignature forged;
    ASSERT_TRUE(ParsePayloadSignature(signature, forged));
    forged.Signature = other.Sign(SignedPayloadLines(forged));

    std::string changed = payload;
    changed[4242] ^= 1;
    struct TCase {
        const char* Name;
        std::string PublicKeyFile;
        std::string Signature;
        std::string Payload;
        int Expected;
    };
    const std::vector<TCase> cases = {
        {"valid", PublicKey, signature, payload, 0},
        {"CRLF signature file", PublicKey, signature.substr(0, signature.size() - 1) + "\r\n",
         payload, 3},
        {"truncated signature file", PublicKey, signature.substr(0, 200), payload, 3},
        {"another maker's key", otherPublic, signature, payload, 4},
        {"forged under the trusted key's id", PublicKey, FormatPayloadSignature(forged), payload,
         5},
        {"payload one byte short", PublicKey, signature, payload.substr(1), 6},
        {"payload one bit changed", PublicKey, signature, changed, 7},
    };
    for (const TCase& c : cases) {
        WriteFile(Payload + ".sig", c.Signature);
        WriteFile(Payload, c.Payload);
        EXPECT_EQ(Run({"verify", c.PublicKeyFile, Payload}), c.Expected) << c.Name << ": " << Err;
        EXPECT_EQ(Err.empty(), c.Expected == 0) << c.Name;
    }
}

TEST_F(SignProgramTest, BadCommandLinesAndFiles) {
    MakeSignedRelease();
    const std::string garbage = PathOf("garbage");
    WriteFile(garbage, "not a key\n");
    struct TCase {
        std::vector<std::string> Args;
        int Expected;
    };
    const std::vector<TCase> cases = {
        {{}, 2},
        {{"encrypt", PrivateKey}, 2},
        {{"verify", PublicKey}, 2},
        {{"pubkey", PrivateKey, Payload}, 2},
        {{"sign", "--force", PrivateKey, Payload}, 2},
        {{"sign", PrivateKey, Payload, Payload}, 2},
        {{"verify", PublicKey, Payload, PathOf("missing.sig")}, 1},
        {{"verify", garbage, Payload}, 1},
        {{"verify", PrivateKey, Payload}, 1},
        {{"sign", PublicKey, Payload}, 1},
        {{"sign", garbage, Payload}, 1},
        {{"sign", PrivateKey, PathOf("missing")}, 1},
        {{"pubkey", PathOf("missing.pem")}, 1},
    };
    for (const TCase& c : cases) {
        std::string line;
        for (const std::string& arg : c.Args) line += arg + " ";
        EXPECT_EQ(Run(c.Args), c.Expected) << line;
        EXPECT_NE(Err, "") << line;
    }
    // Refused signing leaves the payload and its signature as they were.
    EXPECT_EQ(Run({"verify", PublicKey, Payload}), 0) << Err;

    ASSERT_EQ(Run({"--help"}), 0);
    for (const char* word : {"keygen", "sign", "verify", "pubkey", "Exit status"})
        EXPECT_NE(Out.find(word), std::string::npos) << word;
}

}  // namespace
