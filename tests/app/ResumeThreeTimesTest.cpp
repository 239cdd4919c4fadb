// A download interrupted again and again: the wizard is closed during it three times (each time
// after the 30-second rule) and started again, then left to finish. Every restart must ask only
// for what the saved segments still miss (and the little before it that is compared with the
// file), and the file at the end must be the served bytes.
#include <gtest/gtest.h>

#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>

#include "WizardTestSupport.h"

namespace {

using namespace wizardtest;

class ResumeThreeTimes : public WizardTestBase {
  protected:
    // Closes the window during the download the way a user does once the close rule allows it
    // (the test lets the rule's timer run out at once instead of after 30 seconds), answering yes
    // to the question whether to stop.
    void CloseDuringDownload() {
        Form->Timer1->setInterval(10);
        ASSERT_TRUE(WaitUntil([&] { return Form->CloseNeedsConfirm; }, 5000));
        Answer = IDYES;
        EXPECT_TRUE(Form->close());
        ASSERT_TRUE(Form->Closing);
    }
};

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

TEST_F(ResumeThreeTimes, ADownloadClosedThreeTimesEndsWithTheServedBytes) {
    // Five segments of 10 KiB a second each: about 12 seconds for the whole file, so each of the
    // three closes lands in the middle of the transfer.
    const std::int64_t size = 600000;
    testsupport::FaultServer server;
    OverrideDownloadUrl(
        server.url("/files_downloader3_temp/tarvelsetup.exe?size=600000&trickle=100"));
    std::filesystem::create_directory(Root / "exe");

    std::vector<Seg> saved;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("start " + std::to_string(round + 1));
        server.resetCounts();
        Start();
        Form->ExeFolder = Root / "exe/";
        if (round > 0) {
            // The plan of the last close comes back as it was saved.
            EXPECT_EQ(Segments(), saved);
        }
        PressInstall();
        if (round == 3) break;

        // Let a fifth of the file more arrive, then close.
        const std::int64_t before = DoneBytes(saved);
        ASSERT_TRUE(WaitUntil(
            [&] { return Form->DownLoaderG->ResourceState().BytesProceed() >= before + size / 5; },
            60000));
        CloseDuringDownload();
        // Destroying the form ends the download; the end of the run saves the state.
        Stop();
        const std::vector<Seg> now = SavedSegments();
        ASSERT_EQ(now.size(), 5u);
        EXPECT_GE(DoneBytes(now), before + size / 5);
        ASSERT_LT(DoneBytes(now), size) << "the close came after the end";
        for (std::size_t i = 0; i < now.size() && round > 0; ++i) {
            // A segment keeps its place and never loses what it had.
            EXPECT_EQ(now[i].pos, saved[i].pos);
            EXPECT_EQ(now[i].length, saved[i].length);
            EXPECT_GE(now[i].done, saved[i].done);
        }
        if (round > 0) {
            EXPECT_EQ(RangeStarts(server), ResumeStarts(saved)) << "after restart " << round;
        }
        std::printf("close %d: %lld of %lld bytes saved, %d requests since the start\n", round + 1,
                    static_cast<long long>(DoneBytes(now)), static_cast<long long>(size),
                    server.requestCount());
        saved = now;
    }

    ASSERT_TRUE(WaitUntil([&] { return Form->WizardStep == 5; }, 60000));
    EXPECT_EQ(RangeStarts(server), ResumeStarts(saved)) << "after the last restart";
    // Pattern bytes are no program: the hand-off ends on the failure page, but the copy it made
    // next to the program is the whole download.
    EXPECT_EQ(Form->SetupExitCode, 11111);
    EXPECT_EQ(testsupport::Sha256Hex(ReadText(Root / "exe/tarvelsetup_full.exe")),
              testsupport::Sha256Hex(testsupport::PatternBytes(0, size)));
    EXPECT_FALSE(std::filesystem::exists(ResumeFile())) << "the finished download keeps no state";
}

}  // namespace
