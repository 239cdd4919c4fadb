/*
 * Creates session and connection handles and runs each session's pool of idle curl transports. A
 * request takes a transport by its key, registers the transport's multi handle as a waiter while
 * it blocks, and then gives the transport back. Returned transports join a bounded queue, and the
 * oldest one is freed when the queue overflows. Closing any handle wakes every registered waiter
 * of its session, so that a blocked call notices the close.
 */
#include "Session.h"

#include <mutex>

#include "Ftp.h"
#include "Proxy.h"
#include "StatusCallback.h"
#include "TextUtil.h"
#include "platform/LastError.h"

namespace inetclient {

namespace {
// Idle transports kept per session; enough for the ten parallel segments of one download.
constexpr size_t MaxIdleTransports = 16;
}  // namespace

void EnsureCurlInitialised() {
    static std::once_flag once;
    // call_once runs curl_global_init a single time, even when several threads open sessions at
    // once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void FreeTransport(CurlTransport& transport) {
    // The fields are reset afterwards, so freeing the same transport twice, or freeing a default
    // one, does nothing.
    if (transport.easy != nullptr) curl_easy_cleanup(transport.easy);
    if (transport.multi != nullptr) curl_multi_cleanup(transport.multi);
    transport.easy = nullptr;
    transport.multi = nullptr;
}

Session::Session(std::string agent, DWORD accessType, std::string proxy, std::string proxyBypass)
    : InternetHandle(HandleKind::Session, nullptr, 0),
      FAgent(std::move(agent)),
      FAccessType(accessType),
      FProxy(std::move(proxy)),
      FProxyBypass(std::move(proxyBypass)) {}

Session::~Session() {
    for (CurlTransport& transport : FIdle) FreeTransport(transport);
}

CurlTransport Session::TakeTransport(const std::string& key) {
    {
        // The lock covers only the search, and a fresh transport is built outside it; a match is
        // moved out, so no two callers get the same pooled transport.
        std::lock_guard guard(FLock);
        for (auto it = FIdle.begin(); it != FIdle.end(); ++it) {
            if (it->key == key) {
                CurlTransport transport = std::move(*it);
                FIdle.erase(it);
                return transport;
            }
        }
    }
    CurlTransport transport;
    // Either init may return null; ReturnTransport then frees the transport instead of pooling it.
    transport.multi = curl_multi_init();
    transport.easy = curl_easy_init();
    transport.key = key;
    return transport;
}

void Session::ReturnTransport(CurlTransport transport) {
    // A cancelled session pools nothing, so transports given back after a close are freed at once.
    if (transport.multi == nullptr || transport.easy == nullptr || IsCancelled()) {
        FreeTransport(transport);
        return;
    }
    CurlTransport evicted;
    {
        std::lock_guard guard(FLock);
        // The newest goes to the back and the oldest is evicted from the front: with 16 already
        // pooled, a 17th return frees the one that has been idle longest.
        FIdle.push_back(std::move(transport));
        if (FIdle.size() > MaxIdleTransports) {
            evicted = std::move(FIdle.front());
            FIdle.pop_front();
        }
    }
    // Freed after the lock is released; when nothing was evicted this is a default transport and
    // nothing happens.
    FreeTransport(evicted);
}

void Session::AddWaiter(CURLM* multi) {
    std::lock_guard guard(FLock);
    FWaiters.insert(multi);
}

void Session::RemoveWaiter(CURLM* multi) {
    std::lock_guard guard(FLock);
    FWaiters.erase(multi);
}

void Session::WakeAll() {
    std::lock_guard guard(FLock);
    // Done under the lock, so once RemoveWaiter has returned, no wakeup can reach that multi
    // handle.
    for (CURLM* multi : FWaiters) curl_multi_wakeup(multi);
}

HttpConnection::HttpConnection(std::shared_ptr<InternetHandle> session, std::string server,
                               INTERNET_PORT port, DWORD_PTR context)
    : InternetHandle(HandleKind::HttpConnection, std::move(session), context),
      FServer(std::move(server)),
      FPort(port) {}

namespace {
// A server name must be a host name or address, never a URL or text with blanks in it.
bool IsAcceptableServerName(const std::string& server) {
    // Names over 255 bytes are refused; ':' is allowed, so address literals and text containing
    // colons pass this check.
    if (server.empty() || server.size() > 255) return false;
    for (char c : server) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u == 127 || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\') {
            return false;
        }
    }
    return true;
}
}  // namespace

}  // namespace inetclient

using namespace inetclient;

extern "C" {

INETCLIENT_API HINTERNET InternetOpenA(const char* lpszAgent, DWORD dwAccessType,
                                       const char* lpszProxy, const char* lpszProxyBypass,
                                       DWORD dwFlags) {
    EnsureCurlInitialised();
    if ((dwFlags & INTERNET_FLAG_ASYNC) != 0) {
        // Only the synchronous mode exists here: every call blocks until it completes.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Proxy and bypass text lose surrounding blanks and control bytes; a null pointer becomes an
    // empty string.
    std::string proxy = std::string(Trim(TextArgument(lpszProxy)));
    std::string bypass = std::string(Trim(TextArgument(lpszProxyBypass)));
    switch (dwAccessType) {
        case INTERNET_OPEN_TYPE_PRECONFIG:
        case INTERNET_OPEN_TYPE_PRECONFIG_WITH_NO_AUTOPROXY:
        case INTERNET_OPEN_TYPE_DIRECT:
            break;
        case INTERNET_OPEN_TYPE_PROXY:
            // Only the explicit-proxy type needs a usable list; the other types keep whatever text
            // was passed, unchecked.
            if (proxy.empty() || !IsValidProxyList(proxy)) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
    }
    auto session = std::make_shared<Session>(TextArgument(lpszAgent), dwAccessType,
                                             std::move(proxy), std::move(bypass));
    SetLastError(ERROR_SUCCESS);
    return RegisterHandle(session);
}

INETCLIENT_API BOOL InternetCloseHandle(HINTERNET hInternet) {
    // Unregistered first, so lookups from other threads fail from here on, while the object stays
    // alive through the shared pointer.
    std::shared_ptr<InternetHandle> handle = UnregisterHandle(hInternet);
    if (!handle) return FALSE;
    NotifyStatus(*handle, INTERNET_STATUS_HANDLE_CLOSING, &hInternet, sizeof(hInternet));
    handle->MarkClosed();
    // A call blocked in a multi wait on another thread wakes now and sees its handle closed,
    // instead of waiting for network activity.
    handle->OwningSession().WakeAll();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

INETCLIENT_API HINTERNET InternetConnectA(HINTERNET hInternet, const char* lpszServerName,
                                          INTERNET_PORT nServerPort, const char* lpszUserName,
                                          const char* lpszPassword, DWORD dwService, DWORD dwFlags,
                                          DWORD_PTR dwContext) {
    auto session = LookupAs<Session>(hInternet, HandleKind::Session);
    if (!session) return nullptr;
    // A closed session makes no new connections.
    if (session->IsCancelled()) {
        SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
        return nullptr;
    }
    std::string server = TextArgument(lpszServerName);
    if (!IsAcceptableServerName(server)) {
        // An empty name is reported as a bad parameter; a name with forbidden characters is
        // reported as a bad URL.
        SetLastError(server.empty() ? ERROR_INVALID_PARAMETER : ERROR_INTERNET_INVALID_URL);
        return nullptr;
    }
    std::string user = TextArgument(lpszUserName);
    std::string password = TextArgument(lpszPassword);
    if (dwService == INTERNET_SERVICE_HTTP) {
        auto connection =
            std::make_shared<HttpConnection>(session, std::move(server), nServerPort, dwContext);
        // An empty user name or password leaves that credential unset on the connection.
        if (!user.empty()) connection->SetCredential(INTERNET_OPTION_USERNAME, std::move(user));
        if (!password.empty()) {
            connection->SetCredential(INTERNET_OPTION_PASSWORD, std::move(password));
        }
        SetLastError(ERROR_SUCCESS);
        return RegisterHandle(connection);
    }
    if (dwService == INTERNET_SERVICE_FTP) {
        return ConnectFtp(session, std::move(server), nServerPort, std::move(user),
                          std::move(password), (dwFlags & INTERNET_FLAG_PASSIVE) != 0, dwContext);
    }
    // Services other than HTTP and FTP are refused.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

}  // extern "C"
