// The engine's worker threads. One worker does one job on one URL: learn the facts about a
// resource, download one segment of it, or delete it. It runs on a thread of its own so that its
// owner never blocks on the network; every blocking internet call goes through an action of its
// connection, under the worker's time-out, and every event reaches the owner on the owner's
// thread through the worker's synchronizer, while the worker waits for the handler.
//
// The base holds what the jobs share: the thread body with its status sequence and retry loop,
// one attempt (session, connection, then the scheme's branch), the HTTP request machinery
// (clDCHttp.cpp), the FTP facts, error recording, Stop and Wait. The download worker
// (clDCDownload.cpp) and the delete worker (clDCDelete.cpp) replace the two scheme branches.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/inet/clConnection.h"
#include "engine/inet/clFtpUtils.h"
#include "engine/inet/clHttpUtils.h"
#include "engine/inet/clUriUtils.h"
#include "engine/threads/clCertificate.h"
#include "engine/threads/clDCUtils.h"
#include "engine/threads/clProcessStatus.h"
#include "engine/threads/clThreaderSettings.h"
#include "platform/Stream.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/clSyncUtils.h"

class TclCustomThreader;

using TclOnStatusChanged = std::function<void(TclCustomThreader* Sender, TclProcessStatus Status)>;
using TclOnError =
    std::function<void(TclCustomThreader* Sender, const std::string& Error, int32_t ErrorCode)>;
using TclOnGetResourceInfo =
    std::function<void(TclCustomThreader* Sender, TclResourceInfo* ResourceInfo)>;
// The worker's form of the parser's hook: Sender is the worker, and the handler may change the
// components before the URL is built from them.
using TclOnThreaderUrlParsing =
    std::function<void(TclCustomThreader* Sender, URL_COMPONENTSA& URLComponents)>;
// CurrentData is valid only while the handler runs; the byte after the block is zero.
using TclOnDataItemProceed =
    std::function<void(TclCustomThreader* Sender, TclResourceInfo* ResourceInfo,
                       int64_t BytesProceed, const char* CurrentData, int32_t CurrentDataSize)>;
// The handler may choose a client certificate (it keeps owning it) and sets Handled.
using TclGetCertificateEvent =
    std::function<void(TclCustomThreader* Sender, TclCertificate*& ACertificate,
                       TclCertificateList& AExtraCerts, bool& Handled)>;

// The parts of a "bytes FIRST-LAST/TOTAL" Content-Range value; TOTAL may be "*" (-1 here).
struct TclContentRange {
    int64_t First = -1;
    int64_t Last = -1;
    int64_t Total = -1;
};
// False when AValue is not such a range (or its numbers do not fit).
bool ParseContentRange(const std::string& AValue, TclContentRange& ARange);

// A response header's text value (at most 1024 bytes, up to the first zero byte); false when
// the response has none.
bool QueryHeaderText(HINTERNET ARequest, DWORD ALevel, std::string& AValue);
// The response's Content-Length as a 64-bit number; false when it has none or it is not a
// number.
bool QueryContentLength(HINTERNET ARequest, uint64_t& ALength);

// "http=http://host:8080"-shaped proxy text for a session; empty Server: no proxy.
std::string BuildProxyString(const std::string& AScheme, const std::string& AServer, int32_t APort);
// Standard Base64 with padding, no line breaks.
std::string EncodeBase64(const std::string& AData);

class TclCustomThreader : public TThread {
  public:
    // Created suspended; nothing runs before Perform. The synchronizer is bound to the calling
    // thread, which is where every event will run.
    TclCustomThreader(const std::string& AURL, TStream* ADataStream);
    ~TclCustomThreader() override;

    // Starts the body.
    virtual void Perform();
    // Asks the worker to stop: ends a pause at once and aborts the action it is blocked in (or
    // the next one). Returns at once; callable from the owner's thread while the body runs.
    void Stop();
    // Blocks until the thread has ended. On the owner's thread it keeps handling the messages
    // sent to it meanwhile, so that the worker's last events run and never deadlock against the
    // wait. Usable while the worker frees itself; returns at once for a worker never started.
    void Wait();
    // A handle that is signalled once the thread has ended entirely, also after the worker has
    // freed itself; the caller closes it. For a wait that outlives the worker object.
    HANDLE EndHandle() const;
    // Blocks until AEndHandle is signalled, handling on the owner's thread the messages sent to
    // it meanwhile (see Wait).
    static void WaitForEnd(HANDLE AEndHandle, bool AOnOwnerThread);

    // The connection given by the owner, else the worker's own, created on first use.
    TclInternetConnection* Connection();
    // Stores a connection of the owner's (not owned) and frees the own one.
    void SetConnection(TclInternetConnection* Value);
    // The facts given by the owner, else the worker's own (none before it learned any).
    TclResourceInfo* ResourceInfo() const;
    // Facts of the owner's (not owned): the worker writes what it learns there and skips its
    // facts request.
    void SetResourceInfo(TclResourceInfo* Value);

    TclUrlParser* URLParser() const { return FURLParser.get(); }
    // Copies the fields of an already parsed parser: the worker then does not parse again.
    void SetURLParser(const TclUrlParser& Value) {
        CheckOwnerThread();
        FURLParser->Assign(Value);
    }

    const std::string& URL() const { return FURL; }
    TStream* DataStream() const { return FDataStream; }
    const std::string& LastError() const { return FLastError; }
    int32_t LastErrorCode() const { return FLastErrorCode; }
    TclProcessStatus Status() const { return FStatus.load(); }
    const std::vector<std::string>& ResponseHeader() const { return FResponseHeader; }

    // Every setting at once, copied; the owner hands them over before Perform. As with the
    // setters below, a batch size below one byte and a negative pause keep the worker's values.
    // The priority is applied to the thread (Priority() tells the one it has now).
    void SetSettings(const TclThreaderSettings& Value);
    const TclThreaderSettings& Settings() const { return FSettings; }

    // The settings one by one.
    int32_t TimeOut() const { return FSettings.TimeOut; }
    void SetTimeOut(int32_t Value) {
        CheckOwnerThread();
        FSettings.TimeOut = Value;
    }
    int32_t TryCount() const { return FSettings.TryCount; }
    void SetTryCount(int32_t Value) {
        CheckOwnerThread();
        FSettings.TryCount = Value;
    }
    int32_t BatchSize() const { return FSettings.BatchSize; }
    // A size below one byte is ignored.
    void SetBatchSize(int32_t Value) {
        CheckOwnerThread();
        if (Value > 0) FSettings.BatchSize = Value;
    }
    int32_t ReconnectAfter() const { return FSettings.ReconnectAfter; }
    // A negative pause is ignored: it would never end.
    void SetReconnectAfter(int32_t Value) {
        CheckOwnerThread();
        if (Value >= 0) FSettings.ReconnectAfter = Value;
    }
    TclCertificateVerifyFlags CertificateFlags() const { return FSettings.CertificateFlags; }
    void SetCertificateFlags(TclCertificateVerifyFlags Value) {
        CheckOwnerThread();
        FSettings.CertificateFlags = Value;
    }
    bool UseInternetErrorDialog() const { return FSettings.UseInternetErrorDialog; }
    void SetUseInternetErrorDialog(bool Value) {
        CheckOwnerThread();
        FSettings.UseInternetErrorDialog = Value;
    }
    const std::string& ProxyBypass() const { return FSettings.ProxyBypass; }
    void SetProxyBypass(const std::string& Value) {
        CheckOwnerThread();
        FSettings.ProxyBypass = Value;
    }
    const std::string& InternetAgent() const { return FSettings.InternetAgent; }
    void SetInternetAgent(const std::string& Value) {
        CheckOwnerThread();
        FSettings.InternetAgent = Value;
    }
    bool KeepConnection() const { return FSettings.KeepConnection; }
    void SetKeepConnection(bool Value) {
        CheckOwnerThread();
        FSettings.KeepConnection = Value;
    }
    bool PassiveFTPMode() const { return FSettings.PassiveFTPMode; }
    void SetPassiveFTPMode(bool Value) {
        CheckOwnerThread();
        FSettings.PassiveFTPMode = Value;
    }
    bool AllowCompression() const { return FSettings.AllowCompression; }
    void SetAllowCompression(bool Value) {
        CheckOwnerThread();
        FSettings.AllowCompression = Value;
    }
    const std::vector<std::string>& RequestHeader() const { return FSettings.RequestHeader; }
    void SetRequestHeader(const std::vector<std::string>& Value) {
        CheckOwnerThread();
        FSettings.RequestHeader = Value;
    }
    bool DoNotGetResourceInfo() const { return FSettings.DoNotGetResourceInfo; }
    void SetDoNotGetResourceInfo(bool Value) {
        CheckOwnerThread();
        FSettings.DoNotGetResourceInfo = Value;
    }
    const TclFtpProxySettings& FtpProxySettings() const { return FSettings.FtpProxySettings; }
    void SetFtpProxySettings(const TclFtpProxySettings& Value) {
        CheckOwnerThread();
        FSettings.FtpProxySettings.Assign(&Value);
    }
    const TclHttpProxySettings& HttpProxySettings() const { return FSettings.HttpProxySettings; }
    void SetHttpProxySettings(const TclHttpProxySettings& Value) {
        CheckOwnerThread();
        FSettings.HttpProxySettings.Assign(&Value);
    }

    // What the job covers, and the lock that guards the stream it shares with other workers.
    TCriticalSection* DataAccessor() const { return FDataAccessor; }
    void SetDataAccessor(TCriticalSection* Value) {
        CheckOwnerThread();
        FDataAccessor = Value;
    }
    int64_t BytesToProceed() const { return FBytesToProceed; }
    void SetBytesToProceed(int64_t Value) {
        CheckOwnerThread();
        FBytesToProceed = Value;
    }
    int64_t ResourcePos() const { return FResourcePos; }
    void SetResourcePos(int64_t Value) {
        CheckOwnerThread();
        FResourcePos = Value;
    }

    // The events run on the owner's thread, which sets them before Perform.
    void SetOnStatusChanged(TclOnStatusChanged Value) {
        CheckOwnerThread();
        FOnStatusChanged = std::move(Value);
    }
    void SetOnError(TclOnError Value) {
        CheckOwnerThread();
        FOnError = std::move(Value);
    }
    void SetOnGetResourceInfo(TclOnGetResourceInfo Value) {
        CheckOwnerThread();
        FOnGetResourceInfo = std::move(Value);
    }
    void SetOnUrlParsing(TclOnThreaderUrlParsing Value) {
        CheckOwnerThread();
        FOnUrlParsing = std::move(Value);
    }
    void SetOnDataItemProceed(TclOnDataItemProceed Value) {
        CheckOwnerThread();
        FOnDataItemProceed = std::move(Value);
    }
    void SetOnGetCertificate(TclGetCertificateEvent Value) {
        CheckOwnerThread();
        FOnGetCertificate = std::move(Value);
    }

  protected:
    // Debug builds check the thread of a call: what configures, starts and stops the worker
    // comes from the thread that created it (its owner, where the events run); the body's own
    // steps run on the worker's thread. Compiled out with NDEBUG.
    void CheckOwnerThread() const {
        assert(GetCurrentThreadId() == FOwnerThreadID &&
               "a worker is set up, started and stopped only from the thread that created it");
    }
    void CheckWorkerThread() const {
        assert(GetCurrentThreadId() == ThreadID() &&
               "this step of a worker runs on its own thread");
    }

    void Execute() override;
    void DoTerminate() override;

    virtual void GetHttpResourceInfo(TclConnectAction* AConnect);
    virtual void GetFtpResourceInfo(TclConnectAction* AConnect);
    // The scheme branches; the base ones only learn the facts.
    virtual void ProcessHttp(TclConnectAction* AConnect);
    virtual void ProcessFtp(TclConnectAction* AConnect);
    // One attempt.
    virtual void ProcessRequest();
    virtual void TerminateConnection();
    virtual int32_t AdjustTimeOut(int32_t AValue);

    void EnsureResourceInfo();
    void ObtainResourceInfo(TclConnectAction* AConnect);
    DWORD GetRequestFlags() const;
    void AddRequestHeaders(TclHttpOpenRequestAction* ARequest);
    void SendRequest(TclHttpOpenRequestAction* ARequest);
    void ReadResponseInfo(TclHttpOpenRequestAction* ARequest);
    void ReadResponseExtraInfo(TclHttpOpenRequestAction* ARequest);
    // A kept action stays with the connection for reuse; otherwise it is freed.
    template <class A>
    void ReleaseAction(A*& AAction) {
        if (FSettings.KeepConnection || AAction == nullptr) return;
        delete AAction;
        AAction = nullptr;
    }
    // A kept action of the connection that still holds its handle, or none. One whose handle an
    // abort took away is freed here, so that a new one replaces it.
    template <class A>
    A* TakeKeptAction() {
        A* action = Connection()->template GetActionByClass<A>();
        if (action != nullptr && action->hResource() == nullptr) {
            delete action;
            action = nullptr;
        }
        return action;
    }
    // Frees the connection's kept action of class A, if there is one.
    template <class A>
    void DropKeptAction() {
        delete Connection()->template GetActionByClass<A>();
    }
    // Status of the last response that CheckResponseStatus read; 0 when it could not be read.
    int32_t ResponseStatusCode() const { return FResponseStatusCode; }
    void LockData();
    void UnlockData();
    void AssignError(const std::string& AError, const std::string& AExtra, int32_t AErrorCode);
    void SetStatus(TclProcessStatus AStatus);
    // Runs a call on the owner's thread and waits for it; nothing is allocated on the way.
    template <class F>
    void Synchronize(F&& ACall) {
        FSynchronizer->Synchronize(TThreadMethod(ACall));
    }

    void DoStatusChanged();
    void DoError();
    void DoGetResourceInfo();
    void DoUrlParsing();
    void DoGetCertificate();
    void CallOnTerminate();

    TclUrlParser& Parser() const { return *FURLParser; }

    std::string FURL;
    TStream* FDataStream;
    std::string FLastError;
    int32_t FLastErrorCode = 0;
    TclThreaderSettings FSettings;
    std::vector<std::string> FResponseHeader;
    int32_t FTempErrorCode = 0;
    int64_t FBytesToProceed = -1;
    int64_t FResourcePos = 0;
    TclOnDataItemProceed FOnDataItemProceed;

  private:
    void ParseUrl();
    void HandleUrlParsing(URL_COMPONENTSA& URLComponents);
    void WaitBeforeRetry(int32_t AMilliseconds);
    std::string GetProxyString() const;
    void FreeSelfResourceInfo();

    // HTTP request machinery (clDCHttp.cpp).
    void SendRequestWithRetries(TclHttpOpenRequestAction* ARequest,
                                TclHttpSendRequestAction* ASend);
    bool HandleRequestError(TclHttpOpenRequestAction* ARequest, int32_t ACode);
    void ApplyCertificateFlags(TclHttpOpenRequestAction* ARequest);
    void ApplyClientCertificate(TclHttpOpenRequestAction* ARequest);
    void SetServerCredentials(TclHttpOpenRequestAction* ARequest);
    void SetProxyCredentials(TclHttpOpenRequestAction* ARequest);
    void CheckResponseStatus(TclHttpOpenRequestAction* ARequest);
    // Refuses an answer that redirects took from https to http, or away from HTTP.
    void CheckRedirectTarget(TclHttpOpenRequestAction* ARequest);
    void ReadResponseHeader(TclHttpOpenRequestAction* ARequest);

    std::unique_ptr<TclInternetConnection> FSelfConnection;
    std::mutex FSelfConnectionLock;
    TclInternetConnection* FConnection = nullptr;
    std::atomic<TclProcessStatus> FStatus{psUnknown};
    std::unique_ptr<TclUrlParser> FURLParser;
    TclOnStatusChanged FOnStatusChanged;
    TclOnError FOnError;
    TclOnGetResourceInfo FOnGetResourceInfo;
    TclOnThreaderUrlParsing FOnUrlParsing;
    URL_COMPONENTSA FUrlComponents{};
    TclGetCertificateEvent FOnGetCertificate;
    TclCertificate* FCertificate = nullptr;
    bool FCertificateHandled = false;
    std::unique_ptr<TclResourceInfo> FSelfResourceInfo;
    TCriticalSection* FDataAccessor = nullptr;
    HANDLE FSleepEvent;
    std::unique_ptr<TclThreadSynchronizer> FSynchronizer;
    // The thread that created the worker: its owner.
    DWORD FOwnerThreadID;
    TclResourceInfo* FResourceInfo = nullptr;
    // Status of the last response this worker checked; 0 when it could not be read.
    int32_t FResponseStatusCode = 0;
    std::atomic<bool> FPerformed{false};
};

class TclDownLoadThreader : public TclCustomThreader {
  public:
    // AIsGetResourceInfo: the worker only learns the facts; otherwise it downloads from
    // ResourcePos for BytesToProceed bytes (-1: the whole resource) into ADataStream (or only
    // reports the blocks when there is none).
    TclDownLoadThreader(const std::string& AURL, TStream* ADataStream, bool AIsGetResourceInfo);
    ~TclDownLoadThreader() override;

    bool IsGetResourceInfo() const { return FIsGetResourceInfo; }
    // Bytes received and written since the worker was created.
    int64_t TotalDownloaded() const { return FTotalDownloaded; }
    // How many bytes before ResourcePos the worker fetches first and compares with what the
    // stream already holds there, before it writes anything: a resumed segment so checks that
    // its saved part belongs to this resource. A difference fails the worker with
    // clErrorLocalFileDiffers.
    void SetVerifyBytes(int64_t Value) { FVerifyLeft = Value > 0 ? Value : 0; }
    // Moves the end of this worker's segment to APosition (a position in the resource), so that
    // another worker can fetch what lies beyond it. Any thread may ask, while the worker writes;
    // it is refused (false) before the worker has started to write its segment, when the worker
    // has already written past APosition, or when APosition is not before the current end.
    bool EndAt(int64_t APosition);
    // Lets the owner move the end from the start on, before the worker has written anything;
    // called by the owner before the worker runs.
    void AllowEndMoves() { FWrittenTo.store(FResourcePos); }
    // Moves the end to where the worker has written so far, so that it writes nothing more;
    // returns that position, or -1 when it has not started to write its segment.
    int64_t EndWhereWritten();

  protected:
    void ProcessHttp(TclConnectAction* AConnect) override;
    void ProcessFtp(TclConnectAction* AConnect) override;

  private:
    void RemoveContentHeaders();
    // The Range header of this segment's rest, with If-Range so that a changed resource
    // answers with its whole new version, which the check below then refuses.
    void AddRangeHeader(TclHttpOpenRequestAction* ARequest);
    // Checks that the answer belongs to the version the facts describe (validators, total
    // size) and to the range asked for. True when the body starts at the resource's first byte
    // although a later start was asked for (a server without ranges sending it all again), so
    // the bytes before it are read past.
    bool CheckRangeResponse(TclHttpOpenRequestAction* ARequest);
    // Raises the error that a segment's answer ended before the segment did, unless the
    // answer was a part that the server cut short by itself and that brought bytes: then the
    // rest is asked for again at once (true).
    bool ContinueAfterShortAnswer(int64_t ABytesBefore);
    // Whether the next request is answered by the resource's own version; see CheckRangeResponse.
    void CheckVersion(TclHttpOpenRequestAction* ARequest, const TclContentRange& ARange,
                      bool AIsPart);
    // ABodyFromFirstByte: the transfer delivers the resource from byte 0 whatever ResourcePos
    // says (FTP, or an HTTP server without ranges), so the bytes before ResourcePos are read
    // and dropped.
    void ReadResourceData(TclInternetResourceAction* AResource, bool ABodyFromFirstByte);
    bool SegmentComplete() const;
    // Compares the block just read with the stream's bytes at APosition.
    void CompareWithFile(int64_t APosition);
    void DoDataItemProceed();

    bool FIsGetResourceInfo;
    std::unique_ptr<char[]> FDataProceed;
    int32_t FDataProceedSize = 0;
    int64_t FTotalDownloaded = 0;
    // First byte asked for in the Range header of the current request; -1 for none.
    int64_t FRangeStart = -1;
    // One past the last byte the current answer's Content-Range announced; -1 when the answer
    // is not a part.
    int64_t FAnswerEnd = -1;
    // Bytes before FResourcePos still to be compared with the stream.
    int64_t FVerifyLeft = 0;
    // Shared with the owner under the item's data lock: the position up to which this worker
    // has written (-1 before it starts to write its segment), and the end the owner has moved
    // the segment to (-1: the planned end). The worker applies a moved end before each write.
    std::atomic<int64_t> FWrittenTo{-1};
    std::atomic<int64_t> FMovedEnd{-1};
    // Takes the end the owner has set into FBytesToProceed; called with the data lock held.
    void ApplyMovedEnd();
};

class TclDeleteThreader : public TclCustomThreader {
  public:
    explicit TclDeleteThreader(const std::string& AURL);

  protected:
    void ProcessHttp(TclConnectAction* AConnect) override;
    void ProcessFtp(TclConnectAction* AConnect) override;
};
