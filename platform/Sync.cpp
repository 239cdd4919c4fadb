#include "platform/Sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/LastError.h"
#include "platform/SyncInternal.h"

namespace platform_detail {

Deadline Deadline::FromMilliseconds(DWORD ms) {
    Deadline d;
    if (ms != INFINITE) {
        d.Infinite = false;
        d.At = Clock::now() + std::chrono::milliseconds(ms);
    }
    return d;
}

// ---- Parker ---------------------------------------------------------------------------------

namespace {

// Bounds of the adaptive spin. A reply from a thread running on the other core comes within a
// few microseconds; a partner that first has to be scheduled takes tens of microseconds, and then
// spinning only burns the core it needs. The budget grows while spinning pays off and halves when
// it does not, down to a short floor.
constexpr int kSpinFloorNs = 500;
constexpr int kSpinStartNs = 4000;
constexpr int kSpinMaxNs = 20000;

int ComputeSpinCeiling() {
    // With one core the partner cannot run while we spin.
    return std::thread::hardware_concurrency() > 1 ? kSpinMaxNs : 0;
}

long Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* t) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, t, nullptr, 0);
}

// Parkers of ended threads, for reuse; never freed, see SyncInternal.h.
struct ParkerPool {
    std::mutex Lock;
    std::vector<Parker*> Free;
};
ParkerPool& Pool() {
    static ParkerPool* pool = new ParkerPool;
    return *pool;
}

std::atomic<DWORD> gNextThreadId{1};

struct ThreadState {
    DWORD Id = 0;
    Parker* OwnParker = nullptr;

    ~ThreadState() {
        if (OwnParker) {
            ParkerPool& pool = Pool();
            std::lock_guard<std::mutex> guard(pool.Lock);
            pool.Free.push_back(OwnParker);
        }
    }
};
thread_local ThreadState tState;

}  // namespace

int SpinCeiling() {
    static const int ceiling = ComputeSpinCeiling();
    return ceiling;
}

Parker& CurrentParker() {
    if (!tState.OwnParker) {
        ParkerPool& pool = Pool();
        {
            std::lock_guard<std::mutex> guard(pool.Lock);
            if (!pool.Free.empty()) {
                tState.OwnParker = pool.Free.back();
                pool.Free.pop_back();
            }
        }
        if (!tState.OwnParker) tState.OwnParker = new Parker;
        tState.OwnParker->FSpinNs = SpinCeiling() > 0 ? kSpinStartNs : 0;
    }
    return *tState.OwnParker;
}

void Parker::SpinSucceeded() {
    int grown = FSpinNs + FSpinNs / 2;
    FSpinNs = grown > SpinCeiling() ? SpinCeiling() : grown;
}

void Parker::SpinFailed() {
    FSpinNs = FSpinNs / 2 < kSpinFloorNs ? kSpinFloorNs : FSpinNs / 2;
}

bool Parker::Sleep(std::uint32_t seen, const Deadline& deadline) {
    if (deadline.Infinite) {
        Futex(&FWord, FUTEX_WAIT_PRIVATE, seen, nullptr);
        return true;
    }
    auto left = deadline.At - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    long rc = Futex(&FWord, FUTEX_WAIT_PRIVATE, seen, &t);
    return !(rc == -1 && errno == ETIMEDOUT);
}

void Parker::Unpark() {
    FWord.fetch_add(1);
    if (FSleeping.load()) Futex(&FWord, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

// ---- Waitable objects ---------------------------------------------------------------------

namespace {

// A spin lock for the few instructions that change an object's state and its waiter list; the
// waker's system call (if any) happens after it is released.
class SpinLock {
  public:
    void lock() {
        while (FHeld.exchange(true, std::memory_order_acquire)) {
            int spins = 0;
            while (FHeld.load(std::memory_order_relaxed)) {
                if (++spins < 128)
                    CpuRelax();
                else
                    std::this_thread::yield();
            }
        }
    }
    void unlock() { FHeld.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> FHeld{false};
};

enum class ObjectKind { Event, Completion };

// One waiter's entry in an object's list; lives on the waiting thread's stack for the duration
// of its wait and is linked and unlinked under the object's lock.
struct WaitBlock {
    WaitBlock* Next = nullptr;
    WaitBlock* Prev = nullptr;
    WaitContext* Context = nullptr;
    int Index = 0;
};

constexpr std::uint32_t kObjectMagic = 0x57414954;  // "WAIT"

struct WaitableObject {
    std::uint32_t Magic = kObjectMagic;
    ObjectKind Kind;
    bool ManualReset;
    std::atomic<int> Refs{1};
    SpinLock Lock;
    bool Signalled;
    WaitBlock* Head = nullptr;
    WaitBlock* Tail = nullptr;

    WaitableObject(ObjectKind kind, bool manualReset, bool signalled)
        : Kind(kind), ManualReset(manualReset), Signalled(signalled) {}

    void Link(WaitBlock* block) {
        block->Prev = Tail;
        block->Next = nullptr;
        if (Tail)
            Tail->Next = block;
        else
            Head = block;
        Tail = block;
    }
    void Unlink(WaitBlock* block) {
        if (block->Prev)
            block->Prev->Next = block->Next;
        else
            Head = block->Next;
        if (block->Next)
            block->Next->Prev = block->Prev;
        else
            Tail = block->Prev;
    }

    // Releases waiters in arrival order: the first one for an auto-reset event (which then stays
    // unsignalled), every one for a manual-reset object.
    void Signal() {
        Parker* wake = nullptr;
        Lock.lock();
        bool consumed = false;
        for (WaitBlock* block = Head; block; block = block->Next) {
            if (!block->Context->TryClaim(block->Index)) continue;
            if (!ManualReset) {
                wake = block->Context->Owner;
                consumed = true;
                break;
            }
            // Several waiters to wake: do it under the lock, their blocks stay valid only so long.
            block->Context->Owner->Unpark();
        }
        if (!consumed) Signalled = true;
        Lock.unlock();
        if (wake) wake->Unpark();
    }
};

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

WaitableObject* ObjectOf(HANDLE h) {
    if (h == nullptr || h == kCurrentProcess) return nullptr;
    auto* object = static_cast<WaitableObject*>(h);
    return object->Magic == kObjectMagic ? object : nullptr;
}

void Release(WaitableObject* object) {
    if (object->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        object->Magic = 0;
        delete object;
    }
}

}  // namespace

int WaitAny(DWORD Count, const HANDLE* Handles, const Deadline& deadline, ExtraWaitSource* Extra) {
    if (Count > MAXIMUM_WAIT_OBJECTS || (Count > 0 && Handles == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -3;
    }
    WaitableObject* objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < Count; ++i) {
        objects[i] = ObjectOf(Handles[i]);
        if (!objects[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return -3;
        }
    }

    WaitContext context;
    context.Owner = &CurrentParker();
    WaitBlock blocks[MAXIMUM_WAIT_OBJECTS];
    DWORD linked = 0;
    // In index order, so that of several objects signalled already the lowest one is taken.
    for (DWORD i = 0; i < Count; ++i) {
        WaitableObject* object = objects[i];
        object->Lock.lock();
        if (object->Signalled) {
            // A lower object may have claimed the wait meanwhile; then this one stays untouched.
            if (context.TryClaim(static_cast<int>(i)) && !object->ManualReset)
                object->Signalled = false;
            object->Lock.unlock();
            break;
        }
        blocks[i].Context = &context;
        blocks[i].Index = static_cast<int>(i);
        object->Link(&blocks[i]);
        linked = i + 1;
        object->Lock.unlock();
        if (context.Result.load() != kPending) break;
    }
    bool extraRegistered = false;
    if (Extra && context.Result.load() == kPending) {
        Extra->Register(&context, static_cast<int>(Count));
        extraRegistered = true;
    }

    if (!context.Owner->ParkUntil([&] { return context.Result.load() != kPending; }, deadline))
        context.TryClaim(kTimedOut);

    if (extraRegistered) Extra->Unregister(&context);
    for (DWORD i = 0; i < linked; ++i) {
        objects[i]->Lock.lock();
        objects[i]->Unlink(&blocks[i]);
        objects[i]->Lock.unlock();
    }
    return context.Result.load();
}

HANDLE CreateCompletion() {
    return new WaitableObject(ObjectKind::Completion, true, false);
}

void SignalCompletion(HANDLE hCompletion) {
    if (WaitableObject* object = ObjectOf(hCompletion)) object->Signal();
}

DWORD NewThreadId() {
    return gNextThreadId.fetch_add(1);
}

void AdoptThreadId(DWORD id) {
    tState.Id = id;
}

}  // namespace platform_detail

using namespace platform_detail;

HANDLE CreateEvent(void*, BOOL bManualReset, BOOL bInitialState, const char* lpName) {
    if (lpName != nullptr && *lpName != '\0') {
        // Named events would be shared between processes; nothing here needs them.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return new WaitableObject(ObjectKind::Event, bManualReset != FALSE, bInitialState != FALSE);
}

BOOL SetEvent(HANDLE hEvent) {
    WaitableObject* object = ObjectOf(hEvent);
    if (!object || object->Kind != ObjectKind::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Signal();
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    WaitableObject* object = ObjectOf(hEvent);
    if (!object || object->Kind != ObjectKind::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Lock.lock();
    object->Signalled = false;
    object->Lock.unlock();
    return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
    WaitableObject* object = ObjectOf(hObject);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Release(object);
    return TRUE;
}

HANDLE GetCurrentProcess() {
    return kCurrentProcess;
}

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     HANDLE* lpTargetHandle, DWORD, BOOL, DWORD dwOptions) {
    WaitableObject* object = ObjectOf(hSourceHandle);
    if (hSourceProcessHandle != kCurrentProcess || hTargetProcessHandle != kCurrentProcess ||
        !object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpTargetHandle) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Handles point at their object, so a duplicate has the same value and one more reference;
    // closing the source with DUPLICATE_CLOSE_SOURCE hands the reference over.
    if (!(dwOptions & DUPLICATE_CLOSE_SOURCE)) object->Refs.fetch_add(1, std::memory_order_relaxed);
    *lpTargetHandle = hSourceHandle;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
    if (bWaitAll) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    if (nCount == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    int result = WaitAny(nCount, lpHandles, Deadline::FromMilliseconds(dwMilliseconds), nullptr);
    if (result == kTimedOut) return WAIT_TIMEOUT;
    if (result < 0) return WAIT_FAILED;
    return WAIT_OBJECT_0 + static_cast<DWORD>(result);
}

DWORD GetCurrentThreadId() {
    if (tState.Id == 0) tState.Id = NewThreadId();
    return tState.Id;
}
