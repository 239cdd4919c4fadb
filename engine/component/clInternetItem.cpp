/*
 * Runs one remote resource of a control through worker threads and keeps the item's settings.
 * Start and GetResourceInfo go through StartProcess, which resets the run's state, marks the
 * control busy and has CreateThreaderFor build, wire and configure one worker for the plan's first
 * segment. Workers report back through the handlers set in AssignThreaderEvents; these update the
 * segment plan, the errors and the last status, and pass each event on to the control. When
 * ThreaderTerminated removes the last worker, ProcessCompleted commits and ends the control's busy
 * state. A non-empty worker list is what makes the item busy, and every worker's end handle is
 * waited for before a synchronous run returns or the item goes.
 */
#include "engine/component/clInternetItem.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "engine/component/clHttpRequest.h"
#include "engine/inet/clUriUtils.h"
#include "engine/inet/clWinInet.h"
#include "platform/AnsiText.h"

namespace {

// Up to ten workers of one item may talk to one server at once.
constexpr DWORD MinConnectionsPerServer = 10;

}  // namespace

TclInternetItem::TclInternetItem() : FResourceState(std::make_unique<TclResourceStateList>()) {
    // The plan reports every change here. The item's own ResourceStateChanged hook runs first,
    // then the control is told, if the item has one.
    FResourceState->SetOnChanged([this](TPersistent*) {
        ResourceStateChanged();
        if (TclCustomInternetControl* control = Control()) control->DoResourceStateChanged(this);
    });
}

TclInternetItem::~TclInternetItem() {
    // The most derived item has stopped its run already (its workers' events need its hooks);
    // this only releases what is left.
    assert(!IsBusy() && "an item is destroyed only after its run has ended");
    // Unhooked before the members are destroyed, so a change of the plan during its own
    // destruction does not call back into this item.
    FResourceState->SetOnChanged(nullptr);
    // When the assertion holds the list is already empty; clearing it also drops any holder left
    // in builds where assertions are compiled out.
    FThreaderList.clear();
    // Nothing of a worker may outlive the item: the owner may unload the client library or end
    // the process right after, while a worker would still be freeing itself.
    WaitForEndingWorkers();
}

// Does nothing when idle. Otherwise it asks the control and the workers to stop, then waits until
// every worker has ended and released itself.
void TclInternetItem::StopAndWait() {
    if (!IsBusy()) return;
    Stop();
    WaitForThreaders();
}

// False without a control, so an item that is not attached never counts as loading.
bool TclInternetItem::IsLoading() const {
    const TclCustomInternetControl* control = Control();
    return control != nullptr && control->Loading();
}

void TclInternetItem::Assign(const TPersistent* Source) {
    const auto* source = dynamic_cast<const TclInternetItem*>(Source);
    if (source == nullptr) {
        TPersistent::Assign(Source);
        return;
    }
    // Only the stream pointer is copied: a stream the source made for itself stays owned by the
    // source.
    SetDataStream(source->DataStream());
    FThreadCount = source->FThreadCount;
    FKeepConnection = source->FKeepConnection;
    FURL = source->FURL;
    FUserName = source->FUserName;
    FLocalFile = source->FLocalFile;
    FPassword = source->FPassword;
    FPriority = source->FPriority;
    FCertificateFlags = source->FCertificateFlags;
    FUseHttpRequest = source->FUseHttpRequest;
    FData = source->FData;
    // SetHttpRequest moves the control's free notification to the source's builder; the final
    // Changed then runs once more for all the copied fields.
    SetHttpRequest(source->FHttpRequest);
    Changed();
}

void TclInternetItem::Start(bool IsAsynch) {
    if (Control() != nullptr) Control()->CheckOwnerThread();
    // The busy check comes before the control is asked, so a second Start during a run throws
    // instead of starting another run. When the control refuses, nothing runs, and a synchronous
    // call returns at once because WaitForThreaders finds no worker.
    if (IsBusy()) throw EclInternetError("Operation is in progress", -1);
    if (Control()->CanStartItem(this, false, IsAsynch)) StartProcess(false);
    if (!IsAsynch) WaitForThreaders();
}

// No new run starts when the item already has facts or a run is busy. An idle item re-announces
// its copy to the control; a busy one returns whatever it has, which may still be null.
TclResourceInfo* TclInternetItem::GetResourceInfo(bool IsAsynch) {
    Control()->CheckOwnerThread();
    if (FResourceInfo != nullptr || IsBusy()) {
        if (!IsBusy()) Control()->DoGetResourceInfo(this, FResourceInfo.get());
        return FResourceInfo.get();
    }
    if (Control()->CanStartItem(this, true, IsAsynch)) StartProcess(true);
    // An asynchronous fetch delivers its result later through the control's DoGetResourceInfo
    // event.
    if (IsAsynch) return nullptr;
    WaitForThreaders();
    return FResourceInfo.get();
}

// The previous run's facts, header, errors and statistics are dropped before CanProcess is asked,
// so they are gone even when the run is then refused. Only one worker starts here: for the plan's
// first segment, or for no segment when the plan is empty.
void TclInternetItem::StartProcess(bool AIsGetResourceInfo) {
    RaiseConnectionLimits();
    FLastStatus = psUnknown;
    FResourceInfo.reset();
    FHttpResponseHeader.clear();
    FErrors.Clear();
    FResourceState->InitStatistic();
    if (!AIsGetResourceInfo && !CanProcess()) return;
    // BeginBusy comes before the worker and the catch below undoes it, so the control's busy count
    // stays balanced when building or starting the worker throws.
    Control()->BeginBusy();
    TclResourceStateItem* first = FResourceState->Count() > 0 ? FResourceState->Items(0) : nullptr;
    try {
        CreateThreaderFor(first, AIsGetResourceInfo)->Perform();
    } catch (...) {
        // The worker could not even be created: the run never began.
        FThreaderList.clear();
        Control()->EndBusy();
        throw;
    }
}

// Works on the process-wide client settings (no handle) and only raises them: a limit of 2 becomes
// 10, and a limit of 16 stays. A failed query counts as 0, so the limit is then set.
void TclInternetItem::RaiseConnectionLimits() {
    for (const DWORD option :
         {INTERNET_OPTION_MAX_CONNS_PER_SERVER, INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER}) {
        DWORD value = 0;
        DWORD size = sizeof value;
        if (!clWinInet::InternetQueryOptionA(nullptr, option, &value, &size)) value = 0;
        if (value < MinConnectionsPerServer) {
            value = MinConnectionsPerServer;
            clWinInet::InternetSetOptionA(nullptr, option, &value, sizeof value);
        }
    }
}

TclCustomThreader* TclInternetItem::CreateThreaderFor(TclResourceStateItem* AStateItem,
                                                      bool AIsGetResourceInfo) {
    // Only a content run opens the data stream; a worker that fetches only the facts gets none.
    TStream* stream = AIsGetResourceInfo ? nullptr : OpenDataStream();
    TclCustomThreader* worker = CreateThreader(stream, AIsGetResourceInfo);
    // The worker joins the list before its events and settings are set. That already makes the
    // item busy and lets FindStateItem match the worker once its events arrive.
    FThreaderList.push_back({worker, AStateItem});
    AssignThreaderEvents(worker);
    InitThreader(worker);
    if (AStateItem != nullptr) {
        // The segment runs from now on: until its worker's first status arrives, another
        // segment's end must not make the whole look finished.
        if (!AIsGetResourceInfo) AStateItem->SetStatus(psProcess);
        // The worker resumes after what the segment already has. With ResourcePos 1000,
        // BytesToProceed 500 and BytesProceed 200 it starts at 1200 with 300 bytes to go. A
        // segment with no byte count leaves the worker's own amount.
        worker->SetResourcePos(AStateItem->ResourcePos() + AStateItem->BytesProceed());
        if (AStateItem->BytesToProceed() > 0)
            worker->SetBytesToProceed(AStateItem->BytesToProceed() - AStateItem->BytesProceed());
    }
    return worker;
}

// Each handler captures this item, so no worker may outlive it; the destructor's assertion and its
// wait for ending workers rely on that.
void TclInternetItem::AssignThreaderEvents(TclCustomThreader* AThreader) {
    AThreader->SetOnGetResourceInfo(
        [this](TclCustomThreader*, TclResourceInfo* info) { ApplyResourceInfo(info); });
    AThreader->SetOnStatusChanged([this](TclCustomThreader* sender, TclProcessStatus status) {
        HandleStatusChanged(sender, status);
    });
    AThreader->SetOnError([this](TclCustomThreader* sender, const std::string& error,
                                 int32_t code) { HandleError(sender, error, code); });
    AThreader->SetOnTerminate(
        [this](TThread* sender) { ThreaderTerminated(static_cast<TclCustomThreader*>(sender)); });
    AThreader->SetOnUrlParsing([this](TclCustomThreader* sender, URL_COMPONENTSA& components) {
        HandleUrlParsing(sender, components);
    });
    AThreader->SetOnDataItemProceed(
        [this](TclCustomThreader* sender, TclResourceInfo* info, int64_t proceed, const char* data,
               int32_t size) { HandleDataItemProceed(sender, info, proceed, data, size); });
    AThreader->SetOnGetCertificate(
        [this](TclCustomThreader* sender, TclCertificate*& certificate, TclCertificateList& extra,
               bool& handled) { HandleGetCertificate(sender, certificate, extra, handled); });
}

void TclInternetItem::InitThreader(TclCustomThreader* AThreader) {
    TclCustomInternetControl* control = Control();
    // Starts from what the worker has, so that whatever its maker set stays unless named here.
    TclThreaderSettings settings = AThreader->Settings();
    // The builder's header replaces the worker's own only when a builder is set.
    if (FHttpRequest != nullptr) settings.RequestHeader = FHttpRequest->HeaderSource();
    // Any priority other than lower or higher, normal included, maps to normal thread priority.
    switch (FPriority) {
        case ppLower:
            settings.Priority = tpLower;
            break;
        case ppHigher:
            settings.Priority = tpHigher;
            break;
        default:
            settings.Priority = tpNormal;
            break;
    }
    settings.BatchSize = control->BatchSize();
    settings.TryCount = control->TryCount();
    settings.TimeOut = control->TimeOut();
    settings.ReconnectAfter = control->ReconnectAfter();
    settings.CertificateFlags = FCertificateFlags;
    settings.UseInternetErrorDialog = control->UseInternetErrorDialog();
    settings.HttpProxySettings.Assign(&control->HttpProxySettings());
    settings.FtpProxySettings.Assign(&control->FtpProxySettings());
    std::string bypass;
    // The bypass lines are joined with spaces and trimmed at both ends. Lines a.com and b.com give
    // "a.com b.com"; an empty list or blank lines give an empty string.
    for (const std::string& line : control->ProxyBypass()) bypass += line + " ";
    const size_t first = bypass.find_first_not_of(" \t\r\n");
    const size_t last = bypass.find_last_not_of(" \t\r\n");
    settings.ProxyBypass =
        first == std::string::npos ? std::string() : bypass.substr(first, last - first + 1);
    settings.InternetAgent = control->InternetAgent();
    settings.PassiveFTPMode = control->PassiveFTPMode();
    settings.KeepConnection = FKeepConnection;
    settings.DoNotGetResourceInfo = control->DoNotGetResourceInfo();
    AThreader->SetSettings(settings);
    // The worker frees itself once it has ended, which is why ThreaderTerminated keeps its end
    // handle. DeleteRemoteFile switches this off again after calling here.
    AThreader->SetFreeOnTerminate(true);
    // A shared connection is used when the control has one or when the item keeps its connection
    // between runs.
    if (UsesSharedConnection()) AThreader->SetConnection(GetSharedConnection());
}

bool TclInternetItem::UsesSharedConnection() const {
    return Control()->Connection() != nullptr || FKeepConnection;
}

// The control's connection wins and releases any connection the item made for itself. Otherwise
// the item's own connection is made once and then reused.
TclInternetConnection* TclInternetItem::GetSharedConnection() {
    if (Control()->Connection() != nullptr) {
        FSelfConnection.reset();
        return Control()->Connection();
    }
    if (FSelfConnection == nullptr) FSelfConnection = std::make_unique<TclInternetConnection>();
    return FSelfConnection.get();
}

// Null both for a worker without a segment and for a worker no longer in the list.
TclResourceStateItem* TclInternetItem::FindStateItem(TclCustomThreader* AThreader) const {
    for (const TclThreaderHolder& holder : FThreaderList)
        if (holder.FThreader == AThreader) return holder.FStateItem;
    return nullptr;
}

void TclInternetItem::HandleStatusChanged(TclCustomThreader* Sender, TclProcessStatus Status) {
    // The plan judges the whole run from all its segments. The control hears only when that
    // overall status actually changes, through SetLastStatus.
    FResourceState->UpdateStatus(FindStateItem(Sender), Status);
    SetLastStatus(FResourceState->LastStatus());
}

void TclInternetItem::HandleDataItemProceed(TclCustomThreader* Sender,
                                            TclResourceInfo* ResourceInfo, int64_t BytesProceed,
                                            const char* CurrentData, int32_t CurrentDataSize) {
    TclResourceStateItem* item = FindStateItem(Sender);
    // The worker's count is made relative to its segment's start: with ResourcePos 1000 and a
    // report of 1450, the segment gets 450. Without a segment the count passes unchanged.
    FResourceState->UpdateProceed(
        item, item != nullptr ? BytesProceed - item->ResourcePos() : BytesProceed);
    Control()->DoDataItemProceed(this, ResourceInfo, item, CurrentData, CurrentDataSize);
}

void TclInternetItem::HandleError(TclCustomThreader*, const std::string& Error, int32_t ErrorCode) {
    // Errors gather over the whole run and are cleared only when the next run starts.
    FErrors.AddError(Error, ErrorCode);
    Control()->DoError(this, Error, ErrorCode);
}

void TclInternetItem::HandleUrlParsing(TclCustomThreader*, URL_COMPONENTSA& URLComponents) {
    // The parser's buffers hold 128 bytes; a longer credential is cut to fit with its
    // terminating zero.
    constexpr size_t BufferSize = 128;
    // An empty value or a missing buffer leaves the parser's own part as it is. Otherwise the
    // buffer is zeroed and the text copied: a 200-byte name gives 127 bytes, a length of 127 and a
    // zero at the end.
    const auto put = [](const std::string& AValue, char* ABuffer, DWORD& ALength) {
        if (AValue.empty() || ABuffer == nullptr) return;
        const std::string value = StringToAnsi(AValue);
        std::memset(ABuffer, 0, BufferSize);
        const size_t length = std::min(value.size(), BufferSize - 1);
        std::memcpy(ABuffer, value.data(), length);
        ALength = static_cast<DWORD>(length);
    };
    put(FUserName, URLComponents.lpszUserName, URLComponents.dwUserNameLength);
    put(FPassword, URLComponents.lpszPassword, URLComponents.dwPasswordLength);
    // A port of 0 keeps the port the address names.
    if (FPort != 0) URLComponents.nPort = static_cast<INTERNET_PORT>(FPort);
    Control()->DoUrlParsing(this, URLComponents);
}

void TclInternetItem::HandleGetCertificate(TclCustomThreader*, TclCertificate*& ACertificate,
                                           TclCertificateList& AExtraCerts, bool& Handled) {
    Control()->DoGetCertificate(this, ACertificate, AExtraCerts, Handled);
}

void TclInternetItem::SetLastStatus(TclProcessStatus AStatus) {
    // Repeated reports of the same status do not reach the control.
    if (AStatus == FLastStatus) return;
    FLastStatus = AStatus;
    Control()->DoStatusChanged(this, AStatus);
}

void TclInternetItem::ApplyResourceInfo(TclResourceInfo* AResourceInfo) {
    // A worker that was handed the item's own copy reports that very object: keep it.
    if (AResourceInfo == nullptr || AResourceInfo != FResourceInfo.get()) {
        FResourceInfo.reset();
    }
    // Any other non-null facts are copied, so the item never holds the worker's own object. Null
    // facts leave the item with none, and the control is told so.
    if (AResourceInfo != nullptr && FResourceInfo == nullptr) {
        FResourceInfo = std::make_unique<TclResourceInfo>();
        FResourceInfo->Assign(AResourceInfo);
    }
    Control()->DoGetResourceInfo(this, FResourceInfo.get());
}

void TclInternetItem::ThreaderTerminated(TclCustomThreader* AThreader) {
    // The end handle is taken while the worker still exists, because it frees itself after this
    // event.
    KeepEndingWorker(AThreader);
    const auto it = std::find_if(
        FThreaderList.begin(), FThreaderList.end(),
        [AThreader](const TclThreaderHolder& holder) { return holder.FThreader == AThreader; });
    if (it != FThreaderList.end()) FThreaderList.erase(it);
    // Only the last worker's end completes the run, and that worker's response header becomes the
    // item's.
    if (FThreaderList.empty()) ProcessCompleted(AThreader);
}

void TclInternetItem::ProcessCompleted(TclCustomThreader* AThreader) {
    FHttpResponseHeader = AThreader->ResponseHeader();
    // Commit runs with IsCommit true so that descendants can tell. If it throws, the flag is reset
    // before the exception goes on.
    FIsCommit = true;
    try {
        Commit();
    } catch (...) {
        FIsCommit = false;
        throw;
    }
    FIsCommit = false;
    // The control hears of the completion, leaves its busy state and then raises its completed
    // event, in that order.
    Control()->ItemCompleted(this);
    Control()->EndBusy();
    Control()->DoProcessCompleted(this);
}

void TclInternetItem::Commit() {
    // Releases only the stream the item made for itself; a stream given by the caller stays open.
    FSelfDataStream.reset();
}

void TclInternetItem::Stop() {
    Control()->CheckOwnerThread();
    // The control is told first, then each worker is asked to stop. The item stays busy until
    // their ends arrive.
    Control()->StopItem(this);
    StopWorkers();
}

void TclInternetItem::StopWorkers() {
    // Stop only asks; the workers end through their events, which cannot run before this returns.
    for (const TclThreaderHolder& holder : FThreaderList) holder.FThreader->Stop();
}

// The loop relies on ThreaderTerminated removing the front worker while Wait dispatches messages.
// The ending handles are waited for after that.
void TclInternetItem::WaitForThreaders() {
    while (!FThreaderList.empty()) FThreaderList.front().FThreader->Wait();
    WaitForEndingWorkers();
}

void TclInternetItem::KeepEndingWorker(TclCustomThreader* AThreader) {
    // Those that have ended meanwhile need no wait any more.
    std::erase_if(FEndingWorkers, [](HANDLE AHandle) {
        // A zero timeout only polls: handles already signalled are closed and dropped, and the
        // rest stay.
        if (WaitForSingleObject(AHandle, 0) != WAIT_OBJECT_0) return false;
        CloseHandle(AHandle);
        return true;
    });
    // A worker without an end handle is not tracked.
    if (HANDLE handle = AThreader->EndHandle()) FEndingWorkers.push_back(handle);
}

void TclInternetItem::WaitForEndingWorkers() {
    for (HANDLE handle : FEndingWorkers) {
        // Each handle is closed after its wait and the list is then emptied, so a second call has
        // nothing to do.
        TclCustomThreader::WaitForEnd(handle, true);
        CloseHandle(handle);
    }
    FEndingWorkers.clear();
}

void TclInternetItem::CloseConnection() {
    // Closes the control's connection when it has one, else the item's own, which
    // GetSharedConnection makes first if needed.
    GetSharedConnection()->Close();
}

void TclInternetItem::DeleteRemoteFile() {
    Control()->CheckOwnerThread();
    // The deletion worker belongs to this call and is waited for here. It runs synchronously and
    // touches neither the worker list nor the item's status, errors or plan.
    auto worker = std::make_unique<TclDeleteThreader>(FURL);
    InitThreader(worker.get());
    // Set after InitThreader, which switched self-freeing on; the unique_ptr frees the worker when
    // the call ends.
    worker->SetFreeOnTerminate(false);
    worker->SetOnUrlParsing([this](TclCustomThreader* sender, URL_COMPONENTSA& components) {
        HandleUrlParsing(sender, components);
    });
    worker->SetOnGetCertificate(
        [this](TclCustomThreader* sender, TclCertificate*& certificate, TclCertificateList& extra,
               bool& handled) { HandleGetCertificate(sender, certificate, extra, handled); });
    worker->Perform();
    worker->Wait();
    // Any status other than success throws with the worker's own error text and code.
    if (worker->Status() != psSuccess)
        throw EclInternetError(worker->LastError(), worker->LastErrorCode());
}

TclCustomThreader* TclInternetItem::GetThreader(int Index) const {
    // An index out of range, negative ones included, makes at() throw std::out_of_range.
    return FThreaderList.at(static_cast<size_t>(Index)).FThreader;
}

bool TclInternetItem::CanProcess() {
    // The control decides whether this item may run.
    return Control()->CanProcess(this);
}

void TclInternetItem::Changed() {
    // Nothing happens while the control loads its settings. Once idle, a change discards the facts
    // and the plan and closes the connection. A busy item keeps them, and only the control is
    // told.
    if (IsLoading()) return;
    if (!IsBusy()) {
        FResourceInfo.reset();
        ClearResourceState();
        CloseConnection();
    }
    Control()->DoChanged(this);
}

void TclInternetItem::ClearResourceState() {
    FResourceState->Clear();
    // Running workers keep no pointer into the emptied plan; their later reports reach the plan
    // with no segment.
    for (TclThreaderHolder& holder : FThreaderList) holder.FStateItem = nullptr;
}

void TclInternetItem::SetURL(const std::string& Value) {
    if (Value == FURL) return;
    FURL = Value;
    // Outside loading, the credentials in the address replace the item's. Each goes through its
    // own setter, so each brings its own Changed call before the final one.
    if (!IsLoading()) {
        TclUrlParser parser;
        if (!parser.Parse(FURL).empty()) {
            SetUserName(parser.UserName());
            SetPassword(parser.Password());
        }
    }
    Changed();
}

void TclInternetItem::SetLocalFile(const std::string& Value) {
    if (Value == FLocalFile) return;
    FLocalFile = Value;
    Changed();
}

void TclInternetItem::SetUserName(const std::string& Value) {
    if (Value == FUserName) return;
    FUserName = Value;
    Changed();
}

void TclInternetItem::SetPassword(const std::string& Value) {
    if (Value == FPassword) return;
    FPassword = Value;
    Changed();
}

void TclInternetItem::SetPort(int32_t Value) {
    if (Value == FPort) return;
    FPort = Value;
    Changed();
}

void TclInternetItem::SetThreadCount(int32_t Value) {
    // Values outside 1 to 10 are ignored: 0 or 11 leave the count as it was.
    if (Value >= 1 && Value <= 10) FThreadCount = Value;
}

void TclInternetItem::SetHttpRequest(TclHttpRequest* Value) {
    if (Value == FHttpRequest) return;
    // The control's free notification moves from the old builder to the new one.
    if (FHttpRequest != nullptr) FHttpRequest->RemoveFreeNotification(Control());
    FHttpRequest = Value;
    if (FHttpRequest != nullptr) FHttpRequest->FreeNotification(Control());
    Changed();
}

void TclInternetItem::SetDataStream(TStream* Value) {
    // Compares with the stream in use, whether the item's own or one given. Any other value, null
    // included, drops the stream the item made for itself.
    if (Value == DataStream()) return;
    FSelfDataStream.reset();
    FDataStream = Value;
}

void TclInternetItem::AdoptDataStream(std::unique_ptr<TStream> AStream) {
    // Used only while no stream is given, because DataStream prefers FDataStream.
    FSelfDataStream = std::move(AStream);
}
