// What the tests of the download, the resume file and the hand-off share: a private world for
// one wizard (temp folder, runtime folder, registry, message boxes), the wizard's start as the
// program does it, waiting while Qt's loop (and with it the download component) runs, the
// download's segments as the wizard holds them and as its component saves them, and a private
// session bus with a listener for the taskbar progress.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TestFolder.h"
#include "Unit1.h"
#include "platform/MessageBox.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TestServers.h"

namespace wizardtest {

using testsupport::LauncherEntryListener;
using testsupport::PrivateBus;

struct Box {
    HWND Owner;
    std::string Text;
    std::string Caption;
    UINT Flags;
};

// An address whose server accepts the request and then says nothing for minutes: a download
// started there stays on the downloading page for the whole test. One server for all tests.
std::string StalledDownloadUrl();

// Runs Qt's loop until Done holds; false when TimeoutMs passed first.
bool WaitUntil(const std::function<bool()>& Done, int TimeoutMs = 60000);
// Runs Qt's loop for this long.
void Spin(int Milliseconds);

std::string ReadText(const std::string& FileName);
std::vector<std::string> ReadLines(const std::string& FileName);

// One segment of the download: where it starts, how long it is, how much of it has arrived.
struct Seg {
    std::int64_t pos, length, done;
    bool operator==(const Seg&) const = default;
};

// The bytes that have arrived in all segments together.
std::int64_t DoneBytes(const std::vector<Seg>& Segments);
// The first byte a resumed download asks for in each segment: up to 16 KiB before where the
// segment stopped, fetched again to compare with the file (also for a segment that is done).
std::set<std::int64_t> ResumeStarts(const std::vector<Seg>& Segments);
// The bytes a resumed download asks for: what is missing and what it compares.
std::int64_t ResumeBytes(const std::vector<Seg>& Segments);

class WizardTestBase : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Unit start-up, then the form, shown.
    void Start();
    // Destroys the form and ends the unit, as the end of the program does.
    void Stop();
    void PressInstall();

    std::string WorkFolder() const { return Root / "temp/tarvelsetup_files/"; }
    std::string InstallFolder() const { return Root / "programs/QuillbrookArcade/Tarvel"; }
    // A ProgramFilesDir of the test's own, so the product lands in the test folder.
    void UsePrivateProgramFiles();
    void SaveScreenshot(const char* Name);

    std::string ResumeFile() const { return WorkFolder() + "tarvelsetup_full.ini"; }
    // The segments of the form's downloader, as they are now.
    std::vector<Seg> Segments() const;
    // The segments the resume file holds; none when it holds no plan to continue.
    std::vector<Seg> SavedSegments() const;

    TestFolder Root;
    ScopedEnv Temp{"TEMP", (Root / "temp").c_str()};
    ScopedEnv Runtime{"XDG_RUNTIME_DIR", (Root / "run").c_str()};
    std::vector<Box> Boxes;
    int Answer = IDNO;
    std::unique_ptr<TForm1> Form;
};

}  // namespace wizardtest
