// Cancellation: closing the session from another thread ends a call that is blocked on the
// session or on any handle made from it, promptly and without touching freed memory.
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "ClientTestUtil.h"
#include "tests/support/TestServers.h"

namespace clienttest {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::FaultServer;

// Runs `call` on a thread of its own, closes `toClose` from this thread once the call has had
// time to block, and returns the call's result with the time between the close and its return.
struct Cancelled {
    // What the blocked call returned, together with the thread's last error.
    CallResult result;
    // Time from just before the close to the moment the call returned; it can be small but should
    // not be large.
    long long milliseconds;
};

Cancelled CloseWhileBlocked(HINTERNET toClose, const std::function<CallResult()>& call) {
    // The worker thread stamps the instant the call returned, so the time is measured where the
    // return happens and not when this thread wakes up.
    std::promise<Clock::time_point> returned;
    CallResult result{};
    std::thread worker([&] {
        result = call();
        returned.set_value(Clock::now());
    });
    // Gives the call time to reach its blocking point before the handle is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point closed = Clock::now();
    EXPECT_TRUE(InternetCloseHandle(toClose));
    // Blocks until the call returns. The promise's set_value also makes `result` visible to this
    // thread.
    const Clock::time_point end = returned.get_future().get();
    // The thread has to be joined before it is destroyed, or std::terminate is called.
    worker.join();
    return {result, std::chrono::duration_cast<std::chrono::milliseconds>(end - closed).count()};
}

class CancelTest : public ::testing::Test {
  protected:
    // Each test gets a new server, so a connection left stalled by one test cannot hold up the
    // next.
    void SetUp() override { server = std::make_unique<FaultServer>(); }
    std::unique_ptr<FaultServer> server;
};

TEST_F(CancelTest, ReadBlockedOnAStalledServerEndsWhenTheSessionCloses) {
    // A raw handle is used because CloseWhileBlocked closes the session; a Handle would close it a
    // second time at the end of the scope.
    HINTERNET session = InternetOpenA("cancel", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    Handle connection = ConnectHttp(session, server->port());
    // The send succeeds, and the stalled body then keeps the next read waiting far longer than the
    // 1000 ms bound below, so only the close can end it in time.
    Handle request = OpenRequest(connection.get(), "/slow?size=100000&stall=20000");
    ASSERT_TRUE(Send(request.get()).ok);
    char buffer[8192];
    const Cancelled cancelled = CloseWhileBlocked(session, [&] {
        DWORD read = 0;
        const BOOL ok = InternetReadFile(request.get(), buffer, sizeof(buffer), &read);
        return CallResult{ok != FALSE, GetLastError()};
    });
    std::cout << "read returned " << cancelled.milliseconds << " ms after the session closed\n";
    EXPECT_FALSE(cancelled.result.ok);
    EXPECT_EQ(cancelled.result.error, ERROR_INTERNET_OPERATION_CANCELLED);
    // 1000 ms is small next to the stall, so a pass shows the close ended the read and not the
    // server.
    EXPECT_LT(cancelled.milliseconds, 1000);
    // Every later call on the handles made from the closed session fails the same way.
    DWORD read = 0;
    EXPECT_FALSE(InternetReadFile(request.get(), buffer, sizeof(buffer), &read));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_OPERATION_CANCELLED);
    EXPECT_FALSE(Send(request.get()).ok);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_OPERATION_CANCELLED);
}

TEST_F(CancelTest, SendBlockedBeforeTheHeadEndsWhenTheSessionCloses) {
    HINTERNET session = InternetOpenA("cancel", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    Handle connection = ConnectHttp(session, server->port());
    // Here the stall comes before the response head, so the blocked call is HttpSendRequestA
    // itself.
    Handle request = OpenRequest(connection.get(), "/slow?stallhead=20000");
    const Cancelled cancelled = CloseWhileBlocked(session, [&] { return Send(request.get()); });
    std::cout << "send returned " << cancelled.milliseconds << " ms after the session closed\n";
    EXPECT_FALSE(cancelled.result.ok);
    EXPECT_EQ(cancelled.result.error, ERROR_INTERNET_OPERATION_CANCELLED);
    EXPECT_LT(cancelled.milliseconds, 1000);
}

TEST_F(CancelTest, ClosingTheRequestItselfEndsItsBlockedRead) {
    Handle session = OpenSession();
    Handle connection = ConnectHttp(session.get(), server->port());
    // This time the request is the raw handle, since it is the one being closed; the session and
    // the connection stay owned and open.
    HINTERNET request = HttpOpenRequestA(connection.get(), "GET", "/slow?size=10&stall=20000",
                                         nullptr, nullptr, nullptr, 0, 0);
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(Send(request).ok);
    const Cancelled cancelled = CloseWhileBlocked(request, [&] {
        char byte;
        DWORD read = 0;
        const BOOL ok = InternetReadFile(request, &byte, 1, &read);
        return CallResult{ok != FALSE, GetLastError()};
    });
    EXPECT_FALSE(cancelled.result.ok);
    EXPECT_EQ(cancelled.result.error, ERROR_INTERNET_OPERATION_CANCELLED);
    EXPECT_LT(cancelled.milliseconds, 1000);
    // The session serves the next request.
    Handle next = OpenRequest(connection.get(), "/x?size=3");
    ASSERT_TRUE(Send(next.get()).ok);
    EXPECT_EQ(ReadAll(next.get()).size(), 3u);
}

TEST_F(CancelTest, ManyWorkersCancelledTogether) {
    HINTERNET session = InternetOpenA("cancel", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    Handle connection = ConnectHttp(session, server->port());
    constexpr int Workers = 6;
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and the slots are read only after every thread has
    // been joined.
    std::vector<DWORD> errors(Workers, 0);
    for (int i = 0; i < Workers; ++i) {
        threads.emplace_back([&, i] {
            Handle request = OpenRequest(connection.get(), "/slow?size=100000&trickle=200");
            if (!Send(request.get()).ok) {
                errors[i] = GetLastError();
                return;
            }
            char buffer[4096];
            DWORD read = 0;
            // Stops when a read fails or at the end of the body (0 bytes read). The last error is
            // then what the assertion below checks.
            while (InternetReadFile(request.get(), buffer, sizeof(buffer), &read) && read > 0) {
            }
            errors[i] = GetLastError();
        });
    }
    // Gives all six threads time to send and start reading before the shared session is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto closed = Clock::now();
    ASSERT_TRUE(InternetCloseHandle(session));
    for (std::thread& thread : threads) thread.join();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count();
    std::cout << "all " << Workers << " workers returned " << elapsed << " ms after the close\n";
    // All six threads together must return within 2000 ms of the single close.
    EXPECT_LT(elapsed, 2000);
    for (DWORD error : errors) EXPECT_EQ(error, ERROR_INTERNET_OPERATION_CANCELLED);
}

}  // namespace
}  // namespace clienttest
