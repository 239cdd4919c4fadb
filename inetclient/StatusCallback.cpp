/*
 * Passes status notifications to the program's callback, and lets the program swap that callback
 * per handle, getting the previous one back.
 */
#include "StatusCallback.h"

#include "platform/LastError.h"

namespace inetclient {

void NotifyStatus(InternetHandle& handle, DWORD status, const void* information, DWORD length) {
    // A zero context turns notifications off for that handle.
    if (handle.Context() == 0) return;
    INTERNET_STATUS_CALLBACK callback = handle.StatusCallback();
    if (callback == nullptr || callback == INTERNET_INVALID_STATUS_CALLBACK) return;
    // The callback may make calls of its own; the caller's last error must survive them.
    const DWORD savedError = GetLastError();
    callback(handle.Value(), handle.Context(), status, const_cast<void*>(information), length);
    SetLastError(savedError);
}

}  // namespace inetclient

using namespace inetclient;

extern "C" {

INETCLIENT_API INTERNET_STATUS_CALLBACK
InternetSetStatusCallback(HINTERNET hInternet, INTERNET_STATUS_CALLBACK lpfnInternetCallback) {
    std::shared_ptr<InternetHandle> handle = LookupHandle(hInternet);
    // If the lookup fails, INTERNET_INVALID_STATUS_CALLBACK is returned rather than a previous
    // callback.
    if (!handle) return INTERNET_INVALID_STATUS_CALLBACK;
    INTERNET_STATUS_CALLBACK previous = handle->ExchangeStatusCallback(lpfnInternetCallback);
    SetLastError(ERROR_SUCCESS);
    return previous;
}

}  // extern "C"
