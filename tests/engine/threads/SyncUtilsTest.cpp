// The thread synchronizer: calls carried to the owning thread, exceptions carried back, the
// per-thread hidden window and its records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/threads/clDCUtils.h"
#include "platform/Messages.h"
#include "platform/clSyncUtils.h"
#include "tests/platform/messaging/MessagePump.h"

namespace {

using messagepump::Pump;

// Pumps the calling thread's messages until Done() is true (or ten seconds have passed).
void PumpUntil(const std::function<bool()>& Done) {
    messagepump::PumpUntil(Done, 10000, 10);
}

bool HasRecord(DWORD threadId) {
    TclSyncInfo info(0);
    return TclSynchronizerManager::Instance().GetSyncInfo(threadId, info);
}

TclSyncInfo RecordOf(DWORD threadId) {
    TclSyncInfo info(0);
    EXPECT_TRUE(TclSynchronizerManager::Instance().GetSyncInfo(threadId, info));
    return info;
}

// A thread that retrieves messages and runs tasks handed to it through a window of its own (not
// a synchronizer, which would change the records under test).
class OwnerThread {
  public:
    OwnerThread() {
        static const bool registered = [] {
            WNDCLASS wc{};
            wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
                if (m == WM_APP) {
                    (*reinterpret_cast<std::function<void()>*>(l))();
                    return 0;
                }
                return DefWindowProc(h, m, w, l);
            };
            wc.lpszClassName = "SyncTestTaskWindow";
            return RegisterClass(&wc) != 0;
        }();
        EXPECT_TRUE(registered);
        std::promise<void> ready;
        FThread = std::thread([this, &ready] {
            FWindow = CreateWindow("SyncTestTaskWindow", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   nullptr, nullptr);
            FId = GetCurrentThreadId();
            ready.set_value();
            MSG msg;
            while (GetMessage(&msg, nullptr, 0, 0)) DispatchMessage(&msg);
            DestroyWindow(FWindow);
        });
        ready.get_future().wait();
    }
    ~OwnerThread() {
        Run([] { PostQuitMessage(0); });
        FThread.join();
    }
    // Runs Task on the owner thread and waits for it.
    void Run(std::function<void()> Task) {
        SendMessage(FWindow, WM_APP, 0, reinterpret_cast<LPARAM>(&Task));
    }
    DWORD Id() const { return FId; }

  private:
    std::thread FThread;
    HWND FWindow = nullptr;
    DWORD FId = 0;
};

TEST(Synchronizer, ACallOnTheOwningThreadRunsAtOnce) {
    TclThreadSynchronizer synchronizer;
    EXPECT_EQ(synchronizer.SyncBaseThreadID(), GetCurrentThreadId());
    DWORD ranOn = 0;
    synchronizer.Synchronize([&] { ranOn = GetCurrentThreadId(); });
    EXPECT_EQ(ranOn, GetCurrentThreadId());
}

TEST(Synchronizer, AWorkerCallRunsOnTheOwningThreadAndWaitsForIt) {
    TclThreadSynchronizer synchronizer;
    std::atomic<bool> workerDone{false};
    DWORD ranOn = 0;
    bool workerWaited = false;
    std::thread worker([&] {
        int local = 0;
        synchronizer.Synchronize([&] {
            ranOn = GetCurrentThreadId();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            local = 42;  // the worker reads it only after the call returned
        });
        workerWaited = local == 42;
        workerDone.store(true);
    });
    PumpUntil([&] { return workerDone.load(); });
    worker.join();
    EXPECT_EQ(ranOn, GetCurrentThreadId());
    EXPECT_TRUE(workerWaited);
}

class CustomError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

TEST(Synchronizer, AnExceptionOfTheMethodIsRaisedOnTheCallerWithItsClassAndMessage) {
    TclThreadSynchronizer synchronizer;
    std::atomic<int> finished{0};
    int internetCode = 0;
    std::string internetText, customText;
    bool timeoutClassKept = false;
    std::thread worker([&] {
        try {
            synchronizer.Synchronize([] { throw EclInternetError("Server is gone", 12030); });
        } catch (const EclTimeoutInternetError&) {
        } catch (const EclInternetError& e) {
            internetCode = e.ErrorCode();
            internetText = e.Message();
        }
        try {
            synchronizer.Synchronize([] { throw EclTimeoutInternetError("Request timeout", 258); });
        } catch (const EclTimeoutInternetError& e) {
            timeoutClassKept = e.ErrorCode() == 258;
        }
        try {
            synchronizer.Synchronize([] { throw CustomError("custom"); });
        } catch (const CustomError& e) {
            customText = e.what();
        }
        ++finished;
    });
    // The owner's loop goes on after each failed call.
    PumpUntil([&] { return finished.load() == 1; });
    worker.join();
    EXPECT_EQ(internetCode, 12030);
    EXPECT_EQ(internetText, "Server is gone");
    EXPECT_TRUE(timeoutClassKept);
    EXPECT_EQ(customText, "custom");
    // And the same synchronizer still carries calls.
    int after = 0;
    std::thread again([&] { synchronizer.Synchronize([&] { after = 1; }); });
    PumpUntil([&] { return after == 1; });
    again.join();
    EXPECT_EQ(after, 1);
}

TEST(Synchronizer, SynchronizersOfOneThreadShareOneWindowUntilTheLastIsReleased) {
    OwnerThread owner;
    std::unique_ptr<TclThreadSynchronizer> first, second;
    owner.Run([&] {
        first = std::make_unique<TclThreadSynchronizer>();
        second = std::make_unique<TclThreadSynchronizer>();
    });
    TclSyncInfo info = RecordOf(owner.Id());
    EXPECT_EQ(info.ThreadCount(), 2);
    HWND window = info.ThreadWindow();
    ASSERT_TRUE(IsWindow(window));
    EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), owner.Id());

    // Released when the owner next retrieves its posted messages (a sent task comes before them,
    // so the second task retrieves them itself).
    owner.Run([&] { first.reset(); });
    owner.Run([] { Pump(); });
    EXPECT_EQ(RecordOf(owner.Id()).ThreadCount(), 1);
    EXPECT_TRUE(IsWindow(window));

    // The remaining one still carries calls from here.
    DWORD ranOn = 0;
    second->Synchronize([&] { ranOn = GetCurrentThreadId(); });
    EXPECT_EQ(ranOn, owner.Id());

    owner.Run([&] { second.reset(); });
    owner.Run([] { Pump(); });
    EXPECT_FALSE(HasRecord(owner.Id()));
    EXPECT_FALSE(IsWindow(window));
}

TEST(Synchronizer, ReleasingOnAWorkerLeavesTheWindowToTheOwningThread) {
    Pump();  // no release of an earlier test pending
    auto synchronizer = std::make_unique<TclThreadSynchronizer>();
    DWORD me = GetCurrentThreadId();
    HWND window = RecordOf(me).ThreadWindow();
    ASSERT_EQ(RecordOf(me).ThreadCount(), 1);
    std::thread([&] { synchronizer.reset(); }).join();
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(RecordOf(me).ThreadCount(), 1);
    Pump();
    EXPECT_FALSE(HasRecord(me));
    EXPECT_FALSE(IsWindow(window));
}

TEST(Synchronizer, ANewSynchronizerBeforeTheReleaseIsHandledReusesTheWindow) {
    Pump();  // no release of an earlier test pending
    auto first = std::make_unique<TclThreadSynchronizer>();
    DWORD me = GetCurrentThreadId();
    HWND window = RecordOf(me).ThreadWindow();
    first.reset();  // release posted, not handled yet
    TclThreadSynchronizer second;
    EXPECT_EQ(RecordOf(me).ThreadWindow(), window);
    EXPECT_EQ(RecordOf(me).ThreadCount(), 2);
    Pump();
    EXPECT_EQ(RecordOf(me).ThreadCount(), 1);
    EXPECT_TRUE(IsWindow(window));
}

TEST(Synchronizer, AClassOfTheSameNameWithAnotherProcedureIsRegisteredAgain) {
    Pump();  // the main thread's window of earlier tests goes
    ASSERT_FALSE(HasRecord(GetCurrentThreadId()));
    // Earlier synchronizers registered the class; no window of it is left now.
    UnregisterClass(clSynchronizerWindowClass, GetModuleHandle(nullptr));
    WNDCLASS foreign{};
    foreign.lpfnWndProc = &DefWindowProc;
    foreign.hInstance = GetModuleHandle(nullptr);
    foreign.lpszClassName = clSynchronizerWindowClass;
    ASSERT_NE(RegisterClass(&foreign), 0) << "a window of the synchronizer class is still alive";

    OwnerThread owner;
    std::unique_ptr<TclThreadSynchronizer> synchronizer;
    owner.Run([&] { synchronizer = std::make_unique<TclThreadSynchronizer>(); });
    WNDCLASS now{};
    ASSERT_TRUE(GetClassInfo(GetModuleHandle(nullptr), clSynchronizerWindowClass, &now));
    EXPECT_EQ(now.lpfnWndProc, &SynchronizerWindowProc);
    bool ran = false;
    synchronizer->Synchronize([&] { ran = true; });
    EXPECT_TRUE(ran);
    owner.Run([&] { synchronizer.reset(); });
}

TEST(Synchronizer, AThreadThatEndsWithoutRetrievingMessagesLeavesNoReusableRecord) {
    std::unique_ptr<TclThreadSynchronizer> orphan;
    DWORD endedId = 0;
    std::thread([&] {
        endedId = GetCurrentThreadId();
        auto own = std::make_unique<TclThreadSynchronizer>();  // like a worker's own connection
        orphan = std::make_unique<TclThreadSynchronizer>();
        own.reset();  // release posted to itself, never retrieved
    }).join();
    // Calls to a thread that has ended cannot run; the caller learns it.
    EXPECT_THROW(orphan->Synchronize([] {}), Exception);

    // Later threads get new identifiers; creating their synchronizers drops the stale record.
    DWORD laterId = 0;
    std::thread([&] {
        laterId = GetCurrentThreadId();
        TclThreadSynchronizer later;
        EXPECT_EQ(RecordOf(laterId).ThreadCount(), 1);
    }).join();
    EXPECT_NE(laterId, endedId);
    EXPECT_FALSE(HasRecord(endedId));
    orphan.reset();  // harmless: nothing left to release
    EXPECT_FALSE(HasRecord(endedId));
}

// Workers calling the owner through synchronizers created for them on the owning thread, while
// other threads create, use and release synchronizers of their own, all at once.
TEST(Synchronizer, ConcurrentCreationCallsAndReleasesAreSafe) {
    constexpr int kWorkers = 4;
    constexpr int kCalls = 300;
    std::vector<std::unique_ptr<TclThreadSynchronizer>> forWorkers;
    for (int w = 0; w < kWorkers; ++w)
        forWorkers.push_back(std::make_unique<TclThreadSynchronizer>());
    std::atomic<int> done{0};
    int total = 0;  // changed only on the owning thread
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                TclThreadSynchronizer own;
                own.Synchronize([] {});
            }
            ++done;
        });
        threads.emplace_back([&, w] {
            for (int i = 0; i < kCalls; ++i) forWorkers[w]->Synchronize([&] { ++total; });
            // Released on the worker, as a self-freeing worker does.
            forWorkers[w].reset();
            ++done;
        });
    }
    PumpUntil([&] { return done.load() == 2 * kWorkers; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(total, kWorkers * kCalls);
    Pump();
    EXPECT_FALSE(HasRecord(GetCurrentThreadId()));
}

}  // namespace
