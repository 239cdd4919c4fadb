// Internals shared by the waitable objects and the message queues of the platform library. Not
// for use outside platform/.
//
// Every thread owns a Parker: the one place where it sleeps. A waker first makes the waiter's
// condition true (an atomic store or compare-exchange on memory the waiter reads), and only then
// touches the waiter's Parker. Parkers are never freed (a finished thread's Parker goes back to a
// pool), so a waker may touch one after its waiter has moved on: the cost is one spurious wake-up,
// which every wait tolerates by re-checking its condition. Nothing here allocates on the way of a
// wait or a wake.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/WinTypes.h"

namespace platform_detail {

using Clock = std::chrono::steady_clock;

// A point in time after which a wait gives up; none for a wait without limit.
struct Deadline {
    bool Infinite = true;
    Clock::time_point At{};

    static Deadline FromMilliseconds(DWORD ms);
};

class Parker {
  public:
    // Waits until Ready() is true or the deadline has passed; returns the last value of Ready().
    // Spins briefly first: a hand-off between two running threads then costs no system call.
    template <class ReadyFn>
    bool ParkUntil(ReadyFn Ready, const Deadline& deadline);

    // Wakes the owner if it sleeps in ParkUntil (or makes its next sleep return at once).
    void Unpark();

  private:
    bool Sleep(std::uint32_t seen, const Deadline& deadline);
    void SpinSucceeded();
    void SpinFailed();

    std::atomic<std::uint32_t> FWord{0};
    std::atomic<std::uint32_t> FSleeping{0};
    // How long to spin before sleeping, in nanoseconds, adapted to how often spinning paid off;
    // read and written by the owning thread only.
    int FSpinNs = 0;

    friend Parker& CurrentParker();
};

// The calling thread's Parker.
Parker& CurrentParker();

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The longest spin in nanoseconds; 0 where spinning cannot help (one core).
int SpinCeiling();

template <class ReadyFn>
bool Parker::ParkUntil(ReadyFn Ready, const Deadline& deadline) {
    if (Ready()) return true;
    // A poll (time-out 0, or already past) does not spin.
    if (!deadline.Infinite && Clock::now() >= deadline.At) return false;
    if (FSpinNs > 0) {
        auto spinEnd = Clock::now() + std::chrono::nanoseconds(FSpinNs);
        do {
            for (int i = 0; i < 8; ++i) CpuRelax();
            if (Ready()) {
                SpinSucceeded();
                return true;
            }
        } while (Clock::now() < spinEnd);
        SpinFailed();
    }
    for (;;) {
        std::uint32_t seen = FWord.load();
        FSleeping.store(1);
        if (Ready()) {
            FSleeping.store(0);
            return true;
        }
        bool timedOut = !Sleep(seen, deadline);
        FSleeping.store(0);
        if (Ready()) return true;
        if (timedOut) return false;
    }
}

// The outcome slot of one wait call: kPending until a signalled object (or the message queue)
// claims it with its index, or the waiter itself claims it with kTimedOut. The claim is a
// compare-exchange, so exactly one source wins, and an auto-reset event is consumed only by the
// waiter it actually released.
constexpr int kPending = -1;
constexpr int kTimedOut = -2;

struct WaitContext {
    std::atomic<int> Result{kPending};
    Parker* Owner = nullptr;

    bool TryClaim(int index) {
        int expected = kPending;
        return Result.compare_exchange_strong(expected, index);
    }
};

// A source of wake-ups other than waitable objects (the thread's message queue), registered with
// a wait after its objects.
class ExtraWaitSource {
  public:
    // Claims Context with Index at once when input is already there; otherwise keeps Context so
    // that arriving input claims it. Called on the waiting thread.
    virtual void Register(WaitContext* Context, int Index) = 0;
    virtual void Unregister(WaitContext* Context) = 0;

  protected:
    ~ExtraWaitSource() = default;
};

// Waits for the first of Count objects, then for Extra (index Count) when given. Returns the
// index that won, kTimedOut, or -3 with the last error set for a bad argument.
int WaitAny(DWORD Count, const HANDLE* Handles, const Deadline& deadline, ExtraWaitSource* Extra);

// A thread completion object: manual-reset, signalled once when the thread has ended.
HANDLE CreateCompletion();
void SignalCompletion(HANDLE hCompletion);

// Gives the calling thread an identifier handed out earlier by NewThreadId (the thread class
// knows its thread's identifier before the thread runs).
DWORD NewThreadId();
void AdoptThreadId(DWORD id);

// Ends what the platform keeps for the calling thread: its windows and message queue. Called by
// the thread class before it signals the thread's completion; threads started any other way get
// it from their thread-local storage when they end.
void EndThreadMessaging();

}  // namespace platform_detail
