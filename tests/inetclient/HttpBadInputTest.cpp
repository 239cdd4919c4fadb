// Malformed responses and bad arguments: each fails with an error number, never a crash, a hang
// or a write past a buffer.
#include <chrono>
#include <cstring>
#include <memory>

#include "ClientTestUtil.h"
#include "tests/support/TestServers.h"

namespace clienttest {
namespace {

using testsupport::FaultServer;
using testsupport::PatternBytes;

// The FaultServer is shared by every test in this suite, while each test opens its own session and
// connection in SetUp, so tests do not share client handles.
class HttpBadInputTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = std::make_unique<FaultServer>(); }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override {
        session = OpenSession();
        connection = ConnectHttp(session.get(), server->port());
    }
    static std::unique_ptr<FaultServer> server;
    Handle session;
    Handle connection;
};
std::unique_ptr<FaultServer> HttpBadInputTest::server;

// The loop reuses one connection for every malformed response, so each failure must also leave
// that connection usable for the next request and for the final good one.
TEST_F(HttpBadInputTest, InvalidServerResponsesFailWith12152) {
    const char* objects[] = {
        "/x?badstatus=1",        "/x?closehead=1",  "/x?length=abc",
        "/x?length=-5",          "/x?length=12abc", "/x?length=99999999999999999999999",
        "/x?hugeheader=5000000", "/x?badheader=1",
    };
    for (const char* object : objects) {
        SCOPED_TRACE(object);
        Handle request = OpenRequest(connection.get(), object);
        // The clock bounds each failing send at ten seconds, so a response that never ends, or a
        // huge header, cannot turn into a hang that passes.
        const auto start = std::chrono::steady_clock::now();
        const CallResult sent = Send(request.get());
        EXPECT_FALSE(sent.ok);
        EXPECT_EQ(sent.error, ERROR_HTTP_INVALID_SERVER_RESPONSE);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        // A failed send must expose no partial headers: querying the raw head with a null buffer
        // fails with a handle-state error, not with a length.
        DWORD length = 0;
        EXPECT_FALSE(
            HttpQueryInfoA(request.get(), HTTP_QUERY_RAW_HEADERS_CRLF, nullptr, &length, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    }
    // The session is still fine for a good request.
    Handle good = OpenRequest(connection.get(), "/x?size=10");
    ASSERT_TRUE(Send(good.get()).ok);
    EXPECT_EQ(ReadAll(good.get()), PatternBytes(0, 10));
}

// A custom header of 60000 bytes must still be accepted, while the 5000000-byte one above must
// fail.
TEST_F(HttpBadInputTest, LargeButAcceptableHeaderIsRead) {
    Handle request = OpenRequest(connection.get(), "/x?size=10&hugeheader=60000");
    ASSERT_TRUE(Send(request.get()).ok);
    char name[] = "X-Huge";
    // HTTP_QUERY_CUSTOM reads the header name from the buffer and writes the value over it. The
    // 70000-byte buffer holds the name, terminator included since sizeof counts it, and has room
    // for the whole value. On success the length is 60000, without the terminator.
    std::string value(70000, '\0');
    std::memcpy(value.data(), name, sizeof(name));
    DWORD length = static_cast<DWORD>(value.size());
    ASSERT_TRUE(HttpQueryInfoA(request.get(), HTTP_QUERY_CUSTOM, value.data(), &length, nullptr));
    EXPECT_EQ(length, 60000u);
    EXPECT_EQ(ReadAll(request.get()), PatternBytes(0, 10));
}

TEST_F(HttpBadInputTest, BadArgumentsAndHandles) {
    // The access type 77 is not one of the INTERNET_OPEN_TYPE values. The next two calls, a proxy
    // type with an empty proxy name and the async flag, are only checked for failing, not for
    // their error.
    EXPECT_EQ(InternetOpenA("x", 77, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(InternetOpenA("x", INTERNET_OPEN_TYPE_PROXY, "", nullptr, 0), nullptr);
    EXPECT_EQ(InternetOpenA("x", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC),
              nullptr);

    // A 300-character name, a space, a user part, a slash and an empty name must each be refused.
    // Only a nonzero error is required, not a particular one.
    const std::string longHost(300, 'a');
    const std::string badHosts[] = {longHost, "host name", "user@host", "a/b", ""};
    for (const std::string& host : badHosts) {
        SCOPED_TRACE(host);
        EXPECT_EQ(InternetConnectA(session.get(), host.c_str(), 80, nullptr, nullptr,
                                   INTERNET_SERVICE_HTTP, 0, 0),
                  nullptr);
        EXPECT_NE(GetLastError(), ERROR_SUCCESS);
    }
    // Service number 42 is not INTERNET_SERVICE_HTTP, so the call must fail with
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(InternetConnectA(session.get(), "127.0.0.1", 80, nullptr, nullptr, 42, 0, 0),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // An object name with a line end would split the request.
    EXPECT_EQ(HttpOpenRequestA(connection.get(), "GET", "/a\r\nX-Evil: 1", nullptr, nullptr,
                               nullptr, 0, 0),
              nullptr);
    Handle request = OpenRequest(connection.get(), "/x?size=1");
    // A bare CR between two headers must make the whole call fail. A length of -1 tells the call
    // to measure the string itself.
    EXPECT_FALSE(HttpAddRequestHeadersA(request.get(), "X-A: 1\r\nX-B: 2\rX-C: 3",
                                        static_cast<DWORD>(-1), 0));
    EXPECT_FALSE(HttpAddRequestHeadersA(request.get(), nullptr, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Handles of the wrong kind, closed handles and values that never were handles.
    char buffer[16];
    DWORD read = 5;
    EXPECT_FALSE(InternetReadFile(session.get(), buffer, sizeof(buffer), &read));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    EXPECT_EQ(read, 0u);
    EXPECT_FALSE(InternetReadFile(request.get(), buffer, sizeof(buffer), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(InternetReadFile(request.get(), buffer, sizeof(buffer), &read));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE) << "read before send";
    // The raw value is copied before Close. After that, closing it again and sending on it must
    // both report ERROR_INVALID_HANDLE.
    HINTERNET stale = request.get();
    request.Close();
    EXPECT_FALSE(InternetCloseHandle(stale));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(HttpSendRequestA(stale, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(InternetReadFile(reinterpret_cast<HINTERNET>(0x1234), buffer, 1, &read));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(InternetCloseHandle(nullptr));
    // A request needs a connection handle, so opening one on the session handle fails with a type
    // error.
    EXPECT_EQ(HttpOpenRequestA(session.get(), "GET", "/", nullptr, nullptr, nullptr, 0, 0),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
}

TEST_F(HttpBadInputTest, OverlongObjectNameFailsCleanly) {
    // The object name is 2 MiB plus the slash. Either outcome is accepted: a response with status
    // 400 or higher, or a failed send with a WinINet error number.
    const std::string object = "/" + std::string(2 * 1024 * 1024, 'p');
    Handle request = OpenRequest(connection.get(), object);
    const CallResult sent = Send(request.get());
    if (sent.ok) {
        EXPECT_GE(QueryNumber(request.get(), HTTP_QUERY_STATUS_CODE), 400u);
    } else {
        EXPECT_GE(sent.error, INTERNET_ERROR_BASE);
    }
}

}  // namespace
}  // namespace clienttest
