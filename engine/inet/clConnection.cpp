#include "engine/inet/clConnection.h"

#include <algorithm>

#include "engine/inet/clWinInet.h"
#include "engine/inet/clInternetError.h"
#include "platform/AnsiText.h"
#include "platform/Exception.h"
#include "platform/LastError.h"
#include "platform/TextUtils.h"

namespace {

// An optional text parameter: none when empty.
const char* OptionalText(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

DWORD_PTR ContextOf(TclInternetConnection* connection) {
    return reinterpret_cast<DWORD_PTR>(connection);
}

// UTF-8 to UTF-16, for the one entry point that takes wide text. Bytes that are not valid UTF-8
// become U+FFFD.
std::u16string Utf16Of(const std::string& text) {
    std::u16string result;
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        char32_t code = 0xFFFD;
        std::size_t length = 1;
        if (byte < 0x80) {
            code = byte;
        } else if ((byte & 0xE0) == 0xC0) {
            length = 2;
            code = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
            code = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
            code = byte & 0x07;
        } else {
            length = 0;
        }
        if (length > 1) {
            bool valid = i + length <= text.size();
            for (std::size_t k = 1; valid && k < length; ++k) {
                auto next = static_cast<unsigned char>(text[i + k]);
                valid = (next & 0xC0) == 0x80;
                code = (code << 6) | (next & 0x3F);
            }
            if (!valid || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
                code = 0xFFFD;
                length = 0;
            }
        }
        i += length == 0 ? 1 : length;
        if (code >= 0x10000) {
            code -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(code));
        }
    }
    return result;
}

}  // namespace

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
    : FSynchronizer(std::make_unique<TclThreadSynchronizer>()) {}

TclInternetConnection::~TclInternetConnection() {
    FDestroying.store(true);
    // Told first: a control that shares this connection must not start anything on it now.
    const auto watchers = std::move(FFreeNotifications);
    for (const auto& watcher : watchers) watcher.second();
    Close();
    FActionListFreed = true;
}

void TclInternetConnection::FreeNotification(const void* AKey, std::function<void()> AOnDestroyed) {
    RemoveFreeNotification(AKey);
    FFreeNotifications.emplace_back(AKey, std::move(AOnDestroyed));
}

void TclInternetConnection::RemoveFreeNotification(const void* AKey) {
    std::erase_if(FFreeNotifications, [AKey](const auto& AEntry) { return AEntry.first == AKey; });
}

void TclInternetConnection::Close() {
    Terminate();
    while (!FActionList.empty()) delete FActionList.front();
    if (FThread) {
        SetEvent(FEndEvent);
        WaitForSingleObject(FThread->Handle(), INFINITE);
    }
    std::lock_guard<std::mutex> guard(FEventsLock);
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

// ---- TclInternetAction -----------------------------------------------------------------------

TclInternetAction::TclInternetAction(TclInternetConnection* AOwner, HINTERNET AInternet)
    : FOwner(AOwner), FInternet(AInternet) {
    if (FOwner) FOwner->AddAction(this);
}

TclInternetAction::~TclInternetAction() {
    if (FOwner) FOwner->RemoveAction(this);
}

bool TclInternetAction::FireAction(int32_t ATimeOut, bool AIsSilent) {
    if (!FOwner) throw Exception("An internet action needs a connection to run it");
    FErrorCode = 0;
    FErrorText.clear();
    FOwner->ExecuteAction(this, ATimeOut);
    if (FErrorText.empty()) return true;
    if (AIsSilent) return false;
    throw EclInternetError(FErrorText, FErrorCode);
}

void TclInternetAction::ResourceClosed(HINTERNET) {}

void TclInternetAction::AbortAction() {
    FAccessor.Enter();
    HINTERNET internet = FInternet.load();
    if (internet) {
        FOwner->NotifyResourceClosed(internet);
        clWinInet::InternetCloseHandle(internet);
        FInternet.store(nullptr);
    }
    FAccessor.Leave();
}

HINTERNET TclInternetAction::Internet() const {
    return FInternet.load();
}

bool TclInternetAction::CanFireWithoutWaiting() {
    return false;
}

void TclInternetAction::DoFireAction() {
    FErrorCode = static_cast<int32_t>(GetLastError());
    FErrorText = GetInternetErrorText(FErrorCode);
}

// ---- TclInternetResourceAction ---------------------------------------------------------------

TclInternetResourceAction::~TclInternetResourceAction() {
    CloseResource();
}

void TclInternetResourceAction::ResourceClosed(HINTERNET AHandle) {
    HINTERNET expected = AHandle;
    FhResource.compare_exchange_strong(expected, nullptr);
}

void TclInternetResourceAction::CloseResource() {
    // Forgotten before it is closed: the closing notification must not name an action that may
    // be in the middle of its destruction.
    HINTERNET handle = FhResource.exchange(nullptr);
    if (handle) clWinInet::InternetCloseHandle(handle);
}

void TclInternetResourceAction::DoFireAction() {
    if (!FhResource.load()) TclInternetAction::DoFireAction();
}

// ---- The concrete actions --------------------------------------------------------------------

TclInternetOpenAction::TclInternetOpenAction(TclInternetConnection* AOwner,
                                             const std::string& lpszAgent, DWORD dwAccessType,
                                             const std::string& lpszProxy,
                                             const std::string& lpszProxyBypass, DWORD dwFlags)
    : TclInternetResourceAction(AOwner, nullptr),
      FlpszAgent(lpszAgent),
      FdwAccessType(dwAccessType),
      FlpszProxy(TrimBlanks(lpszProxy)),
      FlpszProxyBypass(TrimBlanks(lpszProxyBypass)),
      FdwFlags(dwFlags) {}

void TclInternetOpenAction::DoFireAction() {
    FhResource.store(nullptr);
    std::string agent = StringToAnsi(FlpszAgent);
    std::string proxy = StringToAnsi(FlpszProxy);
    std::string bypass = StringToAnsi(FlpszProxyBypass);
    FhResource.store(clWinInet::InternetOpenA(agent.c_str(), FdwAccessType, OptionalText(proxy),
                                              OptionalText(bypass), FdwFlags));
    TclInternetResourceAction::DoFireAction();
}

TclConnectAction::TclConnectAction(TclInternetConnection* AOwner, HINTERNET hInet,
                                   const std::string& lpszServerName, INTERNET_PORT nServerPort,
                                   const std::string& lpszUsername, const std::string& lpszPassword,
                                   DWORD dwService, DWORD dwFlags)
    : TclInternetResourceAction(AOwner, hInet),
      FlpszServerName(lpszServerName),
      FnServerPort(nServerPort),
      FlpszUsername(lpszUsername),
      FlpszPassword(lpszPassword),
      FdwService(dwService),
      FdwFlags(dwFlags) {}

void TclConnectAction::DoFireAction() {
    FhResource.store(nullptr);
    std::string server = StringToAnsi(FlpszServerName);
    std::string user = StringToAnsi(FlpszUsername);
    std::string password = StringToAnsi(FlpszPassword);
    FhResource.store(clWinInet::InternetConnectA(FInternet.load(), server.c_str(), FnServerPort,
                                                 OptionalText(user), OptionalText(password),
                                                 FdwService, FdwFlags, ContextOf(FOwner)));
    TclInternetResourceAction::DoFireAction();
}

TclHttpOpenRequestAction::TclHttpOpenRequestAction(TclInternetConnection* AOwner, HINTERNET hInet,
                                                   HINTERNET hConnect, const std::string& lpszVerb,
                                                   const std::string& lpszObjectName,
                                                   const std::string& lpszVersion,
                                                   const std::string& lpszReferrer,
                                                   const char** lplpszAcceptTypes, DWORD dwFlags)
    : TclInternetResourceAction(AOwner, hInet),
      FhConnect(hConnect),
      FlpszVerb(lpszVerb),
      FlpszObjectName(lpszObjectName),
      FlpszVersion(lpszVersion),
      FlpszReferrer(lpszReferrer),
      FlplpszAcceptTypes(lplpszAcceptTypes),
      FdwFlags(dwFlags) {}

void TclHttpOpenRequestAction::DoFireAction() {
    FhResource.store(nullptr);
    std::string verb = StringToAnsi(FlpszVerb);
    std::string object = StringToAnsi(FlpszObjectName);
    std::string version = StringToAnsi(FlpszVersion);
    std::string referrer = StringToAnsi(FlpszReferrer);
    FhResource.store(clWinInet::HttpOpenRequestA(FhConnect, OptionalText(verb), object.c_str(),
                                                 OptionalText(version), OptionalText(referrer),
                                                 FlplpszAcceptTypes, FdwFlags, ContextOf(FOwner)));
    TclInternetResourceAction::DoFireAction();
}

TclHttpSendRequestAction::TclHttpSendRequestAction(TclInternetConnection* AOwner, HINTERNET hInet,
                                                   HINTERNET hRequest,
                                                   const std::string& lpszHeaders, void* lpOptional,
                                                   DWORD dwOptionalLength)
    : TclInternetAction(AOwner, hInet),
      FhRequest(hRequest),
      FlpszHeaders(lpszHeaders),
      FlpOptional(lpOptional),
      FdwOptionalLength(dwOptionalLength) {}

void TclHttpSendRequestAction::DoFireAction() {
    std::string headers = StringToAnsi(FlpszHeaders);
    if (!clWinInet::HttpSendRequestA(FhRequest, OptionalText(headers),
                                     static_cast<DWORD>(headers.size()), FlpOptional,
                                     FdwOptionalLength))
        TclInternetAction::DoFireAction();
}

TclInternetReadFileAction::TclInternetReadFileAction(TclInternetConnection* AOwner, HINTERNET hInet,
                                                     HINTERNET hFile, void* lpBuffer)
    : TclInternetAction(AOwner, hInet), FhFile(hFile), FlpBuffer(lpBuffer) {}

void TclInternetReadFileAction::DoFireAction() {
    FlpdwNumberOfBytesRead = 0;
    if (!clWinInet::InternetReadFile(FhFile, FlpBuffer, FdwNumberOfBytesToRead,
                                     &FlpdwNumberOfBytesRead))
        TclInternetAction::DoFireAction();
}

bool TclInternetReadFileAction::CanFireWithoutWaiting() {
    DWORD available = 0;
    try {
        // Success means bytes are held, which a read hands over at once even when fewer than
        // asked for, or the data have ended (none held), which a read reports at once.
        return clWinInet::InternetQueryDataAvailable(FhFile, &available, 0, 0) != FALSE;
    } catch (...) {
        return false;  // no library to ask: the action thread reports that as before
    }
}

TclFtpFindFirstFileAction::TclFtpFindFirstFileAction(TclInternetConnection* AOwner, HINTERNET hInet,
                                                     HINTERNET hConnect,
                                                     const std::string& lpszSearchFile,
                                                     DWORD dwFlags)
    : TclInternetResourceAction(AOwner, hInet),
      FhConnect(hConnect),
      FlpszSearchFile(lpszSearchFile),
      FdwFlags(dwFlags) {}

void TclFtpFindFirstFileAction::DoFireAction() {
    FhResource.store(nullptr);
    std::u16string search = Utf16Of(FlpszSearchFile);
    FhResource.store(clWinInet::FtpFindFirstFileW(FhConnect, search.c_str(), &FlpFindFileData,
                                                  FdwFlags, ContextOf(FOwner)));
    TclInternetResourceAction::DoFireAction();
}

TclFtpOpenFileAction::TclFtpOpenFileAction(TclInternetConnection* AOwner, HINTERNET hInet,
                                           HINTERNET hConnect, const std::string& lpszFileName,
                                           DWORD dwAccess, DWORD dwFlags)
    : TclInternetResourceAction(AOwner, hInet),
      FhConnect(hConnect),
      FlpszFileName(lpszFileName),
      FdwAccess(dwAccess),
      FdwFlags(dwFlags) {}

void TclFtpOpenFileAction::DoFireAction() {
    FhResource.store(nullptr);
    std::string name = StringToAnsi(FlpszFileName);
    FhResource.store(
        clWinInet::FtpOpenFileA(FhConnect, name.c_str(), FdwAccess, FdwFlags, ContextOf(FOwner)));
    TclInternetResourceAction::DoFireAction();
}

TclFtpGetFileSizeAction::TclFtpGetFileSizeAction(TclInternetConnection* AOwner, HINTERNET hInet,
                                                 HINTERNET hFile)
    : TclInternetAction(AOwner, hInet), FhFile(hFile) {}

void TclFtpGetFileSizeAction::DoFireAction() {
    DWORD high = 0;
    SetLastError(ERROR_SUCCESS);
    DWORD low = clWinInet::FtpGetFileSize(FhFile, &high);
    // A failed query answers with all bits of the low part set: that is "size unknown", never a
    // size of 4 GiB.
    if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) {
        FFileSize = 0;
        return;
    }
    FFileSize = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}
