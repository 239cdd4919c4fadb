// Windows, window classes and per-thread message queues, with the semantics of the Windows calls
// of the same names: a window belongs to the thread that created it; a message sent from that
// thread is a direct call of the window procedure, one sent from another thread waits in the
// owner's queue until the owner retrieves messages, and the sender blocks until it has been
// handled (handling, meanwhile, messages sent to itself, so two threads sending to each other do
// not deadlock); posted messages are queued without waiting.
//
// Nothing on the way of a sent message allocates: the message record lives on the sender's
// stack. Posted messages go into a ring that grows only when it is full.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/Sync.h"
#include "platform/WinTypes.h"

// On Windows the system's own windows, classes and message queues are used.
#ifndef _WIN32
using UINT = unsigned int;
using ATOM = WORD;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using HINSTANCE = void*;
using HMENU = void*;
using HICON = void*;
using HCURSOR = void*;
using HBRUSH = void*;

// Behind HWND, which WinTypes.h declares: windows are identified by numbers that are never given
// to a second window, so a handle of a destroyed window stays invalid.
struct HWND__ {
    int unused;
};

using WNDPROC = LRESULT (*)(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    const char* lpszMenuName;
    const char* lpszClassName;
};
using WNDCLASS = WNDCLASSA;

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

// Queue states for MsgWaitForMultipleObjects.
constexpr DWORD QS_POSTMESSAGE = 0x0008;
constexpr DWORD QS_SENDMESSAGE = 0x0040;
constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
constexpr DWORD QS_ALLINPUT = 0x04FF;

// Window errors, in the Windows numbering.
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;

// The parent of a window that only receives messages, never shown (every window here is one).
inline HWND const HWND_MESSAGE = reinterpret_cast<HWND>(-3);

// The program's own module; nullptr names it as well.
HINSTANCE GetModuleHandle(const char* lpModuleName);

// Window classes are kept per module under a case-insensitive name.
ATOM RegisterClass(const WNDCLASS* lpWndClass);
BOOL UnregisterClass(const char* lpClassName, HINSTANCE hInstance);
BOOL GetClassInfo(HINSTANCE hInstance, const char* lpClassName, WNDCLASS* lpWndClass);

// Creates a window of a registered class, owned by the calling thread. Windows here are never
// shown: title, position, size, styles, parent, menu and creation parameter are accepted and
// ignored.
HWND CreateWindowEx(DWORD dwExStyle, const char* lpClassName, const char* lpWindowName,
                    DWORD dwStyle, int X, int Y, int nWidth, int nHeight, HWND hWndParent,
                    HMENU hMenu, HINSTANCE hInstance, void* lpParam);
inline HWND CreateWindow(const char* lpClassName, const char* lpWindowName, DWORD dwStyle, int X,
                         int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                         HINSTANCE hInstance, void* lpParam) {
    return CreateWindowEx(0, lpClassName, lpWindowName, dwStyle, X, Y, nWidth, nHeight, hWndParent,
                          hMenu, hInstance, lpParam);
}
// Destroys a window of the calling thread (its procedure gets WM_DESTROY first); messages still
// queued for it are dropped, and later posts to it fail with ERROR_INVALID_WINDOW_HANDLE. Another
// thread's window cannot be destroyed (ERROR_ACCESS_DENIED). Windows left when their thread ends
// are destroyed by the platform, without messages.
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
// The identifier of the thread that owns hWnd, 0 for no window.
DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId);

LRESULT DefWindowProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Returns the procedure's result; 0 for an invalid window, or when the owning thread ended before
// handling the message.
LRESULT SendMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Queues the message for the window's thread (hWnd nullptr: for the calling thread itself). A
// queue holds at most 10000 posted messages (then ERROR_NOT_ENOUGH_QUOTA).
BOOL PostMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int nExitCode);

// First handles every message sent to this thread from other threads, then looks for one posted
// message matching the filter (hWnd: that window only, nullptr: any; wMsgFilterMin and Max: a
// range, both 0 for all) and, with PM_REMOVE, removes it. WM_QUIT comes after every other posted
// message.
BOOL PeekMessage(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// Waits until PeekMessage finds a posted message and removes it; FALSE for WM_QUIT.
BOOL GetMessage(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// Calls the window procedure of a message of the calling thread's window; 0 when it is gone.
LRESULT DispatchMessage(const MSG* lpMsg);

// Waits for the first of nCount objects, like WaitForMultipleObjects, or for input in the calling
// thread's queue of the kinds in dwWakeMask, which returns WAIT_OBJECT_0 + nCount: QS_SENDMESSAGE,
// a message sent from another thread is waiting; QS_POSTMESSAGE, a message was posted since the
// thread last called PeekMessage or GetMessage; QS_ALLPOSTMESSAGE, a message was posted since the
// thread last called them without a filter (messages it left in the queue then do not count).
// The input is not handled here: the caller retrieves it with PeekMessage.
DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                DWORD dwMilliseconds, DWORD dwWakeMask);

// Hooks for a thread whose own event loop (a GUI toolkit's) must drive the platform queue; each
// set for the calling thread's queue, an empty function removes it.
// - The waker is called, on the thread that queues it, whenever a message arrives for this
//   thread. It runs under the queue's lock: it may only schedule work for this thread (post an
//   event to the toolkit), never call into this messaging layer.
// - The foreign pump is called on this thread at the start of every PeekMessage, so that a loop
//   of PeekMessage (a wait that admits sent messages) also keeps the toolkit's events going. It
//   is not called again while it runs.
void SetMessageWaker(std::function<void()> Waker);
void SetForeignMessagePump(std::function<void()> Pump);

#endif
