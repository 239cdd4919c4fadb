// The run-time binding: loading on first use, missing library or entries, the optional entry,
// concurrent first calls, and loading again after unloading.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <thread>
#include <vector>

#include "ClientLibrary.h"
#include "engine/inet/clUriUtils.h"
#include "engine/inet/clWinInet.h"
#include "platform/Exception.h"
#include "platform/LastError.h"
#include "platform/SysErrorMessage.h"

namespace {

// Runs call, which must raise Exception; returns its message.
template <typename TCall>
std::string RaisedMessage(TCall call) {
    // Only Exception is caught, so any other exception goes on to the test runner. A call that
    // returns normally records a failure and yields an empty string, which also fails the caller's
    // comparison.
    try {
        call();
    } catch (const Exception& error) {
        return error.Message();
    }
    ADD_FAILURE() << "no Exception was raised";
    return {};
}

// A null handle is enough: the tests check only which entry the binding reaches and what it
// returns.
DWORD CallFtpGetFileSize(DWORD* high) {
    return clWinInet::FtpGetFileSize(nullptr, high);
}

}  // namespace

TEST(WinInetBinding, AbsentLibraryRaisesModuleNotFoundOnEveryCall) {
    // The folder does not exist, so the first call through the binding cannot load anything.
    ScopedClientLibrary library("/nonexistent/folder/libinetclient.so");
    const std::string expected = SysErrorMessage(ERROR_MOD_NOT_FOUND);
    // The raised message is compared with the whole system text, including its CR LF. This check
    // pins that expectation down.
    EXPECT_EQ(expected.substr(expected.size() - 2), "\r\n") << "the system text keeps its line end";

    EXPECT_EQ(RaisedMessage([] { clWinInet::InternetCloseHandle(nullptr); }), expected);
    // Besides raising, the failed load leaves its code as the thread's last error.
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // Not loaded, so the next call tries again and fails the same way, also through the parser.
    EXPECT_EQ(RaisedMessage([] { TclUrlParser().Parse("http://host/"); }), expected);
}

TEST(WinInetBinding, LibraryIsLoadedOnlyByTheFirstCall) {
    ScopedClientLibrary library(INET_STANDIN_CLIENT);
    // Creating ScopedClientLibrary loads nothing; the load waits for the first call through the
    // binding.
    EXPECT_FALSE(IsLibraryLoaded(INET_STANDIN_CLIENT));
    DWORD high = 0;
    EXPECT_EQ(CallFtpGetFileSize(&high), 0x1234u);
    EXPECT_EQ(high, 5u);
    EXPECT_TRUE(IsLibraryLoaded(INET_STANDIN_CLIENT));
}

TEST(WinInetBinding, MissingRequiredEntryRaisesProcNotFoundOnEveryCall) {
    ScopedClientLibrary library(INET_STANDIN_CLIENT_INCOMPLETE);
    const std::string expected = SysErrorMessage(ERROR_PROC_NOT_FOUND);
    // Two rounds, because a failed bind is not remembered as done: each call repeats the lookup
    // and fails the same way.
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(RaisedMessage([] { clWinInet::InternetCloseHandle(nullptr); }), expected);
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    }
    // Even an entry that the library has is not reachable through an incomplete table.
    EXPECT_EQ(RaisedMessage([] {
                  DWORD high = 0;
                  CallFtpGetFileSize(&high);
              }),
              expected);
}

TEST(WinInetBinding, MissingFtpGetFileSizeReadsAsZeroAndLeavesHighPart) {
    ScopedClientLibrary library(INET_STANDIN_CLIENT_NO_SIZE);
    DWORD high = 77;
    // Without the optional entry, the call yields 0 and writes nothing through high, so the 77 set
    // before survives.
    EXPECT_EQ(CallFtpGetFileSize(&high), 0u);
    EXPECT_EQ(high, 77u);
    // The rest of the library is bound as usual.
    EXPECT_EQ(clWinInet::InternetErrorDlg(nullptr, nullptr, 0, 0, nullptr), ERROR_CANCELLED);
}

TEST(WinInetBinding, FailedLoadIsRetriedInFullByTheNextCall) {
    ScopedClientLibrary library("/nonexistent/folder/libinetclient.so");
    EXPECT_THROW(clWinInet::InternetCloseHandle(nullptr), Exception);
    // The variable is read again on each attempt. The first call fails with a missing module, the
    // second with a missing entry, and the third loads the complete library.
    setenv(clWinInet::WinInetLibraryVariable, INET_STANDIN_CLIENT_INCOMPLETE, 1);
    EXPECT_THROW(clWinInet::InternetCloseHandle(nullptr), Exception);
    setenv(clWinInet::WinInetLibraryVariable, INET_STANDIN_CLIENT, 1);
    DWORD high = 0;
    EXPECT_EQ(CallFtpGetFileSize(&high), 0x1234u);
}

TEST(WinInetBinding, ConcurrentFirstCallsLoadTheLibraryOnce) {
    ScopedClientLibrary library(INET_STANDIN_CLIENT);
    constexpr int threadCount = 8;
    // The barrier releases all eight threads together, so their first calls overlap while the
    // library is not yet loaded.
    std::barrier start(threadCount);
    std::atomic<int> rightAnswers{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            DWORD high = 0;
            if (CallFtpGetFileSize(&high) == 0x1234u && high == 5u) {
                ++rightAnswers;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(rightAnswers.load(), threadCount);
    // One unload releases the library completely only when it was opened exactly once.
    clWinInet::UnloadWinInet();
    EXPECT_FALSE(IsLibraryLoaded(INET_STANDIN_CLIENT));
}

TEST(WinInetBinding, CallAfterUnloadLoadsAgain) {
    ScopedClientLibrary library(INET_STANDIN_CLIENT);
    DWORD high = 0;
    EXPECT_EQ(CallFtpGetFileSize(&high), 0x1234u);
    clWinInet::UnloadWinInet();
    EXPECT_FALSE(IsLibraryLoaded(INET_STANDIN_CLIENT));
    EXPECT_EQ(CallFtpGetFileSize(&high), 0x1234u);
    EXPECT_TRUE(IsLibraryLoaded(INET_STANDIN_CLIENT));
}

TEST(WinInetBinding, FindsTheClientLibraryBesideTheProgram) {
    // Unloading and clearing the variable leaves the folder of the running executable as the only
    // place to look.
    clWinInet::UnloadWinInet();
    unsetenv(clWinInet::WinInetLibraryVariable);
    // On Linux, /proc/self/exe links to the running executable, and its folder is where the
    // library must be.
    const auto besideProgram = std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                               clWinInet::WinInetLibraryName;
    ASSERT_TRUE(std::filesystem::exists(besideProgram)) << besideProgram;

    // Parsing goes through the binding, so this call is what loads the library found beside the
    // program.
    EXPECT_EQ(TclUrlParser().Parse("http://host/"), "http://host/");
    EXPECT_TRUE(IsLibraryLoaded(besideProgram.string()));
}
