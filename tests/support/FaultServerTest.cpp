#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <vector>

#include "tests/support/TestClients.h"
#include "tests/support/TestServers.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

std::string Gunzip(const std::string& packed) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    std::string plain;
    int result = Z_OK;
    while (result == Z_OK) {
        char buffer[65536];
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        plain.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    EXPECT_EQ(result, Z_STREAM_END);
    return plain;
}

// One server for the cases that do not look at the counters.
class FaultServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = std::make_unique<FaultServer>(); }
    static void TearDownTestSuite() { server.reset(); }
    static RawResponse Get(const std::string& target, const std::string& moreHeaders = "") {
        return RawGet(server->port(), target, moreHeaders);
    }
    static std::unique_ptr<FaultServer> server;
};
std::unique_ptr<FaultServer> FaultServerTest::server;

TEST_F(FaultServerTest, ServesThePatternWithRangesAndKeepsTheConnection) {
    RawConnection connection(server->port());
    connection.sendGet("/file.bin");
    RawResponse whole = connection.readResponse();
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers["content-length"], "1000");
    EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
    EXPECT_EQ(whole.body, PatternBytes(0, 1000));
    EXPECT_FALSE(whole.closed);

    connection.sendGet("/file.bin?size=200000", "Range: bytes=70000-70099\r\n");
    RawResponse part = connection.readResponse();
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.headers["content-range"], "bytes 70000-70099/200000");
    EXPECT_EQ(part.body, PatternBytes(70000, 100));

    connection.sendGet("/file.bin?size=200000", "Range: bytes=199990-\r\n");
    EXPECT_EQ(connection.readResponse().body, PatternBytes(199990, 10));

    connection.send("HEAD /file.bin?size=5 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    RawResponse head = connection.readResponse(true);
    EXPECT_EQ(head.headers["content-length"], "5");
    EXPECT_EQ(head.body, "");

    // A request body is skipped, and the connection goes on behind it.
    connection.send(
        "POST /file.bin?size=3 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nabcd");
    EXPECT_EQ(connection.readResponse().body, PatternBytes(0, 3));
    EXPECT_FALSE(connection.closedByServer(milliseconds(100)));
}

TEST_F(FaultServerTest, RangeCases) {
    struct Case {
        std::string query, range;
        int status;
        std::string contentRange, acceptRanges;
        std::uint64_t bodyFirst, bodySize;
    } cases[] = {
        {"size=100", "bytes=10-19", 206, "bytes 10-19/100", "bytes", 10, 10},
        {"size=100", "bytes=-30", 206, "bytes 70-99/100", "bytes", 70, 30},
        {"size=100", "bytes=90-500", 206, "bytes 90-99/100", "bytes", 90, 10},
        {"size=100", "bytes=100-", 416, "bytes */100", "", 0, 0},
        {"size=100", "bytes=0-9,20-29", 200, "", "bytes", 0, 100},
        {"size=100", "lines=0-9", 200, "", "bytes", 0, 100},
        {"size=100&ranges=0", "bytes=10-19", 200, "", "", 0, 100},
        {"size=100&contentrange=bytes%205-9%2F20", "", 206, "bytes 5-9/20", "bytes", 0, 100},
        // A server that claims ranges and then sends everything.
        {"size=100&ranges=lie", "bytes=10-19", 200, "", "bytes", 0, 100},
        // A server that caps each answer: the Content-Range says how much really comes.
        {"size=1000&cap=100", "bytes=200-", 206, "bytes 200-299/1000", "bytes", 200, 100},
        {"size=1000&cap=100", "bytes=950-", 206, "bytes 950-999/1000", "bytes", 950, 50},
        {"size=1000&cap=100", "", 200, "", "bytes", 0, 1000},
        // A server that answers a plain GET with a part.
        {"size=1000&rangeless206=300", "", 206, "bytes 0-299/1000", "bytes", 0, 300},
        {"size=1000&rangeless206=300", "bytes=500-599", 206, "bytes 500-599/1000", "bytes", 500,
         100},
        {"size=100&rangeless206=300", "", 206, "bytes 0-99/100", "bytes", 0, 100},
        {"size=1000&rangeless206=300&cap=50", "", 206, "bytes 0-49/1000", "bytes", 0, 50},
        {"size=1000&rangeless206=300&ranges=0", "", 206, "bytes 0-299/1000", "", 0, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + " / " + c.range);
        RawResponse response =
            Get("/r?" + c.query, c.range.empty() ? "" : "Range: " + c.range + "\r\n");
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers["content-range"], c.contentRange);
        EXPECT_EQ(response.headers["accept-ranges"], c.acceptRanges);
        if (c.status != 416) {
            EXPECT_EQ(response.headers["content-length"], std::to_string(c.bodySize));
            EXPECT_EQ(response.body, PatternBytes(c.bodyFirst, c.bodySize));
        }
    }
}

TEST_F(FaultServerTest, VersionsCarryTheirValidators) {
    struct Case {
        std::string query, etag, lastModified;
        std::uint64_t version;
    } cases[] = {
        {"version=1&validators=1", "\"v1-300\"", "Tue, 03 Mar 2026 10:00:00 GMT", 1},
        {"validators=weak", "W/\"v0-300\"", "Mon, 02 Mar 2026 10:00:00 GMT", 0},
        {"version=2&validators=date", "", "Wed, 04 Mar 2026 10:00:00 GMT", 2},
        {"version=3&validators=etag", "\"v3-300\"", "", 3},
        {"version=1", "", "", 1},
        // The bytes repeat every 256 versions; the validators do not.
        {"version=256&validators=1", "\"v256-300\"", "Fri, 13 Nov 2026 10:00:00 GMT", 256},
        {"version=1&validators=1&lastmodified=yesterday", "\"v1-300\"", "yesterday", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        RawResponse response = Get("/v?size=300&" + c.query);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.headers["etag"], c.etag);
        EXPECT_EQ(response.headers["last-modified"], c.lastModified);
        EXPECT_EQ(response.body, VersionBytes(c.version, 0, 300));
    }
    // Neighbouring versions share no byte, and gzip packs the version served.
    const std::string first = VersionBytes(1, 0, 64256), second = VersionBytes(2, 0, 64256);
    for (std::size_t i = 0; i < first.size(); ++i) ASSERT_NE(first[i], second[i]) << i;
    EXPECT_EQ(Gunzip(Get("/v?size=50000&version=2&gzip=1").body), VersionBytes(2, 0, 50000));
    EXPECT_EQ(Get("/v?validators=strong").body, "bad value for validators\n");
}

TEST_F(FaultServerTest, IfRangeGetsThePartOnlyForTheVersionServedNow) {
    struct Case {
        std::string query, ifRange;
        bool part;
    } cases[] = {
        {"validators=1", "\"v1-100\"", true},
        {"validators=1", "Tue, 03 Mar 2026 10:00:00 GMT", true},
        {"validators=date", "Tue, 03 Mar 2026 10:00:00 GMT", true},
        {"validators=etag", "\"v1-100\"", true},
        {"lastmodified=yesterday", "yesterday", true},
        {"validators=1", "\"v0-100\"", false},
        {"validators=1", "Mon, 02 Mar 2026 10:00:00 GMT", false},
        {"validators=1", "W/\"v1-100\"", false},
        {"validators=weak", "\"v1-100\"", false},
        {"validators=weak", "W/\"v1-100\"", false},
        {"validators=etag", "Tue, 03 Mar 2026 10:00:00 GMT", false},
        {"validators=date", "\"v1-100\"", false},
        {"", "\"v1-100\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + " / " + c.ifRange);
        RawResponse response = Get("/i?size=100&version=1&" + c.query,
                                   "Range: bytes=10-19\r\nIf-Range: " + c.ifRange + "\r\n");
        EXPECT_EQ(response.status, c.part ? 206 : 200);
        EXPECT_EQ(response.body, c.part ? VersionBytes(1, 10, 10) : VersionBytes(1, 0, 100));
    }
    // A stale If-Range drops the range altogether, also one past the end.
    EXPECT_EQ(
        Get("/i?size=100&validators=1", "Range: bytes=500-\r\nIf-Range: \"v9-100\"\r\n").status,
        200);
}

TEST_F(FaultServerTest, LiteralHeaders) {
    struct Case {
        std::string query, header, value;
    } cases[] = {
        {"length=abc", "content-length", "abc"},
        {"length=-5", "content-length", "-5"},
        {"lastmodified=Sun,%2006%20Nov%201994%2008:49:37%20GMT", "last-modified",
         "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"date=Sunday,%2006-Nov-94%2008:49:37%20GMT", "date", "Sunday, 06-Nov-94 08:49:37 GMT"},
        {"disposition=attachment;%20filename=%22a%20b.exe%22", "content-disposition",
         "attachment; filename=\"a b.exe\""},
        {"ctype=text/plain", "content-type", "text/plain"},
        {"setcookie=id=42;%20Path=/", "set-cookie", "id=42; Path=/"},
        {"status=404", "content-length", "11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        RawConnection connection(server->port());
        connection.sendGet("/h?" + c.query + "&keepalive=0");
        EXPECT_EQ(connection.readResponse().headers[c.header], c.value);
    }
    // An empty ctype means no Content-Type line at all.
    EXPECT_EQ(Get("/h?ctype=").head.find("Content-Type"), std::string::npos);
}

TEST_F(FaultServerTest, StatusRedirectAndCookieLines) {
    RawResponse notFound = Get("/x?status=404");
    EXPECT_EQ(notFound.status, 404);
    EXPECT_EQ(notFound.body, "status 404\n");

    RawResponse moved = Get("/x?redirect=http%3A%2F%2F127.0.0.1%3A9%2Fy%3Fa%3D1");
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.headers["location"], "http://127.0.0.1:9/y?a=1");

    RawResponse cookies = Get("/x?setcookie=a=1&setcookie=b=2");
    EXPECT_NE(cookies.head.find("\r\nSet-Cookie: a=1\r\n"), std::string::npos);
    EXPECT_NE(cookies.head.find("\r\nSet-Cookie: b=2\r\n"), std::string::npos);

    ProgramResult followed =
        RunCurl({"-L", "-o", "/dev/null", "-w", "%{num_redirects} %{http_code}",
                 server->url("/chain.bin?redirects=3&size=10")});
    EXPECT_EQ(followed.output, "3 200") << followed.errors;
}

TEST_F(FaultServerTest, ServerAndProxyAuthentication) {
    RawResponse challenged = Get("/a?auth=user:secret");
    EXPECT_EQ(challenged.status, 401);
    EXPECT_EQ(challenged.headers["www-authenticate"], "Basic realm=\"fault\"");
    // dXNlcjpzZWNyZXQ= is "user:secret", dXNlcjp3cm9uZw== is "user:wrong".
    EXPECT_EQ(Get("/a?auth=user:secret", "Authorization: Basic dXNlcjp3cm9uZw==\r\n").status, 401);
    EXPECT_EQ(Get("/a?auth=user:secret", "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n").status, 200);

    RawResponse proxyChallenged = Get("/a?proxyauth=user:secret");
    EXPECT_EQ(proxyChallenged.status, 407);
    EXPECT_EQ(proxyChallenged.headers["proxy-authenticate"], "Basic realm=\"fault proxy\"");
    EXPECT_EQ(
        Get("/a?proxyauth=user:secret", "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n").status,
        200);

    // Taken for a proxy, the server answers the absolute address itself.
    ProgramResult viaProxy =
        RunCurl({"-x", server->url(""), "-U", "user:secret", "-w", "%{http_code}", "-o",
                 "/dev/null", "http://tarvel.invalid/p?proxyauth=user:secret&size=10"});
    EXPECT_EQ(viaProxy.output, "200") << viaProxy.errors;
}

TEST_F(FaultServerTest, GzipBodyIsTheCompressedPattern) {
    RawResponse response = Get("/g?gzip=1&size=50000");
    EXPECT_EQ(response.headers["content-encoding"], "gzip");
    EXPECT_EQ(response.headers["content-length"], std::to_string(response.body.size()));
    EXPECT_LT(response.body.size(), 50000u);
    EXPECT_EQ(Gunzip(response.body), PatternBytes(0, 50000));
}

TEST_F(FaultServerTest, BrokenResponses) {
    RawConnection dropped(server->port());
    dropped.sendGet("/d?size=5000&drop=100");
    RawResponse partial = dropped.readResponse();
    EXPECT_EQ(partial.headers["content-length"], "5000");
    EXPECT_EQ(partial.body, PatternBytes(0, 100));
    EXPECT_TRUE(partial.closed);

    RawConnection unlimited(server->port());
    unlimited.sendGet("/n?nolength=1&size=3000");
    std::string all = unlimited.readAll();
    EXPECT_EQ(all.find("Content-Length"), std::string::npos);
    EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), PatternBytes(0, 3000));

    RawConnection tooMuch(server->port());
    tooMuch.sendGet("/e?size=100&extra=10");
    all = tooMuch.readAll();
    EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), PatternBytes(0, 110));

    RawConnection badStatus(server->port());
    badStatus.sendGet("/b?badstatus=1");
    EXPECT_NE(badStatus.readAll().rfind("HTTP/", 0), 0u);

    RawResponse badHeader = Get("/b?badheader=1");
    EXPECT_NE(badHeader.head.find("\r\nThis header line has no colon\r\n"), std::string::npos);
    EXPECT_EQ(badHeader.body.size(), 1000u);

    RawResponse huge = Get("/b?hugeheader=2000000");
    EXPECT_NE(huge.head.find("\r\nX-Huge: " + std::string(2000000, 'h') + "\r\n"),
              std::string::npos);

    RawConnection cut(server->port());
    cut.sendGet("/c?closehead=1");
    std::string cutHead = cut.readAll();
    EXPECT_EQ(cutHead.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(cutHead.find("\r\n\r\n"), std::string::npos);

    RawResponse mistyped = Get("/m?drop=ten&size=5");
    EXPECT_EQ(mistyped.status, 400);
    EXPECT_EQ(mistyped.body, "bad value for drop\n");

    RawConnection closing(server->port());
    closing.sendGet("/k?keepalive=0&size=10");
    RawResponse last = closing.readResponse();
    EXPECT_EQ(last.headers["connection"], "close");
    EXPECT_TRUE(closing.closedByServer(milliseconds(5000)));
}

TEST_F(FaultServerTest, DelaysHoldTheResponseBack) {
    auto start = Clock::now();
    RawConnection stalledHead(server->port());
    stalledHead.sendGet("/s?stallhead=400&size=10");
    EXPECT_TRUE(stalledHead.closedByServer(milliseconds(200)) == false);
    RawResponse late = stalledHead.readResponse();
    EXPECT_EQ(late.status, 200);
    std::cout << "stallhead=400 answered after " << MillisecondsSince(start) << " ms\n";
    EXPECT_GE(MillisecondsSince(start), 380);

    RawConnection stalledBody(server->port());
    stalledBody.sendGet("/s?stall=400&size=10&keepalive=0");
    start = Clock::now();
    // The headers come at once, the body only after the stall.
    std::string early;
    while (early.find("\r\n\r\n") == std::string::npos && MillisecondsSince(start) < 300)
        early += stalledBody.readAll(milliseconds(20));
    EXPECT_NE(early.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(early.substr(early.find("\r\n\r\n") + 4), "");
    std::string rest = stalledBody.readAll(milliseconds(2000)).substr(0, 10);
    EXPECT_EQ(rest, PatternBytes(0, 10));
    std::cout << "stall=400 body after " << MillisecondsSince(start) << " ms\n";
    EXPECT_GE(MillisecondsSince(start), 380);

    start = Clock::now();
    RawResponse trickled = Get("/t?trickle=100&size=4096");
    EXPECT_EQ(trickled.body, PatternBytes(0, 4096));
    std::cout << "trickle=100 of 4 chunks took " << MillisecondsSince(start) << " ms\n";
    EXPECT_GE(MillisecondsSince(start), 290);
}

TEST(FaultServerCounters, CountRequestsAndConnectionsAndKeepHeads) {
    FaultServer server;
    {
        RawConnection connection(server.port());
        connection.sendGet("/one?size=1", "X-Test: first\r\n");
        connection.readResponse();
        connection.sendGet("/two?size=1");
        connection.readResponse();
    }
    RawGet(server.port(), "/three?size=1");
    EXPECT_EQ(server.requestCount(), 3);
    EXPECT_EQ(server.connectionCount(), 2);
    EXPECT_EQ(server.requestHead(0),
              "GET /one?size=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Test: first\r\n\r\n");
    EXPECT_EQ(server.requestHead(2).rfind("GET /three?size=1 HTTP/1.1\r\n", 0), 0u);
    EXPECT_THROW(server.requestHead(3), std::out_of_range);
    EXPECT_THROW(server.requestHead(-1), std::out_of_range);

    server.resetCounts();
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(server.connectionCount(), 0);
}

// The version a request gets, read from its ETag "vV-N"; -1 without one.
int ServedVersion(const RawResponse& response) {
    const auto etag = response.headers.find("etag");
    if (etag == response.headers.end() || etag->second.rfind("\"v", 0) != 0) return -1;
    return std::stoi(etag->second.substr(2));
}

TEST(FaultServerChangingContent, ChangesAfterNRequestsOrAlternatesPerPath) {
    FaultServer server;
    const auto versionOf = [&](const std::string& target) {
        RawResponse response = RawGet(server.port(), target + "&validators=etag&size=40");
        EXPECT_EQ(response.body,
                  VersionBytes(static_cast<std::uint64_t>(ServedVersion(response)), 0, 40))
            << target;
        return ServedVersion(response);
    };
    // Every request for the path counts, whatever its query; other paths count on their own.
    EXPECT_EQ(RawGet(server.port(), "/c?size=1").status, 200);
    EXPECT_EQ(versionOf("/c?changeafter=2&version=3"), 3);
    EXPECT_EQ(versionOf("/d?changeafter=2&version=3"), 3);
    EXPECT_EQ(versionOf("/c?changeafter=2&version=3"), 4);
    EXPECT_EQ(versionOf("/c?changeafter=2&version=3"), 4);
    EXPECT_EQ(versionOf("/d?changeafter=2&version=3"), 3);

    std::vector<int> alternating;
    for (int i = 0; i < 4; ++i) alternating.push_back(versionOf("/a?alternate=1&version=5"));
    EXPECT_EQ(alternating, (std::vector<int>{5, 6, 5, 6}));

    // A reset starts the count again.
    server.resetCounts();
    EXPECT_EQ(versionOf("/c?changeafter=1"), 0);
    EXPECT_EQ(versionOf("/c?changeafter=1"), 1);
}

TEST(FaultServerChangingContent, ARandomChangeMovesTheSeedToItsNextVersionForGood) {
    FaultServer server;
    const auto get = [&](const std::string& query) {
        return RawGet(server.port(), "/s?validators=etag&size=40&" + query);
    };
    // Every draw a change: each answer already comes from the next version, after version=.
    for (int i = 1; i <= 3; ++i) {
        RawResponse response = get("chaos=4&chaosrates=change:1&version=10");
        EXPECT_EQ(ServedVersion(response), 10 + i);
        EXPECT_EQ(response.body, VersionBytes(static_cast<std::uint64_t>(10 + i), 0, 40));
    }
    // Changes mixed with normal answers: the version never goes back, and every change drawn is
    // one step. Another seed keeps its own version.
    int version = 0, steps = 0;
    for (int i = 0; i < 20; ++i) {
        const int next = ServedVersion(get("chaos=6&chaosrates=normal:1,change:1"));
        EXPECT_TRUE(next == version || next == version + 1) << version << " then " << next;
        steps += next - version;
        version = next;
    }
    EXPECT_GT(steps, 0);
    EXPECT_LT(steps, 20);
    EXPECT_EQ(ServedVersion(get("chaos=5&chaosrates=normal:1")), 0);
    EXPECT_EQ(ServedVersion(get("chaos=4&chaosrates=normal:1")), 3);
    EXPECT_EQ(server.faultCounts().at("change"), 3 + steps);

    // A reset takes every seed back to its first version.
    server.resetCounts();
    EXPECT_EQ(server.faultCounts().at("change"), 0);
    EXPECT_EQ(ServedVersion(get("chaos=4&chaosrates=normal:1")), 0);
}

TEST(FaultServerLifetime, TwoInstancesRunSideBySideAndStopWithTheirObjects) {
    std::uint16_t firstPort;
    {
        FaultServer first;
        FaultServer second;
        firstPort = first.port();
        EXPECT_NE(first.port(), second.port());
        EXPECT_EQ(RawGet(first.port(), "/?size=1").status, 200);
        EXPECT_EQ(RawGet(second.port(), "/?size=1").status, 200);
    }
    EXPECT_THROW(RawConnection{firstPort}, std::runtime_error);
}

}  // namespace
}  // namespace testsupport
