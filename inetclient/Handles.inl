// Template part of Handles.h.
#pragma once

#include "platform/LastError.h"

namespace inetclient {

template <class T>
std::shared_ptr<T> LookupAs(HINTERNET value, HandleKind kind, HandleKind otherKind) {
    std::shared_ptr<InternetHandle> handle = LookupHandle(value);
    if (!handle) return nullptr;
    if (handle->Kind() != kind && handle->Kind() != otherKind) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(handle);
}

template <class T>
std::shared_ptr<T> LookupAs(HINTERNET value, HandleKind kind) {
    return LookupAs<T>(value, kind, kind);
}

}  // namespace inetclient
