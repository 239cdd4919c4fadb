// Marshalling of calls from worker threads to the thread that owns them. A synchronizer is created
// on the owning thread; Synchronize, called on any thread, runs a method on the owning thread and
// returns when it has returned, raising again on the calling thread whatever the method raised.
//
// The carrier is one hidden window per owning thread, shared by all synchronizers of that thread:
// a call is a message sent to it, so it runs only while the owning thread retrieves messages
// (its message loop, or a wait that admits sent messages), never in the middle of other work.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Messages.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

// The two messages of the hidden window (application range, numbers fixed).
constexpr UINT CL_SYNC_RELEASE_MESSAGE = 0x8FFC;  // lParam: the TclSyncInfo to release
constexpr UINT CL_SYNC_CALL_MESSAGE = 0x8FFD;     // lParam: the TclThreadSynchronizer to run

// The class name of the hidden window.
inline constexpr const char* clSynchronizerWindowClass = "TclThreadSynchronizerWindow";

LRESULT SynchronizerWindowProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

class TclThreadSynchronizer {
  public:
    // Must run on the thread that is to execute the calls.
    TclThreadSynchronizer();
    // May run on any thread, but not while a Synchronize call of this object is in flight.
    ~TclThreadSynchronizer();

    TclThreadSynchronizer(const TclThreadSynchronizer&) = delete;
    TclThreadSynchronizer& operator=(const TclThreadSynchronizer&) = delete;

    // Runs Method on the owning thread and waits for it; on the owning thread itself it runs at
    // once. An exception raised by Method is raised here with its class and message. Calls from
    // several threads at once take turns. Raises Exception when the owning thread has ended.
    void Synchronize(TThreadMethod Method);

    // Enter and leave the synchronizer's own lock; Synchronize does not take it.
    void BeginWork() { FAccessor.Enter(); }
    void EndWork() { FAccessor.Leave(); }

    DWORD SyncBaseThreadID() const { return FSyncBaseThreadID; }

  private:
    friend class TclSynchronizerManager;
    friend LRESULT SynchronizerWindowProc(HWND, UINT, WPARAM, LPARAM);

    TThreadMethod FMethod;
    std::exception_ptr FSynchronizeException;
    DWORD FSyncBaseThreadID;
    TCriticalSection FAccessor;
    // The window of the owning thread. It stays the same as long as this synchronizer is
    // registered, so a call needs no lookup in the manager's list (and no lock).
    HWND FSyncWindow = nullptr;
    bool FCallHandled = false;
    // Lets callers on other threads take turns with FMethod. Never taken on the owning thread,
    // which may be needed to finish the call in flight.
    std::mutex FCallLock;
};

// One record per owning thread.
class TclSyncInfo {
  public:
    explicit TclSyncInfo(DWORD AThreadID) : FSyncBaseThreadID(AThreadID) {}

    DWORD SyncBaseThreadID() const { return FSyncBaseThreadID; }
    HWND ThreadWindow() const { return FThreadWindow; }
    int ThreadCount() const { return FThreadCount; }

  private:
    friend class TclSynchronizerManager;

    DWORD FSyncBaseThreadID;
    HWND FThreadWindow = nullptr;
    int FThreadCount = 0;
};

// The process-wide registry of the per-thread windows.
class TclSynchronizerManager {
  public:
    // The one manager, created on first use (safely, from any thread). It is never destroyed:
    // self-freeing workers may still release their synchronizers while the program ends.
    static TclSynchronizerManager& Instance();

    void AddThread(TclThreadSynchronizer* ASynchronizer);
    void RemoveThread(TclThreadSynchronizer* ASynchronizer);
    // Sends the call message for ASynchronizer to its owning thread's window; returns when it
    // has been handled.
    void Synchronize(TclThreadSynchronizer* ASynchronizer);

    // A copy of the record of a thread, for diagnostics; false when there is none.
    bool GetSyncInfo(DWORD AThreadID, TclSyncInfo& AInfo);

  private:
    friend LRESULT SynchronizerWindowProc(HWND, UINT, WPARAM, LPARAM);

    TclSynchronizerManager();

    TclSyncInfo* FindSyncInfo(DWORD AThreadID);
    void ReleaseSyncInfo(TclSyncInfo* AInfo);
    void FreeSyncInfo(TclSyncInfo* AInfo);
    void DropStaleSyncInfos();
    HWND CreateSyncWindow();

    TCriticalSection FThreadLock;
    std::vector<std::unique_ptr<TclSyncInfo>> FList;
    WNDCLASS FWindowClass;
};
