// InternetQueryDataAvailable: what a read can take at once, without ever waiting for the network.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "ClientTestUtil.h"
#include "tests/support/TestServers.h"

namespace clienttest {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::FaultServer;
using testsupport::PatternBytes;

// Whole milliseconds since `since`, taken on the steady clock so changes to the wall clock cannot
// distort timings.
long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

struct Query {
    bool ok;
    DWORD error;
    DWORD available;
};

Query QueryAvailable(HINTERNET file) {
    // Preset to a value no case expects, so a check can tell whether the call wrote the count; a
    // query that fails with ERROR_IO_PENDING must still write 0.
    DWORD available = 12345;
    const bool ok = InternetQueryDataAvailable(file, &available, 0, 0) != FALSE;
    return Query{ok, ok ? 0 : GetLastError(), available};
}

// Reads a body to its end, asking before every read. Whatever the query reports held must come
// back from the next read in full; "nothing yet" is followed by an ordinary (waiting) read.
// Counts the reads that the query allowed.
std::string ReadWithQueries(HINTERNET file, DWORD block, int& heldReads) {
    std::string body;
    std::vector<char> buffer(block);
    heldReads = 0;
    // The guard stops a body that never ends after ten million rounds, so the test fails instead
    // of hanging.
    for (int guard = 0; guard < 10000000; ++guard) {
        const Query query = QueryAvailable(file);
        DWORD read = 0;
        if (query.ok && query.available == 0) {
            // The end: a read returns nothing, and so does every query after it.
            EXPECT_TRUE(InternetReadFile(file, buffer.data(), block, &read));
            EXPECT_EQ(read, 0u);
            const Query again = QueryAvailable(file);
            EXPECT_TRUE(again.ok && again.available == 0);
            return body;
        }
        if (query.ok) {
            // Asks for no more than the query reported. For example, with block 7 and 8192 bytes
            // reported, 7 are asked for and all 7 must come back.
            const DWORD asked = std::min(block, query.available);
            EXPECT_TRUE(InternetReadFile(file, buffer.data(), asked, &read));
            EXPECT_EQ(read, asked);
            ++heldReads;
        } else {
            // Failure is only allowed as "nothing yet". The ordinary read that follows may wait,
            // and a read of 0 bytes ends the body there.
            EXPECT_EQ(query.error, ERROR_IO_PENDING);
            EXPECT_TRUE(InternetReadFile(file, buffer.data(), block, &read)) << GetLastError();
            if (read == 0) return body;
        }
        body.append(buffer.data(), read);
    }
    ADD_FAILURE() << "the body did not end";
    return body;
}

class DataAvailableTest : public ::testing::Test {
  protected:
    // Every test gets a new fault server, session and connection, so the request heads and state
    // of one test do not carry into the next.
    void SetUp() override {
        server = std::make_unique<FaultServer>();
        session = OpenSession();
        connection = ConnectHttp(session.get(), server->port());
    }
    std::unique_ptr<FaultServer> server;
    Handle session;
    Handle connection;
};

TEST_F(DataAvailableTest, BadArgumentsAndHandles) {
    Handle request = OpenRequest(connection.get(), "/f?size=10");
    DWORD available = 0;
    struct Case {
        const char* name;
        HINTERNET handle;
        DWORD* count;
        DWORD flags;
        DWORD error;
    };
    const Case cases[] = {
        {"no count", request.get(), nullptr, 0, ERROR_INVALID_PARAMETER},
        {"flags set", request.get(), &available, 1, ERROR_INVALID_PARAMETER},
        {"unknown handle", reinterpret_cast<HINTERNET>(0x5), &available, 0, ERROR_INVALID_HANDLE},
        {"a session", session.get(), &available, 0, ERROR_INTERNET_INCORRECT_HANDLE_TYPE},
        {"a connection", connection.get(), &available, 0, ERROR_INTERNET_INCORRECT_HANDLE_TYPE},
        {"a request not sent", request.get(), &available, 0, ERROR_INTERNET_INCORRECT_HANDLE_STATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared first, so the error compared below was set by this call and not left over from
        // an earlier one.
        SetLastError(0);
        EXPECT_FALSE(InternetQueryDataAvailable(c.handle, c.count, c.flags, 0));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(DataAvailableTest, HeldBytesAreReadInFullAndTheEndIsReported) {
    // 2 MiB plus 77 leaves 77 bytes after the last full 8192-byte block, so the final read is a
    // short one.
    constexpr DWORD Size = 2 * 1024 * 1024 + 77;
    // A 7-byte block means hundreds of thousands of query and read rounds. A 100000-byte block can
    // ask for more than the query has reported.
    for (DWORD block : {7u, 8192u, 100000u}) {
        SCOPED_TRACE(block);
        Handle request = OpenRequest(connection.get(), "/f?size=" + std::to_string(Size));
        ASSERT_TRUE(Send(request.get()).ok);
        int heldReads = 0;
        const std::string body = ReadWithQueries(request.get(), block, heldReads);
        EXPECT_EQ(body.size(), Size);
        EXPECT_TRUE(body == PatternBytes(0, Size));
        EXPECT_GT(heldReads, 0);
    }
    // An empty body has ended as soon as the response is in.
    Handle empty = OpenRequest(connection.get(), "/f?size=0");
    ASSERT_TRUE(Send(empty.get()).ok);
    int heldReads = 0;
    EXPECT_EQ(ReadWithQueries(empty.get(), 8192, heldReads), "");
}

TEST_F(DataAvailableTest, NeverWaitsForTheNetworkNorForAReadInProgress) {
    // stall=1500 holds back the body for 1500 ms after the headers, so right after Send nothing
    // can be held and the query must return at once with a count of 0.
    Handle request = OpenRequest(connection.get(), "/f?size=5000&stall=1500");
    ASSERT_TRUE(Send(request.get()).ok);
    auto start = Clock::now();
    Query query = QueryAvailable(request.get());
    EXPECT_FALSE(query.ok);
    EXPECT_EQ(query.error, ERROR_IO_PENDING);
    EXPECT_EQ(query.available, 0u);
    // A read on another thread now waits for the stalled body; asking meanwhile must not.
    auto reader = std::async(std::launch::async, [&] {
        char buffer[100];
        DWORD read = 0;
        return InternetReadFile(request.get(), buffer, sizeof buffer, &read) ? read : 0u;
    });
    // The pause lets the reader thread start its read and block on the stalled body before the
    // second query is made.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    query = QueryAvailable(request.get());
    const long elapsed = ElapsedMs(start);
    std::printf("two queries on a stalled body took %ld ms in all (incl. 200 ms pause)\n", elapsed);
    EXPECT_FALSE(query.ok);
    EXPECT_EQ(query.error, ERROR_IO_PENDING);
    // Both queries plus the 200 ms pause must finish well inside the 1500 ms stall. If either
    // query had waited for the body, the total would pass 1200.
    EXPECT_LT(elapsed, 1200);
    // The blocked read finishes once the body arrives, and it fills all 100 bytes.
    EXPECT_EQ(reader.get(), 100u);
}

TEST_F(DataAvailableTest, BytesThatReachedTheSocketCountWithoutARead) {
    // The body comes 300 ms after the headers, and nothing reads it: asking alone must find it
    // (a reader that is told "nothing yet" hands its read to a thread that may wait).
    Handle request = OpenRequest(connection.get(), "/f?size=5000&stall=300");
    ASSERT_TRUE(Send(request.get()).ok);
    const auto start = Clock::now();
    Query query = QueryAvailable(request.get());
    // Polls every 20 ms for up to 10 s and never reads: the query alone has to notice bytes that
    // reached the socket.
    while (!query.ok && ElapsedMs(start) < 10000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        query = QueryAvailable(request.get());
    }
    std::printf("the stalled body was reported after %ld ms\n", ElapsedMs(start));
    ASSERT_TRUE(query.ok) << query.error;
    ASSERT_GT(query.available, 0u);
    std::vector<char> buffer(query.available);
    DWORD read = 0;
    // Asking for exactly the reported count must return all of it from the bytes already held.
    ASSERT_TRUE(InternetReadFile(request.get(), buffer.data(), query.available, &read));
    EXPECT_EQ(read, query.available);
    EXPECT_TRUE(std::string(buffer.data(), read) == PatternBytes(0, read));
}

TEST_F(DataAvailableTest, ABrokenBodyOrAClosedSessionFailsAsAReadWould) {
    // drop=30000 makes the server close the connection after 30000 of the 100000 body bytes.
    Handle dropped = OpenRequest(connection.get(), "/d?size=100000&drop=30000");
    ASSERT_TRUE(Send(dropped.get()).ok);
    char buffer[4096];
    DWORD read = 0;
    while (InternetReadFile(dropped.get(), buffer, sizeof(buffer), &read) && read > 0) {
    }
    const DWORD readError = GetLastError();
    EXPECT_EQ(readError, ERROR_INTERNET_CONNECTION_ABORTED);
    Query query = QueryAvailable(dropped.get());
    EXPECT_FALSE(query.ok);
    // Once a read has failed, a query fails with that same error instead of reporting data or the
    // end of the body.
    EXPECT_EQ(query.error, readError);

    Handle request = OpenRequest(connection.get(), "/f?size=100000");
    ASSERT_TRUE(Send(request.get()).ok);
    // One byte is read first so the body is under way when the session closes.
    ASSERT_TRUE(InternetReadFile(request.get(), buffer, 1, &read));
    // Closing the session while the request handle is still open; later queries on the request
    // fail with ERROR_INTERNET_OPERATION_CANCELLED.
    session.Close();
    query = QueryAvailable(request.get());
    EXPECT_FALSE(query.ok);
    EXPECT_EQ(query.error, ERROR_INTERNET_OPERATION_CANCELLED);
}

TEST(DataAvailableFtpTest, AnFtpFileReportsHeldBytesAndItsEnd) {
    testsupport::TempDir root;
    constexpr DWORD Size = 1000000;
    testsupport::WritePatternFile(root.path() / "file.bin", Size);
    testsupport::FtpServer server(root.path(), "tester", "secret");
    Handle session = OpenSession();
    // Passive mode, with the same account the FtpServer was started with.
    Handle connection(InternetConnectA(session.get(), "127.0.0.1", server.port(), "tester",
                                       "secret", INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0));
    ASSERT_TRUE(connection) << GetLastError();
    Handle file(
        FtpOpenFileA(connection.get(), "/file.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0));
    ASSERT_TRUE(file) << GetLastError();
    int heldReads = 0;
    const std::string body = ReadWithQueries(file.get(), 8192, heldReads);
    EXPECT_EQ(body.size(), Size);
    EXPECT_TRUE(body == PatternBytes(0, Size));
    EXPECT_GT(heldReads, 0);
    // An FTP connection is not a file.
    DWORD available = 0;
    // The query only accepts a file handle, so the connection is refused with a handle-type error.
    EXPECT_FALSE(InternetQueryDataAvailable(connection.get(), &available, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
}

}  // namespace
}  // namespace clienttest
