/*
 * Implements the shared helpers for the wizard tests. The free functions wait on Qt's loop, read
 * files, and work out what a resumed download should request from a list of segments. The fixture
 * gives each test its own folders, registry hives and message-box answers. SetUp must run before
 * Start, which builds and shows the form. Stop undoes Start and is also called from TearDown, so a
 * test that never stopped the form still ends its unit. Segments reads the live downloader and
 * SavedSegments reads the resume file, so tests can compare the two.
 */
#include "WizardTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Application.h"
#include "tarvel/clResumeState.h"
#include "platform/Registry.h"

namespace wizardtest {

std::string StalledDownloadUrl() {
    // A function-local static: the server is created on the first call and shared by every later
    // call and test.
    static testsupport::FaultServer server;
    return server.url("/files_downloader3_temp/tarvelsetup.exe?stallhead=600000");
}

bool WaitUntil(const std::function<bool()>& Done, int TimeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!Done()) {
        // The timeout is checked only after Done fails, so a condition that already holds returns
        // true even with a zero timeout.
        if (timer.elapsed() > TimeoutMs) return false;
        // Short waits keep Qt's events and timers running between checks.
        QTest::qWait(5);
    }
    return true;
}

void Spin(int Milliseconds) {
    QTest::qWait(Milliseconds);
}

std::string ReadText(const std::string& FileName) {
    std::ifstream in(FileName, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> ReadLines(const std::string& FileName) {
    std::ifstream in(FileName);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::int64_t DoneBytes(const std::vector<Seg>& Segments) {
    std::int64_t done = 0;
    for (const Seg& s : Segments) done += s.done;
    return done;
}

namespace {

// A segment with 10,000 bytes done overlaps by all 10,000 and so resumes at its own start; one
// with 100,000 done overlaps by 16,384.
std::int64_t Overlap(const Seg& Segment) {
    return std::min<std::int64_t>(16 * 1024, Segment.done);
}

}  // namespace

std::set<std::int64_t> ResumeStarts(const std::vector<Seg>& Segments) {
    std::set<std::int64_t> starts;
    // Example: pos 0 with 100,000 done gives 100,000 - 16,384 = 83,616. Because the result is a
    // set, segments that resume at the same byte count once.
    for (const Seg& s : Segments) starts.insert(s.pos + s.done - Overlap(s));
    return starts;
}

std::int64_t ResumeBytes(const std::vector<Seg>& Segments) {
    std::int64_t bytes = 0;
    // Example: length 200,000 with 100,000 done gives 100,000 missing plus a 16,384 overlap,
    // 116,384 bytes.
    for (const Seg& s : Segments) bytes += s.length - s.done + Overlap(s);
    return bytes;
}

void WizardTestBase::SetUp() {
    for (const char* sub : {"temp", "run", "user", "machine"})
        std::filesystem::create_directory(Root / sub);
    SetRegistryHiveFolder(HKEY_CURRENT_USER, Root / "user");
    SetRegistryHiveFolder(HKEY_LOCAL_MACHINE, Root / "machine");
    SetMessageBoxHandler(
        [this](HWND owner, const std::string& text, const std::string& caption, UINT flags) {
            Boxes.push_back({owner, text, caption, flags});
            // Each box is recorded in Boxes first. Yes/no boxes get the test's Answer, which is
            // IDNO unless the test changes it; every other kind is acknowledged with IDOK.
            return (flags & MB_TYPEMASK) == MB_YESNO ? Answer : IDOK;
        });
    Application.Initialize();
}

void WizardTestBase::TearDown() {
    // Stop runs first, so the form and unit end while the hive folders and message-box handler
    // still point at the test's folders.
    Stop();
    OverrideDownloadUrl("");
    SetMessageBoxHandler(nullptr);
    SetRegistryHiveFolder(HKEY_CURRENT_USER, "");
    SetRegistryHiveFolder(HKEY_LOCAL_MACHINE, "");
}

void WizardTestBase::Start() {
    Application.Initialize();
    Unit1Initialization();
    Form = std::make_unique<TForm1>();
    // If the application terminated during unit start-up, the form is not shown, but it is still
    // kept so Stop can destroy it.
    if (!Application.Terminated()) Form->show();
    QApplication::processEvents();
}

void WizardTestBase::Stop() {
    // Returns early when Start never ran or Stop already did, so TearDown can call it
    // unconditionally.
    if (!Form) return;
    Form.reset();
    Unit1Finalization();
}

void WizardTestBase::PressInstall() {
    // A failed ASSERT in this void helper returns only from the helper; the calling test goes on
    // unless it checks for fatal failures.
    ASSERT_EQ(Form->WizardStep, 1);
    QTest::mouseClick(Form->NextButton, Qt::LeftButton);
    ASSERT_EQ(Form->WizardStep, 4);
}

void WizardTestBase::UsePrivateProgramFiles() {
    const std::string key = Root / "machine/software/microsoft/windows/currentversion";
    std::filesystem::create_directories(key);
    std::ofstream(key + "/.values") << "sz:ProgramFilesDir=" << (Root / "programs") << "\n";
}

void WizardTestBase::SaveScreenshot(const char* Name) {
    QDir().mkpath(TARVEL_SCREENSHOT_DIR);
    const QString file = QString(TARVEL_SCREENSHOT_DIR) + "/" + Name;
    // The file path is streamed into the failure message.
    ASSERT_TRUE(Form->grab().save(file)) << file.toStdString();
    std::printf("screenshot: %s\n", file.toStdString().c_str());
}

std::vector<Seg> WizardTestBase::Segments() const {
    std::vector<Seg> segments;
    const TclResourceStateList& state = Form->DownLoaderG->ResourceState();
    for (int i = 0; i < state.Count(); ++i)
        segments.push_back({state.Items(i)->ResourcePos(), state.Items(i)->BytesToProceed(),
                            state.Items(i)->BytesProceed()});
    return segments;
}

std::vector<Seg> WizardTestBase::SavedSegments() const {
    TclResumeState state;
    std::vector<Seg> saved;
    // Any load result other than Restored gives an empty list.
    if (ReadResumeState(ResumeFile(), state) != TclResumeLoad::Restored) return saved;
    for (const TclResumeSegment& s : state.Segments)
        saved.push_back({s.ResourcePos, s.BytesToProceed, s.BytesProceed});
    return saved;
}

}  // namespace wizardtest
