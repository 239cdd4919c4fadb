// Status, headers and the queries of a received response.
#include <cstring>
#include <memory>

#include "ClientTestUtil.h"
#include "tests/support/TestServers.h"

namespace clienttest {
namespace {

using testsupport::FaultServer;
using testsupport::PatternBytes;

// The server lives for the whole suite, so its request count keeps growing across tests. Tests
// therefore read the last request with requestCount() - 1, never a fixed index.
class HttpResponseTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = std::make_unique<FaultServer>(); }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override {
        session = OpenSession();
        connection = ConnectHttp(session.get(), server->port());
    }
    // Get uses EXPECT rather than ASSERT, so a failed send is reported but the handle is still
    // returned. The caller's later queries then fail on their own.
    Handle Get(const std::string& object, const std::string& headers = "") {
        Handle request = OpenRequest(connection.get(), object);
        const CallResult sent = Send(request.get(), headers);
        EXPECT_TRUE(sent.ok) << object << ": send failed with " << sent.error;
        return request;
    }

    static std::unique_ptr<FaultServer> server;
    Handle session;
    Handle connection;
};
std::unique_ptr<FaultServer> HttpResponseTest::server;

TEST_F(HttpResponseTest, StatusHeadersAndBodyOfAGet) {
    Handle request =
        Get("/file.bin?size=5000&disposition=" + Encode("attachment; filename=\"a b.exe\""));
    EXPECT_EQ(QueryNumber(request.get(), HTTP_QUERY_STATUS_CODE), 200u);
    EXPECT_EQ(QueryText(request.get(), HTTP_QUERY_STATUS_CODE).text, "200");
    EXPECT_EQ(QueryText(request.get(), HTTP_QUERY_STATUS_TEXT).text, "OK");
    EXPECT_EQ(QueryText(request.get(), HTTP_QUERY_VERSION).text, "HTTP/1.1");
    EXPECT_EQ(QueryNumber(request.get(), HTTP_QUERY_CONTENT_LENGTH), 5000u);
    EXPECT_EQ(QueryText(request.get(), HTTP_QUERY_CONTENT_TYPE).text, "application/octet-stream");
    EXPECT_EQ(QueryText(request.get(), HTTP_QUERY_ACCEPT_RANGES).text, "bytes");
    EXPECT_EQ(QueryText(request.get(), HTTP_QUERY_CONTENT_DISPOSITION).text,
              "attachment; filename=\"a b.exe\"");
    // A header absent from the response gives ERROR_HTTP_HEADER_NOT_FOUND, not an empty string.
    const TextQuery missing = QueryText(request.get(), HTTP_QUERY_CONTENT_ENCODING);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, ERROR_HTTP_HEADER_NOT_FOUND);

    const std::string raw = QueryText(request.get(), HTTP_QUERY_RAW_HEADERS_CRLF).text;
    // rfind with position 0 tests for a prefix, so the raw head must begin with the status line.
    // The check two lines on requires it to end with the blank line.
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
    EXPECT_NE(raw.find("\r\nContent-Length: 5000\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n");
    EXPECT_EQ(raw.find('\n', 0), raw.find("\r\n") + 1) << "every line ends with CR LF";

    EXPECT_EQ(ReadAll(request.get()), PatternBytes(0, 5000));
    const std::string sent = server->requestHead(server->requestCount() - 1);
    // The head the server received must carry the session's user agent.
    EXPECT_NE(sent.find("User-Agent: inetclient-tests\r\n"), std::string::npos) << sent;
}

TEST_F(HttpResponseTest, ErrorStatusIsAResponseWithABody) {
    // A 404 is still a successful send: the status, its reason text and the error body are all
    // readable.
    Handle request = Get("/missing?status=404");
    EXPECT_EQ(QueryNumber(request.get(), HTTP_QUERY_STATUS_CODE), 404u);
    EXPECT_EQ(QueryText(request.get(), HTTP_QUERY_STATUS_TEXT).text, "Not Found");
    EXPECT_EQ(ReadAll(request.get()), "status 404\n");
}

TEST_F(HttpResponseTest, BufferRules) {
    Handle unsent = OpenRequest(connection.get(), "/file.bin");
    DWORD length = 100;
    char text[100];
    // Status queries before sending fail with a handle-state error, even with a large enough
    // buffer.
    EXPECT_FALSE(HttpQueryInfoA(unsent.get(), HTTP_QUERY_STATUS_CODE, text, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);

    Handle request = Get("/file.bin?size=10");
    // Too small a text buffer: the needed length, zero included; nothing written past the end.
    char small[8];
    std::memset(small, 'x', sizeof(small));
    // Only 4 of the 8 bytes are offered. The call must report 25 bytes needed (24 characters plus
    // the terminator), and small[4] must still hold 'x' to show nothing was written past the
    // length given.
    length = 4;
    EXPECT_FALSE(HttpQueryInfoA(request.get(), HTTP_QUERY_CONTENT_TYPE, small, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, std::strlen("application/octet-stream") + 1);
    EXPECT_EQ(small[4], 'x');
    // A buffer of exactly the needed size.
    std::string exact(length, '\0');
    EXPECT_TRUE(
        HttpQueryInfoA(request.get(), HTTP_QUERY_CONTENT_TYPE, exact.data(), &length, nullptr));
    EXPECT_EQ(length, exact.size() - 1);
    EXPECT_STREQ(exact.c_str(), "application/octet-stream");

    // Numbers and times need their whole size.
    DWORD number = 0;
    // With HTTP_QUERY_FLAG_NUMBER the result is a 4-byte DWORD. Offering 2 bytes fails and reports
    // 4.
    length = 2;
    EXPECT_FALSE(HttpQueryInfoA(request.get(), HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER,
                                &number, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 4u);
    SYSTEMTIME time{};
    // A SYSTEMTIME result needs the whole structure, so 8 bytes fail and the needed size comes
    // back.
    length = 8;
    EXPECT_FALSE(HttpQueryInfoA(request.get(), HTTP_QUERY_DATE | HTTP_QUERY_FLAG_SYSTEMTIME, &time,
                                &length, nullptr));
    EXPECT_EQ(length, sizeof(SYSTEMTIME));
    // A value that is not a number cannot be read as one.
    length = sizeof(number);
    // A text value such as the content type cannot be read as a number; only the failure is
    // checked.
    EXPECT_FALSE(HttpQueryInfoA(request.get(), HTTP_QUERY_CONTENT_TYPE | HTTP_QUERY_FLAG_NUMBER,
                                &number, &length, nullptr));
    // A null length pointer is a parameter error, even on a sent request.
    EXPECT_FALSE(HttpQueryInfoA(request.get(), HTTP_QUERY_STATUS_CODE, text, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(HttpResponseTest, RepeatedHeadersByIndexAndCustomNames) {
    Handle request = Get("/c?size=1&setcookie=" + Encode("a=1") + "&setcookie=" + Encode("b=2"));
    // The index is both input and output. It starts at 0, becomes 1 after the first Set-Cookie and
    // selects "b=2" next. The third call has no third header and gets ERROR_HTTP_HEADER_NOT_FOUND.
    DWORD index = 0;
    char value[64];
    DWORD length = sizeof(value);
    ASSERT_TRUE(HttpQueryInfoA(request.get(), HTTP_QUERY_SET_COOKIE, value, &length, &index));
    EXPECT_STREQ(value, "a=1");
    EXPECT_EQ(index, 1u);
    length = sizeof(value);
    ASSERT_TRUE(HttpQueryInfoA(request.get(), HTTP_QUERY_SET_COOKIE, value, &length, &index));
    EXPECT_STREQ(value, "b=2");
    length = sizeof(value);
    EXPECT_FALSE(HttpQueryInfoA(request.get(), HTTP_QUERY_SET_COOKIE, value, &length, &index));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);

    // Custom names match regardless of case, so "content-TYPE" finds Content-Type. The value then
    // overwrites the name in the same buffer.
    std::strcpy(value, "content-TYPE");
    length = sizeof(value);
    ASSERT_TRUE(HttpQueryInfoA(request.get(), HTTP_QUERY_CUSTOM, value, &length, nullptr));
    EXPECT_STREQ(value, "application/octet-stream");
}

// For cases with valid false, the numeric fields stay zero and are never compared.
struct DateCase {
    const char* text;
    bool valid;
    WORD year, month, day, dayOfWeek, hour, minute, second;
};

TEST_F(HttpResponseTest, DatesInEveryHttpFormat) {
    // The first three valid cases give one instant in the three HTTP date formats: the RFC 1123
    // form, the RFC 850 form with its two-digit year, and the asctime form. All must give the same
    // fields. The invalid cases are an impossible day, an hour of 25, a word and an empty value.
    const DateCase cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 1994, 11, 6, 0, 8, 49, 37},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, 1994, 11, 6, 0, 8, 49, 37},
        {"Sun Nov  6 08:49:37 1994", true, 1994, 11, 6, 0, 8, 49, 37},
        {"Tue, 29 Feb 2028 23:59:59 GMT", true, 2028, 2, 29, 2, 23, 59, 59},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 1970, 1, 1, 4, 0, 0, 0},
        {"Fri, 31 Feb 2025 10:00:00 GMT", false, 0, 0, 0, 0, 0, 0, 0},
        {"Sun, 06 Nov 1994 25:49:37 GMT", false, 0, 0, 0, 0, 0, 0, 0},
        {"yesterday", false, 0, 0, 0, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.text);
        Handle request = Get("/d?size=0&lastmodified=" + Encode(c.text));
        SYSTEMTIME time{};
        DWORD length = sizeof(time);
        const BOOL ok =
            HttpQueryInfoA(request.get(), HTTP_QUERY_LAST_MODIFIED | HTTP_QUERY_FLAG_SYSTEMTIME,
                           &time, &length, nullptr);
        EXPECT_EQ(ok != FALSE, c.valid) << GetLastError();
        // Fields are compared only when the date should and did parse. A failed call has already
        // been reported by the line above.
        if (!c.valid || !ok) continue;
        EXPECT_EQ(time.wYear, c.year);
        EXPECT_EQ(time.wMonth, c.month);
        EXPECT_EQ(time.wDay, c.day);
        // SYSTEMTIME counts weekdays from Sunday as 0, so 4 is Thursday and 2 is Tuesday.
        EXPECT_EQ(time.wDayOfWeek, c.dayOfWeek);
        EXPECT_EQ(time.wHour, c.hour);
        EXPECT_EQ(time.wMinute, c.minute);
        EXPECT_EQ(time.wSecond, c.second);
        EXPECT_EQ(time.wMilliseconds, 0);
    }
}

TEST_F(HttpResponseTest, FileEndIsASizeQueryThatKeepsTheBody) {
    Handle ranged = Get("/f?size=3000");
    // FILE_END with offset 0 returns the body size without moving the read position. FILE_CURRENT
    // still gives 0, the read gets all 3000 bytes in blocks of 1000, and only then is the position
    // 3000.
    EXPECT_EQ(InternetSetFilePointer(ranged.get(), 0, nullptr, FILE_END, 0), 3000u);
    EXPECT_EQ(InternetSetFilePointer(ranged.get(), 0, nullptr, FILE_CURRENT, 0), 0u);
    EXPECT_EQ(ReadAll(ranged.get(), 1000), PatternBytes(0, 3000));
    EXPECT_EQ(InternetSetFilePointer(ranged.get(), 0, nullptr, FILE_CURRENT, 0), 3000u);

    // The size of the whole resource also behind a partial answer.
    Handle partial = Get("/f?size=3000", "Range: bytes=100-199\r\n");
    EXPECT_EQ(QueryNumber(partial.get(), HTTP_QUERY_STATUS_CODE), 206u);
    EXPECT_EQ(InternetSetFilePointer(partial.get(), 0, nullptr, FILE_END, 0), 3000u);
    EXPECT_EQ(ReadAll(partial.get()), PatternBytes(100, 100));

    // For these two responses the size query must fail with INVALID_SET_FILE_POINTER, but the
    // failure must not disturb reading the full body.
    for (const char* object : {"/f?size=3000&ranges=0", "/f?size=3000&nolength=1"}) {
        SCOPED_TRACE(object);
        Handle request = Get(object);
        EXPECT_EQ(InternetSetFilePointer(request.get(), 0, nullptr, FILE_END, 0),
                  INVALID_SET_FILE_POINTER);
        EXPECT_EQ(ReadAll(request.get()), PatternBytes(0, 3000));
    }
}

TEST_F(HttpResponseTest, BodyArrivesAsSentWithoutDecoding) {
    Handle request = Get("/g?size=20000&gzip=1");
    EXPECT_EQ(QueryText(request.get(), HTTP_QUERY_CONTENT_ENCODING).text, "gzip");
    const std::string body = ReadAll(request.get());
    EXPECT_EQ(body.size(), QueryNumber(request.get(), HTTP_QUERY_CONTENT_LENGTH));
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(body[0]), 0x1F);
    EXPECT_EQ(static_cast<unsigned char>(body[1]), 0x8B);
    const std::string sent = server->requestHead(server->requestCount() - 1);
    EXPECT_EQ(sent.find("Accept-Encoding"), std::string::npos) << sent;
}

TEST_F(HttpResponseTest, HeadAndDeleteVerbs) {
    Handle head = OpenRequest(connection.get(), "/h?size=777", "HEAD");
    ASSERT_TRUE(Send(head.get()).ok);
    // A HEAD response reports the size through Content-Length but has no body, so reading it gives
    // an empty string.
    EXPECT_EQ(QueryNumber(head.get(), HTTP_QUERY_CONTENT_LENGTH), 777u);
    EXPECT_EQ(ReadAll(head.get()), "");

    Handle remove = OpenRequest(connection.get(), "/h?status=204", "DELETE");
    ASSERT_TRUE(Send(remove.get()).ok);
    EXPECT_EQ(QueryNumber(remove.get(), HTTP_QUERY_STATUS_CODE), 204u);
    // The prefix check confirms the verb reached the request line unchanged.
    EXPECT_EQ(
        server->requestHead(server->requestCount() - 1).rfind("DELETE /h?status=204 HTTP/1.1", 0),
        0u);
}

TEST_F(HttpResponseTest, RequestHeadersWithTheirModifiers) {
    Handle request = OpenRequest(connection.get(), "/r?size=1");
    // ADD_IF_NEW with a CRLF-separated list adds both headers. Adding "x-one" again fails because
    // names compare without regard to case, and REPLACE then changes X-Two to 22.
    ASSERT_TRUE(HttpAddRequestHeadersA(request.get(), "X-One: 1\r\nX-Two: 2\r\n",
                                       static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD_IF_NEW));
    EXPECT_FALSE(HttpAddRequestHeadersA(request.get(), "x-one: again", static_cast<DWORD>(-1),
                                        HTTP_ADDREQ_FLAG_ADD_IF_NEW));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_ALREADY_EXISTS);
    ASSERT_TRUE(HttpAddRequestHeadersA(request.get(), "X-Two: 22", static_cast<DWORD>(-1),
                                       HTTP_ADDREQ_FLAG_REPLACE));
    // 16 is the exact length of "Range: bytes=0-0", so an explicit length works like -1. This
    // range is why the response is 206.
    ASSERT_TRUE(
        HttpAddRequestHeadersA(request.get(), "Range: bytes=0-0", 16, HTTP_ADDREQ_FLAG_ADD_IF_NEW));
    // A line without a colon is not a header and is refused.
    EXPECT_FALSE(HttpAddRequestHeadersA(request.get(), "no colon here", static_cast<DWORD>(-1), 0));
    ASSERT_TRUE(Send(request.get()).ok);
    const std::string sent = server->requestHead(server->requestCount() - 1);
    EXPECT_NE(sent.find("X-One: 1\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("X-Two: 22\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("again"), std::string::npos) << sent;
    EXPECT_EQ(QueryNumber(request.get(), HTTP_QUERY_STATUS_CODE), 206u);

    char value[16];
    DWORD length = sizeof(value);
    // HTTP_QUERY_FLAG_REQUEST_HEADERS reads the headers this request sent, not the response.
    // strcpy returns its destination, so the name is written and passed in one step.
    ASSERT_TRUE(HttpQueryInfoA(request.get(), HTTP_QUERY_CUSTOM | HTTP_QUERY_FLAG_REQUEST_HEADERS,
                               std::strcpy(value, "X-Two"), &length, nullptr));
    EXPECT_STREQ(value, "22");
}

}  // namespace
}  // namespace clienttest
