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

namespace conformance {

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

// The environment variables through which the servers are handed to the tests (see
// tests/windows/README.md). Every server listens on 127.0.0.1.
inline constexpr const char* kNginxPort = "TARVEL_TEST_NGINX_PORT";
inline constexpr const char* kNginxRoot = "TARVEL_TEST_NGINX_ROOT";
inline constexpr const char* kFaultPort = "TARVEL_TEST_FAULT_PORT";
inline constexpr const char* kFaultControlPort = "TARVEL_TEST_FAULT_CONTROL_PORT";
inline constexpr const char* kFtpPort = "TARVEL_TEST_FTP_PORT";
inline constexpr const char* kFtpRoot = "TARVEL_TEST_FTP_ROOT";

// The variable's value, or "" when it is not set.
inline std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The message of a test that cannot run because its server was not handed to it.
inline std::string MissingMessage(const char* name) {
    return std::string("environment variable ") + name +
           " is not set: the test servers are started by scripts/test-windows.sh (Windows) or "
           "by the test program itself (Linux); see tests/windows/README.md";
}

// A port from the environment, 0 when it is missing or not a port.
inline std::uint16_t PortOf(const char* name) {
    const std::string text = Env(name);
    char* end = nullptr;
    const unsigned long port = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || port == 0 || port > 65535) return 0;
    return static_cast<std::uint16_t>(port);
}

// A folder handed over as a Unix path, as this program sees it: under Wine the Unix root is
// drive Z:.
inline std::string LocalFolder(const char* name) {
    std::string path = Env(name);
#ifdef _WIN32
    if (!path.empty() && path[0] == '/') {
        for (char& c : path)
            if (c == '/') c = '\\';
        path = "Z:" + path;
    }
#endif
    return path;
}

// Byte i of the test content; the fault server's pattern (tests/servers/README.md).
inline std::uint8_t PatternByte(std::uint64_t i) {
    return static_cast<std::uint8_t>((i % 251) ^ ((i / 251) % 256));
}
inline std::string PatternBytes(std::uint64_t offset, std::uint64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (std::uint64_t i = 0; i < size; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(PatternByte(offset + i));
    return bytes;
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
