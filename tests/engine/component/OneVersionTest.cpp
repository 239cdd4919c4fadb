// A successful run means the file is, byte for byte, one version of the resource. These runs go
// against servers that change the resource, answer ranges wrongly or cut answers short; each
// ends either with a file equal to one version or with a clear failure, never with a mixture.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvel/clDownLoader.h"
#include "tests/engine/component/DownLoadTestUtil.h"
#include "tests/support/TestServers.h"

using namespace componenttest;
using testsupport::ReadFile;
using testsupport::VersionBytes;

namespace {

constexpr int64_t Size = 300000;

class OneVersionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fault_ = new testsupport::FaultServer(); }
    static void TearDownTestSuite() { delete fault_; }
    void SetUp() override { fault_->resetCounts(); }

    // Runs one download of the fault server's APathAndQuery with five segments and quick
    // retries, on a fresh downloader (with the plan APreparePlan gives it); the run has ended
    // when this returns.
    TclProcessStatus Download(const std::string& APathAndQuery, int ATryCount = 3,
                              const std::function<void(TclDownLoader&)>& APreparePlan = {}) {
        recorder_.reset();
        downLoader_ = std::make_unique<TclDownLoader>();
        downLoader_->SetURL(fault_->url(APathAndQuery));
        downLoader_->SetLocalFile(File());
        downLoader_->SetThreadCount(5);
        downLoader_->SetTryCount(ATryCount);
        downLoader_->SetReconnectAfter(50);
        downLoader_->SetTimeOut(10000);
        if (APreparePlan) APreparePlan(*downLoader_);
        recorder_ = std::make_unique<TclEventRecorder>(*downLoader_, false);
        downLoader_->Start(true);
        EXPECT_TRUE(recorder_->WaitForCompletion());
        return downLoader_->ResourceState().LastStatus();
    }

    std::string File() const { return (out_.path() / "file.bin").string(); }

    // Which version the whole file equals: -1 for none.
    int VersionOfFile(int64_t ASize = Size) const {
        const std::string data = ReadFile(File());
        for (int version : {0, 1, 2})
            if (data == VersionBytes(static_cast<uint64_t>(version), 0, ASize)) return version;
        return -1;
    }

    // The codes of the errors the run reported, in order.
    std::vector<int> ErrorCodes() const {
        std::vector<int> codes;
        for (const std::string& event : recorder_->Events)
            if (event.rfind("error:", 0) == 0) codes.push_back(std::stoi(event.substr(6)));
        return codes;
    }

    static testsupport::FaultServer* fault_;
    testsupport::TempDir out_;
    std::unique_ptr<TclDownLoader> downLoader_;
    std::unique_ptr<TclEventRecorder> recorder_;
};

testsupport::FaultServer* OneVersionTest::fault_ = nullptr;

TEST_F(OneVersionTest, AResourceThatChangesDuringTheRunIsFetchedAgainWhole) {
    // The facts and two segments come from version 0, every later request from version 1.
    const std::string query = "&size=" + std::to_string(Size) + "&validators=";
    for (const std::string validators : {"1", "date", "etag"}) {
        SCOPED_TRACE(validators);
        fault_->resetCounts();
        ASSERT_EQ(psSuccess, Download("/changing?changeafter=3" + query + validators));
        EXPECT_EQ(1, VersionOfFile());
        EXPECT_EQ(Size, downLoader_->ResourceState().BytesProceed());
    }
}

TEST_F(OneVersionTest, TwoBackEndsWithTwoVersionsNeverGiveAMixedFile) {
    const TclProcessStatus status =
        Download("/two?alternate=1&validators=1&size=" + std::to_string(Size));
    if (status == psSuccess) {
        EXPECT_NE(-1, VersionOfFile());
    } else {
        EXPECT_EQ(psFailed, status);
        ASSERT_FALSE(ErrorCodes().empty());
        EXPECT_EQ(clErrorResourceChanged, ErrorCodes().back());
        EXPECT_EQ(clResourceChangedText, recorder_->Errors.back());
    }
}

// Servers that answer ranges wrongly or shortly still give the whole file in one run.
TEST_F(OneVersionTest, WrongOrShortRangeAnswersStillGiveTheWholeFile) {
    struct Case {
        const char* Name;
        std::string Query;
    };
    const std::string size = "size=" + std::to_string(Size);
    for (const Case& c : {
             Case{"ranges announced but ignored", "ranges=lie&validators=1&" + size},
             Case{"every part capped at 64 KiB", "cap=65536&validators=1&" + size},
             Case{"a part to a request without a range", "rangeless206=100&" + size},
             Case{"no Content-Type", "ctype=&validators=1&" + size},
         }) {
        SCOPED_TRACE(c.Name);
        fault_->resetCounts();
        ASSERT_EQ(psSuccess, Download("/f?" + c.Query));
        EXPECT_EQ(0, VersionOfFile());
        EXPECT_EQ(Size, downLoader_->ResourceInfo()->Size());
    }
}

TEST_F(OneVersionTest, ARestoredPlanOfAnotherVersionStartsOver) {
    // Half of every segment was saved from version 0; the server now serves version 1 with the
    // same size but other validators.
    std::string partial(static_cast<size_t>(Size), '\0');
    for (int64_t i = 0; i < 5; ++i)
        partial.replace(static_cast<size_t>(i * Size / 5), Size / 10,
                        VersionBytes(0, static_cast<uint64_t>(i * Size / 5), Size / 10));
    const auto restore = [](TclDownLoader& ADownLoader) {
        TclResourceStateList& state = ADownLoader.ResourceState();
        state.Clear();
        state.SetResourceSize(Size);
        for (int64_t i = 0; i < 5; ++i) {
            TclResourceStateItem* item = state.Add();
            item->SetResourcePos(i * Size / 5);
            item->SetBytesToProceed(Size / 5);
            item->SetBytesProceed(Size / 10);
        }
        state.SetETag("\"v0-" + std::to_string(Size) + "\"");
    };
    testsupport::WriteFile(File(), partial);
    ASSERT_EQ(psSuccess, Download("/restored?version=1&validators=1&size=" + std::to_string(Size),
                                  3, restore));
    EXPECT_EQ(1, VersionOfFile());
    // The same plan against its own version continues it: only the missing halves are fetched.
    testsupport::WriteFile(File(), partial);
    fault_->resetCounts();
    ASSERT_EQ(psSuccess, Download("/restored?version=0&validators=1&size=" + std::to_string(Size),
                                  3, restore));
    EXPECT_EQ(0, VersionOfFile());
    for (int i = 0; i < fault_->requestCount(); ++i)
        EXPECT_NE("bytes=0-", testsupport::HeaderOf(fault_->requestHead(i), "Range").substr(0, 8))
            << "no segment starts again from its first byte";
}

// What no retry can clear ends the run at once: one request, not one per try.
TEST_F(OneVersionTest, ErrorsNoRetryCanClearAreFinalAtOnce) {
    for (int status : {404, 410, 403}) {
        SCOPED_TRACE(status);
        fault_->resetCounts();
        EXPECT_EQ(psFailed, Download("/gone?status=" + std::to_string(status), 5));
        EXPECT_EQ(1, fault_->requestCount());
        EXPECT_EQ(std::vector<int>{status}, ErrorCodes());
    }
    // A busy server is worth another try.
    fault_->resetCounts();
    EXPECT_EQ(psFailed, Download("/busy?status=503", 3));
    EXPECT_EQ(3, fault_->requestCount());
}

TEST_F(OneVersionTest, AnUnsupportedSchemeFails) {
    TclDownLoader downLoader;
    downLoader.SetURL("gopher://127.0.0.1:1/file");
    downLoader.SetLocalFile(File());
    downLoader.SetTryCount(5);
    downLoader.SetReconnectAfter(5000);
    recorder_ = std::make_unique<TclEventRecorder>(downLoader, false);
    downLoader.Start(true);
    ASSERT_TRUE(recorder_->WaitForCompletion(20000));
    EXPECT_NE(psSuccess, downLoader.ResourceState().LastStatus());
    EXPECT_EQ(std::vector<int>{12006}, ErrorCodes());
    recorder_.reset();
}

}  // namespace
