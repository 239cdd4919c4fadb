// The cookie store: the entry points, persistence in the user's cookie file, and the cookies
// that HTTP requests send and receive.
#include <cstdlib>
#include <memory>
#include <vector>

#include "ClientTestUtil.h"
#include "tests/support/TestServers.h"

namespace clienttest {
namespace {

using testsupport::FaultServer;
using testsupport::ReadFile;
using testsupport::TempDir;

// Each test gets its own cookie file in a fresh temporary folder, named through
// INETCLIENT_COOKIE_FILE, so persistent cookies written by one test are not seen by another.
class CookieTest : public ::testing::Test {
  protected:
    void SetUp() override {
        file = (folder.path() / "cookies.txt").string();
        setenv("INETCLIENT_COOKIE_FILE", file.c_str(), 1);
    }
    // The variable is pointed back at TestCookieFile() rather than unset, so later tests in the
    // same program find the shared cookie file again.
    void TearDown() override { setenv("INETCLIENT_COOKIE_FILE", TestCookieFile().c_str(), 1); }

    // The cookie text for a URL; `ok` false with the error when there is none.
    static TextQuery Cookies(const std::string& url) {
        // First call with a null buffer only asks for the size. A URL with no cookies fails here,
        // with ERROR_NO_MORE_ITEMS as the test below expects, so the second call is never reached.
        DWORD size = 0;
        if (!InternetGetCookieA(url.c_str(), nullptr, nullptr, &size))
            return {false, GetLastError(), ""};
        std::vector<char> buffer(size);
        if (!InternetGetCookieA(url.c_str(), nullptr, buffer.data(), &size)) {
            return {false, GetLastError(), ""};
        }
        // The size counts the terminating NUL (see the 7 for "wide=1" below), so buffer.data() is
        // a complete C string.
        return {true, 0, buffer.data()};
    }

    TempDir folder;
    std::string file;
};

TEST_F(CookieTest, SetAndGetByAddress) {
    ASSERT_TRUE(InternetSetCookieA("http://shop.example/cart/view", "item", "42"));
    ASSERT_TRUE(InternetSetCookieA("http://shop.example/", nullptr, "lang=en; path=/"));
    ASSERT_TRUE(InternetSetCookieA("http://shop.example/", nullptr, "wide=1; domain=.example"));
    ASSERT_TRUE(InternetSetCookieA("https://shop.example/", nullptr, "token=s; secure"));
    EXPECT_EQ(Cookies("http://shop.example/cart/view").text, "item=42; lang=en; wide=1");
    EXPECT_EQ(Cookies("https://shop.example/other").text, "lang=en; wide=1; token=s");
    EXPECT_EQ(Cookies("http://www.example/").text, "wide=1");
    const TextQuery none = Cookies("http://other.test/");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, ERROR_NO_MORE_ITEMS);

    // Too small a buffer: the needed size, nothing written.
    char small[4] = "abc";
    DWORD size = sizeof(small);
    EXPECT_FALSE(InternetGetCookieA("http://www.example/", nullptr, small, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // 7 is the six characters of "wide=1" plus the terminating NUL; the short buffer keeps its old
    // text.
    EXPECT_EQ(size, 7u);
    EXPECT_STREQ(small, "abc");

    // A cookie for another domain, an expired one and bad arguments are refused or dropped.
    EXPECT_FALSE(InternetSetCookieA("http://shop.example/", nullptr, "x=1; domain=evil.test"));
    // max-age=0 removes the existing lang cookie. At the root over http, item (set under
    // /cart/view) and the secure token do not apply, so only wide=1 is left.
    ASSERT_TRUE(InternetSetCookieA("http://shop.example/", nullptr, "lang=de; max-age=0"));
    EXPECT_EQ(Cookies("http://shop.example/").text, "wide=1");
    EXPECT_FALSE(InternetSetCookieA("not a url", "a", "b"));
    EXPECT_FALSE(InternetSetCookieA("ftp://shop.example/", "a", "b"));
    EXPECT_FALSE(InternetSetCookieA("http://shop.example/", "a", nullptr));
    // A CR LF in the value would add a header line of its own to later requests, so the call is
    // refused.
    EXPECT_FALSE(InternetSetCookieA("http://shop.example/", nullptr, "a=1\r\nSet-Cookie: b=2"));
    EXPECT_FALSE(InternetGetCookieA("http://shop.example/", nullptr, nullptr, nullptr));
}

TEST_F(CookieTest, PersistentCookiesOutliveTheProcessStore) {
    ASSERT_TRUE(InternetSetCookieA("http://keep.example/", nullptr,
                                   "kept=yes; expires=Fri, 01 Jan 2100 00:00:00 GMT"));
    ASSERT_TRUE(InternetSetCookieA("http://keep.example/", "session", "only"));
    // One tab-separated line per cookie: domain, subdomain flag, path, secure flag, expiry in Unix
    // seconds, name, value. 4102444800 is 2100-01-01 00:00:00 UTC, taken from the expires
    // attribute.
    const std::string saved = ReadFile(file);
    EXPECT_NE(saved.find("keep.example\tFALSE\t/\tFALSE\t4102444800\tkept\tyes"), std::string::npos)
        << saved;
    EXPECT_EQ(saved.find("session"), std::string::npos) << "session cookies stay in memory";

    // Another user's file, then back: the persistent cookie is read from the file again.
    TempDir other;
    // With the other file in place not even the session cookie is returned. Back on the first file
    // only the persistent cookie comes back, read from disk.
    setenv("INETCLIENT_COOKIE_FILE", (other.path() / "c.txt").string().c_str(), 1);
    EXPECT_FALSE(Cookies("http://keep.example/").ok);
    setenv("INETCLIENT_COOKIE_FILE", file.c_str(), 1);
    EXPECT_EQ(Cookies("http://keep.example/").text, "kept=yes");
}

TEST_F(CookieTest, RequestsSendAndStoreCookies) {
    FaultServer server;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // Stored before any request is made, so the very first request must already carry it.
    ASSERT_TRUE(InternetSetCookieA((base + "/").c_str(), "given", "1"));
    Handle session = OpenSession();
    Handle connection = ConnectHttp(session.get(), server.port());
    // The setcookie query parameter makes the fault server answer with that Set-Cookie value;
    // Encode escapes it for the query string.
    Handle first =
        OpenRequest(connection.get(), "/app/page?size=1&setcookie=" + Encode("got=2; Path=/app"));
    ASSERT_TRUE(Send(first.get()).ok);
    EXPECT_NE(server.requestHead(0).find("Cookie: given=1\r\n"), std::string::npos)
        << server.requestHead(0);
    // got=2 has Path=/app, so it matches /app/x and is listed before given=1.
    EXPECT_EQ(Cookies(base + "/app/x").text, "got=2; given=1");

    Handle second = OpenRequest(connection.get(), "/app/next?size=1");
    ASSERT_TRUE(Send(second.get()).ok);
    EXPECT_NE(server.requestHead(1).find("Cookie: got=2; given=1\r\n"), std::string::npos)
        << server.requestHead(1);

    // INTERNET_FLAG_NO_COOKIES does two things: no Cookie header is sent, and the response's
    // Set-Cookie is ignored, so the check below finds the store unchanged.
    Handle without = OpenRequest(connection.get(), "/app/next?size=1&setcookie=" + Encode("no=3"),
                                 "GET", INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_COOKIES);
    ASSERT_TRUE(Send(without.get()).ok);
    EXPECT_EQ(server.requestHead(2).find("Cookie:"), std::string::npos) << server.requestHead(2);
    EXPECT_EQ(Cookies(base + "/app/x").text, "got=2; given=1");

    // Cookies set on the way through a redirect count too.
    Handle redirected =
        OpenRequest(connection.get(), "/r?setcookie=hop%3D4&redirect=" + Encode("/app/end?size=1"));
    ASSERT_TRUE(Send(redirected.get()).ok);
    // The redirect is a request of its own: head 3 is /r and head 4 is the follow-up to /app/end,
    // which must already carry hop=4.
    EXPECT_NE(server.requestHead(4).find("hop=4"), std::string::npos) << server.requestHead(4);
}

}  // namespace
}  // namespace clienttest
