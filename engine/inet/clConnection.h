// Every blocking call of the internet client runs here, on the private action thread of a
// connection, while the firing thread waits for it with a time-out and for a termination request.
// A time-out or a termination aborts the call by closing its parent handle (normally the session
// handle), which makes the blocked call fail; the firing thread waits until the action thread is
// done with the action before it reports. A call that cannot block at that moment (a read whose
// bytes the client already holds) is made on the firing thread instead: it needs neither the
// time-out nor the abort, and skipping the two thread switches is what keeps small blocks fast.
//
// Each call is an action object (clInternetActions.h). The connection keeps its actions in
// creation order, so that a worker can find the open and connect actions of an earlier run again
// and reuse their handles.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/inet/clInternetActions.h"
#include "inetclient/WinInet.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/clSyncUtils.h"

using TclActionEvent =
    std::function<void(TclInternetConnection* Sender, TclInternetAction* Action)>;
using TclStatusCallbackEvent = std::function<void(
    TclInternetConnection* Sender, TclInternetAction* Action, DWORD AInternetStatus,
    void* AStatusInformation, DWORD AStatusInformationLength)>;

// The status callback registered with the client library for a connection's sessions.
void InternetStatusCallbackProc(HINTERNET hInternet, DWORD_PTR dwContext, DWORD dwInternetStatus,
                                void* lpvStatusInformation, DWORD dwStatusInformationLength);

class TclInternetConnection {
  public:
    // The connection's events run on the thread that creates it.
    TclInternetConnection();
    virtual ~TclInternetConnection();

    TclInternetConnection(const TclInternetConnection&) = delete;
    TclInternetConnection& operator=(const TclInternetConnection&) = delete;

    // Whoever keeps a pointer to the connection without owning it registers here, under a key
    // of its own, to be told when the connection is destroyed (on the thread that destroys it).
    void FreeNotification(const void* AKey, std::function<void()> AOnDestroyed);
    void RemoveFreeNotification(const void* AKey);

    // Aborts the running action, frees every action (closing their handles) and ends the action
    // thread. The connection can be used again afterwards. Not while another thread fires an
    // action on it.
    void Close();
    // The first action in creation order that is an AClass (or derives from it); none when there
    // is none or the connection is being destroyed.
    template <class AClass>
    AClass* GetActionByClass() const;
    // Aborts the running action, or, when none runs, the next one fired. Before the first action
    // there is nothing to signal and it has no effect. Callable from any thread.
    void Terminate();

    // Events; set them before actions run. Each runs on the creating thread, through the
    // synchronizer, while the raising thread waits.
    const TclActionEvent& OnActionAdded() const { return FOnActionAdded; }
    void SetOnActionAdded(TclActionEvent Value) {
        CheckOwnerThread();
        FOnActionAdded = std::move(Value);
    }
    const TclActionEvent& OnActionRemoved() const { return FOnActionRemoved; }
    void SetOnActionRemoved(TclActionEvent Value) {
        CheckOwnerThread();
        FOnActionRemoved = std::move(Value);
    }
    const TclActionEvent& OnBeforeFireAction() const { return FOnBeforeFireAction; }
    void SetOnBeforeFireAction(TclActionEvent Value) {
        CheckOwnerThread();
        FOnBeforeFireAction = std::move(Value);
    }
    const TclActionEvent& OnAfterFireAction() const { return FOnAfterFireAction; }
    void SetOnAfterFireAction(TclActionEvent Value) {
        CheckOwnerThread();
        FOnAfterFireAction = std::move(Value);
    }
    const TclStatusCallbackEvent& OnStatusCallback() const { return FOnStatusCallback; }
    void SetOnStatusCallback(TclStatusCallbackEvent Value) {
        CheckOwnerThread();
        FOnStatusCallback = std::move(Value);
    }

    // For the actions.
    void ExecuteAction(TclInternetAction* Action, int32_t ATimeOut);
    void AddAction(TclInternetAction* Action);
    void RemoveAction(TclInternetAction* Action);
    void NotifyResourceClosed(HINTERNET AHandle);
    TclInternetResourceAction* FindActionByHandle(HINTERNET AHandle) const;
    void InstallStatusCallback(TclInternetAction* Action);

  protected:
    virtual void DoActionAdded(TclInternetAction* Action);
    virtual void DoActionRemoved(TclInternetAction* Action);
    virtual void DoBeforeFireAction(TclInternetAction* Action);
    virtual void DoAfterFireAction(TclInternetAction* Action);
    virtual void DoStatusCallback(TclInternetAction* Action, DWORD AInternetStatus,
                                  void* AStatusInformation, DWORD AStatusInformationLength);

    bool Destroying() const { return FDestroying.load(); }

  private:
    class TclActionThread;
    friend class TclActionThread;
    friend void InternetStatusCallbackProc(HINTERNET, DWORD_PTR, DWORD, void*, DWORD);

    // Debug builds check the thread of a call (compiled out with NDEBUG). The events run on the
    // thread that created the connection, and its list of watchers has no lock: both are set up
    // there. The action thread waits for its next action, so it can neither fire one nor close
    // the connection: either would wait for itself.
    void CheckOwnerThread() const {
        assert(GetCurrentThreadId() == FOwnerThreadID &&
               "a connection's events and watchers are set on the thread that created it");
    }
    void CheckNotActionThread() const {
        assert(GetCurrentThreadId() != FActionThreadID.load() &&
               "a connection's own action thread neither fires an action nor closes it");
    }

    // A status notification from the library, about hInternet.
    void DoStatusCallbackFor(HINTERNET hInternet, DWORD AInternetStatus, void* AStatusInformation,
                             DWORD AStatusInformationLength);

    void RaiseActionEvent(const TclActionEvent& Event, TclInternetAction* Action);
    // The action thread's loop: one action per Begin, until End.
    void RunActions();
    // Whether Action may run on the firing thread: it cannot wait, no termination request is
    // pending and no status handler could be reached from the call.
    bool CanExecuteDirectly(TclInternetAction* Action, int32_t ATimeOut);
    // Takes a termination request that is pending, if there is one.
    bool TakePendingTermination();

    std::vector<std::pair<const void*, std::function<void()>>> FFreeNotifications;
    std::vector<TclInternetAction*> FActionList;
    bool FActionListFreed = false;
    HANDLE FBeginEvent = nullptr;
    HANDLE FTerminateEvent = nullptr;
    HANDLE FWaitEvent = nullptr;
    HANDLE FEndEvent = nullptr;
    // Guards the creation and closing of the events against Terminate from another thread.
    std::mutex FEventsLock;
    std::unique_ptr<TThread> FThread;
    std::atomic<TclInternetAction*> FInternetAction{nullptr};
    std::unique_ptr<TclThreadSynchronizer> FSynchronizer;
    std::atomic<bool> FDestroying{false};
    const DWORD FOwnerThreadID;
    // The running action thread's id; 0 when there is none.
    std::atomic<DWORD> FActionThreadID{0};

    TclActionEvent FOnActionAdded;
    TclActionEvent FOnActionRemoved;
    TclActionEvent FOnBeforeFireAction;
    TclActionEvent FOnAfterFireAction;
    TclStatusCallbackEvent FOnStatusCallback;
};

template <class AClass>
AClass* TclInternetConnection::GetActionByClass() const {
    if (Destroying()) return nullptr;
    for (TclInternetAction* action : FActionList)
        if (auto* found = dynamic_cast<AClass*>(action)) return found;
    return nullptr;
}
