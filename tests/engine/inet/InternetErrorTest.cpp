// Error texts, the engine's error class, the system message table and the resource facts.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ClientLibrary.h"
#include "engine/threads/clDCUtils.h"
#include "inetclient/WinInet.h"
#include "platform/LastError.h"
#include "platform/SysErrorMessage.h"
#include "tests/support/TestServers.h"

namespace {

// The system text of 12003 as the error text shows it: without ".\r\n".
std::string ExtendedErrorText() {
    std::string text = *FindSysErrorMessage(ERROR_INTERNET_EXTENDED_ERROR);
    return text.substr(0, text.size() - 3);
}

}  // namespace

TEST(SysErrorMessage, EveryInternetAndWindowsCodeInUseHasATextWithLineEnd) {
    const DWORD codes[] = {
        ERROR_FILE_NOT_FOUND,    ERROR_PATH_NOT_FOUND,      ERROR_ACCESS_DENIED,
        ERROR_INVALID_HANDLE,    ERROR_NOT_ENOUGH_MEMORY,   ERROR_NO_MORE_FILES,
        ERROR_INVALID_PARAMETER, ERROR_INSUFFICIENT_BUFFER, ERROR_MOD_NOT_FOUND,
        ERROR_PROC_NOT_FOUND,    ERROR_ALREADY_EXISTS,      WAIT_TIMEOUT,
        ERROR_NO_MORE_ITEMS,     ERROR_CANCELLED,           ERROR_SUCCESS_REBOOT_REQUIRED};
    for (DWORD code : codes) {
        SCOPED_TRACE(code);
        auto text = FindSysErrorMessage(code);
        ASSERT_TRUE(text.has_value());
        EXPECT_GT(text->size(), 10u);
        EXPECT_EQ(text->substr(text->size() - 3), ".\r\n");
        EXPECT_EQ(SysErrorMessage(code), *text);
    }
    int internetCodes = 0;
    for (DWORD code = 12001; code <= 12175; ++code) {
        if (auto text = FindSysErrorMessage(code)) {
            ++internetCodes;
            EXPECT_EQ(text->substr(text->size() - 2), "\r\n") << code;
            EXPECT_LT(text->size(), 256u) << code;
        }
    }
    EXPECT_GT(internetCodes, 90);
    for (DWORD code :
         {ERROR_INTERNET_TIMEOUT, ERROR_INTERNET_EXTENDED_ERROR, ERROR_INTERNET_UNRECOGNIZED_SCHEME,
          ERROR_INTERNET_OPERATION_CANCELLED, ERROR_INTERNET_SEC_CERT_DATE_INVALID,
          ERROR_INTERNET_SEC_CERT_CN_INVALID, ERROR_INTERNET_INVALID_CA,
          ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED, ERROR_HTTP_HEADER_NOT_FOUND,
          ERROR_HTTP_INVALID_SERVER_RESPONSE, ERROR_INTERNET_DECODING_FAILED}) {
        EXPECT_TRUE(FindSysErrorMessage(code).has_value()) << code;
    }
}

TEST(SysErrorMessage, UnknownCodeGetsAGenericTextNamingIt) {
    EXPECT_FALSE(FindSysErrorMessage(12176).has_value());
    EXPECT_FALSE(FindSysErrorMessage(0xFFFFFFFF).has_value());
    const std::string text = SysErrorMessage(99999);
    EXPECT_NE(text.find("99999"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST(GetInternetErrorText, KnownCodeLosesTrailingFullStopAndLineEndOnly) {
    const std::string system = *FindSysErrorMessage(ERROR_INTERNET_OPERATION_CANCELLED);
    ASSERT_EQ(system.substr(system.size() - 3), ".\r\n");
    const std::string text = GetInternetErrorText(ERROR_INTERNET_OPERATION_CANCELLED);
    EXPECT_EQ(text, system.substr(0, system.size() - 3));
    // A full stop inside the text stays.
    const std::string withInnerStop = GetInternetErrorText(ERROR_SUCCESS_REBOOT_REQUIRED);
    EXPECT_NE(withInnerStop.find(';'), std::string::npos);
    EXPECT_NE(withInnerStop.back(), '.');
    EXPECT_EQ(GetInternetErrorText(ERROR_MOD_NOT_FOUND),
              "The requested library module could not be found");
}

TEST(GetInternetErrorText, UnknownCodesGetTheFallbackText) {
    EXPECT_EQ(GetInternetErrorText(99999), "Unknown error, code = 99999");
    EXPECT_EQ(GetInternetErrorText(-1), "Unknown error, code = -1");
    EXPECT_EQ(GetInternetErrorText(12176), "Unknown error, code = 12176");
}

TEST(GetInternetErrorText, ExtendedErrorCarriesTheServersLastReply) {
    ScopedClientLibrary library(INET_STANDIN_CLIENT);
    clWinInet::InitWinInet();
    SetStandInLastResponse(INET_STANDIN_CLIENT, "550 No such file.\r\n");
    SetLastError(ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_EQ(GetInternetErrorText(ERROR_INTERNET_EXTENDED_ERROR),
              ExtendedErrorText() + "; Additional info: 550 No such file.\r\n");
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR) << "the text leaves the code alone";

    // The reply is that of the calling thread.
    std::string otherThread;
    std::thread([&] { otherThread = GetInternetErrorText(ERROR_INTERNET_EXTENDED_ERROR); }).join();
    EXPECT_EQ(otherThread, ExtendedErrorText());

    SetStandInLastResponse(INET_STANDIN_CLIENT, "");
    EXPECT_EQ(GetInternetErrorText(ERROR_INTERNET_EXTENDED_ERROR), ExtendedErrorText());
    // Other codes never ask for the reply.
    SetStandInLastResponse(INET_STANDIN_CLIENT, "550 No such file.");
    EXPECT_EQ(GetInternetErrorText(ERROR_INTERNET_TIMEOUT).find("550"), std::string::npos);
}

TEST(GetInternetErrorText, ExtendedErrorWithoutAClientLibraryStillGivesText) {
    ScopedClientLibrary library("/nonexistent/folder/libinetclient.so");
    EXPECT_EQ(GetInternetErrorText(ERROR_INTERNET_EXTENDED_ERROR), ExtendedErrorText());
}

TEST(EclInternetError, CarriesTextAndCode) {
    EclInternetError error("Operation is in progress", -1, false);
    EXPECT_EQ(error.Message(), "Operation is in progress");
    EXPECT_STREQ(error.what(), "Operation is in progress");
    EXPECT_EQ(error.ErrorCode(), -1);

    SetLastError(ERROR_INTERNET_NAME_NOT_RESOLVED);
    EclInternetError byLastError = EclInternetError::CreateByLastError();
    EXPECT_EQ(byLastError.ErrorCode(), 12007);
    EXPECT_EQ(byLastError.Message(), GetInternetErrorText(12007));

    try {
        throw EclTimeoutInternetError("Request timeout", 258, false);
    } catch (const EclInternetError& timeout) {
        EXPECT_EQ(timeout.ErrorCode(), 258);
        EXPECT_EQ(timeout.Message(), "Request timeout");
        EXPECT_NE(dynamic_cast<const EclTimeoutInternetError*>(&timeout), nullptr);
    }
}

TEST(TclResourceInfo, NewObjectHasTheCurrentDateAndNothingElse) {
    const TDateTime before = Now();
    TclResourceInfo info;
    const TDateTime after = Now();
    EXPECT_GE(info.Date(), before);
    EXPECT_LE(info.Date(), after);
    EXPECT_GT(info.Date(), 40000.0) << "days since 1899-12-30";
    EXPECT_EQ(info.Size(), 0);
    EXPECT_EQ(info.Name(), "");
    EXPECT_EQ(info.ContentType(), "");
    EXPECT_EQ(info.ContentDisposition(), "");
    EXPECT_EQ(info.StatusCode(), 0);
    EXPECT_FALSE(info.Compressed());
    EXPECT_FALSE(info.AllowsRandomAccess());
}

TEST(TclResourceInfo, RandomAccessNeedsAPositiveSize) {
    TclResourceInfo info;
    info.SetAllowsRandomAccess(true);
    EXPECT_FALSE(info.AllowsRandomAccess());
    info.SetSize(100);
    EXPECT_TRUE(info.AllowsRandomAccess());

    // A copy of an object with the flag but no size does not carry the flag, even once it gets
    // a size of its own.
    TclResourceInfo noSize;
    noSize.SetAllowsRandomAccess(true);
    TclResourceInfo copy;
    copy.Assign(&noSize);
    copy.SetSize(100);
    EXPECT_FALSE(copy.AllowsRandomAccess());
}

TEST(TclResourceInfo, AssignCopiesEveryFactAndAssignOfNoneClearsThem) {
    TclResourceInfo source;
    source.SetSize(123456789012);
    source.SetName("/dir/setup.exe");
    source.SetDate(45000.5);
    source.SetContentType("application/octet-stream");
    source.SetStatusCode(206);
    source.SetAllowsRandomAccess(true);
    source.SetContentDisposition("attachment; filename=\"a.exe\"");
    source.SetCompressed(true);
    TclResourceInfo copy;
    copy.Assign(&source);
    EXPECT_EQ(copy.Size(), 123456789012);
    EXPECT_EQ(copy.Name(), "/dir/setup.exe");
    EXPECT_EQ(copy.Date(), 45000.5);
    EXPECT_EQ(copy.ContentType(), "application/octet-stream");
    EXPECT_EQ(copy.StatusCode(), 206);
    EXPECT_TRUE(copy.AllowsRandomAccess());
    EXPECT_EQ(copy.ContentDisposition(), "attachment; filename=\"a.exe\"");
    EXPECT_TRUE(copy.Compressed());

    copy.Assign(nullptr);
    EXPECT_EQ(copy.Date(), 0.0);
    EXPECT_EQ(copy.Size(), 0);
    EXPECT_EQ(copy.Name(), "");
    EXPECT_EQ(copy.ContentType(), "");
    EXPECT_EQ(copy.StatusCode(), 0);
    EXPECT_FALSE(copy.AllowsRandomAccess());
    EXPECT_EQ(copy.ContentDisposition(), "");
    EXPECT_FALSE(copy.Compressed());
}

// Several segment workers write into the one object their item lends them while the owner
// copies it.
TEST(TclResourceInfo, ConcurrentWritersAndCopiesAreSafe) {
    TclResourceInfo shared;
    std::vector<std::thread> threads;
    for (int worker = 0; worker < 4; ++worker) {
        threads.emplace_back([&shared, worker] {
            for (int i = 0; i < 2000; ++i) {
                shared.SetName("/dir/setup-" + std::to_string(worker) + ".exe");
                shared.SetStatusCode(206);
                shared.SetSize(1000 + worker);
                shared.SetAllowsRandomAccess(true);
            }
        });
    }
    threads.emplace_back([&shared] {
        TclResourceInfo copy;
        for (int i = 0; i < 2000; ++i) {
            copy.Assign(&shared);
            shared.Assign(&copy);
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(shared.StatusCode(), 206);
    EXPECT_EQ(shared.Name().rfind("/dir/setup-", 0), 0u);
}

// The same against the real client library and a real FTP server: a missing file is an FTP-level
// failure, reported as 12003, whose text carries the server's reply.
TEST(GetInternetErrorText, ExtendedErrorFromARealFtpServerCarriesItsReply) {
    clWinInet::UnloadWinInet();
    unsetenv(clWinInet::WinInetLibraryVariable);
    testsupport::TempDir root;
    testsupport::FtpServer server(root.path(), "user", "password");

    HINTERNET session =
        clWinInet::InternetOpenA("inet_tests", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr) << GetLastError();
    HINTERNET connection =
        clWinInet::InternetConnectA(session, "127.0.0.1", server.port(), "user", "password",
                                    INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
    ASSERT_NE(connection, nullptr) << GetInternetErrorText(static_cast<int32_t>(GetLastError()));
    HINTERNET file = clWinInet::FtpOpenFileA(connection, "/missing.bin", GENERIC_READ,
                                             FTP_TRANSFER_TYPE_BINARY, 0);
    const DWORD error = GetLastError();
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(error, ERROR_INTERNET_EXTENDED_ERROR);
    const std::string text = GetInternetErrorText(static_cast<int32_t>(error));
    const std::string prefix = ExtendedErrorText() + "; Additional info: 550";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
    if (file != nullptr) {
        clWinInet::InternetCloseHandle(file);
    }
    clWinInet::InternetCloseHandle(connection);
    clWinInet::InternetCloseHandle(session);
}
