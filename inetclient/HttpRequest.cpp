/*
 * Sends one HTTP request over a libcurl transfer, follows redirects itself and hands the response
 * head and body to the caller. Send copies the stored headers and clears the last response. It
 * finishes any earlier transfer, then runs StartAndReadHead once per hop. Each hop configures the
 * easy handle through SetupEasy and drives the transfer until OnHeaderLine marks the head final or
 * failed. Between hops Send stores Set-Cookie values and resolves Location, and the final head is
 * published under FResponseLock. Read and Available then pull body bytes from the same Transfer,
 * with FOperationLock serializing them against Send; FSettingsLock guards headers, security flags
 * and the client certificate.
 */
#include "HttpRequest.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Cookies.h"
#include "CurlErrors.h"
#include "LastResponse.h"
#include "Proxy.h"
#include "StatusCallback.h"
#include "TextUtil.h"

namespace inetclient {

namespace {

// Redirects one Send follows: the first Location makes the count 1, so the eleventh makes it 11
// and fails with ERROR_HTTP_REDIRECT_FAILED.
constexpr int MaxRedirects = 10;
// A response header block larger than this is refused as an invalid response.
constexpr size_t MaxHeadSize = 1024 * 1024;
// Unread body bytes that are still fetched so that a connection can be used again, and how long
// closing a request waits for them.
constexpr std::uint64_t MaxDrainBytes = 64 * 1024;
constexpr int CloseDrainMilliseconds = 100;

// Adds a leading '/' when missing and percent-encodes control bytes, space, bytes of 127 and above
// and the listed characters. '%', '?' and '#' pass through, so an already encoded object is not
// encoded twice: "a b%20c" becomes "/a%20b%20c".
std::string EncodePath(std::string_view object) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string path;
    if (object.empty() || object.front() != '/') path.push_back('/');
    for (char c : object) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127 || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
            c == '`' || c == '{' || c == '|' || c == '}') {
            path.push_back('%');
            // High nibble then low nibble, so byte 0xE9 becomes "%E9".
            path.push_back(Hex[u >> 4]);
            path.push_back(Hex[u & 15]);
        } else {
            path.push_back(c);
        }
    }
    return path;
}

std::string UrlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    std::string result;
    if (curl_url_get(url, part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) ==
            CURLUE_OK &&
        text != nullptr) {
        result = text;
    }
    curl_free(text);
    return result;
}

bool IsRedirectStatus(int status) {
    // Only these statuses are followed; 300, 304 and 305 come back to the caller as the final
    // response.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The next address of a redirect, resolved against the current one; empty when unusable.
std::string ResolveLocation(const std::string& base, const std::string& location) {
    CURLU* url = curl_url();
    std::string result;
    // The base is set first so that a relative Location like "../x" resolves against it.
    // Unsupported schemes still parse, leaving Send to reject them with its own error.
    // CURLU_URLENCODE encodes spaces and similar bytes in the location.
    if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, location.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) == CURLUE_OK) {
        result = UrlPart(url, CURLUPART_URL);
    }
    curl_url_cleanup(url);
    return result;
}

}  // namespace

// An empty verb becomes "GET". An invalid port number falls back to 443 or 80 depending on
// IsSecure.
HttpRequest::HttpRequest(std::shared_ptr<HttpConnection> connection, std::string verb,
                         std::string object, std::string version, std::string referrer,
                         std::vector<std::string> acceptTypes, DWORD flags, DWORD_PTR context)
    : InternetHandle(HandleKind::HttpRequest, connection, context),
      FConnection(connection),
      FVerb(verb.empty() ? "GET" : std::move(verb)),
      FVersion(std::move(version)),
      FReferrer(std::move(referrer)),
      FFlags(flags) {
    FInitial.scheme = IsSecure() ? "https" : "http";
    FInitial.host = FConnection->Server();
    FInitial.port = FConnection->Port() != INTERNET_INVALID_PORT_NUMBER
                        ? FConnection->Port()
                        : (IsSecure() ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    FInitial.path = EncodePath(object);
    const bool ipv6 = FInitial.host.find(':') != std::string::npos;
    FInitial.url = FInitial.scheme + "://" + (ipv6 ? "[" + FInitial.host + "]" : FInitial.host) +
                   ":" + std::to_string(FInitial.port) + FInitial.path;
    std::string accept;
    for (const std::string& type : acceptTypes) {
        if (!accept.empty()) accept += ", ";
        accept += type;
    }
    if (!accept.empty()) FHeaders.emplace_back("Accept", accept);
    if ((flags & (INTERNET_FLAG_RELOAD | INTERNET_FLAG_PRAGMA_NOCACHE)) != 0) {
        FHeaders.emplace_back("Pragma", "no-cache");
    }
}

HttpRequest::~HttpRequest() {
    // Nothing is waited for when no transfer ran or it already ended.
    if (!FTransfer || !FTransfer->Started() || FTransfer->Finished()) return;
    std::optional<std::int64_t> length;
    // A known length too far ahead is not drained: with Content-Length 200000 and 100000 bytes
    // received, 100000 + 65536 is below 200000, so the transfer is dropped. An unknown length
    // still drains, bounded by MaxDrainBytes and the 100 ms wait.
    if (FResponse.received && FResponse.head.ContentLength(length) && length &&
        *length > static_cast<std::int64_t>(FTransfer->BodyReceived() + MaxDrainBytes)) {
        return;
    }
    // A small rest of the body is worth waiting for a moment: it frees the connection for the
    // next request, where dropping the transfer would close it. This handle is closed already;
    // the wait ends early when its connection or session is closed too.
    DrainRest(*FConnection, CloseDrainMilliseconds);
}

// Discards incoming body bytes instead of buffering them, and drives the transfer until more than
// MaxDrainBytes have arrived past the starting count or the limit ends the wait.
void HttpRequest::DrainRest(InternetHandle& owner, int limit) {
    FTransfer->DiscardBody();
    // Counted from here: what arrived before is not part of the rest.
    const std::uint64_t start = FTransfer->BodyReceived();
    FTransfer->Drive(
        owner, [this, start] { return FTransfer->BodyReceived() - start > MaxDrainBytes; }, limit);
}

DWORD HttpRequest::AddHeaders(std::string_view text, DWORD modifiers) {
    std::lock_guard guard(FSettingsLock);
    // Changes only the stored list; Send copies it, so headers added during a Send apply from the
    // next Send on.
    return ApplyRequestHeaders(FHeaders, text, modifiers);
}

HeaderList HttpRequest::RequestHeaders() const {
    std::lock_guard guard(FSettingsLock);
    // Returns a copy so that Send can use the headers without holding FSettingsLock.
    return FHeaders;
}

DWORD HttpRequest::SecurityFlags() const {
    std::lock_guard guard(FSettingsLock);
    // SECURITY_FLAG_SECURE follows IsSecure and is never stored.
    return FSecurityFlags | (IsSecure() ? SECURITY_FLAG_SECURE : 0);
}

void HttpRequest::SetSecurityFlags(DWORD flags) {
    std::lock_guard guard(FSettingsLock);
    // Only the five ignore bits are kept; any other bit passed in is dropped without an error.
    FSecurityFlags =
        flags & (SECURITY_FLAG_IGNORE_REVOCATION | SECURITY_FLAG_IGNORE_UNKNOWN_CA |
                 SECURITY_FLAG_IGNORE_WRONG_USAGE | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                 SECURITY_FLAG_IGNORE_CERT_DATE_INVALID);
}

void HttpRequest::SetClientCertificate(ClientCertificate certificate) {
    std::lock_guard guard(FSettingsLock);
    FClientCertificate = std::move(certificate);
}

HttpRequest::ResponseFacts HttpRequest::Response() const {
    std::lock_guard guard(FResponseLock);
    return FResponse;
}

// On a parse failure returns false and leaves target untouched. The scheme is lowercased and IPv6
// brackets are stripped so the host compares with FInitial.host. A scheme with no default port and
// no explicit port gives an empty string, which atoi turns into 0. The path is stored as libcurl
// returns it.
bool HttpRequest::ParseTarget(const std::string& url, Target& target) {
    CURLU* handle = curl_url();
    const bool parsed =
        curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    if (parsed) {
        target.url = url;
        target.scheme = ToLower(UrlPart(handle, CURLUPART_SCHEME));
        target.host = UrlPart(handle, CURLUPART_HOST);
        if (target.host.size() > 2 && target.host.front() == '[') {
            target.host = target.host.substr(1, target.host.size() - 2);
        }
        target.port = static_cast<unsigned>(std::atoi(UrlPart(handle, CURLUPART_PORT).c_str()));
        target.path = UrlPart(handle, CURLUPART_PATH);
    }
    curl_url_cleanup(handle);
    return parsed;
}

void HttpRequest::FinishQuietly() {
    // A transfer that never started has nothing to finish. Otherwise any unread rest is drained
    // before Stop, so the Transfer can be prepared again for the next request.
    if (!FTransfer || !FTransfer->Started()) return;
    if (!FTransfer->Finished()) DrainRest(*this, -1);
    FTransfer->Stop();
}

DWORD HttpRequest::Send(std::string_view extraHeaders, const void* body, size_t bodyLength) {
    std::lock_guard operation(FOperationLock);
    if (IsCancelled()) return ERROR_INTERNET_OPERATION_CANCELLED;
    // Extra headers go into this copy only, with HTTP_ADDREQ_FLAG_ADD, so they never persist into
    // later Sends.
    HeaderList headers = RequestHeaders();
    if (!Trim(extraHeaders).empty()) {
        const DWORD error = ApplyRequestHeaders(headers, extraHeaders, HTTP_ADDREQ_FLAG_ADD);
        if (error != 0) return error;
    }
    {
        std::lock_guard guard(FResponseLock);
        // Cleared before any failure can return, so Read and Available report
        // ERROR_INTERNET_INCORRECT_HANDLE_STATE until a Send succeeds again.
        FResponse = ResponseFacts{};
    }
    FReadError = 0;
    // Ends the previous Send's transfer, which can take a while, so cancellation is checked again
    // right after.
    FinishQuietly();
    if (IsCancelled()) return ERROR_INTERNET_OPERATION_CANCELLED;
    if (!FTransfer) {
        // Created once per request handle, keyed by the initial scheme, host and port, and reused
        // by every hop and later Send.
        FTransfer = std::make_unique<Transfer>(
            std::static_pointer_cast<Session>(OwningSession().shared_from_this()),
            FInitial.scheme + "://" + FInitial.host + ":" + std::to_string(FInitial.port));
    }
    // The body is kept in FBody because CURLOPT_POSTFIELDS uses the caller's pointer without
    // copying. It must stay valid while any hop is running.
    FBody.assign(static_cast<const char*>(body), body != nullptr ? bodyLength : 0);
    std::string method = FVerb;
    bool sendBody = body != nullptr;
    Target target = FInitial;
    for (int redirects = 0;;) {
        const DWORD error = StartAndReadHead(target, method, sendBody ? &FBody : nullptr, headers);
        if (error != 0) {
            FTransfer->Stop();
            return error;
        }
        // Cookies are stored from every response in the chain, redirect responses included,
        // against the hop that set them.
        if (!FFtpTarget && (FFlags & INTERNET_FLAG_NO_COOKIES) == 0) {
            for (const auto& [name, value] : FPending.Headers()) {
                if (EqualsNoCase(name, "Set-Cookie")) {
                    StoreResponseCookie(target.scheme, target.host, target.path, value);
                }
            }
        }
        const std::string* location = FindHeader(FPending.Headers(), "Location");
        // A 3xx without Location, an FTP hop or INTERNET_FLAG_NO_AUTO_REDIRECT makes the 3xx
        // itself the final response.
        if (!FFtpTarget && IsRedirectStatus(FPending.StatusCode()) && location != nullptr &&
            (FFlags & INTERNET_FLAG_NO_AUTO_REDIRECT) == 0) {
            Target next;
            const std::string resolved = ResolveLocation(target.url, *location);
            // The redirect count is checked before anything else. A Location that fails to resolve
            // or parse, or whose scheme is not http, https or ftp, fails the whole Send.
            if (++redirects > MaxRedirects || resolved.empty() || !ParseTarget(resolved, next) ||
                (next.scheme != "http" && next.scheme != "https" && next.scheme != "ftp")) {
                FTransfer->Stop();
                return ERROR_HTTP_REDIRECT_FAILED;
            }
            NotifyStatus(*this, INTERNET_STATUS_REDIRECT, resolved.c_str(),
                         static_cast<DWORD>(resolved.size() + 1));
            // A 303 always switches to GET without a body, while 301 and 302 do so only for POST.
            // A PUT answered with 302 keeps its method and body, and so does any method answered
            // with 307 or 308.
            if (FPending.StatusCode() == 303 ||
                ((FPending.StatusCode() == 301 || FPending.StatusCode() == 302) &&
                 EqualsNoCase(method, "POST"))) {
                method = "GET";
                sendBody = false;
            }
            FinishQuietly();
            if (IsCancelled()) return ERROR_INTERNET_OPERATION_CANCELLED;
            target = next;
            continue;
        }
        std::optional<std::int64_t> length;
        // A Content-Length the head parser does not accept fails the Send instead of being exposed
        // to Read.
        if (!FPending.ContentLength(length)) {
            FTransfer->Stop();
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        }
        {
            // Head, verb and URL of the last hop are published together so Response never sees a
            // mix of two hops.
            std::lock_guard guard(FResponseLock);
            FResponse.received = true;
            FResponse.head = FPending;
            FResponse.verb = method;
            FResponse.url = target.url;
        }
        const DWORD headSize = static_cast<DWORD>(FPending.Size());
        NotifyStatus(*this, INTERNET_STATUS_RESPONSE_RECEIVED, &headSize, sizeof(headSize));
        return 0;
    }
}

void HttpRequest::SetupEasy(CURL* easy, const Target& target, const std::string& method,
                            const std::string* body, const HeaderList& headers) {
    curl_easy_setopt(easy, CURLOPT_URL, target.url.c_str());
    // Redirects are left to the loop in Send, which handles cookies, method changes and
    // credentials per hop.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps dot segments, so the path from EncodePath or the Location is sent unchanged.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    if (target.scheme == "ftp") {
        // A redirect to an FTP address: the file is fetched like FtpOpenFileA does.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
        // An empty proxy string makes libcurl connect directly. NOCWD sends the full path in one
        // command, and the early return skips headers, cookies and credentials for FTP.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
        return;
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP09_ALLOWED, 0L);
    // Content decoding is off so a compressed body is handed to Read as the server sent it; only a
    // version of "HTTP/1.0" selects 1.0, anything else gets 1.1.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     EqualsNoCase(FVersion, "HTTP/1.0") ? static_cast<long>(CURL_HTTP_VERSION_1_0)
                                                        : static_cast<long>(CURL_HTTP_VERSION_1_1));
    // GET without a body uses a plain GET, and HEAD asks for no body even when one was given. Any
    // other case sends the body as POST fields and names the method explicitly unless it is POST
    // with a body. So PUT with a body gets POSTFIELDS plus CUSTOMREQUEST "PUT", and POST without a
    // body gets CUSTOMREQUEST "POST".
    if (EqualsNoCase(method, "GET") && body == nullptr) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (EqualsNoCase(method, "HEAD")) {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        if (body != nullptr) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body->size()));
        }
        if (!EqualsNoCase(method, "POST") || body == nullptr) {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    }

    curl_slist* list = nullptr;
    bool hasCookie = false;
    std::string cookies;
    if ((FFlags & INTERNET_FLAG_NO_COOKIES) == 0) {
        cookies = CookieHeaderFor(target.scheme, target.host, target.path);
    }
    for (const auto& [name, value] : headers) {
        std::string line = name;
        std::string fullValue = value;
        // Stored cookies are appended to each Cookie header the caller set, so "a=1" plus stored
        // "b=2" is sent as "Cookie: a=1; b=2".
        if (EqualsNoCase(name, "Cookie") && !cookies.empty()) {
            fullValue += "; " + cookies;
            hasCookie = true;
        }
        // "Name;" makes curl send a header with an empty value.
        line += fullValue.empty() ? ";" : ": " + fullValue;
        list = curl_slist_append(list, line.c_str());
    }
    if (!hasCookie && !cookies.empty())
        list = curl_slist_append(list, ("Cookie: " + cookies).c_str());
    // An empty Expect header stops libcurl from adding "Expect: 100-continue" and waiting before
    // sending the body.
    if (body != nullptr) list = curl_slist_append(list, "Expect:");
    // FHeaderList keeps the list alive while the easy handle refers to it, replacing the previous
    // hop's list.
    FHeaderList.reset(list);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    Session& session = OwningSession();
    if (!session.Agent().empty())
        curl_easy_setopt(easy, CURLOPT_USERAGENT, session.Agent().c_str());
    if (!FReferrer.empty()) curl_easy_setopt(easy, CURLOPT_REFERER, FReferrer.c_str());

    const Credentials credentials = EffectiveCredentials();
    // Server credentials go to the server they were given for, never to a redirect's target.
    const bool sameServer =
        EqualsNoCase(target.host, FInitial.host) && target.port == FInitial.port;
    if ((FFlags & INTERNET_FLAG_NO_AUTH) == 0 && sameServer &&
        (!credentials.user.empty() || !credentials.password.empty())) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_USERNAME, credentials.user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, credentials.password.c_str());
    }
    const ProxyChoice proxy = ChooseProxy(session, target.scheme, target.host, target.port);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());
    if (!proxy.noProxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.noProxy.c_str());
    if (!proxy.proxy.empty()) {
        // Keeps the proxy's CONNECT reply out of the header callback, so OnHeaderLine sees only
        // the server's head.
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (!credentials.proxyUser.empty() || !credentials.proxyPassword.empty()) {
            curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, credentials.proxyUser.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, credentials.proxyPassword.c_str());
        }
    }
    if (target.scheme == "https") {
        ClientCertificate certificate;
        // Fresh verification state per hop. Flags and certificate are copied under FSettingsLock
        // so a concurrent SetSecurityFlags cannot change them mid-setup.
        FTls = std::make_shared<TlsVerifyState>();
        {
            std::lock_guard guard(FSettingsLock);
            FTls->ignoreFlags = FSecurityFlags;
            certificate = FClientCertificate;
        }
        FTls->host = target.host;
        FHasClientCertificate = !certificate.certificateFile.empty();
        ConfigureTls(easy, &FTls, certificate);
    } else {
        // Without TLS state HeadFailure and TransferFailure do not map errors as TLS failures for
        // plain HTTP hops.
        FTls.reset();
    }
}

DWORD HttpRequest::StartAndReadHead(const Target& target, const std::string& method,
                                    const std::string* body, const HeaderList& headers) {
    CURL* easy = FTransfer->Prepare();
    if (easy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    FFtpTarget = target.scheme == "ftp";
    // Per-hop head state is reset before setup, since a redirect reuses the same members.
    FPending.Clear();
    FInHead = false;
    FHeadFinal = false;
    FHeadError = 0;
    FBodyless = false;
    FLastFtpReply.clear();
    SetupEasy(easy, target, method, body, headers);
    // The header handler and status handle are replaced on each hop and point at this request.
    FTransfer->FOnHeader = [this](std::string_view line) { return OnHeaderLine(line); };
    FTransfer->FStatusHandle = this;
    FTransfer->FHostName = target.host;
    if (!FTransfer->Start()) return ERROR_NOT_ENOUGH_MEMORY;
    const Transfer::Outcome outcome =
        FTransfer->Drive(*this, [this] { return FHeadFinal || FHeadError != 0; });
    if (outcome == Transfer::Outcome::Cancelled) return ERROR_INTERNET_OPERATION_CANCELLED;
    if (FHeadError != 0) return FHeadError;
    if (FHeadFinal) return 0;
    // Reaching here means the transfer stopped without a final head or a recorded error.
    if (FFtpTarget && FTransfer->Result() == CURLE_OK) {
        // An empty file: the transfer ended before any reply announced the data.
        FPending.SetSynthetic(200, "OK");
        FPending.AddLine("Content-Length: 0");
        return 0;
    }
    return HeadFailure();
}

// Checks in order: a proxy refusing CONNECT, an FTP failure with its last reply text, a TLS
// failure, a clean end without a head, then any other curl error.
DWORD HttpRequest::HeadFailure() {
    const CURLcode result = FTransfer->Result();
    long connectCode = 0;
    curl_easy_getinfo(FTransfer->Easy(), CURLINFO_HTTP_CONNECTCODE, &connectCode);
    // A 407 becomes a synthetic "407 Proxy Authentication Required" with Content-Length 0. Send
    // treats it as the final response, and FBodyless makes Read and Available report no data.
    if (connectCode >= 400) {
        // The proxy refused the tunnel: its answer is the response the caller sees.
        FPending.SetSynthetic(static_cast<int>(connectCode),
                              connectCode == 407 ? "Proxy Authentication Required" : "Error");
        FPending.AddLine("Content-Length: 0");
        FBodyless = true;
        return 0;
    }
    if (FFtpTarget) {
        SetLastResponseText(FLastFtpReply);
        return MapCurlError(result, TransferPhase::Ftp);
    }
    // Counted as TLS when curl's result is a TLS error, the verifier recorded an error, or the
    // server asked for a certificate and none was configured.
    if (FTls && (IsTlsFailure(result) || FTls->error != 0 ||
                 (FTls->certificateRequested && !FHasClientCertificate))) {
        return TlsFailureCode(*FTls, FHasClientCertificate);
    }
    if (result == CURLE_OK) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    return MapCurlError(result, TransferPhase::HttpResponseHead);
}

// Returning false reports a failed head to the transfer, with FHeadError holding the error code.
bool HttpRequest::OnHeaderLine(std::string_view line) {
    if (FHeadFinal) return true;  // trailers of a chunked body
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (FFtpTarget) {
        // FTP replies: the data is coming once the server announces it.
        if (line.size() >= 4 && line[3] == ' ') {
            FLastFtpReply = std::string(line);
            if (line.compare(0, 3, "150") == 0 || line.compare(0, 3, "125") == 0) {
                FPending.SetSynthetic(200, "OK");
                curl_off_t size = -1;
                curl_easy_getinfo(FTransfer->Easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
                if (size >= 0) FPending.AddLine("Content-Length: " + std::to_string(size));
                FHeadFinal = true;
            }
        }
        return true;
    }
    // Blank lines before a status line are skipped. Each status line, interim 1xx included, sends
    // both status notifications.
    if (!FInHead) {
        if (line.empty()) return true;
        if (!FPending.Begin(line)) {
            FHeadError = ERROR_HTTP_INVALID_SERVER_RESPONSE;
            return false;
        }
        FInHead = true;
        NotifyStatus(*this, INTERNET_STATUS_REQUEST_SENT, nullptr, 0);
        NotifyStatus(*this, INTERNET_STATUS_RECEIVING_RESPONSE, nullptr, 0);
        return true;
    }
    if (line.empty()) {
        FInHead = false;
        // After a 100 Continue the state returns to awaiting a status line, and the next one
        // starts over through Begin.
        if (FPending.StatusCode() >= 200) FHeadFinal = true;  // 1xx answers are not the response
        return true;
    }
    // The limit counts the head so far plus this line, so a 1000-byte line on a 1048000-byte head
    // is refused.
    if (FPending.Size() + line.size() > MaxHeadSize) {
        FHeadError = ERROR_HTTP_INVALID_SERVER_RESPONSE;
        return false;
    }
    FPending.AddLine(line);
    return true;
}

DWORD HttpRequest::Read(void* buffer, DWORD size, DWORD& read) {
    // Zeroed first so every early return reports no bytes read.
    read = 0;
    std::lock_guard operation(FOperationLock);
    if (IsCancelled()) return ERROR_INTERNET_OPERATION_CANCELLED;
    {
        std::lock_guard guard(FResponseLock);
        if (!FResponse.received) return ERROR_INTERNET_INCORRECT_HANDLE_STATE;
    }
    // A read failure is sticky: later Reads return the same code without touching the transfer
    // until the next Send clears it.
    if (FReadError != 0) return FReadError;
    // A zero-sized buffer or a bodyless response returns success with nothing read.
    if (size == 0 || FBodyless) return 0;
    NotifyStatus(*this, INTERNET_STATUS_RECEIVING_RESPONSE, nullptr, 0);
    size_t count = 0;
    switch (FTransfer->ReadSome(*this, buffer, size, count)) {
        case Transfer::ReadOutcome::Data: {
            read = static_cast<DWORD>(count);
            std::lock_guard guard(FResponseLock);
            // position counts every body byte handed to the caller.
            FResponse.position += read;
            return 0;
        }
        case Transfer::ReadOutcome::End:
            // End of body is success with read left at 0.
            return 0;
        case Transfer::ReadOutcome::Cancelled:
            return ERROR_INTERNET_OPERATION_CANCELLED;
        case Transfer::ReadOutcome::Failed:
            break;
    }
    FReadError = TransferFailure();
    return FReadError;
}

DWORD HttpRequest::TransferFailure() const {
    const CURLcode result = FTransfer->Result();
    // A TLS error on an HTTPS hop is mapped through the verifier state first; other errors are
    // mapped by whether the hop is FTP or an HTTP body.
    if (FTls && IsTlsFailure(result)) return TlsFailureCode(*FTls, FHasClientCertificate);
    return MapCurlError(result, FFtpTarget ? TransferPhase::Ftp : TransferPhase::HttpBody);
}

DWORD HttpRequest::Available(DWORD& available) {
    available = 0;
    // A call still running on the handle may be waiting for data: asking must not wait for it.
    std::unique_lock operation(FOperationLock, std::try_to_lock);
    if (!operation.owns_lock()) return ERROR_IO_PENDING;
    if (IsCancelled()) return ERROR_INTERNET_OPERATION_CANCELLED;
    {
        std::lock_guard guard(FResponseLock);
        if (!FResponse.received) return ERROR_INTERNET_INCORRECT_HANDLE_STATE;
    }
    // Only Read sets FReadError; a failure seen here is returned without being stored.
    if (FReadError != 0) return FReadError;
    if (FBodyless) return 0;
    // Whatever the socket already holds counts: a read would hand it over without waiting.
    if (FTransfer->Buffered() == 0) FTransfer->Poke();
    const size_t buffered = FTransfer->Buffered();
    if (buffered > 0) {
        // Clamped so a large buffer still fits the DWORD result.
        available = static_cast<DWORD>(std::min<size_t>(buffered, UINT32_MAX));
        return 0;
    }
    // With nothing buffered and the transfer over, 0 available with success means the end of the
    // body; otherwise the failure is returned.
    if (FTransfer->Finished() || !FTransfer->Started()) {
        return FTransfer->Result() == CURLE_OK ? 0 : TransferFailure();
    }
    // Still running with nothing buffered: more data may arrive later.
    return ERROR_IO_PENDING;
}

}  // namespace inetclient
