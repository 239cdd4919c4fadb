// The parts of the command-line downloader on their own: the resume-state file (64-bit numbers,
// untrusted content), the command line, and the progress text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/component/clDownLoader.h"
#include "platform/Exception.h"
#include "tests/support/TestServers.h"
#include "tools/downloader/DownloadOptions.h"
#include "tools/downloader/ProgressDisplay.h"
#include "tools/downloader/ResumeState.h"

namespace {

// The address stored in resume files and checked when they are read back. ReadResumeState compares
// it with the URL in the file.
const char* const Url = "http://127.0.0.1:1/big.iso";

TEST(ResumeStateFile, RoundTripsSizesBeyondFourGibibytesExactly) {
    testsupport::TempDir dir;
    // The resume file's name is derived from the local file's path.
    const std::string name = ResumeFileName((dir.path() / "big.iso").string());
    TResumeState saved;
    saved.URL = Url;
    saved.LocalFile = (dir.path() / "big.iso").string();
    // Quotes are part of an entity tag: they must come back, not be taken for INI quoting.
    saved.ETag = "\"v1-6442450947\"";
    saved.LastModified = "Tue, 03 Mar 2026 10:00:00 GMT";
    saved.ResourceSize = 6442450947;  // 6 GiB + 3: neither half of the value fits 32 bits alone
    // Each triple is ResourcePos, BytesToProceed, BytesProceed. They tile [0, 6442450947): 0 +
    // 2147483648, then + 4294967296 gives 6442450944, then + 3. The values sit on both sides of
    // 2^31 and 2^32.
    saved.Segments = {
        {0, 2147483648, 2147483647}, {2147483648, 4294967296, 4294967296}, {6442450944, 3, 0}};
    WriteResumeState(name, saved);

    struct stat info {};
    ASSERT_EQ(0, ::stat(name.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777) << "the address may carry a password";
    // Checks that no ".tmp" file is left behind after the write.
    EXPECT_FALSE(std::filesystem::exists(name + ".tmp"));
    const std::string text = testsupport::ReadFile(name);
    EXPECT_NE(std::string::npos, text.find("ResourceSize=6442450947"));
    // Sections are numbered from 0, so the third segment is item 2.
    EXPECT_NE(std::string::npos, text.find("[ResourceStateItem2]"));

    TResumeState loaded;
    // The URL passed must match the stored one; a different URL gives OtherURL.
    ASSERT_EQ(TResumeLoad::Restored, ReadResumeState(name, Url, loaded));
    EXPECT_EQ(saved.LocalFile, loaded.LocalFile);
    EXPECT_EQ(saved.ETag, loaded.ETag);
    EXPECT_EQ(saved.LastModified, loaded.LastModified);
    EXPECT_EQ(saved.ResourceSize, loaded.ResourceSize);
    ASSERT_EQ(saved.Segments.size(), loaded.Segments.size());
    for (size_t i = 0; i < saved.Segments.size(); ++i) {
        EXPECT_EQ(saved.Segments[i].ResourcePos, loaded.Segments[i].ResourcePos) << i;
        EXPECT_EQ(saved.Segments[i].BytesToProceed, loaded.Segments[i].BytesToProceed) << i;
        EXPECT_EQ(saved.Segments[i].BytesProceed, loaded.Segments[i].BytesProceed) << i;
    }

    // A shorter state written over a longer one leaves nothing of the longer one behind.
    saved.Segments = {{0, 6442450947, 5}};
    WriteResumeState(name, saved);
    EXPECT_EQ(std::string::npos, testsupport::ReadFile(name).find("ResourceStateItem1"));
    ASSERT_EQ(TResumeLoad::Restored, ReadResumeState(name, Url, loaded));
    // `loaded` still holds three segments from before. A count of 1 shows that reading replaces
    // the list rather than appending to it.
    EXPECT_EQ(1u, loaded.Segments.size());
}

TEST(ResumeStateFile, WritesNoValidatorThatCouldNotBeReadBack) {
    testsupport::TempDir dir;
    const std::string name = (dir.path() / "out.bin.tarvel-resume").string();
    TResumeState state;
    state.URL = Url;
    state.ResourceSize = 10;
    state.Segments = {{0, 10, 5}};
    // Each ETag carries control characters. The first holds a line break followed by a URL= line,
    // which in the file would read as a key of its own.
    for (const char* etag : {"\"a\r\nURL=http://elsewhere/\"", "\"a\x1b[2J\""}) {
        state.ETag = etag;
        EXPECT_THROW(WriteResumeState(name, state), Exception) << etag;
        // The write must be refused before any file appears.
        EXPECT_FALSE(std::filesystem::exists(name));
    }
}

// The plan goes into the component with the version it belongs to, and comes out again with it.
TEST(ResumeStateFile, RestoresThePlanWithItsVersionIntoTheComponent) {
    TResumeState state;
    state.URL = Url;
    state.LocalFile = "/tmp/x";
    state.ETag = "W/\"v2\"";
    state.LastModified = "Wed, 04 Mar 2026 10:00:00 GMT";
    state.ResourceSize = 300;
    state.Segments = {{0, 100, 40}, {100, 200, 0}};
    TclDownLoader downLoader;
    // Round trip through TclDownLoader: Restore puts the plan in, and Capture reads it back out.
    RestoreResumeState(downLoader, state.URL, state.LocalFile, state);
    const TResumeState captured = CaptureResumeState(downLoader);
    EXPECT_EQ(state.ETag, captured.ETag);
    EXPECT_EQ(state.LastModified, captured.LastModified);
    EXPECT_EQ(state.ResourceSize, captured.ResourceSize);
    ASSERT_EQ(2u, captured.Segments.size());
    EXPECT_EQ(40, captured.Segments[0].BytesProceed);
    EXPECT_EQ(100, captured.Segments[1].ResourcePos);
}

struct ResumeFileCase {
    const char* Name;
    const char* Text;  // nullptr: no file
    TResumeLoad Expected;
};

// Values are passed as text, so cases can put non-numbers, signs or empty values into any field.
std::string Segment(int AIndex, const std::string& APos, const std::string& ALength,
                    const std::string& AProceed) {
    return "[ResourceStateItem" + std::to_string(AIndex) + "]\nResourcePos=" + APos +
           "\nBytesToProceed=" + ALength + "\nBytesProceed=" + AProceed + "\n";
}

// A [Download] section whose URL matches Url. Most cases start with it.
const std::string Head = std::string("[Download]\nURL=") + Url + "\nLocalFile=/tmp/x\n";

class ResumeFileReading : public ::testing::TestWithParam<ResumeFileCase> {};

// Only a Restored result is checked further, and only for having segments. Other cases compare
// just the result code.
TEST_P(ResumeFileReading, TakesOnlyAPlanThatTilesTheResource) {
    testsupport::TempDir dir;
    const std::string name = (dir.path() / "out.bin.tarvel-resume").string();
    // A null Text writes no file, for the NoFile case.
    if (GetParam().Text != nullptr) testsupport::WriteFile(name, GetParam().Text);
    TResumeState state;
    EXPECT_EQ(GetParam().Expected, ReadResumeState(name, Url, state));
    if (GetParam().Expected != TResumeLoad::Restored) return;
    EXPECT_FALSE(state.Segments.empty());
}

// The segments span 0..100 and 100..300, which sums to ResourceSize 300. The second segment is
// fully done, with 200 of 200 bytes.
const std::string Valid = Head + "[ResourceState]\nCount=2\nResourceSize=300\n" +
                          Segment(0, "0", "100", "40") + Segment(1, "100", "200", "200");
// Names are in lower case, and Count=2 means only items 0 and 1 are read. The broken items 2 and 4
// are never looked at, so the expected result is Restored.
const std::string TwoOfFive = Head + "[resourcestate]\ncount=2\nresourcesize=300\n" +
                              Segment(0, "0", "100", "40") + Segment(1, "100", "200", "0") +
                              Segment(2, "oops", "", "") + Segment(4, "-1", "-1", "-1");
const std::string OtherUrl =
    "[Download]\nURL=http://127.0.0.1:1/other.iso\n[ResourceState]\n"
    "Count=1\nResourceSize=10\n" +
    Segment(0, "0", "10", "0");
// Valid.substr(Head.size()) reuses Valid's sections after the [Download] lines. The ETag is
// written with two quote characters on each side.
const std::string Validated =
    Head + "ETag=\"\"v1-300\"\"\nLastModified=Tue, 03 Mar 2026\n" + Valid.substr(Head.size());
const std::string ControlInETag =
    Head + "ETag=\"v1\x1b]0;title\x07\"\n" + Valid.substr(Head.size());
const std::string ControlInDate =
    Head + "LastModified=Tue, 03 Mar\x01 2026\n" + Valid.substr(Head.size());
// A number followed by letters.
const std::string Garbage = Head + "[ResourceState]\nCount=2\nResourceSize=300\n" +
                            Segment(0, "0", "100", "12abc") + Segment(1, "100", "200", "0");
// A leading plus sign is refused even though 300 would tile the resource.
const std::string Plus =
    Head + "[ResourceState]\nCount=1\nResourceSize=300\n" + Segment(0, "0", "+300", "0");
// Count=2, but only item 0 is present.
const std::string Missing =
    Head + "[ResourceState]\nCount=2\nResourceSize=300\n" + Segment(0, "0", "100", "0");
const std::string Negative = Head + "[ResourceState]\nCount=2\nResourceSize=300\n" +
                             Segment(0, "0", "100", "-5") + Segment(1, "100", "200", "0");
// The segments cover 0..100 and 150..300, leaving 100..150 uncovered.
const std::string Gap = Head + "[ResourceState]\nCount=2\nResourceSize=300\n" +
                        Segment(0, "0", "100", "100") + Segment(1, "150", "150", "0");
// The segments 0..150 and 100..300 share the range 100..150.
const std::string Overlap = Head + "[ResourceState]\nCount=2\nResourceSize=300\n" +
                            Segment(0, "0", "150", "0") + Segment(1, "100", "200", "0");
// 101 bytes done in a segment of 100.
const std::string Beyond = Head + "[ResourceState]\nCount=2\nResourceSize=300\n" +
                           Segment(0, "0", "100", "101") + Segment(1, "100", "200", "0");
// The segments end at 299, short of the size of 300.
const std::string Short =
    Head + "[ResourceState]\nCount=1\nResourceSize=300\n" + Segment(0, "0", "299", "0");
// Twenty nines exceed 18446744073709551615, the largest 64-bit unsigned value.
const std::string Huge = Head + "[ResourceState]\nCount=1\nResourceSize=300\n" +
                         Segment(0, "0", "99999999999999999999", "0");
// The count claims a million segments while only item 0 exists.
const std::string TooMany =
    Head + "[ResourceState]\nCount=1000000\nResourceSize=300\n" + Segment(0, "0", "300", "0");
const std::string NoSegments = Head + "[ResourceState]\nCount=0\nResourceSize=300\n";
const std::string NotIni =
    "\x7f"
    "ELF\x01\x02 binary garbage\n=\n[\n";

// Each case's Name becomes its test name, through the lambda at the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeFileReading,
    ::testing::Values(ResumeFileCase{"NoFile", nullptr, TResumeLoad::NoFile},
                      ResumeFileCase{"Valid", Valid.c_str(), TResumeLoad::Restored},
                      ResumeFileCase{"CountLimitsSectionsAndNamesIgnoreCase", TwoOfFive.c_str(),
                                     TResumeLoad::Restored},
                      ResumeFileCase{"WithValidators", Validated.c_str(), TResumeLoad::Restored},
                      ResumeFileCase{"ControlCharacterInETag", ControlInETag.c_str(),
                                     TResumeLoad::Damaged},
                      ResumeFileCase{"ControlCharacterInLastModified", ControlInDate.c_str(),
                                     TResumeLoad::Damaged},
                      ResumeFileCase{"OtherUrl", OtherUrl.c_str(), TResumeLoad::OtherURL},
                      ResumeFileCase{"GarbageNumber", Garbage.c_str(), TResumeLoad::Damaged},
                      ResumeFileCase{"SignedNumber", Plus.c_str(), TResumeLoad::Damaged},
                      ResumeFileCase{"MissingSegment", Missing.c_str(), TResumeLoad::Damaged},
                      ResumeFileCase{"NegativeProgress", Negative.c_str(), TResumeLoad::Damaged},
                      ResumeFileCase{"Gap", Gap.c_str(), TResumeLoad::Damaged},
                      ResumeFileCase{"Overlap", Overlap.c_str(), TResumeLoad::Damaged},
                      ResumeFileCase{"ProgressBeyondSegment", Beyond.c_str(), TResumeLoad::Damaged},
                      ResumeFileCase{"SegmentsShortOfSize", Short.c_str(), TResumeLoad::Damaged},
                      ResumeFileCase{"NumberBeyond64Bits", Huge.c_str(), TResumeLoad::Damaged},
                      ResumeFileCase{"TooManySegments", TooMany.c_str(), TResumeLoad::Damaged},
                      ResumeFileCase{"NoSegments", NoSegments.c_str(), TResumeLoad::Damaged},
                      ResumeFileCase{"NotAnIniFile", NotIni.c_str(), TResumeLoad::Damaged}),
    [](const ::testing::TestParamInfo<ResumeFileCase>& AInfo) { return AInfo.param.Name; });

TEST(CommandLine, ReadsEveryOptionInItsForms) {
    // Mixes short and long options, values given as the next argument, values after "=" and a
    // value attached to "-t". 64K reads as 65536, 0.5 seconds as 500 ms, a retry wait of 2 as 2000
    // ms, and "proxy.local:3128" splits into host and port.
    const TDownloadOptions options =
        ParseCommandLine({"-s", "3", "--batch-size=64K", "-t0.5", "--tries", "7", "--retry-wait=2",
                          "-x", "proxy.local:3128", "--proxy-user", "u", "--proxy-password=p",
                          "--progress", "lines", "--restart", "http://h/f", "out.bin"});
    EXPECT_EQ(3, options.Segments);
    EXPECT_EQ(65536, options.BatchSize);
    EXPECT_EQ(500, options.TimeOutMs);
    EXPECT_EQ(7, options.Tries);
    EXPECT_EQ(2000, options.RetryWaitMs);
    EXPECT_EQ("proxy.local", options.ProxyServer);
    EXPECT_EQ(3128, options.ProxyPort);
    EXPECT_EQ("u", options.ProxyUser);
    EXPECT_EQ("p", options.ProxyPassword);
    EXPECT_EQ(TProgressMode::Lines, options.Progress);
    EXPECT_TRUE(options.Restart);
    EXPECT_EQ("http://h/f", options.URL);
    EXPECT_EQ("out.bin", options.OutputFile);

    // After "--", arguments that begin with '-' are positional, so "-out" becomes the output file.
    // Segments 5 and batch size 8192 are the defaults.
    const TDownloadOptions defaults = ParseCommandLine({"--", "ftp://h/-f", "-out"});
    EXPECT_EQ(5, defaults.Segments);
    EXPECT_EQ(8192, defaults.BatchSize);
    EXPECT_EQ("-out", defaults.OutputFile);
    EXPECT_TRUE(ParseCommandLine({"--help"}).Help);
}

TEST(CommandLine, RefusesWhatCannotBeUsed) {
    testsupport::TempDir dir;
    // Refused cases, in order: no arguments, missing output, an extra positional, URL after the
    // file, segments 0 and 11, a count with letters, batch sizes 0 and 17M, negative and
    // non-numeric timeouts, zero tries, a proxy without a port or with port 99999, a proxy user
    // with no proxy, an unknown progress mode, an unknown option, an option lacking its value at
    // the end, and an output that is an existing folder, ends in '/' or is empty.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"http://h/f"},
        {"http://h/f", "a", "b"},
        {"out.bin", "http://h/f"},
        {"--segments", "0", "http://h/f", "o"},
        {"--segments", "11", "http://h/f", "o"},
        {"--segments", "5x", "http://h/f", "o"},
        {"--batch-size", "0", "http://h/f", "o"},
        {"--batch-size", "17M", "http://h/f", "o"},
        {"--timeout", "-1", "http://h/f", "o"},
        {"--timeout", "soon", "http://h/f", "o"},
        {"--tries", "0", "http://h/f", "o"},
        {"--proxy", "nohost", "http://h/f", "o"},
        {"--proxy", "h:99999", "http://h/f", "o"},
        {"--proxy-user", "u", "http://h/f", "o"},
        {"--progress", "loud", "http://h/f", "o"},
        {"--frobnicate", "http://h/f", "o"},
        {"http://h/f", "o", "--segments"},
        {"http://h/f", dir.path().string()},
        {"http://h/f", "folder/"},
        {"http://h/f", ""},
    };
    for (const auto& args : bad) {
        std::string line;
        // The joined arguments name the failing case in the message.
        for (const std::string& arg : args) line += arg + " ";
        EXPECT_THROW(ParseCommandLine(args), EUsageError) << line;
    }
}

TEST(ProgressText, ShowsBytesPercentSpeedAndRemainingTime) {
    // 500 of 1000 is 50.0%. (1000 - 500) / 100 B/s gives 5 seconds, shown as 0:05.
    EXPECT_EQ(" 50.0%  500 / 1000 bytes  100 B/s  remaining 0:05",
              ProgressText(500, 1000, 100, false, 80));
    // A total of 0 shows no percent, and a speed of 0 shows "---".
    EXPECT_EQ("12345 bytes  --- B/s", ProgressText(12345, 0, 0, false, 80));
    // With a total of -1 there is no percent and no bar. 1572864 bytes is 1.50 MiB, and 1024 B/s
    // is 1.00 KiB/s.
    EXPECT_EQ("1.50 MiB  1.00 KiB/s", ProgressText(1572864, -1, 1024, true, 80));
    // 3661 seconds is 1 hour, 1 minute and 1 second. A negative duration prints as dashes.
    EXPECT_EQ("1:01:01", FormatDuration(3661));
    EXPECT_EQ("--:--", FormatDuration(-1));

    for (const int width : {60, 80, 200}) {
        // 512 MiB of 1 GiB is 50%. The remaining 512 MiB at 10 MiB/s takes 51.2 seconds, shown as
        // 0:52.
        const std::string bar = ProgressText(536870912, 1073741824, 10485760, true, width);
        // The text is always one character narrower than the width given.
        EXPECT_EQ(static_cast<size_t>(width - 1), bar.size()) << bar;
        EXPECT_NE(std::string::npos, bar.find(" 50%  512 MiB / 1.00 GiB  10.0 MiB/s  ETA 0:52"))
            << bar;
        const size_t end = bar.find(']');
        ASSERT_NE(std::string::npos, end) << bar;
        const auto filled = std::count(bar.begin(), bar.begin() + static_cast<long>(end), '=');
        // Assumes '[' at index 0, so the bar spans end - 1 cells. At 50% about half of them should
        // be '=', within one.
        EXPECT_NEAR(static_cast<double>(end - 1) / 2, static_cast<double>(filled), 1.0) << bar;
    }
    // Too narrow for a bar: the figures alone, cut to the width.
    EXPECT_EQ(19u, ProgressText(1, 2, 1, true, 20).size());
}

}  // namespace
