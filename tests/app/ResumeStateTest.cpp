// The resume file: kept by the download component while it downloads and when its run ends (the
// window closing during a download ends the run), read at the next start, and treated as the
// untrusted input it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTimer>
#include <chrono>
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

    // The download target with `size` bytes, as an interrupted download leaves it (sparse).
    void MakeTarget(std::int64_t size) {
        MakeWorkFolder();
        std::ofstream(Target(), std::ios::trunc).close();
        fs::resize_file(Target(), static_cast<std::uintmax_t>(size));
    }

    // A slow download of `size` bytes from `url`, closed by the user once a tenth has arrived,
    // and the end of the program; the segments its resume file holds then.
    std::vector<Seg> InterruptDownload(const std::string& url, std::int64_t size) {
        OverrideDownloadUrl(url);
        Start();
        PressInstall();
        // While the download runs, the component keeps the file: each checkpoint counts only
        // bytes that are in the target already.
        EXPECT_TRUE(WaitUntil([&] { return DoneBytes(SavedSegments()) >= size / 10; }, 30000));
        const std::string data = ReadText(Target());
        for (const Seg& s : SavedSegments())
            EXPECT_EQ(data.substr(s.pos, s.done), testsupport::PatternBytes(s.pos, s.done));
        // The test does not wait 30 seconds: it lets the close rule's timer run out sooner.
        Form->Timer1->setInterval(10);
        EXPECT_TRUE(WaitUntil([&] { return Form->CloseNeedsConfirm; }, 5000));
        Answer = IDYES;
        EXPECT_TRUE(Form->close());
        EXPECT_TRUE(Form->Closing);
        // Destroying the form ends the download; the end of the run saves the final state.
        const std::int64_t shown = Form->DownLoaderG->ResourceState().BytesProceed();
        Stop();
        const std::vector<Seg> saved = SavedSegments();
        EXPECT_GE(DoneBytes(saved), shown);
        return saved;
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
    const std::int64_t bigSize = 5 * GiB + 3;
    const std::string big = std::to_string(bigSize);
    const struct {
        const char* situation;
        std::string file;         // empty: no file
        std::int64_t targetSize;  // the download target's size; -1: no target
        std::string url;
        std::vector<Seg> segments;
    } cases[] = {
        {"no file", "", -1, builtIn, {}},
        // As an older wizard wrote it: no validators, no facts of the local file.
        {"a sound plan", Plan(sameHost, target, "2", "1000", two), 1000, sameHost, twoRestored},
        {"sections beyond Count are ignored",
         Plan(sameHost, target, "2", "1000",
              {{"0", "500", "100"}, {"500", "500", "0"}, {"7", "7", "7"}, {"8", "8", "8"}}),
         1000, sameHost, twoRestored},
        {"full 64-bit numbers",
         Plan(sameHost, target, "2", big,
              {{"0", std::to_string(GiB * 5 / 2), std::to_string(2 * GiB + 5)},
               {std::to_string(GiB * 5 / 2), std::to_string(bigSize - GiB * 5 / 2), "1"}}),
         bigSize,
         sameHost,
         {{0, GiB * 5 / 2, 2 * GiB + 5}, {GiB * 5 / 2, bigSize - GiB * 5 / 2, 1}}},
        // The saved bytes are in no file, or in one of another size.
        {"no local file", Plan(sameHost, target, "2", "1000", two), -1, builtIn, {}},
        {"a local file of another size",
         Plan(sameHost, target, "2", "1000", two),
         999,
         builtIn,
         {}},
        {"another host",
         Plan("http://downloads.example/tarvelsetup.exe", target, "2", "1000", two),
         1000,
         builtIn,
         {}},
        {"another scheme",
         Plan("ftp://127.0.0.1/tarvelsetup.exe", target, "2", "1000", two),
         1000,
         builtIn,
         {}},
        {"a local file outside the work folder",
         Plan(sameHost, "/etc/passwd", "2", "1000", two),
         1000,
         builtIn,
         {}},
        {"a local file that climbs out",
         Plan(sameHost, WorkFolder() + "../tarvelsetup_full.exe", "2", "1000", two),
         1000,
         builtIn,
         {}},
        {"a relative local file",
         Plan(sameHost, "tarvelsetup_full.exe", "2", "1000", two),
         1000,
         builtIn,
         {}},
        {"the resume file itself as the local file",
         Plan(sameHost, ResumeFile(), "2", "1000", two),
         1000,
         builtIn,
         {}},
        // A segment whose count cannot be right starts over; the other keeps what it has.
        {"a negative count of bytes received",
         Plan(sameHost, target, "2", "1000", {{"0", "500", "-5"}, {"500", "500", "300"}}),
         1000,
         sameHost,
         {{0, 500, 0}, {500, 500, 300}}},
        // The address and file are fine, the plan is not: it is discarded, not trusted.
        {"more received than the segment holds",
         Plan(sameHost, target, "2", "1000", {{"0", "500", "501"}, {"500", "500", "0"}}),
         1000,
         builtIn,
         {}},
        {"overlapping segments",
         Plan(sameHost, target, "2", "1000", {{"0", "600", "0"}, {"500", "500", "0"}}),
         1000,
         builtIn,
         {}},
        {"a segment beyond the resource",
         Plan(sameHost, target, "2", "1000", {{"0", "500", "0"}, {"1000", "10", "0"}}),
         1000,
         builtIn,
         {}},
        {"a count without segment sections",
         Plan(sameHost, target, "2", "1000", {}),
         1000,
         builtIn,
         {}},
        {"a size written in 32 bits that wrapped",
         Plan(sameHost, target, "1", "-1073741824", {{"0", "0", "0"}}),
         1000,
         builtIn,
         {}},
        {"no size", Plan(sameHost, target, "1", "0", {{"0", "0", "0"}}), 1000, builtIn, {}},
        {"an absurd count", Plan(sameHost, target, "1000000", "1000", two), 1000, builtIn, {}},
        {"a negative count", Plan(sameHost, target, "-1", "1000", two), 1000, builtIn, {}},
        {"numbers that are no numbers",
         Plan(sameHost, target, "2", "1000", {{"zero", "500", "0"}, {"500", "500", "x"}}),
         1000,
         builtIn,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        fs::remove_all(WorkFolder());
        if (!c.file.empty()) WriteResumeFile(c.file);
        if (c.targetSize >= 0) MakeTarget(c.targetSize);
        Start();
        EXPECT_EQ(Form->DownLoaderG->URL(), c.url);
        EXPECT_EQ(Form->DownLoaderG->LocalFile(), target);
        EXPECT_EQ(Form->DownLoaderG->ResumeFile(), ResumeFile());
        EXPECT_EQ(Segments(), c.segments);
        if (!c.segments.empty()) {
            EXPECT_EQ(Form->DownLoaderG->ResourceState().ResourceSize(), c.targetSize);
        }
        Stop();
        // Reading never changes anything: the next start finds the same.
        if (!c.file.empty()) {
            EXPECT_EQ(ReadText(ResumeFile()), c.file);
        }
        EXPECT_EQ(fs::exists(target), c.targetSize >= 0);
    }
}

// The version the saved bytes come from goes back into the plan, so that the component continues
// the plan only against that version. A version that no server sends counts as none: the plan is
// then compared by size, and its saved bytes with the server's.
TEST_F(ResumeState, TheVersionOfAStoredPlanComesBackWithIt) {
    OverrideDownloadUrl(StalledDownloadUrl());
    const std::string url = "http://127.0.0.1:1/older/tarvelsetup.exe";
    const std::vector<std::vector<std::string>> two = {{"0", "500", "100"}, {"500", "500", "0"}};
    const struct {
        const char* situation;
        std::string lines;
        std::string etag, lastModified;
    } cases[] = {
        {"a strong tag and a date",
         "ETag=\"\"v1-1000\"\"\nLastModified=Tue, 03 Mar 2026 10:00:00 GMT\n", "\"v1-1000\"",
         "Tue, 03 Mar 2026 10:00:00 GMT"},
        {"a weak tag alone", "ETag=W/\"v1\"\n", "W/\"v1\"", ""},
        {"none, as in a file of an older wizard", "", "", ""},
        {"a control character in the tag", "ETag=\"v1\x1b[2J\"\n", "", ""},
        {"a control character in the date", "LastModified=Tue,\x01 03 Mar 2026\n", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        fs::remove_all(WorkFolder());
        WriteResumeFile(Plan(url, Target(), "2", "1000", two, c.lines));
        MakeTarget(1000);
        Start();
        const TclResourceStateList& state = Form->DownLoaderG->ResourceState();
        EXPECT_EQ(state.Count(), 2);
        EXPECT_EQ(state.ETag(), c.etag);
        EXPECT_EQ(state.LastModified(), c.lastModified);
        Stop();
    }
}

// The state of a download stopped when the program ended records the target's size and time:
// a target written since, even with the same size, is not continued.
TEST_F(ResumeState, ATargetChangedSinceTheEndOfTheRunIsNotContinued) {
    testsupport::FaultServer server;
    const std::vector<Seg> saved = InterruptDownload(
        server.url("/files_downloader3_temp/tarvelsetup.exe?size=300000&trickle=100"), 300000);
    ASSERT_FALSE(HasFailure());
    Start();
    EXPECT_EQ(Segments(), saved);
    Stop();

    const auto time = fs::last_write_time(Target());
    std::ofstream(Target(), std::ios::in | std::ios::out | std::ios::binary) << "changed";
    // File times may be coarser than the moments between the save and this write.
    fs::last_write_time(Target(), time + std::chrono::seconds(2));
    Start();
    EXPECT_EQ(Segments(), std::vector<Seg>{});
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
    EXPECT_EQ(ini.ReadString("Download", "FileSize", ""), std::to_string(size));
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
    EXPECT_EQ(starts, ResumeStarts(saved));
    EXPECT_EQ(requested, ResumeBytes(saved)) << "only the missing bytes, and what is compared";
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
