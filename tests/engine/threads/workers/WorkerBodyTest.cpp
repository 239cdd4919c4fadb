// The thread body: attempts and pauses, the status sequence, Stop in its various moments, Wait.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "WorkerTestUtil.h"

using namespace workertest;
using testsupport::FaultServer;

namespace {

// A port on 127.0.0.1 where nothing listens: bound but never listening, so connections are
// refused for as long as the socket lives.
class RefusedPort {
  public:
    // Binding to port 0 lets the system choose a free loopback port, and getsockname then reads
    // back which one it chose. Because the socket never calls listen, connections to that port are
    // refused.
    RefusedPort() {
        FSocket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
    }
    // Closing the socket releases the port, so something else could start listening there; each
    // test keeps its RefusedPort alive until the worker has finished.
    ~RefusedPort() { close(FSocket); }
    // The path is never fetched; only the address matters, because the connection fails before any
    // request reaches a server.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/file"; }

  private:
    int FSocket;
    uint16_t FPort;
};

// One FaultServer serves the whole suite. SetUp resets its counters so that requestCount reports
// only the current test's requests.
class WorkerBodyTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = std::make_unique<FaultServer>(); }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override { server->resetCounts(); }

    static std::unique_ptr<FaultServer> server;
};
// Static data members need this definition outside the class; the pointer stays empty until
// SetUpTestSuite runs.
std::unique_ptr<FaultServer> WorkerBodyTest::server;

TEST_F(WorkerBodyTest, RefusedConnectionIsTriedTryCountTimesWithPausesAndOneError) {
    RefusedPort refused;
    // Each value is checked separately: with 1 the worker pauses zero times, with 3 it pauses
    // twice between attempts.
    for (int32_t tryCount : {1, 3}) {
        SCOPED_TRACE("TryCount " + std::to_string(tryCount));
        CountingConnection connection;
        Recorder events;
        TclDownLoadThreader worker(refused.url(), nullptr, true);
        Configure(worker, tryCount);
        worker.SetReconnectAfter(300);
        worker.SetConnection(connection.get());
        events.Attach(&worker);
        const double start = NowMs();
        RunWorker(worker);
        const double elapsed = NowMs() - start;
        // The time is printed so slow runs show up in the log; only the lower bound below is
        // checked.
        std::printf("TryCount %d: %.0f ms\n", tryCount, elapsed);

        // The connect of each attempt fails when the request is sent: one send per attempt.
        EXPECT_EQ(connection.sends, tryCount);
        // With TryCount 3 and a 300 ms pause there are two pauses, so at least 600 ms must pass;
        // with TryCount 1 the bound is 0.
        EXPECT_GE(elapsed, 300.0 * (tryCount - 1));
        // Failed attempts that will be retried report no status of their own: only the start
        // status and the final failure are seen, followed by a single error.
        EXPECT_EQ(events.statuses, (std::vector<TclProcessStatus>{psProcess, psFailed}));
        ASSERT_EQ(events.errors.size(), 1u);
        EXPECT_EQ(events.errors[0].second, static_cast<int32_t>(ERROR_INTERNET_CANNOT_CONNECT));
        EXPECT_EQ(worker.LastErrorCode(), static_cast<int32_t>(ERROR_INTERNET_CANNOT_CONNECT));
        EXPECT_EQ(worker.Status(), psFailed);
        EXPECT_TRUE(events.allOnOwnerThread);
    }
}

TEST_F(WorkerBodyTest, StopDuringThePauseEndsTerminatedWithoutError) {
    RefusedPort refused;
    CountingConnection connection;
    Recorder events;
    TclDownLoadThreader worker(refused.url(), nullptr, true);
    Configure(worker, 5);
    worker.SetReconnectAfter(30000);
    worker.SetConnection(connection.get());
    events.Attach(&worker);
    // Perform is called directly, not through RunWorker, so this thread can keep pumping and call
    // Stop while the body is still running.
    worker.Perform();
    // Let the first attempt fail; the worker then sits in its 30 s pause.
    const double deadline = NowMs() + 10000;
    while (connection.sends < 1 && NowMs() < deadline) PumpFor(10);
    // The extra pumping lets the worker go from the failed send into its 30 s pause before Stop is
    // called.
    PumpFor(200);
    const double start = NowMs();
    worker.Stop();
    worker.Wait();
    const double elapsed = NowMs() - start;
    std::printf("stop in the pause: %.0f ms\n", elapsed);
    // The bound is far below the 30 s pause, so passing it shows that Stop cuts the pause short
    // instead of waiting it out.
    EXPECT_LT(elapsed, 5000.0);
    EXPECT_EQ(events.statuses, (std::vector<TclProcessStatus>{psProcess, psTerminated}));
    EXPECT_TRUE(events.errors.empty());
}

TEST_F(WorkerBodyTest, StopDuringAStalledReadEndsTerminatedWithoutError) {
    Recorder events;
    TStream* none = nullptr;
    // The worker has no stream to write into; per the check below, headers arrive and then the
    // body stalls for 30 s.
    TclDownLoadThreader worker(server->url("/f?size=100000&stall=30000"), none, false);
    Configure(worker, 3);
    worker.SetDoNotGetResourceInfo(true);
    events.Attach(&worker);
    worker.Perform();
    const double deadline = NowMs() + 10000;
    while (events.infoCount == 0 && NowMs() < deadline) PumpFor(10);
    ASSERT_EQ(events.infoCount, 1);  // the headers came; the body stalls
    PumpFor(200);
    const double start = NowMs();
    worker.Stop();
    worker.Wait();
    const double elapsed = NowMs() - start;
    std::printf("stop in a stalled read: %.0f ms\n", elapsed);
    EXPECT_LT(elapsed, 5000.0);
    EXPECT_EQ(events.statuses, (std::vector<TclProcessStatus>{psProcess, psTerminated}));
    EXPECT_TRUE(events.errors.empty());
    // No data reached the owner before the stop, so no position events were recorded.
    EXPECT_TRUE(events.positions.empty());
}

TEST_F(WorkerBodyTest, StopBeforePerformSendsNothing) {
    // Both worker kinds must respect a Stop that comes before they run.
    for (bool del : {false, true}) {
        SCOPED_TRACE(del ? "delete worker" : "download worker");
        server->resetCounts();
        Recorder events;
        std::unique_ptr<TclCustomThreader> worker;
        if (del)
            worker = std::make_unique<TclDeleteThreader>(server->url("/f?status=204"));
        else
            worker = std::make_unique<TclDownLoadThreader>(server->url("/f"), nullptr, false);
        Configure(*worker, 3);
        events.Attach(worker.get());
        worker->Stop();
        RunWorker(*worker);
        EXPECT_EQ(events.statuses, (std::vector<TclProcessStatus>{psProcess, psTerminated}));
        EXPECT_TRUE(events.errors.empty());
        // Zero requests shows the body checked the stop flag before opening any connection.
        EXPECT_EQ(server->requestCount(), 0);
    }
}

TEST_F(WorkerBodyTest, WaitReturnsAfterTheFinalEventsRan) {
    Recorder events;
    TclDownLoadThreader worker(server->url("/f?size=3000"), nullptr, false);
    Configure(worker);
    // With 3000 bytes and batches of 1000, the owner gets three data events, at 1000, 2000 and
    // 3000.
    worker.SetBatchSize(1000);
    events.Attach(&worker);
    RunWorker(worker);
    // The final status and the terminate entry are both in the log, so Wait returned only after
    // those events had run on this thread.
    EXPECT_EQ(events.log, (std::vector<std::string>{"status 4", "info", "data 1000", "data 2000",
                                                    "data 3000", "status 1", "terminate"}));
    EXPECT_TRUE(events.allOnOwnerThread);
}

TEST_F(WorkerBodyTest, SelfFreeingWorkerCanBeWaitedFor) {
    Recorder events;
    // Allocated with new and never deleted here, because SetFreeOnTerminate hands the object's
    // lifetime to the worker itself.
    auto* worker = new TclDownLoadThreader(server->url("/f?size=3000"), nullptr, false);
    Configure(*worker);
    worker->SetFreeOnTerminate(true);
    events.Attach(worker);
    RunWorker(*worker);  // the object is gone once Wait returns
    // After RunWorker only the Recorder is read, never the worker, since the worker has already
    // been freed.
    EXPECT_EQ(events.log.back(), "terminate");
    EXPECT_EQ(events.statuses.back(), psSuccess);
    EXPECT_EQ(events.data, testsupport::PatternBytes(0, 3000));
}

TEST_F(WorkerBodyTest, ParsableSchemeWithoutTransferFailsAtOnce) {
    // Nothing can be fetched over a scheme the workers do not speak: never an empty success,
    // and no retry.
    Recorder events;
    // The port is the live server's own, so a request count of zero below shows the scheme was
    // rejected before any connection was made.
    TclDownLoadThreader worker("gopher://127.0.0.1:" + std::to_string(server->port()) + "/x",
                               nullptr, false);
    Configure(worker, 3);
    events.Attach(&worker);
    RunWorker(worker);
    EXPECT_EQ(events.statuses, (std::vector<TclProcessStatus>{psProcess, psFailed}));
    ASSERT_EQ(events.errors.size(), 1u);
    EXPECT_EQ(events.errors[0].second, static_cast<int32_t>(ERROR_INTERNET_UNRECOGNIZED_SCHEME));
    EXPECT_EQ(events.infoCount, 0);
    EXPECT_EQ(server->requestCount(), 0);
}

TEST_F(WorkerBodyTest, UnparsableUrlFailsOnceWithoutAttempts) {
    Recorder events;
    // The unclosed bracket makes the URL impossible to parse, so the worker fails without
    // attempting a connection.
    TclDownLoadThreader worker("http://[bad", nullptr, false);
    Configure(worker, 3);
    events.Attach(&worker);
    RunWorker(worker);
    EXPECT_EQ(events.statuses, (std::vector<TclProcessStatus>{psProcess, psFailed}));
    ASSERT_EQ(events.errors.size(), 1u);
    EXPECT_NE(events.errors[0].second, 0);
}

TEST_F(WorkerBodyTest, UrlParsingHandlerEditsTheComponentsOnTheOwnersThread) {
    Recorder events;
    // Port 1 is wrong; the handler puts the server's port in.
    TclDownLoadThreader worker("http://127.0.0.1:1/f?size=200", nullptr, false);
    Configure(worker);
    events.Attach(&worker);
    const DWORD owner = GetCurrentThreadId();
    int calls = 0;
    worker.SetOnUrlParsing([&](TclCustomThreader*, URL_COMPONENTSA& URLComponents) {
        ++calls;
        EXPECT_EQ(GetCurrentThreadId(), owner);
        URLComponents.nPort = server->port();
    });
    RunWorker(worker);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(worker.Status(), psSuccess) << worker.LastError();
    // URL() reports the edited components, so the address now carries the server's real port.
    EXPECT_EQ(worker.URL(), server->url("/f?size=200"));
    EXPECT_EQ(events.data, testsupport::PatternBytes(0, 200));
}

TEST_F(WorkerBodyTest, HandlerErrorsReachTheWorker) {
    struct Case {
        const char* name;
        bool internetError;
        int requests;
        int32_t code;
    };
    // An internet error from a handler counts against the attempts; any other ends the body.
    const Case cases[] = {{"internet error", true, 2, 4242}, {"other error", false, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->resetCounts();
        Recorder events;
        TclDownLoadThreader worker(server->url("/f?size=300"), nullptr, false);
        Configure(worker, 2);
        worker.SetDoNotGetResourceInfo(true);
        events.Attach(&worker);
        worker.SetOnDataItemProceed(
            [&](TclCustomThreader*, TclResourceInfo*, int64_t, const char*, int32_t) {
                if (c.internetError) throw EclInternetError("refused by the owner", 4242);
                throw Exception("the owner gave up");
            });
        RunWorker(worker);
        EXPECT_EQ(server->requestCount(), c.requests);
        EXPECT_EQ(events.statuses, (std::vector<TclProcessStatus>{psProcess, psFailed}));
        ASSERT_EQ(events.errors.size(), 1u);
        // The exception's message travels unchanged from the owner thread to the worker's error
        // event.
        EXPECT_EQ(events.errors[0].first,
                  c.internetError ? "refused by the owner" : "the owner gave up");
        EXPECT_EQ(events.errors[0].second, c.code);
    }
}

TEST_F(WorkerBodyTest, ProxyStringTakesTheSchemeOnlyWhenMissing) {
    EXPECT_EQ(BuildProxyString("http", "proxy.local", 8080), "http=http://proxy.local:8080");
    EXPECT_EQ(BuildProxyString("http", "HTTP://proxy.local", 3128), "http=HTTP://proxy.local:3128");
    EXPECT_EQ(BuildProxyString("ftp", "ftp.proxy", 21), "ftp=ftp.proxy:21");
    EXPECT_EQ(BuildProxyString("https", "", 8080), "");
    EXPECT_EQ(EncodeBase64("user:pass"), "dXNlcjpwYXNz");
    // Inputs that are not a multiple of three bytes get padding: two bytes end with one '=', and
    // one byte ends with two.
    EXPECT_EQ(EncodeBase64("ab"), "YWI=");
    EXPECT_EQ(EncodeBase64("a"), "YQ==");
    EXPECT_EQ(EncodeBase64(""), "");
}

}  // namespace
