// The process-wide count of bytes received from servers (the library's own query-only option).
#include <memory>

#include "ClientTestUtil.h"
#include "tests/support/TestServers.h"

namespace clienttest {
namespace {

// Reads the process-wide counter with a null handle and an 8-byte buffer; the length written back
// must be 8 as well.
std::uint64_t Received() {
    std::uint64_t value = 0;
    DWORD length = sizeof(value);
    EXPECT_TRUE(InternetQueryOptionA(nullptr, INETCLIENT_OPTION_RECEIVED_BYTES, &value, &length))
        << GetLastError();
    EXPECT_EQ(length, sizeof(value));
    return value;
}

TEST(ReceivedBytesTest, QueriedWithANullHandleOnly) {
    Handle session = OpenSession();
    std::uint64_t value = 0;
    // A 4-byte buffer is too small: the call fails with ERROR_INSUFFICIENT_BUFFER and writes the
    // needed size, 8, into length.
    DWORD length = 4;
    EXPECT_FALSE(InternetQueryOptionA(nullptr, INETCLIENT_OPTION_RECEIVED_BYTES, &value, &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, sizeof(value));
    length = sizeof(value);
    // A session handle is the wrong handle type for this option; only the null handle works.
    EXPECT_FALSE(
        InternetQueryOptionA(session.get(), INETCLIENT_OPTION_RECEIVED_BYTES, &value, &length));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    // The counter can only be queried.
    EXPECT_FALSE(InternetSetOptionA(nullptr, INETCLIENT_OPTION_RECEIVED_BYTES, &value, 8));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_OPTION_NOT_SETTABLE);
}

TEST(ReceivedBytesTest, CountsHeadersAndBodiesAlsoOfRequestsClosedEarly) {
    testsupport::FaultServer server;
    Handle session = OpenSession();
    Handle connection = ConnectHttp(session.get(), server.port());
    constexpr std::uint64_t Size = 100000;

    // The counter is shared by the whole process, so each check measures the difference from a
    // reading taken just before.
    const std::uint64_t before = Received();
    {
        Handle request = OpenRequest(connection.get(), "/f?size=" + std::to_string(Size));
        ASSERT_TRUE(Send(request.get()).ok);
        const std::string head = QueryText(request.get(), HTTP_QUERY_RAW_HEADERS_CRLF).text;
        ASSERT_EQ(ReadAll(request.get()).size(), Size);
        const std::uint64_t counted = Received() - before;
        // The head text from the query may differ slightly from the bytes received, so the bound
        // allows 2 bytes fewer and up to 64 more; with a 150-byte head the count must lie between
        // 100148 and 100214.
        EXPECT_GE(counted, Size + head.size() - 2) << head;
        EXPECT_LE(counted, Size + head.size() + 64) << head;
    }

    // A large body closed after a few bytes: what arrived counts, and the body buffer's limit
    // keeps it far below the whole.
    constexpr std::uint64_t Large = 64 * 1024 * 1024;
    // Large is 64 MiB; counting less than a quarter of it (16 MiB) shows the body was not all
    // received when the handle closed.
    const std::uint64_t start = Received();
    {
        Handle request = OpenRequest(connection.get(), "/g?size=" + std::to_string(Large));
        ASSERT_TRUE(Send(request.get()).ok);
        char bytes[10];
        DWORD read = 0;
        // Reading ten bytes makes sure part of the body has arrived before the handle closes at
        // the end of the block.
        ASSERT_TRUE(InternetReadFile(request.get(), bytes, sizeof bytes, &read));
        ASSERT_EQ(read, sizeof bytes);
    }
    const std::uint64_t counted = Received() - start;
    // More than the ten bytes read count, since the head and what was buffered count too.
    EXPECT_GT(counted, 10u);
    EXPECT_LT(counted, Large / 4);
}

}  // namespace
}  // namespace clienttest
