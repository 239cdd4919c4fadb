// Whole downloads against bad input from the address and from the server: overlong addresses,
// huge header lines, impossible lengths and ranges, redirect loops and redirects off the web,
// bodies longer than announced, compressed bodies that do not decode. Each run ends with the
// exact bytes or with a reported error, promptly, and writes nothing but its own target file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "tarvel/clDownLoader.h"
#include "tests/engine/component/DownLoadTestUtil.h"
#include "tests/support/TestServers.h"

using namespace componenttest;
using testsupport::PatternBytes;
using testsupport::ReadFile;
using testsupport::Sha256Hex;

namespace {

// Percent-encodes a text for a query value.
std::string Encode(const std::string& AText) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : AText) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 15];
        }
    }
    return out;
}

struct RunResult {
    std::string Events;
    std::vector<std::string> Errors;
    TclProcessStatus LastStatus = psUnknown;
    int PatternMismatches = 0;
    int64_t Ms = 0;
    std::set<std::string> Files;  // what the run left in its folder
};

class BadInputTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fault_ = new testsupport::FaultServer(); }
    static void TearDownTestSuite() { delete fault_; }

    // One download of AUrl into "target.bin" of a fresh folder (or, with AUseFolder, into the
    // folder with the name taken from the address), one attempt per worker and short time-outs.
    RunResult Run(const std::string& AUrl, bool AUseFolder = false, bool ACheckPattern = true) {
        RunResult result;
        TclDownLoader downLoader;
        if (AUseFolder) downLoader.SetLocalFolder(out_.path().string());
        downLoader.SetURL(AUrl);
        if (!AUseFolder) downLoader.SetLocalFile(Target());
        downLoader.SetTryCount(1);
        downLoader.SetTimeOut(3000);
        TclEventRecorder recorder(downLoader, ACheckPattern);
        const auto start = std::chrono::steady_clock::now();
        downLoader.Start(true);
        EXPECT_TRUE(recorder.WaitForCompletion(30000)) << AUrl.substr(0, 200);
        result.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
        result.Events = JoinEvents(recorder.Events);
        result.Errors = recorder.Errors;
        result.LastStatus = downLoader.ResourceState().LastStatus();
        result.PatternMismatches = recorder.PatternMismatches;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(out_.path()))
            result.Files.insert(entry.path().filename().string());
        return result;
    }

    std::string Target() const { return (out_.path() / "target.bin").string(); }

    // A run that either delivered exactly ASize pattern bytes into the target, or said why not.
    void ExpectExactOrReported(const RunResult& AResult, int64_t ASize, const std::string& ACase) {
        EXPECT_EQ(0, AResult.PatternMismatches) << ACase;
        if (AResult.LastStatus == psSuccess && AResult.Errors.empty()) {
            EXPECT_EQ(Sha256Hex(PatternBytes(0, ASize)), Sha256Hex(ReadFile(Target()))) << ACase;
        } else {
            EXPECT_FALSE(AResult.Errors.empty()) << ACase << ": " << AResult.Events;
            EXPECT_NE(psSuccess, AResult.LastStatus) << ACase << ": " << AResult.Events;
        }
        for (const std::string& file : AResult.Files)
            EXPECT_TRUE(file == "target.bin" || file == "target.bin~") << ACase << ": " << file;
        std::printf("%s: %s (%lld ms)%s\n", ACase.c_str(), AResult.Events.c_str(),
                    static_cast<long long>(AResult.Ms),
                    AResult.Errors.empty() ? "" : (" " + AResult.Errors.back()).c_str());
    }

    static testsupport::FaultServer* fault_;
    testsupport::TempDir out_;
};

testsupport::FaultServer* BadInputTest::fault_ = nullptr;

TEST_F(BadInputTest, OverlongAddressIsRefusedWithAnErrorAndALongOneIsFetched) {
    // The address parser holds paths of up to 2047 characters.
    const RunResult refused = Run(fault_->url("/" + std::string(5000, 'p') + "?size=30000"));
    ExpectExactOrReported(refused, 30000, "5000-character path");
    EXPECT_EQ("busy status:4 error:122 idle completed", refused.Events);
    EXPECT_TRUE(refused.Files.empty());

    const RunResult fetched = Run(fault_->url("/" + std::string(2000, 'p') + "?size=30000"));
    ExpectExactOrReported(fetched, 30000, "2000-character path");
    EXPECT_TRUE(fetched.Errors.empty()) << fetched.Events;

    // Taken as the local name, a 300-character last segment is too long for the file system:
    // a clear error, and no file anywhere.
    std::filesystem::remove(Target());
    const RunResult named = Run(fault_->url("/dir/" + std::string(300, 'n')), true);
    ExpectExactOrReported(named, 1000, "300-character file name");
    EXPECT_EQ("busy status:4 urlparsing info error:0 status:2 idle completed", named.Events);
    EXPECT_TRUE(named.Files.empty());
}

struct ServerCase {
    const char* Name;
    const char* Query;     // appended to /file.bin?size=100000
    const char* Expected;  // "data": the exact bytes; "error": an error and no data at all
};

class BadServerInputTest : public BadInputTest, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(BadServerInputTest, EndsWithTheExactBytesOrAnError) {
    const ServerCase& c = GetParam();
    const RunResult result = Run(fault_->url(std::string("/file.bin?size=100000") + c.Query));
    ExpectExactOrReported(result, 100000, c.Name);
    EXPECT_LT(result.Ms, 20000) << c.Name;
    if (std::string(c.Expected) == "data") {
        EXPECT_EQ(psSuccess, result.LastStatus) << c.Name << ": " << result.Events;
        EXPECT_TRUE(result.Errors.empty()) << c.Name << ": " << result.Events;
    } else {
        EXPECT_EQ(std::string::npos, result.Events.find("data")) << c.Name;
        EXPECT_FALSE(result.Errors.empty()) << c.Name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadServerInputTest,
    ::testing::Values(
        ServerCase{"1 MB header line", "&hugeheader=1048576", "error"},
        ServerCase{"negative length", "&length=-5", "error"},
        ServerCase{"overflowing length", "&length=99999999999999999999999", "error"},
        ServerCase{"length beyond 64 bits by one", "&length=9223372036854775808", "error"},
        ServerCase{"more bytes than announced", "&extra=5000", "data"},
        ServerCase{"more bytes than announced, no ranges", "&extra=5000&ranges=0", "data"},
        ServerCase{"redirect loop", "&loop=1", "error"},
        ServerCase{"redirect to a local file", "&redirect=file%3A%2F%2F%2Fetc%2Fpasswd", "error"}),
    [](const ::testing::TestParamInfo<ServerCase>& AInfo) {
        std::string name;
        for (const char* p = AInfo.param.Name; *p != 0; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

// Ranges answered with a Content-Range that cannot be read, or that names other bytes: nothing
// may land at a position it does not belong to.
TEST_F(BadInputTest, MalformedContentRangeNeverPlacesBytesWrongly) {
    const char* values[] = {"bytes abc",
                            "bytes 0-99/abc",
                            "bytes -5-10/100000",
                            "bytes 99999999999999999999-1/100000",
                            "",
                            "bytes 0-99999/100000",
                            "bytes 5-99999/100000",
                            "bytes 0-99999/5000000000"};
    for (const char* value : values) {
        const RunResult result =
            Run(fault_->url("/file.bin?size=100000&contentrange=" + Encode(value)));
        ExpectExactOrReported(result, 100000, std::string("Content-Range: ") + value);
        EXPECT_LT(result.Ms, 20000) << value;
    }
}

// A compressed body that is cut short or is not compressed at all: the run reports it and does
// not end as a success; what was received stays in the "~" file for a look.
TEST_F(BadInputTest, GzipBodyThatIsCutOrNotGzipIsReportedAsAFailure) {
    struct Case {
        const char* Name;
        const char* Query;
        const char* Reason;
    };
    const Case cases[] = {
        {"trailer cut by 4 bytes", "&gzip=1&gziptrim=4", "ends too early"},
        {"trailer cut off", "&gzip=1&gziptrim=8", "ends too early"},
        {"data cut", "&gzip=1&gziptrim=3000", "ends too early"},
        {"not gzip at all", "&encoding=gzip", "is not in the gzip format"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(Target());
        std::filesystem::remove(Target() + "~");
        const RunResult result =
            Run(fault_->url(std::string("/file.bin?size=100000") + c.Query), false, false);
        ExpectExactOrReported(result, 100000, c.Name);
        ASSERT_EQ(1u, result.Errors.size()) << c.Name << ": " << result.Events;
        EXPECT_EQ("The compressed data of \"" + Target() + "\" " + c.Reason, result.Errors[0]);
        EXPECT_EQ(psFailed, result.LastStatus) << c.Name << ": " << result.Events;
        EXPECT_NE(std::string::npos, result.Events.find("error:0 status:2 idle completed"))
            << c.Name << ": " << result.Events;
        EXPECT_TRUE(std::filesystem::exists(Target() + "~")) << c.Name;
    }
}

}  // namespace
