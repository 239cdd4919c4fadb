// Inputs that fuzzing found to break the URL builder's round trip and the reading of folded
// response header lines, kept as cases.
#include <memory>
#include <string>

#include "ClientTestUtil.h"
#include "tests/support/TestServers.h"

namespace clienttest {
namespace {

struct Components {
    INTERNET_SCHEME scheme = INTERNET_SCHEME_UNKNOWN;
    INTERNET_PORT port = 0;
    std::string host, user, password, path, extra;
    bool operator==(const Components&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Components& c) {
    return out << "scheme " << c.scheme << ", host '" << c.host << "', port " << c.port
               << ", user '" << c.user << "', password '" << c.password << "', path '" << c.path
               << "', extra '" << c.extra << "'";
}

Components Crack(const std::string& url) {
    char host[256], user[256], password[256], path[256], extra[256];
    URL_COMPONENTSA c{};
    c.dwStructSize = sizeof(c);
    c.lpszHostName = host;
    c.dwHostNameLength = sizeof(host);
    c.lpszUserName = user;
    c.dwUserNameLength = sizeof(user);
    c.lpszPassword = password;
    c.dwPasswordLength = sizeof(password);
    c.lpszUrlPath = path;
    c.dwUrlPathLength = sizeof(path);
    c.lpszExtraInfo = extra;
    c.dwExtraInfoLength = sizeof(extra);
    EXPECT_TRUE(InternetCrackUrlA(url.c_str(), 0, 0, &c)) << url << ": " << GetLastError();
    return {c.nScheme, c.nPort, host, user, password, path, extra};
}

std::string Create(const Components& from) {
    URL_COMPONENTSA c{};
    c.dwStructSize = sizeof(c);
    c.nScheme = from.scheme;
    c.nPort = from.port;
    c.lpszHostName = const_cast<char*>(from.host.c_str());
    c.lpszUserName = const_cast<char*>(from.user.c_str());
    c.lpszPassword = const_cast<char*>(from.password.c_str());
    c.lpszUrlPath = const_cast<char*>(from.path.c_str());
    c.lpszExtraInfo = const_cast<char*>(from.extra.c_str());
    char url[1024];
    DWORD length = sizeof(url);
    EXPECT_TRUE(InternetCreateUrlA(&c, 0, url, &length)) << GetLastError();
    return std::string(url, length);
}

// A scheme whose host may be empty kept the port and user information of its URL only when it
// had a host; without one they were dropped on the way back.
TEST(UrlRoundTripTest, PortAndUserWithoutHostSurviveARebuild) {
    const char* urls[] = {"news://:2", "news://:119/group", "news://reader@/comp.lang",
                          "news://:secret@/x?y", "file://:8080/tmp/a"};
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        const Components first = Crack(url);
        const std::string rebuilt = Create(first);
        EXPECT_EQ(Crack(rebuilt), first) << rebuilt;
    }
    // Without any of them the short form stays.
    EXPECT_EQ(Create({INTERNET_SCHEME_NEWS, 0, "", "", "", "comp.lang", ""}), "news:comp.lang");
}

using testsupport::FaultServer;

class FoldedHeaderTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = std::make_unique<FaultServer>(); }
    static void TearDownTestSuite() { server.reset(); }
    static std::unique_ptr<FaultServer> server;
};
std::unique_ptr<FaultServer> FoldedHeaderTest::server;

// A header continued on the next line reads as one value joined by one space, and the raw
// header block shows the same line, so that a reader of the raw block sees the same value.
TEST_F(FoldedHeaderTest, FoldedValueAndRawBlockAgree) {
    struct Case {
        const char* sent;
        const char* value;
    };
    const Case cases[] = {
        {"text/plain", "text/plain"},
        // Blanks before the line end are not part of the value, nor of the raw line.
        {"text/plain  \r\n  ; charset=utf-8", "text/plain ; charset=utf-8"},
        // An empty value continued: no leading blank.
        {"\r\n text/html", "text/html"},
        // A continuation of nothing but blanks adds nothing.
        {"a/b\r\n \t \r\n\tc", "a/b c"},
    };
    Handle session = OpenSession();
    Handle connection = ConnectHttp(session.get(), server->port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        Handle request = OpenRequest(connection.get(), "/x?size=1&ctype=" + Encode(c.sent));
        ASSERT_TRUE(Send(request.get()).ok);
        EXPECT_EQ(QueryText(request.get(), HTTP_QUERY_CONTENT_TYPE).text, c.value);
        const std::string raw = QueryText(request.get(), HTTP_QUERY_RAW_HEADERS_CRLF).text;
        EXPECT_NE(raw.find(std::string("\r\nContent-Type: ") + c.value + "\r\n"), std::string::npos)
            << raw;
    }
}

}  // namespace
}  // namespace clienttest
