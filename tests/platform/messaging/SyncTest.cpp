// Events, waits for one or several objects, handle duplication and thread identifiers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "platform/LastError.h"
#include "platform/Sync.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns whole milliseconds since the given point, truncated by duration_cast. The steady clock
// never goes backwards, so the result is never negative.
long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Owns count unnamed events that start unsignalled. They are auto-reset unless manual is TRUE.
// Every handle is closed when the object goes out of scope, so each case or test starts from fresh
// objects.
struct Events {
    explicit Events(int count, BOOL manual = FALSE) {
        for (int i = 0; i < count; ++i)
            Handles.push_back(CreateEvent(nullptr, manual, FALSE, nullptr));
    }
    ~Events() {
        for (HANDLE h : Handles) CloseHandle(h);
    }
    // The position in this vector is the position passed to WaitForMultipleObjects, so a wake-up
    // on Handles[i] returns WAIT_OBJECT_0 + i.
    std::vector<HANDLE> Handles;
};

// A wait for any object with a zero time-out must report the lowest signalled index, not the one
// signalled first. For example, {2, 0} sets index 2 before index 0 but still expects
// WAIT_OBJECT_0.
TEST(Events, WaitAnyTakesTheLowestSignalledIndexAndOnlyThatObject) {
    struct Case {
        std::vector<int> signalled;
        DWORD expected;
    };
    // The empty row has no signal, so the zero time-out poll must return WAIT_TIMEOUT.
    const Case cases[] = {
        {{2}, WAIT_OBJECT_0 + 2}, {{1, 2}, WAIT_OBJECT_0 + 1}, {{0, 1, 2}, WAIT_OBJECT_0},
        {{2, 0}, WAIT_OBJECT_0},  {{}, WAIT_TIMEOUT},
    };
    for (const Case& c : cases) {
        // Each case gets its own three events, so a signal left over from one case cannot satisfy
        // the next.
        Events events(3);
        for (int i : c.signalled) SetEvent(events.Handles[i]);
        EXPECT_EQ(WaitForMultipleObjects(3, events.Handles.data(), FALSE, 0), c.expected);
        // Auto-reset: the winner was consumed, every other signal is still there.
        for (int i = 0; i < 3; ++i) {
            // An object should still be signalled only if it was set and was not the winner. For
            // {1, 2} the winner is 1, so object 2 expects WAIT_OBJECT_0 while objects 0 and 1
            // expect WAIT_TIMEOUT. This check itself consumes the remaining signal.
            bool stillSignalled = false;
            for (int s : c.signalled)
                if (s == i && WAIT_OBJECT_0 + static_cast<DWORD>(i) != c.expected)
                    stillSignalled = true;
            EXPECT_EQ(WaitForSingleObject(events.Handles[i], 0),
                      stillSignalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT)
                << "object " << i;
        }
    }
}

// A wait does not consume a manual-reset signal, so two polls in a row both succeed. Only
// ResetEvent clears it.
TEST(Events, ManualResetStaysSignalledUntilReset) {
    Events events(1, TRUE);
    HANDLE h = events.Handles[0];
    SetEvent(h);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    ResetEvent(h);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
}

// An initial state of TRUE on an auto-reset event gives exactly one successful wait, which
// consumes the signal.
TEST(Events, InitiallySignalled) {
    HANDLE h = CreateEvent(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    CloseHandle(h);
}

// The allowed window is [ms - 1, ms + 1000). For 30 the elapsed time must be 29 to 1029. The minus
// one allows for truncation to whole milliseconds, and the extra second allows for scheduling
// delays.
TEST(Events, TimeOutsLastAboutTheirLength) {
    Events events(2);
    for (DWORD ms : {0u, 30u, 120u}) {
        auto start = Clock::now();
        EXPECT_EQ(WaitForMultipleObjects(2, events.Handles.data(), FALSE, ms), WAIT_TIMEOUT);
        long elapsed = ElapsedMs(start);
        EXPECT_GE(elapsed, static_cast<long>(ms) - 1);
        EXPECT_LT(elapsed, static_cast<long>(ms) + 1000) << "time-out " << ms;
    }
}

// Index 1 is set 20 ms into a 10 s wait. The waiter must wake with WAIT_OBJECT_0 + 1 well before 5
// s, and waking must consume that auto-reset signal.
TEST(Events, ASignalDuringTheWaitWakesTheWaiterWithItsIndex) {
    Events events(3);
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(events.Handles[1]);
    });
    auto start = Clock::now();
    EXPECT_EQ(WaitForMultipleObjects(3, events.Handles.data(), FALSE, 10000), WAIT_OBJECT_0 + 1);
    EXPECT_LT(ElapsedMs(start), 5000);
    signaller.join();
    EXPECT_EQ(WaitForSingleObject(events.Handles[1], 0), WAIT_TIMEOUT);
}

// Three threads block on one auto-reset event. After each SetEvent the test spins until one more
// waiter is released, then sleeps 30 ms so that a second release would be seen. After the second
// signal the count must be 2, not 3.
TEST(Events, EachAutoResetSignalReleasesExactlyOneWaiter) {
    Events events(1);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (WaitForSingleObject(events.Handles[0], 20000) == WAIT_OBJECT_0) ++released;
        });
    for (int signal = 1; signal <= 3; ++signal) {
        SetEvent(events.Handles[0]);
        auto start = Clock::now();
        while (released.load() < signal && ElapsedMs(start) < 10000) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(released.load(), signal);
    }
    for (auto& t : waiters) t.join();
    // All three signals were taken by waiters, so none remains.
    EXPECT_EQ(WaitForSingleObject(events.Handles[0], 0), WAIT_TIMEOUT);
}

// The 30 ms pause lets the four waiters block first. One SetEvent on a manual-reset event must
// then release all of them.
TEST(Events, ManualResetReleasesEveryWaiter) {
    Events events(1, TRUE);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (WaitForSingleObject(events.Handles[0], 10000) == WAIT_OBJECT_0) ++released;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SetEvent(events.Handles[0]);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 4);
}

// Two threads ping-pong through two auto-reset events many times; every signal must be taken by
// exactly one wait, whether the partner is spinning or asleep.
TEST(Events, PingPongLosesNoSignal) {
    // Handles[0] carries the turn to the partner and Handles[1] carries it back. A lost signal
    // leaves one side blocked until its 10 s wait fails.
    Events events(2);
    constexpr int kRounds = 20000;
    std::thread partner([&] {
        for (int i = 0; i < kRounds; ++i) {
            // A fatal assertion here leaves only the lambda. The failure then also shows as the
            // main loop's wait timing out.
            ASSERT_EQ(WaitForSingleObject(events.Handles[0], 10000), WAIT_OBJECT_0);
            SetEvent(events.Handles[1]);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        SetEvent(events.Handles[0]);
        ASSERT_EQ(WaitForSingleObject(events.Handles[1], 10000), WAIT_OBJECT_0) << "round " << i;
    }
    partner.join();
    // Both sides ran the same number of rounds, so every signal must have been consumed and
    // neither event may still be set.
    EXPECT_EQ(WaitForSingleObject(events.Handles[0], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(events.Handles[1], 0), WAIT_TIMEOUT);
}

// Signals racing with time-outs on a wait for two objects: a signal is either taken by a wait or
// still there afterwards, never lost and never taken twice.
TEST(Events, SignalsRacingWithTimeOutsAreNeitherLostNorDuplicated) {
    // The waiter polls both events with 1 ms time-outs and counts every result other than a
    // time-out. The main thread alternates between the events and sends the next signal only after
    // the count has passed the current one. The total must therefore equal kSignals exactly.
    Events events(2);
    constexpr int kSignals = 3000;
    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    std::thread waiter([&] {
        while (!done.load())
            if (WaitForMultipleObjects(2, events.Handles.data(), FALSE, 1) != WAIT_TIMEOUT) ++taken;
    });
    for (int i = 0; i < kSignals; ++i) {
        SetEvent(events.Handles[i % 2]);
        // Wait until it has been taken, so that no two signals of one event merge.
        while (taken.load() <= i) std::this_thread::yield();
    }
    // This is set only after the last signal was counted, so the waiter stops after at most one
    // more empty poll.
    done.store(true);
    waiter.join();
    EXPECT_EQ(taken.load(), kSignals);
}

// A null handle makes a wait fail with ERROR_INVALID_HANDLE. A count of zero also fails, and
// SetEvent and CloseHandle on null return FALSE.
TEST(Events, BadArgumentsFail) {
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    Events events(1);
    EXPECT_EQ(WaitForMultipleObjects(0, events.Handles.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_FALSE(CloseHandle(nullptr));
#ifdef _WIN32
    // The system waits for all objects at once and names events; the stand-in offers neither,
    // since the engine uses neither.
    EXPECT_EQ(WaitForMultipleObjects(1, events.Handles.data(), TRUE, 0), WAIT_TIMEOUT);
    // On Windows a named event is created normally, and waiting for all of one unsignalled object
    // simply times out.
    HANDLE named = CreateEvent(nullptr, FALSE, FALSE, "named");
    EXPECT_NE(named, nullptr);
    CloseHandle(named);
#else
    // Elsewhere a wait for all objects fails with ERROR_NOT_SUPPORTED, and a named event cannot be
    // created.
    EXPECT_EQ(WaitForMultipleObjects(1, events.Handles.data(), TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(CreateEvent(nullptr, FALSE, FALSE, "named"), nullptr);
#endif
}

// The copy refers to the same object. A signal set through the original is still seen through the
// copy after the original handle is closed.
TEST(Events, ADuplicateKeepsTheObjectAfterTheFirstHandleIsClosed) {
    HANDLE h = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    ASSERT_NE(copy, nullptr);
    SetEvent(h);
    CloseHandle(h);
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
    CloseHandle(copy);
}

// Each thread is joined before the next starts, so the ids of finished threads would be free for
// reuse. The set requires every one of the 50 ids to differ from each other and from the main
// thread's id.
TEST(ThreadIds, AreNonZeroStablePerThreadAndNeverReused) {
    std::set<DWORD> seen;
    DWORD mine = GetCurrentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(GetCurrentThreadId(), mine);
    seen.insert(mine);
    for (int i = 0; i < 50; ++i) {
        DWORD id = 0;
        std::thread([&] { id = GetCurrentThreadId(); }).join();  // the system may reuse its ids
        EXPECT_TRUE(seen.insert(id).second) << "id " << id << " given twice";
    }
}

// Entering twice on one thread must succeed. otherGotIt starts true, so a false result really
// comes from TryEnter. After two Leave calls match the two Enter calls, another thread gets the
// lock and releases it again before the lock is destroyed.
TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
    TCriticalSection lock;
    lock.Enter();
    lock.Enter();
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = lock.TryEnter(); }).join();
    EXPECT_FALSE(otherGotIt);
    lock.Leave();
    lock.Leave();
    std::thread([&] {
        otherGotIt = lock.TryEnter();
        if (otherGotIt) lock.Leave();
    }).join();
    EXPECT_TRUE(otherGotIt);
}

}  // namespace
