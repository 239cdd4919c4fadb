/*
 * Maps opaque HINTERNET values to shared handle objects through one process-wide table, and
 * answers questions that walk a handle's chain of parents. RegisterHandle gives an object its
 * value and enters it under the table lock. LookupHandle hands back a shared reference, so the
 * object outlives a concurrent close for as long as a call uses it. UnregisterHandle removes the
 * entry and returns the table's reference to the caller. Cancellation, the status callback and
 * credentials are each resolved by walking from a handle up through its parents.
 */
#include "Handles.h"

#include <mutex>
#include <unordered_map>

#include "Session.h"

namespace inetclient {

namespace {

struct HandleTable {
    // Guards both the map and next; every register, unregister and lookup takes it.
    std::mutex lock;
    // Holds one strong reference per live value, so an object stays alive at least until its value
    // is unregistered.
    std::unordered_map<std::uintptr_t, std::shared_ptr<InternetHandle>> handles;
    // Values start well above small integers and grow by 4 so that they look like pointers to
    // callers that print them, and are never handed out twice.
    std::uintptr_t next = 0x10000;
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // never destroyed: handles may outlive main
    return *table;
}

}  // namespace

InternetHandle::InternetHandle(HandleKind kind, std::shared_ptr<InternetHandle> parent,
                               DWORD_PTR context)
    : FKind(kind), FParent(std::move(parent)), FContext(context) {}

// Climbs to the root of the parent chain and casts it without a check, so it relies on every chain
// starting at a Session object.
Session& InternetHandle::OwningSession() {
    InternetHandle* handle = this;
    while (handle->FParent) handle = handle->FParent.get();
    return static_cast<Session&>(*handle);
}

bool InternetHandle::IsCancelled() const {
    // A close of any ancestor counts, so closing a connection cancels every request made from it.
    for (const InternetHandle* handle = this; handle != nullptr; handle = handle->FParent.get()) {
        if (handle->FClosed.load()) return true;
    }
    return false;
}

INTERNET_STATUS_CALLBACK InternetHandle::StatusCallback() const {
    // The first non-null callback from this handle upward wins; a child whose callback is null
    // uses its parent's.
    for (const InternetHandle* handle = this; handle != nullptr; handle = handle->FParent.get()) {
        if (INTERNET_STATUS_CALLBACK callback = handle->FStatusCallback.load()) return callback;
    }
    return nullptr;
}

INTERNET_STATUS_CALLBACK InternetHandle::ExchangeStatusCallback(INTERNET_STATUS_CALLBACK callback) {
    return FStatusCallback.exchange(callback);
}

namespace {
// Maps the four credential options to their fields; any other option gives null, which the setter
// and getter turn into false.
std::string* CredentialField(Credentials& credentials, DWORD option) {
    switch (option) {
        case INTERNET_OPTION_USERNAME:
            return &credentials.user;
        case INTERNET_OPTION_PASSWORD:
            return &credentials.password;
        case INTERNET_OPTION_PROXY_USERNAME:
            return &credentials.proxyUser;
        case INTERNET_OPTION_PROXY_PASSWORD:
            return &credentials.proxyPassword;
        default:
            return nullptr;
    }
}
}  // namespace

bool InternetHandle::SetCredential(DWORD option, std::string value) {
    std::lock_guard guard(FCredentialsLock);
    std::string* field = CredentialField(FCredentials, option);
    if (field == nullptr) return false;
    *field = std::move(value);
    return true;
}

bool InternetHandle::GetCredential(DWORD option, std::string& value) const {
    std::lock_guard guard(FCredentialsLock);
    // The const_cast only lets the shared mapper be used here; the field is read, not written.
    std::string* field = CredentialField(const_cast<Credentials&>(FCredentials), option);
    if (field == nullptr) return false;
    value = *field;
    return true;
}

Credentials InternetHandle::EffectiveCredentials() const {
    Credentials result;
    // Each field is filled from the nearest handle whose value is non-empty, so a request with no
    // user under a connection with one takes the connection's. Only one handle's lock is held at a
    // time.
    for (const InternetHandle* handle = this; handle != nullptr; handle = handle->FParent.get()) {
        std::lock_guard guard(handle->FCredentialsLock);
        const Credentials& own = handle->FCredentials;
        if (result.user.empty()) result.user = own.user;
        if (result.password.empty()) result.password = own.password;
        if (result.proxyUser.empty()) result.proxyUser = own.proxyUser;
        if (result.proxyPassword.empty()) result.proxyPassword = own.proxyPassword;
    }
    return result;
}

HINTERNET RegisterHandle(const std::shared_ptr<InternetHandle>& handle) {
    HandleTable& table = Table();
    std::lock_guard guard(table.lock);
    const std::uintptr_t value = table.next;
    // Steps by 4 from 0x10000, so the first values are 0x10000, 0x10004 and 0x10008.
    table.next += 4;
    handle->FValue = reinterpret_cast<HINTERNET>(value);
    table.handles.emplace(value, handle);
    return handle->FValue;
}

std::shared_ptr<InternetHandle> UnregisterHandle(HINTERNET value) {
    HandleTable& table = Table();
    std::shared_ptr<InternetHandle> handle;
    {
        std::lock_guard guard(table.lock);
        auto it = table.handles.find(reinterpret_cast<std::uintptr_t>(value));
        if (it != table.handles.end()) {
            // Any reference that a running call already holds keeps the object alive; only the
            // table's own reference passes to the caller.
            handle = std::move(it->second);
            table.handles.erase(it);
        }
    }
    if (!handle) SetLastError(ERROR_INVALID_HANDLE);
    return handle;
}

std::shared_ptr<InternetHandle> LookupHandle(HINTERNET value) {
    HandleTable& table = Table();
    {
        std::lock_guard guard(table.lock);
        auto it = table.handles.find(reinterpret_cast<std::uintptr_t>(value));
        // The reference is copied while the lock is held, so a concurrent unregister cannot free
        // the object under the caller.
        if (it != table.handles.end()) return it->second;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

}  // namespace inetclient
