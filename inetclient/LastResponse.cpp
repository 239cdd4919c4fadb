/*
 * Keeps each thread's last server reply text and copies it out through the usual
 * ask-for-size-then-copy protocol.
 */
#include "LastResponse.h"

#include "TextUtil.h"
#include "platform/LastError.h"

namespace inetclient {

namespace {
// thread_local, so a reply stored on one thread is never seen by a call made on another.
thread_local std::string lastResponse;
}  // namespace

void SetLastResponseText(std::string text) {
    lastResponse = std::move(text);
}

}  // namespace inetclient

using namespace inetclient;

extern "C" {

INETCLIENT_API BOOL InternetGetLastResponseInfoA(DWORD* lpdwError, char* lpszBuffer,
                                                 DWORD* lpdwBufferLength) {
    if (lpdwBufferLength == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (lpdwError != nullptr) *lpdwError = 0;
    // With no reply stored, the call succeeds with a length of 0, and writes the terminator only
    // when the buffer has room for it.
    if (lastResponse.empty()) {
        if (lpszBuffer != nullptr && *lpdwBufferLength > 0) lpszBuffer[0] = '\0';
        *lpdwBufferLength = 0;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (!CopyTextOut(lastResponse, lpszBuffer, lpdwBufferLength)) return FALSE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // extern "C"
