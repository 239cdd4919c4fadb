// The parts of the command-line downloader on their own: whether a saved state is continued,
// the command line (with the server password from outside it, the checksum and the key files),
// and the progress text.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tarvel/clPayloadSignature.h"
#include "platform/TextUtils.h"
#include "tests/support/TestServers.h"
#include "tools/downloader/DownloadOptions.h"
#include "tools/downloader/ProgressDisplay.h"
#include "tools/downloader/ResumeState.h"

namespace {

const char* const Url = "http://user@127.0.0.1:1/big.iso";

struct SavedStateCase {
    const char* Name;
    const char* StateUrl;  // the address in the state file
    int64_t OutputSize;    // -1: no output file
    int64_t FileSize;      // the output's size recorded in the state; -1: none (a checkpoint)
    bool OtherTime;        // the state records a time the output does not have
    TSavedStateUse Expected;
    const char* Reason;
};

class SavedStateTest : public ::testing::TestWithParam<SavedStateCase> {};

// Whether a saved state is continued: only for the same address (whatever password either
// holds) and an output that is still the file the state describes.
TEST_P(SavedStateTest, IsContinuedOnlyForThisAddressAndAnUnchangedOutput) {
    const SavedStateCase& c = GetParam();
    testsupport::TempDir dir;
    const std::string output = (dir.path() / "big.iso").string();
    const std::string stateFile = ResumeFileName(output);
    TclResumeState saved;
    saved.URL = c.StateUrl;
    // Never looked at: the output of this run is the file that counts.
    saved.LocalFile = "/etc/passwd";
    saved.ResourceSize = 3000;
    saved.Segments = {{0, 1000, 1000}, {1000, 2000, 5}};
    if (c.OutputSize >= 0) {
        testsupport::WriteFile(output, std::string(static_cast<size_t>(c.OutputSize), 'x'));
        saved.FileSize = c.FileSize;
        struct stat info {};
        ASSERT_EQ(0, ::stat(output.c_str(), &info));
        saved.FileTime = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                         info.st_mtim.tv_nsec + (c.OtherTime ? 1 : 0);
        if (c.FileSize < 0) saved.FileTime = -1;
    }
    WriteResumeState(stateFile, saved);

    TclResumeState state;
    std::string reason;
    EXPECT_EQ(c.Expected, ReadSavedState(stateFile, Url, output, state, reason));
    EXPECT_NE(std::string::npos, reason.find(c.Reason)) << reason;
    if (c.Expected != TSavedStateUse::Continue) return;
    EXPECT_EQ(output, state.LocalFile);
    EXPECT_EQ(saved.Segments.size(), state.Segments.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SavedStateTest,
    ::testing::Values(
        SavedStateCase{"Checkpoint", Url, 3000, -1, false, TSavedStateUse::Continue, ""},
        SavedStateCase{"SavedAtTheEndOfARun", Url, 3000, 3000, false, TSavedStateUse::Continue, ""},
        // Written before states left the password out: it counts for the same address.
        SavedStateCase{"OlderStateWithPassword", "http://user:secret@127.0.0.1:1/big.iso", 3000, -1,
                       false, TSavedStateUse::Continue, ""},
        SavedStateCase{"OtherAddress", "http://user@127.0.0.1:1/other.iso", 3000, -1, false,
                       TSavedStateUse::Ignore, "another address"},
        SavedStateCase{"OtherUser", "http://admin@127.0.0.1:1/big.iso", 3000, -1, false,
                       TSavedStateUse::Ignore, "another address"},
        SavedStateCase{"OutputGone", Url, -1, -1, false, TSavedStateUse::Ignore,
                       "the local file changed"},
        SavedStateCase{"OutputOfAnotherSize", Url, 2999, -1, false, TSavedStateUse::Ignore,
                       "the local file changed"},
        SavedStateCase{"OutputWrittenSince", Url, 3000, 3000, true, TSavedStateUse::Ignore,
                       "the local file changed"}),
    [](const ::testing::TestParamInfo<SavedStateCase>& AInfo) { return AInfo.param.Name; });

TEST(SavedState, NoneOrDamagedIsNeverContinued) {
    testsupport::TempDir dir;
    const std::string output = (dir.path() / "big.iso").string();
    testsupport::WriteFile(output, std::string(3000, 'x'));
    TclResumeState state;
    std::string reason;
    EXPECT_EQ(TSavedStateUse::None,
              ReadSavedState(ResumeFileName(output), Url, output, state, reason));
    testsupport::WriteFile(ResumeFileName(output),
                           std::string("[Download]\nURL=") + Url +
                               "\n[ResourceState]\nCount=1\nResourceSize=3000\n"
                               "[ResourceStateItem0]\nResourcePos=0\nBytesToProceed=2999\n"
                               "BytesProceed=0\n");
    EXPECT_EQ(TSavedStateUse::Ignore,
              ReadSavedState(ResumeFileName(output), Url, output, state, reason));
    EXPECT_NE(std::string::npos, reason.find("is damaged")) << reason;
}

TEST(CommandLine, ReadsEveryOptionInItsForms) {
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

    const TDownloadOptions defaults = ParseCommandLine({"--", "ftp://h/-f", "-out"});
    EXPECT_EQ(5, defaults.Segments);
    EXPECT_EQ(512 * 1024, defaults.BatchSize);
    EXPECT_EQ("-out", defaults.OutputFile);
    EXPECT_TRUE(ParseCommandLine({"--help"}).Help);
}

TEST(CommandLine, RefusesWhatCannotBeUsed) {
    testsupport::TempDir dir;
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
        for (const std::string& arg : args) line += arg + " ";
        EXPECT_THROW(ParseCommandLine(args), EUsageError) << line;
    }
}

// The server password from a file or the environment goes into the address, after the user name
// that the address names; nothing else of the address changes.
TEST(CommandLine, PutsThePasswordFromAFileOrTheEnvironmentIntoTheAddress) {
    testsupport::TempDir dir;
    const std::string file = (dir.path() / "password").string();
    // Only the first line counts; ":" and "@" may be part of a password.
    testsupport::WriteFile(file, "p:ss@word\r\nsecond line\n");
    EXPECT_EQ("ftp://me:p:ss@word@h:2121/dir/f?x=1",
              ParseCommandLine({"--password-file", file, "ftp://me@h:2121/dir/f?x=1", "o"}).URL);
    ::setenv("TARVEL_TEST_PASSWORD", "from env", 1);
    EXPECT_EQ("http://me:from env@h/f",
              ParseCommandLine({"--password-env=TARVEL_TEST_PASSWORD", "http://me@h/f", "o"}).URL);
    ::unsetenv("TARVEL_TEST_PASSWORD");
}

TEST(CommandLine, RefusesAPasswordThatCannotBeUsed) {
    testsupport::TempDir dir;
    const std::string empty = (dir.path() / "empty").string();
    testsupport::WriteFile(empty, "\n");
    const std::string slash = (dir.path() / "slash").string();
    testsupport::WriteFile(slash, "a/b\n");
    const std::string longer = (dir.path() / "long").string();
    testsupport::WriteFile(longer, std::string(128, 'p'));
    const std::string good = (dir.path() / "good").string();
    testsupport::WriteFile(good, "secret");
    ::unsetenv("TARVEL_TEST_NO_PASSWORD");
    const struct {
        std::vector<std::string> Args;
        const char* Message;
    } cases[] = {
        {{"--password-file", good, "http://h/f", "o"}, "need the user name"},
        {{"--password-file", good, "http://@h/f", "o"}, "need the user name"},
        {{"--password-file", good, "http://u:p@h/f", "o"}, "holds a password already"},
        {{"--password-file", good, "--password-env", "X", "http://u@h/f", "o"},
         "cannot be used together"},
        {{"--password-env", "TARVEL_TEST_NO_PASSWORD", "http://u@h/f", "o"}, "is not set"},
        {{"--password-file", (dir.path() / "missing").string(), "http://u@h/f", "o"},
         "cannot read"},
        {{"--password-file", empty, "http://u@h/f", "o"}, "holds no password"},
        {{"--password-file", slash, "http://u@h/f", "o"}, "cannot carry"},
        {{"--password-file", longer, "http://u@h/f", "o"}, "longer than 127"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Message);
        try {
            ParseCommandLine(c.Args);
            ADD_FAILURE() << "accepted";
        } catch (const EUsageError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.Message)) << e.what();
        }
    }
}

// The checks of the finished file: a SHA-256 in either case, and the keys of every key file
// given, comments and blank lines skipped.
TEST(CommandLine, ReadsTheChecksumAndTheKeysToCheckWith) {
    testsupport::TempDir dir;
    const std::string a(64, 'a');
    const std::string b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";
    const std::string first = (dir.path() / "first.pub").string();
    testsupport::WriteFile(first, "# the maker's keys\n" + a + "\n\n  " + b + "  \n");
    const std::string second = (dir.path() / "second.pub").string();
    testsupport::WriteFile(second, a + "\n");
    const TDownloadOptions options =
        ParseCommandLine({"--checksum", "sha-256=" + b, "--public-key", first,
                          "--public-key=" + second, "http://h/f", "o"});
    ASSERT_TRUE(options.Sha256);
    EXPECT_EQ(LowerCase(b), HexOf(*options.Sha256));
    ASSERT_EQ(3u, options.TrustedKeys.size());
    EXPECT_EQ(a, HexOf(options.TrustedKeys[0]));
    EXPECT_EQ(LowerCase(b), HexOf(options.TrustedKeys[1]));
    EXPECT_EQ(a, HexOf(options.TrustedKeys[2]));

    const TDownloadOptions plain = ParseCommandLine({"http://h/f", "o"});
    EXPECT_FALSE(plain.Sha256);
    EXPECT_TRUE(plain.TrustedKeys.empty());
}

TEST(CommandLine, RefusesAChecksumOrKeyFileThatCannotBeUsed) {
    testsupport::TempDir dir;
    const std::string hex(64, 'a');
    const auto file = [&](const std::string& AName, const std::string& AText) {
        const std::string name = (dir.path() / AName).string();
        testsupport::WriteFile(name, AText);
        return name;
    };
    const struct {
        std::vector<std::string> Option;
        const char* Message;
    } cases[] = {
        {{"--checksum", hex}, "needs ALGORITHM=HEX"},
        {{"--checksum", "md5=" + hex}, "unknown algorithm \"md5\""},
        {{"--checksum", "sha-256=" + hex.substr(1)}, "64 hex digits"},
        {{"--checksum", "sha-256=" + hex + "0"}, "64 hex digits"},
        {{"--checksum", "sha-256=" + hex.substr(1) + "g"}, "64 hex digits"},
        {{"--checksum", "sha-256= " + hex.substr(1)}, "64 hex digits"},
        {{"--checksum", "sha-256=" + hex, "--checksum", "sha-256=" + hex}, "given once"},
        {{"--public-key", (dir.path() / "missing.pub").string()}, "cannot read"},
        {{"--public-key", dir.path().string()}, "cannot read"},
        {{"--public-key", file("empty.pub", "")}, "not a public key file"},
        {{"--public-key", file("comments.pub", "# no key yet\n\n")}, "not a public key file"},
        {{"--public-key", file("private.pem", "-----BEGIN PRIVATE KEY-----\n")},
         "not a public key file"},
        {{"--public-key", file("short.pub", hex.substr(2) + "\n")}, "not a public key file"},
        {{"--public-key", file("huge.pub", std::string(70000, '#'))}, "not a public key file"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.Option;
        args.insert(args.end(), {"http://h/f", "o"});
        SCOPED_TRACE(args[1]);
        try {
            ParseCommandLine(args);
            ADD_FAILURE() << "accepted";
        } catch (const EUsageError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.Message)) << e.what();
        }
    }
}

TEST(ProgressText, ShowsBytesPercentSpeedAndRemainingTime) {
    EXPECT_EQ(" 50.0%  500 / 1000 bytes  100 B/s  remaining 0:05",
              ProgressText(500, 1000, 100, false, 80));
    EXPECT_EQ("12345 bytes  --- B/s", ProgressText(12345, 0, 0, false, 80));
    EXPECT_EQ("1.50 MiB  1.00 KiB/s", ProgressText(1572864, -1, 1024, true, 80));
    EXPECT_EQ("1:01:01", FormatDuration(3661));
    EXPECT_EQ("--:--", FormatDuration(-1));

    for (const int width : {60, 80, 200}) {
        const std::string bar = ProgressText(536870912, 1073741824, 10485760, true, width);
        EXPECT_EQ(static_cast<size_t>(width - 1), bar.size()) << bar;
        EXPECT_NE(std::string::npos, bar.find(" 50%  512 MiB / 1.00 GiB  10.0 MiB/s  ETA 0:52"))
            << bar;
        const size_t end = bar.find(']');
        ASSERT_NE(std::string::npos, end) << bar;
        const auto filled = std::count(bar.begin(), bar.begin() + static_cast<long>(end), '=');
        EXPECT_NEAR(static_cast<double>(end - 1) / 2, static_cast<double>(filled), 1.0) << bar;
    }
    // Too narrow for a bar: the figures alone, cut to the width.
    EXPECT_EQ(19u, ProgressText(1, 2, 1, true, 20).size());
}

}  // namespace
