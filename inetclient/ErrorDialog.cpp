// InternetErrorDlg: the program may put its own dialog behind it; without one every error
// counts as cancelled by the user.
#include <atomic>

#include "Handles.h"
#include "platform/LastError.h"

using namespace inetclient;

namespace {
std::atomic<INETCLIENT_ERROR_DIALOG> provider{nullptr};
}  // namespace

extern "C" {

INETCLIENT_API void InetClientSetErrorDialogProvider(INETCLIENT_ERROR_DIALOG dialog) {
    provider.store(dialog);
}

INETCLIENT_API DWORD InternetErrorDlg(HWND hWnd, HINTERNET hRequest, DWORD dwError, DWORD dwFlags,
                                      void** lppvData) {
    if (hRequest != nullptr && !LookupHandle(hRequest)) return ERROR_INVALID_HANDLE;
    INETCLIENT_ERROR_DIALOG dialog = provider.load();
    if (dialog == nullptr || (dwFlags & FLAGS_ERROR_UI_FLAGS_NO_UI) != 0) return ERROR_CANCELLED;
    return dialog(hWnd, hRequest, dwError, dwFlags, lppvData);
}

}  // extern "C"
