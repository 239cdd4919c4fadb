// The parts of the thread class that are the same on every system; Thread.cpp (POSIX) and
// windows/Thread.cpp start and end the system's thread around them.
#include "platform/Thread.h"

void TThread::RunBody() {
    try {
        Execute();
    } catch (...) {
        FFatalException = std::current_exception();
    }
    try {
        DoTerminate();
    } catch (...) {
        if (!FFatalException) FFatalException = std::current_exception();
    }
}

void TThread::Finish() {
    const bool freeSelf = FFreeOnTerminate.load();
    FFinished.store(true);
    if (freeSelf) delete this;
}

int TThread::WaitFor() {
    if (FFreeOnTerminate.load())
        throw EThread("Cannot wait for a thread that frees itself; wait on its handle");
    if (GetCurrentThreadId() == FThreadID) throw EThread("A thread cannot wait for itself");
    if (!FStarted.load()) throw EThread("Cannot wait for a thread that was not started");
    WaitForSingleObject(FHandle, INFINITE);
    return FReturnValue;
}

void TThread::DoTerminate() {
    if (FOnTerminate) FOnTerminate(this);
}

TThreadPriority TThread::Priority() const {
    std::lock_guard<std::mutex> guard(FPriorityLock);
    return FPriority;
}

void TThread::SetPriority(TThreadPriority Value) {
    std::lock_guard<std::mutex> guard(FPriorityLock);
    FPriority = Value;
    ApplyPriority();
}
