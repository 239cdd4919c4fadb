// Internet handles: one reference-counted object per HINTERNET, kept in a process-wide table
// keyed by the opaque value. Values are never reused, so a closed or stale handle is always
// recognised, and an object lives on while a call that is still running on it holds a reference.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "inetclient/WinInet.h"

namespace inetclient {

class Session;

// Server and proxy credentials given through options 28, 29, 43 and 44 (and, for a connection,
// through InternetConnectA). A request uses the nearest non-empty value of itself, its
// connection and its session.
struct Credentials {
    std::string user;
    std::string password;
    std::string proxyUser;
    std::string proxyPassword;
};

enum class HandleKind { Session, HttpConnection, FtpConnection, HttpRequest, FtpFile, FtpFind };

class InternetHandle : public std::enable_shared_from_this<InternetHandle> {
  public:
    InternetHandle(HandleKind kind, std::shared_ptr<InternetHandle> parent, DWORD_PTR context);
    virtual ~InternetHandle() = default;
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;

    HandleKind Kind() const { return FKind; }
    DWORD_PTR Context() const { return FContext; }
    HINTERNET Value() const { return FValue; }
    const std::shared_ptr<InternetHandle>& Parent() const { return FParent; }
    // The session this handle was made from (itself for a session).
    Session& OwningSession();

    // True once this handle or one it was made from has been closed: every call on it then
    // fails with ERROR_INTERNET_OPERATION_CANCELLED.
    bool IsCancelled() const;
    void MarkClosed() { FClosed.store(true); }

    // The status callback that applies to this handle: its own, else the nearest parent's.
    INTERNET_STATUS_CALLBACK StatusCallback() const;
    INTERNET_STATUS_CALLBACK ExchangeStatusCallback(INTERNET_STATUS_CALLBACK callback);

    // Options 28, 29, 43 and 44 of this handle alone; false for another option.
    bool SetCredential(DWORD option, std::string value);
    bool GetCredential(DWORD option, std::string& value) const;
    // The credentials that apply to this handle, completed from the handles it was made from.
    Credentials EffectiveCredentials() const;

  private:
    friend HINTERNET RegisterHandle(const std::shared_ptr<InternetHandle>& handle);

    const HandleKind FKind;
    const std::shared_ptr<InternetHandle> FParent;
    const DWORD_PTR FContext;
    HINTERNET FValue = nullptr;
    std::atomic<bool> FClosed{false};
    std::atomic<INTERNET_STATUS_CALLBACK> FStatusCallback{nullptr};
    mutable std::mutex FCredentialsLock;
    Credentials FCredentials;
};

// Enters the handle in the table and gives it its value.
HINTERNET RegisterHandle(const std::shared_ptr<InternetHandle>& handle);
// Takes the handle out of the table; none (and ERROR_INVALID_HANDLE) when it is not there.
std::shared_ptr<InternetHandle> UnregisterHandle(HINTERNET value);
// The live handle for a value, or none with ERROR_INVALID_HANDLE.
std::shared_ptr<InternetHandle> LookupHandle(HINTERNET value);

// The handle as the given type when its kind is one of the expected ones; otherwise none with
// ERROR_INVALID_HANDLE (unknown value) or ERROR_INTERNET_INCORRECT_HANDLE_TYPE (wrong kind).
template <class T>
std::shared_ptr<T> LookupAs(HINTERNET value, HandleKind kind);
template <class T>
std::shared_ptr<T> LookupAs(HINTERNET value, HandleKind kind, HandleKind otherKind);

}  // namespace inetclient

#include "Handles.inl"
