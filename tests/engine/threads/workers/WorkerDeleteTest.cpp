// The delete worker: HTTP DELETE and the FTP delete commands.
#include <filesystem>

#include "WorkerTestUtil.h"

using namespace workertest;
using testsupport::FaultServer;

namespace {

TEST(WorkerDeleteTest, HttpDeleteByStatus) {
    FaultServer server;
    struct Case {
        int status;
        TclProcessStatus result;
        int requests;
    };
    // Below 400 counts as done; 405 is reported at once (no retry could change it), 503 after
    // TryCount tries.
    const Case cases[] = {
        {204, psSuccess, 1}, {200, psSuccess, 1}, {405, psFailed, 1}, {503, psFailed, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        server.resetCounts();
        Recorder events;
        TclDeleteThreader worker(server.url("/old.bin?status=" + std::to_string(c.status)));
        Configure(worker, 2);
        worker.SetRequestHeader({"Content-Type: text/plain"});
        events.Attach(&worker);
        RunWorker(worker);
        EXPECT_EQ(worker.Status(), c.result);
        ASSERT_EQ(server.requestCount(), c.requests);
        const std::string head = server.requestHead(0);
        EXPECT_EQ(head.rfind("DELETE /old.bin?status=", 0), 0u) << head;
        // A delete request carries the header lines as they are.
        EXPECT_NE(head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
        EXPECT_EQ(events.infoCount, 0);
        if (c.result == psFailed) {
            EXPECT_EQ(worker.LastErrorCode(), c.status);
            EXPECT_EQ(events.errors.size(), 1u);
        } else {
            EXPECT_TRUE(events.errors.empty());
        }
    }
}

TEST(WorkerDeleteTest, FtpFileAndDirectory) {
    testsupport::TempDir root;
    testsupport::WritePatternFile(root.path() / "name", 10);
    std::filesystem::create_directory(root.path() / "dir");
    testsupport::FtpServer server(root.path(), "tester", "secret");
    const std::string base = "ftp://tester:secret@127.0.0.1:" + std::to_string(server.port());
    struct Case {
        const char* path;
        const char* removed;
    };
    // A path ending in "/" names a directory; without the slash, a file.
    for (const Case& c : {Case{"/dir/", "dir"}, Case{"/name", "name"}}) {
        SCOPED_TRACE(c.path);
        TclDeleteThreader worker(base + c.path);
        Configure(worker);
        worker.SetPassiveFTPMode(true);
        RunWorker(worker);
        EXPECT_EQ(worker.Status(), psSuccess) << worker.LastError();
        EXPECT_FALSE(std::filesystem::exists(root.path() / c.removed));
    }
    // A file that is not there: the server's refusal is the error.
    TclDeleteThreader worker(base + "/missing");
    Configure(worker, 2);
    worker.SetPassiveFTPMode(true);
    RunWorker(worker);
    EXPECT_EQ(worker.Status(), psFailed);
    EXPECT_NE(worker.LastErrorCode(), 0);
}

}  // namespace
