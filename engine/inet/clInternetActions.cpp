/*
 * Runs each blocking internet-client call as an action object that its connection executes.
 * FireAction clears the recorded error, hands the action to the owner's ExecuteAction, and then
 * returns true, returns false or raises, depending on whether an error text was recorded. Each
 * concrete DoFireAction converts its stored text, makes one library call, and on failure falls
 * back to the base DoFireAction, which captures the thread's last error and its text. Resource
 * actions keep the handle they produce in an atomic field: a null handle there is what marks the
 * run as failed. AbortAction closes the parent handle under FAccessor; ResourceClosed and
 * CloseResource clear the owned handle.
 */
#include "engine/inet/clInternetActions.h"

#include "engine/inet/clConnection.h"
#include "engine/inet/clInternetError.h"
#include "engine/inet/clWinInet.h"
#include "platform/AnsiText.h"
#include "platform/Exception.h"
#include "platform/LastError.h"
#include "platform/TextUtils.h"

namespace {

// An optional text parameter: none when empty.
const char* OptionalText(const std::string& text) {
    // An empty string means "not given", so the library receives a null pointer: an empty proxy
    // list is passed as nullptr, not as "".
    return text.empty() ? nullptr : text.c_str();
}

// The owning connection's address is passed as the call's context value for the handle being
// created.
DWORD_PTR ContextOf(TclInternetConnection* connection) {
    return reinterpret_cast<DWORD_PTR>(connection);
}

// UTF-8 to UTF-16, for the one entry point that takes wide text. Bytes that are not valid UTF-8
// become U+FFFD.
std::basic_string<WCHAR> Utf16Of(const std::string& text) {
    std::basic_string<WCHAR> result;
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        char32_t code = 0xFFFD;
        std::size_t length = 1;
        // Lead bytes are classified as 0xxxxxxx (one byte), 110xxxxx (two), 1110xxxx (three) or
        // 11110xxx (four); the payload bits of the lead start the code point.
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
            // A stray continuation byte or a byte of 0xF8 and above is no valid lead. Length 0
            // keeps U+FFFD, and the loop still advances one byte.
            length = 0;
        }
        if (length > 1) {
            // A sequence cut off by the end of the text is invalid.
            bool valid = i + length <= text.size();
            for (std::size_t k = 1; valid && k < length; ++k) {
                auto next = static_cast<unsigned char>(text[i + k]);
                // Each continuation byte must be 10xxxxxx; the first bad one stops the loop.
                valid = (next & 0xC0) == 0x80;
                code = (code << 6) | (next & 0x3F);
            }
            if (!valid || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
                code = 0xFFFD;
                // Length 0 makes decoding resume right after the lead byte, so the bytes that
                // followed are decoded on their own: E2 41 gives U+FFFD then 'A'.
                length = 0;
            }
        }
        i += length == 0 ? 1 : length;
        // Code points above the 16-bit range become a surrogate pair. For U+1F600: 0x1F600 -
        // 0x10000 = 0xF600, high = 0xD800 + 0x3D = 0xD83D, low = 0xDC00 + 0x200 = 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            result.push_back(static_cast<WCHAR>(0xD800 + (code >> 10)));
            result.push_back(static_cast<WCHAR>(0xDC00 + (code & 0x3FF)));
        } else {
            result.push_back(static_cast<WCHAR>(code));
        }
    }
    return result;
}

}  // namespace

// ---- TclInternetAction -----------------------------------------------------------------------

TclInternetAction::TclInternetAction(TclInternetConnection* AOwner, HINTERNET AInternet)
    : FOwner(AOwner), FInternet(AInternet) {
    // Registration here pairs with removal in the destructor. An action without an owner can be
    // built, but FireAction refuses to run it.
    if (FOwner) FOwner->AddAction(this);
}

TclInternetAction::~TclInternetAction() {
    if (FOwner) FOwner->RemoveAction(this);
}

bool TclInternetAction::FireAction(int32_t ATimeOut, bool AIsSilent) {
    if (!FOwner) throw Exception("An internet action needs a connection to run it");
    // Cleared first, so a failure recorded by an earlier run is not reported again.
    FErrorCode = 0;
    FErrorText.clear();
    FOwner->ExecuteAction(this, ATimeOut);
    // Only the text decides success. GetInternetErrorText never returns an empty text, so every
    // recorded failure counts.
    if (FErrorText.empty()) return true;
    if (AIsSilent) return false;
    throw EclInternetError(FErrorText, FErrorCode);
}

void TclInternetAction::ResourceClosed(HINTERNET) {}

// FAccessor serialises aborts, so two threads aborting together close the handle only once. The
// owner is told of the handle before it is closed.
void TclInternetAction::AbortAction() {
    FAccessor.Enter();
    HINTERNET internet = FInternet.load();
    if (internet) {
        FOwner->NotifyResourceClosed(internet);
        clWinInet::InternetCloseHandle(internet);
        // Cleared only after the close, so Internet() returns either the old handle or null.
        FInternet.store(nullptr);
    }
    FAccessor.Leave();
}

HINTERNET TclInternetAction::Internet() const {
    return FInternet.load();
}

// The base answer sends every call through the action thread.
bool TclInternetAction::CanFireWithoutWaiting() {
    return false;
}

// Must run right after the failed library call, before anything else can overwrite the thread's
// last error.
void TclInternetAction::DoFireAction() {
    FErrorCode = static_cast<int32_t>(GetLastError());
    FErrorText = GetInternetErrorText(FErrorCode);
}

// ---- TclInternetResourceAction ---------------------------------------------------------------

TclInternetResourceAction::~TclInternetResourceAction() {
    // A handle produced by a run and not closed elsewhere is closed together with the action.
    CloseResource();
}

void TclInternetResourceAction::ResourceClosed(HINTERNET AHandle) {
    HINTERNET expected = AHandle;
    // Clears FhResource only if it still holds AHandle, so a notice about any other handle leaves
    // the current one alone.
    FhResource.compare_exchange_strong(expected, nullptr);
}

void TclInternetResourceAction::CloseResource() {
    // Forgotten before it is closed: the closing notification must not name an action that may
    // be in the middle of its destruction.
    HINTERNET handle = FhResource.exchange(nullptr);
    // The exchange hands the handle to one caller only, so concurrent closes close it once.
    if (handle) clWinInet::InternetCloseHandle(handle);
}

void TclInternetResourceAction::DoFireAction() {
    // A resource action succeeds exactly when the call produced a handle; null means the last
    // error is recorded, straight after the call.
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

// Built with no parent handle, so AbortAction finds nothing to close for this action.
void TclInternetOpenAction::DoFireAction() {
    // Cleared before the call, so lookups made while it runs do not find the previous run's
    // handle.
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
    // FInternet is read at call time; if an abort has already cleared it, the call gets a null
    // session handle.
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
    // The accept-type list is passed through unchanged; an empty verb, version or referrer becomes
    // null.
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
    // The header length is the byte count of the ANSI text; empty headers give a null pointer with
    // length 0. Only a failed send records the last error.
    if (!clWinInet::HttpSendRequestA(FhRequest, OptionalText(headers),
                                     static_cast<DWORD>(headers.size()), FlpOptional,
                                     FdwOptionalLength))
        TclInternetAction::DoFireAction();
}

TclInternetReadFileAction::TclInternetReadFileAction(TclInternetConnection* AOwner, HINTERNET hInet,
                                                     HINTERNET hFile, void* lpBuffer)
    : TclInternetAction(AOwner, hInet), FhFile(hFile), FlpBuffer(lpBuffer) {}

void TclInternetReadFileAction::DoFireAction() {
    // Zeroed before each run, so a read that fails without writing the count leaves 0 rather than
    // the previous run's count.
    FlpdwNumberOfBytesRead = 0;
    if (!clWinInet::InternetReadFile(FhFile, FlpBuffer, FdwNumberOfBytesToRead,
                                     &FlpdwNumberOfBytesRead))
        TclInternetAction::DoFireAction();
}

bool TclInternetReadFileAction::CanFireWithoutWaiting() {
#ifdef _WIN32
    // The system's library answers this question only once data have arrived: on a session that
    // is not asynchronous the query itself waits, for as long as a server stalls and outside the
    // action's time-out. Every read goes through the action thread there.
    return false;
#else
    // Only the call's success decides the answer; the byte count itself is not inspected.
    DWORD available = 0;
    try {
        // Success means bytes are held, which a read hands over at once even when fewer than
        // asked for, or the data have ended (none held), which a read reports at once.
        return clWinInet::InternetQueryDataAvailable(FhFile, &available, 0, 0) != FALSE;
    } catch (...) {
        return false;  // no library to ask: the action thread reports that as before
    }
#endif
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
    // The search text goes through the wide entry point, so names outside the ANSI code page
    // survive. The call fills FlpFindFileData with the first entry.
    std::basic_string<WCHAR> search = Utf16Of(FlpszSearchFile);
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
    // An all-ones low part is also a valid low half of a large size, so the last error is cleared
    // first; only a set last error together with it means failure.
    SetLastError(ERROR_SUCCESS);
    DWORD low = clWinInet::FtpGetFileSize(FhFile, &high);
    // A failed query answers with all bits of the low part set: that is "size unknown", never a
    // size of 4 GiB.
    if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) {
        // A failed query gives size 0 and records no error, so FireAction still reports success.
        FFileSize = 0;
        return;
    }
    // The two halves are joined into 64 bits: high = 2, low = 0x10 gives 0x200000010 = 8589934608
    // bytes.
    FFileSize = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}
