// The internet connection and its actions. Most cases run against a recording stand-in of the
// client library (what reaches the library, how often a handle is closed, a call that blocks until
// its session is closed); the abort paths also run against the real library and a stalling server.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/inet/clConnection.h"
#include "engine/inet/clWinInet.h"
#include "engine/threads/clDCUtils.h"
#include "platform/Messages.h"
#include "tests/platform/messaging/AllocationCounter.h"
#include "tests/platform/messaging/MessagePump.h"
#include "tests/support/TestServers.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock since since; the tests print it and use it to bound how
// long an abort or a time-out took.
long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The id comes from the gettid system call, not from GetCurrentThreadId, because it is compared
// with the thread id reported by Recorder::ReadThread.
long KernelThreadId() {
    return static_cast<long>(syscall(SYS_gettid));
}

using messagepump::Pump;

// Runs Body on a worker thread while this thread retrieves messages (so that the connection's
// events, raised on the worker, can run here), and returns when it is done.
void OnWorker(const std::function<void()>& Body) {
    // The worker sets done when Body ends, and any exception it raised is carried back in failure.
    // It is rethrown here after join, so the caller sees it as if Body had run on this thread.
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            Body();
        } catch (...) {
            failure = std::current_exception();
        }
        done.store(true);
    });
    while (!done.load()) {
        // Waiting at most 10 ms for input and then pumping keeps events queued by the worker
        // running on this thread while the worker is still busy. The loop leaves only once done is
        // set.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        Pump();
    }
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

// Points the binding at the library of Path (nullptr: the real one beside the program).
void UseLibrary(const char* Path) {
    // Unloading first makes the changed variable take effect. InitWinInet then loads the library
    // right away, not on the first call of a test.
    clWinInet::UnloadWinInet();
    if (Path)
        setenv(clWinInet::WinInetLibraryVariable, Path, 1);
    else
        unsetenv(clWinInet::WinInetLibraryVariable);
    clWinInet::InitWinInet();
}

// The control side of the stand-in client library, which records the calls.
struct Recorder {
    Recorder() {
        // Never unmapped, even when the binding lets it go: its records must stay reachable.
        Library = dlopen(INET_STANDIN_CLIENT, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        EXPECT_NE(Library, nullptr) << dlerror();
// Each member is bound to the export named StandIn_ followed by the member's name. The cast uses
// the member's own type, so each pointer must match the signature of that export.
#define RECORDER_BIND(name) \
    name = reinterpret_cast<decltype(name)>(dlsym(Library, "StandIn_" #name));
        RECORDER_BIND(Reset)
        RECORDER_BIND(LogText)
        RECORDER_BIND(SetFailure)
        RECORDER_BIND(SetBlocking)
        RECORDER_BIND(WaitBlocked)
        RECORDER_BIND(CloseCount)
        RECORDER_BIND(BadCloseCount)
        RECORDER_BIND(SetFileSize)
        RECORDER_BIND(SetReadBytes)
        RECORDER_BIND(SetAvailable)
        RECORDER_BIND(ReadThread)
#undef RECORDER_BIND
    }
    ~Recorder() {
        // This drops only this handle's reference; because the library was opened with
        // RTLD_NODELETE, the recorded calls stay readable.
        dlclose(Library);
    }

    std::string Log() const {
        // The result of the null call is used as the length of the whole log. The second call then
        // fills the string in place.
        std::string text(LogText(nullptr, 0), '\0');
        LogText(text.data(), text.size());
        return text;
    }
    // The log line of the first call of Entry.
    std::string Line(const std::string& Entry) const {
        // The search is for Entry followed by a space, and the line runs up to the next newline.
        // If there is no newline, find yields npos and substr takes the rest of the log. An Entry
        // never logged gives an empty string.
        std::string log = Log();
        auto at = log.find(Entry + " ");
        if (at == std::string::npos) return "";
        return log.substr(at, log.find('\n', at) - at);
    }

    void* Library;
    void (*Reset)();
    std::size_t (*LogText)(char*, std::size_t);
    void (*SetFailure)(const char*, DWORD);
    void (*SetBlocking)(int);
    int (*WaitBlocked)();
    int (*CloseCount)(HINTERNET);
    int (*BadCloseCount)();
    void (*SetFileSize)(DWORD, DWORD);
    void (*SetReadBytes)(DWORD);
    void (*SetAvailable)(long long);
    long (*ReadThread)();
};

class ConnectionTest : public ::testing::Test {
  protected:
    // Each test starts bound to the library at INET_STANDIN_CLIENT with its records cleared.
    // FRecorder is built before SetUp runs, so Reset is already bound.
    void SetUp() override {
        UseLibrary(INET_STANDIN_CLIENT);
        FRecorder.Reset();
    }
    void TearDown() override {
        // Release any call still held by SetBlocking before the next test begins.
        FRecorder.SetBlocking(0);
        Pump();  // releases of synchronizers created by the test
    }

    // Opens a session, a connection and a request on Connection, each fired without limit.
    struct Session {
        TclInternetOpenAction* Open;
        TclConnectAction* Connect;
        TclHttpOpenRequestAction* Request;
    };
    static Session OpenSession(TclInternetConnection& Connection) {
        // Each action is created with new and handed to Connection, which frees it on Close. Each
        // step takes the handles from the step before it, so the three must be fired in this
        // order.
        Session s{};
        s.Open =
            new TclInternetOpenAction(&Connection, "agent", INTERNET_OPEN_TYPE_DIRECT, "", "", 0);
        EXPECT_TRUE(s.Open->FireAction(-1));
        s.Connect = new TclConnectAction(&Connection, s.Open->hResource(), "127.0.0.1", 80, "", "",
                                         INTERNET_SERVICE_HTTP, 0);
        EXPECT_TRUE(s.Connect->FireAction(-1));
        s.Request =
            new TclHttpOpenRequestAction(&Connection, s.Open->hResource(), s.Connect->hResource(),
                                         "GET", "/file", "", "", nullptr, 0);
        EXPECT_TRUE(s.Request->FireAction(-1));
        return s;
    }

    Recorder FRecorder;
};

// The proxy text is only blanks and a tab, so after trimming it counts as empty, just like the
// empty bypass.
TEST_F(ConnectionTest, EmptyOptionalTextsReachTheLibraryAsNullPointers) {
    TclInternetConnection connection;
    auto* open =
        new TclInternetOpenAction(&connection, "agent", INTERNET_OPEN_TYPE_DIRECT, " \t ", "", 0);
    ASSERT_TRUE(open->FireAction(-1));
    // The log shows access=1 for INTERNET_OPEN_TYPE_DIRECT. Both empty texts reach the library as
    // null pointers.
    EXPECT_EQ(FRecorder.Line("InternetOpenA"),
              "InternetOpenA agent='agent' access=1 proxy=null bypass=null flags=0");
    auto* connect = new TclConnectAction(&connection, open->hResource(), "host", 21, "", "",
                                         INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE);
    ASSERT_TRUE(connect->FireAction(-1));
    // The flags value is INTERNET_FLAG_PASSIVE written in decimal, and service=1 is
    // INTERNET_SERVICE_FTP. The empty user and password become null.
    EXPECT_EQ(FRecorder.Line("InternetConnectA"),
              "InternetConnectA server='host' port=21 user=null password=null service=1 "
              "flags=134217728 context=set");
    auto* request =
        new TclHttpOpenRequestAction(&connection, open->hResource(), connect->hResource(), "",
                                     "/path?x", "", "", nullptr, INTERNET_FLAG_RELOAD);
    ASSERT_TRUE(request->FireAction(-1));
    // An empty verb and empty version and referrer become null, and a null accept list stays null.
    // The flags value 2147483648 is INTERNET_FLAG_RELOAD.
    EXPECT_EQ(FRecorder.Line("HttpOpenRequestA"),
              "HttpOpenRequestA verb=null object='/path?x' version=null referrer=null accept=null "
              "flags=2147483648 context=set");
    TclHttpSendRequestAction send(&connection, open->hResource(), request->hResource(), "", nullptr,
                                  0);
    ASSERT_TRUE(send.FireAction(-1));
    EXPECT_EQ(FRecorder.Line("HttpSendRequestA"),
              "HttpSendRequestA headers=null length=0 optional=null optionalLength=0");
}

TEST_F(ConnectionTest, GivenTextsReachTheLibraryAsGivenAndProxyListsTrimmed) {
    TclInternetConnection connection;
    const char* accept[] = {"*/*", nullptr};
    auto* open = new TclInternetOpenAction(&connection, "Mozilla/4.0", INTERNET_OPEN_TYPE_PROXY,
                                           "  proxy:3128\t\r\n", " <local> ", 0);
    ASSERT_TRUE(open->FireAction(-1));
    EXPECT_EQ(FRecorder.Line("InternetOpenA"),
              "InternetOpenA agent='Mozilla/4.0' access=3 proxy='proxy:3128' bypass='<local>' "
              "flags=0");
    auto* connect = new TclConnectAction(&connection, open->hResource(), "host", 8080, "me",
                                         "secret", INTERNET_SERVICE_HTTP, 0);
    ASSERT_TRUE(connect->FireAction(-1));
    EXPECT_NE(FRecorder.Line("InternetConnectA").find("user='me' password='secret'"),
              std::string::npos);
    auto* request =
        new TclHttpOpenRequestAction(&connection, open->hResource(), connect->hResource(), "HEAD",
                                     "/", "HTTP/1.1", "http://ref/", accept, 0);
    ASSERT_TRUE(request->FireAction(-1));
    EXPECT_NE(
        FRecorder.Line("HttpOpenRequestA")
            .find("verb='HEAD' object='/' version='HTTP/1.1' referrer='http://ref/' accept='*/*'"),
        std::string::npos);
    char body[4] = "abc";
    TclHttpSendRequestAction send(&connection, open->hResource(), request->hResource(),
                                  "Range: bytes=0-", body, 3);
    ASSERT_TRUE(send.FireAction(-1));
    // The header length is counted from the text: "Range: bytes=0-" has 15 characters. The body
    // pointer is logged only as set, with its length of 3.
    EXPECT_EQ(FRecorder.Line("HttpSendRequestA"),
              "HttpSendRequestA headers='Range: bytes=0-' length=15 optional=set "
              "optionalLength=3");
}

TEST_F(ConnectionTest, AFailedCallRaisesOrReturnsFalseWhenSilent) {
    TclInternetConnection connection;
    Session s = OpenSession(connection);
    // From here on, the recorder makes FtpOpenFileA fail with the code given.
    FRecorder.SetFailure("FtpOpenFileA", ERROR_INTERNET_NAME_NOT_RESOLVED);
    TclFtpOpenFileAction file(&connection, s.Open->hResource(), s.Connect->hResource(), "f",
                              GENERIC_READ, FTP_TRANSFER_TYPE_BINARY);
    // When silent, the failure returns false and keeps its code, and the text is produced by
    // GetInternetErrorText. No handle is stored.
    EXPECT_FALSE(file.FireAction(1000, true));
    EXPECT_EQ(file.ErrorCode(), static_cast<int32_t>(ERROR_INTERNET_NAME_NOT_RESOLVED));
    EXPECT_EQ(file.ErrorText(), GetInternetErrorText(ERROR_INTERNET_NAME_NOT_RESOLVED));
    EXPECT_EQ(file.hResource(), nullptr);
    // The same failure fired without silent raises. The time-out catch comes first, so a time-out
    // is not accepted as a plain internet error.
    try {
        file.FireAction(1000);
        ADD_FAILURE() << "no exception";
    } catch (const EclTimeoutInternetError&) {
        ADD_FAILURE() << "not a time-out";
    } catch (const EclInternetError& e) {
        EXPECT_EQ(e.ErrorCode(), static_cast<int32_t>(ERROR_INTERNET_NAME_NOT_RESOLVED));
        EXPECT_EQ(e.Message(), file.ErrorText());
    }
    // A send or read failure counts by its result, not by a handle.
    FRecorder.SetFailure("InternetReadFile", ERROR_INTERNET_CONNECTION_RESET);
    char buffer[16];
    TclInternetReadFileAction read(&connection, s.Open->hResource(), s.Request->hResource(),
                                   buffer);
    read.SetdwNumberOfBytesToRead(sizeof buffer);
    // A call with no handle to produce, such as a read, is judged by its result, as the existing
    // comment says.
    EXPECT_FALSE(read.FireAction(-1, true));
    EXPECT_EQ(read.ErrorCode(), static_cast<int32_t>(ERROR_INTERNET_CONNECTION_RESET));
    // A later successful run clears the error.
    FRecorder.Reset();
    FRecorder.SetReadBytes(5);
    TclInternetConnection fresh;
    Session t = OpenSession(fresh);
    TclInternetReadFileAction again(&fresh, t.Open->hResource(), t.Request->hResource(), buffer);
    again.SetdwNumberOfBytesToRead(sizeof buffer);
    EXPECT_TRUE(again.FireAction(-1));
    EXPECT_EQ(again.lpdwNumberOfBytesRead(), 5u);
    EXPECT_EQ(again.ErrorCode(), 0);
}

TEST_F(ConnectionTest, WithoutTimeOutFireActionWaitsAsLongAsTheCallTakes) {
    TclInternetConnection connection;
    Session s = OpenSession(connection);
    // The library's calls now block until SetBlocking(0) releases them or their session is closed.
    // WaitBlocked returns once a call is held.
    FRecorder.SetBlocking(1);
    TclHttpSendRequestAction send(&connection, s.Open->hResource(), s.Request->hResource(), "",
                                  nullptr, 0);
    // FireAction runs on a separate thread, so this thread can watch that it is still waiting.
    auto result = std::async(std::launch::async, [&] { return send.FireAction(-1); });
    ASSERT_TRUE(FRecorder.WaitBlocked());
    // Still pending after 300 ms shows that -1 adds no hidden time limit. The call returns only
    // after it is released below.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    FRecorder.SetBlocking(0);
    EXPECT_TRUE(result.get());
}

TEST_F(ConnectionTest, ATimeOutRaises258EvenWhenSilentAndClosesTheSessionExactlyOnce) {
    TclInternetConnection connection;
    Session s = OpenSession(connection);
    HINTERNET session = s.Open->hResource();
    FRecorder.SetBlocking(1);
    // Owned by the connection: Close below frees it.
    auto* send =
        new TclHttpSendRequestAction(&connection, session, s.Request->hResource(), "", nullptr, 0);
    auto start = Clock::now();
    try {
        // The silent flag suppresses ordinary failures but not a time-out: the time-out still
        // raises EclTimeoutInternetError, with code 258 and the fixed text.
        send->FireAction(100, true);
        ADD_FAILURE() << "no exception";
    } catch (const EclTimeoutInternetError& e) {
        EXPECT_EQ(e.ErrorCode(), 258);
        EXPECT_EQ(e.Message(), "Request timeout");
    }
    long elapsed = ElapsedMs(start);
    std::printf("time-out of 100 ms reported after %ld ms\n", elapsed);
    // The lower bound allows 10 ms of timer slack. The upper bound shows FireAction returned
    // without waiting for the blocked call.
    EXPECT_GE(elapsed, 90);
    EXPECT_LT(elapsed, 5000);
    // The time-out is handled by closing the session handle, exactly once. Afterwards both the
    // open action and the send action hold null, so nothing can close it again.
    EXPECT_EQ(FRecorder.CloseCount(session), 1);
    EXPECT_EQ(s.Open->hResource(), nullptr) << "the open action no longer holds the session";
    EXPECT_EQ(send->Internet(), nullptr);
    // Freeing the open action (and the rest) closes nothing a second time.
    delete s.Open;
    connection.Close();
    EXPECT_EQ(FRecorder.CloseCount(session), 1);
    EXPECT_EQ(FRecorder.BadCloseCount(), 0);
}

TEST_F(ConnectionTest, TerminateBeforeTheFirstActionChangesNothing) {
    TclInternetConnection connection;
    // The connection has run no action yet, so Terminate leaves nothing pending. The actions below
    // run normally, and the session is never closed.
    connection.Terminate();
    Session s = OpenSession(connection);
    TclHttpSendRequestAction send(&connection, s.Open->hResource(), s.Request->hResource(), "",
                                  nullptr, 0);
    EXPECT_TRUE(send.FireAction(1000));
    EXPECT_EQ(FRecorder.CloseCount(s.Open->hResource()), 0);
}

TEST_F(ConnectionTest, TerminateBetweenActionsAbortsTheNextOne) {
    TclInternetConnection connection;
    Session s = OpenSession(connection);
    HINTERNET session = s.Open->hResource();
    // This Terminate comes after earlier actions finished and before the next one starts. It is
    // kept until the next FireAction, which closes the session once and fails even though the call
    // blocks.
    connection.Terminate();
    FRecorder.SetBlocking(1);
    TclHttpSendRequestAction send(&connection, session, s.Request->hResource(), "", nullptr, 0);
    auto start = Clock::now();
    EXPECT_FALSE(send.FireAction(-1, true));
    std::printf("pending termination aborted the call after %ld ms\n", ElapsedMs(start));
    EXPECT_LT(ElapsedMs(start), 5000);
    // Closed before or during the call: either way the library reports the call failed.
    EXPECT_NE(send.ErrorCode(), 0);
    EXPECT_EQ(FRecorder.CloseCount(session), 1);
    // The request is used up: the action after it runs normally.
    FRecorder.SetBlocking(0);
    TclInternetConnection other;
    EXPECT_TRUE(OpenSession(other).Request->hResource() != nullptr);
}

TEST_F(ConnectionTest, TerminateAbortsTheRunningActionAndRaisesItsFailure) {
    TclInternetConnection connection;
    Session s = OpenSession(connection);
    FRecorder.SetBlocking(1);
    char buffer[8];
    TclInternetReadFileAction read(&connection, s.Open->hResource(), s.Request->hResource(),
                                   buffer);
    read.SetdwNumberOfBytesToRead(sizeof buffer);
    // The stopper waits until the read is held inside the library before terminating. Without
    // silent, FireAction raises, and the action keeps ERROR_INTERNET_OPERATION_CANCELLED as its
    // code.
    std::thread stopper([&] {
        FRecorder.WaitBlocked();
        connection.Terminate();
    });
    auto start = Clock::now();
    EXPECT_THROW(read.FireAction(-1), EclInternetError);
    stopper.join();
    EXPECT_LT(ElapsedMs(start), 5000);
    EXPECT_EQ(read.ErrorCode(), static_cast<int32_t>(ERROR_INTERNET_OPERATION_CANCELLED));
}

TEST_F(ConnectionTest, TheFtpSizeCombinesTheHighAndLowParts) {
    TclInternetConnection connection;
    Session s = OpenSession(connection);
    // A high part of 1 and a low part of 5 combine to 1 × 4294967296 + 5 = 4294967301.
    FRecorder.SetFileSize(1, 5);
    TclFtpGetFileSizeAction size(&connection, s.Open->hResource(), s.Request->hResource());
    EXPECT_TRUE(size.FireAction(-1));
    EXPECT_EQ(size.FileSize(), 4294967301LL);
    EXPECT_EQ(FRecorder.Line("FtpGetFileSize"), "FtpGetFileSize high=0");
    // A low part of 0xFFFFFFFF with a high part of 0 gives 4294967295, so the low part is taken as
    // unsigned, not as −1.
    FRecorder.SetFileSize(0, 0xFFFFFFFF);
    EXPECT_TRUE(size.FireAction(-1));
    EXPECT_EQ(size.FileSize(), 4294967295LL);
    // The same low part from a query that failed: the size is not known, not 4 GiB.
    FRecorder.SetFailure("FtpGetFileSize", ERROR_INTERNET_EXTENDED_ERROR);
    // FireAction still returns true, because a failed size query does not fail the action; only
    // FileSize reads 0.
    EXPECT_TRUE(size.FireAction(-1));
    EXPECT_EQ(size.FileSize(), 0);
}

TEST_F(ConnectionTest, FtpFindFirstFileGetsWideTextAndTheFirstEntry) {
    TclInternetConnection connection;
    Session s = OpenSession(connection);
    TclFtpFindFirstFileAction find(&connection, s.Open->hResource(), s.Connect->hResource(),
                                   "/dir/*.txt", INTERNET_FLAG_RELOAD);
    // The search text reaches the wide entry FtpFindFirstFileW, and the first entry found is
    // stored in lpFindFileData.
    EXPECT_TRUE(find.FireAction(-1));
    EXPECT_NE(find.hResource(), nullptr);
    EXPECT_EQ(find.lpFindFileData().cFileName[0], u'a');
    EXPECT_EQ(FRecorder.Line("FtpFindFirstFileW"),
              "FtpFindFirstFileW search='/dir/*.txt' flags=2147483648 context=set");
}

TEST_F(ConnectionTest, ActionsAreFoundByClassInCreationOrder) {
    TclInternetConnection connection;
    Session s = OpenSession(connection);
    // Lookup by class returns the first action in creation order that is of that class or derives
    // from it. Asking for the base class therefore gives the open action, and a class with no
    // instance gives null.
    EXPECT_EQ(connection.GetActionByClass<TclInternetResourceAction>(), s.Open);
    EXPECT_EQ(connection.GetActionByClass<TclConnectAction>(), s.Connect);
    EXPECT_EQ(connection.GetActionByClass<TclInternetAction>(), s.Open);
    EXPECT_EQ(connection.GetActionByClass<TclFtpOpenFileAction>(), nullptr);
    // FindActionByHandle matches an action by the handle it holds in hResource.
    EXPECT_EQ(connection.FindActionByHandle(s.Request->hResource()), s.Request);
}

TEST_F(ConnectionTest, CloseOnAConnectionThatNeverRanReturnsAtOnceAndFreesItsActions) {
    TclInternetConnection connection;
    std::vector<TclInternetAction*> removed;
    connection.SetOnActionRemoved(
        [&](TclInternetConnection*, TclInternetAction* a) { removed.push_back(a); });
    auto* first = new TclInternetOpenAction(&connection, "a", 0, "", "", 0);
    auto* second = new TclConnectAction(&connection, nullptr, "h", 1, "", "", 3, 0);
    // Terminate on a connection that never ran leaves nothing to abort. Close then returns at
    // once, reports each action in creation order, and makes no library call at all.
    connection.Terminate();
    auto start = Clock::now();
    connection.Close();
    EXPECT_LT(ElapsedMs(start), 1000);
    EXPECT_EQ(removed, (std::vector<TclInternetAction*>{first, second}));
    EXPECT_EQ(connection.GetActionByClass<TclInternetAction>(), nullptr);
    EXPECT_EQ(FRecorder.Log(), "");
}

TEST_F(ConnectionTest, AfterCloseTheConnectionStartsAfresh) {
    TclInternetConnection connection;
    OpenSession(connection);
    // Close frees the actions and closes each handle once. The same connection object can then
    // open a new session from scratch.
    connection.Close();
    EXPECT_EQ(connection.GetActionByClass<TclInternetAction>(), nullptr);
    EXPECT_EQ(FRecorder.BadCloseCount(), 0);
    Session s = OpenSession(connection);
    EXPECT_NE(s.Request->hResource(), nullptr);
}

TEST_F(ConnectionTest, EventsRunOnTheCreatingThreadWithTheirOwnArguments) {
    TclInternetConnection connection;
    DWORD me = GetCurrentThreadId();
    std::vector<std::string> seen;  // only touched on this thread
    auto record = [&](const char* what) {
        return [&, what](TclInternetConnection* sender, TclInternetAction* action) {
            EXPECT_EQ(sender, &connection);
            EXPECT_EQ(GetCurrentThreadId(), me);
            // Added and removed read as other because dynamic_cast sees only the base type while a
            // base constructor or destructor is running. This expected order shows those events
            // fire inside the action's construction and destruction.
            seen.push_back(std::string(what) +
                           (dynamic_cast<TclInternetOpenAction*>(action) ? " open" : " other"));
        };
    };
    connection.SetOnActionAdded(record("added"));
    connection.SetOnBeforeFireAction(record("before"));
    connection.SetOnAfterFireAction(record("after"));
    connection.SetOnActionRemoved(record("removed"));
    // The actions are created and fired on a worker, and every handler asserts that it runs on
    // this thread.
    OnWorker([&] {
        TclInternetOpenAction open(&connection, "a", 0, "", "", 0);
        EXPECT_TRUE(open.FireAction(-1));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"added other", "before open", "after open",
                                              "removed other"}));
}

TEST_F(ConnectionTest, AnExceptionOfABeforeHandlerPassesOutOfFireAction) {
    TclInternetConnection connection;
    connection.SetOnBeforeFireAction(
        [](TclInternetConnection*, TclInternetAction*) { throw EclInternetError("refused", 7); });
    TclInternetOpenAction open(&connection, "a", 0, "", "", 0);
    OnWorker([&] {
        try {
            open.FireAction(-1);
            ADD_FAILURE() << "no exception";
        } catch (const EclInternetError& e) {
            EXPECT_EQ(e.ErrorCode(), 7);
            EXPECT_EQ(e.Message(), "refused");
        }
    });
    EXPECT_EQ(FRecorder.Line("InternetOpenA"), "") << "the call was not made";
    // Once the handler is cleared, the same action fires. No events are set, so no pumping is
    // needed on this thread.
    connection.SetOnBeforeFireAction({});
    EXPECT_TRUE(open.FireAction(-1));
}

TEST_F(ConnectionTest, StatusNotificationsNameTheActionThatHoldsTheHandle) {
    TclInternetConnection connection;
    struct Note {
        TclInternetAction* Action;
        DWORD Status;
        DWORD Thread;
    };
    std::vector<Note> notes;  // only touched on this thread
    connection.SetOnStatusCallback(
        [&](TclInternetConnection* sender, TclInternetAction* action, DWORD status, void*, DWORD) {
            EXPECT_EQ(sender, &connection);
            notes.push_back({action, status, GetCurrentThreadId()});
        });
    TclConnectAction* connect = nullptr;
    TclHttpOpenRequestAction* request = nullptr;
    TclHttpSendRequestAction* send = nullptr;
    OnWorker([&] {
        auto* open = new TclInternetOpenAction(&connection, "a", 0, "", "", 0);
        EXPECT_TRUE(open->FireAction(-1));
        connect = new TclConnectAction(&connection, open->hResource(), "h", 80, "", "", 3, 0);
        EXPECT_TRUE(connect->FireAction(-1));
        request = new TclHttpOpenRequestAction(&connection, open->hResource(), connect->hResource(),
                                               "GET", "/", "", "", nullptr, 0);
        EXPECT_TRUE(request->FireAction(-1));
        send = new TclHttpSendRequestAction(&connection, open->hResource(), request->hResource(),
                                            "", nullptr, 0);
        EXPECT_TRUE(send->FireAction(-1));
    });
    // The status callback is registered with the library because the handler was assigned before
    // the session was opened.
    EXPECT_NE(FRecorder.Log().find("InternetSetStatusCallback"), std::string::npos);
    ASSERT_EQ(notes.size(), 2u);
    // The connection handle was reported while the call creating it still ran: no action yet.
    EXPECT_EQ(notes[0].Action, nullptr);
    EXPECT_EQ(notes[0].Status, INTERNET_STATUS_HANDLE_CREATED);
    // During the send, the request handle is named by the request action, not the send action.
    EXPECT_EQ(notes[1].Action, request);
    EXPECT_EQ(notes[1].Status, INTERNET_STATUS_SENDING_REQUEST);
    // Status reports arise on the library's side, yet each one reaches the handler on this thread.
    for (const Note& n : notes) EXPECT_EQ(n.Thread, GetCurrentThreadId());
    connection.SetOnStatusCallback({});
}

TEST_F(ConnectionTest, AHandlerAssignedAfterTheSessionOpenedIsNotRegistered) {
    TclInternetConnection connection;
    Session s = OpenSession(connection);
    connection.SetOnStatusCallback(
        [](TclInternetConnection*, TclInternetAction*, DWORD, void*, DWORD) {});
    // The session was opened before the handler existed, and firing a connection on it registers
    // nothing afterwards.
    TclConnectAction connect(&connection, s.Open->hResource(), "h", 80, "", "", 3, 0);
    EXPECT_TRUE(connect.FireAction(-1));
    EXPECT_EQ(FRecorder.Log().find("InternetSetStatusCallback"), std::string::npos);
}

TEST_F(ConnectionTest, AnExceptionInsideTheCallIsDiscardedOnTheActionThread) {
    class Throwing : public TclInternetAction {
      public:
        using TclInternetAction::TclInternetAction;

      protected:
        // The exception escapes DoFireAction on the action thread. The test expects FireAction to
        // report success anyway.
        void DoFireAction() override { throw std::runtime_error("cannot even call"); }
    };
    TclInternetConnection connection;
    Throwing action(&connection, nullptr);
    EXPECT_TRUE(action.FireAction(1000));
}

TEST_F(ConnectionTest, OneReadActionServesManyBlocksOnOneActionThread) {
    TclInternetConnection connection;
    Session s = OpenSession(connection);
    FRecorder.SetReadBytes(64);
    std::vector<unsigned char> buffer(64);
    TclInternetReadFileAction read(&connection, s.Open->hResource(), s.Request->hResource(),
                                   buffer.data());
    // One action is reused 2000 times, with sizes cycling through 1 to 64 bytes. Each run must
    // return exactly the size asked for, since the recorder hands out 64 bytes per read.
    for (int i = 0; i < 2000; ++i) {
        read.SetdwNumberOfBytesToRead(static_cast<DWORD>(1 + i % 64));
        ASSERT_TRUE(read.FireAction(5000));
        ASSERT_EQ(read.lpdwNumberOfBytesRead(), static_cast<DWORD>(1 + i % 64));
    }
    EXPECT_EQ(buffer[10], 10);
}

TEST_F(ConnectionTest, AReadRunsOnTheFiringThreadOnlyWhenItCannotWait) {
    struct Case {
        const char* name;
        long long available;  // what the library says it holds; -1: nothing yet
        DWORD toRead;
        bool statusHandler;
        bool direct;
    };
    // The read runs on the firing thread when the library reports held bytes, any amount, or the
    // end of data (0), and no status handler is set. It goes to the action thread when nothing is
    // held yet (-1) or a status handler is set.
    const Case cases[] = {
        {"exactly the bytes held", 64, 64, false, true},
        {"more held than asked", 100, 64, false, true},
        {"the data have ended", 0, 64, false, true},
        {"fewer held than asked", 10, 64, false, true},
        {"nothing held yet", -1, 64, false, false},
        {"a status handler is assigned", 64, 64, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FRecorder.Reset();
        TclInternetConnection connection;
        int before = 0, after = 0;
        connection.SetOnBeforeFireAction(
            [&](TclInternetConnection*, TclInternetAction*) { ++before; });
        connection.SetOnAfterFireAction(
            [&](TclInternetConnection*, TclInternetAction*) { ++after; });
        if (c.statusHandler)
            connection.SetOnStatusCallback(
                [](TclInternetConnection*, TclInternetAction*, DWORD, void*, DWORD) {});
        long firingThread = 0;
        std::vector<unsigned char> buffer(c.toRead);
        DWORD read = 0;
        OnWorker([&] {
            firingThread = KernelThreadId();
            Session s = OpenSession(connection);
            // The recorder hands out as many bytes as are held. Asking 64 with 100 held reads 64,
            // with 10 held reads 10, and with 0 or -1 held reads 0.
            FRecorder.SetReadBytes(c.available > 0 ? static_cast<DWORD>(c.available) : 0);
            FRecorder.SetAvailable(c.available);
            TclInternetReadFileAction action(&connection, s.Open->hResource(),
                                             s.Request->hResource(), buffer.data());
            action.SetdwNumberOfBytesToRead(c.toRead);
            // The counters are reset after OpenSession, so only the read's own events are counted.
            before = after = 0;
            EXPECT_TRUE(action.FireAction(5000));
            read = action.lpdwNumberOfBytesRead();
        });
        EXPECT_EQ(FRecorder.ReadThread() == firingThread, c.direct);
        EXPECT_EQ(read, std::min<DWORD>(c.toRead, c.available > 0 ? c.available : 0));
        // Both events come as for any other run.
        EXPECT_EQ(before, 1);
        EXPECT_EQ(after, 1);
    }
}

TEST_F(ConnectionTest, APendingTerminationAbortsAReadEvenWhenItsBytesAreHeld) {
    TclInternetConnection connection;
    Session s = OpenSession(connection);
    HINTERNET session = s.Open->hResource();
    char buffer[64];
    TclInternetReadFileAction read(&connection, session, s.Request->hResource(), buffer);
    read.SetdwNumberOfBytesToRead(sizeof buffer);
    FRecorder.SetAvailable(sizeof buffer);
    FRecorder.SetReadBytes(sizeof buffer);
    // With all 64 bytes held and nothing pending, this first read is made directly on this thread.
    EXPECT_TRUE(read.FireAction(5000));
    EXPECT_EQ(FRecorder.ReadThread(), KernelThreadId());

    connection.Terminate();
    // The read is handed to the action thread and blocks there until the abort closes the
    // session: made here, it would have succeeded and left the request pending.
    FRecorder.SetBlocking(1);
    auto start = Clock::now();
    EXPECT_FALSE(read.FireAction(-1, true));
    EXPECT_LT(ElapsedMs(start), 5000);
    // After Terminate the same held bytes no longer count: the read is moved to the action thread.
    EXPECT_NE(FRecorder.ReadThread(), KernelThreadId());
    // Closed before or during the call: either way the library reports the call failed.
    EXPECT_NE(read.ErrorCode(), 0);
    EXPECT_EQ(FRecorder.CloseCount(session), 1);
    EXPECT_EQ(s.Open->hResource(), nullptr);
}

TEST_F(ConnectionTest, AfterATimeOutClosedTheSessionTheNextReadFailsWithoutWaiting) {
    TclInternetConnection connection;
    Session s = OpenSession(connection);
    HINTERNET session = s.Open->hResource();
    char buffer[64];
    TclInternetReadFileAction read(&connection, session, s.Request->hResource(), buffer);
    read.SetdwNumberOfBytesToRead(sizeof buffer);
    FRecorder.SetBlocking(1);
    // The time-out closes the session while the read is still blocked there.
    EXPECT_THROW(read.FireAction(200, true), EclTimeoutInternetError);
    // The library claims the bytes are held, but the session is gone: the read is not made on
    // this thread, and fails as any call on a closed session does.
    FRecorder.SetBlocking(0);
    FRecorder.SetAvailable(sizeof buffer);
    auto start = Clock::now();
    // The read fails without waiting for its 5000 ms limit. The session is still closed only once,
    // and BadCloseCount stays 0.
    EXPECT_FALSE(read.FireAction(5000, true));
    EXPECT_LT(ElapsedMs(start), 5000);
    EXPECT_NE(read.ErrorCode(), 0);
    EXPECT_EQ(FRecorder.CloseCount(session), 1);
    EXPECT_EQ(FRecorder.BadCloseCount(), 0);
}

TEST_F(ConnectionTest, FiringAndSynchronizingAllocateNothingOnceWarm) {
    // The test needs the counting allocator; when TARVEL_COUNTS_ALLOCATIONS is false, it is
    // skipped.
    if (!TARVEL_COUNTS_ALLOCATIONS) GTEST_SKIP() << "the sanitizers bring their own allocator";
    class NoOp : public TclInternetAction {
      public:
        using TclInternetAction::TclInternetAction;

      protected:
        void DoFireAction() override {}
    };
    TclInternetConnection connection;
    NoOp action(&connection, nullptr);
    // 200 warm-up runs let any one-time setup happen first. The counted runs then alternate
    // between no limit and a 1000 ms limit, so both wait paths must allocate nothing.
    for (int i = 0; i < 200; ++i) action.FireAction(1000);
    std::uint64_t before = AllocationCount();
    for (int i = 0; i < 2000; ++i) action.FireAction(i % 2 ? -1 : 1000);
    EXPECT_EQ(AllocationCount() - before, 0u) << "FireAction";

    TclThreadSynchronizer synchronizer;
    int calls = 0;
    std::uint64_t allocations = 0;
    OnWorker([&] {
        // Synchronize is called from the worker, so each lambda has to reach this thread, where
        // OnWorker pumps. Across the 200 warm-up calls and the 2000 counted ones, 2200 calls must
        // arrive.
        for (int i = 0; i < 200; ++i) synchronizer.Synchronize([&] { ++calls; });
        std::uint64_t start = AllocationCount();
        for (int i = 0; i < 2000; ++i) synchronizer.Synchronize([&] { ++calls; });
        allocations = AllocationCount() - start;
    });
    EXPECT_EQ(calls, 2200);
    EXPECT_EQ(allocations, 0u) << "Synchronize";
}

// ---- The real client library against a stalling server ---------------------------------------

class ConnectionAbortTest : public ::testing::Test {
  protected:
    // nullptr clears the variable, so the real client library beside the program is loaded.
    void SetUp() override { UseLibrary(nullptr); }
    void TearDown() override { Pump(); }

    // Opens a session to the server, sends a GET for Path and returns the read action of its body.
    TclInternetReadFileAction* StartRead(TclInternetConnection& Connection,
                                         const std::string& Path) {
        // The results of these setup steps are not checked. Each action is owned by Connection,
        // and FSession keeps the session handle for the test.
        auto* open =
            new TclInternetOpenAction(&Connection, "test", INTERNET_OPEN_TYPE_DIRECT, "", "", 0);
        open->FireAction(-1);
        FSession = open->hResource();
        auto* connect = new TclConnectAction(&Connection, FSession, "127.0.0.1", FServer.port(), "",
                                             "", INTERNET_SERVICE_HTTP, 0);
        connect->FireAction(10000);
        auto* request =
            new TclHttpOpenRequestAction(&Connection, FSession, connect->hResource(), "GET", Path,
                                         "", "", nullptr, INTERNET_FLAG_RELOAD);
        request->FireAction(10000);
        auto* send = new TclHttpSendRequestAction(&Connection, FSession, request->hResource(), "",
                                                  nullptr, 0);
        send->FireAction(10000);
        auto* read =
            new TclInternetReadFileAction(&Connection, FSession, request->hResource(), FBuffer);
        read->SetdwNumberOfBytesToRead(sizeof FBuffer);
        return read;
    }

    testsupport::FaultServer FServer;
    HINTERNET FSession = nullptr;
    char FBuffer[4096];
};

TEST_F(ConnectionAbortTest, TerminateEndsAStalledRead) {
    TclInternetConnection connection;
    // The server starts a 100000-byte body and then stalls for 20000 ms. Terminate at 200 ms must
    // end the read long before that.
    TclInternetReadFileAction* read = StartRead(connection, "/f?size=100000&stall=20000");
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        connection.Terminate();
    });
    auto start = Clock::now();
    bool ok = read->FireAction(-1, true);
    long elapsed = ElapsedMs(start);
    stopper.join();
    std::printf("stalled read ended %ld ms after it began (terminated at 200 ms)\n", elapsed);
    EXPECT_FALSE(ok);
    EXPECT_NE(read->ErrorCode(), 0);
    EXPECT_LT(elapsed, 5000);
    // The abort is done by closing the session, so the open action no longer holds a handle.
    EXPECT_EQ(connection.GetActionByClass<TclInternetOpenAction>()->hResource(), nullptr);
}

TEST_F(ConnectionAbortTest, ATimeOutEndsAStalledRead) {
    TclInternetConnection connection;
    TclInternetReadFileAction* read = StartRead(connection, "/f?size=100000&stall=20000");
    auto start = Clock::now();
    try {
        // The 300 ms limit must raise a time-out even when silent, with code 258, against the real
        // library as well.
        read->FireAction(300, true);
        ADD_FAILURE() << "no time-out";
    } catch (const EclTimeoutInternetError& e) {
        EXPECT_EQ(e.ErrorCode(), 258);
        EXPECT_EQ(e.Message(), "Request timeout");
    }
    long elapsed = ElapsedMs(start);
    std::printf("time-out of 300 ms reported after %ld ms\n", elapsed);
    EXPECT_GE(elapsed, 290);
    EXPECT_LT(elapsed, 5000);
    connection.Close();  // frees the actions; the closed session is not closed again
}

TEST_F(ConnectionAbortTest, ATimeOutBoundsTheWaitForAByteNotForAFullBlock) {
    // One KiB every 400 ms: a whole block takes longer than the time-out, yet no read waits
    // anywhere near it for its first byte, so every read hands over what has come.
    constexpr int Size = 8192;
    // At one KiB every 400 ms, a whole 8192-byte block takes about 8 × 400 = 3200 ms, more than
    // the 2000 ms limit. Each read must therefore return what has arrived instead of waiting for a
    // full block.
    constexpr int TimeOut = 2000;
    TclInternetConnection connection;
    TclInternetReadFileAction* read =
        StartRead(connection, "/f?size=" + std::to_string(Size) + "&trickle=400");
    std::vector<char> block(Size);
    // The read now points at a block of Size bytes instead of FBuffer.
    read->SetlpBuffer(block.data());
    read->SetdwNumberOfBytesToRead(Size);
    std::string body;
    int reads = 0;
    auto start = Clock::now();
    do {
        ++reads;
        ASSERT_TRUE(read->FireAction(TimeOut)) << "read " << reads;
        body.append(block.data(), read->lpdwNumberOfBytesRead());
    } while (read->lpdwNumberOfBytesRead() > 0 && reads < 100);
    long elapsed = ElapsedMs(start);
    std::printf("%d reads of a trickling body took %ld ms (time-out %d ms per read)\n", reads,
                elapsed, TimeOut);
    // The body really came slower than one time-out allows for a block.
    EXPECT_GT(elapsed, TimeOut);
    EXPECT_EQ(body, testsupport::PatternBytes(0, Size));
}

TEST_F(ConnectionAbortTest, TerminateInTheMiddleOfAFastBodyEndsTheNextRead) {
    // The body flows faster than it is read, so every read finds its bytes already there; the
    // request must still end the very next read. Many rounds, since the fault was a race.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        TclInternetConnection connection;
        TclInternetReadFileAction* read = StartRead(connection, "/f?size=4000000");
        // Twenty full reads first, while the 4000000-byte body keeps arriving, so the read after
        // Terminate finds bytes already held.
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(read->FireAction(10000));
        connection.Terminate();
        EXPECT_FALSE(read->FireAction(10000, true));
        // It must still fail, with ERROR_INTERNET_OPERATION_CANCELLED, and the session must be
        // closed.
        EXPECT_EQ(read->ErrorCode(), static_cast<int32_t>(ERROR_INTERNET_OPERATION_CANCELLED));
        EXPECT_EQ(connection.GetActionByClass<TclInternetOpenAction>()->hResource(), nullptr);
        // The request was used up: the connection can start afresh.
        connection.Close();
    }
}

TEST_F(ConnectionAbortTest, ReadsOfEverySizeDeliverTheBodyAndItsEnd) {
    TclInternetConnection connection;
    constexpr int Size = 3000000;
    TclInternetReadFileAction* read = StartRead(connection, "/f?size=" + std::to_string(Size));
    std::string body;
    for (DWORD i = 0;; ++i) {
        // Sizes run over 1 + (i × 997) mod 4096, from 1 to 4096. For example, i = 0 asks 1 byte, i
        // = 1 asks 998, and i = 5 asks 1 + 4985 mod 4096 = 890.
        read->SetdwNumberOfBytesToRead(1 + (i * 997) % sizeof FBuffer);
        ASSERT_TRUE(read->FireAction(10000));
        if (read->lpdwNumberOfBytesRead() == 0) break;
        body.append(FBuffer, read->lpdwNumberOfBytesRead());
    }
    EXPECT_EQ(body, testsupport::PatternBytes(0, Size));
    // The end stays the end.
    ASSERT_TRUE(read->FireAction(10000));
    EXPECT_EQ(read->lpdwNumberOfBytesRead(), 0u);
}

TEST_F(ConnectionAbortTest, AReadThatDoesNotStallDeliversTheBody) {
    TclInternetConnection connection;
    TclInternetReadFileAction* read = StartRead(connection, "/f?size=10000");
    std::string body;
    do {
        // Each read uses the full 4096-byte FBuffer until a read of 0 bytes.
        ASSERT_TRUE(read->FireAction(10000));
        body.append(FBuffer, read->lpdwNumberOfBytesRead());
    } while (read->lpdwNumberOfBytesRead() > 0);
    EXPECT_EQ(body, testsupport::PatternBytes(0, 10000));
}

}  // namespace
