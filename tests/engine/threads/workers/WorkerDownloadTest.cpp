// The download worker: range requests, the read loop, retries within a segment, whole-resource
// downloads, answers that ignore the range, parallel segments into one stream, FTP.
#include <filesystem>
#include <thread>

#include "WorkerTestUtil.h"

using namespace workertest;
using testsupport::FaultServer;
using testsupport::HeaderOf;
using testsupport::PatternBytes;

namespace {

class WorkerDownloadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = std::make_unique<FaultServer>(); }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override { server->resetCounts(); }

    static std::string StreamText(const TMemoryStream& stream) {
        return std::string(stream.Memory(), static_cast<size_t>(stream.Size()));
    }

    static std::unique_ptr<FaultServer> server;
};
std::unique_ptr<FaultServer> WorkerDownloadTest::server;

TEST_F(WorkerDownloadTest, RangeHeaderOfEachKindOfSegment) {
    struct Case {
        const char* name;
        int64_t pos, bytes;
        const char* range;
    };
    const Case cases[] = {
        {"first segment", 0, 10000, "bytes=0-9999"},
        {"middle segment", 2000, 3000, "bytes=2000-4999"},
        {"whole resource", 0, -1, "bytes=0-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->resetCounts();
        TclResourceInfo facts;  // the owner's facts: no facts request
        TMemoryStream stream;
        TclDownLoadThreader worker(server->url("/f?size=12000"), &stream, false);
        Configure(worker);
        worker.SetResourceInfo(&facts);
        worker.SetResourcePos(c.pos);
        worker.SetBytesToProceed(c.bytes);
        RunWorker(worker);
        ASSERT_EQ(worker.Status(), psSuccess) << worker.LastError();
        ASSERT_EQ(server->requestCount(), 1);
        EXPECT_EQ(HeaderOf(server->requestHead(0), "Range"), c.range);
        const int64_t length = c.bytes < 0 ? 12000 : c.bytes;
        EXPECT_EQ(StreamText(stream).substr(static_cast<size_t>(c.pos)),
                  PatternBytes(static_cast<uint64_t>(c.pos), static_cast<uint64_t>(length)));
    }
}

TEST_F(WorkerDownloadTest, SegmentIsReadInBatchesAndEndsAtItsLastByte) {
    CountingConnection connection;
    Recorder events;
    TclResourceInfo facts;
    TMemoryStream stream;
    TclDownLoadThreader worker(server->url("/f?size=20000"), &stream, false);
    Configure(worker);
    worker.SetConnection(connection.get());
    worker.SetResourceInfo(&facts);
    worker.SetBytesToProceed(10000);
    events.Attach(&worker);
    RunWorker(worker);
    ASSERT_EQ(worker.Status(), psSuccess) << worker.LastError();
    EXPECT_EQ(connection.readSizes, (std::vector<DWORD>{8192, 1808, 0}));
    EXPECT_EQ(events.positions, (std::vector<int64_t>{8192, 10000}));
    EXPECT_EQ(events.sizes, (std::vector<int32_t>{8192, 1808}));
    EXPECT_TRUE(events.zeroAfterEveryBlock);
    EXPECT_EQ(StreamText(stream), PatternBytes(0, 10000));
    EXPECT_EQ(worker.TotalDownloaded(), 10000);
    EXPECT_EQ(worker.ResourcePos(), 10000);
}

TEST_F(WorkerDownloadTest, FailedSegmentRetriesFromItsFirstMissingByte) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept connection" : "new connection per attempt");
        server->resetCounts();
        Recorder events;
        TclResourceInfo facts;
        TMemoryStream stream;
        // The server drops every answer after 3000 bytes of body.
        TclDownLoadThreader worker(server->url("/f?size=5000&drop=3000"), &stream, false);
        Configure(worker, 2);
        worker.SetKeepConnection(keep);
        worker.SetResourceInfo(&facts);
        worker.SetBytesToProceed(5000);
        worker.SetBatchSize(1000);
        events.Attach(&worker);
        RunWorker(worker);
        ASSERT_EQ(worker.Status(), psSuccess) << worker.LastError();
        ASSERT_EQ(server->requestCount(), 2);
        EXPECT_EQ(HeaderOf(server->requestHead(0), "Range"), "bytes=0-4999");
        // A kept request sent again asks for the rest of this segment, and only for that.
        EXPECT_EQ(HeaderOf(server->requestHead(1), "Range"), "bytes=3000-4999");
        EXPECT_EQ(server->requestHead(1).find("Range:", server->requestHead(1).find("Range:") + 1),
                  std::string::npos);
        EXPECT_EQ(events.positions, (std::vector<int64_t>{1000, 2000, 3000, 4000, 5000}));
        EXPECT_EQ(StreamText(stream), PatternBytes(0, 5000));
        EXPECT_TRUE(events.errors.empty());
    }
}

TEST_F(WorkerDownloadTest, RetriedWholeResourceStartsOverFromByteZero) {
    Recorder events;
    TclResourceInfo facts;
    TMemoryStream stream;
    TclDownLoadThreader worker(server->url("/f?size=5000&drop=3000"), &stream, false);
    Configure(worker, 2);
    worker.SetResourceInfo(&facts);
    worker.SetBatchSize(1000);
    events.Attach(&worker);
    RunWorker(worker);
    EXPECT_EQ(worker.Status(), psFailed);
    // Each attempt reports the positions it really wrote.
    EXPECT_EQ(events.positions, (std::vector<int64_t>{1000, 2000, 3000, 1000, 2000, 3000}));
    EXPECT_EQ(StreamText(stream), PatternBytes(0, 3000));
    EXPECT_EQ(worker.ResourcePos(), 3000);
    EXPECT_EQ(worker.TotalDownloaded(), 3000);
}

TEST_F(WorkerDownloadTest, ContentHeaderLinesAreRemovedFromTheDownloadRequest) {
    TclResourceInfo facts;
    TclDownLoadThreader worker(server->url("/f?size=100"), nullptr, false);
    Configure(worker);
    worker.SetResourceInfo(&facts);
    worker.SetRequestHeader({"Content-Type: text/plain", "Accept: text/*",
                             "X-Note: mentions content-length", "X-Kept: yes"});
    RunWorker(worker);
    ASSERT_EQ(worker.Status(), psSuccess) << worker.LastError();
    const std::string head = server->requestHead(0);
    EXPECT_EQ(HeaderOf(head, "Accept"), "text/*");
    EXPECT_EQ(HeaderOf(head, "X-Kept"), "yes");
    EXPECT_EQ(HeaderOf(head, "Content-Type"), "");
    EXPECT_EQ(HeaderOf(head, "X-Note"), "");
    // The owner's lines are the worker's copy: the worker changed only its own.
}

TEST_F(WorkerDownloadTest, CompressionAsksForGzipOnly) {
    TclResourceInfo facts;
    TclDownLoadThreader worker(server->url("/f?size=100"), nullptr, false);
    Configure(worker);
    worker.SetResourceInfo(&facts);
    worker.SetAllowCompression(true);
    RunWorker(worker);
    ASSERT_EQ(worker.Status(), psSuccess) << worker.LastError();
    EXPECT_EQ(HeaderOf(server->requestHead(0), "Accept-Encoding"), "gzip");
}

TEST(WorkerNginxDownloadTest, EmptyBodyEndsSuccessWithoutBlocks) {
    testsupport::TempDir root;
    testsupport::WriteFile(root.path() / "empty.bin", "");
    testsupport::NginxServer nginx(root.path());
    Recorder events;
    TclResourceInfo facts;
    TMemoryStream stream;
    TclDownLoadThreader worker(nginx.url("/empty.bin"), &stream, false);
    Configure(worker);
    worker.SetResourceInfo(&facts);
    events.Attach(&worker);
    RunWorker(worker);
    EXPECT_EQ(events.statuses, (std::vector<TclProcessStatus>{psProcess, psSuccess}))
        << worker.LastError();
    EXPECT_TRUE(events.positions.empty());
    EXPECT_EQ(stream.Size(), 0);
}

TEST(WorkerNginxDownloadTest, ParallelSegmentsOfALargeFile) {
    constexpr int64_t size = 3 * 1024 * 1024 + 17;
    constexpr int segments = 5;
    testsupport::TempDir root;
    testsupport::WritePatternFile(root.path() / "big.bin", size);
    testsupport::NginxServer nginx(root.path());
    TclResourceInfo facts;
    TMemoryStream stream;
    stream.SetSize(size);
    TCriticalSection lock;
    std::vector<std::unique_ptr<TclDownLoadThreader>> workers;
    int64_t pos = 0;
    for (int i = 0; i < segments; ++i) {
        const int64_t length = i + 1 < segments ? size / segments : size - pos;
        auto worker = std::make_unique<TclDownLoadThreader>(nginx.url("/big.bin"), &stream, false);
        Configure(*worker);
        worker->SetResourceInfo(&facts);
        worker->SetDataAccessor(&lock);
        worker->SetResourcePos(pos);
        worker->SetBytesToProceed(length);
        pos += length;
        workers.push_back(std::move(worker));
    }
    const double start = NowMs();
    for (auto& worker : workers) worker->Perform();
    for (auto& worker : workers) worker->Wait();
    std::printf("%d segments of %lld bytes: %.0f ms\n", segments, static_cast<long long>(size),
                NowMs() - start);
    for (auto& worker : workers) EXPECT_EQ(worker->Status(), psSuccess) << worker->LastError();
    EXPECT_EQ(testsupport::Sha256Hex(std::string(stream.Memory(), static_cast<size_t>(size))),
              testsupport::Sha256Hex(PatternBytes(0, size)));
}

TEST_F(WorkerDownloadTest, FactsFromTheDownloadResponseItself) {
    // Segment worker: the facts come once, after the status check and before the first block,
    // and the body is still whole.
    {
        Recorder events;
        TMemoryStream stream;
        TclDownLoadThreader worker(server->url("/f?size=2500"), &stream, false);
        Configure(worker);
        worker.SetDoNotGetResourceInfo(true);
        worker.SetBatchSize(1000);
        events.Attach(&worker);
        RunWorker(worker);
        EXPECT_EQ(events.log,
                  (std::vector<std::string>{"status 4", "info", "data 1000", "data 2000",
                                            "data 2500", "status 1", "terminate"}));
        EXPECT_EQ(server->requestCount(), 1);
        EXPECT_EQ(events.infoSize, 2500);
        EXPECT_EQ(StreamText(stream), PatternBytes(0, 2500));
    }
    // Facts worker: no request at all, no event.
    {
        server->resetCounts();
        Recorder events;
        TclDownLoadThreader worker(server->url("/f?size=2500"), nullptr, true);
        Configure(worker);
        worker.SetDoNotGetResourceInfo(true);
        events.Attach(&worker);
        RunWorker(worker);
        EXPECT_EQ(events.statuses, (std::vector<TclProcessStatus>{psProcess, psSuccess}));
        EXPECT_EQ(events.infoCount, 0);
        EXPECT_EQ(server->requestCount(), 0);
    }
}

TEST_F(WorkerDownloadTest, AnswerThatIgnoresTheRangeIsNeverWrittenOutOfPlace) {
    struct Case {
        const char* name;
        std::string query;
        int64_t pos, bytes;
        bool accepted;
        bool rangesKnown = true;  // the facts say the server serves byte ranges
        // The error of a refused answer.
        int32_t error = static_cast<int32_t>(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    };
    const Case cases[] = {
        // 200 with the whole body for a segment that starts later, from a server that said it
        // serves ranges: refused, as a server that does not serve the ranges it announced.
        {"whole body for a later segment", "size=5000&ranges=0", 2000, 1000, false, true,
         clErrorRangesNotServed},
        // The same from a server known to serve no ranges (a retry of its one segment): the
        // bytes before the segment are read past.
        {"whole body without ranges", "size=5000&ranges=0", 2000, 1000, true, false},
        // 200 for a segment from byte 0: its bytes are in place; read up to the segment's end.
        {"whole body for the first segment", "size=5000&ranges=0", 0, 1000, true},
        // 206 whose Content-Range starts elsewhere than asked: refused.
        {"wrong start", "size=5000&contentrange=bytes%200-999/5000", 2000, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder events;
        TclResourceInfo facts;
        facts.SetSize(5000);
        facts.SetAllowsRandomAccess(c.rangesKnown);
        TMemoryStream stream;
        const std::string filler(5000, 'x');
        stream.WriteBuffer(filler.data(), 5000);
        TclDownLoadThreader worker(server->url("/f?" + c.query), &stream, false);
        Configure(worker);
        worker.SetResourceInfo(&facts);
        worker.SetResourcePos(c.pos);
        worker.SetBytesToProceed(c.bytes);
        events.Attach(&worker);
        RunWorker(worker);
        std::string expected = filler;
        if (c.accepted) {
            EXPECT_EQ(worker.Status(), psSuccess) << worker.LastError();
            expected.replace(
                static_cast<size_t>(c.pos), static_cast<size_t>(c.bytes),
                PatternBytes(static_cast<uint64_t>(c.pos), static_cast<uint64_t>(c.bytes)));
        } else {
            EXPECT_EQ(worker.Status(), psFailed);
            EXPECT_EQ(worker.LastErrorCode(), c.error);
            EXPECT_TRUE(events.positions.empty());
        }
        EXPECT_EQ(StreamText(stream), expected);
    }
}

TEST_F(WorkerDownloadTest, WholeResourceFallsBackToAPlainRequestAfterABadRangeAnswer) {
    TclResourceInfo facts;
    TMemoryStream stream;
    // Every answer claims a range that starts at 100, also the one to the plain request: a
    // part that nobody asked for has no place in the file, so that one is refused too.
    TclDownLoadThreader worker(server->url("/f?size=3000&contentrange=bytes%20100-2999/3000"),
                               &stream, false);
    Configure(worker, 2);
    worker.SetResourceInfo(&facts);
    RunWorker(worker);
    ASSERT_EQ(server->requestCount(), 2);
    EXPECT_EQ(HeaderOf(server->requestHead(0), "Range"), "bytes=0-");
    EXPECT_EQ(HeaderOf(server->requestHead(1), "Range"), "");
    EXPECT_EQ(worker.Status(), psFailed);
    EXPECT_EQ(worker.LastErrorCode(), static_cast<int32_t>(ERROR_HTTP_INVALID_SERVER_RESPONSE));
    EXPECT_EQ(stream.Size(), 0);
}

TEST_F(WorkerDownloadTest, ParallelSegmentsShareStreamLockAndFacts) {
    constexpr int64_t size = 300000;
    constexpr int segments = 4;
    TclResourceInfo facts;
    TMemoryStream stream;
    stream.SetSize(size);
    TCriticalSection lock;
    Recorder events;
    std::vector<std::unique_ptr<TclDownLoadThreader>> workers;
    for (int i = 0; i < segments; ++i) {
        auto worker = std::make_unique<TclDownLoadThreader>(
            server->url("/f?size=" + std::to_string(size) + "&trickle=1"), &stream, false);
        Configure(*worker);
        worker->SetResourceInfo(&facts);
        // Every worker writes the facts it reads into the one object it was lent.
        worker->SetDoNotGetResourceInfo(true);
        worker->SetDataAccessor(&lock);
        worker->SetResourcePos(i * size / segments);
        worker->SetBytesToProceed(size / segments);
        worker->SetBatchSize(4096);
        events.Attach(worker.get());
        workers.push_back(std::move(worker));
    }
    for (auto& worker : workers) worker->Perform();
    for (auto& worker : workers) worker->Wait();
    for (auto& worker : workers) EXPECT_EQ(worker->Status(), psSuccess) << worker->LastError();
    EXPECT_EQ(events.infoCount, segments);
    EXPECT_EQ(facts.StatusCode(), 206);
    EXPECT_EQ(StreamText(stream), PatternBytes(0, size));
    EXPECT_TRUE(events.allOnOwnerThread);
}

class WorkerFtpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::WritePatternFile(root.path() / "data.bin", 50000);
        server = std::make_unique<testsupport::FtpServer>(root.path(), "tester", "secret");
    }
    std::string Url(const std::string& path) const {
        return "ftp://tester:secret@127.0.0.1:" + std::to_string(server->port()) + path;
    }

    testsupport::TempDir root;
    std::unique_ptr<testsupport::FtpServer> server;
};

TEST_F(WorkerFtpTest, FactsAndWholeFile) {
    {
        Recorder events;
        TclDownLoadThreader worker(Url("/data.bin"), nullptr, true);
        Configure(worker);
        worker.SetPassiveFTPMode(true);
        events.Attach(&worker);
        RunWorker(worker);
        ASSERT_EQ(worker.Status(), psSuccess) << worker.LastError();
        EXPECT_EQ(events.infoCount, 1);
        EXPECT_EQ(worker.ResourceInfo()->Size(), 50000);
        EXPECT_GT(worker.ResourceInfo()->Date(), 40000.0);  // a date of this century
    }
    {
        TclResourceInfo facts;
        TMemoryStream stream;
        TclDownLoadThreader worker(Url("/data.bin"), &stream, false);
        Configure(worker);
        worker.SetPassiveFTPMode(true);
        worker.SetResourceInfo(&facts);
        RunWorker(worker);
        ASSERT_EQ(worker.Status(), psSuccess) << worker.LastError();
        EXPECT_EQ(std::string(stream.Memory(), static_cast<size_t>(stream.Size())),
                  PatternBytes(0, 50000));
    }
}

TEST_F(WorkerFtpTest, SegmentAfterTheStartGetsItsOwnBytes) {
    // The FTP transfer always starts at the file's first byte: what comes before the segment
    // is read past, never written in its place.
    TclResourceInfo facts;
    TMemoryStream stream;
    stream.SetSize(50000);
    TclDownLoadThreader worker(Url("/data.bin"), &stream, false);
    Configure(worker);
    worker.SetPassiveFTPMode(true);
    worker.SetResourceInfo(&facts);
    worker.SetResourcePos(20000);
    worker.SetBytesToProceed(10000);
    RunWorker(worker);
    ASSERT_EQ(worker.Status(), psSuccess) << worker.LastError();
    const std::string all(stream.Memory(), 50000);
    EXPECT_EQ(all.substr(20000, 10000), PatternBytes(20000, 10000));
    EXPECT_EQ(all.substr(0, 20000), std::string(20000, '\0'));
    EXPECT_EQ(all.substr(30000), std::string(20000, '\0'));
}

}  // namespace
