// What the WinInet conformance tests (WinInetConformanceTest.cpp) need besides the API itself:
// the API's header on each platform, the test servers' addresses from the environment, owned
// handles and the pattern content. The same source is compiled twice: for Windows against the
// system's wininet (run under Wine by scripts/test-windows.sh), and for Linux against our
// stand-in libinetclient (tests/inetclient, whose ConformanceServers.cpp starts the servers and
// sets the same variables).
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h before windows.h, which would bring the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wininet.h>
// clang-format on
#else
#include "inetclient/WinInet.h"
#include "platform/LastError.h"
// Not in the stand-in's header: the stand-in has no receive time-out option (the engine bounds
// its calls itself), but the tests pass the documented number to it.
constexpr DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6;
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/windows/TestServersEnv.h"

namespace conformance {

using namespace testservers;

// True when compiled against the system's wininet (so, in this project, run under Wine).
#ifdef _WIN32
constexpr bool kSystemWinInet = true;
#else
constexpr bool kSystemWinInet = false;
#endif

// True when running under Wine (its ntdll exports wine_get_version): the cases where Wine's
// wininet deviates from Microsoft's documentation check Wine's behaviour there, and the
// documented one on Windows.
inline bool UnderWine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Closes its handle when it goes out of scope (unless released).
class Handle {
  public:
    Handle() = default;
    explicit Handle(HINTERNET handle) : handle_(handle) {}
    ~Handle() { Close(); }
    Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HINTERNET get() const { return handle_; }
    HINTERNET release() {
        HINTERNET handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    explicit operator bool() const { return handle_ != nullptr; }
    void Close() {
        if (handle_ != nullptr) InternetCloseHandle(handle_);
        handle_ = nullptr;
    }

  private:
    HINTERNET handle_ = nullptr;
};

}  // namespace conformance
