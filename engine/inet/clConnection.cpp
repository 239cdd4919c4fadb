#include "engine/inet/clConnection.h"

#include <algorithm>

#include "engine/inet/clInternetError.h"
#include "engine/inet/clWinInet.h"

// ---- The action thread -----------------------------------------------------------------------

class TclInternetConnection::TclActionThread : public TThread {
  public:
    explicit TclActionThread(TclInternetConnection* AConnection) : FConnection(AConnection) {}

  protected:
    void Execute() override { FConnection->RunActions(); }

  private:
    TclInternetConnection* FConnection;
};

void TclInternetConnection::RunActions() {
    HANDLE events[2] = {FBeginEvent, FEndEvent};
    for (;;) {
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return;
        TclInternetAction* action = FInternetAction.load();
        if (!action) continue;
        try {
            action->DoFireAction();
        } catch (...) {
            // A call that could not even be made (the library failed to load on this thread)
            // counts as done; whatever it recorded before stays.
        }
        SetEvent(FWaitEvent);
    }
}

// ---- TclInternetConnection -------------------------------------------------------------------

TclInternetConnection::TclInternetConnection()
    : FSynchronizer(std::make_unique<TclThreadSynchronizer>()),
      FOwnerThreadID(GetCurrentThreadId()) {}

TclInternetConnection::~TclInternetConnection() {
    FDestroying.store(true);
    // Told first: a control that shares this connection must not start anything on it now.
    const auto watchers = std::move(FFreeNotifications);
    for (const auto& watcher : watchers) watcher.second();
    Close();
    FActionListFreed = true;
}

void TclInternetConnection::FreeNotification(const void* AKey, std::function<void()> AOnDestroyed) {
    CheckOwnerThread();
    RemoveFreeNotification(AKey);
    FFreeNotifications.emplace_back(AKey, std::move(AOnDestroyed));
}

void TclInternetConnection::RemoveFreeNotification(const void* AKey) {
    CheckOwnerThread();
    std::erase_if(FFreeNotifications, [AKey](const auto& AEntry) { return AEntry.first == AKey; });
}

void TclInternetConnection::Close() {
    CheckNotActionThread();
    Terminate();
    while (!FActionList.empty()) delete FActionList.front();
    if (FThread) {
        SetEvent(FEndEvent);
        WaitForSingleObject(FThread->Handle(), INFINITE);
    }
    std::lock_guard<std::mutex> guard(FEventsLock);
    FActionThreadID.store(0);
    FThread.reset();
    for (HANDLE* event : {&FTerminateEvent, &FBeginEvent, &FWaitEvent, &FEndEvent}) {
        if (*event) CloseHandle(*event);
        *event = nullptr;
    }
}

void TclInternetConnection::Terminate() {
    std::lock_guard<std::mutex> guard(FEventsLock);
    if (FTerminateEvent) SetEvent(FTerminateEvent);
}

void TclInternetConnection::ExecuteAction(TclInternetAction* Action, int32_t ATimeOut) {
    CheckNotActionThread();
    if (Destroying()) return;
    FInternetAction.store(Action);
    struct Clear {
        std::atomic<TclInternetAction*>& Current;
        ~Clear() { Current.store(nullptr); }
    } clear{FInternetAction};

    DoBeforeFireAction(Action);
    if (CanExecuteDirectly(Action, ATimeOut)) {
        // The call cannot block, so neither a time-out nor a termination request could end it
        // earlier: it runs here and is reported exactly as a finished call of the action thread.
        try {
            Action->DoFireAction();
        } catch (...) {
        }
        DoAfterFireAction(Action);
        InstallStatusCallback(Action);
        return;
    }
    if (!FBeginEvent) {
        std::lock_guard<std::mutex> guard(FEventsLock);
        FBeginEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        FTerminateEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        FWaitEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        FEndEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        FThread = std::make_unique<TclActionThread>(this);
        FActionThreadID.store(FThread->ThreadID());
        FThread->Start();
    }
    if (TakePendingTermination()) {
        // A request that came before this action ends it, even when its bytes are already
        // there: otherwise a fast body could keep finishing every read first and defer the stop
        // for as long as data flows. The call then fails on its closed session.
        Action->AbortAction();
        SetEvent(FBeginEvent);
        WaitForSingleObject(FWaitEvent, INFINITE);
        return;
    }
    SetEvent(FBeginEvent);
    // A call that finished is reported as finished even when a termination request came while it
    // ran; the request then stays for the next action, which it ends before it begins.
    HANDLE events[2] = {FWaitEvent, FTerminateEvent};
    DWORD result = WaitForMultipleObjects(2, events, FALSE,
                                          ATimeOut < 0 ? INFINITE : static_cast<DWORD>(ATimeOut));
    if (result == WAIT_OBJECT_0 + 1) {
        Action->AbortAction();
        WaitForSingleObject(FWaitEvent, INFINITE);
    } else if (result == WAIT_TIMEOUT) {
        Action->AbortAction();
        WaitForSingleObject(FWaitEvent, INFINITE);
        throw EclTimeoutInternetError("Request timeout", static_cast<int32_t>(WAIT_TIMEOUT));
    } else {
        DoAfterFireAction(Action);
        InstallStatusCallback(Action);
    }
}

bool TclInternetConnection::CanExecuteDirectly(TclInternetAction* Action, int32_t ATimeOut) {
    // A status handler is raised from inside the call, and must keep coming from the action
    // thread; a zero time-out is left to the wait, which decides it as before.
    if (ATimeOut == 0 || FOnStatusCallback || !FTerminateEvent) return false;
    if (!Action->CanFireWithoutWaiting()) return false;
    // A pending termination request ends this action on the action thread instead. Only this
    // thread takes the request, so putting it back loses nothing.
    if (TakePendingTermination()) {
        SetEvent(FTerminateEvent);
        return false;
    }
    return true;
}

bool TclInternetConnection::TakePendingTermination() {
    return FTerminateEvent && WaitForSingleObject(FTerminateEvent, 0) == WAIT_OBJECT_0;
}

void TclInternetConnection::AddAction(TclInternetAction* Action) {
    if (FActionListFreed) return;
    FActionList.push_back(Action);
    DoActionAdded(Action);
}

void TclInternetConnection::RemoveAction(TclInternetAction* Action) {
    if (FActionListFreed) return;
    auto found = std::find(FActionList.begin(), FActionList.end(), Action);
    if (found == FActionList.end()) return;
    FActionList.erase(found);
    DoActionRemoved(Action);
}

void TclInternetConnection::NotifyResourceClosed(HINTERNET AHandle) {
    if (Destroying()) return;
    TclInternetAction* running = FInternetAction.load();
    for (TclInternetAction* action : FActionList)
        if (action != running) action->ResourceClosed(AHandle);
}

TclInternetResourceAction* TclInternetConnection::FindActionByHandle(HINTERNET AHandle) const {
    if (Destroying() || !AHandle) return nullptr;
    for (TclInternetAction* action : FActionList) {
        auto* resource = dynamic_cast<TclInternetResourceAction*>(action);
        if (resource && resource->hResource() == AHandle) return resource;
    }
    return nullptr;
}

void TclInternetConnection::InstallStatusCallback(TclInternetAction* Action) {
    if (Destroying() || !FOnStatusCallback) return;
    if (auto* open = dynamic_cast<TclInternetOpenAction*>(Action))
        clWinInet::InternetSetStatusCallback(open->hResource(), &InternetStatusCallbackProc);
}

void TclInternetConnection::RaiseActionEvent(const TclActionEvent& Event,
                                             TclInternetAction* Action) {
    if (!Event) return;
    // The arguments travel with the call, so events of one connection never share them.
    FSynchronizer->Synchronize([&] { Event(this, Action); });
}

void TclInternetConnection::DoActionAdded(TclInternetAction* Action) {
    RaiseActionEvent(FOnActionAdded, Action);
}

void TclInternetConnection::DoActionRemoved(TclInternetAction* Action) {
    RaiseActionEvent(FOnActionRemoved, Action);
}

void TclInternetConnection::DoBeforeFireAction(TclInternetAction* Action) {
    RaiseActionEvent(FOnBeforeFireAction, Action);
}

void TclInternetConnection::DoAfterFireAction(TclInternetAction* Action) {
    RaiseActionEvent(FOnAfterFireAction, Action);
}

void TclInternetConnection::DoStatusCallback(TclInternetAction* Action, DWORD AInternetStatus,
                                             void* AStatusInformation,
                                             DWORD AStatusInformationLength) {
    if (!FOnStatusCallback) return;
    FSynchronizer->Synchronize([&] {
        FOnStatusCallback(this, Action, AInternetStatus, AStatusInformation,
                          AStatusInformationLength);
    });
}

void InternetStatusCallbackProc(HINTERNET hInternet, DWORD_PTR dwContext, DWORD dwInternetStatus,
                                void* lpvStatusInformation, DWORD dwStatusInformationLength) {
    auto* connection = reinterpret_cast<TclInternetConnection*>(dwContext);
    if (!connection) return;
    // The notification comes from inside a library call: nothing may unwind into the library.
    // A handler that raises loses its exception here; the call it reported on goes on.
    try {
        connection->DoStatusCallbackFor(hInternet, dwInternetStatus, lpvStatusInformation,
                                        dwStatusInformationLength);
    } catch (...) {
    }
}

void TclInternetConnection::DoStatusCallbackFor(HINTERNET hInternet, DWORD AInternetStatus,
                                                void* AStatusInformation,
                                                DWORD AStatusInformationLength) {
    DoStatusCallback(FindActionByHandle(hInternet), AInternetStatus, AStatusInformation,
                     AStatusInformationLength);
}
