/*
 * Tests that LighttpdServer runs lighttpd on a free local port over a given root, and that its
 * options change what comes back. Before each test the fixture writes a 300000-byte pattern file
 * into a temporary root. Each test then starts its own server and sends raw HTTP through
 * RawConnection or RawGet. Bodies are compared byte for byte, or by SHA-256, with PatternBytes or
 * VersionBytes. The last test checks that two servers get distinct ports and that destroying the
 * object stops its process.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/TestClients.h"
#include "tests/support/TestServers.h"

namespace testsupport {
namespace {

class LighttpdServerTest : public ::testing::Test {
  protected:
    static constexpr std::uint64_t kSize = 300000;
    // SetUp runs before each test body, so the file is already on disk when a server starts over
    // the root.
    void SetUp() override { WritePatternFile(file(), kSize); }
    std::filesystem::path file() const { return root.path() / "pattern.bin"; }
    // Each header line ends in CRLF so that others can be appended, as the gzip test does. For
    // example, RangeHeaders("10-19", "\"x\"") gives "Range: bytes=10-19\r\nIf-Range: \"x\"\r\n",
    // and an empty ifRange leaves the If-Range line out.
    static std::string RangeHeaders(const std::string& range, const std::string& ifRange = "") {
        return "Range: bytes=" + range + "\r\n" +
               (ifRange.empty() ? "" : "If-Range: " + ifRange + "\r\n");
    }
    TempDir root;
};

TEST_F(LighttpdServerTest, ServesAWholeFileWithValidatorsAndByteRanges) {
    LighttpdServer lighttpd(root.path());
    EXPECT_EQ(lighttpd.url("/pattern.bin"),
              "http://127.0.0.1:" + std::to_string(lighttpd.port()) + "/pattern.bin");
    RawConnection connection(lighttpd.port());
    connection.sendGet("/pattern.bin");
    RawResponse whole = connection.readResponse();
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers["content-length"], std::to_string(kSize));
    EXPECT_EQ(whole.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
    // rfind with position 0 only matches at the start, so this checks that the ETag opens with a
    // quote: a strong tag, not one marked W/.
    EXPECT_EQ(whole.headers["etag"].rfind('"', 0), 0u);
    EXPECT_NE(whole.headers["last-modified"], "");
    EXPECT_EQ(Sha256Hex(whole.body), Sha256Hex(PatternBytes(0, kSize)));
    // The connection stays open, so the range request below goes over the same keep-alive
    // connection.
    EXPECT_FALSE(whole.closed);

    connection.sendGet("/pattern.bin", RangeHeaders("70000-70099"));
    RawResponse part = connection.readResponse();
    EXPECT_EQ(part.status, 206);
    // The range is inclusive, so 70000-70099 is 100 bytes, which matches PatternBytes(70000, 100).
    EXPECT_EQ(part.headers["content-range"], "bytes 70000-70099/300000");
    EXPECT_EQ(part.headers["etag"], whole.headers["etag"]);
    EXPECT_EQ(part.body, PatternBytes(70000, 100));

    EXPECT_EQ(RawGet(lighttpd.port(), "/missing.bin").status, 404);
}

// lighttpd honours If-Range: the range comes only for the ETag it sends now (compared strongly,
// so a weak one never matches) or for exactly its Last-Modified date; anything else gets the
// whole current file with 200.
TEST_F(LighttpdServerTest, IfRangeGetsThePartOnlyWhileTheFileIsUnchanged) {
    LighttpdServer lighttpd(root.path());
    RawResponse first = RawGet(lighttpd.port(), "/pattern.bin");
    const std::string etag = first.headers["etag"], date = first.headers["last-modified"];
    struct Case {
        std::string ifRange;
        int status;
    } cases[] = {{etag, 206}, {date, 206}, {"W/" + etag, 200}, {"\"other\"", 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ifRange);
        RawResponse response =
            RawGet(lighttpd.port(), "/pattern.bin", RangeHeaders("10-19", c.ifRange));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body.size(), c.status == 206 ? 10u : kSize);
    }

    // The file changes: the validators of the old one no longer get a part of the new one.
    WriteFile(file(), VersionBytes(1, 0, kSize));
    // The rewrite could fall in the same second and keep the old Last-Modified date. Moving the
    // time back an hour makes the old date certain not to match.
    std::filesystem::last_write_time(
        file(), std::filesystem::last_write_time(file()) - std::chrono::hours(1));
    for (const std::string& stale : {etag, date}) {
        SCOPED_TRACE(stale);
        RawResponse response =
            RawGet(lighttpd.port(), "/pattern.bin", RangeHeaders("10-19", stale));
        EXPECT_EQ(response.status, 200);
        EXPECT_NE(response.headers["etag"], etag);
        EXPECT_EQ(Sha256Hex(response.body), Sha256Hex(VersionBytes(1, 0, kSize)));
    }
}

TEST_F(LighttpdServerTest, IgnoresRangesWhenTheyAreDisabled) {
    LighttpdServer lighttpd(root.path(), {.ranges = false});
    RawResponse response = RawGet(lighttpd.port(), "/pattern.bin", RangeHeaders("10-19"));
    EXPECT_EQ(response.status, 200);
    // A header the response lacks reads as an empty string from the map, so this asserts that no
    // Accept-Ranges was sent.
    EXPECT_EQ(response.headers["accept-ranges"], "");
    EXPECT_EQ(response.headers["content-range"], "");
    EXPECT_EQ(Sha256Hex(response.body), Sha256Hex(PatternBytes(0, kSize)));
}

TEST_F(LighttpdServerTest, GzipsForClientsThatAcceptIt) {
    LighttpdServer lighttpd(root.path(), {.gzip = true});
    RawResponse plain = RawGet(lighttpd.port(), "/pattern.bin", RangeHeaders("10-19"));
    EXPECT_EQ(plain.status, 206);
    EXPECT_EQ(plain.headers["content-encoding"], "");

    RawResponse packed = RawGet(lighttpd.port(), "/pattern.bin", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(packed.status, 200);
    EXPECT_EQ(packed.headers["content-encoding"], "gzip");
    // A compressed body still carries an exact length, so the client need not read until the
    // connection closes.
    EXPECT_EQ(packed.headers["content-length"], std::to_string(packed.body.size()));
    EXPECT_LT(packed.body.size(), kSize);
    // The packed file is another representation, with an ETag of its own.
    EXPECT_NE(packed.headers["etag"], plain.headers["etag"]);
    TempDir scratch;
    WriteFile(scratch.path() / "body.gz", packed.body);
    // gzip -dc writes the unpacked bytes to standard output, which comes back in unpacked.output.
    ProgramResult unpacked = RunProgram({"gzip", "-dc", (scratch.path() / "body.gz").string()});
    EXPECT_EQ(unpacked.exitCode, 0) << unpacked.errors;
    EXPECT_EQ(Sha256Hex(unpacked.output), Sha256Hex(PatternBytes(0, kSize)));

    // What it compresses it sends whole, whatever range was asked for.
    RawResponse packedRange = RawGet(lighttpd.port(), "/pattern.bin",
                                     RangeHeaders("10-19") + "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(packedRange.status, 200);
    EXPECT_EQ(packedRange.headers["content-encoding"], "gzip");
    EXPECT_EQ(packedRange.body, packed.body);
}

TEST_F(LighttpdServerTest, TwoInstancesRunSideBySideAndStopWithTheirObjects) {
    std::uint16_t firstPort;
    {
        LighttpdServer first(root.path());
        LighttpdServer second(root.path(), {.ranges = false, .gzip = true});
        firstPort = first.port();
        EXPECT_NE(first.port(), second.port());
        EXPECT_EQ(RawGet(first.port(), "/pattern.bin").status, 200);
        EXPECT_EQ(RawGet(second.port(), "/pattern.bin").status, 200);
    }
    // Both servers were destroyed at the end of the block, so connecting to the first port throws
    // because nothing listens there.
    EXPECT_THROW(RawConnection{firstPort}, std::runtime_error);
}

}  // namespace
}  // namespace testsupport
