// What the tests of the download, the resume file and the hand-off share: a private world for
// one wizard (temp folder, runtime folder, registry, message boxes), the wizard's start as the
// program does it, waiting while Qt's loop (and with it the download component) runs, and a
// private session bus with a listener for the taskbar progress.
#pragma once

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestFolder.h"
#include "Unit1.h"
#include "platform/MessageBox.h"
#include "tests/support/TestServers.h"

namespace testsupport {
class ServerProcess;
}

namespace wizardtest {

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

    TestFolder Root;
    ScopedEnv Temp{"TEMP", (Root / "temp").c_str()};
    ScopedEnv Runtime{"XDG_RUNTIME_DIR", (Root / "run").c_str()};
    std::vector<Box> Boxes;
    int Answer = IDNO;
    std::unique_ptr<TForm1> Form;
};

// What a dock hears: every LauncherEntry "Update" signal on the bus.
class LauncherEntryListener : public QObject {
    Q_OBJECT

  public:
    struct Update {
        QString App;
        bool Visible;
        double Progress;
    };
    std::vector<Update> Updates;

    explicit LauncherEntryListener(QDBusConnection Connection);

  private slots:
    void OnUpdate(const QString& app, const QVariantMap& properties);

  private:
    QDBusConnection FConnection;
};

// A session bus for one test, started and stopped by it.
class PrivateBus {
  public:
    PrivateBus();
    ~PrivateBus();
    QDBusConnection Connect(const QString& Name);

  private:
    testsupport::TempDir FDir;
    std::unique_ptr<testsupport::ServerProcess> FProcess;
    std::string FAddress;
    std::vector<QString> FNames;
};

}  // namespace wizardtest
