// The hand-off: the downloaded setup is copied next to the wizard, the work folder removed, the
// setup run silently and waited for, and the installed product started.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "Application.h"
#include "Label.h"
#include "WizardTestSupport.h"

namespace {

using namespace wizardtest;
namespace fs = std::filesystem;

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class HandOff : public WizardTestBase {
  protected:
    // nginx serving the demo setup at the wizard's download path; the product goes to a
    // "Program Files" folder of the test (with a space, as the real one has), the copy of the
    // setup into a wizard folder with a space in its name.
    void StartWithDemoSetup() {
        fs::create_directories(Root / "www/files_downloader3_temp");
        fs::copy_file(DEMO_SETUP, Root / "www/files_downloader3_temp/tarvelsetup.exe");
        Nginx = std::make_unique<testsupport::NginxServer>(Root / "www");
        OverrideDownloadUrl(Nginx->url("/files_downloader3_temp/tarvelsetup.exe"));
        StartWithPrivateFolders();
    }

    void StartWithPrivateFolders() {
        const std::string key = Root / "machine/software/microsoft/windows/currentversion";
        fs::create_directories(key);
        std::ofstream(key + "/.values") << "sz:ProgramFilesDir=" << ProgramFiles() << "\n";
        Start();
        fs::create_directory(ExeFolder());
        Form->ExeFolder = ExeFolder() + "/";
    }

    std::string ProgramFiles() const { return Root / "program files"; }
    std::string Installed() const { return ProgramFiles() + "/QuillbrookArcade/Tarvel"; }
    std::string ExeFolder() const { return Root / "wizard folder"; }

    std::unique_ptr<testsupport::NginxServer> Nginx;
};

TEST_F(HandOff, ASuccessfulSetupStartsTheProductAndTheWizardCloses) {
    StartWithDemoSetup();
    PressInstall();
    ASSERT_TRUE(WaitUntil([&] { return Application.Terminated() || Form->WizardStep == 5; }));
    EXPECT_EQ(Form->SetupExitCode, 0);
    EXPECT_TRUE(Application.Terminated());
    EXPECT_FALSE(Form->isVisible());
    EXPECT_TRUE(Boxes.empty());

    // What the setup received: the switches, each value whole although it holds spaces.
    EXPECT_EQ(ReadLines(Installed() + "/setup-arguments.txt"),
              (std::vector<std::string>{"/SILENT", "/DIR=" + Installed(),
                                        "/GROUP=QuillbrookArcade/Tarvel",
                                        "/TASKS=desktopIcon,quicklaunchIcon"}));
    // The product, started with "first" in its own folder.
    const std::string note = Installed() + "/tarvel-started-first.txt";
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(note); }, 10000));
    EXPECT_EQ(ReadText(note), "arguments: first\nfolder: " + Installed() + "\n");
    EXPECT_EQ(Form->InstalledExe, Installed() + "/Tarvel.exe");
    EXPECT_EQ(Form->InstalledExeFolder, Installed());

    // The setup was run from its copy next to the wizard; the work folder is gone, and no resume
    // file was written.
    const std::string copy = ExeFolder() + "/tarvelsetup_full.exe";
    EXPECT_EQ(ReadText(copy), ReadText(DEMO_SETUP));
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "made executable";
    EXPECT_FALSE(fs::exists(WorkFolder()));
    EXPECT_EQ(Form->DownLoaderG->LocalFile(), copy);
}

TEST_F(HandOff, ASetupThatFailsBringsTheFailurePage) {
    ScopedEnv failing("TARVEL_DEMO_SETUP_EXIT", "1");
    StartWithDemoSetup();
    PressInstall();
    ASSERT_TRUE(WaitUntil([&] { return Form->WizardStep == 5; }));
    EXPECT_EQ(Form->SetupExitCode, 1);
    EXPECT_TRUE(Form->Page5->isVisible());
    EXPECT_EQ(Form->Label12->Caption(), "Setup was not completed.");
    EXPECT_FALSE(Application.Terminated());
    EXPECT_TRUE(fs::exists(Installed() + "/setup-arguments.txt")) << "the setup did run";
    EXPECT_FALSE(fs::exists(Installed() + "/Tarvel.exe"));
    SaveScreenshot("failure-after-setup.png");
}

TEST_F(HandOff, RunAndWaitReportsTheExitCodeOrThatNothingStarted) {
    OverrideDownloadUrl(StalledDownloadUrl());
    Start();
    const struct {
        const char* file;
        const char* parameters;
        int code;
    } cases[] = {
        {"\"/bin/sh\"", "-c \"exit 0\"", 0},
        {"\"/bin/sh\"", "-c \"exit 7\"", 7},
        {"\"/nonexistent/tarvelsetup_full.exe\"", "/SILENT", 11111},
        {"\"/etc/hostname\"", "", 11111},  // not a program
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(Form->RunAndWait(c.file, c.parameters, 1), c.code);
    }
}

TEST_F(HandOff, WaitingForTheSetupKeepsTheWindowAliveWithoutSpinning) {
    OverrideDownloadUrl(StalledDownloadUrl());
    Start();
    Form->CloseNeedsConfirm = false;  // as during the hand-off
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(50);
    bool closed = true;
    QTimer::singleShot(300, [&] { closed = Form->close(); });

    QElapsedTimer clock;
    clock.start();
    const double cpuBefore = CpuSeconds();
    EXPECT_EQ(Form->RunAndWait("\"/bin/sleep\"", "1.5", 1), 0);
    const double cpu = CpuSeconds() - cpuBefore;
    std::printf("waited %lld ms for the process, using %.3f s of CPU; %d timer ticks\n",
                static_cast<long long>(clock.elapsed()), cpu, ticks);
    EXPECT_LT(cpu, 0.5) << "no busy polling";
    EXPECT_GE(ticks, 10) << "timers run while the setup runs";
    EXPECT_FALSE(closed) << "the close box is refused while the setup runs";
    EXPECT_TRUE(Form->isVisible());
    EXPECT_TRUE(Boxes.empty());
}

TEST_F(HandOff, AnApplicationAskedToEndStopsWaiting) {
    OverrideDownloadUrl(StalledDownloadUrl());
    Start();
    QTimer::singleShot(200, [] { Application.Terminate(); });
    QElapsedTimer clock;
    clock.start();
    // The setup goes on by itself (briefly: it shares the test's output, which the test runner
    // waits on).
    EXPECT_EQ(Form->RunAndWait("\"/bin/sleep\"", "4", 1), 259);
    EXPECT_LT(clock.elapsed(), 3000);
}

// A link put in the work folder's place before the hand-off: the setup behind it is still
// copied and run, but the removal takes the link away, never what it points to.
TEST_F(HandOff, TheRemovalOfTheWorkFolderNeverFollowsALink) {
    OverrideDownloadUrl(StalledDownloadUrl());
    StartWithPrivateFolders();
    fs::copy_file(DEMO_SETUP, WorkFolder() + "tarvelsetup_full.exe");
    fs::rename(WorkFolder(), Root / "elsewhere");
    fs::create_directory_symlink(Root / "elsewhere", Root / "temp/tarvelsetup_files");
    // The downloading page, with a download that is stopped at once: the setup is already there.
    PressInstall();
    Form->DownLoaderG->Stop();
    ASSERT_TRUE(WaitUntil([&] { return !Form->DownLoaderG->IsBusy(); }, 30000));
    ASSERT_EQ(Form->WizardStep, 4);
    // The run was stopped, so the tick would not hand off: the hand-off is called itself.
    Form->HandOff();
    EXPECT_FALSE(fs::exists(Root / "temp/tarvelsetup_files")) << "the link is gone";
    EXPECT_TRUE(fs::exists(Root / "elsewhere/tarvelsetup_full.exe")) << "its target is not";
    EXPECT_EQ(Form->SetupExitCode, 0);
}

}  // namespace
