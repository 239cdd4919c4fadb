// The thread class the engine's workers derive from. A thread object is created suspended: its
// body (Execute) runs only after Start. When the body has returned, DoTerminate runs on the thread
// (by default it calls OnTerminate there), then, with FreeOnTerminate set, the thread deletes its
// own object; last of all its completion is signalled. Handle() is waitable with the wait
// functions of Sync.h; a duplicate of it (DuplicateHandle) stays valid and is signalled even when
// the object has deleted itself meanwhile.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/Exception.h"
#include "platform/Sync.h"
#include "platform/WinTypes.h"

// A method to run on another thread: no arguments, no result. It refers to the caller's callable
// without copying it (so handing one over never allocates); it is meant for blocking calls, during
// which the callable lives.
class TThreadMethod {
  public:
    TThreadMethod() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TThreadMethod>>>
    TThreadMethod(F&& Callable)  // NOLINT: converts from any callable, as a method pointer would
        : FObject(const_cast<void*>(static_cast<const void*>(std::addressof(Callable)))),
          FCall([](void* object) { (*static_cast<std::remove_reference_t<F>*>(object))(); }) {}

    void operator()() const { FCall(FObject); }
    explicit operator bool() const { return FCall != nullptr; }

  private:
    void* FObject = nullptr;
    void (*FCall)(void*) = nullptr;
};

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// Raised for a misuse of the thread class (starting twice, waiting for a thread that frees itself).
class EThread : public Exception {
  public:
    using Exception::Exception;
};

class TThread {
  public:
    using TNotifyEvent = std::function<void(TThread* Sender)>;

    TThread();
    // Deleting a thread object whose body runs asks it to terminate and waits for it first. By
    // then a derived class's members are already gone: a derived class whose body uses them
    // terminates and waits in its own destructor (or its owner does, before deleting it).
    virtual ~TThread();

    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts the body. Raises EThread when the thread was started before.
    void Start();
    // Sets Terminated; the body is expected to look at it and return.
    void Terminate() { FTerminated.store(true); }
    bool Terminated() const { return FTerminated.load(); }
    // Waits until the thread has ended and returns its ReturnValue. Not for a thread that frees
    // itself (EThread): wait on a duplicate of its Handle instead.
    int WaitFor();

    bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
    void SetFreeOnTerminate(bool Value) { FFreeOnTerminate.store(Value); }
    const TNotifyEvent& OnTerminate() const { return FOnTerminate; }
    void SetOnTerminate(TNotifyEvent Value) { FOnTerminate = std::move(Value); }

    // Lower and higher priorities change the thread's nice value (5 per step, tpIdle the
    // weakest). Raising it needs the right to; without it the thread stays at normal priority.
    TThreadPriority Priority() const;
    void SetPriority(TThreadPriority Value);

    HANDLE Handle() const { return FHandle; }
    DWORD ThreadID() const { return FThreadID; }
    bool Finished() const { return FFinished.load(); }
    // What escaped from Execute, if anything.
    std::exception_ptr FatalException() const { return FFatalException; }

  protected:
    virtual void Execute() = 0;
    // Runs on the thread after Execute; the default calls OnTerminate with this object.
    virtual void DoTerminate();

    int ReturnValue() const { return FReturnValue; }
    void SetReturnValue(int Value) { FReturnValue = Value; }

  public:
    // The body of the system thread; public only so that the system's start routine can call
    // it.
    static void* RunThreadProc(void* Self);

  private:
    // On the thread: Execute, then DoTerminate, keeping what escapes from them.
    void RunBody();
    // On the thread, last: marks the thread finished and, with FreeOnTerminate, deletes the
    // object. Nothing of the object may be used after it.
    void Finish();
    void ApplyPriority();

    HANDLE FHandle;
    DWORD FThreadID;
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FFreeOnTerminate{false};
    TNotifyEvent FOnTerminate;
    std::exception_ptr FFatalException;
    int FReturnValue = 0;

    mutable std::mutex FPriorityLock;
    TThreadPriority FPriority = tpNormal;
#ifdef _WIN32
    // Set when the object is deleted before Start: the suspended thread then returns at once.
    std::atomic<bool> FNeverStarted{false};
#else
    int FSystemTid = 0;  // the kernel's id of the running thread, 0 before and after
#endif
};
