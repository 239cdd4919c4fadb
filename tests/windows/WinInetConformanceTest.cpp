// The behaviours of the internet client API that the engine relies on, checked with nothing but
// that API. Compiled twice: for Windows against the system's wininet (run under Wine) and for
// Linux against our stand-in, libinetclient. Where the two differ, Microsoft's documentation of
// the real API decides who is right; a case that only one side can pass says so in the test and
// names the difference.
//
// Do not put a whole TEST inside #ifdef: CTest's list of the Windows tests comes from scanning
// this source (gtest_add_tests), and a test compiled out would be run by name, find nothing and
// pass. Platform differences go inside the test bodies.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "tests/windows/ConformanceSupport.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace conformance {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A port of 127.0.0.1 on which nothing listens: bound by the system's choice, then released.
std::uint16_t ClosedPort() {
#ifdef _WIN32
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    std::uint16_t port = 0;
    if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    return port;
#else
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (s >= 0) close(s);
    return port;
#endif
}

// A session, a connection and a sent GET request.
struct Exchange {
    Handle session, connection, request;
    BOOL sent = FALSE;
    DWORD sendError = 0;
};

Handle OpenSession() {
    Handle session(
        InternetOpenA("Tarvel conformance test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    EXPECT_TRUE(session) << "InternetOpenA failed with " << GetLastError();
    return session;
}

// Opens a GET of `object` on 127.0.0.1:port; sends it unless `send` is false. `headers` go with
// HttpSendRequestA; `receiveTimeoutMs` > 0 is set on the session first.
Exchange Get(const char* host, std::uint16_t port, const std::string& object,
             const std::string& headers = "", DWORD receiveTimeoutMs = 0, bool send = true) {
    Exchange exchange;
    exchange.session = OpenSession();
    if (!exchange.session) return exchange;
    if (receiveTimeoutMs > 0) {
        EXPECT_TRUE(InternetSetOptionA(exchange.session.get(), INTERNET_OPTION_RECEIVE_TIMEOUT,
                                       &receiveTimeoutMs, sizeof receiveTimeoutMs))
            << "InternetSetOptionA(INTERNET_OPTION_RECEIVE_TIMEOUT) failed with " << GetLastError();
    }
    exchange.connection = Handle(InternetConnectA(exchange.session.get(), host, port, nullptr,
                                                  nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    EXPECT_TRUE(exchange.connection) << "InternetConnectA failed with " << GetLastError();
    if (!exchange.connection) return exchange;
    exchange.request = Handle(HttpOpenRequestA(
        exchange.connection.get(), "GET", object.c_str(), nullptr, nullptr, nullptr,
        INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_COOKIES, 0));
    EXPECT_TRUE(exchange.request) << "HttpOpenRequestA failed with " << GetLastError();
    if (!exchange.request || !send) return exchange;
    exchange.sent =
        HttpSendRequestA(exchange.request.get(), headers.empty() ? nullptr : headers.c_str(),
                         static_cast<DWORD>(headers.size()), nullptr, 0);
    exchange.sendError = exchange.sent ? 0 : GetLastError();
    return exchange;
}

// Reads to the end in blocks of `block` bytes; every read must succeed and stay within the
// block.
std::string ReadAll(HINTERNET file, DWORD block) {
    std::string body, buffer(block, '\0');
    for (int reads = 0; reads < 10000000; ++reads) {
        DWORD read = 0xDEADBEEF;
        if (!InternetReadFile(file, buffer.data(), block, &read)) {
            ADD_FAILURE() << "InternetReadFile failed with " << GetLastError() << " after "
                          << body.size() << " bytes";
            return body;
        }
        EXPECT_LE(read, block);
        if (read == 0 || read > block) return body;
        body.append(buffer.data(), read);
    }
    ADD_FAILURE() << "no end of the data";
    return body;
}

// HttpQueryInfoA of a text, with a buffer of `size` bytes (a null buffer for size 0).
struct Query {
    BOOL ok;
    DWORD error;
    DWORD length;
    std::string text;
};
Query QueryText(HINTERNET request, DWORD level, DWORD size, DWORD* index = nullptr) {
    std::string buffer(size + 1, '\x7F');
    DWORD length = size;
    Query query{};
    query.ok = HttpQueryInfoA(request, level, size == 0 ? nullptr : buffer.data(), &length, index);
    query.error = query.ok ? 0 : GetLastError();
    query.length = length;
    if (query.ok) {
        query.text = buffer.substr(0, length);
        // The text is terminated, and nothing beyond the buffer was touched.
        EXPECT_LT(length, size);
        EXPECT_EQ(buffer[length], '\0');
    }
    EXPECT_EQ(buffer[size], '\x7F') << "HttpQueryInfoA wrote past the buffer";
    return query;
}

DWORD QueryNumber(HINTERNET request, DWORD level, BOOL* ok = nullptr, DWORD* error = nullptr) {
    DWORD number = 0xDEADBEEF, length = sizeof number;
    const BOOL done =
        HttpQueryInfoA(request, level | HTTP_QUERY_FLAG_NUMBER, &number, &length, nullptr);
    if (ok != nullptr) *ok = done;
    if (error != nullptr) *error = done ? 0 : GetLastError();
    if (ok == nullptr) {
        EXPECT_TRUE(done) << "HttpQueryInfoA failed with " << GetLastError();
    }
    if (done) {
        EXPECT_EQ(length, sizeof(DWORD));
    }
    return number;
}

void WriteBytes(const std::string& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ASSERT_TRUE(out) << "cannot write " << file;
}

// The fault server: tests/servers/fault_server.py.
class FaultServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = PortOf(kFaultPort);
        ASSERT_NE(port_, 0) << MissingMessage(kFaultPort);
    }
    Exchange Get(const std::string& object, const std::string& headers = "",
                 DWORD receiveTimeoutMs = 0) {
        Exchange exchange = conformance::Get("127.0.0.1", port_, object, headers, receiveTimeoutMs);
        EXPECT_TRUE(exchange.sent) << "HttpSendRequestA failed with " << exchange.sendError;
        return exchange;
    }
    std::uint16_t port_ = 0;
};

// nginx serving a folder that the test writes into.
class NginxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = PortOf(kNginxPort);
        ASSERT_NE(port_, 0) << MissingMessage(kNginxPort);
        root_ = LocalFolder(kNginxRoot);
        ASSERT_FALSE(root_.empty()) << MissingMessage(kNginxRoot);
    }
    std::uint16_t port_ = 0;
    std::string root_;
};

class FtpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = PortOf(kFtpPort);
        ASSERT_NE(port_, 0) << MissingMessage(kFtpPort);
        root_ = LocalFolder(kFtpRoot);
        ASSERT_FALSE(root_.empty()) << MissingMessage(kFtpRoot);
        session_ = OpenSession();
        ASSERT_TRUE(session_);
        // Anonymous (no user name), passive, as the engine connects to a public FTP address.
        connection_ = Handle(InternetConnectA(session_.get(), "127.0.0.1", port_, nullptr, nullptr,
                                              INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0));
        ASSERT_TRUE(connection_) << "InternetConnectA (FTP) failed with " << GetLastError();
    }
    std::uint16_t port_ = 0;
    std::string root_;
    Handle session_, connection_;
};

// ---- InternetReadFile's buffer rules -----------------------------------------------------------

// A buffer larger than what is left gets what is left (a short read, with success); 0 bytes with
// success is the end, and every read after the end says the same.
TEST_F(FaultServerTest, ReadFileShortReadsThenZeroAtTheEndAndAfterIt) {
    Exchange get = Get("/short?size=1000");
    ASSERT_TRUE(get.sent);
    EXPECT_EQ(ReadAll(get.request.get(), 65536), PatternBytes(0, 1000));
    for (int i = 0; i < 3; ++i) {
        char buffer[16];
        DWORD read = 0xDEADBEEF;
        EXPECT_TRUE(InternetReadFile(get.request.get(), buffer, sizeof buffer, &read))
            << "read after the end failed with " << GetLastError();
        EXPECT_EQ(read, 0u);
    }
}

TEST_F(FaultServerTest, ReadFileOneByteBufferGetsOneByteEachTime) {
    Exchange get = Get("/onebyte?size=700");
    ASSERT_TRUE(get.sent);
    std::string body;
    for (;;) {
        char byte = 0;
        DWORD read = 0xDEADBEEF;
        ASSERT_TRUE(InternetReadFile(get.request.get(), &byte, 1, &read))
            << "failed with " << GetLastError() << " after " << body.size() << " bytes";
        ASSERT_LE(read, 1u);
        if (read == 0) break;
        body.push_back(byte);
    }
    EXPECT_EQ(body, PatternBytes(0, 700));
}

// Blocks of every size between: odd ones, and one exactly the size of the body.
TEST_F(FaultServerTest, ReadFileAnyBlockSizeDeliversTheBodyInOrder) {
    for (DWORD block : {7u, 1000u, 1024u, 4096u, 20000u}) {
        Exchange get = Get("/blocks?size=20000");
        ASSERT_TRUE(get.sent);
        EXPECT_EQ(ReadAll(get.request.get(), block), PatternBytes(0, 20000)) << "block " << block;
    }
}

TEST_F(FaultServerTest, ReadFileEmptyBodyEndsAtOnce) {
    Exchange get = Get("/empty?size=0");
    ASSERT_TRUE(get.sent);
    char buffer[64];
    DWORD read = 0xDEADBEEF;
    EXPECT_TRUE(InternetReadFile(get.request.get(), buffer, sizeof buffer, &read));
    EXPECT_EQ(read, 0u);
}

// A body that trickles in: each read succeeds with at least one byte and never more than asked.
TEST_F(FaultServerTest, ReadFileOfATrickleNeverOverfills) {
    Exchange get = Get("/trickle?size=5000&trickle=30");
    ASSERT_TRUE(get.sent);
    EXPECT_EQ(ReadAll(get.request.get(), 3000), PatternBytes(0, 5000));
}

// ---- HttpQueryInfoA's buffer rules -------------------------------------------------------------

// Too small a buffer: FALSE, ERROR_INSUFFICIENT_BUFFER, and the size a buffer needs, counted
// with the terminating zero (Microsoft: "the size, in bytes, of the buffer required"; a buffer of
// that size then succeeds and reports the length without the zero).
TEST_F(FaultServerTest, QueryInfoTooSmallBufferReportsTheSizeWithTheTerminator) {
    Exchange get = Get("/query?size=10&ctype=text/plain");  // "text/plain": 10 characters
    ASSERT_TRUE(get.sent);
    for (DWORD size : {0u, 1u, 4u, 10u}) {
        Query query = QueryText(get.request.get(), HTTP_QUERY_CONTENT_TYPE, size);
        EXPECT_FALSE(query.ok) << "buffer of " << size;
        EXPECT_EQ(query.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER)) << size;
        EXPECT_EQ(query.length, 11u) << "buffer of " << size;
    }
}

TEST_F(FaultServerTest, QueryInfoExactFitSucceedsWithTheLengthWithoutTheTerminator) {
    Exchange get = Get("/query?size=10&ctype=text/plain");
    ASSERT_TRUE(get.sent);
    Query exact = QueryText(get.request.get(), HTTP_QUERY_CONTENT_TYPE, 11);
    EXPECT_TRUE(exact.ok) << "failed with " << exact.error;
    EXPECT_EQ(exact.length, 10u);
    EXPECT_EQ(exact.text, "text/plain");
    Query roomy = QueryText(get.request.get(), HTTP_QUERY_CONTENT_TYPE, 256);
    EXPECT_TRUE(roomy.ok);
    EXPECT_EQ(roomy.length, 10u);
    EXPECT_EQ(roomy.text, "text/plain");
}

TEST_F(FaultServerTest, QueryInfoNumbersIntoADword) {
    Exchange get = Get("/number?size=1234");
    ASSERT_TRUE(get.sent);
    EXPECT_EQ(QueryNumber(get.request.get(), HTTP_QUERY_STATUS_CODE), 200u);
    EXPECT_EQ(QueryNumber(get.request.get(), HTTP_QUERY_CONTENT_LENGTH), 1234u);
    // The same facts as text.
    EXPECT_EQ(QueryText(get.request.get(), HTTP_QUERY_STATUS_CODE, 64).text, "200");
    EXPECT_EQ(QueryText(get.request.get(), HTTP_QUERY_CONTENT_LENGTH, 64).text, "1234");
}

TEST_F(FaultServerTest, QueryInfoStatusOfAnError) {
    Exchange get = Get("/missing?status=404");
    ASSERT_TRUE(get.sent);  // an HTTP error status is not a failure of the call
    EXPECT_EQ(QueryNumber(get.request.get(), HTTP_QUERY_STATUS_CODE), 404u);
}

TEST_F(FaultServerTest, QueryInfoAbsentHeaderIsNotFound) {
    Exchange get = Get("/absent?size=10");
    ASSERT_TRUE(get.sent);
    Query text = QueryText(get.request.get(), HTTP_QUERY_CONTENT_DISPOSITION, 256);
    EXPECT_FALSE(text.ok);
    EXPECT_EQ(text.error, static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND));
    // Also without a buffer, and as a number.
    Query sizeOnly = QueryText(get.request.get(), HTTP_QUERY_CONTENT_DISPOSITION, 0);
    EXPECT_FALSE(sizeOnly.ok);
    EXPECT_EQ(sizeOnly.error, static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND));
    BOOL ok = TRUE;
    DWORD error = 0;
    QueryNumber(get.request.get(), HTTP_QUERY_CONTENT_RANGE, &ok, &error);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND));
}

// Repeated headers: the index picks the occurrence and moves to the next one on success; past the
// last one the header is not found. A failure for a small buffer leaves the index alone.
TEST_F(FaultServerTest, QueryInfoIndexWalksRepeatedHeaders) {
    Exchange get = Get("/index?size=10&setcookie=first%3D1&setcookie=second%3D2");
    ASSERT_TRUE(get.sent);
    DWORD index = 0;
    Query small = QueryText(get.request.get(), HTTP_QUERY_SET_COOKIE, 2, &index);
    EXPECT_FALSE(small.ok);
    EXPECT_EQ(small.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(index, 0u);
    Query first = QueryText(get.request.get(), HTTP_QUERY_SET_COOKIE, 256, &index);
    EXPECT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.text, "first=1");
    EXPECT_EQ(index, 1u);
    Query second = QueryText(get.request.get(), HTTP_QUERY_SET_COOKIE, 256, &index);
    EXPECT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.text, "second=2");
    EXPECT_EQ(index, 2u);
    Query past = QueryText(get.request.get(), HTTP_QUERY_SET_COOKIE, 256, &index);
    EXPECT_FALSE(past.ok);
    EXPECT_EQ(past.error, static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND));
    EXPECT_EQ(index, 2u);
    // Asked directly for the second one.
    DWORD one = 1;
    EXPECT_EQ(QueryText(get.request.get(), HTTP_QUERY_SET_COOKIE, 256, &one).text, "second=2");
}

// ---- InternetQueryDataAvailable ----------------------------------------------------------------

// Held bytes are counted, a read of that many gets them all, and the end reads as 0 available.
TEST_F(FaultServerTest, DataAvailableCountsHeldBytesAndTheEnd) {
    Exchange get = Get("/available?size=5000");
    ASSERT_TRUE(get.sent);
    std::string body;
    for (int round = 0; round < 100000; ++round) {
        DWORD available = 0xDEADBEEF;
        BOOL ok = InternetQueryDataAvailable(get.request.get(), &available, 0, 0);
        if (!ok) {
            // Only the stand-in answers without waiting (see the next test).
            ASSERT_FALSE(kSystemWinInet) << "failed with " << GetLastError();
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (available == 0) break;
        ASSERT_LE(available, 5000u - body.size());
        std::string buffer(available, '\0');
        DWORD read = 0;
        ASSERT_TRUE(InternetReadFile(get.request.get(), buffer.data(), available, &read));
        EXPECT_EQ(read, available) << "a read of the bytes said to be available got fewer";
        body.append(buffer.data(), read);
    }
    EXPECT_EQ(body, PatternBytes(0, 5000));
    DWORD available = 0xDEADBEEF;
    EXPECT_TRUE(InternetQueryDataAvailable(get.request.get(), &available, 0, 0));
    EXPECT_EQ(available, 0u);
}

// DIFFERENCE (deliberate in the stand-in): with nothing received yet, the real API in synchronous
// mode waits until data arrive (Microsoft: "If there is currently no data available and the end
// of the file has not been reached, the request waits until data becomes available"); the
// stand-in never waits and fails with ERROR_IO_PENDING, which the engine's
// TclInternetReadFileAction::CanFireWithoutWaiting relies on. On Windows that call can block
// the worker thread for as long as the server stalls.
TEST_F(FaultServerTest, DataAvailableWithNothingReceivedWaitsOnlyInTheSystemLibrary) {
    Exchange get = Get("/stalled?size=100&stall=2000");
    ASSERT_TRUE(get.sent);
    const auto start = Clock::now();
    DWORD available = 0xDEADBEEF;
    const BOOL ok = InternetQueryDataAvailable(get.request.get(), &available, 0, 0);
    const DWORD error = ok ? 0 : GetLastError();
    const double seconds = SecondsSince(start);
    std::printf("InternetQueryDataAvailable on a stalled body returned after %.3f s\n", seconds);
    if (kSystemWinInet) {
        EXPECT_TRUE(ok) << "failed with " << error;
        EXPECT_GT(available, 0u);
        EXPECT_GE(seconds, 1.5);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_LT(seconds, 1.0);
    }
    EXPECT_EQ(ReadAll(get.request.get(), 4096), PatternBytes(0, 100));
}

// ---- Ranges ------------------------------------------------------------------------------------

class RangeTest : public NginxTest {
  protected:
    void SetUp() override {
        NginxTest::SetUp();
        if (HasFatalFailure()) return;
        WriteBytes(root_ + (kSystemWinInet ? "\\" : "/") + "ranges.bin", PatternBytes(0, 100000));
    }
};

TEST_F(RangeTest, RangeHeaderWithSendRequestGives206) {
    Exchange get =
        conformance::Get("127.0.0.1", port_, "/ranges.bin", "Range: bytes=1000-2999\r\n");
    ASSERT_TRUE(get.sent) << "HttpSendRequestA failed with " << get.sendError;
    EXPECT_EQ(QueryNumber(get.request.get(), HTTP_QUERY_STATUS_CODE), 206u);
    EXPECT_EQ(QueryNumber(get.request.get(), HTTP_QUERY_CONTENT_LENGTH), 2000u);
    EXPECT_EQ(QueryText(get.request.get(), HTTP_QUERY_CONTENT_RANGE, 256).text,
              "bytes 1000-2999/100000");
    EXPECT_EQ(ReadAll(get.request.get(), 8192), PatternBytes(1000, 2000));
}

TEST_F(RangeTest, RangeHeaderAddedToTheRequestGives206) {
    Exchange get = conformance::Get("127.0.0.1", port_, "/ranges.bin", "", 0, /*send=*/false);
    ASSERT_TRUE(get.request);
    const std::string range = "Range: bytes=99000-\r\n";
    ASSERT_TRUE(HttpAddRequestHeadersA(get.request.get(), range.c_str(),
                                       static_cast<DWORD>(range.size()),
                                       HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE))
        << "HttpAddRequestHeadersA failed with " << GetLastError();
    ASSERT_TRUE(HttpSendRequestA(get.request.get(), nullptr, 0, nullptr, 0))
        << "HttpSendRequestA failed with " << GetLastError();
    EXPECT_EQ(QueryNumber(get.request.get(), HTTP_QUERY_STATUS_CODE), 206u);
    EXPECT_EQ(QueryNumber(get.request.get(), HTTP_QUERY_CONTENT_LENGTH), 1000u);
    EXPECT_EQ(QueryText(get.request.get(), HTTP_QUERY_CONTENT_RANGE, 256).text,
              "bytes 99000-99999/100000");
    EXPECT_EQ(ReadAll(get.request.get(), 8192), PatternBytes(99000, 1000));
}

TEST_F(RangeTest, WholeFileWithoutRangeGives200) {
    Exchange get = conformance::Get("127.0.0.1", port_, "/ranges.bin");
    ASSERT_TRUE(get.sent) << "HttpSendRequestA failed with " << get.sendError;
    EXPECT_EQ(QueryNumber(get.request.get(), HTTP_QUERY_STATUS_CODE), 200u);
    EXPECT_EQ(QueryNumber(get.request.get(), HTTP_QUERY_CONTENT_LENGTH), 100000u);
    // nginx says it only with the whole file, not with a 206.
    EXPECT_EQ(QueryText(get.request.get(), HTTP_QUERY_ACCEPT_RANGES, 256).text, "bytes");
    EXPECT_EQ(ReadAll(get.request.get(), 8192), PatternBytes(0, 100000));
}

// ---- Errors of the connection ------------------------------------------------------------------

TEST(ConnectionErrorTest, RefusedConnectionIsCannotConnect) {
    const std::uint16_t port = ClosedPort();
    ASSERT_NE(port, 0);
    Exchange get = Get("127.0.0.1", port, "/");
    EXPECT_FALSE(get.sent);
    EXPECT_EQ(get.sendError, static_cast<DWORD>(ERROR_INTERNET_CANNOT_CONNECT));
}

TEST(ConnectionErrorTest, UnknownHostIsNameNotResolved) {
    // .invalid never resolves (RFC 2606).
    const auto start = Clock::now();
    Exchange get = Get("tarvel-no-such-host.invalid", 80, "/");
    std::printf("the failed name look-up took %.3f s\n", SecondsSince(start));
    EXPECT_FALSE(get.sent);
    EXPECT_EQ(get.sendError, static_cast<DWORD>(ERROR_INTERNET_NAME_NOT_RESOLVED));
}

// ---- Time-out and cancellation -----------------------------------------------------------------

// Sets INTERNET_OPTION_RECEIVE_TIMEOUT (1 s) on the session or on the request, sends a GET of
// `object` and, when `readBody`, reads once. Returns the outcome of the call that the time-out
// should end (the send, or the read) and how long it took.
struct TimedCall {
    BOOL setOk = FALSE;
    DWORD setError = 0;
    BOOL ok = FALSE;
    DWORD error = 0;
    double seconds = 0;
};
TimedCall WithReceiveTimeout(std::uint16_t port, const std::string& object, bool onSession,
                             bool readBody) {
    TimedCall call;
    DWORD timeout = 1000;
    Handle session = OpenSession();
    if (!session) return call;
    if (onSession) {
        call.setOk = InternetSetOptionA(session.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout,
                                        sizeof timeout);
        call.setError = call.setOk ? 0 : GetLastError();
        if (!call.setOk) return call;
    }
    Handle connection(InternetConnectA(session.get(), "127.0.0.1", port, nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, 0));
    EXPECT_TRUE(connection);
    Handle request(HttpOpenRequestA(connection.get(), "GET", object.c_str(), nullptr, nullptr,
                                    nullptr, INTERNET_FLAG_RELOAD, 0));
    EXPECT_TRUE(request);
    if (!request) return call;
    if (!onSession) {
        call.setOk = InternetSetOptionA(request.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout,
                                        sizeof timeout);
        call.setError = call.setOk ? 0 : GetLastError();
        if (!call.setOk) return call;
    }
    auto start = Clock::now();
    call.ok = HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0);
    call.error = call.ok ? 0 : GetLastError();
    if (readBody) {
        EXPECT_TRUE(call.ok) << "HttpSendRequestA failed with " << call.error;
        start = Clock::now();
        char buffer[4096];
        DWORD read = 0;
        call.ok = InternetReadFile(request.get(), buffer, sizeof buffer, &read);
        call.error = call.ok ? 0 : GetLastError();
    }
    call.seconds = SecondsSince(start);
    std::printf("receive time-out of 1 s on the %s: the %s ended after %.3f s (ok %d, error %lu)\n",
                onSession ? "session" : "request", readBody ? "read" : "send", call.seconds,
                call.ok, static_cast<unsigned long>(call.error));
    return call;
}

// The documented behaviour: nothing received for the receive time-out fails the call with
// ERROR_INTERNET_TIMEOUT.
void ExpectTimedOut(const TimedCall& call) {
    EXPECT_TRUE(call.setOk) << "InternetSetOptionA failed with " << call.setError;
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.error, static_cast<DWORD>(ERROR_INTERNET_TIMEOUT));
    EXPECT_LT(call.seconds, 5.0);
}

// DIFFERENCE (stand-in): the stand-in has no receive time-out and refuses the option with
// ERROR_INTERNET_INVALID_OPTION on every handle, where the system library honours it. The engine
// never sets it: it bounds every call with its own time-out on the action thread (engine/inet).
void ExpectStandInRefusesTheOption(const TimedCall& call) {
    EXPECT_FALSE(call.setOk);
    EXPECT_EQ(call.setError, static_cast<DWORD>(ERROR_INTERNET_INVALID_OPTION));
}

// DIFFERENCE (Wine): Wine 8 honours the time-out set on a request, but a read fails with
// Winsock's WSAETIMEDOUT (10060) and a send with ERROR_INTERNET_CONNECTION_ABORTED (12030) instead
// of ERROR_INTERNET_TIMEOUT (12002), the number that the engine's error texts and retries expect.
void ExpectWineTimedOut(const TimedCall& call, DWORD wineError) {
    EXPECT_TRUE(call.setOk) << "InternetSetOptionA failed with " << call.setError;
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.error, wineError)
        << (call.error == ERROR_INTERNET_TIMEOUT ? "Wine now reports ERROR_INTERNET_TIMEOUT: drop "
                                                   "this exception"
                                                 : "");
    EXPECT_LT(call.seconds, 5.0);
}

TEST_F(FaultServerTest, ReceiveTimeoutOnTheRequestEndsAStalledRead) {
    TimedCall call = WithReceiveTimeout(port_, "/stall?size=1000&stall=6000", false, true);
    if (UnderWine()) {
        ExpectWineTimedOut(call, 10060);  // WSAETIMEDOUT
    } else if (kSystemWinInet) {
        ExpectTimedOut(call);
    } else {
        ExpectStandInRefusesTheOption(call);
    }
}

TEST_F(FaultServerTest, ReceiveTimeoutOnTheRequestEndsAStalledSend) {
    TimedCall call = WithReceiveTimeout(port_, "/stallhead?size=10&stallhead=6000", false, false);
    if (UnderWine()) {
        ExpectWineTimedOut(call, ERROR_INTERNET_CONNECTION_ABORTED);
    } else if (kSystemWinInet) {
        ExpectTimedOut(call);
    } else {
        ExpectStandInRefusesTheOption(call);
    }
}

// DIFFERENCE (Wine): set on the session, the option is inherited by the handles made from it
// (Microsoft: options set on a session handle apply to its connections and requests). Wine 8
// accepts the option on a session handle but ignores it: the read waits for the server.
TEST_F(FaultServerTest, ReceiveTimeoutOnTheSessionEndsAStalledRead) {
    TimedCall call = WithReceiveTimeout(port_, "/stall?size=1000&stall=4000", true, true);
    if (!kSystemWinInet) {
        ExpectStandInRefusesTheOption(call);
    } else if (UnderWine()) {
        EXPECT_TRUE(call.setOk);
        EXPECT_TRUE(call.ok) << "Wine now honours the session's receive time-out (error "
                             << call.error << "): drop this exception";
        EXPECT_GE(call.seconds, 3.0);
    } else {
        ExpectTimedOut(call);
    }
}

// Closing a handle on another thread ends a read blocked on a stalled body, with failure, long
// before the server would go on (Microsoft, InternetCloseHandle: "If a thread is blocking a call
// to Wininet.dll, another thread in the application can call InternetCloseHandle on the Internet
// handle being used by the first thread to cancel the operation and unblock the first thread").
// `closeSession`: close the session (the engine's way of cancelling) rather than the request
// itself.
//
// DIFFERENCE (Wine): Wine 8 does not unblock the read: it returns only when the server sends
// again, and then with the data (success), as if nothing had been closed. Under Wine the test
// checks that, so that a Wine that fixes it is noticed; the engine's cancellation on Wine then
// rests on its action thread's time-out alone.
void CloseEndsABlockedRead(std::uint16_t port, bool closeSession) {
    constexpr int stallMs = 5000;
    Exchange get = Get("127.0.0.1", port, "/blocked?size=1000&stall=" + std::to_string(stallMs));
    ASSERT_TRUE(get.sent) << get.sendError;
    std::atomic<bool> done{false};
    BOOL ok = TRUE;
    DWORD error = 0, read = 0xDEADBEEF;
    Clock::time_point ended;
    HINTERNET request = get.request.get();
    std::thread reader([&] {
        char buffer[4096];
        ok = InternetReadFile(request, buffer, sizeof buffer, &read);
        error = ok ? 0 : GetLastError();
        ended = Clock::now();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(done) << "the read did not block";
    const auto closed = Clock::now();
    if (closeSession) {
        // The handles made from the session go with it.
        get.request.release();
        get.connection.release();
        EXPECT_TRUE(InternetCloseHandle(get.session.release()));
    } else {
        EXPECT_TRUE(InternetCloseHandle(get.request.release()));
    }
    reader.join();
    const double seconds = std::chrono::duration<double>(ended - closed).count();
    std::printf(
        "the blocked read returned %.3f s after the %s handle was closed (ok %d, "
        "error %lu, read %lu)\n",
        seconds, closeSession ? "session" : "request", ok, static_cast<unsigned long>(error),
        static_cast<unsigned long>(read));
    ::testing::Test::RecordProperty("seconds_after_close", std::to_string(seconds));
    if (UnderWine()) {
        EXPECT_GE(seconds, (stallMs - 500) / 1000.0 - 0.5)
            << "Wine now ends a blocked read when its handle is closed: drop this exception";
        EXPECT_LT(seconds, stallMs / 1000.0 + 5.0);
        return;
    }
    // A generous bound: the server stalls for 4.5 s more.
    EXPECT_LT(seconds, 3.0) << "the read waited for the server instead of ending";
    EXPECT_FALSE(ok) << "the read succeeded with " << read << " bytes after its handle was closed";
}

TEST_F(FaultServerTest, CloseRequestOnAnotherThreadEndsABlockedRead) {
    CloseEndsABlockedRead(port_, false);
}

TEST_F(FaultServerTest, CloseSessionOnAnotherThreadEndsABlockedRead) {
    CloseEndsABlockedRead(port_, true);
}

// ---- FTP ---------------------------------------------------------------------------------------

TEST_F(FtpTest, OpenFileReadsTheWholeFileAndItsSize) {
    const std::string content = PatternBytes(0, 150000);
    WriteBytes(root_ + (kSystemWinInet ? "\\" : "/") + "ftp-conformance.bin", content);
    Handle file(FtpOpenFileA(connection_.get(), "/ftp-conformance.bin", GENERIC_READ,
                             FTP_TRANSFER_TYPE_BINARY | INTERNET_FLAG_RELOAD, 0));
    ASSERT_TRUE(file) << "FtpOpenFileA failed with " << GetLastError();
    DWORD high = 0xDEADBEEF;
    const DWORD low = FtpGetFileSize(file.get(), &high);
    if (UnderWine()) {
        // DIFFERENCE (Wine): Wine 8's FtpGetFileSize is a stub that answers 0 (high part 0) for
        // every file; Windows and the stand-in answer the size, which the engine reads.
        EXPECT_EQ(low, 0u) << "Wine now answers FtpGetFileSize: drop this exception";
    } else {
        EXPECT_EQ(low, 150000u);
    }
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(ReadAll(file.get(), 8192), content);
    char buffer[16];
    DWORD read = 0xDEADBEEF;
    EXPECT_TRUE(InternetReadFile(file.get(), buffer, sizeof buffer, &read));
    EXPECT_EQ(read, 0u);
}

TEST_F(FtpTest, OneByteReadsOfAnFtpFile) {
    const std::string content = PatternBytes(0, 300);
    WriteBytes(root_ + (kSystemWinInet ? "\\" : "/") + "ftp-small.bin", content);
    Handle file(FtpOpenFileA(connection_.get(), "/ftp-small.bin", GENERIC_READ,
                             FTP_TRANSFER_TYPE_BINARY, 0));
    ASSERT_TRUE(file) << "FtpOpenFileA failed with " << GetLastError();
    EXPECT_EQ(ReadAll(file.get(), 1), content);
}

// A missing file: the server's refusal comes back as the extended error (its text through
// InternetGetLastResponseInfoA).
TEST_F(FtpTest, MissingFileIsAnExtendedError) {
    Handle file(FtpOpenFileA(connection_.get(), "/no-such-file.bin", GENERIC_READ,
                             FTP_TRANSFER_TYPE_BINARY, 0));
    const DWORD error = GetLastError();
    EXPECT_FALSE(file);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INTERNET_EXTENDED_ERROR));
}

}  // namespace
}  // namespace conformance
