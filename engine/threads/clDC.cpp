/*
 * Holds the date, proxy and Base64 helpers, and the worker that fetches facts about a remote file.
 * Perform starts the worker thread. Execute parses the URL once, then calls ProcessRequest with
 * retries, which opens or reuses a session and a connection and hands FTP or HTTP work to
 * ProcessFtp or ProcessHttp. The worker reports status, errors, URL edits and resource facts
 * through Synchronize, so every event handler runs on the owner's thread. The connection and the
 * resource record are either given by the owner or created and owned by the worker itself.
 */
#include "engine/threads/clDC.h"

#include <cctype>
#include <ctime>
#include <utility>

#include "engine/inet/clWinInet.h"
#include "platform/AnsiText.h"
#include "platform/DateTime.h"
#include "platform/LastError.h"
#include "platform/Messages.h"
#include "platform/TextUtils.h"

namespace {

// Days from 1899-12-30 to 1970-01-01.
constexpr double UnixEpochDays = 25569.0;
// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr int64_t FileTimeUnixEpoch = 116444736000000000LL;

// A UTC moment (seconds and milliseconds since 1970) as a local date-time; 0 when it cannot be
// converted.
TDateTime UtcToLocalDateTime(int64_t seconds, int milliseconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    // When the local calendar cannot be worked out, the result is 0 rather than a wrong date.
    if (!LocalTimeOf(t, local)) return 0;
    // The local calendar fields read as UTC: the moment shifted by the local offset.
    const double localSeconds = static_cast<double>(UtcTimeOf(local));
    // Days since 1899-12-30. In a zone two hours ahead of UTC, 0 seconds gives local 02:00 on
    // 1970-01-01, read back as 7200, so the result is 25569 + 7200/86400 ≈ 25569.083.
    return UnixEpochDays + (localSeconds + milliseconds / 1000.0) / 86400.0;
}

// A FILETIME counts 100-nanosecond ticks since 1601 in UTC; it is split into whole seconds and
// milliseconds since 1970 before conversion.
TDateTime FileTimeToLocalDateTime(const FILETIME& AFileTime) {
    const int64_t ticks = (static_cast<int64_t>(AFileTime.dwHighDateTime) << 32) |
                          static_cast<int64_t>(AFileTime.dwLowDateTime);
    // A zero or negative tick count marks an unset time and gives 0.
    if (ticks <= 0) return 0;
    const int64_t sinceUnix = ticks - FileTimeUnixEpoch;
    int64_t seconds = sinceUnix / 10000000;
    int64_t rest = sinceUnix % 10000000;
    // Moves the remainder toward negative infinity, so moments before 1970 still get a remainder
    // from 0 to 9999999: for a tick difference of -5000000, division gives 0 and -5000000, which
    // this turns into -1 second plus 500 milliseconds.
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    return UtcToLocalDateTime(seconds, static_cast<int>(rest / 10000));
}

}  // namespace

// Shared with the HTTP machinery: a SYSTEMTIME in UTC as a local date-time, 0 when invalid.
TDateTime clSystemTimeToLocalDateTime(const SYSTEMTIME& ATime) {
    // Fields out of range return 0 before any conversion.
    if (ATime.wYear < 1601 || ATime.wMonth < 1 || ATime.wMonth > 12 || ATime.wDay < 1 ||
        ATime.wDay > 31 || ATime.wHour > 23 || ATime.wMinute > 59 || ATime.wSecond > 59 ||
        ATime.wMilliseconds > 999)
        return 0;
    std::tm utc{};
    // tm counts years from 1900 and months from 0.
    utc.tm_year = ATime.wYear - 1900;
    utc.tm_mon = ATime.wMonth - 1;
    utc.tm_mday = ATime.wDay;
    utc.tm_hour = ATime.wHour;
    utc.tm_min = ATime.wMinute;
    utc.tm_sec = ATime.wSecond;
    return UtcToLocalDateTime(static_cast<int64_t>(UtcTimeOf(utc)), ATime.wMilliseconds);
}

std::string BuildProxyString(const std::string& AScheme, const std::string& AServer,
                             int32_t APort) {
    // An empty server gives an empty text, and ProcessRequest then opens the session with the
    // preconfigured access type.
    if (AServer.empty()) return {};
    const std::string lower = LowerCase(AServer);
    std::string server = AServer;
    if (lower.rfind("http", 0) != 0 && lower.rfind("ftp", 0) != 0)
        server = AScheme + "://" + server;
    return AScheme + "=" + server + ":" + std::to_string(APort);
}

// Standard Base64 with "=" padding: "Ma" has bits 010011 010110 000100, so it gives "TWE=".
std::string EncodeBase64(const std::string& AData) {
    static const char Alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((AData.size() + 2) / 3 * 4);
    size_t i = 0;
    // Encodes whole three-byte groups; the one or two leftover bytes are handled below with two or
    // one padding characters.
    for (; i + 2 < AData.size(); i += 3) {
        const uint32_t v = (static_cast<uint8_t>(AData[i]) << 16) |
                           (static_cast<uint8_t>(AData[i + 1]) << 8) |
                           static_cast<uint8_t>(AData[i + 2]);
        out += Alphabet[(v >> 18) & 63];
        out += Alphabet[(v >> 12) & 63];
        out += Alphabet[(v >> 6) & 63];
        out += Alphabet[v & 63];
    }
    if (i + 1 == AData.size()) {
        const uint32_t v = static_cast<uint8_t>(AData[i]) << 16;
        out += Alphabet[(v >> 18) & 63];
        out += Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == AData.size()) {
        const uint32_t v =
            (static_cast<uint8_t>(AData[i]) << 16) | (static_cast<uint8_t>(AData[i + 1]) << 8);
        out += Alphabet[(v >> 18) & 63];
        out += Alphabet[(v >> 12) & 63];
        out += Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// ---- construction ------------------------------------------------------------------------------

TclCustomThreader::TclCustomThreader(const std::string& AURL, TStream* ADataStream)
    : FURL(AURL),
      FDataStream(ADataStream),
      FURLParser(std::make_unique<TclUrlParser>()),
      FSleepEvent(CreateEvent(nullptr, FALSE, FALSE, nullptr)),
      FSynchronizer(std::make_unique<TclThreadSynchronizer>()),
      FOwnerThreadID(GetCurrentThreadId()) {
    // Routes the parser's callback into this worker, so a handler set on the worker can edit the
    // URL components.
    FURLParser->SetOnUrlParsing(
        [this](TclUrlParser*, URL_COMPONENTSA& URLComponents) { HandleUrlParsing(URLComponents); });
}

TclCustomThreader::~TclCustomThreader() {
    FSelfResourceInfo.reset();
    FURLParser.reset();
    // Closes the own session and ends its action thread.
    FSelfConnection.reset();
    CloseHandle(FSleepEvent);
    FSynchronizer.reset();
}

// ---- owner's side ------------------------------------------------------------------------------

void TclCustomThreader::Perform() {
    // Set before Start, so Wait knows there is a thread to wait for.
    CheckOwnerThread();
    FPerformed.store(true);
    Start();
}

void TclCustomThreader::Stop() {
    CheckOwnerThread();
    Terminate();
    // Wakes a pause between retries at once, and terminating the connection then cuts short an
    // action still running.
    SetEvent(FSleepEvent);
    TerminateConnection();
}

void TclCustomThreader::Wait() {
    // Before Perform there is no thread to wait for, so the call returns at once.
    if (!FPerformed.load()) return;
    HANDLE handle = EndHandle();
    // Read now: the worker may free itself while we wait.
    WaitForEnd(handle, GetCurrentThreadId() == FSynchronizer->SyncBaseThreadID());
    CloseHandle(handle);
}

// A duplicate of the thread's handle, owned by the caller; it stays null when duplication fails.
HANDLE TclCustomThreader::EndHandle() const {
    HANDLE handle = nullptr;
    DuplicateHandle(GetCurrentProcess(), Handle(), GetCurrentProcess(), &handle, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    return handle;
}

void TclCustomThreader::WaitForEnd(HANDLE AEndHandle, bool AOnOwnerThread) {
    // On the owner's thread, a message sent to it wakes the wait, every queued message is
    // dispatched, and the wait resumes; any other result, including the thread's end, ends the
    // loop.
    if (AOnOwnerThread) {
        while (MsgWaitForMultipleObjects(1, &AEndHandle, FALSE, INFINITE, QS_SENDMESSAGE) ==
               WAIT_OBJECT_0 + 1) {
            MSG msg;
            while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
        }
    } else {
        WaitForSingleObject(AEndHandle, INFINITE);
    }
}

// A non-positive BatchSize or a negative ReconnectAfter keeps the previous value: with BatchSize 8
// and ReconnectAfter 1000, a new value of 0 and -1 leaves both at 8 and 1000.
void TclCustomThreader::SetSettings(const TclThreaderSettings& Value) {
    CheckOwnerThread();
    const int32_t batchSize = FSettings.BatchSize;
    const int32_t reconnectAfter = FSettings.ReconnectAfter;
    FSettings = Value;
    if (FSettings.BatchSize <= 0) FSettings.BatchSize = batchSize;
    if (FSettings.ReconnectAfter < 0) FSettings.ReconnectAfter = reconnectAfter;
    SetPriority(FSettings.Priority);
}

// Uses the owner's connection when one was set; otherwise creates and keeps the worker's own one
// the first time it is asked for.
TclInternetConnection* TclCustomThreader::Connection() {
    if (FConnection != nullptr) return FConnection;
    // Both the worker (its first attempt) and the owner (Stop) may come first.
    std::lock_guard<std::mutex> guard(FSelfConnectionLock);
    if (!FSelfConnection) FSelfConnection = std::make_unique<TclInternetConnection>();
    return FSelfConnection.get();
}

void TclCustomThreader::SetConnection(TclInternetConnection* Value) {
    CheckOwnerThread();
    std::lock_guard<std::mutex> guard(FSelfConnectionLock);
    FConnection = Value;
    // The own connection, if any, is freed as soon as the owner sets one, and is created again
    // only when no connection has been set.
    FSelfConnection.reset();
}

TclResourceInfo* TclCustomThreader::ResourceInfo() const {
    return FResourceInfo != nullptr ? FResourceInfo : FSelfResourceInfo.get();
}

void TclCustomThreader::SetResourceInfo(TclResourceInfo* Value) {
    CheckOwnerThread();
    // Setting the record already in use does nothing; otherwise the worker's own record is freed,
    // and a null value leaves no record until EnsureResourceInfo makes one.
    if (Value == ResourceInfo()) return;
    FSelfResourceInfo.reset();
    FResourceInfo = Value;
}

// ---- thread body -------------------------------------------------------------------------------

void TclCustomThreader::Execute() {
    // TryCount bounds the attempts: with 3, up to three attempts with a pause between them; with 0
    // or less, one attempt, because the count drops below 1 after the first failure.
    CheckWorkerThread();
    FResponseHeader.clear();
    int32_t attemptsLeft = FSettings.TryCount;
    FTempErrorCode = 0;
    try {
        SetStatus(psProcess);
        ParseUrl();
        for (;;) {
            try {
                ProcessRequest();
                break;
            } catch (const EclInternetError& e) {
                FTempErrorCode = e.ErrorCode();
                // A mend of the plain retry loop: what no retry can clear ends the worker at
                // once, with its reason, instead of after every pause.
                if (--attemptsLeft < 1 || IsFinalInternetError(e.ErrorCode())) throw;
            }
            // The pause ends early when Stop sets the sleep event.
            WaitBeforeRetry(AdjustTimeOut(FSettings.ReconnectAfter));
        }
        // A stop is reported before errors, so a stopped worker never ends as psErrors or
        // psSuccess.
        if (Terminated())
            SetStatus(psTerminated);
        else if (!FLastError.empty())
            SetStatus(psErrors);
        else
            SetStatus(psSuccess);
    } catch (const EclInternetError& e) {
        // AssignError records nothing once the worker is terminated, yet the status still becomes
        // psFailed.
        AssignError(e.Message(), "", e.ErrorCode());
        SetStatus(psFailed);
    } catch (const std::exception& e) {
        // Not an internet error (a local file fault, a handler's own error): no retry.
        AssignError(e.what(), "", 0);
        SetStatus(psFailed);
    }
}

void TclCustomThreader::DoTerminate() {
    // Calls the terminate handler on the owner's thread, and only when one is set.
    if (OnTerminate()) Synchronize([this] { CallOnTerminate(); });
}

void TclCustomThreader::WaitBeforeRetry(int32_t AMilliseconds) {
    // A negative time waits until Stop sets the event.
    WaitForSingleObject(FSleepEvent,
                        AMilliseconds < 0 ? INFINITE : static_cast<DWORD>(AMilliseconds));
}

int32_t TclCustomThreader::AdjustTimeOut(int32_t AValue) {
    // Returns the value unchanged; every time-out and retry pause passes through here.
    return AValue;
}

void TclCustomThreader::ParseUrl() {
    // Parses only once, so later retries reuse the parsed URL and the handler is not called again.
    if (!FURLParser->AbsoluteUri().empty()) return;
    std::string url = FURLParser->Parse(FURL);
    // The parser leaves the splitter's error as the thread's last error, and the exception is
    // built from it.
    if (url.empty()) throw EclInternetError::CreateByLastError();
    FURL = url;
}

// Copies the components into a field, runs the handler on the owner's thread, and copies the
// result back to the parser; the text pointers still point into the parser's own buffers.
void TclCustomThreader::HandleUrlParsing(URL_COMPONENTSA& URLComponents) {
    FUrlComponents = URLComponents;
    Synchronize([this] { DoUrlParsing(); });
    URLComponents = FUrlComponents;
}

void TclCustomThreader::ProcessRequest() {
    // A session kept from an earlier attempt is reused; a new one is opened only when none was
    // kept.
    TclInternetOpenAction* open = TakeKeptAction<TclInternetOpenAction>();
    TclConnectAction* connect = nullptr;
    if (open == nullptr && FSettings.KeepConnection) {
        // A kept session is gone only when an abort (a time-out or a stop) closed it, and with
        // it every handle opened inside it: nothing kept from it can serve the next attempt.
        DropKeptAction<TclConnectAction>();
        DropKeptAction<TclHttpOpenRequestAction>();
        DropKeptAction<TclFtpOpenFileAction>();
    }
    try {
        if (open == nullptr) {
            const std::string proxy = GetProxyString();
            open = new TclInternetOpenAction(
                Connection(), FSettings.InternetAgent,
                proxy.empty() ? INTERNET_OPEN_TYPE_PRECONFIG : INTERNET_OPEN_TYPE_PROXY, proxy,
                FSettings.ProxyBypass, 0);
            // -1 passes no time-out to the open action.
            open->FireAction(-1);
        }
        if (!Terminated()) {
            connect = TakeKeptAction<TclConnectAction>();
            if (connect == nullptr) {
                // Only FTP sends the user name and password from the URL and may ask for passive
                // mode.
                const bool ftp = Parser().UrlType() == utFTP;
                connect = new TclConnectAction(
                    Connection(), open->hResource(), Parser().Host(),
                    static_cast<INTERNET_PORT>(Parser().Port()), ftp ? Parser().UserName() : "",
                    ftp ? Parser().Password() : "",
                    ftp ? INTERNET_SERVICE_FTP : INTERNET_SERVICE_HTTP,
                    ftp && FSettings.PassiveFTPMode ? INTERNET_FLAG_PASSIVE : 0);
                connect->FireAction(AdjustTimeOut(FSettings.TimeOut));
            }
            if (!Terminated()) {
                switch (Parser().UrlType()) {
                    case utFTP:
                        ProcessFtp(connect);
                        break;
                    case utHTTP:
                    case utHTTPS:
                        ProcessHttp(connect);
                        break;
                    default:
                        // Nothing could be fetched: never an empty success.
                        throw EclInternetError(
                            GetInternetErrorText(ERROR_INTERNET_UNRECOGNIZED_SCHEME),
                            static_cast<int32_t>(ERROR_INTERNET_UNRECOGNIZED_SCHEME));
                }
            }
        }
    } catch (...) {
        // Releases the actions on failure in the same order as on success, connection before
        // session, then raises the error again.
        ReleaseAction(connect);
        ReleaseAction(open);
        throw;
    }
    ReleaseAction(connect);
    ReleaseAction(open);
}

std::string TclCustomThreader::GetProxyString() const {
    // HTTPS uses the HTTP proxy settings under its own scheme name.
    switch (Parser().UrlType()) {
        case utFTP:
            return BuildProxyString("ftp", FSettings.FtpProxySettings.Server(),
                                    FSettings.FtpProxySettings.Port());
        case utHTTP:
            return BuildProxyString("http", FSettings.HttpProxySettings.Server(),
                                    FSettings.HttpProxySettings.Port());
        case utHTTPS:
            return BuildProxyString("https", FSettings.HttpProxySettings.Server(),
                                    FSettings.HttpProxySettings.Port());
        default:
            return {};
    }
}

void TclCustomThreader::TerminateConnection() {
    // When no connection exists yet, this creates the worker's own one, so a Stop before the first
    // attempt still has a connection to terminate.
    Connection()->Terminate();
}

// ---- resource facts ----------------------------------------------------------------------------

void TclCustomThreader::FreeSelfResourceInfo() {
    FSelfResourceInfo.reset();
}

void TclCustomThreader::EnsureResourceInfo() {
    // Creates the worker's own record only when none is in use, and sets its name from the URL
    // path every time.
    if (ResourceInfo() == nullptr) FSelfResourceInfo = std::make_unique<TclResourceInfo>();
    ResourceInfo()->SetName(Parser().Urlpath());
}

void TclCustomThreader::ObtainResourceInfo(TclConnectAction* AConnect) {
    if (Terminated()) return;
    FreeSelfResourceInfo();
    // With fetching turned off, only the name is set and no handler is called.
    if (FSettings.DoNotGetResourceInfo) {
        EnsureResourceInfo();
        return;
    }
    // A record given by the owner is never filled here and raises no event.
    if (FResourceInfo != nullptr) return;
    if (Parser().UrlType() == utFTP)
        GetFtpResourceInfo(AConnect);
    else if (Parser().UrlType() == utHTTP || Parser().UrlType() == utHTTPS)
        GetHttpResourceInfo(AConnect);
    if (!Terminated()) Synchronize([this] { DoGetResourceInfo(); });
}

void TclCustomThreader::ProcessHttp(TclConnectAction* AConnect) {
    ObtainResourceInfo(AConnect);
}

void TclCustomThreader::ProcessFtp(TclConnectAction* AConnect) {
    ObtainResourceInfo(AConnect);
}

void TclCustomThreader::GetFtpResourceInfo(TclConnectAction* AConnect) {
    if (FResourceInfo != nullptr) return;
    // The file is opened only to read its size and is released before the listing that gives the
    // date.
    TclFtpOpenFileAction* file = TakeKeptAction<TclFtpOpenFileAction>();
    try {
        if (file == nullptr) {
            file = new TclFtpOpenFileAction(Connection(), AConnect->Internet(),
                                            AConnect->hResource(), Parser().Urlpath(), GENERIC_READ,
                                            FTP_TRANSFER_TYPE_BINARY);
            file->FireAction(AdjustTimeOut(FSettings.TimeOut));
        }
        if (!Terminated()) {
            TclFtpGetFileSizeAction size(Connection(), file->Internet(), file->hResource());
            size.FireAction(AdjustTimeOut(FSettings.TimeOut));
            EnsureResourceInfo();
            ResourceInfo()->SetSize(size.FileSize());
        }
    } catch (...) {
        ReleaseAction(file);
        throw;
    }
    ReleaseAction(file);
    if (Terminated()) return;
    try {
        TclFtpFindFirstFileAction find(Connection(), AConnect->Internet(), AConnect->hResource(),
                                       Parser().Urlpath(), INTERNET_FLAG_RELOAD);
        find.FireAction(AdjustTimeOut(FSettings.TimeOut));
        EnsureResourceInfo();
        const TDateTime date = FileTimeToLocalDateTime(find.lpFindFileData().ftLastWriteTime);
        // Only a converted date above 0 is stored, so an unset time leaves the record's date as it
        // was.
        if (date > 0) ResourceInfo()->SetDate(date);
    } catch (const EclInternetError&) {
        // A server that cannot list the file leaves the date as it was.
    }
}

// ---- shared helpers ----------------------------------------------------------------------------

void TclCustomThreader::LockData() {
    // Without a data accessor, locking and unlocking do nothing.
    if (FDataAccessor != nullptr) FDataAccessor->Enter();
}

void TclCustomThreader::UnlockData() {
    if (FDataAccessor != nullptr) FDataAccessor->Leave();
}

void TclCustomThreader::AssignError(const std::string& AError, const std::string& AExtra,
                                    int32_t AErrorCode) {
    CheckWorkerThread();
    // A stopped worker records no error.
    if (Terminated()) return;
    FLastError = AError;
    FLastErrorCode = AErrorCode;
    // An empty message takes its code and text from the thread's last error instead of AErrorCode.
    if (FLastError.empty()) {
        FLastErrorCode = static_cast<int32_t>(GetLastError());
        FLastError = GetInternetErrorText(FLastErrorCode);
    }
    // Extra text is added after ": ", for example "Cannot connect: host".
    if (!AExtra.empty()) FLastError += ": " + AExtra;
    Synchronize([this] { DoError(); });
}

void TclCustomThreader::SetStatus(TclProcessStatus AStatus) {
    CheckWorkerThread();
    // Setting the status it already has raises no event.
    if (FStatus.load() == AStatus) return;
    FStatus.store(AStatus);
    Synchronize([this] { DoStatusChanged(); });
}

// ---- events (on the owner's thread) ------------------------------------------------------------

void TclCustomThreader::DoStatusChanged() {
    if (FOnStatusChanged) FOnStatusChanged(this, FStatus.load());
}

void TclCustomThreader::DoError() {
    if (FOnError) FOnError(this, FLastError, FLastErrorCode);
}

void TclCustomThreader::DoGetResourceInfo() {
    if (FOnGetResourceInfo) FOnGetResourceInfo(this, ResourceInfo());
}

void TclCustomThreader::DoUrlParsing() {
    if (FOnUrlParsing) FOnUrlParsing(this, FUrlComponents);
}

void TclCustomThreader::DoGetCertificate() {
    // The list exists only for the handler's call and is freed, with every certificate it holds,
    // when the method returns.
    TclCertificateList extraCerts;
    if (FOnGetCertificate) FOnGetCertificate(this, FCertificate, extraCerts, FCertificateHandled);
}

// Tested again because the handler may have been cleared between scheduling and running on the
// owner's thread.
void TclCustomThreader::CallOnTerminate() {
    if (OnTerminate()) OnTerminate()(this);
}
