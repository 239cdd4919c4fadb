// The built tarvel-download program checking what it downloaded (--checksum, --public-key) against
// nginx serving payloads and their signatures, signed in the test with keys of its own: a good
// file passes, and every way a file or its signature can be wrong ends with exit status 3, the
// file moved aside and nothing left that a later run would continue.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tarvel/clPayloadSignature.h"
#include "tarvel/clResumeState.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestServers.h"
#include "tools/downloader/DownloadOptions.h"
#include "tools/downloader/ResumeState.h"
#include "tools/signing/SigningKey.h"

using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::Sha256Hex;
using testsupport::WriteFile;
using toolstest::RunProgram;

namespace {

const std::string Program = TARVEL_DOWNLOAD_PROGRAM;
constexpr uint64_t PayloadSize = 300000;

std::string SignatureOf(const TSigningKey& AKey, const std::string& APayload) {
    TclFileDigest digest;
    digest.Size = static_cast<int64_t>(APayload.size());
    digest.Sha256 = *ParseSha256Hex(Sha256Hex(APayload));
    return FormatPayloadSignature(AKey.SignPayload(digest));
}

// The names in AFolder.
std::set<std::string> FilesIn(const std::filesystem::path& AFolder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(AFolder))
        names.insert(entry.path().filename().string());
    return names;
}

class VerifyProgramTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        docRoot_ = new testsupport::TempDir();
        keys_ = new testsupport::TempDir();
        const TSigningKey maker = TSigningKey::Generate();
        const TSigningKey stranger = TSigningKey::Generate();
        makerKeyId_ = new std::string(KeyIdOf(maker.PublicKey()));
        const std::string payload = Payload();
        std::string tampered = payload;
        tampered[PayloadSize / 2] = static_cast<char>(tampered[PayloadSize / 2] ^ 1);
        const std::string signature = SignatureOf(maker, payload);
        // The signed lines say another SHA-256 (the tampered file's), the signature stays.
        std::string forged = signature;
        const size_t sha = forged.find("sha256 ") + 7;
        forged.replace(sha, 64, Sha256Hex(tampered));

        const std::vector<std::pair<std::string, std::string>> files = {
            {"setup.exe", payload},
            {"setup.exe.sig", signature},
            {"tampered.exe", tampered},
            {"tampered.exe.sig", signature},
            {"short.exe", payload.substr(0, PayloadSize - 1)},
            {"short.exe.sig", signature},
            {"forged.exe", tampered},
            {"forged.exe.sig", forged},
            {"stranger.exe", payload},
            {"stranger.exe.sig", SignatureOf(stranger, payload)},
            {"unsigned.exe", payload},
            {"garbage.exe", payload},
            {"garbage.exe.sig", "<html>not found</html>\n"},
            {"huge.exe", payload},
            {"huge.exe.sig", signature + std::string(clMaxPayloadSignatureSize, '#')},
        };
        for (const auto& [name, bytes] : files) WriteFile(docRoot_->path() / name, bytes);
        WriteFile(keys_->path() / "maker.pub", HexOf(maker.PublicKey()) + "\n");
        // A key file while the maker changes keys: the old one and the new one.
        WriteFile(keys_->path() / "rotation.pub", "# new key\n" + HexOf(stranger.PublicKey()) +
                                                      "\n\n# old key\n" + HexOf(maker.PublicKey()) +
                                                      "\n");
        nginx_ = new testsupport::NginxServer(docRoot_->path());
        fault_ = new testsupport::FaultServer();
    }
    static void TearDownTestSuite() {
        delete fault_;
        delete nginx_;
        delete makerKeyId_;
        delete keys_;
        delete docRoot_;
    }

    static std::string Payload() { return PatternBytes(0, PayloadSize); }
    static std::string Key(const std::string& AName) { return (keys_->path() / AName).string(); }
    std::string Out(const std::string& AName) const { return (out_.path() / AName).string(); }

    static testsupport::TempDir* docRoot_;
    static testsupport::TempDir* keys_;
    static testsupport::NginxServer* nginx_;
    static testsupport::FaultServer* fault_;
    static std::string* makerKeyId_;
    testsupport::TempDir out_;
};

testsupport::TempDir* VerifyProgramTest::docRoot_ = nullptr;
testsupport::TempDir* VerifyProgramTest::keys_ = nullptr;
testsupport::NginxServer* VerifyProgramTest::nginx_ = nullptr;
testsupport::FaultServer* VerifyProgramTest::fault_ = nullptr;
std::string* VerifyProgramTest::makerKeyId_ = nullptr;

// A file that passes every check asked for is kept under its name, and nothing else is left: the
// signature's temporary copy is gone. A key file may hold several keys.
TEST_F(VerifyProgramTest, KeepsAFileThatPassesEveryCheck) {
    const struct {
        const char* Name;
        std::vector<std::string> Options;
        std::vector<std::string> Said;
    } cases[] = {
        {"checksum",
         {"--checksum", "sha-256=" + Sha256Hex(Payload())},
         {"SHA-256 as --checksum gives"}},
        {"upper-case checksum",
         {"--checksum=SHA256=" + Sha256Hex(Payload())},
         {"SHA-256 as --checksum gives"}},
        {"key", {"--public-key", Key("maker.pub")}, {"good signature by key " + *makerKeyId_}},
        {"rotated keys and checksum",
         {"--public-key", Key("rotation.pub"), "--checksum", "sha-256=" + Sha256Hex(Payload())},
         {"SHA-256 as --checksum gives", "good signature by key " + *makerKeyId_}},
        {"two key files",
         {"--public-key", Key("rotation.pub"), "--public-key", Key("maker.pub")},
         {"good signature by key " + *makerKeyId_}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        testsupport::TempDir out;
        const std::string output = (out.path() / "setup.exe").string();
        std::vector<std::string> args = c.Options;
        args.insert(args.end(), {"--progress", "lines", nginx_->url("/setup.exe"), output});
        std::string err;
        ASSERT_EQ(ecComplete, RunProgram(Program, args, nullptr, &err)) << err;
        EXPECT_EQ(Sha256Hex(Payload()), Sha256Hex(ReadFile(output)));
        EXPECT_EQ(std::set<std::string>{"setup.exe"}, FilesIn(out.path()));
        for (const std::string& said : c.Said)
            EXPECT_NE(std::string::npos, err.find("verified: " + said)) << err;
    }
}

struct RejectCase {
    const char* Name;
    const char* File;  // on nginx
    // "checksum": a wrong --checksum; otherwise --public-key with the maker's key.
    bool WrongChecksum;
    const char* Said;
};

class VerifyRejectTest : public VerifyProgramTest,
                         public ::testing::WithParamInterface<RejectCase> {};

// A downloaded file that fails its check is never left under the output's name: it is moved to
// OUTPUT.rejected, the resume state goes too (a later run must not "continue" a rejected file),
// and the exit status tells it apart from a failed download.
TEST_P(VerifyRejectTest, MovesTheFileAsideAndKeepsNoState) {
    const RejectCase& c = GetParam();
    const std::string output = Out("setup.exe");
    const std::string served = ReadFile(docRoot_->path() / c.File);
    std::vector<std::string> args =
        c.WrongChecksum
            ? std::vector<std::string>{"--checksum", "sha-256=" + Sha256Hex(served + "x")}
            : std::vector<std::string>{"--public-key", Key("maker.pub")};
    args.insert(args.end(), {"-q", nginx_->url(std::string("/") + c.File), output});
    std::string err;
    ASSERT_EQ(ecRejected, RunProgram(Program, args, nullptr, &err)) << err;
    EXPECT_NE(std::string::npos, err.find(c.Said)) << err;
    EXPECT_NE(std::string::npos, err.find("moved to \"" + output + ".rejected\"")) << err;
    EXPECT_EQ(std::set<std::string>{"setup.exe.rejected"}, FilesIn(out_.path()));
    EXPECT_EQ(Sha256Hex(served), Sha256Hex(ReadFile(output + ".rejected")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyRejectTest,
    ::testing::Values(
        RejectCase{"WrongChecksum", "setup.exe", true, "its SHA-256 is not the one --checksum"},
        RejectCase{"TamperedFile", "tampered.exe", false,
                   "not the signed file: its SHA-256 differs"},
        RejectCase{"ShortenedFile", "short.exe", false,
                   "not the signed file: its size is not the signed 300000 bytes"},
        RejectCase{"TamperedSignature", "forged.exe", false, "is not by key"},
        RejectCase{"OtherKey", "stranger.exe", false, "which is not among the keys"},
        RejectCase{"MissingSignature", "unsigned.exe", false,
                   "no signature to check it with at http://127.0.0.1"},
        RejectCase{"NotASignature", "garbage.exe", false, "garbage.exe.sig is not a signature"},
        RejectCase{"SignatureTooLarge", "huge.exe", false, "larger than 4096 bytes"}),
    [](const ::testing::TestParamInfo<RejectCase>& AInfo) { return AInfo.param.Name; });

// A download continued from a saved state and then rejected leaves no state either: a later run
// starts over instead of taking the rejected bytes for a good beginning.
TEST_F(VerifyProgramTest, AContinuedDownloadThatIsRejectedLeavesNoState) {
    const std::string output = Out("setup.exe");
    const std::string url = nginx_->url("/tampered.exe");
    const std::string tampered = ReadFile(docRoot_->path() / "tampered.exe");
    WriteFile(output, tampered.substr(0, 100000) + std::string(PayloadSize - 100000, '\0'));
    TclResumeState saved;
    saved.URL = url;
    saved.LocalFile = output;
    saved.ResourceSize = static_cast<int64_t>(PayloadSize);
    saved.Segments = {{0, static_cast<int64_t>(PayloadSize), 100000}};
    WriteResumeState(ResumeFileName(output), saved);

    std::string err;
    ASSERT_EQ(
        ecRejected,
        RunProgram(Program, {"--progress", "lines", "--public-key", Key("maker.pub"), url, output},
                   nullptr, &err))
        << err;
    EXPECT_NE(std::string::npos, err.find("continuing: 100000 of 300000 bytes")) << err;
    EXPECT_EQ(std::set<std::string>{"setup.exe.rejected"}, FilesIn(out_.path()));
    EXPECT_EQ(Sha256Hex(tampered), Sha256Hex(ReadFile(output + ".rejected")));
}

// A server that sends a signature without telling its size is cut off once it sends more than
// a signature can be.
TEST_F(VerifyProgramTest, StopsASignatureOfUnknownSizeThatGrowsTooLarge) {
    // The address's last value gets ".sig" appended for the signature: ctype stays harmless.
    const std::string url = fault_->url("/big.exe?nolength=1&size=100000&ctype=text/plain");
    const std::string output = Out("big.exe");
    std::string err;
    ASSERT_EQ(ecRejected, RunProgram(Program, {"-q", "--public-key", Key("maker.pub"), url, output},
                                     nullptr, &err))
        << err;
    EXPECT_NE(std::string::npos, err.find("larger than 4096 bytes")) << err;
    EXPECT_EQ(std::set<std::string>{"big.exe.rejected"}, FilesIn(out_.path()));
}

// Only a complete file is checked: a download that fails keeps its exit status 1 and is not
// moved aside.
TEST_F(VerifyProgramTest, AFailedDownloadIsNotChecked) {
    std::string err;
    EXPECT_EQ(ecFailed, RunProgram(Program,
                                   {"-q", "--public-key", Key("maker.pub"),
                                    nginx_->url("/missing.exe"), Out("missing.exe")},
                                   nullptr, &err));
    EXPECT_EQ(std::string::npos, err.find("rejected")) << err;
    EXPECT_TRUE(FilesIn(out_.path()).empty());
}

// Options that cannot be used end the run before anything is downloaded.
TEST_F(VerifyProgramTest, RefusesUnusableOptionsBeforeDownloading) {
    const std::string output = Out("setup.exe");
    std::string err;
    EXPECT_EQ(ecUsage,
              RunProgram(Program, {"--checksum", "sha-256=abc", nginx_->url("/setup.exe"), output},
                         nullptr, &err));
    EXPECT_NE(std::string::npos, err.find("64 hex digits")) << err;
    EXPECT_EQ(ecUsage, RunProgram(Program,
                                  {"--public-key", (docRoot_->path() / "setup.exe").string(),
                                   nginx_->url("/setup.exe"), output},
                                  nullptr, &err));
    EXPECT_NE(std::string::npos, err.find("not a public key file")) << err;
    EXPECT_TRUE(FilesIn(out_.path()).empty());
}

}  // namespace
