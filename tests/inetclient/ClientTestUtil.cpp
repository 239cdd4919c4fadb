/*
 * Provides the client tests' usual steps on owned Handles, and points the library's cookie file at
 * a temporary folder for the whole run. Open, connect and request helpers report a failure through
 * EXPECT but still return the possibly empty Handle. That lets a test go on and stop at its own
 * ASSERT. Send and the query helpers capture GetLastError right after the call, before any other
 * call can change it. QueryText follows the library's two-step size protocol.
 */
#include "ClientTestUtil.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "tests/support/TestServers.h"

namespace clienttest {

namespace {

// Requests store and send cookies: the tests use a cookie file of their own.
class CookieIsolation : public ::testing::Environment {
  public:
    void SetUp() override {
        folder = std::make_unique<testsupport::TempDir>();
        file = (folder->path() / "cookies.txt").string();
        // The variable is set in SetUp, which gtest runs once before any test, so every request in
        // the run uses this file.
        setenv("INETCLIENT_COOKIE_FILE", file.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("INETCLIENT_COOKIE_FILE");
        // The environment variable is removed first; resetting the folder then deletes the
        // temporary files.
        folder.reset();
    }
    std::unique_ptr<testsupport::TempDir> folder;
    std::string file;
};

// The environment is registered during static initialization, and gtest owns it from then on.
// TestCookieFile gives an empty name until SetUp has run.
CookieIsolation* const isolation =
    static_cast<CookieIsolation*>(::testing::AddGlobalTestEnvironment(new CookieIsolation));

}  // namespace

const std::string& TestCookieFile() {
    return isolation->file;
}

Handle OpenSession(DWORD access, const char* proxy, const char* bypass) {
    Handle session(InternetOpenA("inetclient-tests", access, proxy, bypass, 0));
    EXPECT_TRUE(session) << "InternetOpenA failed with " << GetLastError();
    return session;
}

Handle ConnectHttp(HINTERNET session, std::uint16_t port, DWORD_PTR context) {
    Handle connection(InternetConnectA(session, "127.0.0.1", port, nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, context));
    EXPECT_TRUE(connection) << "InternetConnectA failed with " << GetLastError();
    return connection;
}

Handle OpenRequest(HINTERNET connection, const std::string& object, const char* verb, DWORD flags,
                   DWORD_PTR context) {
    Handle request(HttpOpenRequestA(connection, verb, object.c_str(), nullptr, nullptr, nullptr,
                                    flags, context));
    EXPECT_TRUE(request) << "HttpOpenRequestA failed with " << GetLastError();
    return request;
}

CallResult Send(HINTERNET request, const std::string& headers) {
    // Empty headers are passed as a null pointer with length 0 rather than as an empty string.
    const BOOL ok = HttpSendRequestA(request, headers.empty() ? nullptr : headers.c_str(),
                                     static_cast<DWORD>(headers.size()), nullptr, 0);
    return {ok != FALSE, GetLastError()};
}

std::string ReadAll(HINTERNET request, DWORD block) {
    std::string body;
    std::vector<char> buffer(block);
    for (;;) {
        DWORD read = 0;
        if (!InternetReadFile(request, buffer.data(), block, &read)) {
            ADD_FAILURE() << "InternetReadFile failed with " << GetLastError();
            return body;
        }
        // A successful read of 0 bytes marks the end of the body. On failure, the body read so far
        // is returned.
        if (read == 0) return body;
        EXPECT_LE(read, block);
        body.append(buffer.data(), read);
    }
}

TextQuery QueryText(HINTERNET request, DWORD level) {
    DWORD length = 0;
    // Asking with no buffer has to fail with ERROR_INSUFFICIENT_BUFFER and report the needed
    // length, including the terminating zero.
    if (HttpQueryInfoA(request, level, nullptr, &length, nullptr)) {
        return {false, 0, "query without a buffer succeeded"};
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {false, GetLastError(), ""};
    std::vector<char> buffer(length);
    DWORD size = length;
    if (!HttpQueryInfoA(request, level, buffer.data(), &size, nullptr)) {
        return {false, GetLastError(), ""};
    }
    // On success the size leaves out the zero. For example, a 2-character value "OK" gives length
    // 3 on the first call and size 2 on the second.
    EXPECT_EQ(size + 1, length) << "length without the zero on success";
    return {true, 0, std::string(buffer.data(), size)};
}

DWORD QueryNumber(HINTERNET request, DWORD level) {
    DWORD value = 0;
    DWORD length = sizeof(value);
    // HTTP_QUERY_FLAG_NUMBER makes the value come back as a DWORD. On failure the test is marked
    // failed and 0 is returned.
    EXPECT_TRUE(HttpQueryInfoA(request, level | HTTP_QUERY_FLAG_NUMBER, &value, &length, nullptr))
        << "numeric query failed with " << GetLastError();
    return value;
}

std::string Encode(const std::string& value) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : value) {
        // Unreserved characters pass through unchanged; every other byte becomes %XY.
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            // The high and low nibbles index the hex digits. For example, a space (0x20) gives
            // Hex[2] and Hex[0], which is "%20".
            encoded.push_back(Hex[c >> 4]);
            encoded.push_back(Hex[c & 15]);
        }
    }
    return encoded;
}

}  // namespace clienttest
