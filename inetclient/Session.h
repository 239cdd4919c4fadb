// The session handle (InternetOpenA) and the connection handles (InternetConnectA).
//
// A session keeps idle curl transports (a multi handle with its easy handle and the connections
// cached in it) so that later requests of the session reuse open connections. A transport is used
// by one thread at a time: it is taken from the pool by the handle that drives it and given back
// when that handle is done. While a call drives a transport, its multi handle is registered with
// the session, so that closing a handle from another thread can wake the call at once.
#pragma once

#include <curl/curl.h>

#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "Handles.h"

namespace inetclient {

struct CurlTransport {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::string key;  // scheme, credentials and server the cached connections belong to
};

class Session : public InternetHandle {
  public:
    Session(std::string agent, DWORD accessType, std::string proxy, std::string proxyBypass);
    ~Session() override;

    const std::string& Agent() const { return FAgent; }
    DWORD AccessType() const { return FAccessType; }
    const std::string& ProxyList() const { return FProxy; }
    const std::string& ProxyBypass() const { return FProxyBypass; }

    // An idle transport whose cached connections fit the key, or a fresh one.
    CurlTransport TakeTransport(const std::string& key);
    // Gives a transport back for reuse (the easy handle must not be in the multi handle). Once
    // the session is closed, or when the pool is full, it is freed instead.
    void ReturnTransport(CurlTransport transport);

    void AddWaiter(CURLM* multi);
    void RemoveWaiter(CURLM* multi);
    // Wakes every call that is waiting in a multi handle of this session; each then looks
    // whether its own handle was closed.
    void WakeAll();

  private:
    const std::string FAgent;
    const DWORD FAccessType;
    const std::string FProxy;
    const std::string FProxyBypass;
    std::mutex FLock;
    std::deque<CurlTransport> FIdle;
    std::set<CURLM*> FWaiters;
};

class HttpConnection : public InternetHandle {
  public:
    HttpConnection(std::shared_ptr<InternetHandle> session, std::string server, INTERNET_PORT port,
                   DWORD_PTR context);
    const std::string& Server() const { return FServer; }
    INTERNET_PORT Port() const { return FPort; }

  private:
    const std::string FServer;
    const INTERNET_PORT FPort;
};

void FreeTransport(CurlTransport& transport);

// Makes sure libcurl is initialised once for the process.
void EnsureCurlInitialised();

}  // namespace inetclient
