#include "WizardTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Application.h"
#include "platform/IniFile.h"
#include "platform/Registry.h"

namespace wizardtest {

std::string StalledDownloadUrl() {
    static testsupport::FaultServer server;
    return server.url("/files_downloader3_temp/tarvelsetup.exe?stallhead=600000");
}

bool WaitUntil(const std::function<bool()>& Done, int TimeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!Done()) {
        if (timer.elapsed() > TimeoutMs) return false;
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

std::set<std::int64_t> UnfinishedEnds(const std::vector<Seg>& Segments) {
    std::set<std::int64_t> ends;
    for (const Seg& s : Segments)
        if (s.done < s.length) ends.insert(s.pos + s.done);
    return ends;
}

void WizardTestBase::SetUp() {
    for (const char* sub : {"temp", "run", "user", "machine"})
        std::filesystem::create_directory(Root / sub);
    SetRegistryHiveFolder(HKEY_CURRENT_USER, Root / "user");
    SetRegistryHiveFolder(HKEY_LOCAL_MACHINE, Root / "machine");
    SetMessageBoxHandler(
        [this](HWND owner, const std::string& text, const std::string& caption, UINT flags) {
            Boxes.push_back({owner, text, caption, flags});
            return (flags & MB_TYPEMASK) == MB_YESNO ? Answer : IDOK;
        });
    Application.Initialize();
}

void WizardTestBase::TearDown() {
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
    if (!Application.Terminated()) Form->show();
    QApplication::processEvents();
}

void WizardTestBase::Stop() {
    if (!Form) return;
    Form.reset();
    Unit1Finalization();
}

void WizardTestBase::PressInstall() {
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
    const TIniFile ini(ResumeFile());
    std::vector<Seg> saved;
    const int count = ini.ReadInteger("ResourceState", "Count", 0);
    for (int i = 0; i < count; ++i) {
        const std::string section = "ResourceStateItem" + std::to_string(i);
        saved.push_back({ini.ReadInt64(section, "ResourcePos", -1),
                         ini.ReadInt64(section, "BytesToProceed", -1),
                         ini.ReadInt64(section, "BytesProceed", -1)});
    }
    return saved;
}

}  // namespace wizardtest
