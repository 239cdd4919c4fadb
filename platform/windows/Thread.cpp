// The thread class on the system's own threads: the thread is created suspended with the object,
// so Handle and ThreadID are valid from the start, and Start resumes it. The handle is the
// system's thread handle, which is signalled when the thread has ended and stays valid in every
// duplicate after the object is gone.
#include "platform/Thread.h"

#include <process.h>

#include <string>

namespace {

int SystemPriorityOf(TThreadPriority priority) {
    switch (priority) {
        case tpIdle:
            return THREAD_PRIORITY_IDLE;
        case tpLowest:
            return THREAD_PRIORITY_LOWEST;
        case tpLower:
            return THREAD_PRIORITY_BELOW_NORMAL;
        case tpNormal:
            return THREAD_PRIORITY_NORMAL;
        case tpHigher:
            return THREAD_PRIORITY_ABOVE_NORMAL;
        case tpHighest:
            return THREAD_PRIORITY_HIGHEST;
        case tpTimeCritical:
            return THREAD_PRIORITY_TIME_CRITICAL;
    }
    return THREAD_PRIORITY_NORMAL;
}

// The C runtime's thread start, not CreateThread, so that the runtime's per-thread data is set up
// and freed with the thread.
unsigned __stdcall SystemThreadProc(void* Self) {
    static_cast<void>(TThread::RunThreadProc(Self));
    return 0;
}

}  // namespace

TThread::TThread() : FHandle(nullptr), FThreadID(0) {
    unsigned id = 0;
    const uintptr_t handle =
        _beginthreadex(nullptr, 0, &SystemThreadProc, this, CREATE_SUSPENDED, &id);
    if (handle == 0) throw EThread("Thread creation error: " + std::to_string(GetLastError()));
    FHandle = reinterpret_cast<HANDLE>(handle);
    FThreadID = id;
}

TThread::~TThread() {
    if (!FStarted.load()) {
        // The suspended thread must still end: it is resumed with Terminated set and returns
        // without running the body.
        FStarted.store(true);
        Terminate();
        FNeverStarted.store(true);
        ResumeThread(FHandle);
        WaitForSingleObject(FHandle, INFINITE);
    } else if (GetCurrentThreadId() != FThreadID) {
        // A thread that frees itself runs this on its own thread; it has nothing to wait for.
        Terminate();
        WaitForSingleObject(FHandle, INFINITE);
    }
    CloseHandle(FHandle);
}

void TThread::Start() {
    if (FStarted.exchange(true)) throw EThread("Cannot call Start on a running or finished thread");
    if (ResumeThread(FHandle) == static_cast<DWORD>(-1)) {
        FStarted.store(false);
        throw EThread("Thread creation error: " + std::to_string(GetLastError()));
    }
}

void* TThread::RunThreadProc(void* Self) {
    auto* self = static_cast<TThread*>(Self);
    if (self->FNeverStarted.load()) return nullptr;
    self->RunBody();
    self->Finish();
    // The object may be gone now (freed here, or by an owner that saw Finished). The system
    // signals the handle when this thread has returned.
    return nullptr;
}

void TThread::ApplyPriority() {
    // Raising the priority needs no right of its own on Windows; a failure leaves it as it was.
    SetThreadPriority(FHandle, SystemPriorityOf(FPriority));
}
