// Every blocking call of the internet client runs here, on the private action thread of a
// connection, while the firing thread waits for it with a time-out and for a termination request.
// A time-out or a termination aborts the call by closing its parent handle (normally the session
// handle), which makes the blocked call fail; the firing thread waits until the action thread is
// done with the action before it reports. A call that cannot block at that moment (a read whose
// bytes the client already holds) is made on the firing thread instead: it needs neither the
// time-out nor the abort, and skipping the two thread switches is what keeps small blocks fast.
//
// Each call is an action object that holds the call's parameters and, after a run, its result
// handle or its error. The connection keeps its actions in creation order, so that a worker can
// find the open and connect actions of an earlier run again and reuse their handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/clSyncUtils.h"
#include "inetclient/WinInet.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

class TclInternetConnection;
class TclInternetAction;
class TclInternetResourceAction;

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
    void SetOnActionAdded(TclActionEvent Value) { FOnActionAdded = std::move(Value); }
    const TclActionEvent& OnActionRemoved() const { return FOnActionRemoved; }
    void SetOnActionRemoved(TclActionEvent Value) { FOnActionRemoved = std::move(Value); }
    const TclActionEvent& OnBeforeFireAction() const { return FOnBeforeFireAction; }
    void SetOnBeforeFireAction(TclActionEvent Value) { FOnBeforeFireAction = std::move(Value); }
    const TclActionEvent& OnAfterFireAction() const { return FOnAfterFireAction; }
    void SetOnAfterFireAction(TclActionEvent Value) { FOnAfterFireAction = std::move(Value); }
    const TclStatusCallbackEvent& OnStatusCallback() const { return FOnStatusCallback; }
    void SetOnStatusCallback(TclStatusCallbackEvent Value) { FOnStatusCallback = std::move(Value); }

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

    TclActionEvent FOnActionAdded;
    TclActionEvent FOnActionRemoved;
    TclActionEvent FOnBeforeFireAction;
    TclActionEvent FOnAfterFireAction;
    TclStatusCallbackEvent FOnStatusCallback;
};

class TclInternetAction {
  public:
    // Registers the action with AOwner (when given). AInternet is the handle closed to abort the
    // action; none for an action that cannot be aborted.
    TclInternetAction(TclInternetConnection* AOwner, HINTERNET AInternet);
    virtual ~TclInternetAction();

    TclInternetAction(const TclInternetAction&) = delete;
    TclInternetAction& operator=(const TclInternetAction&) = delete;

    // Runs the action once on the owner's action thread (on this thread when the call cannot
    // wait). True on success; on failure raises EclInternetError with the recorded text and code,
    // or returns false when AIsSilent. A time-out (ATimeOut milliseconds, -1 for none) always
    // raises EclTimeoutInternetError.
    virtual bool FireAction(int32_t ATimeOut, bool AIsSilent = false);
    // Told that another action closed AHandle; nothing to do here.
    virtual void ResourceClosed(HINTERNET AHandle);
    // Closes the parent handle, at most once, so that the blocked call fails.
    void AbortAction();

    HINTERNET Internet() const;
    TclInternetConnection* Owner() const { return FOwner; }
    // The outcome of the last run: 0 and empty on success.
    int32_t ErrorCode() const { return FErrorCode; }
    const std::string& ErrorText() const { return FErrorText; }

  protected:
    friend class TclInternetConnection;

    // Makes the call, on the action thread. The base records the thread's last error.
    virtual void DoFireAction();
    // True when the call cannot wait at this moment (what it needs is already at hand), so the
    // firing thread may make it itself instead of handing it to the action thread. None can here.
    virtual bool CanFireWithoutWaiting();

    TclInternetConnection* const FOwner;
    // Atomic: an abort on the firing thread clears it while the action thread may read it.
    std::atomic<HINTERNET> FInternet;
    mutable TCriticalSection FAccessor;
    int32_t FErrorCode = 0;
    std::string FErrorText;
};

// An action whose call produces a handle; the action owns it.
class TclInternetResourceAction : public TclInternetAction {
  public:
    using TclInternetAction::TclInternetAction;
    ~TclInternetResourceAction() override;

    void ResourceClosed(HINTERNET AHandle) override;
    void CloseResource();
    HINTERNET hResource() const { return FhResource.load(); }

  protected:
    // Records the error when the call produced no handle.
    void DoFireAction() override;

    // Atomic: status notifications look it up on the action thread while an abort on the firing
    // thread may clear another action's.
    std::atomic<HINTERNET> FhResource{nullptr};
};

class TclInternetOpenAction : public TclInternetResourceAction {
  public:
    // Proxy and bypass lists are kept without leading and trailing blanks and control characters.
    TclInternetOpenAction(TclInternetConnection* AOwner, const std::string& lpszAgent,
                          DWORD dwAccessType, const std::string& lpszProxy,
                          const std::string& lpszProxyBypass, DWORD dwFlags);

  protected:
    void DoFireAction() override;

  private:
    std::string FlpszAgent;
    DWORD FdwAccessType;
    std::string FlpszProxy;
    std::string FlpszProxyBypass;
    DWORD FdwFlags;
};

class TclConnectAction : public TclInternetResourceAction {
  public:
    TclConnectAction(TclInternetConnection* AOwner, HINTERNET hInet,
                     const std::string& lpszServerName, INTERNET_PORT nServerPort,
                     const std::string& lpszUsername, const std::string& lpszPassword,
                     DWORD dwService, DWORD dwFlags);

  protected:
    void DoFireAction() override;

  private:
    std::string FlpszServerName;
    INTERNET_PORT FnServerPort;
    std::string FlpszUsername;
    std::string FlpszPassword;
    DWORD FdwService;
    DWORD FdwFlags;
};

class TclHttpOpenRequestAction : public TclInternetResourceAction {
  public:
    // lplpszAcceptTypes (a null-terminated list, or none) is passed through as given and must
    // outlive the action's runs.
    TclHttpOpenRequestAction(TclInternetConnection* AOwner, HINTERNET hInet, HINTERNET hConnect,
                             const std::string& lpszVerb, const std::string& lpszObjectName,
                             const std::string& lpszVersion, const std::string& lpszReferrer,
                             const char** lplpszAcceptTypes, DWORD dwFlags);

  protected:
    void DoFireAction() override;

  private:
    HINTERNET FhConnect;
    std::string FlpszVerb;
    std::string FlpszObjectName;
    std::string FlpszVersion;
    std::string FlpszReferrer;
    const char** FlplpszAcceptTypes;
    DWORD FdwFlags;
};

class TclHttpSendRequestAction : public TclInternetAction {
  public:
    TclHttpSendRequestAction(TclInternetConnection* AOwner, HINTERNET hInet, HINTERNET hRequest,
                             const std::string& lpszHeaders, void* lpOptional,
                             DWORD dwOptionalLength);

  protected:
    void DoFireAction() override;

  private:
    HINTERNET FhRequest;
    std::string FlpszHeaders;
    void* FlpOptional;
    DWORD FdwOptionalLength;
};

class TclInternetReadFileAction : public TclInternetAction {
  public:
    TclInternetReadFileAction(TclInternetConnection* AOwner, HINTERNET hInet, HINTERNET hFile,
                              void* lpBuffer);

    // The caller's buffer and how much of it one run may fill; set before each firing.
    void* lpBuffer() const { return FlpBuffer; }
    void SetlpBuffer(void* Value) { FlpBuffer = Value; }
    DWORD dwNumberOfBytesToRead() const { return FdwNumberOfBytesToRead; }
    void SetdwNumberOfBytesToRead(DWORD Value) { FdwNumberOfBytesToRead = Value; }
    // Bytes read by the last run; 0 after a successful run means the end of the data.
    DWORD lpdwNumberOfBytesRead() const { return FlpdwNumberOfBytesRead; }

  protected:
    void DoFireAction() override;
    // The client already holds bytes to read, or the data have ended.
    bool CanFireWithoutWaiting() override;

  private:
    HINTERNET FhFile;
    void* FlpBuffer;
    DWORD FdwNumberOfBytesToRead = 0;
    DWORD FlpdwNumberOfBytesRead = 0;
};

class TclFtpFindFirstFileAction : public TclInternetResourceAction {
  public:
    TclFtpFindFirstFileAction(TclInternetConnection* AOwner, HINTERNET hInet, HINTERNET hConnect,
                              const std::string& lpszSearchFile, DWORD dwFlags);

    // The first entry found by the last run.
    const WIN32_FIND_DATAW& lpFindFileData() const { return FlpFindFileData; }

  protected:
    void DoFireAction() override;

  private:
    HINTERNET FhConnect;
    std::string FlpszSearchFile;
    DWORD FdwFlags;
    WIN32_FIND_DATAW FlpFindFileData{};
};

class TclFtpOpenFileAction : public TclInternetResourceAction {
  public:
    TclFtpOpenFileAction(TclInternetConnection* AOwner, HINTERNET hInet, HINTERNET hConnect,
                         const std::string& lpszFileName, DWORD dwAccess, DWORD dwFlags);

  protected:
    void DoFireAction() override;

  private:
    HINTERNET FhConnect;
    std::string FlpszFileName;
    DWORD FdwAccess;
    DWORD FdwFlags;
};

// Never reports an error: a failed query yields what the library returned.
class TclFtpGetFileSizeAction : public TclInternetAction {
  public:
    TclFtpGetFileSizeAction(TclInternetConnection* AOwner, HINTERNET hInet, HINTERNET hFile);

    int64_t FileSize() const { return FFileSize; }

  protected:
    void DoFireAction() override;

  private:
    HINTERNET FhFile;
    int64_t FFileSize = 0;
};

template <class AClass>
AClass* TclInternetConnection::GetActionByClass() const {
    if (Destroying()) return nullptr;
    for (TclInternetAction* action : FActionList)
        if (auto* found = dynamic_cast<AClass*>(action)) return found;
    return nullptr;
}
