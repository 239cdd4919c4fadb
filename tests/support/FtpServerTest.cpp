#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/TestClients.h"
#include "tests/support/TestServers.h"

namespace testsupport {
namespace {

class FtpServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "vsftpd logs users in only when run as root";
        WritePatternFile(root.path() / "pattern.bin", 5000);
        std::filesystem::create_directory(root.path() / "sub");
        WritePatternFile(root.path() / "sub" / "inner.bin", 10);
        std::filesystem::create_directory(root.path() / "empty");
    }
    std::string userUrl(const FtpServer& ftp, const std::string& path) {
        return "ftp://tester:s3cret@127.0.0.1:" + std::to_string(ftp.port()) + path;
    }
    TempDir root;
};

TEST_F(FtpServerTest, UserListsReadsAndDeletes) {
    FtpServer ftp(root.path(), "tester", "s3cret");
    EXPECT_EQ(ftp.url("/a"), "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/a");

    ProgramResult listing = RunCurl({userUrl(ftp, "/")});
    ASSERT_EQ(listing.exitCode, 0) << listing.errors;
    EXPECT_NE(listing.output.find(" 5000 "), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find(" pattern.bin"), std::string::npos);
    EXPECT_NE(listing.output.find("\nd"), std::string::npos);  // a directory line

    ProgramResult file = RunCurl({userUrl(ftp, "/pattern.bin")});
    EXPECT_EQ(file.output, PatternBytes(0, 5000));
    ProgramResult part = RunCurl({"-r", "1000-1099", userUrl(ftp, "/pattern.bin")});
    EXPECT_EQ(part.output, PatternBytes(1000, 100));
    ProgramResult nested = RunCurl({userUrl(ftp, "/sub/inner.bin")});
    EXPECT_EQ(nested.output, PatternBytes(0, 10));

    ProgramResult facts = RunCurl({"-I", userUrl(ftp, "/pattern.bin")});
    EXPECT_NE(facts.output.find("Content-Length: 5000"), std::string::npos) << facts.output;
    EXPECT_NE(facts.output.find("Last-Modified: "), std::string::npos);

    ProgramResult removed = RunCurl(
        {"-Q", "DELE pattern.bin", "-Q", "RMD empty", "-o", "/dev/null", userUrl(ftp, "/")});
    EXPECT_EQ(removed.exitCode, 0) << removed.errors;
    EXPECT_FALSE(std::filesystem::exists(root.path() / "pattern.bin"));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "empty"));

    ProgramResult wrong =
        RunCurl({"ftp://tester:wrong@127.0.0.1:" + std::to_string(ftp.port()) + "/"});
    EXPECT_EQ(wrong.exitCode, 67) << wrong.errors;  // login denied
}

TEST_F(FtpServerTest, AnonymousReadsButCannotDelete) {
    FtpServer ftp(root.path(), "tester", "s3cret");
    ProgramResult listing = RunCurl({ftp.url("/")});
    ASSERT_EQ(listing.exitCode, 0) << listing.errors;
    EXPECT_NE(listing.output.find(" pattern.bin"), std::string::npos) << listing.output;
    EXPECT_EQ(RunCurl({ftp.url("/pattern.bin")}).output, PatternBytes(0, 5000));

    ProgramResult refused = RunCurl({"-Q", "DELE pattern.bin", "-o", "/dev/null", ftp.url("/")});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.errors.find("550"), std::string::npos) << refused.errors;
    EXPECT_TRUE(std::filesystem::exists(root.path() / "pattern.bin"));
}

TEST_F(FtpServerTest, TwoInstancesRunSideBySideAndStopWithTheirObjects) {
    std::uint16_t firstPort;
    {
        FtpServer first(root.path(), "tester", "s3cret");
        FtpServer second(root.path(), "other", "pass");
        firstPort = first.port();
        EXPECT_NE(first.port(), second.port());
        EXPECT_EQ(RunCurl({userUrl(first, "/pattern.bin")}).output.size(), 5000u);
        EXPECT_EQ(RunCurl({"ftp://other:pass@127.0.0.1:" + std::to_string(second.port()) +
                           "/pattern.bin"})
                      .output.size(),
                  5000u);
        // Each server knows only its own user.
        EXPECT_EQ(RunCurl({userUrl(second, "/")}).exitCode, 67);
    }
    EXPECT_THROW(RawConnection{firstPort}, std::runtime_error);
    for (const auto& entry : std::filesystem::directory_iterator("/etc/pam.d"))
        EXPECT_EQ(entry.path().filename().string().find("tarvel-test-ftp-" +
                                                        std::to_string(getpid()) + "-"),
                  std::string::npos);
}

}  // namespace
}  // namespace testsupport
