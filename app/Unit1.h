// The wizard window: a licence page, a downloading page and a failure page, driven by one small
// step number and one dispatcher, ShowStep. The components are public, as on a designed form, so
// that the program block and the tests reach them by name.
#pragma once

#include <QWidget>
#include <cstdint>
#include <string>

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

    QTimer* Timer1;

    // The wizard's state for the life of the process.
    std::string ProductName;
    std::string SetupBaseName;
    std::string DownloadUrl;
    std::string ExeFolder;
    std::string WorkFolder;
    std::string ResumeFileName;
    std::string InstalledExe;
    std::int8_t WizardStep = 0;
    bool CloseNeedsConfirm = true;
    bool Closing = false;
    bool ProgressActive = false;

    void FormCreate();
    void ShowStep();
    void NextButtonClick();
    void RadioButton2Click();
    void FormCloseQuery(bool& CanClose);
    void FormClose();
    void Timer1Timer();
    std::string ReadProgramFilesDir();

    void StartDownload();
    void LoadResumeState();
    void SaveResumeState();
    void LaunchInstalledProduct();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void CreateComponents();
};
