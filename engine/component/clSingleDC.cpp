/*
 * Implements the single-item control: it tears down its one item in a fixed order, relays every
 * event the item raises to the owner's handler with the control itself as sender, and turns its
 * settings into name/value text and back. Writing and reading share the name tables below, so a
 * name written by WriteProperties is the one ReadProperty maps back; base-class properties follow
 * the control's own in both directions.
 */
#include "engine/component/clSingleDC.h"

#include "engine/component/clHttpRequest.h"

namespace {

// Indexed by the numeric value of TclProcessPriority: WriteProperties writes
// PriorityNames[Priority()] and ReadProperty casts the matching index back, so the order here must
// follow the enum's.
constexpr const char* PriorityNames[] = {"ppLower", "ppNormal", "ppHigher"};
// Name i stands for bit i of TclCertificateVerifyFlags; both conversions below rely on this order
// and on there being five names.
constexpr const char* CertificateFlagNames[] = {"cfIgnoreCommonNameInvalid", "cfIgnoreDateInvalid",
                                                "cfIgnoreUnknownAuthority", "cfIgnoreRevocation",
                                                "cfIgnoreWrongUsage"};

// Lists the set bits in ascending order as "[a,b]", with no spaces; 0 gives "[]" and bits 5 and
// above are not looked at. For example 5 (bits 0 and 2) gives
// "[cfIgnoreCommonNameInvalid,cfIgnoreUnknownAuthority]".
std::string CertificateFlagsToText(TclCertificateVerifyFlags AFlags) {
    std::string text = "[";
    for (int i = 0; i < 5; ++i) {
        if ((AFlags & (1u << i)) == 0) continue;
        // A size above 1 means a name already follows the opening bracket, so a comma goes first.
        if (text.size() > 1) text += ",";
        text += CertificateFlagNames[i];
    }
    return text + "]";
}

// Exact, case-sensitive match, so a name with a space around it, as in "[a, b]", is rejected.
int FlagIndex(const std::string& AName) {
    for (int i = 0; i < 5; ++i)
        if (AName == CertificateFlagNames[i]) return i;
    throw EConvertError("'" + AName + "' is not a valid certificate flag");
}

// Parses the text CertificateFlagsToText makes: "[]" gives 0 and a repeated name is simply ORed in
// again. A trailing comma ends the loop without another name, while an empty name elsewhere
// ("[,x]" or "[x,,y]") reaches FlagIndex and throws.
TclCertificateVerifyFlags TextToCertificateFlags(const std::string& AText) {
    if (AText.size() < 2 || AText.front() != '[' || AText.back() != ']')
        throw EConvertError("'" + AText + "' is not a valid set value");
    TclCertificateVerifyFlags flags = 0;
    const std::string inner = AText.substr(1, AText.size() - 2);
    size_t pos = 0;
    while (pos < inner.size()) {
        size_t end = inner.find(',', pos);
        if (end == std::string::npos) end = inner.size();
        flags |=
            static_cast<TclCertificateVerifyFlags>(1u << FlagIndex(inner.substr(pos, end - pos)));
        // Steps past the comma; after the last name, or after a trailing comma, pos reaches
        // inner.size() and the loop stops.
        pos = end + 1;
    }
    return flags;
}

}  // namespace

TclSingleInternetControl::~TclSingleInternetControl() {
    DestroyItem();
}

// Returns at once when there is no item, so this destructor may call it again after a derived
// destructor already did.
void TclSingleInternetControl::DestroyItem() {
    if (FItem == nullptr) return;
    BeginDestroy();
    // The item's last events reach the owner's handlers, which may still read its properties.
    FItem->StopAndWait();
    // Taken off the request's notification list while the item still exists to say which request
    // it holds.
    if (FItem->HttpRequest() != nullptr) FItem->HttpRequest()->RemoveFreeNotification(this);
    FItem.reset();
}

void TclSingleInternetControl::RemoveHttpRequest(const TclHttpRequest* AComponent) {
    if (FItem != nullptr && FItem->HttpRequest() == AComponent) FItem->ForgetHttpRequest();
}

void TclSingleInternetControl::DoChanged(TclInternetItem*) {
    if (FOnChanged) FOnChanged(this);
}

void TclSingleInternetControl::DoGetCertificate(TclInternetItem*, TclCertificate*& ACertificate,
                                                TclCertificateList& AExtraCerts, bool& Handled) {
    if (FOnGetCertificate) FOnGetCertificate(this, ACertificate, AExtraCerts, Handled);
}

void TclSingleInternetControl::DoUrlParsing(TclInternetItem*, URL_COMPONENTSA& URLComponents) {
    if (FOnUrlParsing) FOnUrlParsing(this, URLComponents);
}

void TclSingleInternetControl::DoGetResourceInfo(TclInternetItem*, TclResourceInfo* ResourceInfo) {
    if (FOnGetResourceInfo) FOnGetResourceInfo(this, ResourceInfo);
}

// Unlike the other relays, status and data events also reach the base control, after the owner's
// handler.
void TclSingleInternetControl::DoStatusChanged(TclInternetItem* Item, TclProcessStatus Status) {
    if (FOnStatusChanged) FOnStatusChanged(this, Status);
    TclCustomInternetControl::DoStatusChanged(Item, Status);
}

void TclSingleInternetControl::DoDataItemProceed(TclInternetItem* Item,
                                                 TclResourceInfo* ResourceInfo,
                                                 TclResourceStateItem* AStateItem,
                                                 const char* CurrentData, int32_t CurrentDataSize) {
    if (FOnDataItemProceed)
        FOnDataItemProceed(this, ResourceInfo, AStateItem, CurrentData, CurrentDataSize);
    TclCustomInternetControl::DoDataItemProceed(Item, ResourceInfo, AStateItem, CurrentData,
                                                CurrentDataSize);
}

void TclSingleInternetControl::DoError(TclInternetItem*, const std::string& Error,
                                       int32_t ErrorCode) {
    if (FOnError) FOnError(this, Error, ErrorCode);
}

void TclSingleInternetControl::DoProcessCompleted(TclInternetItem*) {
    if (FOnProcessCompleted) FOnProcessCompleted(this);
}

void TclSingleInternetControl::WriteProperties(TclPropertyList& AList) const {
    AList.emplace_back("URL", URL());
    AList.emplace_back("LocalFile", LocalFile());
    AList.emplace_back("UserName", UserName());
    AList.emplace_back("Password", Password());
    AList.emplace_back("Port", std::to_string(Port()));
    AList.emplace_back("ThreadCount", std::to_string(ThreadCount()));
    AList.emplace_back("KeepConnection", BoolToPropertyText(KeepConnection()));
    AList.emplace_back("Priority", PriorityNames[Priority()]);
    AList.emplace_back("CertificateFlags", CertificateFlagsToText(CertificateFlags()));
    AList.emplace_back("UseHttpRequest", BoolToPropertyText(UseHttpRequest()));
    TclCustomInternetControl::WriteProperties(AList);
}

bool TclSingleInternetControl::ReadProperty(const std::string& AName, const std::string& AValue) {
    if (AName == "URL")
        SetURL(AValue);
    else if (AName == "LocalFile")
        SetLocalFile(AValue);
    else if (AName == "UserName")
        SetUserName(AValue);
    else if (AName == "Password")
        SetPassword(AValue);
    else if (AName == "Port")
        SetPort(static_cast<int32_t>(PropertyTextToInt(AValue, INT32_MIN, INT32_MAX)));
    else if (AName == "ThreadCount")
        SetThreadCount(static_cast<int32_t>(PropertyTextToInt(AValue, INT32_MIN, INT32_MAX)));
    else if (AName == "KeepConnection")
        SetKeepConnection(PropertyTextToBool(AValue));
    else if (AName == "Priority") {
        for (int i = 0; i < 3; ++i)
            if (AValue == PriorityNames[i]) {
                SetPriority(static_cast<TclProcessPriority>(i));
                return true;
            }
        throw EConvertError("'" + AValue + "' is not a valid priority");
    } else if (AName == "CertificateFlags")
        SetCertificateFlags(TextToCertificateFlags(AValue));
    else if (AName == "UseHttpRequest")
        SetUseHttpRequest(PropertyTextToBool(AValue));
    else
        return TclCustomInternetControl::ReadProperty(AName, AValue);
    return true;
}
