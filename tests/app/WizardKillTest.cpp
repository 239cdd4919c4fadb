// The wizard as a real process, killed with SIGKILL in the middle of its download: the state its
// download component saved about once a second stays, counts only bytes that are in the target,
// and the next start continues from it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>
#include <string>

#include "TestFolder.h"
#include "WizardTestSupport.h"

extern char** environ;

namespace {

using namespace wizardtest;

// The first byte of every ranged request the server has seen since its last reset.
std::set<std::int64_t> RangeStarts(const testsupport::FaultServer& server) {
    std::set<std::int64_t> starts;
    for (int n = 0; n < server.requestCount(); ++n) {
        const std::string range = testsupport::HeaderOf(server.requestHead(n), "Range");
        long long first = 0;
        if (std::sscanf(range.c_str(), "bytes=%lld-", &first) == 1) starts.insert(first);
    }
    return starts;
}

class WizardKill : public WizardTestBase {};

TEST_F(WizardKill, AKilledDownloadContinuesFromItsLastCheckpoint) {
    // Five segments of 10 KiB a second each: about 12 seconds for the whole file.
    const std::int64_t size = 600000;
    testsupport::FaultServer server;
    const std::string url =
        server.url("/files_downloader3_temp/tarvelsetup.exe?size=600000&trickle=100&validators=1");

    // The program presses Install by itself (as the demo without a display does) and downloads
    // from the test's server.
    ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    ScopedEnv autoplay("TARVEL_DEMO_AUTOPLAY", (Root / "screenshots").c_str());
    ScopedEnv registry("TARVEL_DEMO_REGISTRY", (Root / "machine").c_str());
    ScopedEnv address("TARVEL_TEST_DOWNLOAD_URL", url.c_str());
    const std::string program = WIZARD_PROBE;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(0, posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ));
    const bool checkpointed = WaitUntil([&] { return DoneBytes(SavedSegments()) >= size / 4; });
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(checkpointed) << "the running wizard saved no state";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    const std::vector<Seg> saved = SavedSegments();
    ASSERT_EQ(saved.size(), 5u);
    ASSERT_LT(DoneBytes(saved), size) << "the download ended before the kill";
    const std::string target = ReadText(WorkFolder() + "tarvelsetup_full.exe");
    for (const Seg& s : saved)
        EXPECT_EQ(target.substr(s.pos, s.done), testsupport::PatternBytes(s.pos, s.done))
            << "the state counts bytes the target does not hold";

    // Started again, the wizard takes the plan in and asks only for what it misses.
    server.resetCounts();
    OverrideDownloadUrl(url);
    Start();
    EXPECT_EQ(Segments(), saved);
    std::filesystem::create_directory(Root / "exe");
    Form->ExeFolder = Root / "exe/";
    PressInstall();
    ASSERT_TRUE(WaitUntil([&] { return Form->WizardStep == 5; }, 60000));
    EXPECT_EQ(RangeStarts(server), ResumeStarts(saved));
    EXPECT_EQ(testsupport::Sha256Hex(ReadText(Root / "exe/tarvelsetup_full.exe")),
              testsupport::Sha256Hex(testsupport::PatternBytes(0, size)));
}

}  // namespace
