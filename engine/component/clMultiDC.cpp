/*
 * Holds a control's shared download settings and stores them as named text properties, in a string
 * or in the registry. It also reads and writes the client library's cookies, lists FTP folders and
 * drives items through worker threads. An item's run starts one worker for the plan's first
 * segment; workers report through handlers that update the segment plan, the errors and the status
 * and forward each event to the control. The control's busy count rises with BeginBusy and falls
 * with EndBusy when an item completes. A worker that ends without failing may start a replacement
 * on another failed segment, which keeps the run going.
 */
#include "engine/component/clMultiDC.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <ctime>

#include "engine/component/clHttpRequest.h"
#include "engine/inet/clUriUtils.h"
#include "engine/inet/clWinInet.h"
#include "platform/AnsiText.h"
#include "platform/Registry.h"

namespace {

// Up to ten workers of one item may talk to one server at once.
constexpr DWORD MinConnectionsPerServer = 10;

// A name's index is the stored value of its enumeration, so these lists must keep the
// enumerations' order. WriteProperties indexes them, and ReadProperty maps a name back to its
// index.
constexpr const char* AuthenticationNames[] = {"atBasic", "atAutoDetect"};
constexpr const char* FtpProxyTypeNames[] = {"ptNone",        "ptUserSite", "ptSite",
                                             "ptOpen",        "ptUserPass", "ptTransparent",
                                             "ptCustomProxy", "ptAccount"};

// Searches the names in order. An unknown text, including one in a different case, throws
// EConvertError, which LoadProperties skips.
template <size_t N>
int EnumFromName(const char* const (&ANames)[N], const std::string& AText) {
    for (size_t i = 0; i < N; ++i)
        if (AText == ANames[i]) return static_cast<int>(i);
    throw EConvertError("'" + AText + "' is not a valid enumeration value");
}

// Converts a zero-terminated UTF-16 string to UTF-8. A high surrogate followed by a low one forms
// one code point: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four
// bytes. A surrogate without its partner is encoded on its own as three bytes.
std::string Utf16ToUtf8(const WCHAR* AText) {
    std::string result;
    for (size_t i = 0; AText[i] != 0; ++i) {
        uint32_t code = AText[i];
        if (code >= 0xD800 && code < 0xDC00 && AText[i + 1] >= 0xDC00 && AText[i + 1] < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (AText[i + 1] - 0xDC00);
            ++i;
        }
        // Uses one to four bytes by range: below 0x80 one, below 0x800 two, below 0x10000 three,
        // else four. For example, 0xE9 becomes 0xC3 0xA9.
        if (code < 0x80) {
            result += static_cast<char>(code);
        } else if (code < 0x800) {
            result += static_cast<char>(0xC0 | (code >> 6));
            result += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            result += static_cast<char>(0xE0 | (code >> 12));
            result += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            result += static_cast<char>(0xF0 | (code >> 18));
            result += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            result += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return result;
}

// An MS-DOS style listing line: date, time, "<DIR>" or the size, name.
std::string FormatDirLine(const WIN32_FIND_DATAW& AData) {
    // The two halves form the 64-bit count of 100 ns steps. Dividing by ten million gives seconds,
    // and the subtraction moves the count from 1601 to the 1970 start of time_t.
    const uint64_t ticks = (static_cast<uint64_t>(AData.ftLastWriteTime.dwHighDateTime) << 32) |
                           AData.ftLastWriteTime.dwLowDateTime;
    // File times count 100 ns steps from 1601-01-01 UTC.
    const time_t seconds = static_cast<time_t>(ticks / 10000000ULL) - 11644473600LL;
    std::tm local{};
    // The stamp is in local time: month, day and two-digit year, two spaces, then the 12-hour time
    // with AM or PM.
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%m-%d-%y  %I:%M%p", &local);
    char line[64];
    // Directories show <DIR> in place of the size. Files show nFileSizeLow right-aligned in 20
    // places. The name follows the padding.
    if ((AData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        std::snprintf(line, sizeof line, "%s       <DIR>          ", stamp);
    else
        std::snprintf(line, sizeof line, "%s %20u ", stamp,
                      static_cast<unsigned>(AData.nFileSizeLow));
    return line + Utf16ToUtf8(AData.cFileName);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void TclErrorList::AddError(const std::string& AError, int32_t AErrorCode) {
    // Messages are kept in arrival order with their codes, duplicates included.
    FList.emplace_back(AError, AErrorCode);
}

std::string TclErrorList::Text() const {
    // Each message ends with CR LF and the codes are left out; an empty list gives an empty
    // string.
    std::string text;
    for (const auto& entry : FList) text += entry.first + "\r\n";
    return text;
}

// ---------------------------------------------------------------------------------------------

TclCustomInternetControl::TclCustomInternetControl()
    : FInternetAgent(DefaultInternetAgent),
      FFtpProxySettings(std::make_unique<TclFtpProxySettings>()),
      FHttpProxySettings(std::make_unique<TclHttpProxySettings>()),
      FOwnerThreadID(GetCurrentThreadId()) {}

TclCustomInternetControl::~TclCustomInternetControl() {
    // Unregisters, so that the connection will not call back into a control that is gone.
    if (FConnection != nullptr) FConnection->RemoveFreeNotification(this);
}

void TclCustomInternetControl::SetConnection(TclInternetConnection* Value) {
    // Registration moves from the old connection to the new one. The callback clears the pointer
    // if the connection is freed first, so the control never keeps a freed connection.
    if (Value == FConnection) return;
    if (FConnection != nullptr) FConnection->RemoveFreeNotification(this);
    FConnection = Value;
    if (FConnection != nullptr)
        FConnection->FreeNotification(this, [this] { FConnection = nullptr; });
}

void TclCustomInternetControl::CheckOwnerThread() const {
    // This is an assertion only, so it checks nothing in builds with NDEBUG.
    assert(GetCurrentThreadId() == FOwnerThreadID &&
           "a download control is used only from the thread that created it");
}

void TclCustomInternetControl::SetTryCount(int32_t Value) {
    // Zero and negative values are ignored; the three setters that follow keep the same rule.
    if (Value > 0) FTryCount = Value;
}

void TclCustomInternetControl::SetBatchSize(int32_t Value) {
    if (Value > 0) FBatchSize = Value;
}

void TclCustomInternetControl::SetTimeOut(int32_t Value) {
    if (Value > 0) FTimeOut = Value;
}

void TclCustomInternetControl::SetReconnectAfter(int32_t Value) {
    if (Value > 0) FReconnectAfter = Value;
}

void TclCustomInternetControl::SetMinResourceSize(int64_t Value) {
    // Zero is accepted for both sizes; negative values are ignored.
    if (Value >= 0) FMinResourceSize = Value;
}

void TclCustomInternetControl::SetMaxResourceSize(int64_t Value) {
    if (Value >= 0) FMaxResourceSize = Value;
}

void TclCustomInternetControl::SetDefaultChar(char16_t Value) {
    // Values below 32, the control characters, are ignored.
    if (Value >= 32) FDefaultChar = Value;
}

// Default hooks: every item may start and process, and stopping or completing an item needs
// nothing from the control.
bool TclCustomInternetControl::CanStartItem(TclInternetItem*, bool, bool) {
    return true;
}

void TclCustomInternetControl::StopItem(TclInternetItem*) {}

bool TclCustomInternetControl::CanProcess(TclInternetItem*) {
    return true;
}

void TclCustomInternetControl::ItemCompleted(TclInternetItem*) {}

// Observers of item changes are not used in this system; these hooks stay for controls that
// add their own.
void TclCustomInternetControl::ItemRemoved(TclInternetItem*) {}

// These event hooks do nothing here. Items call them for each plan change, status change and data
// block.
void TclCustomInternetControl::DoResourceStateChanged(TclInternetItem*) {}

void TclCustomInternetControl::DoStatusChanged(TclInternetItem*, TclProcessStatus) {}

void TclCustomInternetControl::DoDataItemProceed(TclInternetItem*, TclResourceInfo*,
                                                 TclResourceStateItem*, const char*, int32_t) {}

void TclCustomInternetControl::BeginBusy() {
    // Only the step from 0 to 1 raises the busy event. Two items starting give one event, and the
    // next one comes only after both have ended.
    if (FIsBusyCount++ == 0) DoIsBusyChanged();
}

void TclCustomInternetControl::EndBusy() {
    // The count never drops below 0, and only the step from 1 to 0 raises the event. An extra
    // EndBusy at 0 does nothing.
    const int32_t old = FIsBusyCount;
    FIsBusyCount = std::max(0, FIsBusyCount - 1);
    if (old == 1) DoIsBusyChanged();
}

void TclCustomInternetControl::DoIsBusyChanged() {
    // The handler is optional.
    if (FOnIsBusyChanged) FOnIsBusyChanged(this);
}

void TclCustomInternetControl::Loaded() {
    // Items skip their Changed calls while loading, so this single call with no item follows all
    // of them.
    FLoading = false;
    DoChanged(nullptr);
}

void TclCustomInternetControl::Notification(const void* AComponent) {
    // Receives any component the control registered with. The pointer is compared with the
    // connection, then passed on as a request builder unless the control is being destroyed.
    if (AComponent == nullptr) return;
    if (AComponent == FConnection) SetConnection(nullptr);
    if (!FDestroying) RemoveHttpRequest(static_cast<const TclHttpRequest*>(AComponent));
}

void TclCustomInternetControl::WriteProperties(TclPropertyList& AList) const {
    // Writes every property as a name and a text in a fixed order. Enumerations go by name, the
    // bypass lines as one text and booleans through BoolToPropertyText, so ReadProperty can take
    // each one back.
    AList.emplace_back("TryCount", std::to_string(FTryCount));
    AList.emplace_back("BatchSize", std::to_string(FBatchSize));
    AList.emplace_back("TimeOut", std::to_string(FTimeOut));
    AList.emplace_back("ReconnectAfter", std::to_string(FReconnectAfter));
    AList.emplace_back("MinResourceSize", std::to_string(FMinResourceSize));
    AList.emplace_back("MaxResourceSize", std::to_string(FMaxResourceSize));
    const TclHttpProxySettings& http = *FHttpProxySettings;
    AList.emplace_back("HttpProxySettings.AuthenticationType",
                       AuthenticationNames[http.AuthenticationType()]);
    AList.emplace_back("HttpProxySettings.UserName", http.UserName());
    AList.emplace_back("HttpProxySettings.Password", http.Password());
    AList.emplace_back("HttpProxySettings.Server", http.Server());
    AList.emplace_back("HttpProxySettings.Port", std::to_string(http.Port()));
    const TclFtpProxySettings& ftp = *FFtpProxySettings;
    AList.emplace_back("FtpProxySettings.ProxyType", FtpProxyTypeNames[ftp.ProxyType()]);
    AList.emplace_back("FtpProxySettings.UserName", ftp.UserName());
    AList.emplace_back("FtpProxySettings.Password", ftp.Password());
    AList.emplace_back("FtpProxySettings.Server", ftp.Server());
    AList.emplace_back("FtpProxySettings.Port", std::to_string(ftp.Port()));
    AList.emplace_back("ProxyBypass", LinesToPropertyText(FProxyBypass));
    AList.emplace_back("InternetAgent", FInternetAgent);
    AList.emplace_back("DefaultChar", std::to_string(static_cast<int>(FDefaultChar)));
    AList.emplace_back("PassiveFTPMode", BoolToPropertyText(FPassiveFTPMode));
    AList.emplace_back("DoNotGetResourceInfo", BoolToPropertyText(FDoNotGetResourceInfo));
    AList.emplace_back("UseInternetErrorDialog", BoolToPropertyText(FUseInternetErrorDialog));
}

bool TclCustomInternetControl::ReadProperty(const std::string& AName, const std::string& AValue) {
    // Numbers are read within the range of their type, and the setters then apply their own rules.
    // A TryCount of 0 therefore reads without error and is ignored.
    constexpr int64_t MaxInt32 = INT32_MAX;
    const auto int32 = [&] {
        return static_cast<int32_t>(PropertyTextToInt(AValue, INT32_MIN, MaxInt32));
    };
    if (AName == "TryCount")
        SetTryCount(int32());
    else if (AName == "BatchSize")
        SetBatchSize(int32());
    else if (AName == "TimeOut")
        SetTimeOut(int32());
    else if (AName == "ReconnectAfter")
        SetReconnectAfter(int32());
    else if (AName == "MinResourceSize")
        SetMinResourceSize(PropertyTextToInt(AValue, INT64_MIN, INT64_MAX));
    else if (AName == "MaxResourceSize")
        SetMaxResourceSize(PropertyTextToInt(AValue, INT64_MIN, INT64_MAX));
    else if (AName == "HttpProxySettings.AuthenticationType")
        FHttpProxySettings->SetAuthenticationType(
            static_cast<TclAuthenticationType>(EnumFromName(AuthenticationNames, AValue)));
    else if (AName == "HttpProxySettings.UserName")
        FHttpProxySettings->SetUserName(AValue);
    else if (AName == "HttpProxySettings.Password")
        FHttpProxySettings->SetPassword(AValue);
    else if (AName == "HttpProxySettings.Server")
        FHttpProxySettings->SetServer(AValue);
    else if (AName == "HttpProxySettings.Port")
        FHttpProxySettings->SetPort(int32());
    else if (AName == "FtpProxySettings.ProxyType")
        FFtpProxySettings->SetProxyType(
            static_cast<TclFtpProxyType>(EnumFromName(FtpProxyTypeNames, AValue)));
    else if (AName == "FtpProxySettings.UserName")
        FFtpProxySettings->SetUserName(AValue);
    else if (AName == "FtpProxySettings.Password")
        FFtpProxySettings->SetPassword(AValue);
    else if (AName == "FtpProxySettings.Server")
        FFtpProxySettings->SetServer(AValue);
    else if (AName == "FtpProxySettings.Port")
        FFtpProxySettings->SetPort(int32());
    else if (AName == "ProxyBypass")
        SetProxyBypass(PropertyTextToLines(AValue));
    else if (AName == "InternetAgent")
        SetInternetAgent(AValue);
    else if (AName == "DefaultChar")
        SetDefaultChar(static_cast<char16_t>(PropertyTextToInt(AValue, 0, 0xFFFF)));
    else if (AName == "PassiveFTPMode")
        SetPassiveFTPMode(PropertyTextToBool(AValue));
    else if (AName == "DoNotGetResourceInfo")
        SetDoNotGetResourceInfo(PropertyTextToBool(AValue));
    else if (AName == "UseInternetErrorDialog")
        SetUseInternetErrorDialog(PropertyTextToBool(AValue));
    else
        return false;
    // Returns true for a known name and false for any other, so callers can handle further names.
    // A failed conversion throws instead.
    return true;
}

std::string TclCustomInternetControl::SaveProperties() const {
    // The class name is written into the text along with the list.
    TclPropertyList list;
    WriteProperties(list);
    return WritePropertyText(ClassName(), list);
}

void TclCustomInternetControl::LoadProperties(const std::string& AText) {
    // BeginLoading keeps items from reacting to each property, and Loaded ends it and raises one
    // change. A text that cannot be parsed throws before loading begins.
    CheckOwnerThread();
    const TclPropertyList list = ReadPropertyText(AText);
    BeginLoading();
    for (const auto& [name, value] : list) {
        try {
            ReadProperty(name, value);
        } catch (const EConvertError&) {
            // A value that does not convert leaves that property as it was; the others load.
        }
    }
    Loaded();
}

void TclCustomInternetControl::ReadRegistry(const std::string& APath) {
    // Reads the Data value under HKEY_CURRENT_USER; a missing key or an empty value leaves the
    // settings unchanged. On any exception, Loaded ends a load that had begun, so the control does
    // not stay in the loading state.
    try {
        TRegistry registry;
        registry.SetRootKey(HKEY_CURRENT_USER);
        if (!registry.OpenKey(APath, false) || registry.GetDataSize("Data") <= 0) return;
        const std::vector<uint8_t> data = registry.ReadBinaryData("Data");
        LoadProperties(std::string(data.begin(), data.end()));
    } catch (const Exception&) {
        // A stored value that cannot be read or loaded is ignored: the settings stay.
        if (Loading()) Loaded();
    }
}

void TclCustomInternetControl::WriteRegistry(const std::string& APath) {
    // Creates the key when needed and stores the saved property text as binary data. If the key
    // cannot be opened, nothing is written.
    TRegistry registry;
    registry.SetRootKey(HKEY_CURRENT_USER);
    if (!registry.OpenKey(APath, true)) return;
    const std::string text = SaveProperties();
    registry.WriteBinaryData("Data", std::vector<uint8_t>(text.begin(), text.end()));
}

void TclCustomInternetControl::GetAllCookies(const std::string& AURL,
                                             std::vector<std::string>& AList) {
    const std::string url = StringToAnsi(AURL);
    DWORD size = 0;
    if (!clWinInet::InternetGetCookieA(url.c_str(), nullptr, nullptr, &size))
        throw EclInternetError::CreateByLastError();
    std::string buffer(size + 1, '\0');
    size = static_cast<DWORD>(buffer.size());
    if (!clWinInet::InternetGetCookieA(url.c_str(), nullptr, buffer.data(), &size))
        throw EclInternetError::CreateByLastError();
    const std::string text = AnsiToString(buffer.c_str());
    // Splits at each space or semicolon, then skips one ';' and one ' ' after each entry. "a=1;
    // b=2" gives "a=1" and "b=2".
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(" ;", pos);
        if (end == std::string::npos) end = text.size();
        AList.push_back(text.substr(pos, end - pos));
        pos = end;
        if (pos < text.size() && text[pos] == ';') ++pos;
        if (pos < text.size() && text[pos] == ' ') ++pos;
    }
}

std::string TclCustomInternetControl::GetCookie(const std::string& AURL, const std::string& AName) {
    // Names compare without regard to ASCII case, and the first match wins. An entry without '='
    // gives an empty value; a missing name also gives an empty string.
    std::vector<std::string> list;
    GetAllCookies(AURL, list);
    for (const std::string& entry : list) {
        const size_t eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        if (name.size() == AName.size() &&
            std::equal(name.begin(), name.end(), AName.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return eq == std::string::npos ? std::string() : entry.substr(eq + 1);
    }
    return {};
}

void TclCustomInternetControl::SetCookie(const std::string& AURL, const std::string& AName,
                                         const std::string& AValue) {
    // All three parts are converted to the ANSI code page first; a failure throws with the
    // library's last error.
    if (!clWinInet::InternetSetCookieA(StringToAnsi(AURL).c_str(), StringToAnsi(AName).c_str(),
                                       StringToAnsi(AValue).c_str()))
        throw EclInternetError::CreateByLastError();
}

void TclCustomInternetControl::GetFtpDirList(const std::string& ADir, const std::string& AUser,
                                             const std::string& APassword,
                                             std::vector<std::string>& AList, bool ADetails) {
    // The list is emptied first, so an address that does not parse returns an empty list.
    AList.clear();
    TclUrlParser parser;
    if (parser.Parse(ADir).empty()) return;
    TclInternetConnection connection;
    std::string proxy;
    // A proxy is used only when a server is set. Otherwise the system's preconfigured settings
    // apply.
    if (!FFtpProxySettings->Server().empty())
        proxy = BuildProxyString("ftp", FFtpProxySettings->Server(), FFtpProxySettings->Port());
    std::string bypass;
    // The bypass lines are joined by single spaces, with none added at the ends.
    for (const std::string& line : FProxyBypass) bypass += (bypass.empty() ? "" : " ") + line;
    // The connection frees its actions when it goes.
    auto* open = new TclInternetOpenAction(
        &connection, FInternetAgent,
        proxy.empty() ? INTERNET_OPEN_TYPE_PRECONFIG : INTERNET_OPEN_TYPE_PROXY, proxy, bypass, 0);
    open->FireAction(-1);
    // The address decides the port (21 when it names none), so a server on another port can be
    // listed as well.
    auto* connect = new TclConnectAction(
        &connection, open->hResource(), parser.Host(), static_cast<INTERNET_PORT>(parser.Port()),
        AUser.empty() ? parser.UserName() : AUser,
        APassword.empty() ? parser.Password() : APassword, INTERNET_SERVICE_FTP,
        FPassiveFTPMode ? INTERNET_FLAG_PASSIVE : 0);
    // Connecting and finding the first entry each wait up to the control's TimeOut.
    connect->FireAction(FTimeOut);
    auto* find = new TclFtpFindFirstFileAction(&connection, open->hResource(), connect->hResource(),
                                               parser.Urlpath(), INTERNET_FLAG_RELOAD);
    find->FireAction(FTimeOut);
    // The find action supplies the first entry. The loop adds it, then each further entry until
    // InternetFindNextFileW returns false. ADetails chooses between listing lines and bare names.
    WIN32_FIND_DATAW data = find->lpFindFileData();
    do {
        AList.push_back(ADetails ? FormatDirLine(data) : Utf16ToUtf8(data.cFileName));
    } while (clWinInet::InternetFindNextFileW(find->hResource(), &data));
}

// ---------------------------------------------------------------------------------------------

TclInternetItem::TclInternetItem() : FResourceState(std::make_unique<TclResourceStateList>()) {
    // The plan reports every change here: first to the item's own ResourceStateChanged hook, then
    // to the control if there is one.
    FResourceState->SetOnChanged([this](TPersistent*) {
        ResourceStateChanged();
        if (TclCustomInternetControl* control = Control()) control->DoResourceStateChanged(this);
    });
}

TclInternetItem::~TclInternetItem() {
    // The most derived item has stopped its run already (its workers' events need its hooks);
    // this only releases what is left.
    assert(!IsBusy() && "an item is destroyed only after its run has ended");
    // Unhooked before the members go, so the plan's own destruction cannot call back into this
    // item.
    FResourceState->SetOnChanged(nullptr);
    FThreaderList.clear();
    // Nothing of a worker may outlive the item: the owner may unload the client library or end
    // the process right after, while a worker would still be freeing itself.
    WaitForEndingWorkers();
}

// Idle items return at once. Otherwise the item asks its workers to stop and waits for every one
// to end and release itself.
void TclInternetItem::StopAndWait() {
    if (!IsBusy()) return;
    Stop();
    WaitForThreaders();
}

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
    // Only the pointer is copied; a stream the source made for itself stays the source's.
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
    // The builder swap may already call Changed; the final call covers the other copied fields.
    SetHttpRequest(source->FHttpRequest);
    Changed();
}

void TclInternetItem::Start(bool IsAsynch) {
    if (Control() != nullptr) Control()->CheckOwnerThread();
    // Checked before the control is asked, so a Start during a run throws rather than starting
    // another run.
    if (IsBusy()) throw EclInternetError("Operation is in progress", -1);
    if (Control()->CanStartItem(this, false, IsAsynch)) StartProcess(false);
    if (!IsAsynch) WaitForThreaders();
}

TclResourceInfo* TclInternetItem::GetResourceInfo(bool IsAsynch) {
    Control()->CheckOwnerThread();
    // Existing facts or a busy run mean no new fetch. An idle item re-announces its copy, and a
    // busy one returns what it has, possibly null.
    if (FResourceInfo != nullptr || IsBusy()) {
        if (!IsBusy()) Control()->DoGetResourceInfo(this, FResourceInfo.get());
        return FResourceInfo.get();
    }
    if (Control()->CanStartItem(this, true, IsAsynch)) StartProcess(true);
    // The asynchronous result arrives later through the control's DoGetResourceInfo.
    if (IsAsynch) return nullptr;
    WaitForThreaders();
    return FResourceInfo.get();
}

void TclInternetItem::StartProcess(bool AIsGetResourceInfo) {
    RaiseConnectionLimits();
    // Old facts, header, errors and statistics are cleared before CanProcess is asked, so a
    // refused run still clears them.
    FLastStatus = psUnknown;
    FResourceInfo.reset();
    FHttpResponseHeader.clear();
    FErrors.Clear();
    FResourceState->InitStatistic();
    if (!AIsGetResourceInfo && !CanProcess()) return;
    // The catch below undoes this BeginBusy when building or starting the worker throws, which
    // keeps the busy count balanced.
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

void TclInternetItem::RaiseConnectionLimits() {
    for (const DWORD option :
         {INTERNET_OPTION_MAX_CONNS_PER_SERVER, INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER}) {
        DWORD value = 0;
        DWORD size = sizeof value;
        // A failed query counts as 0. Limits are only raised, never lowered: 2 becomes 10, and 16
        // stays.
        if (!clWinInet::InternetQueryOptionA(nullptr, option, &value, &size)) value = 0;
        if (value < MinConnectionsPerServer) {
            value = MinConnectionsPerServer;
            clWinInet::InternetSetOptionA(nullptr, option, &value, sizeof value);
        }
    }
}

TclCustomThreader* TclInternetItem::CreateThreaderFor(TclResourceStateItem* AStateItem,
                                                      bool AIsGetResourceInfo) {
    // Workers that fetch only the facts get no stream.
    TStream* stream = AIsGetResourceInfo ? nullptr : OpenDataStream();
    TclCustomThreader* worker = CreateThreader(stream, AIsGetResourceInfo);
    // Listed before being wired, so the item is busy from here on and FindStateItem can match the
    // worker's events.
    FThreaderList.push_back({worker, AStateItem});
    AssignThreaderEvents(worker);
    InitThreader(worker);
    if (AStateItem != nullptr) {
        // The segment runs from now on: until its worker's first status arrives, another
        // segment's end must not make the whole look finished.
        if (!AIsGetResourceInfo) AStateItem->SetStatus(psProcess);
        // Resumes past the bytes already fetched: ResourcePos 1000, BytesToProceed 500 and
        // BytesProceed 200 give a start at 1200 and 300 bytes to go.
        worker->SetResourcePos(AStateItem->ResourcePos() + AStateItem->BytesProceed());
        if (AStateItem->BytesToProceed() > 0)
            worker->SetBytesToProceed(AStateItem->BytesToProceed() - AStateItem->BytesProceed());
    }
    return worker;
}

// All handlers capture this item; the destructor's checks keep workers from outliving it.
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
    // Each setting goes straight to the worker; the builder's header goes only when a builder is
    // set.
    if (FHttpRequest != nullptr) AThreader->SetRequestHeader(FHttpRequest->HeaderSource());
    // Anything but lower or higher maps to normal thread priority.
    switch (FPriority) {
        case ppLower:
            AThreader->SetPriority(tpLower);
            break;
        case ppHigher:
            AThreader->SetPriority(tpHigher);
            break;
        default:
            AThreader->SetPriority(tpNormal);
            break;
    }
    AThreader->SetBatchSize(control->BatchSize());
    AThreader->SetTryCount(control->TryCount());
    AThreader->SetTimeOut(control->TimeOut());
    AThreader->SetReconnectAfter(control->ReconnectAfter());
    // Self-freeing is switched on here; DeleteRemoteFile switches it off again after this call.
    AThreader->SetFreeOnTerminate(true);
    AThreader->SetCertificateFlags(FCertificateFlags);
    AThreader->SetUseInternetErrorDialog(control->UseInternetErrorDialog());
    AThreader->SetHttpProxySettings(control->HttpProxySettings());
    AThreader->SetFtpProxySettings(control->FtpProxySettings());
    std::string bypass;
    // Lines a.com and b.com become "a.com b.com" after the trailing space is trimmed; an empty
    // list gives an empty string.
    for (const std::string& line : control->ProxyBypass()) bypass += line + " ";
    const size_t first = bypass.find_first_not_of(" \t\r\n");
    const size_t last = bypass.find_last_not_of(" \t\r\n");
    AThreader->SetProxyBypass(first == std::string::npos ? std::string()
                                                         : bypass.substr(first, last - first + 1));
    AThreader->SetInternetAgent(control->InternetAgent());
    AThreader->SetPassiveFTPMode(control->PassiveFTPMode());
    AThreader->SetKeepConnection(FKeepConnection);
    AThreader->SetDoNotGetResourceInfo(control->DoNotGetResourceInfo());
    // Shared when the control has a connection or the item keeps its own between runs.
    if (UsesSharedConnection()) AThreader->SetConnection(GetSharedConnection());
}

bool TclInternetItem::UsesSharedConnection() const {
    return Control()->Connection() != nullptr || FKeepConnection;
}

TclInternetConnection* TclInternetItem::GetSharedConnection() {
    // The control's connection takes precedence and releases the item's own; otherwise the item's
    // connection is made once and reused.
    if (Control()->Connection() != nullptr) {
        FSelfConnection.reset();
        return Control()->Connection();
    }
    if (FSelfConnection == nullptr) FSelfConnection = std::make_unique<TclInternetConnection>();
    return FSelfConnection.get();
}

TclResourceStateItem* TclInternetItem::FindStateItem(TclCustomThreader* AThreader) const {
    for (const TclThreaderHolder& holder : FThreaderList)
        if (holder.FThreader == AThreader) return holder.FStateItem;
    return nullptr;
}

void TclInternetItem::HandleStatusChanged(TclCustomThreader* Sender, TclProcessStatus Status) {
    // The control hears of a status only when the plan's overall status changes.
    FResourceState->UpdateStatus(FindStateItem(Sender), Status);
    SetLastStatus(FResourceState->LastStatus());
}

void TclInternetItem::HandleDataItemProceed(TclCustomThreader* Sender,
                                            TclResourceInfo* ResourceInfo, int64_t BytesProceed,
                                            const char* CurrentData, int32_t CurrentDataSize) {
    TclResourceStateItem* item = FindStateItem(Sender);
    // Reports become segment-relative: ResourcePos 1000 and a report of 1450 give 450. A worker
    // without a segment passes its count unchanged.
    FResourceState->UpdateProceed(
        item, item != nullptr ? BytesProceed - item->ResourcePos() : BytesProceed);
    Control()->DoDataItemProceed(this, ResourceInfo, item, CurrentData, CurrentDataSize);
}

void TclInternetItem::HandleError(TclCustomThreader*, const std::string& Error, int32_t ErrorCode) {
    // Errors accumulate until the next run starts.
    FErrors.AddError(Error, ErrorCode);
    Control()->DoError(this, Error, ErrorCode);
}

void TclInternetItem::HandleUrlParsing(TclCustomThreader*, URL_COMPONENTSA& URLComponents) {
    // The parser's buffers hold 128 bytes; a longer credential is cut to fit with its
    // terminating zero.
    constexpr size_t BufferSize = 128;
    const auto put = [](const std::string& AValue, char* ABuffer, DWORD& ALength) {
        // An empty value or no buffer keeps the parser's part. A 200-byte value is cut to 127
        // bytes plus a terminating zero.
        if (AValue.empty() || ABuffer == nullptr) return;
        const std::string value = StringToAnsi(AValue);
        std::memset(ABuffer, 0, BufferSize);
        const size_t length = std::min(value.size(), BufferSize - 1);
        std::memcpy(ABuffer, value.data(), length);
        ALength = static_cast<DWORD>(length);
    };
    put(FUserName, URLComponents.lpszUserName, URLComponents.dwUserNameLength);
    put(FPassword, URLComponents.lpszPassword, URLComponents.dwPasswordLength);
    // Port 0 keeps the address's own port.
    if (FPort != 0) URLComponents.nPort = static_cast<INTERNET_PORT>(FPort);
    Control()->DoUrlParsing(this, URLComponents);
}

void TclInternetItem::HandleGetCertificate(TclCustomThreader*, TclCertificate*& ACertificate,
                                           TclCertificateList& AExtraCerts, bool& Handled) {
    Control()->DoGetCertificate(this, ACertificate, AExtraCerts, Handled);
}

void TclInternetItem::SetLastStatus(TclProcessStatus AStatus) {
    // A repeated status is not passed on.
    if (AStatus == FLastStatus) return;
    FLastStatus = AStatus;
    Control()->DoStatusChanged(this, AStatus);
}

void TclInternetItem::ApplyResourceInfo(TclResourceInfo* AResourceInfo) {
    // A worker that was handed the item's own copy reports that very object: keep it.
    if (AResourceInfo == nullptr || AResourceInfo != FResourceInfo.get()) {
        FResourceInfo.reset();
    }
    // Other facts are copied into an object the item owns. Null facts leave none, and the control
    // still hears of it.
    if (AResourceInfo != nullptr && FResourceInfo == nullptr) {
        FResourceInfo = std::make_unique<TclResourceInfo>();
        FResourceInfo->Assign(AResourceInfo);
    }
    Control()->DoGetResourceInfo(this, FResourceInfo.get());
}

void TclInternetItem::ThreaderTerminated(TclCustomThreader* AThreader) {
    // The end handle is kept before anything else, while the worker still exists; it frees itself
    // after this event.
    KeepEndingWorker(AThreader);
    TclResourceStateItem* own = FindStateItem(AThreader);
    // A worker that ends without failing may take over another segment, but only when the run was
    // not terminated, the worker had a segment and CanTakeOverSegments allows it. The first other
    // segment in psFailed gets one replacement, at most one per ending worker.
    if (AThreader->Status() != psFailed && FResourceState->LastStatus() != psTerminated &&
        own != nullptr && CanTakeOverSegments()) {
        for (int i = 0; i < FResourceState->Count(); ++i) {
            TclResourceStateItem* segment = FResourceState->Items(i);
            if (segment == own || segment->Status() != psFailed) continue;
            // CreateThreaderFor lists the replacement and marks its segment psProcess before the
            // ending worker leaves the list, so the list does not empty and the run does not
            // complete here. The replacement resumes past the segment's bytes already fetched.
            TclCustomThreader* replacement = CreateThreaderFor(segment, false);
            // Because the replacement is handed the item's own facts, ApplyResourceInfo later
            // keeps that object instead of copying it. The replacement also gets the ending
            // worker's URL parser.
            replacement->SetResourceInfo(FResourceInfo.get());
            replacement->SetURLParser(*AThreader->URLParser());
            replacement->Perform();
            break;
        }
    }
    const auto it = std::find_if(
        FThreaderList.begin(), FThreaderList.end(),
        [AThreader](const TclThreaderHolder& holder) { return holder.FThreader == AThreader; });
    if (it != FThreaderList.end()) FThreaderList.erase(it);
    // Only the last worker's end completes the run, and its response header becomes the item's.
    if (FThreaderList.empty()) ProcessCompleted(AThreader);
}

void TclInternetItem::ProcessCompleted(TclCustomThreader* AThreader) {
    FHttpResponseHeader = AThreader->ResponseHeader();
    // Descendants can tell from IsCommit that Commit is running. If it throws, the flag is reset
    // and the exception goes on.
    FIsCommit = true;
    try {
        Commit();
    } catch (...) {
        FIsCommit = false;
        throw;
    }
    FIsCommit = false;
    // Completion, leaving the busy state and the completed event reach the control in that order.
    Control()->ItemCompleted(this);
    Control()->EndBusy();
    Control()->DoProcessCompleted(this);
}

void TclInternetItem::Commit() {
    // Releases only the stream the item made; a given stream stays open.
    FSelfDataStream.reset();
}

void TclInternetItem::Stop() {
    Control()->CheckOwnerThread();
    // The control is told first; each worker is then only asked to stop.
    Control()->StopItem(this);
    StopWorkers();
}

void TclInternetItem::StopWorkers() {
    // Stop only asks; the workers end through their events, which cannot run before this returns.
    for (const TclThreaderHolder& holder : FThreaderList) holder.FThreader->Stop();
}

// Relies on ThreaderTerminated removing the front worker while Wait dispatches messages, then
// waits for the ending handles.
void TclInternetItem::WaitForThreaders() {
    while (!FThreaderList.empty()) FThreaderList.front().FThreader->Wait();
    WaitForEndingWorkers();
}

void TclInternetItem::KeepEndingWorker(TclCustomThreader* AThreader) {
    // Those that have ended meanwhile need no wait any more.
    std::erase_if(FEndingWorkers, [](HANDLE AHandle) {
        // Polls without waiting: finished handles are closed and dropped.
        if (WaitForSingleObject(AHandle, 0) != WAIT_OBJECT_0) return false;
        CloseHandle(AHandle);
        return true;
    });
    // Workers without an end handle are not tracked.
    if (HANDLE handle = AThreader->EndHandle()) FEndingWorkers.push_back(handle);
}

void TclInternetItem::WaitForEndingWorkers() {
    // Every handle is waited for, then closed, and the list emptied.
    for (HANDLE handle : FEndingWorkers) {
        TclCustomThreader::WaitForEnd(handle, true);
        CloseHandle(handle);
    }
    FEndingWorkers.clear();
}

void TclInternetItem::CloseConnection() {
    // Closes the control's connection if it has one, else the item's own.
    GetSharedConnection()->Close();
}

void TclInternetItem::DeleteRemoteFile() {
    Control()->CheckOwnerThread();
    // A synchronous worker that is never listed, so the item's status, errors and plan stay
    // untouched.
    auto worker = std::make_unique<TclDeleteThreader>(FURL);
    InitThreader(worker.get());
    // Overrides the self-freeing that InitThreader set; the unique_ptr frees the worker.
    worker->SetFreeOnTerminate(false);
    worker->SetOnUrlParsing([this](TclCustomThreader* sender, URL_COMPONENTSA& components) {
        HandleUrlParsing(sender, components);
    });
    worker->SetOnGetCertificate(
        [this](TclCustomThreader* sender, TclCertificate*& certificate, TclCertificateList& extra,
               bool& handled) { HandleGetCertificate(sender, certificate, extra, handled); });
    worker->Perform();
    worker->Wait();
    // Any status but success throws with the worker's error text and code.
    if (worker->Status() != psSuccess)
        throw EclInternetError(worker->LastError(), worker->LastErrorCode());
}

TclCustomThreader* TclInternetItem::GetThreader(int Index) const {
    // Out-of-range indexes, negative ones included, throw std::out_of_range.
    return FThreaderList.at(static_cast<size_t>(Index)).FThreader;
}

bool TclInternetItem::CanProcess() {
    // The control's default allows every item.
    return Control()->CanProcess(this);
}

void TclInternetItem::Changed() {
    // Skipped while loading. An idle item drops its facts and plan and closes its connection; a
    // busy one keeps them.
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
    // Workers keep no pointer into the emptied plan.
    for (TclThreaderHolder& holder : FThreaderList) holder.FStateItem = nullptr;
}

void TclInternetItem::SetURL(const std::string& Value) {
    if (Value == FURL) return;
    FURL = Value;
    // Credentials found in the address replace the item's, each with its own Changed call.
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
    // Out-of-range values such as 0 or 11 are ignored.
    if (Value >= 1 && Value <= 10) FThreadCount = Value;
}

void TclInternetItem::SetHttpRequest(TclHttpRequest* Value) {
    if (Value == FHttpRequest) return;
    // The control's free notification moves to the new builder.
    if (FHttpRequest != nullptr) FHttpRequest->RemoveFreeNotification(Control());
    FHttpRequest = Value;
    if (FHttpRequest != nullptr) FHttpRequest->FreeNotification(Control());
    Changed();
}

void TclInternetItem::SetDataStream(TStream* Value) {
    // Any new value, null included, drops the stream the item made for itself.
    if (Value == DataStream()) return;
    FSelfDataStream.reset();
    FDataStream = Value;
}

void TclInternetItem::AdoptDataStream(std::unique_ptr<TStream> AStream) {
    // Read only while no stream is given, since DataStream prefers FDataStream.
    FSelfDataStream = std::move(AStream);
}
