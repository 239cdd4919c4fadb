#include "WizardTestSupport.h"

#include <QApplication>
#include <QDBusError>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Application.h"
#include "platform/Registry.h"
#include "tests/support/ServerProcess.h"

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

LauncherEntryListener::LauncherEntryListener(QDBusConnection Connection) : FConnection(Connection) {
    const bool connected =
        FConnection.connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update",
                            this, SLOT(OnUpdate(QString, QVariantMap)));
    EXPECT_TRUE(connected) << FConnection.lastError().message().toStdString();
}

void LauncherEntryListener::OnUpdate(const QString& app, const QVariantMap& properties) {
    Updates.push_back({app, properties.value("progress-visible").toBool(),
                       properties.value("progress").toDouble()});
}

PrivateBus::PrivateBus() {
    const std::string daemon = testsupport::FindProgram("dbus-daemon", "dbus");
    FProcess = std::make_unique<testsupport::ServerProcess>(
        "dbus-daemon",
        std::vector<std::string>{daemon, "--session", "--nofork", "--print-address=1",
                                 "--address=unix:dir=" + FDir.path().string()},
        FDir.path() / "dbus.log", true);
    FAddress = FProcess->readLine(std::chrono::seconds(20));
}

PrivateBus::~PrivateBus() {
    for (const QString& name : FNames) QDBusConnection::disconnectFromBus(name);
}

QDBusConnection PrivateBus::Connect(const QString& Name) {
    QDBusConnection connection =
        QDBusConnection::connectToBus(QString::fromStdString(FAddress), Name);
    EXPECT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
    FNames.push_back(Name);
    return connection;
}

}  // namespace wizardtest
