// The resume file: written when the window closes during a download, read at the next start,
// and treated as the untrusted input it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTimer>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "Label.h"
#include "WizardTestSupport.h"
#include "platform/IniFile.h"

namespace {

using namespace wizardtest;
namespace fs = std::filesystem;

const std::int64_t GiB = std::int64_t{1} << 30;

class ResumeState : public WizardTestBase {
  protected:
    std::string Target() const { return WorkFolder() + "tarvelsetup_full.exe"; }

    void MakeWorkFolder() {
        fs::create_directories(WorkFolder());
        ::chmod(WorkFolder().c_str(), 0700);
    }

    void WriteResumeFile(const std::string& text) {
        MakeWorkFolder();
        std::ofstream(ResumeFile(), std::ios::trunc) << text;
    }

    // A slow download of `size` bytes from `url`, closed by the user once a tenth has arrived;
    // the segments its resume file holds.
    std::vector<Seg> InterruptDownload(const std::string& url, std::int64_t size) {
        OverrideDownloadUrl(url);
        Start();
        PressInstall();
        EXPECT_TRUE(WaitUntil(
            [&] { return Form->DownLoaderG->ResourceState().BytesProceed() >= size / 10; }, 30000));
        // The test does not wait 30 seconds: it lets the close rule's timer run out sooner.
        Form->Timer1->setInterval(10);
        EXPECT_TRUE(WaitUntil([&] { return Form->CloseNeedsConfirm; }, 5000));
        Answer = IDYES;
        EXPECT_TRUE(Form->close());
        EXPECT_TRUE(Form->Closing);
        return SavedSegments();
    }

    // Installs from the started wizard and waits for the hand-off of the finished download.
    void InstallToTheHandOff() {
        std::filesystem::create_directory(Root / "exe");
        Form->ExeFolder = Root / "exe/";
        PressInstall();
        ASSERT_TRUE(WaitUntil([&] { return Form->WizardStep == 5; }, 60000));
        // Pattern bytes are no program: the hand-off ends on the failure page, but the copy it
        // made next to the program is the whole download.
        EXPECT_EQ(Form->SetupExitCode, 11111);
    }
};

// A resume file; `version` holds lines of the [Download] section after LocalFile.
std::string Plan(const std::string& url, const std::string& localFile, const std::string& count,
                 const std::string& size, const std::vector<std::vector<std::string>>& items,
                 const std::string& version = "") {
    std::string text = "[Download]\nURL=" + url + "\nLocalFile=" + localFile + "\n" + version +
                       "[ResourceState]\nCount=" + count + "\nResourceSize=" + size + "\n";
    for (std::size_t i = 0; i < items.size(); ++i)
        text += "[ResourceStateItem" + std::to_string(i) + "]\nResourcePos=" + items[i][0] +
                "\nBytesToProceed=" + items[i][1] + "\nBytesProceed=" + items[i][2] + "\n";
    return text;
}

TEST_F(ResumeState, AStoredStateIsTakenOnlyWhenItCanBeTrusted) {
    OverrideDownloadUrl(StalledDownloadUrl());
    const std::string builtIn = StalledDownloadUrl();
    const std::string sameHost = "http://127.0.0.1:1/older/tarvelsetup.exe";
    const std::string target = Target();
    const std::vector<std::vector<std::string>> two = {{"0", "500", "100"}, {"500", "500", "0"}};
    const std::vector<Seg> twoRestored = {{0, 500, 100}, {500, 500, 0}};
    const std::string big = std::to_string(5 * GiB + 3);
    const struct {
        const char* situation;
        std::string file;  // empty: no file
        std::string url;
        std::string localFile;
        std::vector<Seg> segments;
    } cases[] = {
        {"no file", "", builtIn, target, {}},
        {"a sound plan", Plan(sameHost, target, "2", "1000", two), sameHost, target, twoRestored},
        {"sections beyond Count are ignored",
         Plan(sameHost, target, "2", "1000",
              {{"0", "500", "100"}, {"500", "500", "0"}, {"7", "7", "7"}, {"8", "8", "8"}}),
         sameHost, target, twoRestored},
        {"full 64-bit numbers",
         Plan(sameHost, target, "2", big,
              {{"0", std::to_string(GiB * 5 / 2), std::to_string(2 * GiB + 5)},
               {std::to_string(GiB * 5 / 2), std::to_string(5 * GiB + 3 - GiB * 5 / 2), "1"}}),
         sameHost,
         target,
         {{0, GiB * 5 / 2, 2 * GiB + 5}, {GiB * 5 / 2, 5 * GiB + 3 - GiB * 5 / 2, 1}}},
        {"another host",
         Plan("http://downloads.example/tarvelsetup.exe", target, "2", "1000", two),
         builtIn,
         target,
         {}},
        {"another scheme",
         Plan("ftp://127.0.0.1/tarvelsetup.exe", target, "2", "1000", two),
         builtIn,
         target,
         {}},
        {"a local file outside the work folder",
         Plan(sameHost, "/etc/passwd", "2", "1000", two),
         builtIn,
         target,
         {}},
        {"a local file that climbs out",
         Plan(sameHost, WorkFolder() + "../tarvelsetup_full.exe", "2", "1000", two),
         builtIn,
         target,
         {}},
        {"a relative local file",
         Plan(sameHost, "tarvelsetup_full.exe", "2", "1000", two),
         builtIn,
         target,
         {}},
        {"the resume file itself as the local file",
         Plan(sameHost, ResumeFile(), "2", "1000", two),
         builtIn,
         target,
         {}},
        // The address and file are fine, the plan is not: it is discarded, not trusted.
        {"a negative count of bytes received",
         Plan(sameHost, target, "2", "1000", {{"0", "500", "-5"}, {"500", "500", "0"}}),
         sameHost,
         target,
         {}},
        {"more received than the segment holds",
         Plan(sameHost, target, "2", "1000", {{"0", "500", "501"}, {"500", "500", "0"}}),
         sameHost,
         target,
         {}},
        {"overlapping segments",
         Plan(sameHost, target, "2", "1000", {{"0", "600", "0"}, {"500", "500", "0"}}),
         sameHost,
         target,
         {}},
        {"a segment beyond the resource",
         Plan(sameHost, target, "2", "1000", {{"0", "500", "0"}, {"1000", "10", "0"}}),
         sameHost,
         target,
         {}},
        {"a count without segment sections",
         Plan(sameHost, target, "2", "1000", {}),
         sameHost,
         target,
         {}},
        {"a size written in 32 bits that wrapped",
         Plan(sameHost, target, "1", "-1073741824", {{"0", "0", "0"}}),
         sameHost,
         target,
         {}},
        {"no size", Plan(sameHost, target, "1", "0", {{"0", "0", "0"}}), sameHost, target, {}},
        {"an absurd count", Plan(sameHost, target, "1000000", "1000", two), sameHost, target, {}},
        {"a negative count", Plan(sameHost, target, "-1", "1000", two), sameHost, target, {}},
        {"numbers that are no numbers",
         Plan(sameHost, target, "2", "1000", {{"zero", "500", "0"}, {"500", "500", "x"}}),
         sameHost,
         target,
         {{0, 500, 0}, {500, 500, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        fs::remove_all(WorkFolder());
        if (!c.file.empty()) WriteResumeFile(c.file);
        Start();
        EXPECT_EQ(Form->DownLoaderG->URL(), c.url);
        EXPECT_EQ(Form->DownLoaderG->LocalFile(), c.localFile);
        EXPECT_EQ(Segments(), c.segments);
        if (!c.segments.empty()) {
            EXPECT_EQ(Form->DownLoaderG->ResourceState().ResourceSize(),
                      c.segments[0].length > GiB ? 5 * GiB + 3 : 1000);
        }
        Stop();
    }
}

TEST_F(ResumeState, SavingWritesFullNumbersAndReadsThemBack) {
    OverrideDownloadUrl(StalledDownloadUrl());
    Start();
    TclResourceStateList& state = Form->DownLoaderG->ResourceState();
    state.SetResourceSize(5 * GiB + 3);
    const std::vector<Seg> plan = {{0, 3 * GiB, 3 * GiB - 7}, {3 * GiB, 2 * GiB + 3, 12345}};
    for (const Seg& s : plan) {
        TclResourceStateItem* item = state.Add();
        item->SetResourcePos(s.pos);
        item->SetBytesToProceed(s.length);
        item->SetBytesProceed(s.done);
    }
    Form->SaveResumeState();
    const TIniFile ini(ResumeFile());
    EXPECT_EQ(ini.ReadString("ResourceState", "ResourceSize", ""), "5368709123");
    EXPECT_EQ(ini.ReadString("ResourceStateItem1", "ResourcePos", ""), "3221225472");
    EXPECT_EQ(ini.ReadString("ResourceStateItem0", "BytesProceed", ""), "3221225465");
    Stop();

    Start();
    EXPECT_EQ(Segments(), plan);
    EXPECT_EQ(Form->DownLoaderG->ResourceState().ResourceSize(), 5 * GiB + 3);
}

// The version the saved bytes come from goes back into the plan, so that the component continues
// the plan only against that version. A version that no server sends is not trusted.
TEST_F(ResumeState, TheVersionOfAStoredPlanComesBackWithIt) {
    OverrideDownloadUrl(StalledDownloadUrl());
    const std::string url = "http://127.0.0.1:1/older/tarvelsetup.exe";
    const std::vector<std::vector<std::string>> two = {{"0", "500", "100"}, {"500", "500", "0"}};
    const struct {
        const char* situation;
        std::string lines;
        bool planKept;
        std::string etag, lastModified;
    } cases[] = {
        {"a strong tag and a date",
         "ETag=\"\"v1-1000\"\"\nLastModified=Tue, 03 Mar 2026 10:00:00 GMT\n", true, "\"v1-1000\"",
         "Tue, 03 Mar 2026 10:00:00 GMT"},
        {"a weak tag alone", "ETag=W/\"v1\"\n", true, "W/\"v1\"", ""},
        {"none, as in a file of an older wizard", "", true, "", ""},
        {"a control character in the tag", "ETag=\"v1\x1b[2J\"\n", false, "", ""},
        {"a control character in the date", "LastModified=Tue,\x01 03 Mar 2026\n", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        fs::remove_all(WorkFolder());
        WriteResumeFile(Plan(url, Target(), "2", "1000", two, c.lines));
        Start();
        const TclResourceStateList& state = Form->DownLoaderG->ResourceState();
        EXPECT_EQ(state.Count(), c.planKept ? 2 : 0);
        EXPECT_EQ(state.ETag(), c.etag);
        EXPECT_EQ(state.LastModified(), c.lastModified);
        Stop();
    }
}

TEST_F(ResumeState, SavingKeepsTheVersionOfThePlan) {
    OverrideDownloadUrl(StalledDownloadUrl());
    Start();
    TclResourceStateList& state = Form->DownLoaderG->ResourceState();
    state.SetResourceSize(1000);
    state.Add()->SetBytesToProceed(1000);
    state.SetETag("\"v1-1000\"");
    state.SetLastModified("Tue, 03 Mar 2026 10:00:00 GMT");
    Form->SaveResumeState();
    const TIniFile ini(ResumeFile());
    EXPECT_EQ(ini.ReadString("Download", "ETag", ""), "\"v1-1000\"");
    EXPECT_EQ(ini.ReadString("Download", "LastModified", ""), "Tue, 03 Mar 2026 10:00:00 GMT");

    // The file is written in place: a later save without validators leaves none of these.
    state.SetETag("");
    state.SetLastModified("");
    Form->SaveResumeState();
    EXPECT_EQ(ini.ReadString("Download", "ETag", "?"), "");
    EXPECT_EQ(ini.ReadString("Download", "LastModified", "?"), "");
    EXPECT_EQ(ini.ReadInteger("ResourceState", "Count", 0), 1);

    // A version that cannot be written down safely: the plan is not kept without it.
    state.SetETag("\"v1\r\n[ResourceState]\"");
    EXPECT_NO_THROW(Form->SaveResumeState());
    EXPECT_EQ(ini.ReadInteger("ResourceState", "Count", -1), 0);
    EXPECT_EQ(ini.ReadString("Download", "ETag", "?"), "");
}

TEST_F(ResumeState, NothingIsSavedWhenTheWorkFolderIsGoneOrALink) {
    OverrideDownloadUrl(StalledDownloadUrl());
    Start();
    Form->DownLoaderG->ResourceState().SetResourceSize(1000);
    Form->DownLoaderG->ResourceState().Add()->SetBytesToProceed(1000);

    fs::remove_all(WorkFolder());
    EXPECT_NO_THROW(Form->SaveResumeState());
    EXPECT_FALSE(fs::exists(WorkFolder()));

    // A link in the folder's place: nothing is written where it points.
    fs::create_directory(Root / "elsewhere");
    fs::create_directory_symlink(Root / "elsewhere", Root / "temp/tarvelsetup_files");
    EXPECT_NO_THROW(Form->SaveResumeState());
    EXPECT_TRUE(fs::is_empty(Root / "elsewhere"));
}

TEST_F(ResumeState, AWorkFolderThatIsALinkIsRefusedAtStart) {
    OverrideDownloadUrl(StalledDownloadUrl());
    fs::create_directory(Root / "elsewhere");
    ::chmod((Root / "elsewhere").c_str(), 0700);
    std::ofstream(Root / "elsewhere/keep.txt") << "mine";
    fs::create_directory_symlink(Root / "elsewhere", Root / "temp/tarvelsetup_files");
    Start();
    EXPECT_EQ(Form->WizardStep, 5);
    EXPECT_TRUE(Form->Page5->isVisible());
    EXPECT_NE(Form->Label13->Caption().find("unable to create a required installation folder"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(Root / "elsewhere/keep.txt"));
    EXPECT_TRUE(fs::is_symlink(Root / "temp/tarvelsetup_files"));
}

struct Range {
    std::int64_t first, last;
};

// The Range headers of the requests the server has seen since its last reset.
std::vector<Range> RangesRequested(const testsupport::FaultServer& server) {
    std::vector<Range> ranges;
    for (int n = 0; n < server.requestCount(); ++n) {
        const std::string range = testsupport::HeaderOf(server.requestHead(n), "Range");
        long long first = 0, last = -1;
        if (std::sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) < 1) continue;
        ranges.push_back({first, last});
    }
    return ranges;
}

// The whole road: a slow download closed by the user after the 30-second rule, the resume file
// it leaves, and a restart that fetches only what is missing.
TEST_F(ResumeState, AnInterruptedDownloadContinuesWhereItStopped) {
    testsupport::FaultServer server;
    const std::int64_t size = 300000;
    const std::vector<Seg> saved = InterruptDownload(
        server.url("/files_downloader3_temp/tarvelsetup.exe?size=300000&trickle=100&validators=1"),
        size);
    ASSERT_FALSE(HasFailure());

    const TIniFile ini(ResumeFile());
    ASSERT_EQ(ini.ReadInteger("ResourceState", "Count", 0), 5);
    EXPECT_EQ(ini.ReadInt64("ResourceState", "ResourceSize", 0), size);
    EXPECT_EQ(ini.ReadString("Download", "LocalFile", ""), Target());
    EXPECT_EQ(ini.ReadString("Download", "ETag", ""), "\"v0-300000\"");
    EXPECT_EQ(ini.ReadString("Download", "LastModified", ""), "Mon, 02 Mar 2026 10:00:00 GMT");
    for (int i = 0; i < 5; ++i) {
        const std::string section = "ResourceStateItem" + std::to_string(i);
        for (const char* key : {"ResourcePos", "BytesToProceed", "BytesProceed"})
            EXPECT_TRUE(ini.ValueExists(section, key)) << section << " " << key;
    }
    const std::int64_t savedBytes = DoneBytes(saved);
    EXPECT_FALSE(ini.SectionExists("ResourceStateItem5"));
    ASSERT_GT(savedBytes, 0);
    ASSERT_LT(savedBytes, size);
    Stop();

    // The next start: the plan comes back, and only the missing bytes are asked for.
    server.resetCounts();
    Start();
    EXPECT_EQ(Segments(), saved);
    InstallToTheHandOff();
    EXPECT_EQ(ReadText(Root / "exe/tarvelsetup_full.exe"), testsupport::PatternBytes(0, size));

    std::set<std::int64_t> starts;
    std::int64_t requested = 0;
    for (const Range& r : RangesRequested(server)) {
        starts.insert(r.first);
        requested += (r.last < 0 ? size - 1 : r.last) - r.first + 1;
    }
    EXPECT_EQ(starts, UnfinishedEnds(saved));
    EXPECT_EQ(requested, size - savedBytes) << "only the missing bytes";
}

// The file on the server has changed since the download was interrupted: same size, another
// version. None of the saved bytes may end up in the file; it is fetched again as a whole.
TEST_F(ResumeState, AnInterruptedDownloadOfAFileChangedSinceStartsOver) {
    testsupport::FaultServer server;
    const std::int64_t size = 300000;
    const std::string path = "/files_downloader3_temp/tarvelsetup.exe?size=300000&validators=1";
    InterruptDownload(server.url(path + "&trickle=100"), size);
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(DoneBytes(SavedSegments()), 0);
    Stop();

    // The address in the resume file now leads to version 1 of the file.
    TIniFile(ResumeFile()).WriteString("Download", "URL", server.url(path + "&version=1"));
    server.resetCounts();
    Start();
    InstallToTheHandOff();
    EXPECT_EQ(ReadText(Root / "exe/tarvelsetup_full.exe"), testsupport::VersionBytes(1, 0, size));
    std::int64_t requested = 0;
    for (const Range& r : RangesRequested(server))
        requested += (r.last < 0 ? size - 1 : r.last) - r.first + 1;
    EXPECT_EQ(requested, size) << "every byte again";
}

}  // namespace
