// The downloading page: the progress text, the bar and the taskbar button, and what the
// component's status reports make of the wizard.
#include <gtest/gtest.h>

#include <QProgressBar>
#include <QTimer>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "Label.h"
#include "ProgressText.h"
#include "WizardTestSupport.h"

namespace {

using namespace wizardtest;

class ProgressDisplay : public WizardTestBase {
  protected:
    // Starts the wizard against a server that keeps the download waiting, and presses Install;
    // the tests then play the component's events themselves.
    void StartWaitingDownload() {
        OverrideDownloadUrl(StalledDownloadUrl());
        Start();
        PressInstall();
        List.SetResourceSize(1000);
        Segment = List.Add();
        Segment->SetBytesToProceed(1000);
    }

    void Data(std::int64_t BytesProceed) {
        Segment->SetBytesProceed(BytesProceed);
        Form->DownLoaderGDataItemProceed(Form->DownLoaderG.get(), nullptr, Segment, "", 0);
    }

    TclResourceStateList List;
    TclResourceStateItem* Segment = nullptr;
};

TEST_F(ProgressDisplay, StatusReportsDecideBetweenHandOffAndFailurePage) {
    using Event = std::function<void()>;
    const Event full = [this] { Data(1000); };
    const Event half = [this] { Data(500); };
    auto status = [this](TclProcessStatus s) {
        return Event([this, s] { Form->DownLoaderGStatusChanged(nullptr, s); });
    };
    const Event completed = [this] { Form->DownLoaderGProcessCompleted(nullptr); };
    const Event error = [this] { Form->DownLoaderGError(nullptr, "The server is gone", 12029); };
    const Event agreeToClose = [this] { Form->Closing = true; };
    // Data of a resource whose size is not known: the bar stays at 0..0.
    const Event unsized = [this] {
        List.SetResourceSize(0);
        Segment->SetBytesToProceed(0);
        Data(500);
    };
    const struct {
        const char* situation;
        std::vector<Event> events;
        bool failurePage;
        bool downloadDone;
    } cases[] = {
        {"success with a full bar", {half, full, status(psSuccess)}, false, true},
        {"success with a bar short of its end", {half, status(psSuccess)}, true, false},
        // A bar with a maximum of 0 counts as full.
        {"success without any data", {status(psSuccess)}, false, true},
        {"success of a resource of unknown size", {unsized, status(psSuccess)}, false, true},
        // A failure reported after the success (a body that does not decode) wins.
        {"success, then an error", {half, full, status(psSuccess), error}, true, false},
        {"success, then failed", {full, status(psSuccess), status(psFailed), completed}, true, false},
        {"failed, then the run completes", {half, status(psFailed), completed}, true, false},
        {"failed, taken over by another worker",
         {half, status(psFailed), status(psProcess), half, full, status(psSuccess), completed},
         false,
         true},
        {"finished with errors", {half, status(psErrors)}, true, false},
        {"an error report", {half, error}, true, false},
        {"success after the user agreed to close",
         {full, agreeToClose, status(psSuccess)},
         false,
         false},
        {"terminated", {half, status(psTerminated)}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        StartWaitingDownload();
        for (const Event& event : c.events) event();
        EXPECT_EQ(Form->WizardStep, c.failurePage ? 5 : 4);
        EXPECT_EQ(Form->Page5->isVisible(), c.failurePage);
        EXPECT_EQ(Form->DownloadDone, c.downloadDone);
        if (c.downloadDone) {
            EXPECT_FALSE(Form->ProgressActive);
            // The component is still busy (its server keeps it waiting): no hand-off yet.
            Form->Timer2Timer();
            EXPECT_EQ(Form->WizardStep, 4) << "the hand-off waits for the end of the run";
            EXPECT_TRUE(Form->DownloadDone);
        }
        Stop();
        List.Clear();
    }
}

TEST_F(ProgressDisplay, TheBarScalesResourcesOf2GiBAndMoreAndStaysMonotonic) {
    StartWaitingDownload();
    const std::int64_t GiB = std::int64_t{1} << 30;
    const std::int64_t size = 5 * GiB + 3;
    List.SetResourceSize(size);
    Segment->SetBytesToProceed(size);
    int last = -1;
    for (const std::int64_t bytes : {std::int64_t{1}, GiB, 2 * GiB - 1, 2 * GiB, 2 * GiB + 1,
                                     4 * GiB + GiB / 2, size - 1, size}) {
        SCOPED_TRACE(bytes);
        Data(bytes);
        const int maximum = Form->ProgressBar1->maximum();
        const int value = Form->ProgressBar1->value();
        EXPECT_GT(maximum, INT_MAX / 2) << "the bar keeps its resolution";
        EXPECT_GE(value, last) << "never backwards";
        EXPECT_EQ(value == maximum, bytes == size) << "full exactly at the end";
        EXPECT_EQ(Form->TaskbarProgress1->Max(), maximum);
        EXPECT_EQ(Form->TaskbarProgress1->Position(), value);
        last = value;
    }
    Form->Timer3->stop();
    Form->DownLoaderGStatusChanged(nullptr, psSuccess);
    EXPECT_TRUE(Form->DownloadDone);
}

TEST_F(ProgressDisplay, TheCreepAddsAFiftiethAndNeverReachesTheEnd) {
    StartWaitingDownload();
    const struct {
        int maximum, before, after;
        bool stillCreeping;
    } cases[] = {
        {1000, 100, 120, true},
        {1000, 975, 995, true},
        {1000, 985, 985, false},  // the step that would reach the end ends the creep instead
        {40, 10, 10, true},       // under 50 bytes the step is 0: no creep
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maximum);
        Form->ProgressBar1->setRange(0, c.maximum);
        Form->ProgressBar1->setValue(c.before);
        Form->Timer3->start();
        Form->Timer3Timer();
        EXPECT_EQ(Form->ProgressBar1->value(), c.after);
        EXPECT_EQ(Form->Timer3->isActive(), c.stillCreeping);
        EXPECT_EQ(Form->TaskbarProgress1->Position(), c.after);
    }
}

TEST_F(ProgressDisplay, TheProgressTextFollowsTheSnapshot) {
    StartWaitingDownload();
    ASSERT_EQ(Form->Label11->Caption(),
              "Downloaded 0 Mb (0%) of 0Mb at 0kB/s (0:00:00: remaining)");
    ScopedEnv locale("LC_ALL", "en_US.UTF-8");
    const struct {
        std::int64_t bytes, size;
        double speed, remaining;
        const char* text;
    } cases[] = {
        {12582912, 36700160, 262144, 92,
         "Downloaded 12Mb (34%) of 35Mb at 256Kb/s (0:01:32: remaining)"},
        {0, 36700160, 1024, 3725, "Downloaded 0Mb (0%) of 35Mb at 1Kb/s (1:02:05: remaining)"},
        {1073741824, 3221225472, 2097152, 90061,
         "Downloaded 1,024Mb (33%) of 3,072Mb at 2,048Kb/s (1d 1:01:01: remaining)"},
        // No speed yet: the text stays as it was.
        {1048576, 36700160, 0, 0,
         "Downloaded 1,024Mb (33%) of 3,072Mb at 2,048Kb/s (1d 1:01:01: remaining)"},
        // No size: likewise.
        {1048576, 0, 1024, 5,
         "Downloaded 1,024Mb (33%) of 3,072Mb at 2,048Kb/s (1d 1:01:01: remaining)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Form->StatBytesProceed = c.bytes;
        Form->StatResourceSize = c.size;
        Form->StatSpeed = c.speed;
        Form->StatRemainingTime = c.remaining;
        Form->UpdateProgressText();
        EXPECT_EQ(Form->Label11->Caption(), c.text);
    }
}

// A real download from a server that sends slowly: marquee until the first data, then the bar
// creeps to two thirds ahead of the data, never moves back, and only the data fills it. The
// taskbar button follows on a private session bus.
TEST_F(ProgressDisplay, ARealSlowDownloadMarqueeThenCreepThenData) {
    testsupport::FaultServer server;
    // Five segments of 80000 bytes, each sent in 1 KiB pieces 80 ms apart: about six seconds,
    // while the creep needs well under one to pass two thirds.
    const std::int64_t size = 400000;
    OverrideDownloadUrl(
        server.url("/files_downloader3_temp/tarvelsetup.exe?size=400000&trickle=80"));
    UsePrivateProgramFiles();
    PrivateBus bus;
    LauncherEntryListener dock(bus.Connect("dock"));
    Start();
    Form->TaskbarProgress1 = std::make_unique<TTaskbarProgress>(bus.Connect("wizard"));
    // The creep's rhythm, shortened so the test need not wait 17 seconds for two thirds.
    Form->Timer3->setInterval(20);
    std::filesystem::create_directory(Root / "exe");
    Form->ExeFolder = Root / "exe/";
    PressInstall();

    // Before the first data event: marquee, no text.
    EXPECT_EQ(Form->ProgressBar1->maximum(), 0);
    EXPECT_FALSE(Form->Label11->isVisible());
    EXPECT_EQ(Form->Label11->Caption(), InitialProgressText());

    int last = -1;
    bool creptAhead = false;
    bool fullBeforeAllData = false;
    bool backwards = false;
    bool photographed = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
            if (Form->ProgressBar1->maximum() > 0 && Form->WizardStep == 4) {
                const int value = Form->ProgressBar1->value();
                const std::int64_t bytes = Form->DownLoaderG->ResourceState().BytesProceed();
                if (value < last) backwards = true;
                last = std::max(last, value);
                if (value >= size * 6 / 10 && bytes < size / 2) creptAhead = true;
                if (value == size && bytes < size) fullBeforeAllData = true;
                if (!photographed && Form->Label11->isVisible() && bytes > size / 2 &&
                    bytes < size) {
                    SaveScreenshot("downloading-progress.png");
                    photographed = true;
                }
            }
            return Form->WizardStep == 5;
        },
        60000));
    EXPECT_TRUE(creptAhead) << "the creep runs ahead of slow data";
    EXPECT_FALSE(backwards);
    EXPECT_FALSE(fullBeforeAllData) << "only the data fills the bar";
    EXPECT_EQ(last, size);
    // What arrived is no program: it cannot be started.
    EXPECT_EQ(Form->SetupExitCode, 11111);
    EXPECT_TRUE(Form->Page5->isVisible());

    Spin(300);  // signals still on their way
    ASSERT_FALSE(dock.Updates.empty());
    EXPECT_FALSE(dock.Updates.front().Visible) << "marquee shows no fraction";
    double progress = 0;
    bool sawProgress = false;
    for (const auto& update : dock.Updates) {
        if (!update.Visible) continue;
        sawProgress = true;
        EXPECT_GE(update.Progress, progress);
        progress = update.Progress;
    }
    EXPECT_TRUE(sawProgress);
    EXPECT_DOUBLE_EQ(progress, 1.0);
}

// Real runs against the fault server: what arrives is no program, so a hand-off shows as a
// setup that could not be started (11111).
TEST_F(ProgressDisplay, RealRunsOfUnknownSizeHandOffAndLateFailuresDoNot) {
    const struct {
        const char* Name;
        const char* Query;
        bool HandedOff;
    } cases[] = {
        {"unknown size", "size=30000&nolength=1&ranges=0", true},
        {"a compressed body that does not decode", "size=30000&gzip=1&ranges=0&length=500",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        testsupport::FaultServer server;
        OverrideDownloadUrl(server.url(std::string("/files_downloader3_temp/tarvelsetup.exe?") +
                                       c.Query));
        UsePrivateProgramFiles();
        Start();
        std::filesystem::create_directory(Root / "exe");
        Form->ExeFolder = Root / "exe/";
        PressInstall();
        ASSERT_TRUE(WaitUntil([&] { return Form->WizardStep == 5; }, 60000));
        EXPECT_EQ(Form->SetupExitCode == 11111, c.HandedOff);
        EXPECT_EQ(std::filesystem::exists(Root / "exe/tarvelsetup_full.exe"), c.HandedOff);
        Stop();
        std::filesystem::remove_all(Root / "exe");
        std::filesystem::remove_all(WorkFolder());
    }
}

}  // namespace
