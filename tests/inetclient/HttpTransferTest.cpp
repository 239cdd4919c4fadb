// Transfers: large and ranged bodies, connection reuse, redirects, server authentication and
// broken connections.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "ClientTestUtil.h"
#include "tests/support/TestServers.h"

namespace clienttest {
namespace {

using testsupport::FaultServer;
using testsupport::PatternBytes;
using testsupport::Sha256Hex;

class HttpTransferTest : public ::testing::Test {
  protected:
    // Unlike the other suites, each test gets a fresh FaultServer. That lets requestCount() and
    // connectionCount() be compared with absolute numbers.
    void SetUp() override {
        server = std::make_unique<FaultServer>();
        session = OpenSession();
        connection = ConnectHttp(session.get(), server->port());
    }
    std::unique_ptr<FaultServer> server;
    Handle session;
    Handle connection;
};

TEST_F(HttpTransferTest, LargeBodyInSmallAndLargeBlocks) {
    // The size is 6291579 bytes, not a multiple of either block: 8192-byte reads end with a
    // 123-byte tail, and 1000000-byte reads end with a 291579-byte tail. Only the SHA-256 of the
    // body is compared, so a mismatch does not print megabytes.
    constexpr DWORD Size = 6 * 1024 * 1024 + 123;
    const std::string expected = Sha256Hex(PatternBytes(0, Size));
    for (DWORD block : {8192u, 1000000u}) {
        Handle request = OpenRequest(connection.get(), "/big?size=" + std::to_string(Size));
        ASSERT_TRUE(Send(request.get()).ok);
        EXPECT_EQ(Sha256Hex(ReadAll(request.get(), block)), expected) << block;
    }
}

// This test uses a real nginx serving a file from a temporary directory instead of the
// FaultServer. It therefore needs no fixture, and it opens its own session and connection.
TEST(NginxTest, FactsAndSegmentsOfAStaticFile) {
    testsupport::TempDir root;
    constexpr std::uint64_t Size = 3 * 1024 * 1024 + 17;
    testsupport::WritePatternFile(root.path() / "setup.exe", Size);
    const timespec times[2] = {{1614834367, 0}, {1614834367, 0}};  // 2021-03-04 05:06:07 UTC
    utimensat(AT_FDCWD, (root.path() / "setup.exe").c_str(), times, 0);
    testsupport::NginxServer nginx(root.path());
    Handle session = OpenSession();
    Handle connection = ConnectHttp(session.get(), nginx.port());

    Handle facts = OpenRequest(connection.get(), "/setup.exe");
    ASSERT_TRUE(Send(facts.get()).ok);
    EXPECT_EQ(QueryNumber(facts.get(), HTTP_QUERY_STATUS_CODE), 200u);
    EXPECT_EQ(QueryNumber(facts.get(), HTTP_QUERY_CONTENT_LENGTH), Size);
    EXPECT_EQ(InternetSetFilePointer(facts.get(), 0, nullptr, FILE_END, 0), Size);
    SYSTEMTIME modified{};
    DWORD length = sizeof(modified);
    ASSERT_TRUE(HttpQueryInfoA(facts.get(), HTTP_QUERY_LAST_MODIFIED | HTTP_QUERY_FLAG_SYSTEMTIME,
                               &modified, &length, nullptr));
    EXPECT_EQ(modified.wYear, 2021);
    EXPECT_EQ(modified.wMonth, 3);
    EXPECT_EQ(modified.wDay, 4);
    EXPECT_EQ(modified.wDayOfWeek, 4);
    EXPECT_EQ(modified.wHour, 5);
    EXPECT_EQ(modified.wMinute, 6);
    EXPECT_EQ(modified.wSecond, 7);
    facts.Close();

    // Segments of the file, one after the other on the same session.
    constexpr std::uint64_t Segment = 1000000;
    std::string whole;
    // There are four ranges of 1000000 bytes starting at 0, 1000000, 2000000 and 3000000. The last
    // is clipped by min to end at byte 3145744, so it holds 145745 bytes. Joined in order, they
    // must hash like the whole file.
    for (std::uint64_t first = 0; first < Size; first += Segment) {
        const std::uint64_t last = std::min(first + Segment, Size) - 1;
        // RELOAD with KEEP_CONNECTION makes each part a fresh request on the same kept connection.
        Handle part = OpenRequest(connection.get(), "/setup.exe", "GET",
                                  INTERNET_FLAG_RELOAD | INTERNET_FLAG_KEEP_CONNECTION);
        const std::string range =
            "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last);
        ASSERT_TRUE(HttpAddRequestHeadersA(part.get(), range.c_str(),
                                           static_cast<DWORD>(range.size()),
                                           HTTP_ADDREQ_FLAG_ADD_IF_NEW));
        ASSERT_TRUE(Send(part.get()).ok);
        EXPECT_EQ(QueryNumber(part.get(), HTTP_QUERY_STATUS_CODE), 206u);
        whole += ReadAll(part.get(), 8192);
    }
    EXPECT_EQ(Sha256Hex(whole), Sha256Hex(PatternBytes(0, Size)));
}

TEST_F(HttpTransferTest, RangedReadsOfSegments) {
    struct Segment {
        const char* range;
        int status;
        std::uint64_t first, count;
        const char* contentRange;
    };
    const Segment segments[] = {
        {"bytes=70000-70099", 206, 70000, 100, "bytes 70000-70099/200000"},
        {"bytes=0-9999", 206, 0, 10000, "bytes 0-9999/200000"},
        {"bytes=199990-", 206, 199990, 10, "bytes 199990-199999/200000"},
    };
    for (const Segment& segment : segments) {
        SCOPED_TRACE(segment.range);
        Handle request = OpenRequest(connection.get(), "/seg?size=200000", "GET",
                                     INTERNET_FLAG_RELOAD | INTERNET_FLAG_KEEP_CONNECTION);
        const std::string header = std::string("Range: ") + segment.range;
        ASSERT_TRUE(HttpAddRequestHeadersA(request.get(), header.c_str(),
                                           static_cast<DWORD>(header.size()),
                                           HTTP_ADDREQ_FLAG_ADD_IF_NEW));
        ASSERT_TRUE(Send(request.get()).ok);
        EXPECT_EQ(QueryNumber(request.get(), HTTP_QUERY_STATUS_CODE),
                  static_cast<DWORD>(segment.status));
        EXPECT_EQ(QueryText(request.get(), HTTP_QUERY_CONTENT_RANGE).text, segment.contentRange);
        EXPECT_EQ(ReadAll(request.get(), 8192), PatternBytes(segment.first, segment.count));
    }
}

TEST_F(HttpTransferTest, SessionKeepsItsConnectionAlive) {
    // Each body is read to its end before the next request, which is what lets the connection be
    // reused.
    for (int i = 0; i < 3; ++i) {
        Handle request = OpenRequest(connection.get(), "/k?size=5000", "GET",
                                     INTERNET_FLAG_RELOAD | INTERNET_FLAG_KEEP_CONNECTION);
        ASSERT_TRUE(Send(request.get()).ok);
        EXPECT_EQ(ReadAll(request.get()).size(), 5000u);
    }
    // A request closed after its head only, like a facts request, with a small body.
    {
        Handle request = OpenRequest(connection.get(), "/k?size=100");
        ASSERT_TRUE(Send(request.get()).ok);
    }
    // A large body read nearly to its end: the short rest is drained, not the connection lost.
    {
        Handle request = OpenRequest(connection.get(), "/k?size=200000");
        ASSERT_TRUE(Send(request.get()).ok);
        std::string bytes(190000, '\0');
        // read is added to total after each call. ASSERT_GT stops the loop if a read returns 0
        // before 190000 bytes, instead of looping forever.
        for (DWORD total = 0, read = 0; total < bytes.size(); total += read) {
            ASSERT_TRUE(InternetReadFile(request.get(), bytes.data() + total,
                                         static_cast<DWORD>(bytes.size()) - total, &read));
            ASSERT_GT(read, 0u);
        }
    }
    Handle last = OpenRequest(connection.get(), "/k?size=10");
    ASSERT_TRUE(Send(last.get()).ok);
    EXPECT_EQ(ReadAll(last.get()).size(), 10u);
    // Six requests: three in the loop, the unread one, the nearly read one and this last one. All
    // went over a single connection.
    EXPECT_EQ(server->requestCount(), 6);
    EXPECT_EQ(server->connectionCount(), 1);

    // Another session has connections of its own.
    Handle other = OpenSession();
    Handle otherConnection = ConnectHttp(other.get(), server->port());
    Handle request = OpenRequest(otherConnection.get(), "/k?size=1");
    ASSERT_TRUE(Send(request.get()).ok);
    // The second session cannot borrow the first one's connection, so the server sees a second
    // connection.
    EXPECT_EQ(server->connectionCount(), 2);
}

TEST_F(HttpTransferTest, RedirectsAreFollowedUpToTen) {
    // Ten redirects are still followed: the original request plus ten hops makes the 11 requests
    // counted below.
    Handle request = OpenRequest(connection.get(), "/chain?size=321&redirects=10");
    ASSERT_TRUE(Send(request.get()).ok);
    EXPECT_EQ(QueryNumber(request.get(), HTTP_QUERY_STATUS_CODE), 200u);
    EXPECT_EQ(QueryNumber(request.get(), HTTP_QUERY_CONTENT_LENGTH), 321u);
    EXPECT_EQ(ReadAll(request.get()), PatternBytes(0, 321));
    EXPECT_EQ(server->requestCount(), 11);

    // A relative Location is resolved against the current server. The last request line on the
    // server must be the new path.
    Handle relative = OpenRequest(connection.get(), "/from?redirect=" + Encode("/to?size=7"));
    ASSERT_TRUE(Send(relative.get()).ok);
    EXPECT_EQ(ReadAll(relative.get()), PatternBytes(0, 7));
    EXPECT_EQ(server->requestHead(server->requestCount() - 1).rfind("GET /to?size=7 ", 0), 0u);

    // With NO_AUTO_REDIRECT the 302 itself is the response, and its Location stays readable.
    Handle kept = OpenRequest(connection.get(), "/from?redirect=" + Encode("/to?size=7"), "GET",
                              INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_AUTO_REDIRECT);
    ASSERT_TRUE(Send(kept.get()).ok);
    EXPECT_EQ(QueryNumber(kept.get(), HTTP_QUERY_STATUS_CODE), 302u);
    EXPECT_EQ(QueryText(kept.get(), HTTP_QUERY_LOCATION).text, "/to?size=7");
}

TEST_F(HttpTransferTest, RedirectsBeyondTheLimitOrToOtherSchemesFail) {
    // Eleven hops exceed the limit. The other three send a Location with a scheme other than HTTP
    // or with an unparsable host. All must fail with ERROR_HTTP_REDIRECT_FAILED.
    const std::string objects[] = {
        "/chain?redirects=11",
        "/x?redirect=" + Encode("file:///etc/passwd"),
        "/x?redirect=" + Encode("gopher://127.0.0.1/"),
        "/x?redirect=" + Encode("http://[bad"),
    };
    for (const std::string& object : objects) {
        SCOPED_TRACE(object);
        Handle request = OpenRequest(connection.get(), object);
        const CallResult sent = Send(request.get());
        EXPECT_FALSE(sent.ok);
        EXPECT_EQ(sent.error, ERROR_HTTP_REDIRECT_FAILED);
        // The count starts at 1 so that a failed read must visibly reset it to 0.
        DWORD read = 1;
        char byte;
        EXPECT_FALSE(InternetReadFile(request.get(), &byte, 1, &read));
        EXPECT_EQ(read, 0u);
    }
}

TEST_F(HttpTransferTest, ServerCredentialsFromOptionsOrConnection) {
    const std::string object = "/secret?size=50&auth=" + Encode("user:p4ss");
    // The first send gets a 401 with a Basic challenge. Credentials are then set on the same
    // request handle, and resending it gets 200. InternetQueryOptionA then returns the stored user
    // name.
    Handle request = OpenRequest(connection.get(), object);
    ASSERT_TRUE(Send(request.get()).ok);
    EXPECT_EQ(QueryNumber(request.get(), HTTP_QUERY_STATUS_CODE), 401u);
    EXPECT_NE(QueryText(request.get(), HTTP_QUERY_WWW_AUTHENTICATE).text.find("Basic"),
              std::string::npos);
    ASSERT_TRUE(
        InternetSetOptionA(request.get(), INTERNET_OPTION_USERNAME, const_cast<char*>("user"), 4));
    ASSERT_TRUE(
        InternetSetOptionA(request.get(), INTERNET_OPTION_PASSWORD, const_cast<char*>("p4ss"), 4));
    ASSERT_TRUE(Send(request.get()).ok);
    EXPECT_EQ(QueryNumber(request.get(), HTTP_QUERY_STATUS_CODE), 200u);
    EXPECT_EQ(ReadAll(request.get()), PatternBytes(0, 50));
    char name[16];
    DWORD length = sizeof(name);
    ASSERT_TRUE(InternetQueryOptionA(request.get(), INTERNET_OPTION_USERNAME, name, &length));
    EXPECT_STREQ(name, "user");

    // Credentials passed to InternetConnectA answer the challenge without options on the request.
    // A wrong password still gives a successful send carrying a 401.
    Handle withUser(InternetConnectA(session.get(), "127.0.0.1", server->port(), "user", "p4ss",
                                     INTERNET_SERVICE_HTTP, 0, 0));
    Handle second = OpenRequest(withUser.get(), object);
    ASSERT_TRUE(Send(second.get()).ok);
    EXPECT_EQ(QueryNumber(second.get(), HTTP_QUERY_STATUS_CODE), 200u);

    Handle wrong(InternetConnectA(session.get(), "127.0.0.1", server->port(), "user", "nope",
                                  INTERNET_SERVICE_HTTP, 0, 0));
    Handle third = OpenRequest(wrong.get(), object);
    ASSERT_TRUE(Send(third.get()).ok);
    EXPECT_EQ(QueryNumber(third.get(), HTTP_QUERY_STATUS_CODE), 401u);
}

TEST_F(HttpTransferTest, BrokenAndSlowBodies) {
    Handle dropped = OpenRequest(connection.get(), "/d?size=100000&drop=30000");
    ASSERT_TRUE(Send(dropped.get()).ok);
    std::string body;
    char buffer[4096];
    DWORD read = 0;
    // The loop stops at the first failed read or at a zero-byte read. The checks below require the
    // stop to be an aborted connection after exactly the 30000 bytes that arrived.
    while (InternetReadFile(dropped.get(), buffer, sizeof(buffer), &read) && read > 0) {
        body.append(buffer, read);
    }
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_CONNECTION_ABORTED);
    EXPECT_EQ(body, PatternBytes(0, 30000));
    // The failure stays: no read of the broken body succeeds any more.
    EXPECT_FALSE(InternetReadFile(dropped.get(), buffer, sizeof(buffer), &read));

    Handle extra = OpenRequest(connection.get(), "/e?size=500&extra=300");
    ASSERT_TRUE(Send(extra.get()).ok);
    // Reading must give exactly the 500 pattern bytes, with nothing more appended to the body.
    EXPECT_EQ(ReadAll(extra.get()), PatternBytes(0, 500));

    Handle slow = OpenRequest(connection.get(), "/s?size=5000&stall=300&trickle=20");
    ASSERT_TRUE(Send(slow.get()).ok);
    // A stall before the body and slow delivery must not end the read early. The whole 5000 bytes
    // still arrive in 2000-byte blocks.
    EXPECT_EQ(ReadAll(slow.get(), 2000), PatternBytes(0, 5000));

    Handle untilClose = OpenRequest(connection.get(), "/u?size=7000&nolength=1");
    ASSERT_TRUE(Send(untilClose.get()).ok);
    // With nolength the body is read until the connection closes, and all 7000 bytes must arrive.
    EXPECT_EQ(ReadAll(untilClose.get()), PatternBytes(0, 7000));
}

TEST_F(HttpTransferTest, AReadHandsOverWhatHasArrivedWithoutFillingItsBuffer) {
    // One KiB every 500 ms: a read that waited to fill its buffer would take the whole body.
    constexpr DWORD Size = 3072;
    Handle slow = OpenRequest(connection.get(), "/t?size=" + std::to_string(Size) + "&trickle=500");
    ASSERT_TRUE(Send(slow.get()).ok);
    char buffer[8192];
    DWORD read = 0;
    // The first read must return something, but less than the full 3072 bytes. The rest, read
    // afterwards, must complete the pattern in order.
    ASSERT_TRUE(InternetReadFile(slow.get(), buffer, sizeof(buffer), &read));
    EXPECT_GT(read, 0u);
    EXPECT_LT(read, Size);
    EXPECT_EQ(std::string(buffer, read) + ReadAll(slow.get()), PatternBytes(0, Size));
}

TEST_F(HttpTransferTest, RefusedConnectionFails) {
    const std::uint16_t port = server->port();
    // Destroying the server frees its port, so nothing listens there. The connection handle is
    // still created, and the refusal only shows when the request is sent.
    server.reset();
    Handle live = ConnectHttp(session.get(), port);
    Handle again = OpenRequest(live.get(), "/x");
    const CallResult sent = Send(again.get());
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.error, ERROR_INTERNET_CANNOT_CONNECT);
}

}  // namespace
}  // namespace clienttest
