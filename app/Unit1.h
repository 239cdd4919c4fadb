// The wizard window: a licence page, a downloading page and a failure page, driven by one small
// step number and one dispatcher, ShowStep. The components are public, as on a designed form, so
// that the program block and the tests reach them by name.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "TaskbarProgress.h"
#include "tarvel/clDownLoader.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTimer;
class TLabel;

// The name of the mutex that keeps a second copy of the wizard from running.
extern const char* const InstanceMutexName;

// What the wizard unit does before the program block runs (creates and takes the single-instance
// mutex) and at process end (closes it).
void Unit1Initialization();
void Unit1Finalization();

// The address the wizard downloads from is built in; tests point it at a server of their own.
// An empty text restores the built-in address. Takes effect for forms created afterwards.
void OverrideDownloadUrl(const std::string& Url);

class TForm1 : public QWidget {
    Q_OBJECT

  public:
    // Builds the form and runs FormCreate, as creating the main form does.
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // Head band.
    QWidget* Panel1;
    QLabel* Image1;
    TLabel* HeadLabel;
    TLabel* HeadText;
    QFrame* Panel2;
    // Button band.
    QWidget* Panel3;
    QPushButton* NextButton;
    QFrame* Panel4;
    // Licence page.
    QWidget* Page1;
    TLabel* Label4;
    QPlainTextEdit* Memo1;
    QRadioButton* RadioButton1;
    QRadioButton* RadioButton2;
    // Folder and tasks page, never shown: it holds the values handed to the downloaded setup.
    QWidget* Page3;
    QLineEdit* Edit1;
    QLineEdit* Edit2;
    QCheckBox* CheckBox3;
    QCheckBox* CheckBox4;
    // Downloading page.
    QWidget* Page4;
    QLabel* Image5;
    TLabel* Label11;
    QProgressBar* ProgressBar1;
    // Failure page.
    QWidget* Page5;
    QLabel* Image3;
    TLabel* Label12;
    TLabel* Label13;

    // The download component and the progress on the window's taskbar button.
    std::unique_ptr<TclDownLoader> DownLoaderG;
    std::unique_ptr<TTaskbarProgress> TaskbarProgress1;

    QTimer* Timer1;
    QTimer* Timer2;
    QTimer* Timer3;

    // The wizard's state for the life of the process.
    std::string ProductName;
    std::string SetupBaseName;
    std::string DownloadUrl;
    std::string ExeFolder;
    std::string WorkFolder;
    std::string ResumeFileName;
    std::string InstalledExe;
    std::string InstalledExeFolder;
    std::int8_t WizardStep = 0;
    bool CloseNeedsConfirm = true;
    bool Closing = false;
    bool ProgressActive = false;
    bool DownloadDone = false;
    std::int32_t SetupExitCode = 0;
    // The progress as of the last data event, for the text that is refreshed once a second.
    std::int64_t StatBytesProceed = 0;
    std::int64_t StatResourceSize = 0;
    double StatSpeed = 0;
    double StatRemainingTime = 0;

    void FormCreate();
    void ShowStep();
    void NextButtonClick();
    void RadioButton2Click();
    void FormCloseQuery(bool& CanClose);
    void FormClose();
    void Timer1Timer();
    std::string ReadProgramFilesDir();

    void StartDownload();
    void DownLoaderGStatusChanged(TPersistent* Sender, TclProcessStatus Status);
    void DownLoaderGDataItemProceed(TPersistent* Sender, TclResourceInfo* ResourceInfo,
                                    TclResourceStateItem* AStateItem, const char* CurrentData,
                                    std::int32_t CurrentDataSize);
    void DownLoaderGError(TPersistent* Sender, const std::string& Error, std::int32_t ErrorCode);
    void DownLoaderGProcessCompleted(TPersistent* Sender);
    void Timer2Timer();
    void Timer3Timer();
    void UpdateProgressText();

    // Takes up the state of an interrupted download from the resume file (ResumeFile.h).
    void LoadResumeState();

    // Runs the program and waits for it while the window stays responsive (HandOff.h).
    std::int32_t RunAndWait(const std::string& FileName, const std::string& Parameters,
                            std::uint16_t ShowCommand, int AExecutableFd = -1);
    // Starts the installed product and keeps the folder it runs in.
    void LaunchInstalledProduct();
    // Copies the downloaded setup next to the program, removes the work folder and runs the
    // setup; Timer2Timer calls it once the run has ended well.
    void HandOff();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void CreateComponents();
    // The default error report of the application: the message in a box over the window.
    void ShowException(const std::exception& E);

    // A failed status is the end of the run only when no other status follows before the run
    // completes: a failed segment may still be taken over by another worker.
    bool FFailedStatusPending = false;
};
