// A response whose status code cannot be read: the worker records the error, goes on, reads the
// response as data and ends with psErrors.
#include <cstdlib>
#include <string>

#include "../WorkerTestUtil.h"
#include "engine/inet/clWinInet.h"

using namespace workertest;

namespace {

TEST(WorkerStatusTest, UnreadableStatusCodeIsRecordedAndTheWorkGoesOn) {
    testsupport::FaultServer server;
    Recorder events;
    TclDownLoadThreader worker(server.url("/f?size=1500"), nullptr, false);
    Configure(worker, 3);
    worker.SetDoNotGetResourceInfo(true);
    events.Attach(&worker);
    RunWorker(worker);
    EXPECT_EQ(worker.Status(), psErrors);
    EXPECT_EQ(events.statuses, (std::vector<TclProcessStatus>{psProcess, psErrors}));
    ASSERT_EQ(events.errors.size(), 1u);
    EXPECT_EQ(events.errors[0].first,
              GetInternetErrorText(ERROR_HTTP_HEADER_NOT_FOUND) + ": Status Code");
    EXPECT_EQ(events.errors[0].second, static_cast<int32_t>(ERROR_HTTP_HEADER_NOT_FOUND));
    EXPECT_EQ(events.data, testsupport::PatternBytes(0, 1500));
    EXPECT_EQ(server.requestCount(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The real library behind the stand-in, which refuses only the status code query.
    setenv("TARVEL_STANDIN_FORWARD", REAL_INET_CLIENT, 1);
    const std::string refused = "HttpQueryInfoA/" + std::to_string(HTTP_QUERY_STATUS_CODE) + "=" +
                                std::to_string(ERROR_HTTP_HEADER_NOT_FOUND);
    setenv("TARVEL_STANDIN_FAIL", refused.c_str(), 1);
    setenv(clWinInet::WinInetLibraryVariable, INET_STANDIN_CLIENT, 1);
    return RUN_ALL_TESTS();
}
