#include "platform/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/SyncInternal.h"

using namespace platform_detail;

namespace {

int NiceOf(TThreadPriority priority) {
    switch (priority) {
        case tpIdle:
            return 19;
        case tpLowest:
            return 10;
        case tpLower:
            return 5;
        case tpNormal:
            return 0;
        case tpHigher:
            return -5;
        case tpHighest:
            return -10;
        case tpTimeCritical:
            return -15;
    }
    return 0;
}

}  // namespace

TThread::TThread() : FHandle(CreateCompletion()), FThreadID(NewThreadId()) {}

TThread::~TThread() {
    // A thread that frees itself runs this on its own thread; it has nothing to wait for.
    if (FStarted.load() && GetCurrentThreadId() != FThreadID) {
        Terminate();
        WaitForSingleObject(FHandle, INFINITE);
    }
    CloseHandle(FHandle);
}

void TThread::Start() {
    if (FStarted.exchange(true)) throw EThread("Cannot call Start on a running or finished thread");
    // The running thread holds a handle of its own on the completion: it signals it after the
    // object may already have deleted itself.
    HANDLE own;
    DuplicateHandle(GetCurrentProcess(), FHandle, GetCurrentProcess(), &own, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &TThread::RunThreadProc, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        CloseHandle(own);
        FStarted.store(false);
        throw EThread(std::string("Thread creation error: ") + std::strerror(rc));
    }
}

void* TThread::RunThreadProc(void* Self) {
    auto* self = static_cast<TThread*>(Self);
    AdoptThreadId(self->FThreadID);
    HANDLE completion = self->FHandle;
    {
        std::lock_guard<std::mutex> guard(self->FPriorityLock);
        self->FSystemTid = static_cast<int>(syscall(SYS_gettid));
        self->ApplyPriority();
    }
    self->RunBody();
    {
        std::lock_guard<std::mutex> guard(self->FPriorityLock);
        self->FSystemTid = 0;
    }
    self->Finish();
    // The object may be gone now (freed here, or by an owner that saw Finished).
    EndThreadMessaging();
    SignalCompletion(completion);
    CloseHandle(completion);
    return nullptr;
}

void TThread::ApplyPriority() {
    if (FSystemTid == 0) return;  // applied when the thread starts
    int nice = NiceOf(FPriority);
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(FSystemTid), nice) != 0 && nice < 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(FSystemTid), 0);
}
