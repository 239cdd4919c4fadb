// The HTTP side of the workers: request flags, extra headers, sending with the client's error
// resolution, the authentication passes for 401 and 407, the status check, and the facts read
// from a response.
#include <cctype>
#include <charconv>
#include <cstring>

#include "engine/inet/clWinInet.h"
#include "engine/threads/clDC.h"
#include "platform/AnsiText.h"
#include "platform/LastError.h"
#include "platform/TextUtils.h"

TDateTime clSystemTimeToLocalDateTime(const SYSTEMTIME& ATime);

namespace {

constexpr int MaxAuthenticationPasses = 4;
constexpr int MaxForcedRetries = 9;
constexpr DWORD TextQuerySize = 1024;

void AddHeader(HINTERNET ARequest, const std::string& AText) {
    const std::string ansi = StringToAnsi(AText);
    clWinInet::HttpAddRequestHeadersA(ARequest, ansi.c_str(), static_cast<DWORD>(ansi.size()),
                                      HTTP_ADDREQ_FLAG_ADD_IF_NEW);
}

bool QueryDate(HINTERNET ARequest, DWORD ALevel, SYSTEMTIME& ATime) {
    DWORD length = sizeof(ATime);
    DWORD index = 0;
    return clWinInet::HttpQueryInfoA(ARequest, ALevel | HTTP_QUERY_FLAG_SYSTEMTIME, &ATime, &length,
                                     &index) != FALSE;
}

// The answer says "Accept-Ranges: bytes".
bool AcceptsByteRanges(HINTERNET ARequest) {
    std::string ranges;
    return QueryHeaderText(ARequest, HTTP_QUERY_ACCEPT_RANGES, ranges) &&
           LowerCase(TrimBlanks(ranges)) == "bytes";
}

}  // namespace

bool QueryHeaderText(HINTERNET ARequest, DWORD ALevel, std::string& AValue) {
    char buffer[TextQuerySize + 1] = {};
    DWORD length = TextQuerySize;
    DWORD index = 0;
    if (!clWinInet::HttpQueryInfoA(ARequest, ALevel, buffer, &length, &index)) return false;
    AValue = AnsiToString(std::string(buffer, strnlen(buffer, TextQuerySize)));
    return true;
}

bool QueryContentLength(HINTERNET ARequest, uint64_t& ALength) {
    DWORD length = sizeof(ALength);
    DWORD index = 0;
    if (clWinInet::HttpQueryInfoA(ARequest, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER64,
                                  &ALength, &length, &index))
        return true;
    // A library without 64-bit numbers (Wine's, Windows before 7) fails that query, Wine's as if
    // the header were missing: the header's text is read instead.
    std::string text;
    if (!QueryHeaderText(ARequest, HTTP_QUERY_CONTENT_LENGTH, text)) return false;
    text = TrimBlanks(text);
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
    ALength = value;
    return true;
}

DWORD TclCustomThreader::GetRequestFlags() const {
    DWORD flags = INTERNET_FLAG_RELOAD;
    if (FSettings.KeepConnection) flags |= INTERNET_FLAG_KEEP_CONNECTION;
    if (Parser().UrlType() == utHTTPS) flags |= INTERNET_FLAG_SECURE;
    return flags;
}

void TclCustomThreader::GetHttpResourceInfo(TclConnectAction* AConnect) {
    // Never a kept request: this one is closed without reading its body.
    std::unique_ptr<TclHttpOpenRequestAction> request(new TclHttpOpenRequestAction(
        Connection(), AConnect->Internet(), AConnect->hResource(), "GET",
        Parser().Urlpath() + Parser().Extra(), "", "", nullptr, GetRequestFlags()));
    request->FireAction(AdjustTimeOut(FSettings.TimeOut));
    AddRequestHeaders(request.get());
    SendRequest(request.get());
    if (!Terminated()) {
        ReadResponseInfo(request.get());
        ReadResponseExtraInfo(request.get());
    }
}

void TclCustomThreader::AddRequestHeaders(TclHttpOpenRequestAction* ARequest) {
    const HINTERNET handle = ARequest->hResource();
    if (!FSettings.RequestHeader.empty()) {
        std::string text;
        for (const std::string& line : FSettings.RequestHeader) text += line + "\r\n";
        AddHeader(handle, TrimBlanks(text));
    }
    // Only the encoding that the download item can decode: a server that may choose deflate
    // would leave the saved file encoded.
    if (FSettings.AllowCompression) AddHeader(handle, "Accept-Encoding: gzip");
    const TclHttpProxySettings& proxy = FSettings.HttpProxySettings;
    if (proxy.AuthenticationType() == atBasic &&
        (!proxy.UserName().empty() || !proxy.Password().empty())) {
        const std::string credentials =
            proxy.UserName().empty()
                ? StringToAnsi(proxy.Password())
                : StringToAnsi(proxy.UserName()) + ":" + StringToAnsi(proxy.Password());
        AddHeader(handle, "Proxy-Authorization: Basic " + EncodeBase64(credentials));
    }
}

void TclCustomThreader::SendRequest(TclHttpOpenRequestAction* ARequest) {
    int pass = 0;
    do {
        ++pass;
        {
            TclHttpSendRequestAction send(Connection(), ARequest->Internet(), ARequest->hResource(),
                                          "", nullptr, 0);
            SendRequestWithRetries(ARequest, &send);
        }
        try {
            CheckResponseStatus(ARequest);
            CheckRedirectTarget(ARequest);
            return;
        } catch (...) {
            // Once the passes are used up, every path raises the error of the last response:
            // a caller never goes on with a 4xx answer.
            const bool lastPass = pass >= MaxAuthenticationPasses;
            // This response's own status: a facts object lent to several workers may hold
            // another worker's by now.
            const int32_t status = FResponseStatusCode;
            if (status == 401) {
                if (lastPass) throw;
                if (FSettings.UseInternetErrorDialog)
                    HandleRequestError(ARequest, 0);
                else
                    SetServerCredentials(ARequest);
            } else if (status == 407) {
                if (lastPass) throw;
                if (FSettings.UseInternetErrorDialog)
                    HandleRequestError(ARequest, 0);
                else if (FSettings.HttpProxySettings.AuthenticationType() != atAutoDetect)
                    throw;
                else
                    SetProxyCredentials(ARequest);
            } else {
                throw;
            }
        }
    } while (!Terminated() && pass < MaxAuthenticationPasses);
}

void TclCustomThreader::CheckRedirectTarget(TclHttpOpenRequestAction* ARequest) {
    // The client follows redirects by itself; the address that answered tells where it went.
    // A secured download that ends on an unsecured server, or an HTTP one that turns into FTP,
    // is refused: neither is what the owner asked for.
    DWORD length = 0;
    clWinInet::InternetQueryOptionA(ARequest->hResource(), INTERNET_OPTION_URL, nullptr, &length);
    if (length == 0) return;
    std::string url(length, '\0');
    if (!clWinInet::InternetQueryOptionA(ARequest->hResource(), INTERNET_OPTION_URL, url.data(),
                                         &length))
        return;
    const std::string scheme = LowerCase(url.substr(0, url.find(':')));
    DWORD code = 0;
    if (Parser().UrlType() == utHTTPS && scheme == "http")
        code = ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR;
    else if (scheme != "http" && scheme != "https")
        code = ERROR_INTERNET_REDIRECT_SCHEME_CHANGE;
    if (code != 0)
        throw EclInternetError(GetInternetErrorText(static_cast<int32_t>(code)),
                               static_cast<int32_t>(code));
}

void TclCustomThreader::SendRequestWithRetries(TclHttpOpenRequestAction* ARequest,
                                               TclHttpSendRequestAction* ASend) {
    int forcedRetries = 0;
    int32_t lastErrorCode = 0;
    for (;;) {
        try {
            ASend->FireAction(AdjustTimeOut(FSettings.TimeOut));
            return;
        } catch (const EclTimeoutInternetError&) {
            throw;
        } catch (const EclInternetError& e) {
            const int32_t code = e.ErrorCode();
            if (code == static_cast<int32_t>(ERROR_INTERNET_FORCE_RETRY)) {
                if (++forcedRetries > MaxForcedRetries) throw;
                continue;
            }
            forcedRetries = 0;
            // The same error twice in a row is not resolved a second time.
            if (code == lastErrorCode) throw;
            lastErrorCode = code;
            if (!HandleRequestError(ARequest, code)) throw;
        }
    }
}

bool TclCustomThreader::HandleRequestError(TclHttpOpenRequestAction* ARequest, int32_t ACode) {
    if (FSettings.UseInternetErrorDialog) {
        void* data = nullptr;
        // No desktop window here: the dialog provider chooses its own parent.
        const DWORD answer = clWinInet::InternetErrorDlg(
            nullptr, ARequest->hResource(), static_cast<DWORD>(ACode),
            FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                FLAGS_ERROR_UI_FLAGS_GENERATE_DATA,
            &data);
        return answer != ERROR_CANCELLED;
    }
    switch (static_cast<DWORD>(ACode)) {
        case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
        case ERROR_INTERNET_SEC_CERT_CN_INVALID:
        case ERROR_INTERNET_INVALID_CA:
            ApplyCertificateFlags(ARequest);
            return true;
        case ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED:
            ApplyClientCertificate(ARequest);
            return true;
        default:
            return false;
    }
}

void TclCustomThreader::ApplyCertificateFlags(TclHttpOpenRequestAction* ARequest) {
    if (Parser().UrlType() != utHTTPS) return;
    DWORD flags = 0;
    DWORD length = sizeof(flags);
    if (!clWinInet::InternetQueryOptionA(ARequest->hResource(), INTERNET_OPTION_SECURITY_FLAGS,
                                         &flags, &length))
        throw EclInternetError::CreateByLastError();
    if (FSettings.CertificateFlags & cfIgnoreCommonNameInvalid)
        flags |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    if (FSettings.CertificateFlags & cfIgnoreDateInvalid)
        flags |= SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
    if (FSettings.CertificateFlags & cfIgnoreUnknownAuthority)
        flags |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (FSettings.CertificateFlags & cfIgnoreRevocation) flags |= SECURITY_FLAG_IGNORE_REVOCATION;
    if (FSettings.CertificateFlags & cfIgnoreWrongUsage) flags |= SECURITY_FLAG_IGNORE_WRONG_USAGE;
    if (!clWinInet::InternetSetOptionA(ARequest->hResource(), INTERNET_OPTION_SECURITY_FLAGS,
                                       &flags, length))
        throw EclInternetError::CreateByLastError();
}

void TclCustomThreader::ApplyClientCertificate(TclHttpOpenRequestAction* ARequest) {
    FCertificate = nullptr;
    FCertificateHandled = false;
    Synchronize([this] { DoGetCertificate(); });
    if (!FCertificateHandled) return;
    BOOL done;
    if (FCertificate != nullptr) {
#ifdef _WIN32
        // No certificate object can be made from files there (see clCertificate.h).
        throw Exception("Client certificates from files are not supported on Windows");
#else
        INETCLIENT_CLIENT_CERT context = *FCertificate->Context();
        done = clWinInet::InternetSetOptionA(
            ARequest->hResource(), INTERNET_OPTION_CLIENT_CERT_CONTEXT, &context, sizeof(context));
#endif
    } else {
        done = clWinInet::InternetSetOptionA(ARequest->hResource(),
                                             INTERNET_OPTION_CLIENT_CERT_CONTEXT, nullptr, 0);
    }
    if (!done) throw EclInternetError::CreateByLastError();
}

namespace {

// Hands a user name and a password to a request, each only when it is given.
void SetCredentialOptions(TclHttpOpenRequestAction* ARequest, DWORD AUserOption,
                          DWORD APasswordOption, const std::string& AUser,
                          const std::string& APassword) {
    for (const auto& [option, value] : {std::pair{AUserOption, StringToAnsi(AUser)},
                                        std::pair{APasswordOption, StringToAnsi(APassword)}}) {
        if (value.empty()) continue;
        clWinInet::InternetSetOptionA(ARequest->hResource(), option,
                                      const_cast<char*>(value.c_str()),
                                      static_cast<DWORD>(value.size()));
    }
}

}  // namespace

void TclCustomThreader::SetServerCredentials(TclHttpOpenRequestAction* ARequest) {
    SetCredentialOptions(ARequest, INTERNET_OPTION_USERNAME, INTERNET_OPTION_PASSWORD,
                         Parser().UserName(), Parser().Password());
}

void TclCustomThreader::SetProxyCredentials(TclHttpOpenRequestAction* ARequest) {
    SetCredentialOptions(ARequest, INTERNET_OPTION_PROXY_USERNAME, INTERNET_OPTION_PROXY_PASSWORD,
                         FSettings.HttpProxySettings.UserName(),
                         FSettings.HttpProxySettings.Password());
}

void TclCustomThreader::CheckResponseStatus(TclHttpOpenRequestAction* ARequest) {
    FResponseStatusCode = 0;
    ReadResponseHeader(ARequest);
    DWORD status = 0;
    DWORD length = sizeof(status);
    DWORD index = 0;
    if (!clWinInet::HttpQueryInfoA(ARequest->hResource(),
                                   HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                                   &length, &index)) {
        AssignError("", "Status Code", 0);
        return;
    }
    FResponseStatusCode = static_cast<int32_t>(status);
    EnsureResourceInfo();
    ResourceInfo()->SetStatusCode(FResponseStatusCode);
    if (status >= 400)
        throw EclInternetError(
            "HTTP resource access error occured, code = " + std::to_string(status),
            static_cast<int32_t>(status));
}

void TclCustomThreader::ReadResponseHeader(TclHttpOpenRequestAction* ARequest) {
    FResponseHeader.clear();
    DWORD length = 0;
    DWORD index = 0;
    clWinInet::HttpQueryInfoA(ARequest->hResource(), HTTP_QUERY_RAW_HEADERS_CRLF, nullptr, &length,
                              &index);
    if (length == 0) return;
    std::string buffer(length, '\0');
    index = 0;
    if (!clWinInet::HttpQueryInfoA(ARequest->hResource(), HTTP_QUERY_RAW_HEADERS_CRLF,
                                   buffer.data(), &length, &index))
        return;
    const std::string text = AnsiToString(std::string(buffer.c_str()));
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        FResponseHeader.push_back(line);
        start = end + 1;
    }
    // The empty line that ends the header is no header line.
    while (!FResponseHeader.empty() && FResponseHeader.back().empty()) FResponseHeader.pop_back();
}

void TclCustomThreader::ReadResponseInfo(TclHttpOpenRequestAction* ARequest) {
    const HINTERNET handle = ARequest->hResource();
    // 64 bits: a resource of 2 GiB and more keeps its size.
    uint64_t contentLength = 0;
    if (QueryContentLength(handle, contentLength)) {
        EnsureResourceInfo();
        ResourceInfo()->SetSize(static_cast<int64_t>(contentLength));
    }
    // A part of the resource, although none was asked for: its length is not the resource's.
    if (FResponseStatusCode == 206) {
        EnsureResourceInfo();
        std::string range;
        TclContentRange parts;
        ResourceInfo()->SetSize(QueryHeaderText(handle, HTTP_QUERY_CONTENT_RANGE, range) &&
                                        ParseContentRange(range, parts) && parts.Total > 0
                                    ? parts.Total
                                    : 0);
    }
    if (Terminated()) return;

    std::string etag;
    std::string lastModified;
    QueryHeaderText(handle, HTTP_QUERY_ETAG, etag);
    QueryHeaderText(handle, HTTP_QUERY_LAST_MODIFIED, lastModified);
    if (!etag.empty() || !lastModified.empty()) {
        EnsureResourceInfo();
        ResourceInfo()->SetETag(TrimBlanks(etag));
        ResourceInfo()->SetLastModified(TrimBlanks(lastModified));
    }

    SYSTEMTIME time{};
    if (QueryDate(handle, HTTP_QUERY_LAST_MODIFIED, time) ||
        QueryDate(handle, HTTP_QUERY_DATE, time)) {
        EnsureResourceInfo();
        const TDateTime date = clSystemTimeToLocalDateTime(time);
        if (date > 0) ResourceInfo()->SetDate(date);
    } else {
        if (!AcceptsByteRanges(handle) && ResourceInfo() != nullptr) ResourceInfo()->SetSize(0);
    }
    if (Terminated()) return;

    // A response without a Content-Type keeps the size its length gave: forgetting it would
    // only lose the ranges, and with them every resume.
    std::string contentType;
    if (QueryHeaderText(handle, HTTP_QUERY_CONTENT_TYPE, contentType)) {
        EnsureResourceInfo();
        ResourceInfo()->SetContentType(contentType);
    }
}

void TclCustomThreader::ReadResponseExtraInfo(TclHttpOpenRequestAction* ARequest) {
    const HINTERNET handle = ARequest->hResource();
    std::string value;
    if (QueryHeaderText(handle, HTTP_QUERY_CONTENT_DISPOSITION, value)) {
        EnsureResourceInfo();
        ResourceInfo()->SetContentDisposition(value);
    }
    if (Terminated()) return;
    if (QueryHeaderText(handle, HTTP_QUERY_CONTENT_ENCODING, value)) {
        EnsureResourceInfo();
        ResourceInfo()->SetCompressed(LowerCase(value).find("gzip") != std::string::npos);
    }
    // Can the response be positioned? Asking for its end does not move the read position, so
    // the body of a download response stays whole. The high part lets sizes of 4 GiB and more
    // through.
    LONG high = 0;
    const DWORD low = clWinInet::InternetSetFilePointer(handle, 0, &high, FILE_END, 0);
    const bool failed = low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS;
    const int64_t position = failed ? 0
                                    : (static_cast<int64_t>(static_cast<uint32_t>(high)) << 32) |
                                          static_cast<int64_t>(low);
    if (position <= 0) {
        // A library that cannot position an answer at all (Wine's never does, and says so by
        // answering 0) leaves the server's own word: a resource of known size that it says it
        // serves in byte ranges. That is safe to go by, since every segment's answer is checked
        // to be exactly the part it asked for.
        if (ResourceInfo() != nullptr && ResourceInfo()->Size() > 0 && AcceptsByteRanges(handle))
            ResourceInfo()->SetAllowsRandomAccess(true);
        return;
    }
    EnsureResourceInfo();
    if (ResourceInfo()->Size() == 0)
        ResourceInfo()->SetSize(position);
    else
        ResourceInfo()->SetAllowsRandomAccess(true);
}
