/*
 * Implements the shared base of the download controls. It provides setters that reject
 * out-of-range values and a busy counter that raises its event only when the control turns busy or
 * idle. It persists the published properties as name-value text, loaded under a load state and
 * stored in the registry. It also calls the system internet library directly for the cookie store
 * and for a synchronous FTP folder listing, converting the wide file names to UTF-8 itself. A
 * watched connection and the request builders reach the control through Notification when they go
 * away.
 */
#include "engine/component/clInternetControl.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <ctime>

#include "engine/component/clHttpRequest.h"
#include "engine/inet/clUriUtils.h"
#include "engine/inet/clWinInet.h"
#include "platform/AnsiText.h"
#include "platform/DateTime.h"
#include "platform/Registry.h"

namespace {

// The array is indexed by the enumeration value, so its order must match TclAuthenticationType.
// WriteProperties writes the name at that index, and ReadProperty casts the found index back.
constexpr const char* AuthenticationNames[] = {"atBasic", "atAutoDetect"};
// Indexed by the TclFtpProxyType value in the same way; reordering these names changes what stored
// text loads as.
constexpr const char* FtpProxyTypeNames[] = {"ptNone",        "ptUserSite", "ptSite",
                                             "ptOpen",        "ptUserPass", "ptTransparent",
                                             "ptCustomProxy", "ptAccount"};

// An exact, case-sensitive linear search that returns the index of the match. Unknown text raises
// EConvertError, which LoadProperties catches, so that property keeps its old value.
template <size_t N>
int EnumFromName(const char* const (&ANames)[N], const std::string& AText) {
    for (size_t i = 0; i < N; ++i)
        if (AText == ANames[i]) return static_cast<int>(i);
    throw EConvertError("'" + AText + "' is not a valid enumeration value");
}

std::string Utf16ToUtf8(const WCHAR* AText) {
    std::string result;
    // Reading AText[i + 1] stays inside the string, because AText[i] is nonzero and so the next
    // unit is at worst the terminator. A high surrogate followed by a low one becomes one code
    // point: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A lone surrogate is encoded
    // as it stands.
    for (size_t i = 0; AText[i] != 0; ++i) {
        uint32_t code = AText[i];
        if (code >= 0xD800 && code < 0xDC00 && AText[i + 1] >= 0xDC00 && AText[i + 1] < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (AText[i + 1] - 0xDC00);
            ++i;
        }
        // The byte count follows the code point range: one byte below 0x80, two below 0x800, three
        // below 0x10000, otherwise four. For example, 0xE9 becomes 0xC3 0xA9.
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
    // Joins the two 32-bit halves of the write time into one 64-bit count of 100 ns steps.
    const uint64_t ticks = (static_cast<uint64_t>(AData.ftLastWriteTime.dwHighDateTime) << 32) |
                           AData.ftLastWriteTime.dwLowDateTime;
    // File times count 100 ns steps from 1601-01-01 UTC.
    const time_t seconds = static_cast<time_t>(ticks / 10000000ULL) - 11644473600LL;
    // The count in seconds, shifted to the Unix epoch, is broken down in local time.
    std::tm local{};
    LocalTimeOf(seconds, local);
    char stamp[32];
    // Month, day and two-digit year, then two spaces and a 12-hour time with AM or PM.
    std::strftime(stamp, sizeof stamp, "%m-%d-%y  %I:%M%p", &local);
    char line[64];
    // A folder gets "<DIR>" where a file gets its size, right-aligned in 20 columns, so the names
    // start in the same column.
    if ((AData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        std::snprintf(line, sizeof line, "%s       <DIR>          ", stamp);
    else
        std::snprintf(line, sizeof line, "%s %20u ", stamp,
                      static_cast<unsigned>(AData.nFileSizeLow));
    // The name follows the fixed-width prefix, converted to UTF-8.
    return line + Utf16ToUtf8(AData.cFileName);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void TclErrorList::AddError(const std::string& AError, int32_t AErrorCode) {
    FList.emplace_back(AError, AErrorCode);
}

// Codes are left out of the text; an empty list gives an empty string.
std::string TclErrorList::Text() const {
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

// Unregisters, so that the connection does not call back into a destroyed control.
TclCustomInternetControl::~TclCustomInternetControl() {
    if (FConnection != nullptr) FConnection->RemoveFreeNotification(this);
}

// Setting the same connection again returns early and never registers twice. The old connection is
// released before the new one is watched. The callback clears FConnection when that connection is
// destroyed.
void TclCustomInternetControl::SetConnection(TclInternetConnection* Value) {
    if (Value == FConnection) return;
    if (FConnection != nullptr) FConnection->RemoveFreeNotification(this);
    FConnection = Value;
    if (FConnection != nullptr)
        FConnection->FreeNotification(this, [this] { FConnection = nullptr; });
}

// An assert, so only debug builds check; release builds accept any thread.
void TclCustomInternetControl::CheckOwnerThread() const {
    assert(GetCurrentThreadId() == FOwnerThreadID &&
           "a download control is used only from the thread that created it");
}

// Zero or a negative value is ignored; SetTryCount(0) keeps the previous count, 5 by default.
// BatchSize, TimeOut and ReconnectAfter follow the same rule.
void TclCustomInternetControl::SetTryCount(int32_t Value) {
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

// The size limits accept zero but reject negative values.
void TclCustomInternetControl::SetMinResourceSize(int64_t Value) {
    if (Value >= 0) FMinResourceSize = Value;
}

void TclCustomInternetControl::SetMaxResourceSize(int64_t Value) {
    if (Value >= 0) FMaxResourceSize = Value;
}

// Values below 32 (control characters) are ignored; the default is 128.
void TclCustomInternetControl::SetDefaultChar(char16_t Value) {
    if (Value >= 32) FDefaultChar = Value;
}

// The base item hooks allow every item and do nothing; descendants override them to add limits and
// reactions.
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

void TclCustomInternetControl::DoResourceStateChanged(TclInternetItem*) {}

void TclCustomInternetControl::DoStatusChanged(TclInternetItem*, TclProcessStatus) {}

void TclCustomInternetControl::DoDataItemProceed(TclInternetItem*, TclResourceInfo*,
                                                 TclResourceStateItem*, const char*, int32_t) {}

void TclCustomInternetControl::BeginBusy() {
    // Post-increment means the event fires only on the step from 0 to 1; nested calls just count.
    if (FIsBusyCount++ == 0) DoIsBusyChanged();
}

// The count never drops below zero, so an extra EndBusy does nothing. The event fires only on the
// step from 1 to 0.
void TclCustomInternetControl::EndBusy() {
    const int32_t old = FIsBusyCount;
    FIsBusyCount = std::max(0, FIsBusyCount - 1);
    if (old == 1) DoIsBusyChanged();
}

void TclCustomInternetControl::DoIsBusyChanged() {
    if (FOnIsBusyChanged) FOnIsBusyChanged(this);
}

// Clears the load state before DoChanged, so that handlers of the change see the control as
// loaded.
void TclCustomInternetControl::Loaded() {
    FLoading = false;
    DoChanged(nullptr);
}

// A null pointer is ignored. The pointer is matched against the connection, and, unless
// BeginDestroy has marked destruction, it is also handed to RemoveHttpRequest as a builder. That
// method therefore receives any pointer and must ignore ones it does not hold.
void TclCustomInternetControl::Notification(const void* AComponent) {
    if (AComponent == nullptr) return;
    if (AComponent == FConnection) SetConnection(nullptr);
    if (!FDestroying) RemoveHttpRequest(static_cast<const TclHttpRequest*>(AComponent));
}

// Each enumeration is written as its name through the tables above. DefaultChar is written as its
// integer code, and the booleans and bypass lines in the property text form.
void TclCustomInternetControl::WriteProperties(TclPropertyList& AList) const {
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
    // Integers are parsed over the whole range of their type, and the setters do the range checks.
    // So "0" for TryCount converts but is then ignored, and DefaultChar is parsed in 0 to 0xFFFF
    // before its setter drops values below 32.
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
    // True means the name is known, even when the setter ignored the value.
    return true;
}

// The list is written under the class name, so the stored text carries the class of the control
// that saved it.
std::string TclCustomInternetControl::SaveProperties() const {
    TclPropertyList list;
    WriteProperties(list);
    return WritePropertyText(ClassName(), list);
}

// The whole text is parsed before the load state begins, so a text that cannot be parsed raises
// with the settings untouched. Each property then loads on its own. An unknown name returns false
// and is skipped, and an EConvertError skips that one property. Any other exception leaves the
// load state set.
void TclCustomInternetControl::LoadProperties(const std::string& AText) {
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

// The key is opened without creating it; a missing key or a missing or empty "Data" value changes
// nothing. On an exception, Loaded is called if loading had begun, so the control does not stay in
// the load state.
void TclCustomInternetControl::ReadRegistry(const std::string& APath) {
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
    TRegistry registry;
    registry.SetRootKey(HKEY_CURRENT_USER);
    // The key is created when missing; if it still cannot be opened, nothing is written and no
    // error is reported.
    if (!registry.OpenKey(APath, true)) return;
    const std::string text = SaveProperties();
    registry.WriteBinaryData("Data", std::vector<uint8_t>(text.begin(), text.end()));
}

void TclCustomInternetControl::GetAllCookies(const std::string& AURL,
                                             std::vector<std::string>& AList) {
    // The first call passes no buffer and only learns the size. The buffer gets one extra byte,
    // and size is reset to the buffer's length before the second call. Any failure raises from the
    // last error.
    const std::string url = StringToAnsi(AURL);
    DWORD size = 0;
    if (!clWinInet::InternetGetCookieA(url.c_str(), nullptr, nullptr, &size))
        throw EclInternetError::CreateByLastError();
    std::string buffer(size + 1, '\0');
    size = static_cast<DWORD>(buffer.size());
    if (!clWinInet::InternetGetCookieA(url.c_str(), nullptr, buffer.data(), &size))
        throw EclInternetError::CreateByLastError();
    const std::string text = AnsiToString(buffer.c_str());
    // Entries are split at a space or a semicolon, skipping one ';' and one ' ' after each. "a=1;
    // b=2" is cut at 3, pos moves to 5, and the rest gives "b=2". Entries are appended; AList is
    // not cleared.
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

// The name is the part before the first '=' and is compared without regard to case; the first
// match wins. A matching entry with no '=' gives an empty value, as does no match, so the two
// cannot be told apart.
std::string TclCustomInternetControl::GetCookie(const std::string& AURL, const std::string& AName) {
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
    if (!clWinInet::InternetSetCookieA(StringToAnsi(AURL).c_str(), StringToAnsi(AName).c_str(),
                                       StringToAnsi(AValue).c_str()))
        throw EclInternetError::CreateByLastError();
}

void TclCustomInternetControl::GetFtpDirList(const std::string& ADir, const std::string& AUser,
                                             const std::string& APassword,
                                             std::vector<std::string>& AList, bool ADetails) {
    // The list is emptied first, so a Parse with an empty result returns an empty list. The
    // listing uses a local connection, not the shared Connection.
    AList.clear();
    TclUrlParser parser;
    if (parser.Parse(ADir).empty()) return;
    TclInternetConnection connection;
    std::string proxy;
    // A proxy string is built only when an FTP proxy server is set; otherwise the open uses the
    // preconfigured settings.
    if (!FFtpProxySettings->Server().empty())
        proxy = BuildProxyString("ftp", FFtpProxySettings->Server(), FFtpProxySettings->Port());
    std::string bypass;
    // Bypass lines are joined with single spaces: {"a", "b"} gives "a b".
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
    connect->FireAction(FTimeOut);
    auto* find = new TclFtpFindFirstFileAction(&connection, open->hResource(), connect->hResource(),
                                               parser.Urlpath(), INTERNET_FLAG_RELOAD);
    find->FireAction(FTimeOut);
    WIN32_FIND_DATAW data = find->lpFindFileData();
    // The find action supplies the first entry, so it is always added; InternetFindNextFileW then
    // adds entries until it fails.
    do {
        AList.push_back(ADetails ? FormatDirLine(data) : Utf16ToUtf8(data.cFileName));
    } while (clWinInet::InternetFindNextFileW(find->hResource(), &data));
}
