// The hand-off of a signed setup: it runs only when the signature served beside it comes from a
// trusted key and the copy that runs is the signed one. Anything else ends on the failure page
// with nothing copied next to the wizard and nothing started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Application.h"
#include "VerifiedSetup.h"
#include "WizardTestSupport.h"
#include "tools/signing/SigningKey.h"

namespace {

using namespace wizardtest;
namespace fs = std::filesystem;

// The path the setup is served under; Serve writes the payload to this path below Root/www and the
// signature to this path plus ".sig".
const std::string SetupPath = "/files_downloader3_temp/tarvelsetup.exe";

class SignedHandOff : public WizardTestBase {
  protected:
    // Resets the accepted keys and the after-check hook before the base teardown, so no later test
    // inherits Maker's key or a hook that captured this test's locals.
    void TearDown() override {
        OverrideTrustedSetupKeys(std::nullopt);
        SetAfterSetupCheckHook(nullptr);
        WizardTestBase::TearDown();
    }

    // Serves APayload as the setup, with ASignature beside it (none when empty), and starts the
    // wizard trusting the maker's key only.
    void Serve(const std::string& APayload, const std::string& ASignature) {
        fs::create_directories(Root / "www/files_downloader3_temp");
        std::ofstream(Root / ("www" + SetupPath), std::ios::binary) << APayload;
        if (!ASignature.empty())
            std::ofstream(Root / ("www" + SetupPath + ".sig"), std::ios::binary) << ASignature;
        // The server starts only after the files are written; a second Serve in one test needs the
        // previous server reset first, as the case loop does.
        Nginx = std::make_unique<testsupport::NginxServer>(Root / "www");
        OverrideDownloadUrl(Nginx->url(SetupPath));
        // Only Maker's public key is accepted, so a signature made with any other generated key
        // has to fail.
        OverrideTrustedSetupKeys(std::vector<TclPublicKey>{Maker.PublicKey()});
        // The machine registry's ProgramFilesDir points at Root/programs, which makes Installed()
        // the folder the setup installs into.
        const std::string key = Root / "machine/software/microsoft/windows/currentversion";
        fs::create_directories(key);
        std::ofstream(key + "/.values") << "sz:ProgramFilesDir=" << Root / "programs"
                                        << "\n";
        Start();
        // The folder starts out empty, so fs::is_empty afterwards shows that nothing was copied
        // next to the wizard.
        fs::create_directory(ExeFolder());
        Form->ExeFolder = ExeFolder() + "/";
        PressInstall();
    }

    // Digests the payload through a file descriptor, since DigestFile takes one, then signs the
    // digest with AKey and formats the result; it uses EXPECT rather than ASSERT because gtest
    // allows ASSERT only in void functions.
    static std::string SignatureOf(const TSigningKey& AKey, const std::string& APayload) {
        const std::string file = testing::TempDir() + "/signed-payload";
        std::ofstream(file, std::ios::binary) << APayload;
        const int fd = ::open(file.c_str(), O_RDONLY);
        TclFileDigest digest;
        EXPECT_TRUE(DigestFile(fd, digest));
        ::close(fd);
        return FormatPayloadSignature(AKey.SignPayload(digest));
    }

    std::string ExeFolder() const { return Root / "wizard folder"; }
    std::string Copy() const { return ExeFolder() + "/tarvelsetup_full.exe"; }
    std::string Installed() const { return Root / "programs/QuillbrookArcade/Tarvel"; }

    TSigningKey Maker = TSigningKey::Generate();
    const std::string Setup = ReadText(DEMO_SETUP);
    std::unique_ptr<testsupport::NginxServer> Nginx;
};

TEST_F(SignedHandOff, ASetupSignedByATrustedKeyIsInstalledAndStarted) {
    Serve(Setup, SignatureOf(Maker, Setup));
    ASSERT_TRUE(WaitUntil([&] { return Application.Terminated() || Form->WizardStep == 5; }));
    EXPECT_EQ(Form->SetupExitCode, 0);
    EXPECT_TRUE(Application.Terminated());
    EXPECT_EQ(ReadText(Copy()), Setup);
    EXPECT_TRUE(
        WaitUntil([&] { return fs::exists(Installed() + "/tarvel-started-first.txt"); }, 10000));
}

TEST_F(SignedHandOff, AnythingElseEndsOnTheFailurePageWithNothingCopiedOrRun) {
    const TSigningKey stranger = TSigningKey::Generate();
    // Flipping the lowest bit of the middle byte makes the payload differ by one bit from what
    // Maker signed.
    std::string tampered = Setup;
    tampered[tampered.size() / 2] ^= 1;
    std::string editedSignature = SignatureOf(Maker, Setup);
    // Replaces the first character after "sha256 " with a different digit, '0' becoming '1' and
    // anything else '0', so the edited signature always differs from the real one.
    editedSignature.replace(
        editedSignature.find("sha256 ") + 7, 1,
        editedSignature[editedSignature.find("sha256 ") + 7] == '0' ? "1" : "0");
    const struct {
        const char* Name;
        std::string Payload;
        std::string Signature;
    } cases[] = {
        {"tampered payload", tampered, SignatureOf(Maker, Setup)},
        {"tampered signature", Setup, editedSignature},
        {"signed by another key", Setup, SignatureOf(stranger, Setup)},
        {"no signature", Setup, ""},
        {"not a signature", Setup, "hello\n"},
    };
    // Each case serves from scratch; the end of the loop body stops the wizard and the server and
    // removes the served files, the wizard folder and the work folder, so the next case starts
    // empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Serve(c.Payload, c.Signature);
        ASSERT_TRUE(WaitUntil([&] { return Application.Terminated() || Form->WizardStep == 5; }));
        EXPECT_EQ(Form->WizardStep, 5);
        EXPECT_FALSE(Application.Terminated());
        EXPECT_NE(Form->SetupExitCode, 0);
        EXPECT_TRUE(fs::is_empty(ExeFolder())) << "nothing is left next to the wizard";
        EXPECT_FALSE(fs::exists(Installed())) << "nothing ran";
        Stop();
        Nginx.reset();
        fs::remove_all(Root / "www");
        fs::remove_all(ExeFolder());
        fs::remove_all(WorkFolder());
    }
}

// The file that is checked is the file that runs: a program put under the setup's name right
// after the check is never started.
TEST_F(SignedHandOff, AFileSwappedInAfterTheCheckIsNotTheOneThatRuns) {
    bool swapped = false;
    // The hook writes a shell script beside the checked copy and renames it over that copy; rename
    // replaces the target in a single step.
    SetAfterSetupCheckHook([&] {
        const std::string impostor = Copy() + ".impostor";
        std::ofstream(impostor) << "#!/bin/sh\necho impostor > \"" << Root / "impostor-ran"
                                << "\"\nexit 0\n";
        fs::permissions(impostor, fs::perms::owner_all);
        fs::rename(impostor, Copy());
        swapped = true;
    });
    Serve(Setup, SignatureOf(Maker, Setup));
    ASSERT_TRUE(WaitUntil([&] { return Application.Terminated() || Form->WizardStep == 5; }));
    // The hook did run, yet the script never did, and the output file of the signed setup exists.
    EXPECT_TRUE(swapped);
    EXPECT_EQ(Form->SetupExitCode, 0);
    EXPECT_FALSE(fs::exists(Root / "impostor-ran"));
    EXPECT_TRUE(fs::exists(Installed() + "/setup-arguments.txt")) << "the signed setup ran";
}

}  // namespace
