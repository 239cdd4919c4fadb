// Waitable objects with the semantics of the Windows kernel objects the engine was written
// against: auto-reset and manual-reset events, thread completions, waits for one object or for
// the first of several with a time-out, handle duplication; and the thread identifiers and the
// critical section that go with them.
//
// A HANDLE here points at a reference-counted object; every open handle (the one returned by
// CreateEvent, each duplicate) holds one reference, and CloseHandle drops it. Using a handle after
// it was closed is a programming error, as it is on Windows.
#pragma once

#include <mutex>

#include "platform/WinTypes.h"

// On Windows the kernel's own events, waits, handles and thread identifiers are used; only the
// lock below is ours there.
#ifndef _WIN32
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;

// Creates an unnamed event. Auto-reset events release one waiter per signal and reset
// themselves; manual-reset events release every waiter and stay signalled until reset.
HANDLE CreateEvent(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                   const char* lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
BOOL CloseHandle(HANDLE hObject);

// The calling process, as a pseudo-handle for DuplicateHandle.
HANDLE GetCurrentProcess();
// Opens one more handle to the object of hSourceHandle (within this process only): it keeps the
// object alive after every other handle has been closed.
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     HANDLE* lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                     DWORD dwOptions);

// WAIT_OBJECT_0 when the object was signalled (an auto-reset event is reset by the wait),
// WAIT_TIMEOUT after dwMilliseconds (INFINITE: never), WAIT_FAILED for a bad handle.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// Waits for the first of nCount objects (at most MAXIMUM_WAIT_OBJECTS) and returns WAIT_OBJECT_0
// plus its index; when several are signalled at the start, the lowest index wins and only that
// object is acquired. Waiting for all at once (bWaitAll) is not offered: WAIT_FAILED with
// ERROR_NOT_SUPPORTED.
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds);

// The identifier of the calling thread. Identifiers are handed out by this process in increasing
// order and never given to a second thread, so a record keyed by one can never be mistaken for a
// later thread's.
DWORD GetCurrentThreadId();

#endif

// A recursive lock, entered and left by the same thread.
class TCriticalSection {
  public:
    void Enter() { FLock.lock(); }
    void Leave() { FLock.unlock(); }
    bool TryEnter() { return FLock.try_lock(); }

  private:
    std::recursive_mutex FLock;
};
