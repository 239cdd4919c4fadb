/*
 * Exercises NginxServer against a 300000-byte pattern file that is written into a fresh temporary
 * root before each test. The tests cover a whole-file response and a missing file, byte ranges
 * over one kept-alive connection, and two instances on separate ports that stop when their objects
 * go out of scope.
 */
#include <gtest/gtest.h>

#include "tests/support/TestClients.h"
#include "tests/support/TestServers.h"

namespace testsupport {
namespace {

class NginxServerTest : public ::testing::Test {
  protected:
    static constexpr std::uint64_t kSize = 300000;
    // SetUp runs before each TEST_F body, so the file exists before any NginxServer is built over
    // root.
    void SetUp() override { WritePatternFile(root.path() / "pattern.bin", kSize); }
    TempDir root;
};

TEST_F(NginxServerTest, ServesAWholeFileWithDateAndRangeSupport) {
    NginxServer nginx(root.path());
    EXPECT_EQ(nginx.url("/pattern.bin"),
              "http://127.0.0.1:" + std::to_string(nginx.port()) + "/pattern.bin");
    RawResponse response = RawGet(nginx.port(), "/pattern.bin");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers["content-length"], std::to_string(kSize));
    EXPECT_EQ(response.headers["accept-ranges"], "bytes");
    EXPECT_NE(response.headers["last-modified"], "");
    EXPECT_EQ(Sha256Hex(response.body), Sha256Hex(PatternBytes(0, kSize)));
    EXPECT_EQ(RawGet(nginx.port(), "/missing.bin").status, 404);
}

TEST_F(NginxServerTest, ServesByteRangesOnOneKeptAliveConnection) {
    NginxServer nginx(root.path());
    RawConnection connection(nginx.port());
    connection.sendGet("/pattern.bin", "Range: bytes=70000-70099\r\n");
    RawResponse first = connection.readResponse();
    EXPECT_EQ(first.status, 206);
    // Both ends of a range are inclusive, so 70000-70099 gives 100 bytes; the total after the
    // slash is kSize.
    EXPECT_EQ(first.headers["content-range"], "bytes 70000-70099/300000");
    EXPECT_EQ(first.body, PatternBytes(70000, 100));
    EXPECT_FALSE(first.closed);

    // An open-ended range from 299990 runs to the last byte, 299999, so kSize minus 299990 gives
    // 10 bytes.
    connection.sendGet("/pattern.bin", "Range: bytes=299990-\r\n");
    RawResponse second = connection.readResponse();
    EXPECT_EQ(second.status, 206);
    EXPECT_EQ(second.headers["content-range"], "bytes 299990-299999/300000");
    EXPECT_EQ(second.body, PatternBytes(299990, 10));
}

TEST_F(NginxServerTest, TwoInstancesRunSideBySideAndStopWithTheirObjects) {
    std::uint16_t firstPort;
    {
        NginxServer first(root.path());
        NginxServer second(root.path());
        firstPort = first.port();
        EXPECT_NE(first.port(), second.port());
        EXPECT_EQ(RawGet(first.port(), "/pattern.bin").status, 200);
        EXPECT_EQ(RawGet(second.port(), "/pattern.bin").status, 200);
    }
    // Once both objects are destroyed, the first port refuses connections, which RawConnection
    // reports by throwing.
    EXPECT_THROW(RawConnection{firstPort}, std::runtime_error);
}

}  // namespace
}  // namespace testsupport
