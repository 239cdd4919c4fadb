// HTTPS: certificate failures reported by their own numbers, the security flags that ignore
// them, and client certificates. The test CA is trusted through SSL_CERT_FILE.
#include <cstdlib>
#include <memory>

#include "ClientTestUtil.h"
#include "tests/support/TestServers.h"

namespace clienttest {
namespace {

using testsupport::FaultServer;
using testsupport::FaultServerOptions;
using testsupport::PatternBytes;
using testsupport::TestCertificates;

// Fixture sharing one certificate set across the suite, created once and released after the last
// test; each test gets SSL_CERT_FILE pointing at the test CA and a fresh session, and TearDown
// clears the variable again.
class TlsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { certificates = std::make_unique<TestCertificates>(); }
    static void TearDownTestSuite() { certificates.reset(); }
    void SetUp() override {
        setenv("SSL_CERT_FILE", certificates->caFile.c_str(), 1);
        session = OpenSession();
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    // Starts a TLS fault server with the given certificate and key; a non-empty clientCa makes it
    // demand client certificates, which ClientCertificateWhenTheServerDemandsOne relies on.
    static std::unique_ptr<FaultServer> Server(const std::string& cert, const std::string& key,
                                               const std::string& clientCa = "") {
        FaultServerOptions options;
        options.tls = true;
        options.certFile = cert;
        options.keyFile = key;
        options.clientCaFile = clientCa;
        return std::make_unique<FaultServer>(options);
    }
    // The connection is handed back through the out-parameter so the caller holds it in its own
    // scope alongside the request opened on it; the flags include INTERNET_FLAG_KEEP_CONNECTION,
    // so a connection can be kept for later requests.
    Handle SecureRequest(const FaultServer& server, Handle& connection) {
        connection = ConnectHttp(session.get(), server.port());
        return OpenRequest(
            connection.get(), "/s?size=64", "GET",
            INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE | INTERNET_FLAG_KEEP_CONNECTION);
    }
    // Reads the request's current security flags and ORs in the new ones, so flags added earlier
    // stay set; the length from the query is passed back to the set.
    static void AddSecurityFlags(HINTERNET request, DWORD add) {
        DWORD flags = 0;
        DWORD length = sizeof(flags);
        ASSERT_TRUE(InternetQueryOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, &length));
        flags |= add;
        ASSERT_TRUE(InternetSetOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, length));
    }

    static std::unique_ptr<TestCertificates> certificates;
    Handle session;
};
// The static member shared by all tests of the suite.
std::unique_ptr<TestCertificates> TlsTest::certificates;

TEST_F(TlsTest, TrustedCertificateIsAccepted) {
    auto server = Server(certificates->serverCert, certificates->serverKey);
    Handle connection;
    Handle request = SecureRequest(*server, connection);
    const CallResult sent = Send(request.get());
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(QueryNumber(request.get(), HTTP_QUERY_STATUS_CODE), 200u);
    EXPECT_EQ(ReadAll(request.get()), PatternBytes(0, 64));

    // Not trusted without the test authority.
    unsetenv("SSL_CERT_FILE");
    // A new session opened after SSL_CERT_FILE was removed does not trust the test CA, so the same
    // server is reported with ERROR_INTERNET_INVALID_CA.
    Handle other = OpenSession();
    Handle otherConnection = ConnectHttp(other.get(), server->port());
    Handle strict = OpenRequest(otherConnection.get(), "/s", "GET", INTERNET_FLAG_SECURE);
    EXPECT_EQ(Send(strict.get()).error, ERROR_INTERNET_INVALID_CA);
}

TEST_F(TlsTest, EachFailureHasItsNumberAndItsIgnoreFlag) {
    // Each case pairs a certificate fault with its own error number, the flag that ignores it, and
    // another fault's flag that must not help.
    struct Case {
        const char* name;
        std::string cert, key;
        DWORD error, flag, otherFlag;
    };
    // Each case's otherFlag is another case's own flag, so every flag is checked once as the right
    // one and once as the wrong one.
    const Case cases[] = {
        {"expired", certificates->expiredCert, certificates->expiredKey,
         ERROR_INTERNET_SEC_CERT_DATE_INVALID, SECURITY_FLAG_IGNORE_CERT_DATE_INVALID,
         SECURITY_FLAG_IGNORE_CERT_CN_INVALID},
        {"wrong name", certificates->wrongNameCert, certificates->wrongNameKey,
         ERROR_INTERNET_SEC_CERT_CN_INVALID, SECURITY_FLAG_IGNORE_CERT_CN_INVALID,
         SECURITY_FLAG_IGNORE_UNKNOWN_CA},
        {"unknown authority", certificates->unknownCaCert, certificates->unknownCaKey,
         ERROR_INTERNET_INVALID_CA, SECURITY_FLAG_IGNORE_UNKNOWN_CA,
         SECURITY_FLAG_IGNORE_CERT_DATE_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = Server(c.cert, c.key);
        Handle connection;
        Handle request = SecureRequest(*server, connection);
        // The send fails with the fault's own number, not a general connection error.
        CallResult sent = Send(request.get());
        EXPECT_FALSE(sent.ok);
        EXPECT_EQ(sent.error, c.error);
        // Another failure's flag does not help.
        AddSecurityFlags(request.get(), c.otherFlag);
        sent = Send(request.get());
        EXPECT_FALSE(sent.ok);
        EXPECT_EQ(sent.error, c.error);
        // Its own flag does, and the same request is simply sent again.
        AddSecurityFlags(request.get(), c.flag);
        sent = Send(request.get());
        ASSERT_TRUE(sent.ok) << sent.error;
        EXPECT_EQ(ReadAll(request.get()), PatternBytes(0, 64));
        // The connection accepted despite the failure serves no request that does not ignore it.
        Handle strictConnection;
        // A new request on the same server without the flag fails again, so the connection
        // accepted through the flag does not serve it.
        Handle strict = SecureRequest(*server, strictConnection);
        EXPECT_EQ(Send(strict.get()).error, c.error);
    }
}

TEST_F(TlsTest, ClientCertificateWhenTheServerDemandsOne) {
    // Passing the CA file as clientCa makes the server require a client certificate.
    auto server = Server(certificates->serverCert, certificates->serverKey, certificates->caFile);
    Handle connection;
    Handle request = SecureRequest(*server, connection);
    const CallResult without = Send(request.get());
    EXPECT_FALSE(without.ok);
    EXPECT_EQ(without.error, ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED);

    // The struct holds the certificate and key paths as pointers into the suite's shared strings,
    // which stay alive until the suite ends.
    INETCLIENT_CLIENT_CERT certificate{certificates->clientCert.c_str(),
                                       certificates->clientKey.c_str()};
    ASSERT_TRUE(InternetSetOptionA(request.get(), INTERNET_OPTION_CLIENT_CERT_CONTEXT, &certificate,
                                   sizeof(certificate)));
    // The same request is sent again with the certificate set and now succeeds.
    const CallResult with = Send(request.get());
    ASSERT_TRUE(with.ok) << with.error;
    EXPECT_EQ(ReadAll(request.get()), PatternBytes(0, 64));

    // A certificate the server does not know is refused, but not reported as missing.
    Handle otherConnection;
    Handle other = SecureRequest(*server, otherConnection);
    INETCLIENT_CLIENT_CERT unknown{certificates->unknownCaCert.c_str(),
                                   certificates->unknownCaKey.c_str()};
    ASSERT_TRUE(InternetSetOptionA(other.get(), INTERNET_OPTION_CLIENT_CERT_CONTEXT, &unknown,
                                   sizeof(unknown)));
    // The certificate from the unknown authority is refused with an error other than the one for a
    // missing certificate.
    const CallResult refused = Send(other.get());
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error, ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED);
}

TEST_F(TlsTest, TunnelThroughAProxyWithAuthentication) {
    auto server = Server(certificates->serverCert, certificates->serverKey);
    testsupport::ProxyServer proxy("tuser", "tpass");
    // The https entry sends secure requests through the proxy, which requires credentials before
    // it opens the tunnel.
    const std::string list = "https=http://127.0.0.1:" + std::to_string(proxy.port());
    Handle viaProxy(InternetOpenA("tls-tests", INTERNET_OPEN_TYPE_PROXY, list.c_str(), nullptr, 0));
    Handle connection = ConnectHttp(viaProxy.get(), server->port());
    Handle request = OpenRequest(connection.get(), "/t?size=64", "GET",
                                 INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE);
    // The proxy's refusal of the tunnel is the response the caller sees.
    const CallResult refused = Send(request.get());
    ASSERT_TRUE(refused.ok) << refused.error;
    EXPECT_EQ(QueryNumber(request.get(), HTTP_QUERY_STATUS_CODE), 407u);
    // The refusal's body reads as empty, and no request has reached the server.
    EXPECT_EQ(ReadAll(request.get()), "");
    EXPECT_EQ(server->requestCount(), 0);

    ASSERT_TRUE(InternetSetOptionA(request.get(), INTERNET_OPTION_PROXY_USERNAME,
                                   const_cast<char*>("tuser"), 5));
    ASSERT_TRUE(InternetSetOptionA(request.get(), INTERNET_OPTION_PROXY_PASSWORD,
                                   const_cast<char*>("tpass"), 5));
    // Sent again with the credentials set, the tunnel opens and the request reaches the server
    // through it.
    const CallResult sent = Send(request.get());
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(QueryNumber(request.get(), HTTP_QUERY_STATUS_CODE), 200u);
    EXPECT_EQ(ReadAll(request.get()), PatternBytes(0, 64));
    EXPECT_EQ(server->requestCount(), 1);
    // The request the server receives carries no Proxy-Authorization header: those credentials go
    // only to the proxy.
    EXPECT_EQ(server->requestHead(0).find("Proxy-Authorization"), std::string::npos)
        << "proxy credentials stay with the proxy";
}

}  // namespace
}  // namespace clienttest
