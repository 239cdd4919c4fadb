/*
 * Emulates windows and per-thread message queues. A process-wide Registry maps generation-tagged
 * handles to Window records, and each record is bound to the MessageQueue of the thread that
 * created it; a queue is created on that thread's first messaging call and freed when the thread
 * ends. SendMessage calls the procedure directly on the owner's thread; from any other thread it
 * links a stack-held SentMessage into the owner's queue and parks until the owner's PeekMessage
 * runs it and Complete wakes the sender. Posts go into a PostedRing, and Arrived wakes a waiter
 * registered through QueueWait and calls the optional waker. Registry::Lock is always taken before
 * a queue's Lock.
 */
#include "platform/Messages.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/SyncInternal.h"

using namespace platform_detail;

namespace {

// A message sent from another thread. It lives on the sender's stack until Done is set; the
// receiver's last touch of it is that store, after which only the sender's Parker is used.
struct SentMessage {
    // Intrusive link of the owner's sent list, so queuing a send allocates nothing.
    SentMessage* Next = nullptr;
    HWND Hwnd;
    UINT Msg;
    WPARAM WParam;
    LPARAM LParam;
    // Written before Done is set, so a sender that sees Done equal to 1 reads the final value.
    LRESULT Result = 0;
    std::atomic<int> Done{0};
    Parker* Sender;
};

// The Parker is read before Done is stored, because from that store on the sender may return and
// its stack record vanish; only the Parker is touched afterwards.
void Complete(SentMessage* message, LRESULT result) {
    Parker* sender = message->Sender;
    message->Result = result;
    message->Done.store(1);
    sender->Unpark();
}

// Posted messages in arrival order; grows only when full, so a steady flow allocates nothing.
class PostedRing {
  public:
    // Starts with 64 slots and doubles when full; FHead is the slot of the oldest message and
    // FCount how many are queued from there.
    PostedRing() : FBuffer(64) {}
    std::size_t Count() const { return FCount; }
    // i counts from the oldest message: with 64 slots, FHead 60 and i 6, the slot is (60 + 6) % 64
    // = 2.
    MSG& At(std::size_t i) { return FBuffer[(FHead + i) % FBuffer.size()]; }
    void Push(const MSG& message) {
        if (FCount == FBuffer.size()) {
            // The copy unrolls the ring into arrival order from index 0, which is why FHead is
            // reset to 0.
            std::vector<MSG> bigger(FBuffer.size() * 2);
            for (std::size_t i = 0; i < FCount; ++i) bigger[i] = At(i);
            FBuffer.swap(bigger);
            FHead = 0;
        }
        FBuffer[(FHead + FCount) % FBuffer.size()] = message;
        ++FCount;
    }
    void Erase(std::size_t i) {
        // Removing the oldest only advances FHead; any other position shifts the later messages
        // down by one, which keeps arrival order.
        if (i == 0) {
            FHead = (FHead + 1) % FBuffer.size();
        } else {
            for (std::size_t j = i; j + 1 < FCount; ++j) At(j) = At(j + 1);
        }
        --FCount;
    }

  private:
    std::vector<MSG> FBuffer;
    std::size_t FHead = 0;
    std::size_t FCount = 0;
};

// Cap on posted messages per queue; PostMessage refuses further posts with ERROR_NOT_ENOUGH_QUOTA,
// so a receiver that stops reading does not grow its ring beyond this.
constexpr std::size_t kPostedQuota = 10000;

struct MessageQueue {
    MessageQueue(DWORD threadId, Parker* owner) : ThreadId(threadId), OwnerParker(owner) {}

    // Both fixed at creation; the Parker is how senders and waking sources reach the owning
    // thread.
    const DWORD ThreadId;
    Parker* const OwnerParker;

    std::mutex Lock;  // guards everything below except Pump and InPump (owner thread only)
    SentMessage* SentHead = nullptr;
    SentMessage* SentTail = nullptr;
    PostedRing Posted;
    // WM_QUIT is kept as a flag apart from the ring, so it is returned only after every matching
    // posted message; repeated PostQuitMessage calls keep one quit with the latest code.
    bool QuitPosted = false;
    int QuitCode = 0;
    std::uint64_t PostedGeneration = 0;   // counts posts, for QS_POSTMESSAGE
    std::uint64_t SeenGeneration = 0;     // PostedGeneration at the owner's last look
    std::uint64_t SeenAllGeneration = 0;  // ... at its last look without a filter
    // At most one registered wait context, with the mask it waits for and the index it claims when
    // matching input arrives.
    WaitContext* Waiter = nullptr;
    DWORD WaiterMask = 0;
    int WaiterIndex = 0;
    // Called under Lock on every arrival, from the thread that queues the message.
    std::function<void()> Waker;

    // Read and written only by the owning thread, which is why Lock does not cover it.
    std::function<void()> Pump;
    bool InPump = false;

    // Posted kinds compare counters, not the ring's contents: with PostedGeneration 5 and
    // SeenGeneration 5 nothing counts as new, even if three messages the owner skipped still sit
    // in the ring.
    bool HasInput(DWORD mask) const {
        if ((mask & QS_SENDMESSAGE) && SentHead) return true;
        if ((mask & QS_POSTMESSAGE) && PostedGeneration != SeenGeneration) return true;
        if ((mask & QS_ALLPOSTMESSAGE) && PostedGeneration != SeenAllGeneration) return true;
        return false;
    }

    // Under Lock, after a message was queued.
    void Arrived(DWORD kind) {
        // Sent messages are detected through SentHead, so only posts advance the counter.
        if (kind != QS_SENDMESSAGE) ++PostedGeneration;
        // TryClaim settles the race with the wait's other sources; only a successful claim unparks
        // the owner, and the waiter is dropped so it is woken once.
        if (Waiter && HasInput(WaiterMask) && Waiter->TryClaim(WaiterIndex)) {
            Waiter->Owner->Unpark();
            Waiter = nullptr;
        }
        if (Waker) Waker();
    }

    // The caller holds Lock; appending at the tail makes sent messages run in arrival order.
    void PushSent(SentMessage* message) {
        if (SentTail)
            SentTail->Next = message;
        else
            SentHead = message;
        SentTail = message;
        Arrived(QS_SENDMESSAGE);
    }

    // Takes Lock itself, one message at a time, so the procedure that handles each message runs
    // without it.
    SentMessage* PopSent() {
        std::lock_guard<std::mutex> guard(Lock);
        SentMessage* message = SentHead;
        if (message) {
            SentHead = message->Next;
            if (!SentHead) SentTail = nullptr;
        }
        return message;
    }
};

// The queue as a source of wake-ups for a wait of its owner.
class QueueWait final : public ExtraWaitSource {
  public:
    QueueWait(MessageQueue& queue, DWORD mask) : FQueue(queue), FMask(mask) {}
    // When matching input is already present the wait is claimed at once and nothing is
    // registered; otherwise this context replaces any earlier waiter.
    void Register(WaitContext* context, int index) override {
        std::lock_guard<std::mutex> guard(FQueue.Lock);
        if (FQueue.HasInput(FMask)) {
            context->TryClaim(index);
            return;
        }
        FQueue.Waiter = context;
        FQueue.WaiterMask = FMask;
        FQueue.WaiterIndex = index;
    }
    // Clears the waiter only if it is still this context; Arrived may already have cleared it when
    // it woke the owner.
    void Unregister(WaitContext* context) override {
        std::lock_guard<std::mutex> guard(FQueue.Lock);
        if (FQueue.Waiter == context) FQueue.Waiter = nullptr;
    }

  private:
    MessageQueue& FQueue;
    DWORD FMask;
};

// ---- Windows and classes -------------------------------------------------------------------

struct WindowClass {
    // Lookups compare Key, while Name keeps the registered spelling for the class record.
    std::string Key;  // lower-case name
    std::string Name;
    std::string MenuName;
    // A copy whose name pointers RegisterClass redirects into Name and MenuName.
    WNDCLASSA Info;
    ATOM Atom;
    // Live windows of the class; UnregisterClass refuses while this is above 0.
    int Windows = 0;
};

struct Window {
    DWORD ThreadId;
    MessageQueue* Queue;
    WNDPROC Proc;
    WindowClass* Class;
    // Set while WM_DESTROY runs: the handle is still found, but DestroyWindow and PostMessage
    // reject it.
    bool Destroying = false;
};

// Window handles are slot numbers with a generation in the upper half, so that the handle of a
// destroyed window never names a later one.
struct Registry {
    std::mutex Lock;  // taken before any queue's lock, never after
    std::vector<std::unique_ptr<WindowClass>> Classes;
    struct Slot {
        std::uint32_t Generation = 1;
        Window* Item = nullptr;
    };
    std::vector<Slot> Slots;
    std::vector<std::uint32_t> FreeSlots;
    // Atoms are handed out from 0xC000 upwards.
    ATOM NextAtom = 0xC000;

    // The low 32 bits hold the slot index plus one, so 0 is never a handle; the high 32 bits must
    // equal the slot's current generation. Handle 0x0000000200000003 names Slots[2] only while
    // that slot's generation is 2.
    Window* Find(HWND handle) {
        auto value = reinterpret_cast<std::uintptr_t>(handle);
        auto index = static_cast<std::uint32_t>(value & 0xFFFFFFFFu);
        if (index == 0 || index > Slots.size()) return nullptr;
        Slot& slot = Slots[index - 1];
        if (slot.Generation != static_cast<std::uint32_t>(value >> 32)) return nullptr;
        return slot.Item;
    }

    HWND Add(Window* window) {
        std::uint32_t index;
        if (!FreeSlots.empty()) {
            // A reused slot had its generation raised when it was freed, so its new handle differs
            // from every earlier one until the counter wraps.
            index = FreeSlots.back();
            FreeSlots.pop_back();
        } else {
            Slots.emplace_back();
            // Index is zero-based here; the handle below stores index + 1.
            index = static_cast<std::uint32_t>(Slots.size() - 1);
        }
        Slots[index].Item = window;
        // Counted on the class so that UnregisterClass can refuse while windows remain.
        ++window->Class->Windows;
        return reinterpret_cast<HWND>((static_cast<std::uintptr_t>(Slots[index].Generation) << 32) |
                                      (index + 1));
    }

    void Remove(HWND handle) {
        // The handle must have been checked with Find; only its low half is used.
        auto index = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle)) - 1;
        RemoveSlot(index);
    }

    void RemoveSlot(std::uint32_t index) {
        Slot& slot = Slots[index];
        --slot.Item->Class->Windows;
        delete slot.Item;
        slot.Item = nullptr;
        // Generation 0 is skipped on wrap, so the high half of a handle is never 0.
        if (++slot.Generation == 0) slot.Generation = 1;
        FreeSlots.push_back(index);
    }

    // Classes are per module: the same case-insensitive name can be registered once for each
    // instance.
    WindowClass* FindClass(const std::string& key, HINSTANCE instance) {
        for (auto& cls : Classes)
            if (cls->Key == key && cls->Info.hInstance == instance) return cls.get();
        return nullptr;
    }
};

// Kept for the whole life of the process: threads may still end while static objects are being
// destroyed.
Registry& Windows() {
    static Registry* registry = new Registry;
    return *registry;
}

// Lower-cases byte by byte, so names that differ only in ASCII case share a key.
std::string ClassKey(const char* name) {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// Only its address is used: a program module handle that differs from nullptr and from every other
// object.
char gProgramModule;

// Maps nullptr to the program module, so a class registered with nullptr is found with
// GetModuleHandle(nullptr) and the other way round.
HINSTANCE ModuleOrProgram(HINSTANCE instance) {
    return instance ? instance : static_cast<HINSTANCE>(&gProgramModule);
}

// ---- The calling thread's queue --------------------------------------------------------------

struct QueueHolder {
    MessageQueue* Queue = nullptr;
    // Runs when the thread's storage is destroyed, taking down its windows and releasing senders
    // still waiting on its queue.
    ~QueueHolder() { EndThreadMessaging(); }
};
thread_local QueueHolder tQueue;

MessageQueue& CurrentQueue() {
    // The thread's identifier and Parker are set up first, so that they outlive its queue when
    // the thread's storage is torn down.
    DWORD id = GetCurrentThreadId();
    Parker& parker = CurrentParker();
    // Created lazily on the thread's first messaging call.
    if (!tQueue.Queue) tQueue.Queue = new MessageQueue(id, &parker);
    return *tQueue.Queue;
}

// Gives the procedure only for a window found in the registry and owned by the calling thread;
// otherwise nullptr, and the caller answers 0.
WNDPROC OwnProc(HWND handle) {
    Registry& registry = Windows();
    std::lock_guard<std::mutex> guard(registry.Lock);
    Window* window = registry.Find(handle);
    return window && window->ThreadId == GetCurrentThreadId() ? window->Proc : nullptr;
}

// Handles every message other threads have sent to this one, in arrival order.
void ReceiveSentMessages(MessageQueue& queue) {
    // The loop ends when the sent list is empty; a procedure may send or post itself, and messages
    // it causes to arrive meanwhile are handled in this same loop.
    while (SentMessage* message = queue.PopSent()) {
        LRESULT result = 0;
        // A window that vanished after the message was queued still completes the sender, with
        // result 0.
        if (WNDPROC proc = OwnProc(message->Hwnd)) {
            try {
                result = proc(message->Hwnd, message->Msg, message->WParam, message->LParam);
            } catch (...) {
                // The sender must not hang on a procedure that broke its contract; the exception
                // goes on through this thread's message retrieval.
                Complete(message, 0);
                throw;
            }
        }
        Complete(message, result);
    }
}

// Milliseconds since Clock's epoch, truncated to 32 bits, so the value wraps around.
DWORD MessageTime() {
    return static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count());
}

}  // namespace

namespace platform_detail {

// Order matters: the thread's windows leave the registry first, so no new send or post can find
// the queue; then senders still linked are completed with 0; only then is the queue freed.
void EndThreadMessaging() {
    MessageQueue* queue = tQueue.Queue;
    if (!queue) return;
    // Cleared first, so a messaging call made afterwards on this thread gets a new queue rather
    // than the one being freed.
    tQueue.Queue = nullptr;
    {
        Registry& registry = Windows();
        std::lock_guard<std::mutex> guard(registry.Lock);
        // Windows are removed without WM_DESTROY, and each removal also lowers its class's window
        // count.
        for (std::uint32_t i = 0; i < registry.Slots.size(); ++i)
            if (registry.Slots[i].Item && registry.Slots[i].Item->Queue == queue)
                registry.RemoveSlot(i);
    }
    // No sender can reach the queue any more; release those still waiting in it.
    SentMessage* pending;
    {
        std::lock_guard<std::mutex> guard(queue->Lock);
        pending = queue->SentHead;
        queue->SentHead = queue->SentTail = nullptr;
    }
    // Each sender waits on its own Parker and reads Result 0 once Done is set.
    while (pending) {
        SentMessage* next = pending->Next;
        Complete(pending, 0);
        pending = next;
    }
    delete queue;
}

}  // namespace platform_detail

// Only nullptr, the program itself, is known; any module name fails with ERROR_MOD_NOT_FOUND.
HINSTANCE GetModuleHandle(const char* lpModuleName) {
    if (lpModuleName != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return ModuleOrProgram(nullptr);
}

ATOM RegisterClass(const WNDCLASS* lpWndClass) {
    if (!lpWndClass || !lpWndClass->lpszClassName || !*lpWndClass->lpszClassName ||
        !lpWndClass->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The record is built before the lock is taken, so the lock covers only the duplicate check
    // and the insertion.
    auto cls = std::make_unique<WindowClass>();
    cls->Key = ClassKey(lpWndClass->lpszClassName);
    cls->Name = lpWndClass->lpszClassName;
    cls->Info = *lpWndClass;
    cls->Info.hInstance = ModuleOrProgram(lpWndClass->hInstance);
    if (lpWndClass->lpszMenuName) cls->MenuName = lpWndClass->lpszMenuName;

    Registry& registry = Windows();
    std::lock_guard<std::mutex> guard(registry.Lock);
    // Same case-insensitive name in the same module counts as a duplicate.
    if (registry.FindClass(cls->Key, cls->Info.hInstance)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    cls->Atom = registry.NextAtom;
    // Atoms then wrap from 0xFFFF back to 0xC000, which gives 16384 values in all.
    registry.NextAtom = registry.NextAtom == 0xFFFF ? 0xC000 : registry.NextAtom + 1;
    // The pointers now lead into this record's own strings, so the caller's buffers need not
    // outlive the call; the record stays at one address inside its unique_ptr.
    cls->Info.lpszClassName = cls->Name.c_str();
    cls->Info.lpszMenuName = lpWndClass->lpszMenuName ? cls->MenuName.c_str() : nullptr;
    ATOM atom = cls->Atom;
    registry.Classes.push_back(std::move(cls));
    return atom;
}

BOOL UnregisterClass(const char* lpClassName, HINSTANCE hInstance) {
    if (!lpClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Registry& registry = Windows();
    std::lock_guard<std::mutex> guard(registry.Lock);
    WindowClass* cls = registry.FindClass(ClassKey(lpClassName), ModuleOrProgram(hInstance));
    if (!cls) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // A class still used by a window, including one inside WM_DESTROY, stays registered.
    if (cls->Windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    registry.Classes.erase(std::find_if(registry.Classes.begin(), registry.Classes.end(),
                                        [&](const auto& item) { return item.get() == cls; }));
    return TRUE;
}

BOOL GetClassInfo(HINSTANCE hInstance, const char* lpClassName, WNDCLASS* lpWndClass) {
    if (!lpClassName || !lpWndClass) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Registry& registry = Windows();
    std::lock_guard<std::mutex> guard(registry.Lock);
    WindowClass* cls = registry.FindClass(ClassKey(lpClassName), ModuleOrProgram(hInstance));
    if (!cls) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    *lpWndClass = cls->Info;
    return TRUE;
}

HWND CreateWindowEx(DWORD, const char* lpClassName, const char*, DWORD, int, int, int, int, HWND,
                    HMENU, HINSTANCE hInstance, void*) {
    if (!lpClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The calling thread's queue is obtained, and created if needed, before the registry lock is
    // taken.
    MessageQueue& queue = CurrentQueue();
    Registry& registry = Windows();
    std::lock_guard<std::mutex> guard(registry.Lock);
    WindowClass* cls = registry.FindClass(ClassKey(lpClassName), ModuleOrProgram(hInstance));
    if (!cls) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // The procedure is taken from the class at creation, and the window is bound to the calling
    // thread's queue.
    return registry.Add(new Window{queue.ThreadId, &queue, cls->Info.lpfnWndProc, cls});
}

// Marks the window under the lock, then calls WM_DESTROY without it; the Remove guard's destructor
// frees the slot and purges queued posts even when the procedure throws.
BOOL DestroyWindow(HWND hWnd) {
    Registry& registry = Windows();
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> guard(registry.Lock);
        Window* window = registry.Find(hWnd);
        // A second DestroyWindow, made from inside WM_DESTROY for example, fails here.
        if (!window || window->Destroying) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (window->ThreadId != GetCurrentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        window->Destroying = true;
        proc = window->Proc;
    }
    struct Remove {
        Registry& Reg;
        HWND Handle;
        ~Remove() {
            MessageQueue* queue;
            {
                std::lock_guard<std::mutex> guard(Reg.Lock);
                queue = Reg.Find(Handle)->Queue;
                Reg.Remove(Handle);
            }
            // A post that found the window before it was removed is in the queue now; drop it.
            std::lock_guard<std::mutex> guard(queue->Lock);
            // The loop walks backwards because Erase shifts later entries down; those have already
            // been checked.
            for (std::size_t i = queue->Posted.Count(); i-- > 0;)
                if (queue->Posted.At(i).hwnd == Handle) queue->Posted.Erase(i);
        }
    } remove{registry, hWnd};
    proc(hWnd, WM_DESTROY, 0, 0);
    return TRUE;
}

// Also TRUE while the window is inside WM_DESTROY.
BOOL IsWindow(HWND hWnd) {
    Registry& registry = Windows();
    std::lock_guard<std::mutex> guard(registry.Lock);
    return registry.Find(hWnd) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId) {
    Registry& registry = Windows();
    std::lock_guard<std::mutex> guard(registry.Lock);
    Window* window = registry.Find(hWnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Every window belongs to this process, so its id comes from getpid.
    if (lpdwProcessId) *lpdwProcessId = static_cast<DWORD>(getpid());
    return window->ThreadId;
}

// Handles nothing: every message gets 0.
LRESULT DefWindowProc(HWND, UINT, WPARAM, LPARAM) {
    return 0;
}

LRESULT SendMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    MessageQueue& own = CurrentQueue();
    // The record lives on this stack; the wait loop below does not return before Done is set, so
    // the receiver never touches a dead frame.
    SentMessage message;
    message.Hwnd = hWnd;
    message.Msg = Msg;
    message.WParam = wParam;
    message.LParam = lParam;
    message.Sender = own.OwnerParker;
    {
        Registry& registry = Windows();
        std::unique_lock<std::mutex> guard(registry.Lock);
        Window* window = registry.Find(hWnd);
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // A window of this thread is called directly, with the registry lock released so that the
        // procedure may use windows itself.
        if (window->Queue == &own) {
            WNDPROC proc = window->Proc;
            guard.unlock();
            return proc(hWnd, Msg, wParam, lParam);
        }
        // The queue's lock is taken while the registry lock is still held (the fixed order), so
        // EndThreadMessaging cannot free the queue between the lookup and the push.
        std::lock_guard<std::mutex> queueGuard(window->Queue->Lock);
        window->Queue->PushSent(&message);
    }
    // Wait for the reply, handling what other threads send to this one meanwhile.
    QueueWait incoming(own, QS_SENDMESSAGE);
    while (!message.Done.load()) {
        // A fresh context each round, since a context is claimed at most once.
        WaitContext context;
        context.Owner = own.OwnerParker;
        incoming.Register(&context, 1);
        // Wakes on the reply or on a message sent to this thread; a claimed context then holds
        // index 1.
        own.OwnerParker->ParkUntil(
            [&] { return message.Done.load() != 0 || context.Result.load() != kPending; },
            Deadline{});
        incoming.Unregister(&context);
        // Handling sends while waiting prevents a deadlock: if thread A sends to B and B's
        // procedure sends back to A, A runs B's message here, B gets its reply and then completes
        // A's message.
        if (context.Result.load() == 1) ReceiveSentMessages(own);
    }
    return message.Result;
}

BOOL PostMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    // Stamped with the posting time; the point is always zero.
    MSG message{hWnd, Msg, wParam, lParam, MessageTime(), {0, 0}};
    auto post = [&](MessageQueue& queue) {
        std::lock_guard<std::mutex> guard(queue.Lock);
        if (queue.Posted.Count() >= kPostedQuota) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return FALSE;
        }
        queue.Posted.Push(message);
        queue.Arrived(QS_POSTMESSAGE);
        return TRUE;
    };
    // A message posted to the thread itself has a null hwnd, which DispatchMessage does not
    // dispatch.
    if (!hWnd) return post(CurrentQueue());
    Registry& registry = Windows();
    std::lock_guard<std::mutex> guard(registry.Lock);
    Window* window = registry.Find(hWnd);
    // Rejecting posts during WM_DESTROY, together with the purge in DestroyWindow, leaves no
    // message for the window in its queue.
    if (!window || window->Destroying) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return post(*window->Queue);
}

// Counted like a post, so waits for QS_POSTMESSAGE wake on it.
void PostQuitMessage(int nExitCode) {
    MessageQueue& queue = CurrentQueue();
    std::lock_guard<std::mutex> guard(queue.Lock);
    queue.QuitPosted = true;
    queue.QuitCode = nExitCode;
    queue.Arrived(QS_POSTMESSAGE);
}

BOOL PeekMessage(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MessageQueue& queue = CurrentQueue();
    // InPump keeps the pump from being re-entered when it calls PeekMessage itself; Reset clears
    // the flag even if the pump throws.
    if (queue.Pump && !queue.InPump) {
        struct Reset {
            bool& Flag;
            ~Reset() { Flag = false; }
        } reset{queue.InPump};
        queue.InPump = true;
        queue.Pump();
    }
    // Sent messages are handled before any posted one, outside the queue's lock.
    ReceiveSentMessages(queue);

    // Both bounds 0 mean no range: every message number matches.
    bool all = wMsgFilterMin == 0 && wMsgFilterMax == 0;
    auto matches = [&](const MSG& m) {
        return (!hWnd || m.hwnd == hWnd) &&
               (all || (m.message >= wMsgFilterMin && m.message <= wMsgFilterMax));
    };
    std::lock_guard<std::mutex> guard(queue.Lock);
    // Only a look without any filter updates SeenAllGeneration, so QS_ALLPOSTMESSAGE still reports
    // posts that a filtered look skipped.
    queue.SeenGeneration = queue.PostedGeneration;
    if (all && !hWnd) queue.SeenAllGeneration = queue.PostedGeneration;
    // The first match in arrival order wins; messages that do not match stay in place.
    for (std::size_t i = 0; i < queue.Posted.Count(); ++i) {
        if (!matches(queue.Posted.At(i))) continue;
        *lpMsg = queue.Posted.At(i);
        if (wRemoveMsg & PM_REMOVE) queue.Posted.Erase(i);
        return TRUE;
    }
    // WM_QUIT ignores the window filter and only needs the range to include 0x0012; PM_NOREMOVE
    // leaves it pending.
    if (queue.QuitPosted && (all || (WM_QUIT >= wMsgFilterMin && WM_QUIT <= wMsgFilterMax))) {
        *lpMsg =
            MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.QuitCode), 0, MessageTime(), {0, 0}};
        if (wRemoveMsg & PM_REMOVE) queue.QuitPosted = false;
        return TRUE;
    }
    return FALSE;
}

BOOL GetMessage(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (;;) {
        if (PeekMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, PM_REMOVE))
            return lpMsg->message != WM_QUIT;
        // The wait compares against SeenGeneration, which the failed PeekMessage has just updated,
        // so messages left unmatched by the filter do not wake it again and only new input does.
        QueueWait input(CurrentQueue(), QS_SENDMESSAGE | QS_POSTMESSAGE);
        WaitAny(0, nullptr, Deadline{}, &input);
    }
}

LRESULT DispatchMessage(const MSG* lpMsg) {
    // Thread messages, which have a null hwnd, are not dispatched and give 0.
    if (!lpMsg || !lpMsg->hwnd) return 0;
    WNDPROC proc = OwnProc(lpMsg->hwnd);
    return proc ? proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam) : 0;
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                DWORD dwMilliseconds, DWORD dwWakeMask) {
    // Only a wait for any one object is supported.
    if (fWaitAll) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    QueueWait input(CurrentQueue(), dwWakeMask);
    int result = WaitAny(nCount, pHandles, Deadline::FromMilliseconds(dwMilliseconds), &input);
    // Any other negative result from WaitAny counts as a failure.
    if (result == kTimedOut) return WAIT_TIMEOUT;
    if (result < 0) return WAIT_FAILED;
    return WAIT_OBJECT_0 + static_cast<DWORD>(result);
}

// Set under Lock because Arrived reads it under that lock from other threads.
void SetMessageWaker(std::function<void()> Waker) {
    MessageQueue& queue = CurrentQueue();
    std::lock_guard<std::mutex> guard(queue.Lock);
    queue.Waker = std::move(Waker);
}

void SetForeignMessagePump(std::function<void()> Pump) {
    // No lock: only the owning thread reads the pump.
    CurrentQueue().Pump = std::move(Pump);
}
