/*
 * Checks TestCertificates and the TLS mode of FaultServer, using curl as the client. The
 * certificate set is created once per suite and shared through a static pointer. Each test starts
 * its own FaultServer with the key pair under test. Each case asks curl with --cacert for the test
 * CA whether it accepts the server, then fetches the same URL with checks off to show that the
 * server itself serves.
 */
#include <gtest/gtest.h>

#include "tests/support/TestClients.h"
#include "tests/support/TestServers.h"

namespace testsupport {
namespace {

class TlsTest : public ::testing::Test {
  protected:
    // Every test in the suite shares this one set. Resetting it in TearDownTestSuite removes the
    // folder holding the certificate files.
    static void SetUpTestSuite() { certificates = std::make_unique<TestCertificates>(); }
    static void TearDownTestSuite() { certificates.reset(); }
    static std::unique_ptr<TestCertificates> certificates;
};
// The static member needs this definition outside the class.
std::unique_ptr<TestCertificates> TlsTest::certificates;

TEST_F(TlsTest, EachCertificateFailsForItsOwnReason) {
    const TestCertificates& c = *certificates;
    struct Case {
        std::string name, cert, key, hostName;
        int curlExit;         // 0: trusted; 60: the peer certificate is refused
        std::string message;  // part of curl's complaint
    } cases[] = {
        {"valid", c.serverCert, c.serverKey, "127.0.0.1", 0, ""},
        {"valid by name", c.serverCert, c.serverKey, "localhost", 0, ""},
        {"expired", c.expiredCert, c.expiredKey, "127.0.0.1", 60, "expired"},
        {"wrong name", c.wrongNameCert, c.wrongNameKey, "127.0.0.1", 60, "127.0.0.1"},
        {"unknown CA", c.unknownCaCert, c.unknownCaKey, "127.0.0.1", 60, "issuer"},
    };
    // Each case gets a fresh server, so the certificate presented is exactly that case's one.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FaultServer server({true, test.cert, test.key, ""});
        EXPECT_EQ(server.url("/x"), "https://127.0.0.1:" + std::to_string(server.port()) + "/x");
        const std::string url =
            "https://" + test.hostName + ":" + std::to_string(server.port()) + "/x?size=20";
        ProgramResult checked = RunCurl({"--cacert", c.caFile, url});
        EXPECT_EQ(checked.exitCode, test.curlExit) << checked.errors;
        // For the trusted cases the message is "", and find("") returns 0, so this check always
        // holds for them.
        EXPECT_NE(checked.errors.find(test.message), std::string::npos) << checked.errors;
        // Without checks every one of them serves.
        EXPECT_EQ(RunCurl({"-k", url}).output, PatternBytes(0, 20));
    }
}

TEST_F(TlsTest, ClientCertificateIsDemandedWhenAsked) {
    const TestCertificates& c = *certificates;
    // A non-empty fourth field (clientCaFile) makes the server demand a client certificate signed
    // by the test CA.
    FaultServer server({true, c.serverCert, c.serverKey, c.caFile});
    const std::string url = server.url("/x?size=20");
    ProgramResult without = RunCurl({"--cacert", c.caFile, url});
    EXPECT_NE(without.exitCode, 0);
    EXPECT_EQ(without.output, "");
    ProgramResult with =
        RunCurl({"--cacert", c.caFile, "--cert", c.clientCert, "--key", c.clientKey, url});
    EXPECT_EQ(with.output, PatternBytes(0, 20)) << with.errors;
    // A certificate the server's CA did not sign is no better than none.
    ProgramResult foreign =
        RunCurl({"--cacert", c.caFile, "--cert", c.unknownCaCert, "--key", c.unknownCaKey, url});
    // Only the empty output is checked here, not curl's exit code.
    EXPECT_EQ(foreign.output, "");
}

TEST_F(TlsTest, ATlsServerNeedsItsKeyPair) {
    // Both an empty key pair and files that do not exist must make the constructor throw.
    EXPECT_THROW(FaultServer({true, "", "", ""}), std::runtime_error);
    EXPECT_THROW(FaultServer({true, "/nonexistent.pem", "/nonexistent.key", ""}),
                 std::runtime_error);
}

}  // namespace
}  // namespace testsupport
