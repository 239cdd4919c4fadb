// Proxies: the session's proxy list and bypass list, the system's settings, and proxy
// authentication. The fault server answers absolute requests, so it also serves as a proxy that
// shows what reached it.
#include <cstdlib>
#include <memory>

#include "ClientTestUtil.h"
#include "tests/support/TestServers.h"

namespace clienttest {
namespace {

using testsupport::FaultServer;
using testsupport::PatternBytes;

// Fixture giving each test two fresh fault servers, one used as the proxy and one as the direct
// target; since the proxy answers requests itself, a rise in the target's count shows a request
// went direct, and a rise in the proxy's count shows it went through the proxy.
class ProxyTest : public ::testing::Test {
  protected:
    // Both servers are created anew before each test, so the small absolute counts the tests
    // expect hold only because nothing else has reached these servers.
    void SetUp() override {
        proxy = std::make_unique<FaultServer>();
        target = std::make_unique<FaultServer>();
    }
    std::string ProxyAddress() const { return "127.0.0.1:" + std::to_string(proxy->port()); }

    // Fetches /p?size=5 (plus `query`) from `host`:`port` through a session opened with the
    // given settings; returns the status.
    DWORD Fetch(DWORD access, const std::string& proxyList, const std::string& bypass,
                const std::string& host, std::uint16_t port, const std::string& query = "") {
        // An empty list or bypass is passed as a null pointer rather than an empty string, so
        // direct and preconfigured sessions get no proxy text at all.
        Handle session(InternetOpenA("proxy-tests", access,
                                     proxyList.empty() ? nullptr : proxyList.c_str(),
                                     bypass.empty() ? nullptr : bypass.c_str(), 0));
        EXPECT_TRUE(session) << GetLastError();
        Handle connection(InternetConnectA(session.get(), host.c_str(), port, nullptr, nullptr,
                                           INTERNET_SERVICE_HTTP, 0, 0));
        Handle request = OpenRequest(connection.get(), "/p?size=5" + query);
        const CallResult sent = Send(request.get());
        EXPECT_TRUE(sent.ok) << sent.error;
        // A failed send skips the status query and body read and returns 0, which never equals the
        // 200 callers expect, so the failure is reported here and again at the caller.
        if (!sent.ok) return 0;
        const DWORD status = QueryNumber(request.get(), HTTP_QUERY_STATUS_CODE);
        // Only a 200 carries the five pattern bytes; a refusal's body is not checked.
        if (status == 200) {
            EXPECT_EQ(ReadAll(request.get()), PatternBytes(0, 5));
        }
        return status;
    }

    std::unique_ptr<FaultServer> proxy;
    std::unique_ptr<FaultServer> target;
};

TEST_F(ProxyTest, ProxyListEntriesByScheme) {
    // Port 1 of the target host: nothing listens there, only the proxy can answer.
    EXPECT_EQ(Fetch(INTERNET_OPEN_TYPE_PROXY, "http=http://" + ProxyAddress(), "", "127.0.0.1", 1),
              200u);
    // rfind at position 0 tests that the head starts with this line: the proxy receives the
    // absolute URL of the target, host and port included, though nothing listens on port 1.
    EXPECT_EQ(proxy->requestHead(0).rfind("GET http://127.0.0.1:1/p?size=5 HTTP/1.1\r\n", 0), 0u)
        << proxy->requestHead(0);
    // A bare host:port entry with no scheme prefix covers HTTP as well.
    EXPECT_EQ(Fetch(INTERNET_OPEN_TYPE_PROXY, ProxyAddress(), "", "127.0.0.1", 1), 200u);
    // Entries are separated by "; " and the http one is chosen; the ftp entry points to a port
    // with no listener and would make the fetch fail if used.
    EXPECT_EQ(Fetch(INTERNET_OPEN_TYPE_PROXY, "ftp=ftp://127.0.0.1:9; http=" + ProxyAddress(), "",
                    "127.0.0.1", 1),
              200u);
    // All three forms above sent their request through the proxy.
    EXPECT_EQ(proxy->requestCount(), 3);

    // An entry for another scheme only: the request goes directly.
    EXPECT_EQ(Fetch(INTERNET_OPEN_TYPE_PROXY, "https=http://" + ProxyAddress(), "", "127.0.0.1",
                    target->port()),
              200u);
    // The https entry does not cover HTTP, so the proxy saw nothing new and the target its first
    // request.
    EXPECT_EQ(proxy->requestCount(), 3);
    EXPECT_EQ(target->requestCount(), 1);
    // Direct access ignores any proxy.
    EXPECT_EQ(Fetch(INTERNET_OPEN_TYPE_DIRECT, "", "", "127.0.0.1", target->port()), 200u);
    EXPECT_EQ(target->requestCount(), 2);
}

TEST_F(ProxyTest, BypassListSendsMatchingHostsDirectly) {
    const std::string list = "http=http://" + ProxyAddress();
    // An exact address, a trailing wildcard and a list whose second entry matches all send the
    // request direct; "*:" does not match this host, so only that case goes through the proxy.
    for (const char* bypass :
         {"127.0.0.1", "127.0.0.*", "example.org; 127.*", "*:" /* no match */}) {
        SCOPED_TRACE(bypass);
        const int before = target->requestCount();
        EXPECT_EQ(Fetch(INTERNET_OPEN_TYPE_PROXY, list, bypass, "127.0.0.1", target->port()), 200u);
        // A direct fetch is recognised by the target's count rising.
        const bool direct = target->requestCount() > before;
        EXPECT_EQ(direct, std::string(bypass) != "*:");
    }
    // Only the "*:" case reached the proxy.
    EXPECT_EQ(proxy->requestCount(), 1);
    // "<local>" stands for names without a dot.
    EXPECT_EQ(Fetch(INTERNET_OPEN_TYPE_PROXY, list, "<local>", "localhost", target->port()), 200u);
    EXPECT_EQ(proxy->requestCount(), 1);
    // An address has dots, so "<local>" does not cover it and the request goes through the proxy,
    // raising its count to 2.
    EXPECT_EQ(Fetch(INTERNET_OPEN_TYPE_PROXY, list, "<local>", "127.0.0.1", target->port()), 200u);
    EXPECT_EQ(proxy->requestCount(), 2);
}

TEST_F(ProxyTest, PreconfiguredSettingsComeFromTheEnvironment) {
    setenv("http_proxy", ("http://" + ProxyAddress()).c_str(), 1);
    // Both spellings of no_proxy are cleared so a value already in the test's environment cannot
    // send the first fetch direct.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    EXPECT_EQ(Fetch(INTERNET_OPEN_TYPE_PRECONFIG, "", "", "127.0.0.1", 1), 200u);
    EXPECT_EQ(proxy->requestCount(), 1);
    setenv("no_proxy", "localhost,127.0.0.1", 1);
    EXPECT_EQ(Fetch(INTERNET_OPEN_TYPE_PRECONFIG, "", "", "127.0.0.1", target->port()), 200u);
    EXPECT_EQ(target->requestCount(), 1);
    unsetenv("http_proxy");
    unsetenv("no_proxy");
    // With neither variable set, the preconfigured session goes direct, and the proxy count stays
    // at the 1 from the first fetch.
    EXPECT_EQ(Fetch(INTERNET_OPEN_TYPE_PRECONFIG, "", "", "127.0.0.1", target->port()), 200u);
    EXPECT_EQ(target->requestCount(), 2);
    EXPECT_EQ(proxy->requestCount(), 1);
}

// The proxyauth query parameter carries the credentials the fault server demands as a proxy; it
// answers 407 until they arrive, given here once through options and once as a header.
TEST_F(ProxyTest, ProxyCredentialsFromOptionsOrAHeader) {
    Handle session(
        InternetOpenA("proxy-tests", INTERNET_OPEN_TYPE_PROXY, ProxyAddress().c_str(), nullptr, 0));
    // Port 1 again: only the proxy can answer.
    Handle connection(InternetConnectA(session.get(), "127.0.0.1", 1, nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, 0));
    const std::string object = "/p?size=5&proxyauth=" + Encode("puser:ppass");
    Handle request = OpenRequest(connection.get(), object);
    ASSERT_TRUE(Send(request.get()).ok);
    EXPECT_EQ(QueryNumber(request.get(), HTTP_QUERY_STATUS_CODE), 407u);
    // The length 5 is the character count of "puser" without its terminator; the const_cast is
    // there because the option call takes a non-const buffer.
    ASSERT_TRUE(InternetSetOptionA(request.get(), INTERNET_OPTION_PROXY_USERNAME,
                                   const_cast<char*>("puser"), 5));
    ASSERT_TRUE(InternetSetOptionA(request.get(), INTERNET_OPTION_PROXY_PASSWORD,
                                   const_cast<char*>("ppass"), 5));
    // The same request handle is sent again; with the credentials set it gets 200 without being
    // reopened.
    ASSERT_TRUE(Send(request.get()).ok);
    EXPECT_EQ(QueryNumber(request.get(), HTTP_QUERY_STATUS_CODE), 200u);
    EXPECT_EQ(ReadAll(request.get()), PatternBytes(0, 5));

    // The header the engine adds itself ("puser:ppass" in Base64).
    Handle withHeader = OpenRequest(connection.get(), object);
    const std::string header = "Proxy-Authorization: Basic cHVzZXI6cHBhc3M=";
    // HTTP_ADDREQ_FLAG_ADD_IF_NEW adds the header only if the request has none; this request has
    // no credential options, so the header alone authenticates it.
    ASSERT_TRUE(HttpAddRequestHeadersA(withHeader.get(), header.c_str(),
                                       static_cast<DWORD>(header.size()),
                                       HTTP_ADDREQ_FLAG_ADD_IF_NEW));
    ASSERT_TRUE(Send(withHeader.get()).ok);
    EXPECT_EQ(QueryNumber(withHeader.get(), HTTP_QUERY_STATUS_CODE), 200u);
}

TEST_F(ProxyTest, RealProxyDemandingBasicAuthentication) {
    // A proxy that forwards to the target, created with the credentials it requires.
    testsupport::ProxyServer real("puser", "ppass");
    const std::string list = "http=127.0.0.1:" + std::to_string(real.port());
    Handle session(
        InternetOpenA("proxy-tests", INTERNET_OPEN_TYPE_PROXY, list.c_str(), nullptr, 0));
    Handle connection = ConnectHttp(session.get(), target->port());
    Handle request = OpenRequest(connection.get(), "/p?size=5");
    ASSERT_TRUE(Send(request.get()).ok);
    EXPECT_EQ(QueryNumber(request.get(), HTTP_QUERY_STATUS_CODE), 407u);
    // The 407 came from the proxy itself; nothing was forwarded to the target.
    EXPECT_EQ(target->requestCount(), 0);
    ASSERT_TRUE(InternetSetOptionA(request.get(), INTERNET_OPTION_PROXY_USERNAME,
                                   const_cast<char*>("puser"), 5));
    ASSERT_TRUE(InternetSetOptionA(request.get(), INTERNET_OPTION_PROXY_PASSWORD,
                                   const_cast<char*>("ppass"), 5));
    ASSERT_TRUE(Send(request.get()).ok);
    EXPECT_EQ(QueryNumber(request.get(), HTTP_QUERY_STATUS_CODE), 200u);
    EXPECT_EQ(ReadAll(request.get()), PatternBytes(0, 5));
    // After authentication exactly one request reached the target through the proxy.
    EXPECT_EQ(target->requestCount(), 1);
}

}  // namespace
}  // namespace clienttest
