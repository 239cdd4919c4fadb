/*
 * Drives the wizard form in-process through Qt: each test gets its own folders, environment
 * variables and registry hives, starts the unit and the form as the program does, then checks
 * pages, captions, geometry, close rules, the work folder and the single-instance check. Message
 * boxes never appear on screen; the fixture's handler records each one in Boxes and returns Answer
 * for a yes/no question, OK for anything else. Tests that start the wizard more than once in one
 * body reset the form, call Unit1Finalization and call Application.Initialize again before the
 * next Start, because an earlier round may have ended the application.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Application.h"
#include "Label.h"
#include "ProgressText.h"
#include "TestFolder.h"
#include "Unit1.h"
#include "WizardTestSupport.h"
#include "platform/FileUtils.h"
#include "platform/MessageBox.h"
#include "platform/NamedMutex.h"
#include "platform/Registry.h"

namespace {

// Texts compared exactly with what the wizard shows: lines are joined with carriage returns, and
// both failure texts also begin with one.
const std::string CR = "\r";
const std::string Question =
    "Setup is not complete. If you exit now, the program will not be installed." + CR + CR +
    "You may run Setup again at another time to complete the installation." + CR + CR +
    "Exit Setup?";
// DownloadFailed and FolderFailed differ only in their first sentence; the failure page shows
// FolderFailed when the work folder does not exist and DownloadFailed when it does, as the
// failure-page, unusable-folder and uncreatable-folder tests show.
const std::string DownloadFailed =
    CR + "Setup was unable to download or run the required components." + CR + CR +
    "Please check firewall settings and run Setup again." + CR + CR + "Click Finish to exit Setup.";
const std::string FolderFailed = CR + "Setup was unable to create a required installation folder." +
                                 CR + CR + "Please check firewall settings and run Setup again." +
                                 CR + CR + "Click Finish to exit Setup.";

// One recorded message box, holding the arguments the handler was called with, so a test can check
// the owner, text, caption and flags after the fact.
struct Box {
    HWND Owner;
    std::string Text;
    std::string Caption;
    UINT Flags;
};

// Keeps only the permission, set-id and sticky bits, so a result compares directly with 0700; a
// failed stat is reported as a test failure and gives 0 from the zeroed struct.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Every test gets its own temp folder, runtime folder (for the single-instance lock) and
// registry, a message-box handler that records each box and gives the answer the test chose,
// and the wizard unit's start-up and end around the form.
class Wizard : public ::testing::Test {
  protected:
    // The user and machine folders back the two registry hives; temp and run are the folders that
    // the Temp and Runtime members point TEMP and XDG_RUNTIME_DIR at.
    void SetUp() override {
        for (const char* sub : {"temp", "run", "user", "machine"})
            std::filesystem::create_directory(Root / sub);
        SetRegistryHiveFolder(HKEY_CURRENT_USER, Root / "user");
        SetRegistryHiveFolder(HKEY_LOCAL_MACHINE, Root / "machine");
        // Install starts a real download; here it goes to a server that keeps it waiting.
        OverrideDownloadUrl(wizardtest::StalledDownloadUrl());
        // The handler captures this, so TearDown clears it before the fixture is destroyed.
        SetMessageBoxHandler(
            [this](HWND owner, const std::string& text, const std::string& caption, UINT flags) {
                Boxes.push_back({owner, text, caption, flags});
                return (flags & MB_TYPEMASK) == MB_YESNO ? Answer : IDOK;
            });
        Application.Initialize();
    }

    // Runs in the reverse order of Start and SetUp: the form is destroyed before the unit's
    // finalization, then every global override is cleared so the next test starts from the
    // defaults.
    void TearDown() override {
        Form.reset();
        Unit1Finalization();
        OverrideDownloadUrl("");
        SetMessageBoxHandler(nullptr);
        SetRegistryHiveFolder(HKEY_CURRENT_USER, "");
        SetRegistryHiveFolder(HKEY_LOCAL_MACHINE, "");
    }

    // Starts the wizard as the program does: unit start-up, then the form, shown.
    void Start() {
        // The unit starts before the form is made, as in the program; the form is shown only while
        // start-up has not already ended the application (the second-copy test ends it), and
        // processEvents lets the show take effect before any check.
        Unit1Initialization();
        Form = std::make_unique<TForm1>();
        if (!Application.Terminated()) Form->show();
        QApplication::processEvents();
    }

    // The folder the wizard should choose under the fixture's TEMP, with the trailing slash the
    // form stores it with.
    std::string WorkFolder() const { return Root / "temp/tarvelsetup_files/"; }

    // Writes the given line as the whole value file of the machine key that ProgramFilesDir is
    // read from, so tests can store a good value or a damaged one.
    void SetProgramFilesDir(const std::string& valuesLine) {
        const std::string key = Root / "machine/software/microsoft/windows/currentversion";
        std::filesystem::create_directories(key);
        std::ofstream(key + "/.values") << valuesLine << "\n";
    }

    // A close request, as from the close box.
    bool TryClose() {
        // close() returns whether the close was accepted; processing events afterwards lets
        // whatever the close started run before the caller checks the form.
        const bool closed = Form->close();
        QApplication::processEvents();
        return closed;
    }

    void SaveScreenshot(const char* name) {
        QDir().mkpath(TARVEL_SCREENSHOT_DIR);
        const QString file = QString(TARVEL_SCREENSHOT_DIR) + "/" + name;
        ASSERT_TRUE(Form->grab().save(file)) << file.toStdString();
        std::printf("screenshot: %s\n", file.toStdString().c_str());
    }

    // Root is declared before Temp and Runtime, which use it, so it is built first and destroyed
    // last.
    TestFolder Root;
    ScopedEnv Temp{"TEMP", (Root / "temp").c_str()};
    ScopedEnv Runtime{"XDG_RUNTIME_DIR", (Root / "run").c_str()};
    std::vector<Box> Boxes;
    // IDNO by default, so a question the test did not plan for never lets the form close.
    int Answer = IDNO;
    std::unique_ptr<TForm1> Form;
};

TEST_F(Wizard, StartsOnTheLicencePage) {
    OverrideDownloadUrl("");  // the built-in address
    Start();
    EXPECT_TRUE(Boxes.empty());
    EXPECT_FALSE(Application.Terminated());
    EXPECT_EQ(Form->windowTitle(), "Setup - Tarvel");
    EXPECT_EQ(Form->WizardStep, 1);
    EXPECT_TRUE(Form->CloseNeedsConfirm);
    EXPECT_FALSE(Form->Closing);

    EXPECT_TRUE(Form->Panel1->isVisible());
    EXPECT_TRUE(Form->Panel2->isVisible());
    EXPECT_TRUE(Form->Page1->isVisible());
    EXPECT_FALSE(Form->Page3->isVisible());
    EXPECT_FALSE(Form->Page4->isVisible());
    EXPECT_FALSE(Form->Page5->isVisible());
    EXPECT_EQ(Form->HeadLabel->Caption(), "Install Tarvel");
    EXPECT_EQ(Form->HeadText->Caption(),
              "Please read the following important information before continuing.");
    EXPECT_TRUE(Form->RadioButton1->isChecked());
    EXPECT_FALSE(Form->RadioButton2->isChecked());
    EXPECT_TRUE(Form->NextButton->isVisible());
    EXPECT_TRUE(Form->NextButton->isEnabled());
    EXPECT_EQ(Form->NextButton->text(), "&Install");

    // The licence names the product everywhere, also twice on one line.
    const QString licence = Form->Memo1->toPlainText();
    EXPECT_FALSE(licence.contains("%name%"));
    const QStringList lines = licence.split('\n');
    ASSERT_EQ(lines.size(), 38);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "   \"Tarvel\": the License");
    EXPECT_EQ(lines[2], "   " + QString(29, '='));
    EXPECT_EQ(lines[4], "   - License agreement");
    EXPECT_TRUE(lines.contains("   You may copy Tarvel and share it freely, but Tarvel must be"));
    EXPECT_EQ(licence.count("Tarvel"), 4);
    EXPECT_TRUE(lines.contains("   - Disclaimer of warranty"));
    EXPECT_TRUE(lines.last().startsWith("    https://"));
    EXPECT_TRUE(Form->Memo1->isReadOnly());

    // Fixed values, folders and the displays.
    EXPECT_EQ(Form->ProductName, "Tarvel");
    EXPECT_EQ(Form->SetupBaseName, "tarvelsetup");
    EXPECT_EQ(Form->DownloadUrl, TARVEL_DOWNLOAD_URL);
    EXPECT_TRUE(QString::fromStdString(Form->DownloadUrl)
                    .endsWith("/files_downloader3_temp/tarvelsetup.exe"));
    // The expected ExeFolder is the folder of this test program itself, read through
    // /proc/self/exe, plus a trailing slash.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(Form->ExeFolder, ExtractFileDir(exe) + "/");
    EXPECT_EQ(Form->WorkFolder, WorkFolder());
    EXPECT_EQ(Form->ResumeFileName, WorkFolder() + "tarvelsetup_full.ini");
    ASSERT_TRUE(DirectoryExists(WorkFolder()));
    EXPECT_EQ(ModeOf(WorkFolder()), 0700u) << "the work folder is for this user alone";
    // On the licence page Timer1 is already set to 30 seconds but is not running; pressing Install
    // starts it.
    EXPECT_EQ(Form->Timer1->interval(), 30000);
    EXPECT_FALSE(Form->Timer1->isActive());
    // A maximum of 0 puts the Qt progress bar into its busy mode, which the message calls marquee.
    EXPECT_EQ(Form->ProgressBar1->maximum(), 0) << "marquee";
    EXPECT_FALSE(Form->Label11->isVisible());

    SaveScreenshot("licence-page.png");
}

TEST_F(Wizard, WindowAndComponentsSitWhereDesigned) {
    Start();
    EXPECT_EQ(Form->size(), QSize(497, 369));
    EXPECT_EQ(Form->minimumSize(), Form->maximumSize()) << "fixed size";
    const Qt::WindowFlags flags = Form->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Compares the centre of the window frame with the centre of the available screen area and
    // allows a Manhattan distance of up to 4 pixels.
    const QPoint offCentre = Form->frameGeometry().center() - screen.center();
    EXPECT_LE(offCentre.manhattanLength(), 4)
        << "centred; off by " << offCentre.x() << "," << offCentre.y() << " in " << screen.width()
        << "x" << screen.height() << " at " << Form->frameGeometry().x() << ","
        << Form->frameGeometry().y();

    const struct {
        const char* name;
        QWidget* widget;
        QRect rect;
    } licencePage[] = {
        {"Panel1", Form->Panel1, {0, 0, 497, 58}},
        {"Panel2", Form->Panel2, {0, 58, 497, 2}},
        {"Page1", Form->Page1, {0, 60, 497, 260}},
        {"Panel4", Form->Panel4, {0, 320, 497, 2}},
        {"Panel3", Form->Panel3, {0, 322, 497, 47}},
        {"Image1", Form->Image1, {440, 1, 55, 55}},
        {"NextButton", Form->NextButton, {382, 12, 75, 23}},
        {"Label4", Form->Label4, {40, 11, 417, 34}},
        {"Memo1", Form->Memo1, {40, 51, 417, 157}},
        {"RadioButton1", Form->RadioButton1, {40, 214, 417, 17}},
        {"RadioButton2", Form->RadioButton2, {40, 237, 417, 17}},
    };
    // Each rectangle is x, y, width and height relative to the widget's parent.
    for (const auto& c : licencePage) EXPECT_EQ(c.widget->geometry(), c.rect) << c.name;
    EXPECT_EQ(Form->HeadLabel->pos(), QPoint(17, 10));
    EXPECT_EQ(Form->HeadText->pos(), QPoint(40, 27));
    EXPECT_EQ(Form->Label4->Caption(),
              "Please read the following License Agreement. You must accept the terms of this "
              "agreement before continuing with the installation.");
    EXPECT_EQ(Form->RadioButton1->text(), "I &accept the agreement");
    EXPECT_EQ(Form->RadioButton2->text(), "I &do not accept the agreement");
    EXPECT_EQ(Form->CheckBox3->text(), "Create a &Desktop Icon");
    EXPECT_EQ(Form->CheckBox4->text(), "Create a &Quick Launch Icon");

    // Fonts: the form's is 8 point Tahoma (11 pixels), the labels' Microsoft Sans Serif.
    EXPECT_EQ(Form->font().pixelSize(), 11);
    EXPECT_EQ(Form->font().families().first(), "Tahoma");
    EXPECT_EQ(Form->HeadLabel->font().families().first(), "Microsoft Sans Serif");
    EXPECT_TRUE(Form->HeadLabel->font().bold());
    EXPECT_FALSE(Form->HeadText->font().bold());
    EXPECT_EQ(Form->Label12->font().pixelSize(), 17);
    EXPECT_TRUE(Form->Label12->font().bold());

    // The pictures.
    EXPECT_EQ(Form->Image1->pixmap().size(), QSize(55, 55));
    EXPECT_EQ(Form->Image5->pixmap().size(), QSize(199, 87));
    EXPECT_EQ(Form->Image3->pixmap().size(), QSize(164, 380));

    // The downloading page takes the licence page's place; the failure page drops the head band.
    QTest::mouseClick(Form->NextButton, Qt::LeftButton);
    QApplication::processEvents();
    const struct {
        const char* name;
        QWidget* widget;
        QRect rect;
    } downloadingPage[] = {
        {"Page4", Form->Page4, {0, 60, 497, 260}},
        {"Image5", Form->Image5, {144, 85, 209, 86}},
        {"Label11", Form->Label11, {17, 208, 464, 13}},
        {"ProgressBar1", Form->ProgressBar1, {17, 231, 464, 16}},
    };
    for (const auto& c : downloadingPage) EXPECT_EQ(c.widget->geometry(), c.rect) << c.name;
    EXPECT_TRUE(Form->Label11->alignment() & Qt::AlignHCenter);

    // Step -1 is the failure signal: ShowStep turns it into step 5, the failure page, as the
    // failure-page test also checks.
    Form->WizardStep = -1;
    Form->ShowStep();
    QApplication::processEvents();
    EXPECT_EQ(Form->Page5->geometry(), QRect(0, 0, 497, 320));
    EXPECT_EQ(Form->Image3->geometry(), QRect(0, 0, 164, 380));
    EXPECT_EQ(Form->Label12->pos(), QPoint(176, 12));
    EXPECT_GT(Form->Label12->height(), 17);
    // Label12's height depends on its wrapped bold text, so Label13's expected position is
    // computed from it: Label13 sits directly below Label12.
    EXPECT_EQ(Form->Label13->pos(), QPoint(176, 12 + Form->Label12->height()));
    EXPECT_EQ(Form->Label12->width(), 301);
    EXPECT_EQ(Form->Label13->width(), 301);
}

TEST_F(Wizard, RadioButtonsSwitchInstallOnAndOff) {
    Start();
    // The click lands at (6, 8) inside the button rather than at QTest's default point, the centre
    // of the widget.
    QTest::mouseClick(Form->RadioButton2, Qt::LeftButton, {}, QPoint(6, 8));
    EXPECT_TRUE(Form->RadioButton2->isChecked());
    EXPECT_FALSE(Form->NextButton->isEnabled());
    QTest::keyClick(Form.get(), Qt::Key_Return);
    EXPECT_EQ(Form->WizardStep, 1) << "Enter does nothing while Install is disabled";

    QTest::mouseClick(Form->RadioButton1, Qt::LeftButton, {}, QPoint(6, 8));
    EXPECT_TRUE(Form->RadioButton1->isChecked());
    EXPECT_TRUE(Form->NextButton->isEnabled());
    // Install is the default button: Enter presses it.
    QTest::keyClick(Form->RadioButton1, Qt::Key_Return);
    // A single press of Install goes straight from step 1 to step 4.
    EXPECT_EQ(Form->WizardStep, 4);
}

TEST_F(Wizard, InstallFillsTheFolderFieldsAndOpensTheDownloadingPage) {
    // A fixed ProgramFilesDir makes the expected install path exact: Edit1 gets the full path and
    // Edit2 only the part below ProgramFilesDir.
    SetProgramFilesDir("sz:ProgramFilesDir=/srv/programs");
    Start();
    QTest::mouseClick(Form->NextButton, Qt::LeftButton);
    EXPECT_EQ(Form->WizardStep, 4);
    EXPECT_EQ(Form->Edit1->text(), "/srv/programs/QuillbrookArcade/Tarvel");
    EXPECT_EQ(Form->Edit2->text(), "QuillbrookArcade/Tarvel");
    EXPECT_TRUE(Form->CheckBox3->isChecked());
    EXPECT_TRUE(Form->CheckBox4->isChecked());
    EXPECT_FALSE(Form->Page1->isVisible());
    EXPECT_FALSE(Form->Page3->isVisible());
    EXPECT_TRUE(Form->Page4->isVisible());
    EXPECT_FALSE(Form->Page5->isVisible());
    EXPECT_FALSE(Form->NextButton->isVisible());
    EXPECT_TRUE(Form->Panel1->isVisible());
    EXPECT_EQ(Form->HeadLabel->Caption(), "Downloading");
    EXPECT_EQ(Form->HeadText->Caption(),
              "Please wait while Setup downloads Tarvel on your computer.");
    EXPECT_EQ(Form->Label11->Caption(), InitialProgressText());
    EXPECT_FALSE(Form->Label11->isVisible());
    EXPECT_EQ(Form->ProgressBar1->value(), 5);
    EXPECT_TRUE(Form->Timer1->isActive());
    // Right after Install, CloseNeedsConfirm is false; a close is then refused without any
    // question until Timer1 fires.
    EXPECT_FALSE(Form->CloseNeedsConfirm);
    SaveScreenshot("downloading-page.png");
}

TEST_F(Wizard, ProgramFilesDirComesFromTheMachineRegistry) {
    // Without a stored value the built-in one applies.
    Start();
    // The built-in value is /opt when running as root and otherwise .local/opt under HOME, with
    // exactly one slash between the two.
    const std::string builtIn =
        ::geteuid() == 0 ? "/opt" : WithTrailingPathDelimiter(std::getenv("HOME")) + ".local/opt";
    EXPECT_EQ(Form->ReadProgramFilesDir(), builtIn);
    Form->NextButtonClick();
    EXPECT_EQ(Form->Edit1->text().toStdString(), builtIn + "/QuillbrookArcade/Tarvel");
}

TEST_F(Wizard, AnUnreadableProgramFilesDirGivesAnEmptyPrefix) {
    // A value of the wrong type and a value file that cannot be parsed both make
    // ReadProgramFilesDir return an empty string, so Edit1 becomes the product path directly under
    // the root.
    const char* unreadable[] = {
        "binary:ProgramFilesDir=2f6f7074",  // a value of the wrong type
        "this key file is damaged",
    };
    for (const char* line : unreadable) {
        SetProgramFilesDir(line);
        // Each round initialises the application again and finalises the unit at its end, so one
        // test body can start the wizard twice.
        Application.Initialize();
        Start();
        EXPECT_EQ(Form->ReadProgramFilesDir(), "") << line;
        Form->NextButtonClick();
        EXPECT_EQ(Form->Edit1->text(), "/QuillbrookArcade/Tarvel") << line;
        Form.reset();
        Unit1Finalization();
    }
}

// The close rules, row by row: the step, whether a question is due, and the answer.
TEST_F(Wizard, ClosingTheLicencePageAsksFirst) {
    Start();
    Answer = IDNO;
    EXPECT_FALSE(TryClose());
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Owner, nullptr) << "owned by the application";
    EXPECT_EQ(Boxes[0].Text, Question);
    EXPECT_EQ(Boxes[0].Caption, "Setup - Tarvel");
    EXPECT_EQ(Boxes[0].Flags, 0x44u);
    EXPECT_TRUE(Form->isVisible());
    EXPECT_FALSE(Form->Closing);
    EXPECT_FALSE(Application.Terminated());

    // With yes the close is accepted, and since this is the main form the application ends as
    // well.
    Answer = IDYES;
    EXPECT_TRUE(TryClose());
    EXPECT_EQ(Boxes.size(), 2u);
    EXPECT_FALSE(Form->isVisible());
    EXPECT_TRUE(Form->Closing);
    EXPECT_FALSE(Form->ProgressActive);
    EXPECT_TRUE(Application.Terminated()) << "closing the main form ends the program";

    // Once closing, the step machine is frozen.
    Form->WizardStep = -1;
    Form->ShowStep();
    EXPECT_FALSE(Form->Page5->isVisibleTo(Form.get()));
    EXPECT_EQ(Form->WizardStep, -1);
}

TEST_F(Wizard, TheDownloadingPageRefusesToCloseForThirtySecondsThenAsks) {
    Start();
    QTest::mouseClick(Form->NextButton, Qt::LeftButton);
    ASSERT_EQ(Form->WizardStep, 4);
    ASSERT_EQ(Form->Timer1->interval(), 30000);
    ASSERT_TRUE(Form->Timer1->isActive());

    // During the first 30 seconds (and while the downloaded setup runs) a close is refused
    // without a word.
    EXPECT_FALSE(TryClose());
    EXPECT_TRUE(Boxes.empty());
    EXPECT_TRUE(Form->isVisible());

    // The test does not wait 30 seconds: it lets the same timer run out sooner.
    Form->Timer1->setInterval(50);
    // QTRY_VERIFY_WITH_TIMEOUT keeps processing events while it waits, which lets the timer fire.
    QTRY_VERIFY_WITH_TIMEOUT(Form->CloseNeedsConfirm, 5000);
    EXPECT_FALSE(Form->Timer1->isActive()) << "the timer fires once";

    Answer = IDNO;
    EXPECT_FALSE(TryClose());
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Text, Question);
    EXPECT_TRUE(Form->isVisible());

    Answer = IDYES;
    EXPECT_TRUE(TryClose());
    EXPECT_EQ(Boxes.size(), 2u);
    EXPECT_TRUE(Form->Closing);
    EXPECT_TRUE(Application.Terminated());
}

// Forcing the flag to false and calling Timer1Timer on step 1 shows that the timer does not set
// the flag there.
TEST_F(Wizard, Timer1ChangesNothingAwayFromTheDownloadingPage) {
    Start();
    Form->CloseNeedsConfirm = false;
    Form->Timer1Timer();
    EXPECT_FALSE(Form->CloseNeedsConfirm);
}

TEST_F(Wizard, TheFailurePageExplainsAndClosesWithoutAQuestion) {
    const struct {
        const char* situation;
        bool removeWorkFolder;
        std::string explanation;
        bool useFinish;
    } cases[] = {
        {"download failed, closed by Finish", false, DownloadFailed, true},
        {"folder missing, closed by the close box", true, FolderFailed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        Application.Initialize();
        Boxes.clear();
        Start();
        QTest::mouseClick(Form->NextButton, Qt::LeftButton);
        // Removing the work folder after Install but before the failure step is what makes the
        // page pick FolderFailed.
        if (c.removeWorkFolder) std::filesystem::remove_all(WorkFolder());
        Form->WizardStep = -1;
        Form->ShowStep();
        QApplication::processEvents();

        EXPECT_EQ(Form->WizardStep, 5);
        EXPECT_FALSE(Form->Timer1->isActive());
        EXPECT_FALSE(Form->Page1->isVisible());
        EXPECT_FALSE(Form->Page3->isVisible());
        EXPECT_FALSE(Form->Page4->isVisible());
        EXPECT_TRUE(Form->Page5->isVisible());
        EXPECT_FALSE(Form->Panel1->isVisible());
        EXPECT_FALSE(Form->Panel2->isVisible());
        EXPECT_TRUE(Form->NextButton->isVisible());
        EXPECT_EQ(Form->NextButton->text(), "&Finish");
        EXPECT_EQ(Form->Label12->Caption(), "Setup was not completed.");
        EXPECT_EQ(Form->Label13->Caption(), c.explanation);
        EXPECT_EQ(Form->Label13->y(), Form->Label12->y() + Form->Label12->height());
        // Each explanation contains five carriage returns, so five line breaks in the label's text
        // show that every one of them became a break.
        EXPECT_EQ(Form->Label13->text().count('\n'), 5) << "carriage returns break the lines";
        if (!c.removeWorkFolder) SaveScreenshot("failure-page.png");

        if (c.useFinish) {
            QTest::mouseClick(Form->NextButton, Qt::LeftButton);
        } else {
            EXPECT_TRUE(TryClose());
        }
        QApplication::processEvents();
        // The failure page closes without a question, whether through Finish or the close box.
        EXPECT_TRUE(Boxes.empty());
        EXPECT_FALSE(Form->isVisible());
        EXPECT_TRUE(Form->Closing);
        EXPECT_TRUE(Application.Terminated());
        Form.reset();
        Unit1Finalization();
    }
}

// Edit1 has no trailing slash, so the expected InstalledExe shows that exactly one delimiter is
// put between the folder and Tarvel.exe.
TEST_F(Wizard, TheEndStepBuildsTheProductPathWithOneDelimiterAndCloses) {
    SetProgramFilesDir("sz:ProgramFilesDir=/srv/programs");
    Start();
    QTest::mouseClick(Form->NextButton, Qt::LeftButton);
    ASSERT_FALSE(QString::fromStdString(Form->Edit1->text().toStdString()).endsWith('/'));
    // A successful setup run moves the step on to the end.
    Form->NextButtonClick();
    EXPECT_EQ(Form->InstalledExe, "/srv/programs/QuillbrookArcade/Tarvel/Tarvel.exe");
    EXPECT_FALSE(Form->isVisible());
    EXPECT_TRUE(Boxes.empty());
    EXPECT_TRUE(Application.Terminated());
}

TEST_F(Wizard, StepsOutsideTheTableDoNothing) {
    Start();
    // 6, -2 and 127 are not in the step table: ShowStep keeps both the step and the visible page
    // unchanged.
    for (const std::int8_t step : {std::int8_t{6}, std::int8_t{-2}, std::int8_t{127}}) {
        Form->WizardStep = step;
        Form->ShowStep();
        EXPECT_EQ(Form->WizardStep, step);
        EXPECT_TRUE(Form->Page1->isVisible());
    }
    // The step is a signed byte: one past 127 is -128, which is not a step either.
    Form->WizardStep = 127;
    Form->NextButtonClick();
    EXPECT_EQ(Form->WizardStep, -128);
    EXPECT_TRUE(Form->Page1->isVisible());
    EXPECT_TRUE(Boxes.empty());
}

TEST_F(Wizard, WithoutTempTheWorkFolderGoesToTmpdir) {
    // Passing nullptr unsets TEMP for this scope, so the wizard falls back to TMPDIR; Root/tmpdir
    // does not exist yet.
    ScopedEnv noTemp("TEMP", nullptr);
    ScopedEnv tmpdir("TMPDIR", (Root / "tmpdir").c_str());
    Start();
    EXPECT_EQ(Form->WorkFolder, Root / "tmpdir/tarvelsetup_files/");
    EXPECT_TRUE(DirectoryExists(Form->WorkFolder)) << "created with its missing parent";
    EXPECT_EQ(ModeOf(Form->WorkFolder), 0700u);
    EXPECT_EQ(Form->WizardStep, 1);
}

TEST_F(Wizard, AnExistingPrivateWorkFolderIsLeftAsItIs) {
    // A folder that already exists with mode 0700 and holds a partial download and a resume file
    // is reused: Start leaves both files as they were.
    ASSERT_EQ(::mkdir(WorkFolder().c_str(), 0700), 0);
    std::ofstream(WorkFolder() + "tarvelsetup_full.exe") << "partial download";
    std::ofstream(WorkFolder() + "tarvelsetup_full.ini") << "[Download]\n";
    Start();
    EXPECT_EQ(Form->WizardStep, 1);
    std::ifstream exe(WorkFolder() + "tarvelsetup_full.exe");
    std::string content;
    std::getline(exe, content);
    EXPECT_EQ(content, "partial download");
    EXPECT_TRUE(FileExists(WorkFolder() + "tarvelsetup_full.ini"));
}

// Another local user could plant the work folder in the shared temp folder before us, or it
// could be open to everybody: Setup then stops on the failure page instead of downloading into it.
TEST_F(Wizard, AnUnsafeWorkFolderLeadsToTheFailurePage) {
    const struct {
        const char* situation;
        mode_t mode;
        bool foreignOwner;
    } cases[] = {
        {"writable by everybody", 0777, false},
        {"writable by the group", 0770, false},
        {"owned by another user", 0700, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        // Handing the folder to another user needs root; without root that case is printed as
        // skipped and the others still run.
        if (c.foreignOwner && ::geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.situation);
            continue;
        }
        // Each case rebuilds the folder and then sets its mode with chmod, because the mode passed
        // to mkdir is reduced by the umask.
        std::filesystem::remove_all(WorkFolder());
        ASSERT_EQ(::mkdir(WorkFolder().c_str(), 0700), 0);
        ASSERT_EQ(::chmod(WorkFolder().c_str(), c.mode), 0);
        if (c.foreignOwner) {
            // The folder's owner and group become 65534, which differs from root, the only user
            // this case runs as.
            ASSERT_EQ(::chown(WorkFolder().c_str(), 65534, 65534), 0);
        }
        Application.Initialize();
        Start();
        EXPECT_EQ(Form->WizardStep, 5);
        EXPECT_TRUE(Form->Page5->isVisible());
        EXPECT_FALSE(Form->Page1->isVisible());
        // The folder exists, so the failure page shows DownloadFailed and not FolderFailed.
        EXPECT_EQ(Form->Label13->Caption(), DownloadFailed) << "the folder exists";
        EXPECT_EQ(ModeOf(WorkFolder()), c.mode) << "the folder is not touched";
        EXPECT_TRUE(Boxes.empty());
        Form.reset();
        Unit1Finalization();
    }
}

TEST_F(Wizard, AWorkFolderThatCannotBeCreatedShowsOnTheFailurePageLater) {
    // A file in the folder's place: creation fails quietly and the licence page comes first.
    std::ofstream(Root / "temp/tarvelsetup_files") << "";
    Start();
    EXPECT_EQ(Form->WizardStep, 1);
    EXPECT_FALSE(DirectoryExists(Form->WorkFolder));
    QTest::mouseClick(Form->NextButton, Qt::LeftButton);
    Form->WizardStep = -1;  // the download fails
    Form->ShowStep();
    EXPECT_EQ(Form->Label13->Caption(), FolderFailed);
}

TEST_F(Wizard, ASecondCopyInTheSameSessionSaysSoAndEnds) {
    // Another copy holds the mutex; opening it fails only when its lock file is unusable.
    const struct {
        const char* situation;
        bool mutexCreationFails;
    } cases[] = {
        {"another copy owns the mutex", false},
        {"the mutex cannot be created", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        Application.Initialize();
        Boxes.clear();
        std::unique_ptr<NamedMutex> other;
        const std::string lockFile = NamedMutex::LockFileName(InstanceMutexName);
        // Any leftover lock file is removed first; in the failing case a directory is put at the
        // lock file's path, so the mutex cannot be created.
        std::filesystem::remove_all(lockFile);
        if (c.mutexCreationFails)
            std::filesystem::create_directory(lockFile);
        else
            other = NamedMutex::Create(InstanceMutexName, true);
        Start();
        ASSERT_EQ(Boxes.size(), 1u);
        // Here the box is owned by the form itself, unlike the close question, which has no owner.
        EXPECT_EQ(Boxes[0].Owner, reinterpret_cast<HWND>(Form.get())) << "owned by the form";
        EXPECT_EQ(Boxes[0].Text, "Another Copy Of This Application is Already Running");
        EXPECT_EQ(Boxes[0].Caption, "Information");
        EXPECT_EQ(Boxes[0].Flags, MB_OK);
        EXPECT_TRUE(Application.Terminated());
        // The start-up still ran to its end.
        EXPECT_EQ(Form->windowTitle(), "Setup - Tarvel");
        // Although the application has ended, start-up still ran to its end: the form has its
        // title, step 1 and a resume file name.
        EXPECT_EQ(Form->WizardStep, 1);
        EXPECT_FALSE(Form->ResumeFileName.empty());
        if (other) {
            EXPECT_TRUE(other->Owned()) << "the first copy keeps its mutex";
        }
        Form.reset();
        Unit1Finalization();
        // Removing the lock file lets the next case, and the next test, start without a mutex in
        // place.
        std::filesystem::remove_all(lockFile);
    }
}

}  // namespace
