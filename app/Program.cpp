#include "Program.h"

#include <QApplication>
#include <QDir>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "Application.h"
#include "Label.h"
#include "QtMessageBridge.h"
#include "Unit1.h"
#include "platform/Registry.h"
#include "tarvel/clEngine.h"

namespace {

// The wizard unit is initialised before the program block and finalised after it.
struct Unit1Lifetime {
    Unit1Lifetime() { Unit1Initialization(); }
    ~Unit1Lifetime() { Unit1Finalization(); }
};

// The demo without a display: nobody is there to click, so the wizard presses Install itself and
// photographs every page it passes. Only the demo script turns this on.
class TDemoAutoplay : public QObject {
  public:
    TDemoAutoplay(TForm1* Form, QString Folder) : FForm(Form), FFolder(std::move(Folder)) {
        QDir().mkpath(FFolder);
        connect(&FTimer, &QTimer::timeout, this, [this] { Look(); });
        FTimer.start(100);
    }

  private:
    void Look() {
        ++FTicks;
        if (FForm->WizardStep == 1 && FForm->isVisible()) {
            // Give the page a moment to paint, photograph it, then accept the licence.
            if (FTicks < 10) return;
            if (Shoot("1-licence.png")) FForm->NextButton->click();
        } else if (FForm->WizardStep == 4) {
            QProgressBar* bar = FForm->ProgressBar1;
            if (FForm->DownloadDone) {
                Shoot("3-download-complete.png");
            } else if (FForm->Label11->isVisible() && bar->maximum() > 0 &&
                       bar->value() >= bar->maximum() / 4) {
                Shoot("2-downloading.png");
            }
        } else if (FForm->WizardStep == 5 && FForm->Page5->isVisible()) {
            if (Shoot("4-failure.png")) FFinishAt = FTicks + 10;
            if (FTicks == FFinishAt) FForm->NextButton->click();
        }
    }

    // Saves the window once under this name; true the first time.
    bool Shoot(const QString& Name) {
        if (!FShot.insert(Name).second) return false;
        const QString file = FFolder + "/" + Name;
        if (FForm->grab().save(file))
            std::printf("screenshot: %s\n", file.toLocal8Bit().constData());
        else
            std::fprintf(stderr, "could not save the screenshot %s\n",
                         file.toLocal8Bit().constData());
        std::fflush(stdout);
        return true;
    }

    TForm1* FForm;
    QString FFolder;
    QTimer FTimer;
    int FTicks = 0;
    int FFinishAt = -1;
    std::set<QString> FShot;
};

}  // namespace

int ProgramMain(int argc, char** argv, TMessageBoxHandler messageBoxes) {
    Unit1Lifetime unit;
    QApplication app(argc, argv);
    Application.Initialize();
    // The demo keeps the product out of the machine's Program Files folder: it gives the wizard
    // a machine registry of its own.
    if (const char* registry = std::getenv("TARVEL_DEMO_REGISTRY"); registry && *registry)
        SetRegistryHiveFolder(HKEY_LOCAL_MACHINE, registry);
    // The download component delivers its events as platform messages to this thread; Qt's loop
    // must pump them from the start.
    TQtMessageBridge bridge;
    const TMessageBoxHandler previous = SetMessageBoxHandler(std::move(messageBoxes));
    // The main window owns its taskbar entry by itself on the Linux desktop; nothing to set.
    auto form = std::make_unique<TForm1>();
    std::unique_ptr<TDemoAutoplay> autoplay;
    if (const char* folder = std::getenv("TARVEL_DEMO_AUTOPLAY"); folder && *folder)
        autoplay = std::make_unique<TDemoAutoplay>(form.get(), QString::fromLocal8Bit(folder));
    if (!Application.Terminated()) form->show();
    const int exitCode = Application.Run();
    autoplay.reset();
    // Destroying the form stops the download and waits for its workers; only then may the
    // internet library go.
    form.reset();
    clUnloadInternetLibrary();
    SetMessageBoxHandler(previous);
    return exitCode;
}
