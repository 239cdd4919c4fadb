#include "platform/clSyncUtils.h"

#include <algorithm>
#include <string>

#include "platform/Exception.h"
#include "platform/LastError.h"

LRESULT SynchronizerWindowProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    switch (Msg) {
        case CL_SYNC_CALL_MESSAGE: {
            auto* synchronizer = reinterpret_cast<TclThreadSynchronizer*>(lParam);
            synchronizer->FSynchronizeException = nullptr;
            // Nothing may unwind the owning thread's message dispatch: the exception travels back
            // to the caller instead.
            try {
                synchronizer->FMethod();
            } catch (...) {
                synchronizer->FSynchronizeException = std::current_exception();
            }
            synchronizer->FCallHandled = true;
            return 0;
        }
        case CL_SYNC_RELEASE_MESSAGE:
            TclSynchronizerManager::Instance().ReleaseSyncInfo(
                reinterpret_cast<TclSyncInfo*>(lParam));
            return 0;
        default:
            return DefWindowProc(hWnd, Msg, wParam, lParam);
    }
}

// ---- TclThreadSynchronizer -------------------------------------------------------------------

TclThreadSynchronizer::TclThreadSynchronizer() : FSyncBaseThreadID(GetCurrentThreadId()) {
    TclSynchronizerManager::Instance().AddThread(this);
}

TclThreadSynchronizer::~TclThreadSynchronizer() {
    TclSynchronizerManager::Instance().RemoveThread(this);
}

void TclThreadSynchronizer::Synchronize(TThreadMethod Method) {
    if (GetCurrentThreadId() == FSyncBaseThreadID) {
        // What a message sent to a window of the own thread amounts to: a direct call, whose
        // exception simply passes on.
        Method();
        return;
    }
    std::lock_guard<std::mutex> turn(FCallLock);
    FSynchronizeException = nullptr;
    FMethod = Method;
    FCallHandled = false;
    TclSynchronizerManager::Instance().Synchronize(this);
    FMethod = TThreadMethod();
    if (!FCallHandled)
        throw Exception("The thread that owns this synchronizer has ended; the call was not run");
    if (FSynchronizeException) {
        std::exception_ptr raised = FSynchronizeException;
        FSynchronizeException = nullptr;
        std::rethrow_exception(raised);
    }
}

// ---- TclSynchronizerManager ------------------------------------------------------------------

TclSynchronizerManager::TclSynchronizerManager() : FWindowClass{} {
    FWindowClass.style = 0;
    FWindowClass.lpfnWndProc = &SynchronizerWindowProc;
    FWindowClass.lpszClassName = clSynchronizerWindowClass;
}

TclSynchronizerManager& TclSynchronizerManager::Instance() {
    static TclSynchronizerManager* instance = new TclSynchronizerManager;
    return *instance;
}

TclSyncInfo* TclSynchronizerManager::FindSyncInfo(DWORD AThreadID) {
    for (auto& info : FList)
        if (info->FSyncBaseThreadID == AThreadID) return info.get();
    return nullptr;
}

bool TclSynchronizerManager::GetSyncInfo(DWORD AThreadID, TclSyncInfo& AInfo) {
    FThreadLock.Enter();
    TclSyncInfo* info = FindSyncInfo(AThreadID);
    if (info) AInfo = *info;
    FThreadLock.Leave();
    return info != nullptr;
}

void TclSynchronizerManager::AddThread(TclThreadSynchronizer* ASynchronizer) {
    FThreadLock.Enter();
    try {
        DropStaleSyncInfos();
        TclSyncInfo* info = FindSyncInfo(ASynchronizer->FSyncBaseThreadID);
        if (!info) {
            FList.push_back(std::make_unique<TclSyncInfo>(ASynchronizer->FSyncBaseThreadID));
            info = FList.back().get();
        }
        if (info->FThreadCount == 0) {
            info->FThreadWindow = CreateSyncWindow();
            if (!info->FThreadWindow) {
                DWORD error = GetLastError();
                FList.erase(std::find_if(FList.begin(), FList.end(),
                                         [&](const auto& item) { return item.get() == info; }));
                throw Exception("Cannot create the thread synchronizer window (error " +
                                std::to_string(error) + ")");
            }
        }
        ++info->FThreadCount;
        ASynchronizer->FSyncWindow = info->FThreadWindow;
    } catch (...) {
        FThreadLock.Leave();
        throw;
    }
    FThreadLock.Leave();
}

void TclSynchronizerManager::RemoveThread(TclThreadSynchronizer* ASynchronizer) {
    FThreadLock.Enter();
    // The count changes on the owning thread when it retrieves the message, so that the window
    // is always destroyed by the thread that owns it. A thread that has ended has no window any
    // more, and the post is dropped; its record goes with the next AddThread.
    if (TclSyncInfo* info = FindSyncInfo(ASynchronizer->FSyncBaseThreadID))
        PostMessage(info->FThreadWindow, CL_SYNC_RELEASE_MESSAGE, 0,
                    reinterpret_cast<LPARAM>(info));
    FThreadLock.Leave();
}

void TclSynchronizerManager::Synchronize(TclThreadSynchronizer* ASynchronizer) {
    // No lock here: the owning thread may need FThreadLock to handle a release message while
    // this call waits.
    SendMessage(ASynchronizer->FSyncWindow, CL_SYNC_CALL_MESSAGE, 0,
                reinterpret_cast<LPARAM>(ASynchronizer));
}

void TclSynchronizerManager::ReleaseSyncInfo(TclSyncInfo* AInfo) {
    FThreadLock.Enter();
    bool known = std::any_of(FList.begin(), FList.end(),
                             [&](const auto& item) { return item.get() == AInfo; });
    if (known && --AInfo->FThreadCount == 0) FreeSyncInfo(AInfo);
    FThreadLock.Leave();
}

void TclSynchronizerManager::FreeSyncInfo(TclSyncInfo* AInfo) {
    if (!AInfo->FThreadWindow) return;
    DestroyWindow(AInfo->FThreadWindow);
    FList.erase(std::find_if(FList.begin(), FList.end(),
                             [&](const auto& item) { return item.get() == AInfo; }));
}

// A thread that ended without retrieving the release messages of its synchronizers leaves its
// record behind, with a window that the platform destroyed at the thread's end. Thread
// identifiers are never reused, so such a record can never be found again; it is dropped here so
// that the list does not grow.
void TclSynchronizerManager::DropStaleSyncInfos() {
    FList.erase(std::remove_if(FList.begin(), FList.end(),
                               [](const auto& info) {
                                   return info->FThreadWindow && !IsWindow(info->FThreadWindow);
                               }),
                FList.end());
}

HWND TclSynchronizerManager::CreateSyncWindow() {
    HINSTANCE instance = GetModuleHandle(nullptr);
    FWindowClass.hInstance = instance;
    WNDCLASS registered{};
    BOOL found = GetClassInfo(instance, clSynchronizerWindowClass, &registered);
    if (!found || registered.lpfnWndProc != &SynchronizerWindowProc) {
        if (found) UnregisterClass(clSynchronizerWindowClass, instance);
        RegisterClass(&FWindowClass);
    }
    return CreateWindowEx(0, clSynchronizerWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                          instance, nullptr);
}
