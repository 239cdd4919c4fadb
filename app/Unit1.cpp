#include "Unit1.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

#include "Application.h"
#include "HandOff.h"
#include "Label.h"
#include "ProgressText.h"
#include "QtMessageBox.h"
#include "ResumeFile.h"
#include "platform/Exception.h"
#include "platform/FileUtils.h"
#include "platform/MessageBox.h"
#include "platform/NamedMutex.h"
#include "platform/Registry.h"
#include "platform/ShellExecute.h"
#include "platform/ShellFileOp.h"

// Pictures are compiled into the wizard library; a static library must register them itself.
static void InitPictures() {
    Q_INIT_RESOURCE(pictures);
}

const char* const InstanceMutexName = "Quillbrook Installer Tarvel";

namespace {

std::unique_ptr<NamedMutex> InstanceMutex;

std::string DownloadUrlOverride;

const char* const BrandFolder = "QuillbrookArcade";
const char* const CR = "\r";

// The licence as designed into the memo; "%name%" becomes the product name at start.
const char* const LicenceTemplate =
    "\n"
    "   \"%name%\": the License\n"
    "   =============================\n"
    "\n"
    "   - License agreement\n"
    "\n"
    "   Please read these terms carefully before you start using\n"
    "   %name%. By installing or using the program you show that you\n"
    "   have read and accepted every one of them.\n"
    "\n"
    "   You may copy %name% and share it freely, but %name% must be\n"
    "   passed on exactly as it was released, with the whole package\n"
    "   unchanged. You may not clone, rent, lease or sell the program,\n"
    "   nor change it in any way. Whoever does so loses the right to\n"
    "   use it, and this License ends at once.\n"
    "\n"
    "   - Disclaimer of warranty\n"
    "\n"
    "   The program is provided \"as is\", without warranty of any\n"
    "   kind, express or implied, including the warranties of fitness\n"
    "   for a particular purpose and of merchantability. The whole\n"
    "   risk as to its quality and performance lies with you. In no\n"
    "   event shall the makers be liable for any damage, loss of data\n"
    "   or loss of profit that comes from its use or from being unable\n"
    "   to use it, even if they were told that such damage could\n"
    "   happen.\n"
    "\n"
    "   The program and all its files are the property of Quillbrook\n"
    "   Arcade and are protected by copyright law and international\n"
    "   treaties. Quillbrook Arcade and the Quillbrook Arcade logo are\n"
    "   trademarks of Quillbrook Arcade. All other names and marks\n"
    "   belong to their owners. Every right not expressly granted\n"
    "   here is reserved.\n"
    "\n"
    "   Copyright (c) Quillbrook Arcade. All rights reserved.\n"
    "\n"
    "   Visit us at:\n"
    "    https://www.quillbrook-arcade.example/";

// The form's own font, and the one its labels use. Neither is shipped with Linux: Liberation
// Sans has Arial's metrics, close to both, and DejaVu Sans is always there.
QFont TahomaFont() {
    QFont font;
    font.setFamilies({"Tahoma", "Liberation Sans", "DejaVu Sans"});
    font.setPixelSize(11);
    return font;
}

QFont SansSerifFont(int pixelSize = 11, bool bold = false) {
    QFont font;
    font.setFamilies({"Microsoft Sans Serif", "Liberation Sans", "DejaVu Sans"});
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

// The face colour of dialogs (clBtnFace).
const QColor BtnFace(240, 240, 240);

void SetBackground(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

// A panel of two pixels with a lowered bevel: the etched line between the bands and the pages.
QFrame* MakeLine(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setLineWidth(1);
    line->setFixedHeight(2);
    return line;
}

TLabel* MakeLabel(QWidget* parent, int left, int top, int width, int height, bool autoSize,
                  bool wordWrap, const QFont& font = SansSerifFont()) {
    auto* label = new TLabel(parent, autoSize, wordWrap);
    label->setFont(font);
    label->setGeometry(left, top, width, height);
    return label;
}

QLabel* MakePicture(QWidget* parent, const QString& resource, int left, int top, int width,
                    int height) {
    auto* picture = new QLabel(parent);
    picture->setGeometry(left, top, width, height);
    picture->setPixmap(QPixmap(resource));
    picture->setAlignment(Qt::AlignCenter);
    return picture;
}

// Enabling a running timer must not restart its interval, as with the designer's timers.
void SetTimerEnabled(QTimer* timer, bool enabled) {
    if (!enabled)
        timer->stop();
    else if (!timer->isActive())
        timer->start();
}

// The work folder is examined without following links: only a real folder counts.
bool IsRealDirectory(const std::string& dir) {
    struct stat st {};
    return ::lstat(WithoutTrailingPathDelimiter(dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsSymbolicLink(const std::string& path) {
    struct stat st {};
    return ::lstat(WithoutTrailingPathDelimiter(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

void OverrideDownloadUrl(const std::string& Url) {
    DownloadUrlOverride = Url;
}

void Unit1Initialization() {
    InstanceMutex = NamedMutex::Create(InstanceMutexName, true);
}

void Unit1Finalization() {
    InstanceMutex.reset();
}

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    CreateComponents();
    FormCreate();
}

TForm1::~TForm1() {
    // Destroying the component stops its workers and waits for them while messages go on being
    // handled; nothing of that may reach the handlers of a form that is going away.
    for (QTimer* timer : {Timer1, Timer2, Timer3}) timer->stop();
    DownLoaderG->SetOnStatusChanged(nullptr);
    DownLoaderG->SetOnDataItemProceed(nullptr);
    DownLoaderG->SetOnError(nullptr);
    DownLoaderG->SetOnProcessCompleted(nullptr);
    DownLoaderG.reset();
    TaskbarProgress1.reset();
}

void TForm1::CreateComponents() {
    InitPictures();
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(497, 369);
    setFont(TahomaFont());
    SetBackground(this, BtnFace);

    // The bands and pages stack from the top and the bottom; hidden ones take no room, so the
    // visible page fills whatever the bands leave.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    Panel1 = new QWidget(this);
    Panel1->setFixedHeight(58);
    SetBackground(Panel1, Qt::white);
    Image1 = MakePicture(Panel1, ":/pictures/head.bmp", 440, 1, 55, 55);
    HeadLabel = MakeLabel(Panel1, 17, 10, 200, 13, true, false, SansSerifFont(11, true));
    HeadText = MakeLabel(Panel1, 40, 27, 390, 13, true, true);
    Panel1->hide();
    Panel2 = MakeLine(this);
    Panel2->hide();

    Page1 = new QWidget(this);
    Label4 = MakeLabel(Page1, 40, 11, 417, 34, false, true);
    Label4->SetCaption(
        "Please read the following License Agreement. You must accept the terms of this "
        "agreement before continuing with the installation.");
    Memo1 = new QPlainTextEdit(Page1);
    Memo1->setGeometry(40, 51, 417, 157);
    Memo1->setReadOnly(true);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setPlainText(LicenceTemplate);
    RadioButton1 = new QRadioButton("I &accept the agreement", Page1);
    RadioButton1->setGeometry(40, 214, 417, 17);
    RadioButton1->setChecked(true);
    RadioButton2 = new QRadioButton("I &do not accept the agreement", Page1);
    RadioButton2->setGeometry(40, 237, 417, 17);
    connect(RadioButton1, &QRadioButton::clicked, this, [this] { RadioButton2Click(); });
    connect(RadioButton2, &QRadioButton::clicked, this, [this] { RadioButton2Click(); });

    Page3 = new QWidget(this);
    Edit1 = new QLineEdit(Page3);
    Edit1->setGeometry(40, 40, 417, 21);
    Edit2 = new QLineEdit(Page3);
    Edit2->setGeometry(40, 100, 417, 21);
    CheckBox3 = new QCheckBox("Create a &Desktop Icon", Page3);
    CheckBox3->setGeometry(40, 150, 417, 17);
    CheckBox3->setChecked(true);
    CheckBox4 = new QCheckBox("Create a &Quick Launch Icon", Page3);
    CheckBox4->setGeometry(40, 173, 417, 17);
    CheckBox4->setChecked(true);
    Page3->hide();

    Page4 = new QWidget(this);
    Image5 = MakePicture(Page4, ":/pictures/downloading.png", 144, 85, 209, 86);
    Label11 = MakeLabel(Page4, 17, 208, 464, 13, false, true);
    Label11->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Label11->hide();
    ProgressBar1 = new QProgressBar(Page4);
    ProgressBar1->setGeometry(17, 231, 464, 16);
    ProgressBar1->setTextVisible(false);
    Page4->hide();

    Page5 = new QWidget(this);
    SetBackground(Page5, Qt::white);
    Image3 = MakePicture(Page5, ":/pictures/side.jpg", 0, 0, 164, 380);
    Label12 = MakeLabel(Page5, 176, 12, 301, 20, true, true, SansSerifFont(17, true));
    Label13 = MakeLabel(Page5, 176, 71, 301, 13, true, true);
    Page5->hide();

    Panel4 = MakeLine(this);
    Panel3 = new QWidget(this);
    Panel3->setFixedHeight(47);
    NextButton = new QPushButton("&Install", Panel3);
    NextButton->setGeometry(382, 12, 75, 23);
    NextButton->setDefault(true);
    NextButton->hide();
    connect(NextButton, &QPushButton::clicked, this, [this] { NextButtonClick(); });

    for (QWidget* w : {static_cast<QWidget*>(Panel1), static_cast<QWidget*>(Panel2), Page1, Page3,
                       Page4, Page5, static_cast<QWidget*>(Panel4), Panel3})
        layout->addWidget(w);
    for (QWidget* page : {Page1, Page3, Page4, Page5})
        page->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);

    Timer1 = new QTimer(this);
    Timer1->setInterval(30000);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    Timer2 = new QTimer(this);
    Timer2->setInterval(1000);
    connect(Timer2, &QTimer::timeout, this, [this] { Timer2Timer(); });
    Timer3 = new QTimer(this);
    Timer3->setInterval(500);
    connect(Timer3, &QTimer::timeout, this, [this] { Timer3Timer(); });

    TaskbarProgress1 = std::make_unique<TTaskbarProgress>();

    using namespace std::placeholders;
    DownLoaderG = std::make_unique<TclDownLoader>();
    DownLoaderG->SetTimeOut(60000);
    DownLoaderG->SetInternetAgent("Mozilla/4.0 (compatible; MSIE 8.0)");
    DownLoaderG->SetOnStatusChanged(std::bind(&TForm1::DownLoaderGStatusChanged, this, _1, _2));
    DownLoaderG->SetOnDataItemProceed(
        std::bind(&TForm1::DownLoaderGDataItemProceed, this, _1, _2, _3, _4, _5));
    DownLoaderG->SetOnError(std::bind(&TForm1::DownLoaderGError, this, _1, _2, _3));
    DownLoaderG->SetOnProcessCompleted(std::bind(&TForm1::DownLoaderGProcessCompleted, this, _1));

    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TForm1::FormCreate() {
    // A second copy tells the user and ends, but still completes its start-up.
    if (!InstanceMutex || !InstanceMutex->Wait(0)) {
        MessageBox(WindowHandle(this), "Another Copy Of This Application is Already Running",
                   "Information", MB_OK);
        Application.Terminate();
    }
    // The fixed values.
    WizardStep = 0;
    ProductName = "Tarvel";
    DownloadUrl = DownloadUrlOverride.empty() ? TARVEL_DOWNLOAD_URL : DownloadUrlOverride;
    SetupBaseName = "tarvelsetup";
    ExeFolder = WithTrailingPathDelimiter(ExtractFileDir(Application.ExeName()));
    setWindowTitle(QString::fromStdString("Setup - " + ProductName));
    // The licence names the product.
    Memo1->setPlainText(
        Memo1->toPlainText().replace("%name%", QString::fromStdString(ProductName)));
    // The work folder, in the temp folder.
    WorkFolder = WithTrailingPathDelimiter(GetTempFolder()) + SetupBaseName + "_files" + PathDelim;
    // The download component: the address and where the setup lands.
    DownLoaderG->SetURL(DownloadUrl);
    DownLoaderG->SetLocalFile(WorkFolder + SetupBaseName + "_full.exe");
    DownLoaderG->SetLocalFolder(WorkFolder);
    // Both progress displays start in marquee mode.
    ProgressBar1->setRange(0, 0);
    TaskbarProgress1->SetMarquee(true);
    TaskbarProgress1->SetState(tpsMarquee);
    TaskbarProgress1->SetShowInTaskbar(true);
    CloseNeedsConfirm = true;
    // The work folder is private: it is created for this user alone, and one that another
    // user could have planted or could change counts as a folder that could not be created.
    // A symbolic link in its place is refused alike: the download, the copy and the removal of
    // the folder would all go wherever it points.
    try {
        if (IsSymbolicLink(WorkFolder))
            throw Exception("The work folder " + WorkFolder + " is a symbolic link");
        if (!DirectoryExists(WorkFolder)) ForceDirectories(WorkFolder, 0700);
        CheckPrivateDirectory(WorkFolder);
    } catch (const Exception&) {
        WizardStep = -1;
    }
    // The first page, then the state of an interrupted download.
    ShowStep();
    ResumeFileName = WorkFolder + SetupBaseName + "_full.ini";
    LoadResumeState();
}

void TForm1::ShowStep() {
    if (Closing) return;
    switch (WizardStep) {
        case 0:
            SetTimerEnabled(Timer1, false);
            WizardStep = 1;
            ShowStep();
            break;
        case 1:
            SetTimerEnabled(Timer1, false);
            NextButton->setVisible(true);
            Panel1->setVisible(true);
            Panel2->setVisible(true);
            Page1->setVisible(true);
            Page3->setVisible(false);
            HeadLabel->SetCaption("Install " + ProductName);
            HeadText->SetCaption(
                "Please read the following important information before continuing.");
            break;
        case 2: {
            SetTimerEnabled(Timer1, false);
            const std::string programFiles = ReadProgramFilesDir();
            Edit1->setText(QString::fromStdString(programFiles + PathDelim + BrandFolder +
                                                  PathDelim + ProductName));
            Edit2->setText(
                QString::fromStdString(BrandFolder + std::string(1, PathDelim) + ProductName));
            WizardStep = 3;
            ShowStep();
            break;
        }
        case 3:
            WizardStep = 4;
            ShowStep();
            break;
        case 4:
            Page1->setVisible(false);
            Page3->setVisible(false);
            Page4->setVisible(true);
            Page5->setVisible(false);
            NextButton->setVisible(false);
            SetTimerEnabled(Timer1, true);
            CloseNeedsConfirm = false;
            HeadLabel->SetCaption("Downloading");
            HeadText->SetCaption("Please wait while Setup downloads " + ProductName +
                                 " on your computer.");
            Label11->SetCaption("");
            ProgressBar1->setValue(5);
            TaskbarProgress1->SetPosition(5);
            TaskbarProgress1->SetState(tpsMarquee);
            TaskbarProgress1->SetShowInTaskbar(true);
            StartDownload();
            break;
        case 5:
            InstalledExe =
                WithTrailingPathDelimiter(Edit1->text().toStdString()) + ProductName + ".exe";
            if (FileExists(InstalledExe)) LaunchInstalledProduct();
            close();
            break;
        case -1:
            SetTimerEnabled(Timer1, false);
            WizardStep = 5;
            Page1->setVisible(false);
            Page3->setVisible(false);
            Page4->setVisible(false);
            Page5->setVisible(true);
            NextButton->setText("&Finish");
            NextButton->setVisible(true);
            Panel1->setVisible(false);
            Panel2->setVisible(false);
            Image3->move(0, 0);
            Label12->SetCaption("Setup was not completed.");
            Label13->move(Label13->x(), Label12->y() + Label12->height());
            Label13->SetCaption(std::string(CR) +
                                "Setup was unable to download or run the required components." +
                                CR + CR + "Please check firewall settings and run Setup again." +
                                CR + CR + "Click Finish to exit Setup.");
            if (!IsRealDirectory(WorkFolder))
                Label13->SetCaption(
                    std::string(CR) + "Setup was unable to create a required installation folder." +
                    CR + CR + "Please check firewall settings and run Setup again." + CR + CR +
                    "Click Finish to exit Setup.");
            Label12->SetWidth(301);
            Label13->SetWidth(301);
            break;
        default:
            break;
    }
}

void TForm1::NextButtonClick() {
    if (WizardStep == 5) {
        close();
        return;
    }
    WizardStep = static_cast<std::int8_t>(WizardStep + 1);
    ShowStep();
}

void TForm1::RadioButton2Click() {
    NextButton->setEnabled(!RadioButton2->isChecked());
}

void TForm1::FormCloseQuery(bool& CanClose) {
    if (WizardStep == 5) {
        CanClose = true;
        Closing = true;
        return;
    }
    CanClose = false;
    if (!CloseNeedsConfirm) return;
    const std::string question =
        std::string("Setup is not complete. If you exit now, the program will not be installed.") +
        CR + CR + "You may run Setup again at another time to complete the installation." + CR +
        CR + "Exit Setup?";
    if (MessageBox(nullptr, question, windowTitle().toStdString(), MB_YESNO | MB_ICONINFORMATION) ==
        IDYES) {
        Closing = true;
        ProgressActive = false;
        Application.ProcessMessages();
        CanClose = true;
    }
}

void TForm1::FormClose() {
    // The resume file needs nothing from here: the component saves it itself, and a download
    // still running now ends when the form, and with it the component, is destroyed; the end
    // of that run writes the final state.
    Application.ProcessMessages();
}

void TForm1::Timer1Timer() {
    if (WizardStep == 4) {
        CloseNeedsConfirm = true;
        SetTimerEnabled(Timer1, false);
    }
}

std::string TForm1::ReadProgramFilesDir() {
    try {
        TRegistry registry;
        registry.SetRootKey(HKEY_LOCAL_MACHINE);
        if (registry.OpenKey("SOFTWARE\\Microsoft\\Windows\\CurrentVersion", false))
            return registry.ReadString("ProgramFilesDir");
    } catch (const Exception&) {
        // A value that cannot be read counts as missing.
    }
    return {};
}

void TForm1::ShowException(const std::exception& E) {
    MessageBox(WindowHandle(this), E.what(), windowTitle().toStdString(), MB_OK);
}

// ---- The download and its progress -----------------------------------------------------------

void TForm1::StartDownload() {
    SetupExitCode = 1;
    Label11->SetCaption(InitialProgressText());
    // The freshly shown page paints before the download begins.
    Application.ProcessMessages();
    FFailedStatusPending = false;
    try {
        DownLoaderG->Start(true);
    } catch (const Exception& e) {
        // Reported as the application reports any error; the page stays as it is.
        ShowException(e);
    }
}

void TForm1::DownLoaderGDataItemProceed(TPersistent* /*Sender*/, TclResourceInfo* /*ResourceInfo*/,
                                        TclResourceStateItem* AStateItem,
                                        const char* /*CurrentData*/,
                                        std::int32_t /*CurrentDataSize*/) {
    if (Closing || WizardStep != 4) return;
    ProgressActive = true;
    SetTimerEnabled(Timer2, true);
    const TclResourceStateList& list = *AStateItem->ResourceState();
    StatBytesProceed = list.BytesProceed();
    StatSpeed = list.Speed();
    StatResourceSize = list.ResourceSize();
    StatRemainingTime = list.RemainingTime();
    Label11->setVisible(true);
    // The bar holds 32-bit numbers: a resource of 2 GiB and more is shown in larger units, so
    // that the bar still moves forward only and is full exactly when every byte is there.
    ProgressBar1->setRange(0, BarMaximum(list.ResourceSize()));
    const int position = BarPosition(list.BytesProceed(), list.ResourceSize());
    if (ProgressBar1->value() < position) ProgressBar1->setValue(position);
    // The taskbar button gets its numbers before it leaves marquee mode, so that it never shows
    // a fraction of the old maximum.
    TaskbarProgress1->SetMax(ProgressBar1->maximum());
    TaskbarProgress1->SetPosition(ProgressBar1->value());
    TaskbarProgress1->SetMarquee(false);
    TaskbarProgress1->SetState(tpsNormal);
    TaskbarProgress1->SetShowInTaskbar(true);
    SetTimerEnabled(Timer3, WantsCreep(ProgressBar1->value(), ProgressBar1->maximum()));
}

void TForm1::DownLoaderGStatusChanged(TPersistent* /*Sender*/, TclProcessStatus Status) {
    switch (Status) {
        case psSuccess:
            FFailedStatusPending = false;
            if (Closing || WizardStep == -1) return;
            DownloadDone = false;
            // A bar of maximum 0 (a resource of unknown size) counts as full.
            if (ProgressBar1->maximum() == 0 || ProgressBar1->value() == ProgressBar1->maximum()) {
                DownloadDone = true;
            } else {
                WizardStep = -1;
                ShowStep();
            }
            ProgressActive = false;
            break;
        case psFailed:
            // Final only if the run completes without another status: a failed segment is
            // taken over by the next worker that ends well, and the status goes back to
            // psProcess.
            FFailedStatusPending = true;
            break;
        case psErrors:
            WizardStep = -1;
            ShowStep();
            break;
        case psProcess:
        case psTerminated:
            FFailedStatusPending = false;
            break;
        case psUnknown:
            break;
    }
}

void TForm1::DownLoaderGProcessCompleted(TPersistent* /*Sender*/) {
    if (!FFailedStatusPending) return;
    FFailedStatusPending = false;
    DownloadDone = false;
    WizardStep = -1;
    ShowStep();
}

void TForm1::DownLoaderGError(TPersistent* /*Sender*/, const std::string& /*Error*/,
                              std::int32_t /*ErrorCode*/) {
    // Also after the success report: a file that then failed (a compressed body that does not
    // decode) is never handed off.
    DownloadDone = false;
    WizardStep = -1;
    ShowStep();
}

void TForm1::Timer2Timer() {
    if (DownloadDone) {
        // The success report comes before the component has closed, decoded and dated the
        // file; the hand-off waits for the end of the run.
        if (DownLoaderG->IsBusy()) return;
        // Only a run that ended as it reported goes on to the hand-off.
        if (WizardStep == 4 && DownLoaderG->ResourceState().LastStatus() == psSuccess) {
            HandOff();
        } else {
            DownloadDone = false;
            WizardStep = -1;
            ShowStep();
        }
    }
    if (ProgressActive)
        UpdateProgressText();
    else
        SetTimerEnabled(Timer2, false);
}

void TForm1::Timer3Timer() {
    if (const std::optional<int> next = CreepStep(ProgressBar1->value(), ProgressBar1->maximum()))
        ProgressBar1->setValue(*next);
    else
        SetTimerEnabled(Timer3, false);
    TaskbarProgress1->SetPosition(ProgressBar1->value());
}

void TForm1::UpdateProgressText() {
    if (const std::optional<std::string> text =
            ProgressText(StatBytesProceed, StatResourceSize, StatSpeed, StatRemainingTime,
                         LocaleThousandsSeparator()))
        Label11->SetCaption(*text);
}

// ---- The resume file ---------------------------------------------------------------------------

void TForm1::LoadResumeState() {
    LoadResumeFile(*DownLoaderG, ResumeFileName, DownloadUrl, WorkFolder);
}

// ---- The hand-off to the downloaded setup ---------------------------------------------------

void TForm1::HandOff() {
    ProgressActive = false;
    SetTimerEnabled(Timer2, false);
    if (!FileExists(DownLoaderG->LocalFile())) {
        DownloadDone = false;
        WizardStep = -1;
        ShowStep();
        return;
    }
    const std::string setup = ExeFolder + SetupBaseName + "_full.exe";
    const int setupFd = PlaceSetup(*DownLoaderG, setup);
    if (setupFd < 0) {
        DownloadDone = false;
        WizardStep = -1;
        ShowStep();
        return;
    }
    // The removal never follows a link; named without its trailing delimiter, a link in the
    // folder's place is removed as the link it is.
    ShellFileOperation(FO_DELETE, WithoutTrailingPathDelimiter(WorkFolder), "");
    DownLoaderG->SetLocalFile(setup);

    const std::string parameters =
        SetupParameters(Edit1->text().toStdString(), Edit2->text().toStdString(),
                        CheckBox3->isChecked(), CheckBox4->isChecked());

    CloseNeedsConfirm = false;
    SetupExitCode =
        RunAndWait('"' + DownLoaderG->LocalFile() + '"', parameters, SW_SHOWNORMAL, setupFd);
    ::close(setupFd);
    CloseNeedsConfirm = true;
    if (SetupExitCode == 0)
        WizardStep = static_cast<std::int8_t>(WizardStep + 1);
    else
        WizardStep = -1;
    ShowStep();
}

std::int32_t TForm1::RunAndWait(const std::string& FileName, const std::string& Parameters,
                                std::uint16_t ShowCommand, int AExecutableFd) {
    return ::RunAndWait(this, FileName, Parameters, ShowCommand, AExecutableFd);
}

void TForm1::LaunchInstalledProduct() {
    InstalledExeFolder = ::LaunchInstalledProduct(InstalledExe);
}

void TForm1::closeEvent(QCloseEvent* event) {
    bool canClose = true;
    FormCloseQuery(canClose);
    if (!canClose) {
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
    // This is the main form: closing it ends the application.
    Application.Terminate();
}

void TForm1::keyPressEvent(QKeyEvent* event) {
    // Enter activates the default button, wherever the focus is.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        NextButton->isVisible() && NextButton->isEnabled()) {
        NextButton->click();
        return;
    }
    QWidget::keyPressEvent(event);
}
