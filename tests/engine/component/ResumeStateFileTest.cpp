// The saved progress of a download: the one reader and its rule, the atomic writer, the
// checkpoints the component takes while it downloads, and the check of a resumed file's bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tarvel/clDownLoader.h"
#include "tarvel/clResumeState.h"
#include "tests/engine/component/DownLoadTestUtil.h"
#include "tests/support/TestServers.h"

using namespace componenttest;
using testsupport::PatternBytes;
using testsupport::ReadFile;

namespace {

class ResumeStateFileTest : public ::testing::Test {
  protected:
    std::string Path(const std::string& AName) const { return (dir_.path() / AName).string(); }

    static TclResumeState SampleState() {
        TclResumeState state;
        state.URL = "http://user@example.test/file.bin";
        state.LocalFile = "/tmp/file.bin";
        state.ResourceSize = 3000;
        state.ETag = "\"v0-3000\"";
        state.LastModified = "Mon, 02 Mar 2026 10:00:00 GMT";
        state.FileSize = 3000;
        state.FileTime = 1700000000123456789;
        state.Segments = {{0, 1000, 500}, {1000, 1000, 1000}, {2000, 1000, 0}};
        return state;
    }

    testsupport::TempDir dir_;
};

TEST_F(ResumeStateFileTest, WhatIsWrittenReadsBackTheSame) {
    const TclResumeState saved = SampleState();
    WriteResumeState(Path("state.ini"), saved);
    TclResumeState read;
    ASSERT_EQ(TclResumeLoad::Restored, ReadResumeState(Path("state.ini"), read));
    EXPECT_EQ(saved.URL, read.URL);
    EXPECT_EQ(saved.LocalFile, read.LocalFile);
    EXPECT_EQ(saved.ETag, read.ETag);
    EXPECT_EQ(saved.LastModified, read.LastModified);
    EXPECT_EQ(saved.FileSize, read.FileSize);
    EXPECT_EQ(saved.FileTime, read.FileTime);
    ASSERT_EQ(3u, read.Segments.size());
    EXPECT_EQ(500, read.Segments[0].BytesProceed);
    struct stat info {};
    ASSERT_EQ(0, ::stat(Path("state.ini").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777) << "the state may name a user";
    // Nothing but the state is left in the folder.
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir_.path()),
                               std::filesystem::directory_iterator()));
}

TEST_F(ResumeStateFileTest, OnlyPlansThatTileTheResourceAreRestored) {
    struct Case {
        const char* Name;
        std::string Items;  // the text of the ResourceState and item sections
        TclResumeLoad Expected;
        int64_t FirstProceed = 0;  // what the first segment's progress reads as, when restored
    };
    const auto item = [](int i, const std::string& pos, const std::string& length,
                         const std::string& proceed) {
        return "[ResourceStateItem" + std::to_string(i) + "]\nResourcePos=" + pos +
               "\nBytesToProceed=" + length + "\nBytesProceed=" + proceed + "\n";
    };
    const std::string two = "[ResourceState]\nCount=2\nResourceSize=2000\n";
    for (const Case& c : {
             Case{"good", two + item(0, "0", "1000", "10") + item(1, "1000", "1000", "0"),
                  TclResumeLoad::Restored, 10},
             Case{"negative progress reads as 0",
                  two + item(0, "0", "1000", "-5") + item(1, "1000", "1000", "7"),
                  TclResumeLoad::Restored},
             Case{"gap", two + item(0, "0", "900", "0") + item(1, "1000", "1000", "0"),
                  TclResumeLoad::Damaged},
             Case{"overlap", two + item(0, "0", "1100", "0") + item(1, "1000", "1000", "0"),
                  TclResumeLoad::Damaged},
             Case{"beyond the size", two + item(0, "0", "1000", "0") + item(1, "1000", "2000", "0"),
                  TclResumeLoad::Damaged},
             Case{"progress beyond its segment",
                  two + item(0, "0", "1000", "1001") + item(1, "1000", "1000", "0"),
                  TclResumeLoad::Damaged},
             Case{"empty segment",
                  "[ResourceState]\nCount=2\nResourceSize=1000\n" + item(0, "0", "1000", "0") +
                      item(1, "1000", "0", "0"),
                  TclResumeLoad::Damaged},
             Case{"not a number", two + item(0, "0", "1e3", "0") + item(1, "1000", "1000", "0"),
                  TclResumeLoad::Damaged},
             Case{"too many segments", "[ResourceState]\nCount=65\nResourceSize=65\n",
                  TclResumeLoad::Damaged},
         }) {
        SCOPED_TRACE(c.Name);
        testsupport::WriteFile(
            Path("state.ini"),
            "[Download]\nURL=http://example.test/f\nLocalFile=/tmp/f\n" + c.Items);
        TclResumeState state;
        EXPECT_EQ(c.Expected, ReadResumeState(Path("state.ini"), state));
        if (c.Expected == TclResumeLoad::Restored) {
            EXPECT_EQ(c.FirstProceed, state.Segments.at(0).BytesProceed);
        }
    }
    TclResumeState none;
    EXPECT_EQ(TclResumeLoad::NoFile, ReadResumeState(Path("missing.ini"), none));
}

TEST_F(ResumeStateFileTest, TheWriterReplacesALinkInsteadOfWritingThroughIt) {
    testsupport::WriteFile(Path("elsewhere"), "keep me");
    std::filesystem::create_symlink(Path("elsewhere"), Path("state.ini"));
    // Also where the temporary file goes, as a write killed half-way could have left it.
    std::filesystem::create_symlink(Path("elsewhere"), Path("state.ini.tmp"));
    WriteResumeState(Path("state.ini"), SampleState());
    EXPECT_EQ("keep me", ReadFile(Path("elsewhere")));
    EXPECT_FALSE(std::filesystem::is_symlink(Path("state.ini")));
    EXPECT_FALSE(std::filesystem::exists(Path("state.ini.tmp")));
    TclResumeState read;
    EXPECT_EQ(TclResumeLoad::Restored, ReadResumeState(Path("state.ini"), read));
}

TEST_F(ResumeStateFileTest, APasswordIsNeverKept) {
    for (const auto& [url, expected] : std::vector<std::pair<std::string, std::string>>{
             {"http://user:secret@host/f?a=b", "http://user@host/f?a=b"},
             {"ftp://user:p%40ss@host:21/dir/f", "ftp://user@host:21/dir/f"},
             {"http://host/path:with@signs", "http://host/path:with@signs"},
             {"http://user@host/f", "http://user@host/f"},
         })
        EXPECT_EQ(expected, UrlWithoutPassword(url)) << url;
}

// Downloads through the component with a state file beside the output.
class CheckpointTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fault_ = new testsupport::FaultServer(); }
    static void TearDownTestSuite() { delete fault_; }

    std::string File() const { return (out_.path() / "file.bin").string(); }
    std::string StateFile() const { return File() + ".state"; }

    void Prepare(TclDownLoader& ADownLoader, const std::string& AQuery) {
        ADownLoader.SetURL(fault_->url("/file.bin?" + AQuery));
        ADownLoader.SetLocalFile(File());
        ADownLoader.SetResumeFile(StateFile());
        ADownLoader.SetThreadCount(4);
        ADownLoader.SetTryCount(1);
        ADownLoader.SetReconnectAfter(10);
    }

    // Loads the saved state into a fresh downloader the way an owner does.
    void Restore(TclDownLoader& ADownLoader, const std::string& AQuery) {
        TclResumeState state;
        ASSERT_EQ(TclResumeLoad::Restored, ReadResumeState(StateFile(), state));
        Prepare(ADownLoader, AQuery);
        ASSERT_TRUE(LocalFileMatches(state));
        RestoreResumePlan(ADownLoader, state);
    }

    static testsupport::FaultServer* fault_;
    testsupport::TempDir out_;
};

testsupport::FaultServer* CheckpointTest::fault_ = nullptr;

TEST_F(CheckpointTest, WhileBytesArriveTheStateIsSavedAndNeverCountsMoreThanTheFileHolds) {
    // About 80 KiB/s over four segments: the run lasts long past the checkpoints looked at.
    constexpr int64_t Size = 1000000;
    const std::string query = "size=1000000&validators=1&trickle=50";
    TclDownLoader downLoader;
    Prepare(downLoader, query);
    TclEventRecorder recorder(downLoader);
    downLoader.Start(true);
    // Checkpoints appear while the run goes on; each one's counted bytes are in the file.
    int checked = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!recorder.Completed && checked < 3 && std::chrono::steady_clock::now() < deadline) {
        PumpUntil([&] { return recorder.Completed; }, 1100);
        TclResumeState state;
        if (ReadResumeState(StateFile(), state) != TclResumeLoad::Restored) continue;
        EXPECT_EQ(-1, state.FileTime) << "a checkpoint records no file time";
        EXPECT_EQ("\"v0-1000000\"", state.ETag);
        const std::string data = ReadFile(File());
        for (const TclResumeSegment& s : state.Segments)
            EXPECT_EQ(PatternBytes(s.ResourcePos, s.BytesProceed),
                      data.substr(s.ResourcePos, s.BytesProceed));
        ++checked;
    }
    EXPECT_GT(checked, 0) << "no checkpoint while the run went on";
    downLoader.Stop();
    ASSERT_TRUE(recorder.WaitForCompletion());
    // The stop saves the state with the file's facts; the next run continues and completes it.
    TclResumeState stopped;
    ASSERT_EQ(TclResumeLoad::Restored, ReadResumeState(StateFile(), stopped));
    EXPECT_EQ(Size, stopped.FileSize);
    TclDownLoader next;
    Restore(next, "size=1000000&validators=1");
    TclEventRecorder nextRecorder(next);
    next.Start(true);
    ASSERT_TRUE(nextRecorder.WaitForCompletion());
    ASSERT_EQ(psSuccess, next.ResourceState().LastStatus());
    EXPECT_EQ(PatternBytes(0, Size), ReadFile(File()));
    EXPECT_FALSE(std::filesystem::exists(StateFile())) << "a complete file needs no state";
}

TEST_F(CheckpointTest, AFailedRunKeepsItsStateAndTheNextContinues) {
    constexpr int64_t Size = 300000;
    TclDownLoader first;
    // Every answer breaks off after 50000 bytes: no segment can finish.
    Prepare(first, "size=300000&drop=50000");
    TclEventRecorder recorder(first);
    first.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());
    ASSERT_EQ(psFailed, first.ResourceState().LastStatus());
    const int64_t saved = first.ResourceState().BytesProceed();
    ASSERT_GT(saved, 0);
    TclDownLoader second;
    Restore(second, "size=300000");
    EXPECT_EQ(saved, second.ResourceState().BytesProceed());
    TclEventRecorder secondRecorder(second);
    second.Start(true);
    ASSERT_TRUE(secondRecorder.WaitForCompletion());
    ASSERT_EQ(psSuccess, second.ResourceState().LastStatus());
    EXPECT_EQ(PatternBytes(0, Size), ReadFile(File()));
}

// A resumed segment compares the end of its saved part with the server's bytes first: a file
// whose saved bytes were lost or changed is never completed into a wrong one.
TEST_F(CheckpointTest, SavedBytesThatDoNotMatchAreFetchedAgain) {
    constexpr int64_t Size = 200000;
    struct Case {
        const char* Name;
        std::vector<int> Damaged;  // segments whose saved part is zeroed
    };
    for (const Case& c : {Case{"one segment", {2}}, Case{"several segments", {0, 1, 3}},
                          Case{"all marked done, file zeroed", {0, 1, 2, 3}}}) {
        SCOPED_TRACE(c.Name);
        std::string data = PatternBytes(0, Size);
        TclResumeState state;
        state.URL = fault_->url("/file.bin?size=200000");
        state.LocalFile = File();
        state.ResourceSize = Size;
        const bool allDone = c.Damaged.size() == 4;
        for (int i = 0; i < 4; ++i) {
            const int64_t pos = i * Size / 4;
            const int64_t done = allDone ? Size / 4 : Size / 8;
            state.Segments.push_back({pos, Size / 4, done});
            for (const int damaged : c.Damaged)
                if (damaged == i) data.replace(pos, done, std::string(done, '\0'));
        }
        testsupport::WriteFile(File(), data);
        WriteResumeState(StateFile(), state);
        TclDownLoader downLoader;
        Restore(downLoader, "size=200000");
        TclEventRecorder recorder(downLoader, false);
        downLoader.Start(true);
        ASSERT_TRUE(recorder.WaitForCompletion());
        ASSERT_EQ(psSuccess, downLoader.ResourceState().LastStatus());
        EXPECT_EQ(PatternBytes(0, Size), ReadFile(File()));
    }
}

}  // namespace
