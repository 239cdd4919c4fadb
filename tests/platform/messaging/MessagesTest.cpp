// Windows, classes and message queues: sent versus posted messages, waits that admit sent
// messages, destroyed windows, ended threads and the hooks for a foreign event loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "platform/LastError.h"
#include "platform/Messages.h"
#include "tests/platform/messaging/MessagePump.h"

namespace {

using messagepump::Pump;
using Clock = std::chrono::steady_clock;
using Handler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// WindowThread's loop checks for this message before dispatching, so it ends the loop without ever
// reaching a handler.
constexpr UINT kQuit = WM_APP + 100;
constexpr const char* kClassName = "MessagingTestWindow";

// The procedure of the test class hands every message to the current test's handler.
Handler* gHandler = nullptr;

// The system's own messages (those of a window's creation among them, which a procedure that
// answers 0 would refuse) go to the default procedure; the tests' handlers see the messages of
// the tests and WM_DESTROY.
LRESULT CALLBACKProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    // WM_DESTROY is let through so a test can count it; checking *gHandler also skips an empty
    // function left by a test that set no handler.
    if (gHandler && *gHandler && (Msg >= WM_USER || Msg == WM_DESTROY))
        return (*gHandler)(hWnd, Msg, wParam, lParam);
    return DefWindowProc(hWnd, Msg, wParam, lParam);
}

class MessagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WNDCLASS wc{};
        // Every window of this class goes through CALLBACKProc, which reads gHandler, so the
        // handler is set here and cleared in TearDown before the class is unregistered.
        wc.lpfnWndProc = &CALLBACKProc;
        wc.hInstance = GetModuleHandle(nullptr);
        wc.lpszClassName = kClassName;
        // The class is registered anew for each test, and UnregisterClass in TearDown fails while
        // a window of the class is left over.
        ASSERT_NE(RegisterClass(&wc), 0);
        gHandler = &FHandler;
    }
    void TearDown() override {
        gHandler = nullptr;
        EXPECT_TRUE(UnregisterClass(kClassName, GetModuleHandle(nullptr)));
    }
    // Set before any thread that may call it is started.
    void SetHandler(Handler h) { FHandler = std::move(h); }

    // HWND_MESSAGE makes a message-only window owned by the calling thread.
    static HWND NewWindow() {
        return CreateWindow(kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandle(nullptr), nullptr);
    }

  private:
    // Kept in the fixture so that gHandler, which points at it, stays valid for the whole test,
    // including the threads the test joins.
    Handler FHandler;
};

// A thread that owns one window and runs a GetMessage loop until it receives kQuit.
class WindowThread {
  public:
    // Returns only after the thread has made its window and recorded its id, so Window() and Id()
    // are never read while unset.
    explicit WindowThread(std::function<void()> beforeLoop = {}) {
        std::promise<void> ready;
        auto started = ready.get_future();
        // ready is captured by reference and is set before the constructor can return; beforeLoop
        // is copied because the thread may call it after the constructor has returned.
        FThread = std::thread([this, &ready, beforeLoop] {
            FWindow = CreateWindow(kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   GetModuleHandle(nullptr), nullptr);
            FId = GetCurrentThreadId();
            ready.set_value();
            // beforeLoop runs after ready is set, so a test can keep the owner from retrieving
            // messages while the test itself goes on.
            if (beforeLoop) beforeLoop();
            MSG msg;
            while (GetMessage(&msg, nullptr, 0, 0)) {
                // kQuit is checked before dispatching, so no handler sees it.
                if (msg.message == kQuit) break;
                DispatchMessage(&msg);
            }
            // The window is destroyed on its own thread, because DestroyWindow refuses any other
            // thread.
            DestroyWindow(FWindow);
        });
        started.wait();
    }
    ~WindowThread() {
        // Posting kQuit is what ends the loop; joining without it would block forever.
        PostMessage(FWindow, kQuit, 0, 0);
        FThread.join();
    }
    HWND Window() const { return FWindow; }
    DWORD Id() const { return FId; }

  private:
    std::thread FThread;
    HWND FWindow = nullptr;
    DWORD FId = 0;
};

TEST_F(MessagesTest, SendToAWindowOfTheOwnThreadIsADirectCall) {
    DWORD handledOn = 0;
    int depth = 0;
    SetHandler([&](HWND h, UINT msg, WPARAM w, LPARAM) -> LRESULT {
        if (msg != WM_USER) return 0;
        handledOn = GetCurrentThreadId();
        // A nested send from inside the procedure is a plain recursive call too.
        if (++depth < 3) SendMessage(h, WM_USER, w + 1, 0);
        // With w=4 the nested sends run with 5 and 6 and stop at depth 3; the outer call returns
        // 4*10=40, and the inner answers are discarded.
        return static_cast<LRESULT>(w * 10);
    });
    HWND window = NewWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(SendMessage(window, WM_USER, 4, 0), 40);
    EXPECT_EQ(handledOn, GetCurrentThreadId());
    EXPECT_EQ(depth, 3);
    MSG msg;
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));  // nothing went through the queue
    DestroyWindow(window);
}

TEST_F(MessagesTest, SendFromAnotherThreadWaitsUntilTheOwnerHasHandledIt) {
    std::atomic<bool> handled{false};
    DWORD handledOn = 0;
    SetHandler([&](HWND, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
        if (msg != WM_USER) return 0;
        handledOn = GetCurrentThreadId();
        handled.store(true);
        return static_cast<LRESULT>(w) + l;
    });
    // The owner does not retrieve messages for a while: the sender must wait for it.
    WindowThread owner([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    auto start = Clock::now();
    // 40 + 2 = 42 shows that both parameters reached the owner's thread.
    EXPECT_EQ(SendMessage(owner.Window(), WM_USER, 40, 2), 42);
    EXPECT_TRUE(handled.load());
    EXPECT_EQ(handledOn, owner.Id());
    // The sender blocked for about the owner's 100 ms sleep; checking only 50 ms leaves room for
    // coarse timers.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(MessagesTest, PeekHandlesEverySentMessageFirstThenReturnsOnePostedMessage) {
    std::vector<std::string> log;
    SetHandler([&](HWND, UINT msg, WPARAM w, LPARAM) -> LRESULT {
        if (msg == WM_USER + 1) log.push_back("sent " + std::to_string(w));
        return 0;
    });
    HWND window = NewWindow();
    ASSERT_TRUE(PostMessage(window, WM_USER + 2, 1, 0));
    ASSERT_TRUE(PostMessage(window, WM_USER + 2, 2, 0));
    // Both senders block in SendMessage until this thread retrieves messages.
    std::thread a([&] { SendMessage(window, WM_USER + 1, 1, 0); });
    std::thread b([&] { SendMessage(window, WM_USER + 1, 2, 0); });
    // Give the senders ample time to queue their messages; this thread retrieves nothing meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Sleeping retrieves nothing, so no sent message has been handled yet.
    EXPECT_TRUE(log.empty());

    MSG msg;
    // A single PeekMessage handles both waiting sent messages and then returns the first posted
    // message, the one with wParam 1.
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(log.size(), 2u) << "both sent messages are handled before a posted one is returned";
    EXPECT_EQ(msg.message, WM_USER + 2);
    EXPECT_EQ(msg.wParam, 1u);
    EXPECT_EQ(msg.hwnd, window);
    // The senders were released when their messages were handled inside the PeekMessage above.
    a.join();
    b.join();
    // PM_NOREMOVE leaves the message queued, so the next PM_REMOVE returns the same wParam 2.
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.wParam, 2u);
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 2u);
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(window);
}

TEST_F(MessagesTest, PeekFiltersPostedMessagesByWindowAndRange) {
    HWND first = NewWindow();
    HWND second = NewWindow();
    PostMessage(first, WM_USER + 1, 0, 0);
    PostMessage(second, WM_USER + 2, 0, 0);
    PostMessage(first, WM_USER + 3, 0, 0);
    MSG msg;
    // The window filter skips first's earlier message and returns second's.
    ASSERT_TRUE(PeekMessage(&msg, second, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 2);
    // The range WM_USER+3 to WM_USER+9 skips WM_USER+1 although it was posted earlier.
    ASSERT_TRUE(PeekMessage(&msg, nullptr, WM_USER + 3, WM_USER + 9, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 3);
    // second has no messages left; first's WM_USER+1 remains for the unfiltered peek.
    EXPECT_FALSE(PeekMessage(&msg, second, 0, 0, PM_REMOVE));
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 1);
    DestroyWindow(first);
    DestroyWindow(second);
}

TEST_F(MessagesTest, MsgWaitWakesOnTheObjectAndOnASentMessage) {
    std::atomic<bool> handled{false};
    SetHandler([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_USER) handled.store(true);
        return 7;
    });
    HWND window = NewWindow();
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);

    // Another thread signals the event after 20 ms, which wakes the wait with index 0.
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(event);
    });
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 10000, QS_SENDMESSAGE), WAIT_OBJECT_0);
    signaller.join();

    LRESULT result = 0;
    // The sender blocks until this thread handles its message, so the wait returns WAIT_OBJECT_0 +
    // 1, one past the last object, meaning input in the queue.
    std::thread sender([&] { result = SendMessage(window, WM_USER, 0, 0); });
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 10000, QS_SENDMESSAGE),
              WAIT_OBJECT_0 + 1);
    EXPECT_FALSE(handled.load()) << "the wait must not handle the message itself";
    // Pump handles the sent message and so releases the sender, which is why the join comes after
    // it.
    Pump();
    sender.join();
    EXPECT_TRUE(handled.load());
    EXPECT_EQ(result, 7);

    // A signalled object comes before the queue.
    SetEvent(event);
    PostMessage(window, WM_USER + 1, 0, 0);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
    Pump();
    CloseHandle(event);
    DestroyWindow(window);
}

TEST_F(MessagesTest, MsgWaitReportsPostedMessagesOnlyForTheKindsAsked) {
    HWND window = NewWindow();
    PostMessage(window, WM_USER, 0, 0);
    // A posted message does not satisfy a wait for sent messages only, so this one times out after
    // 30 ms.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 30, QS_SENDMESSAGE), WAIT_TIMEOUT);
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_POSTMESSAGE), WAIT_OBJECT_0);
    // After a filtered look at the queue the message is no longer new, but QS_ALLPOSTMESSAGE
    // still reports it; a look without a filter clears that too, although the message stays.
    MSG msg;
    PeekMessage(&msg, nullptr, WM_USER + 1, WM_USER + 1, PM_NOREMOVE);
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_POSTMESSAGE), WAIT_TIMEOUT);
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLPOSTMESSAGE), WAIT_OBJECT_0);
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLPOSTMESSAGE), WAIT_TIMEOUT);
    // The message is still queued, only no longer reported as new.
    EXPECT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
    // A post from another thread during the wait wakes it.
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PostMessage(window, WM_USER, 1, 0);
    });
    // The new post counts as new input, so QS_POSTMESSAGE wakes the wait again.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_POSTMESSAGE), WAIT_OBJECT_0);
    poster.join();
    // Pump removes both posted messages before the window is destroyed.
    Pump();
    DestroyWindow(window);
}

TEST_F(MessagesTest, MessagesToADestroyedWindowAreDropped) {
    std::atomic<int> seen{0};
    SetHandler([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_USER) ++seen;
        return 1;
    });
    HWND window = NewWindow();
    PostMessage(window, WM_USER, 0, 0);
    PostMessage(window, WM_USER, 0, 0);
    PostMessage(nullptr, WM_USER + 1, 0, 0);  // a thread message is not the window's
    ASSERT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(IsWindow(window));
    MSG msg;
    // Destroying the window dropped its two posted messages; only the thread message remains.
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 1);
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));

    // Posting to the destroyed handle fails with ERROR_INVALID_WINDOW_HANDLE; sending returns 0,
    // and dispatching a stale MSG reaches no handler, so seen stays 0.
    EXPECT_FALSE(PostMessage(window, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(SendMessage(window, WM_USER, 0, 0), 0);
    EXPECT_FALSE(DestroyWindow(window));
    MSG stale{window, WM_USER, 0, 0, 0, {0, 0}};
    EXPECT_EQ(DispatchMessage(&stale), 0);
    EXPECT_EQ(seen.load(), 0);

    // The handle of the destroyed window does not come back for a new one.
    HWND next = NewWindow();
    // If the handle were reused it would name a live window again, so IsWindow(window) must stay
    // false after a new window is made.
    EXPECT_NE(next, window);
    EXPECT_FALSE(IsWindow(window));
    DestroyWindow(next);
}

TEST_F(MessagesTest, DestroyWindowSendsWmDestroyAndOnlyWorksOnTheOwningThread) {
    std::atomic<int> destroyed{0};
    SetHandler([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
        if (msg == WM_DESTROY) ++destroyed;
        return 0;
    });
    HWND window = NewWindow();
    BOOL fromOther = TRUE;
    DWORD error = 0;
    // GetLastError is read on the same thread because the last error is kept per thread.
    std::thread([&] {
        fromOther = DestroyWindow(window);
        error = GetLastError();
    }).join();
    EXPECT_FALSE(fromOther);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(IsWindow(window));
    // The window still belongs to the thread that created it after the refused call.
    EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(MessagesTest, TwoThreadsSendingToEachOtherDoNotDeadlock) {
    HWND mine = NewWindow();
    std::atomic<HWND> theirs{nullptr};
    SetHandler([&](HWND h, UINT msg, WPARAM w, LPARAM) -> LRESULT {
        if (msg != WM_USER) return 0;
        // On the worker: ask the main thread, which is itself blocked sending to us.
        if (h == theirs.load()) return SendMessage(mine, WM_USER, w + 1, 0) * 2;
        return static_cast<LRESULT>(w) + 100;
    });
    WindowThread worker;
    theirs.store(worker.Window());
    // Trace: the worker gets w=1 and sends w=2 back; the main thread handles it inside its own
    // blocked SendMessage and answers 2+100=102, which the worker returns as 102*2=204.
    EXPECT_EQ(SendMessage(worker.Window(), WM_USER, 1, 0), (2 + 100) * 2);
    DestroyWindow(mine);
}

TEST_F(MessagesTest, ASenderIsReleasedWhenTheOwnerEndsWithoutRetrievingMessages) {
    HANDLE go = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    std::promise<HWND> created;
    std::thread owner([&] {
        // The window belongs to this owner thread, which then waits on go and never retrieves
        // messages.
        created.set_value(NewWindow());
        WaitForSingleObject(go, INFINITE);  // never retrieves messages
    });
    HWND window = created.get_future().get();
    std::atomic<bool> returned{false};
    LRESULT result = -1;
    std::thread sender([&] {
        result = SendMessage(window, WM_USER, 0, 0);
        returned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The send stays blocked while the owner lives and retrieves nothing.
    EXPECT_FALSE(returned.load());
    SetEvent(go);
    owner.join();
    sender.join();
    // The owner thread's end destroys its window and releases the unanswered send with 0.
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(IsWindow(window)) << "the thread's end destroys its windows";
    CloseHandle(go);
}

TEST_F(MessagesTest, GetMessageRetrievesPostedMessagesInOrderAndEndsOnQuit) {
    std::vector<WPARAM> dispatched;
    SetHandler([&](HWND, UINT msg, WPARAM w, LPARAM) -> LRESULT {
        if (msg == WM_USER) dispatched.push_back(w);
        return 0;
    });
    HWND window = NewWindow();
    std::thread poster([&] {
        // All five posts are queued before the quit message, so GetMessage retrieves all of them
        // before returning false.
        for (WPARAM i = 0; i < 5; ++i) PostMessage(window, WM_USER, i, 0);
    });
    poster.join();
    // PostQuitMessage queues WM_QUIT with exit code 3 in wParam; GetMessage returns false on it
    // and leaves it in msg.
    PostQuitMessage(3);
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0)) DispatchMessage(&msg);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_EQ(dispatched, (std::vector<WPARAM>{0, 1, 2, 3, 4}));
    DestroyWindow(window);
}

TEST_F(MessagesTest, ManySendersAndPostersAreServedInOrderExactlyOnce) {
    constexpr int kSenders = 3;
    constexpr int kEach = 2000;
    std::vector<std::vector<LPARAM>> received(kSenders);  // touched only on the owner thread
    SetHandler([&](HWND, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
        // wParam names the sender and lParam carries its counter; returning l+1 lets each send
        // check its answer.
        if (msg == WM_USER || msg == WM_USER + 1) received[w].push_back(l);
        return l + 1;
    });
    {
        // The owner's scope ends after all senders have joined, so its destructor's kQuit is
        // queued after every posted message and all of them are handled first.
        WindowThread owner;
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s)
            senders.emplace_back([&, s] {
                for (int i = 0; i < kEach; ++i) {
                    // Odd counters are posted and even ones sent, so with kEach=2000 each sender
                    // sends 1000 and posts 1000.
                    if (i % 2)
                        ASSERT_TRUE(PostMessage(owner.Window(), WM_USER + 1, s, i));
                    else
                        ASSERT_EQ(SendMessage(owner.Window(), WM_USER, s, i), i + 1);
                }
            });
        for (auto& t : senders) t.join();
    }
    // Sent messages overtake posted ones (they are handled first), so each kind keeps its own
    // order.
    for (int s = 0; s < kSenders; ++s) {
        ASSERT_EQ(received[s].size(), static_cast<std::size_t>(kEach)) << "sender " << s;
        LPARAM nextSent = 0, nextPosted = 1;
        for (LPARAM l : received[s]) {
            // Sent values run 0, 2, 4, ... and posted values 1, 3, 5, ...; each value is checked
            // against the next expected value of its own kind.
            LPARAM& next = l % 2 ? nextPosted : nextSent;
            ASSERT_EQ(l, next) << "sender " << s;
            next += 2;
        }
    }
}

TEST_F(MessagesTest, ClassesAreRegisteredOncePerNameAndKeptWhileTheyHaveWindows) {
    HINSTANCE module = GetModuleHandle(nullptr);
    WNDCLASS wc{};
    wc.lpfnWndProc = &DefWindowProc;
    wc.hInstance = module;
    wc.lpszClassName = "messagingtestwindow";  // names are case-insensitive
    // Registering the same name in another case fails because SetUp already registered kClassName.
    EXPECT_EQ(RegisterClass(&wc), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    WNDCLASS found{};
    ASSERT_TRUE(GetClassInfo(module, "MESSAGINGTESTWINDOW", &found));
    // The lookup ignores case and finds SetUp's registration, whose procedure is CALLBACKProc.
    EXPECT_EQ(found.lpfnWndProc, &CALLBACKProc);
    // The name as registered; the system hands back the name asked for, in its spelling.
    EXPECT_STRCASEEQ(found.lpszClassName, kClassName);

    HWND window = NewWindow();
    // A class cannot be unregistered while one of its windows exists.
    EXPECT_FALSE(UnregisterClass(kClassName, module));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    DestroyWindow(window);

    // For an unknown name, lookup, unregistering and window creation all fail.
    EXPECT_FALSE(GetClassInfo(module, "NoSuchClass", &found));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
    EXPECT_FALSE(UnregisterClass("NoSuchClass", module));
    EXPECT_EQ(
        CreateWindow("NoSuchClass", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr),
        nullptr);
#ifdef _WIN32
    // Windows says ERROR_CANNOT_FIND_WND_CLASS; Wine says ERROR_CLASS_DOES_NOT_EXIST.
    EXPECT_TRUE(GetLastError() == ERROR_CANNOT_FIND_WND_CLASS ||
                GetLastError() == ERROR_CLASS_DOES_NOT_EXIST)
        << GetLastError();
#else
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
#endif
}

TEST_F(MessagesTest, TheWakerIsCalledForEveryArrivalAndTheForeignPumpByPeek) {
#ifdef _WIN32
    GTEST_SKIP() << "the hooks for a toolkit's own event loop belong to the stand-in";
#else
    HWND window = NewWindow();
    std::atomic<int> wakes{0};
    // The waker is called once for each message that arrives, whether posted or sent.
    SetMessageWaker([&] { ++wakes; });
    int pumps = 0;
    SetForeignMessagePump([&] {
        ++pumps;
        MSG inner;
        PeekMessage(&inner, nullptr, WM_USER + 50, WM_USER + 50, PM_NOREMOVE);  // no recursion
    });

    PostMessage(window, WM_USER, 0, 0);
    std::thread sender([&] { SendMessage(window, WM_USER, 0, 0); });
    // Repeats the wait until it reports the sent message.
    while (MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_SENDMESSAGE) != WAIT_OBJECT_0) {
    }
    // One post and one send make two arrivals and two calls.
    EXPECT_EQ(wakes.load(), 2);
    MSG msg;
    EXPECT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    sender.join();
    // PeekMessage ran the foreign pump once; the nested PeekMessage inside the pump did not run it
    // again.
    EXPECT_EQ(pumps, 1);

    SetMessageWaker({});
    SetForeignMessagePump({});
    PostMessage(window, WM_USER, 0, 0);
    EXPECT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    // With both hooks cleared, neither count changes.
    EXPECT_EQ(wakes.load(), 2);
    EXPECT_EQ(pumps, 1);
    DestroyWindow(window);
#endif
}

TEST_F(MessagesTest, SendsPostsAndEventSignalsAllocateNothingOnceWarm) {
    // TARVEL_COUNTS_ALLOCATIONS is 0 under the sanitizers, where no count is kept.
    if (!TARVEL_COUNTS_ALLOCATIONS) GTEST_SKIP() << "the sanitizers bring their own allocator";
#ifdef _WIN32
    GTEST_SKIP() << "the system's own message queues allocate as they please";
#endif
    // Returning lParam lets each send check its answer against i.
    SetHandler([](HWND, UINT, WPARAM, LPARAM l) -> LRESULT { return l; });
    WindowThread owner;
    HANDLE ping = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    // The partner makes each round also pass through an event wait on another thread.
    std::thread partner([&] {
        while (WaitForSingleObject(ping, INFINITE) == WAIT_OBJECT_0 && !stop.load()) SetEvent(pong);
    });
    auto round = [&](int i) {
        PostMessage(owner.Window(), WM_USER, 0, i);
        EXPECT_EQ(SendMessage(owner.Window(), WM_USER, 0, i), i);
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
    };
    // 200 warm-up rounds let any one-time allocations happen before counting starts.
    for (int i = 0; i < 200; ++i) round(i);
    std::uint64_t before = AllocationCount();
    for (int i = 0; i < 2000; ++i) round(i);
    // Counts every allocation of the program during 2000 rounds, including those of the owner and
    // partner threads.
    std::uint64_t allocations = AllocationCount() - before;
    stop.store(true);
    // stop is set before this last signal, so the partner leaves its loop once it wakes.
    SetEvent(ping);
    partner.join();
    EXPECT_EQ(allocations, 0u);
    CloseHandle(ping);
    CloseHandle(pong);
}

}  // namespace
