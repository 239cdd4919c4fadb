// The thread class: suspended creation, Start, termination request, OnTerminate through
// DoTerminate, priority, self-freeing threads and their waitable completion.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/Messages.h"
#include "platform/Thread.h"

namespace {

// A TThread whose Execute records the thread's identifiers and then runs the body with itself.
// Started records whether Go was called, because only then does the destructor have a running
// thread to wait for.
class LambdaThread : public TThread {
  public:
    explicit LambdaThread(std::function<void(LambdaThread&)> body) : FBody(std::move(body)) {}
    // Ownerless threads that were started get a termination request and then a wait on the handle.
    // Without the wait, FBody and the atomics could be destroyed while the body still uses them.
    ~LambdaThread() override {
        // The body uses this object: wait for it before the members go.
        if (!FreeOnTerminate() && Handle() && Started) {
            Terminate();
            WaitForSingleObject(Handle(), INFINITE);
        }
    }
    // Started is set before Start so that the destructor sees it even if the thread finishes
    // immediately.
    void Go() {
        Started = true;
        Start();
    }
    bool IsTerminated() const { return Terminated(); }
    using TThread::SetReturnValue;
    // These are atomic because the thread writes them and the test thread reads them.
    std::atomic<DWORD> RanOn{0};
    std::atomic<int> SystemTid{0};
    bool Started = false;

  protected:
    void Execute() override {
        RanOn.store(GetCurrentThreadId());
#ifndef _WIN32
        // The kernel thread id is kept separately because getpriority needs it rather than the
        // GetCurrentThreadId value.
        SystemTid.store(static_cast<int>(syscall(SYS_gettid)));
#endif
        FBody(*this);
    }

  private:
    std::function<void(LambdaThread&)> FBody;
};

// Thirty milliseconds without the body running, and an unsignalled handle, show that the thread is
// created suspended. WaitFor returns the 17 set by the body, and a second Start must throw
// EThread.
TEST(Thread, IsCreatedSuspendedAndRunsOnlyAfterStart) {
    std::atomic<bool> ran{false};
    LambdaThread thread([&](LambdaThread& self) {
        ran.store(true);
        self.SetReturnValue(17);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(WaitForSingleObject(thread.Handle(), 0), WAIT_TIMEOUT);
    thread.Go();
    EXPECT_EQ(thread.WaitFor(), 17);
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(thread.RanOn.load(), thread.ThreadID()) << "the identifier is known before the start";
    EXPECT_THROW(thread.Start(), EThread);
}

// The body polls Terminated every millisecond. The 50 ms time-out shows it is still running, and
// after Terminate the handle must be signalled.
TEST(Thread, TerminateIsARequestTheBodyObserves) {
    LambdaThread thread([](LambdaThread& self) {
        while (!self.IsTerminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    thread.Go();
    EXPECT_EQ(WaitForSingleObject(thread.Handle(), 50), WAIT_TIMEOUT);
    thread.Terminate();
    EXPECT_EQ(WaitForSingleObject(thread.Handle(), 10000), WAIT_OBJECT_0);
}

// Counts DoTerminate calls, then forwards to the base so that OnTerminate still runs.
class NotifyingThread : public LambdaThread {
  public:
    using LambdaThread::LambdaThread;
    std::atomic<int> Hooked{0};

  protected:
    void DoTerminate() override {
        ++Hooked;
        LambdaThread::DoTerminate();
    }
};

// The handler records the thread it runs on, whether the body had finished and the sender. It must
// run once, on the worker thread, after the body, with the thread object as sender.
TEST(Thread, OnTerminateRunsOnTheThreadThroughDoTerminateAfterTheBody) {
    std::atomic<bool> bodyDone{false};
    NotifyingThread thread([&](LambdaThread&) { bodyDone.store(true); });
    DWORD notifiedOn = 0;
    bool bodyDoneFirst = false;
    TThread* sender = nullptr;
    thread.SetOnTerminate([&](TThread* s) {
        notifiedOn = GetCurrentThreadId();
        bodyDoneFirst = bodyDone.load();
        sender = s;
    });
    thread.Go();
    thread.WaitFor();
    EXPECT_EQ(thread.Hooked.load(), 1);
    EXPECT_EQ(notifiedOn, thread.ThreadID());
    EXPECT_TRUE(bodyDoneFirst);
    EXPECT_EQ(sender, &thread);
}

// The exception does not escape the thread. FatalException keeps it, and rethrowing it here checks
// its type and message.
TEST(Thread, AnExceptionEscapingTheBodyIsKept) {
    LambdaThread thread([](LambdaThread&) { throw std::runtime_error("body failed"); });
    thread.Go();
    thread.WaitFor();
    ASSERT_TRUE(thread.FatalException());
    try {
        std::rethrow_exception(thread.FatalException());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "body failed");
    }
}

// running tells the test that the body has started, and release lets the body end. A priority set
// before the start must take effect once the thread runs. Elsewhere than Windows, tpLower means
// nice 5 and tpNormal means nice 0.
TEST(Thread, PriorityChangesTheNiceValueOfTheRunningThread) {
    HANDLE release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE running = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    LambdaThread thread([&](LambdaThread&) {
        SetEvent(running);
        WaitForSingleObject(release, INFINITE);
    });
    thread.SetPriority(tpLower);  // before the start: applied when it runs
    thread.Go();
    ASSERT_EQ(WaitForSingleObject(running, 10000), WAIT_OBJECT_0);
#ifdef _WIN32
    // Windows: the system's own thread priorities.
    EXPECT_EQ(GetThreadPriority(thread.Handle()), THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_EQ(thread.Priority(), tpLower);
    thread.SetPriority(tpNormal);
    EXPECT_EQ(GetThreadPriority(thread.Handle()), THREAD_PRIORITY_NORMAL);
    thread.SetPriority(tpHigher);
    EXPECT_EQ(GetThreadPriority(thread.Handle()), THREAD_PRIORITY_ABOVE_NORMAL);
#else
    // Execute stores the id before the body signals running, so it is valid here.
    int tid = thread.SystemTid.load();
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), 5);
    EXPECT_EQ(thread.Priority(), tpLower);
    thread.SetPriority(tpNormal);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), 0);
    thread.SetPriority(tpHigher);  // -5 where allowed, otherwise normal
    int higher = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    EXPECT_TRUE(higher == -5 || higher == 0) << higher;
#endif
    // The body is released and waited for before both events are closed.
    SetEvent(release);
    thread.WaitFor();
    CloseHandle(release);
    CloseHandle(running);
}

// The owner waits on a duplicate of the completion while the thread frees its own object: the
// duplicate stays valid and is signalled after the object is gone.
TEST(Thread, AThreadFreeingItselfSignalsADuplicateOfItsHandle) {
    // The variable is static because the local class cannot capture. It is reset so that repeated
    // runs count from zero.
    static std::atomic<int> destroyed{0};
    destroyed.store(0);
    // Frees itself on termination and blocks on the gate, so the duplicate can be made and WaitFor
    // tried while the object is still alive.
    class SelfFreeing : public TThread {
      public:
        explicit SelfFreeing(HANDLE gate) : FGate(gate) { SetFreeOnTerminate(true); }
        ~SelfFreeing() override { ++destroyed; }

      protected:
        void Execute() override { WaitForSingleObject(FGate, INFINITE); }

      private:
        HANDLE FGate;
    };
    for (int round = 0; round < 20; ++round) {
        HANDLE gate = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        auto* thread = new SelfFreeing(gate);
        HANDLE copy = nullptr;
        // The object may delete itself as soon as the gate opens, so its handle must be duplicated
        // while the object is still alive.
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), thread->Handle(), GetCurrentProcess(),
                                    &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
        thread->Start();
        // WaitFor on a self-freeing thread throws EThread.
        EXPECT_THROW(thread->WaitFor(), EThread);
        SetEvent(gate);
        // Alternate a plain wait and a wait that admits sent messages, as owners do.
        DWORD result = round % 2
                           ? WaitForSingleObject(copy, 10000)
                           : MsgWaitForMultipleObjects(1, &copy, FALSE, 10000, QS_SENDMESSAGE);
        EXPECT_EQ(result, WAIT_OBJECT_0);
        // Exactly one destruction per round, counted before the wait returns.
        EXPECT_EQ(destroyed.load(), round + 1) << "the object is freed before the handle signals";
        CloseHandle(copy);
        CloseHandle(gate);
    }
}

// Go is never called, so the destructor neither terminates nor waits, and the body must never run.
TEST(Thread, DestroyingAnUnstartedThreadDoesNotRunIt) {
    std::atomic<bool> ran{false};
    {
        LambdaThread thread([&](LambdaThread&) { ran.store(true); });
    }
    EXPECT_FALSE(ran.load());
}

}  // namespace
