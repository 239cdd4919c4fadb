// Whole downloads from a second real web server, with byte ranges, without them and gzipped:
// every finished file is compared byte for byte, and a saved plan of an older version of the
// file is not continued.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tarvel/clDownLoader.h"
#include "tests/engine/component/DownLoadTestUtil.h"
#include "tests/support/TestServers.h"

using namespace componenttest;
using testsupport::PatternBytes;
using testsupport::ReadFile;

namespace {

constexpr int64_t Size = 400000;

class LighttpdDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override { testsupport::WritePatternFile(docRoot_.path() / "file.bin", Size); }

    std::string File() const { return (out_.path() / "file.bin").string(); }

    // Downloads file.bin from AServer with five segments; the run has ended when this returns.
    TclProcessStatus Download(const testsupport::LighttpdServer& AServer,
                              TclDownLoader& ADownLoader, bool AGzipped = false) {
        ADownLoader.SetURL(AServer.url("/file.bin"));
        ADownLoader.SetLocalFile(File());
        ADownLoader.SetThreadCount(5);
        ADownLoader.SetTryCount(2);
        ADownLoader.SetReconnectAfter(50);
        // Gzipped blocks are not the file's bytes: only the decoded file can be compared.
        TclEventRecorder recorder(ADownLoader, !AGzipped);
        ADownLoader.Start(true);
        EXPECT_TRUE(recorder.WaitForCompletion());
        EXPECT_EQ(0, recorder.PatternMismatches);
        for (const std::string& error : recorder.Errors) ADD_FAILURE() << error;
        return ADownLoader.ResourceState().LastStatus();
    }

    testsupport::TempDir docRoot_;
    testsupport::TempDir out_;
};

TEST_F(LighttpdDownloadTest, PlainWithoutRangesAndGzipped) {
    struct Case {
        const char* Name;
        testsupport::LighttpdOptions Options;
        int Segments;  // how many the plan has
    };
    for (const Case& c :
         {Case{"plain", {true, false}, 5}, Case{"ranges disabled", {false, false}, 1},
          Case{"gzip", {true, true}, 1}}) {
        SCOPED_TRACE(c.Name);
        testsupport::LighttpdServer server(docRoot_.path(), c.Options);
        TclDownLoader downLoader;
        ASSERT_EQ(psSuccess, Download(server, downLoader, c.Options.gzip));
        EXPECT_EQ(PatternBytes(0, Size), ReadFile(File()));
        EXPECT_EQ(c.Segments, downLoader.ResourceState().Count());
        EXPECT_EQ(c.Options.gzip, downLoader.ResourceInfo()->Compressed());
        EXPECT_FALSE(downLoader.ResourceInfo()->ETag().empty());
    }
}

TEST_F(LighttpdDownloadTest, ASavedPlanOfTheOlderFileIsNotContinued) {
    testsupport::LighttpdServer server(docRoot_.path());
    TclDownLoader first;
    ASSERT_EQ(psSuccess, Download(server, first));
    // The plan as it would have been saved half-way, with the validators of that file.
    TclDownLoader second;
    TclResourceStateList& plan = second.ResourceState();
    plan.Assign(&first.ResourceState());
    for (int i = 0; i < plan.Count(); ++i)
        plan.Items(i)->SetBytesProceed(plan.Items(i)->BytesToProceed() / 2);
    ASSERT_FALSE(plan.ETag().empty());
    // Then the file changes on the server: same size, other bytes, other validators.
    std::string changed = PatternBytes(0, Size);
    for (char& c : changed) c = static_cast<char>(c ^ 0x5A);
    testsupport::WriteFile(docRoot_.path() / "file.bin", changed);
    std::filesystem::last_write_time(
        docRoot_.path() / "file.bin",
        std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
    TclEventRecorder recorder(second, false);
    second.SetURL(server.url("/file.bin"));
    second.SetLocalFile(File());
    second.Start(true);
    ASSERT_TRUE(recorder.WaitForCompletion());
    ASSERT_EQ(psSuccess, second.ResourceState().LastStatus());
    EXPECT_EQ(changed, ReadFile(File()));
}

}  // namespace
