/*
 * Checks ProxyServer with curl against a FaultServer target. The tests cover plain forwarding,
 * refusal of hosts outside this machine, the status codes for missing, wrong and right
 * credentials, TLS through the proxy, and instances on separate ports that stop with their
 * objects.
 */
#include <gtest/gtest.h>

#include "tests/support/TestClients.h"
#include "tests/support/TestServers.h"

namespace testsupport {
namespace {

// Curl discards the body and prints only the HTTP status code, so the result is a three-digit
// string such as "407".
std::string StatusThrough(const std::vector<std::string>& proxyArguments, const std::string& url) {
    std::vector<std::string> arguments = proxyArguments;
    arguments.insert(arguments.end(), {"-o", "/dev/null", "-w", "%{http_code}", url});
    return RunCurl(arguments).output;
}

TEST(ProxyServerTest, ForwardsToLocalServersWithoutAuthentication) {
    FaultServer target;
    ProxyServer proxy;
    EXPECT_EQ(proxy.url(), "http://127.0.0.1:" + std::to_string(proxy.port()));
    ProgramResult body = RunCurl({"-x", proxy.url(), target.url("/p?size=300")});
    EXPECT_EQ(body.output, PatternBytes(0, 300)) << body.errors;
    // ASSERT ends the test here, so requestHead(0) below is only read when exactly one request
    // arrived.
    ASSERT_EQ(target.requestCount(), 1);
    EXPECT_EQ(target.requestHead(0).rfind("GET /p?size=300 HTTP/1.", 0), 0u)
        << target.requestHead(0);

    // Nothing but this machine: a foreign address is refused by the proxy itself.
    EXPECT_EQ(StatusThrough({"-x", proxy.url()}, "http://tarvel.invalid/"), "403");
    // The count stays at 1, so the refused request never reached the target.
    EXPECT_EQ(target.requestCount(), 1);
}

TEST(ProxyServerTest, DemandsBasicAuthenticationWhenGivenAUser) {
    FaultServer target;
    ProxyServer proxy("puser", "ppass");
    const std::string url = target.url("/p?size=10");
    // Without -U curl sends no credentials, and the proxy answers 407 itself.
    EXPECT_EQ(StatusThrough({"-x", proxy.url()}, url), "407");
    // tinyproxy's own answer to wrong credentials.
    EXPECT_EQ(StatusThrough({"-x", proxy.url(), "-U", "puser:wrong"}, url), "401");
    EXPECT_EQ(StatusThrough({"-x", proxy.url(), "-U", "puser:ppass"}, url), "200");
    // Only the request with the right password gets through, so the target sees one request out of
    // the three.
    EXPECT_EQ(target.requestCount(), 1);
}

TEST(ProxyServerTest, TunnelsTls) {
    TestCertificates certificates;
    // The target gets the server certificate and key signed by the test CA, which curl verifies
    // through --cacert while going through the authenticated proxy.
    FaultServer target({true, certificates.serverCert, certificates.serverKey, ""});
    ProxyServer proxy("puser", "ppass");
    ProgramResult body = RunCurl({"-x", proxy.url(), "-U", "puser:ppass", "--cacert",
                                  certificates.caFile, target.url("/p?size=50")});
    EXPECT_EQ(body.output, PatternBytes(0, 50)) << body.errors;
}

TEST(ProxyServerTest, TwoInstancesRunSideBySideAndStopWithTheirObjects) {
    std::uint16_t firstPort;
    {
        ProxyServer first;
        ProxyServer second("a", "b");
        firstPort = first.port();
        EXPECT_NE(first.port(), second.port());
    }
    // The first proxy's port refuses connections once its object is gone, which RawConnection
    // reports by throwing.
    EXPECT_THROW(RawConnection{firstPort}, std::runtime_error);
}

}  // namespace
}  // namespace testsupport
