// Helpers of the client library tests: owned handles and the usual request steps.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "inetclient/WinInet.h"
#include "platform/LastError.h"

namespace clienttest {

// Closes its handle when it goes out of scope.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HINTERNET handle) : FHandle(handle) {}
    ~Handle() { Close(); }
    Handle(Handle&& other) noexcept : FHandle(other.FHandle) { other.FHandle = nullptr; }
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            Close();
            FHandle = other.FHandle;
            other.FHandle = nullptr;
        }
        return *this;
    }
    HINTERNET get() const { return FHandle; }
    explicit operator bool() const { return FHandle != nullptr; }
    void Close() {
        if (FHandle != nullptr) InternetCloseHandle(FHandle);
        FHandle = nullptr;
    }

  private:
    HINTERNET FHandle = nullptr;
};

Handle OpenSession(DWORD access = INTERNET_OPEN_TYPE_DIRECT, const char* proxy = nullptr,
                   const char* bypass = nullptr);
Handle ConnectHttp(HINTERNET session, std::uint16_t port, DWORD_PTR context = 0);
Handle OpenRequest(HINTERNET connection, const std::string& object, const char* verb = "GET",
                   DWORD flags = INTERNET_FLAG_RELOAD, DWORD_PTR context = 0);

// The outcome of a call: its result and the thread's last error right after it.
struct CallResult {
    bool ok;
    DWORD error;
};
CallResult Send(HINTERNET request, const std::string& headers = "");
// Reads the body to its end in blocks of `block` bytes; fails the test on a read error.
std::string ReadAll(HINTERNET request, DWORD block = 8192);
// A text query; `ok` false (and the error) when the query fails.
struct TextQuery {
    bool ok;
    DWORD error;
    std::string text;
};
TextQuery QueryText(HINTERNET request, DWORD level);
DWORD QueryNumber(HINTERNET request, DWORD level);

// The cookie file of the whole test run (a temporary one, never the user's own).
const std::string& TestCookieFile();

// Percent-encoding of a query value.
std::string Encode(const std::string& value);

}  // namespace clienttest
