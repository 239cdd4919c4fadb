// Process-wide options, request options, status notifications, the error dialog hook and the
// last response text.
#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ClientTestUtil.h"
#include "tests/support/TestServers.h"

namespace clienttest {
namespace {

using testsupport::FaultServer;

// A null handle in the option calls means process-wide settings rather than the settings of one
// session.
TEST(OptionsTest, ConnectionLimitsAreProcessWide) {
    for (DWORD option :
         {INTERNET_OPTION_MAX_CONNS_PER_SERVER, INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER}) {
        DWORD value = 0;
        DWORD length = sizeof(value);
        ASSERT_TRUE(InternetQueryOptionA(nullptr, option, &value, &length));
        EXPECT_GT(value, 0u);
        DWORD ten = 10;
        ASSERT_TRUE(InternetSetOptionA(nullptr, option, &ten, sizeof(ten)));
        // Read from another thread: the value belongs to the process.
        std::thread([&] {
            DWORD seen = 0;
            DWORD size = sizeof(seen);
            EXPECT_TRUE(InternetQueryOptionA(nullptr, option, &seen, &size));
            EXPECT_EQ(seen, 10u);
        }).join();
        DWORD zero = 0;
        // A limit of zero is refused, and so is a 2-byte buffer, which is too small for a DWORD.
        EXPECT_FALSE(InternetSetOptionA(nullptr, option, &zero, sizeof(zero)));
        EXPECT_FALSE(InternetSetOptionA(nullptr, option, &ten, 2));
        length = 2;
        EXPECT_FALSE(InternetQueryOptionA(nullptr, option, &value, &length));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        // The needed length reported back is 4, the size of a DWORD.
        EXPECT_EQ(length, 4u);
    }
    DWORD value = 0;
    DWORD length = sizeof(value);
    // 9999 is not a known option number.
    EXPECT_FALSE(InternetQueryOptionA(nullptr, 9999, &value, &length));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_OPTION);
}

TEST(OptionsTest, SecurityFlagsOfARequest) {
    Handle session = OpenSession();
    // Only option calls follow and nothing is sent, so no server has to listen on port 443.
    Handle connection = ConnectHttp(session.get(), 443);
    Handle plain = OpenRequest(connection.get(), "/");
    Handle secure = OpenRequest(connection.get(), "/", "GET", INTERNET_FLAG_SECURE);
    DWORD flags = 0;
    DWORD length = sizeof(flags);
    ASSERT_TRUE(InternetQueryOptionA(plain.get(), INTERNET_OPTION_SECURITY_FLAGS, &flags, &length));
    EXPECT_EQ(flags, 0u);
    ASSERT_TRUE(
        InternetQueryOptionA(secure.get(), INTERNET_OPTION_SECURITY_FLAGS, &flags, &length));
    // INTERNET_FLAG_SECURE on the request shows up as SECURITY_FLAG_SECURE, while the plain
    // request reports no flags.
    EXPECT_EQ(flags, SECURITY_FLAG_SECURE);
    flags |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
    ASSERT_TRUE(InternetSetOptionA(secure.get(), INTERNET_OPTION_SECURITY_FLAGS, &flags, length));
    DWORD again = 0;
    ASSERT_TRUE(
        InternetQueryOptionA(secure.get(), INTERNET_OPTION_SECURITY_FLAGS, &again, &length));
    // The ignore flags that were set are kept, and they read back next to the secure bit.
    EXPECT_EQ(again, flags);
    EXPECT_FALSE(
        InternetQueryOptionA(session.get(), INTERNET_OPTION_SECURITY_FLAGS, &flags, &length));
    // Security flags belong to requests, so a session handle is refused.
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);

    INETCLIENT_CLIENT_CERT missing{"/nonexistent/cert.pem", "/nonexistent/key.pem"};
    EXPECT_FALSE(InternetSetOptionA(secure.get(), INTERNET_OPTION_CLIENT_CERT_CONTEXT, &missing,
                                    sizeof(missing)));
    // Certificate and key files that do not exist are refused with ERROR_FILE_NOT_FOUND; a null
    // pointer with length 0 is accepted.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(InternetSetOptionA(secure.get(), INTERNET_OPTION_CLIENT_CERT_CONTEXT, nullptr, 0));
}

struct Notification {
    HINTERNET handle;
    DWORD_PTR context;
    DWORD status;
};
// Guards notifications. Record takes it for every append, and StatusesOf and the test take it for
// every read.
std::mutex notificationsLock;
std::vector<Notification> notifications;

// Takes the status callback's arguments; the status information pointer and its length are not
// recorded.
void Record(HINTERNET handle, DWORD_PTR context, DWORD status, void*, DWORD) {
    std::lock_guard guard(notificationsLock);
    notifications.push_back({handle, context, status});
}

// Statuses for one handle, in the order they were recorded.
std::vector<DWORD> StatusesOf(HINTERNET handle) {
    std::lock_guard guard(notificationsLock);
    std::vector<DWORD> statuses;
    for (const Notification& n : notifications) {
        if (n.handle == handle) statuses.push_back(n.status);
    }
    return statuses;
}

bool Has(const std::vector<DWORD>& statuses, DWORD status) {
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

TEST(StatusCallbackTest, NotifiesHandlesWithAContext) {
    FaultServer server;
    // The list is global and shared by every test, so it is emptied before this test starts
    // recording.
    notifications.clear();
    Handle session = OpenSession();
    // Returns the callback set before; none had been set yet.
    EXPECT_EQ(InternetSetStatusCallback(session.get(), &Record), nullptr);
    Handle connection = ConnectHttp(session.get(), server.port(), 7);
    Handle request = OpenRequest(connection.get(), "/a?redirect=" + Encode("/b?size=3"), "GET",
                                 INTERNET_FLAG_RELOAD, 7);
    ASSERT_TRUE(Send(request.get()).ok);
    ReadAll(request.get());
    // The handle value is saved before Close so the notifications recorded for it, including the
    // closing one, can still be looked up.
    const HINTERNET value = request.get();
    request.Close();
    const std::vector<DWORD> statuses = StatusesOf(value);
    for (DWORD status : {INTERNET_STATUS_RESOLVING_NAME, INTERNET_STATUS_NAME_RESOLVED,
                         INTERNET_STATUS_CONNECTING_TO_SERVER, INTERNET_STATUS_CONNECTED_TO_SERVER,
                         INTERNET_STATUS_SENDING_REQUEST, INTERNET_STATUS_REQUEST_SENT,
                         INTERNET_STATUS_RECEIVING_RESPONSE, INTERNET_STATUS_RESPONSE_RECEIVED,
                         INTERNET_STATUS_REDIRECT, INTERNET_STATUS_HANDLE_CLOSING}) {
        EXPECT_TRUE(Has(statuses, status)) << status;
    }
    // HANDLE_CLOSING has to be the request's last notification.
    EXPECT_EQ(statuses.back(), INTERNET_STATUS_HANDLE_CLOSING);
    {
        std::lock_guard guard(notificationsLock);
        // Every recorded notification carries context 7, so handles opened without a context
        // produced none.
        for (const Notification& n : notifications) EXPECT_EQ(n.context, 7u);
    }

    // A handle without a context is not reported.
    Handle quiet = OpenRequest(connection.get(), "/q?size=1");
    ASSERT_TRUE(Send(quiet.get()).ok);
    EXPECT_TRUE(StatusesOf(quiet.get()).empty());
    // Clearing the callback returns Record, the one set before. An unknown handle gives
    // INTERNET_INVALID_STATUS_CALLBACK.
    EXPECT_EQ(InternetSetStatusCallback(session.get(), nullptr), &Record);
    EXPECT_EQ(InternetSetStatusCallback(reinterpret_cast<HINTERNET>(0x10), nullptr),
              INTERNET_INVALID_STATUS_CALLBACK);
}

DWORD AlwaysRetry(HWND, HINTERNET, DWORD error, DWORD, void**) {
    // Asks for a retry only when the certificate authority is invalid; every other error is
    // cancelled.
    return error == ERROR_INTERNET_INVALID_CA ? ERROR_SUCCESS : ERROR_CANCELLED;
}

TEST(ErrorDialogTest, ProviderOrCancelled) {
    EXPECT_EQ(InternetErrorDlg(nullptr, nullptr, ERROR_INTERNET_INVALID_CA, 7, nullptr),
              ERROR_CANCELLED);
    InetClientSetErrorDialogProvider(&AlwaysRetry);
    EXPECT_EQ(InternetErrorDlg(nullptr, nullptr, ERROR_INTERNET_INVALID_CA, 7, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(InternetErrorDlg(nullptr, nullptr, 401, 7, nullptr), ERROR_CANCELLED);
    // Even with a provider installed, an unknown handle gives ERROR_INVALID_HANDLE: AlwaysRetry
    // would have answered ERROR_CANCELLED for error 0.
    EXPECT_EQ(InternetErrorDlg(nullptr, reinterpret_cast<HINTERNET>(0x10), 0, 7, nullptr),
              ERROR_INVALID_HANDLE);
    // Removing the provider brings back ERROR_CANCELLED for every error.
    InetClientSetErrorDialogProvider(nullptr);
    EXPECT_EQ(InternetErrorDlg(nullptr, nullptr, ERROR_INTERNET_INVALID_CA, 7, nullptr),
              ERROR_CANCELLED);
}

TEST(LastResponseTest, EmptyOnAFreshThread) {
    std::thread([] {
        DWORD error = 99;
        DWORD length = 0;
        // A thread that has made no call holds no reply: the call succeeds with length 0, and a
        // null length pointer is refused.
        EXPECT_TRUE(InternetGetLastResponseInfoA(&error, nullptr, &length));
        EXPECT_EQ(length, 0u);
        EXPECT_FALSE(InternetGetLastResponseInfoA(&error, nullptr, nullptr));
    }).join();
}

}  // namespace
}  // namespace clienttest
