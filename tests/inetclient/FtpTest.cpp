// FTP against vsftpd: login, file size and content, listings with dates, deletes, and the
// server's reply text for failures.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "ClientTestUtil.h"
#include "tests/support/TestServers.h"

namespace clienttest {
namespace {

using testsupport::FaultServer;
using testsupport::FtpServer;
using testsupport::PatternBytes;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::WritePatternFile;

constexpr std::int64_t FileTime = 1614834367;  // 2021-03-04 05:06:07 UTC

// Puts the high and low halves back together into one 64-bit count of 100 ns ticks.
std::uint64_t FileTimeValue(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// 11644473600 is the number of seconds from 1601-01-01 to 1970-01-01; times 10^7 gives 100 ns
// ticks, the unit of FILETIME.
std::uint64_t UnixToFileTimeValue(std::int64_t seconds) {
    return static_cast<std::uint64_t>(seconds + 11644473600LL) * 10000000ULL;
}

// Two calls: first with a null buffer to learn the length. Any failure other than
// ERROR_INSUFFICIENT_BUFFER gives "<failed>", and a length of 0 (no reply stored on this thread)
// gives "".
std::string LastResponse() {
    DWORD error = 0;
    DWORD length = 0;
    if (!InternetGetLastResponseInfoA(&error, nullptr, &length) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return "<failed>";
    }
    if (length == 0) return "";
    std::vector<char> text(length);
    EXPECT_TRUE(InternetGetLastResponseInfoA(&error, text.data(), &length));
    return std::string(text.data(), length);
}

class FtpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // 100000 pattern bytes, so content can be checked against PatternBytes(0, 100000).
        WritePatternFile(root.path() / "file.bin", 100000);
        const timespec times[2] = {{FileTime, 0}, {FileTime, 0}};
        // Sets both the access time and the modification time, so the date the server reports for
        // file.bin is known in advance.
        utimensat(AT_FDCWD, (root.path() / "file.bin").c_str(), times, 0);
        std::filesystem::create_directories(root.path() / "sub");
        std::filesystem::create_directories(root.path() / "empty");
        WriteFile(root.path() / "sub" / "a.txt", "0123456789");
        WriteFile(root.path() / "sub" / "b.dat", "b");
        // The server starts only after the whole tree exists, so every listing sees all of it.
        server = std::make_unique<FtpServer>(root.path(), "tester", "secret");
        session = OpenSession();
    }
    // Passive mode by default. On failure the error and the server's reply are recorded, but the
    // null handle is still returned, so callers must ASSERT on it before use.
    Handle Connect(const char* user, const char* password, DWORD flags = INTERNET_FLAG_PASSIVE) {
        Handle connection(InternetConnectA(session.get(), "127.0.0.1", server->port(), user,
                                           password, INTERNET_SERVICE_FTP, flags, 0));
        EXPECT_TRUE(connection) << "FTP connect failed with " << GetLastError() << ": "
                                << LastResponse();
        return connection;
    }

    TempDir root;
    std::unique_ptr<FtpServer> server;
    Handle session;
};

TEST_F(FtpTest, SizeAndContentOfAFile) {
    struct Login {
        const char* user;
        const char* password;
        DWORD flags;
    };
    // Three logins are tried: named in passive mode, anonymous (null user and password) in passive
    // mode, and named in active mode (flags 0).
    for (const Login& login :
         {Login{"tester", "secret", INTERNET_FLAG_PASSIVE},
          Login{nullptr, nullptr, INTERNET_FLAG_PASSIVE}, Login{"tester", "secret", 0}}) {
        SCOPED_TRACE(login.user == nullptr ? "anonymous" : login.flags == 0 ? "active" : "passive");
        Handle connection = Connect(login.user, login.password, login.flags);
        ASSERT_TRUE(connection);
        Handle file(
            FtpOpenFileA(connection.get(), "/file.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0));
        ASSERT_TRUE(file) << GetLastError() << ": " << LastResponse();
        // Preset to 77 so the check can see that the call wrote the high half as 0.
        DWORD high = 77;
        EXPECT_EQ(FtpGetFileSize(file.get(), &high), 100000u);
        EXPECT_EQ(high, 0u);
        EXPECT_EQ(ReadAll(file.get(), 8192), PatternBytes(0, 100000));
        // The connection serves the next command after a transfer.
        Handle small(
            FtpOpenFileA(connection.get(), "sub/a.txt", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0));
        ASSERT_TRUE(small);
        EXPECT_EQ(ReadAll(small.get()), "0123456789");
    }
}

TEST_F(FtpTest, ListingsWithNamesSizesAndDates) {
    Handle connection = Connect("tester", "secret");
    WIN32_FIND_DATAW data{};
    // INTERNET_FLAG_RELOAD asks for a listing fetched from the server now.
    Handle find(FtpFindFirstFileW(connection.get(), u"/file.bin", &data, INTERNET_FLAG_RELOAD, 0));
    ASSERT_TRUE(find) << GetLastError();
    EXPECT_EQ(std::u16string(data.cFileName), u"file.bin");
    EXPECT_EQ(data.nFileSizeLow, 100000u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(FileTimeValue(data.ftLastWriteTime), UnixToFileTimeValue(FileTime));
    EXPECT_FALSE(InternetFindNextFileW(find.get(), &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);

    Handle all(FtpFindFirstFileW(connection.get(), u"/", &data, INTERNET_FLAG_RELOAD, 0));
    ASSERT_TRUE(all);
    std::map<std::u16string, WIN32_FIND_DATAW> entries;
    do {
        entries[data.cFileName] = data;
    } while (InternetFindNextFileW(all.get(), &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    // The root holds exactly file.bin, sub and empty.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_NE(entries[u"sub"].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(entries[u"file.bin"].nFileSizeLow, 100000u);
    // A listing gives the date of an old file without its time of day.
    EXPECT_EQ(FileTimeValue(entries[u"file.bin"].ftLastWriteTime),
              UnixToFileTimeValue(FileTime - 5 * 3600 - 6 * 60 - 7));

    Handle pattern(
        FtpFindFirstFileW(connection.get(), u"/sub/*.txt", &data, INTERNET_FLAG_RELOAD, 0));
    ASSERT_TRUE(pattern);
    EXPECT_EQ(std::u16string(data.cFileName), u"a.txt");
    EXPECT_EQ(data.nFileSizeLow, 10u);
    EXPECT_FALSE(InternetFindNextFileW(pattern.get(), &data));

    // No match at all gives a null handle with ERROR_NO_MORE_FILES, the same error as running out
    // of entries.
    EXPECT_EQ(FtpFindFirstFileW(connection.get(), u"/sub/*.none", &data, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
}

TEST_F(FtpTest, DeleteFilesAndRemoveDirectories) {
    Handle connection = Connect("tester", "secret");
    ASSERT_TRUE(FtpDeleteFileA(connection.get(), "/sub/a.txt")) << LastResponse();
    EXPECT_FALSE(std::filesystem::exists(root.path() / "sub" / "a.txt"));
    ASSERT_TRUE(FtpRemoveDirectoryA(connection.get(), "/empty")) << LastResponse();
    EXPECT_FALSE(std::filesystem::exists(root.path() / "empty"));

    // The file is already gone, so the server refuses with 550. The refusal surfaces as
    // ERROR_INTERNET_EXTENDED_ERROR, and the reply text can be read through LastResponse.
    EXPECT_FALSE(FtpDeleteFileA(connection.get(), "/sub/a.txt"));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
    // rfind with position 0 only matches at the start, so this checks that the reply begins with
    // "550 ".
    EXPECT_EQ(LastResponse().rfind("550 ", 0), 0u) << LastResponse();
    // /sub still holds b.dat, so the server will not remove it, and b.dat stays on disk.
    EXPECT_FALSE(FtpRemoveDirectoryA(connection.get(), "/sub"));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_TRUE(std::filesystem::exists(root.path() / "sub" / "b.dat"));

    // A line end in a name would smuggle in a command of its own.
    EXPECT_FALSE(FtpDeleteFileA(connection.get(), "x\r\nDELE /file.bin"));
    // The name is refused before any command is sent, so file.bin is still on disk.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(std::filesystem::exists(root.path() / "file.bin"));

    Handle anonymous = Connect(nullptr, nullptr);
    // The anonymous login may read but not delete: the server refuses, and file.bin stays.
    EXPECT_FALSE(FtpDeleteFileA(anonymous.get(), "/file.bin"));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_TRUE(std::filesystem::exists(root.path() / "file.bin"));
}

TEST_F(FtpTest, FailuresReportTheServersReply) {
    Handle connection = Connect("tester", "secret");
    EXPECT_EQ(
        FtpOpenFileA(connection.get(), "/missing.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0),
        nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
    const std::string reply = LastResponse();
    EXPECT_EQ(reply.rfind("550 ", 0), 0u) << reply;
    // The stored reply keeps its CR LF ending.
    EXPECT_EQ(reply.substr(reply.size() - 2), "\r\n");
    // The reply text belongs to the thread that made the call.
    std::thread([] { EXPECT_EQ(LastResponse(), ""); }).join();

    EXPECT_EQ(
        FtpOpenFileA(connection.get(), "/file.bin", GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 0),
        nullptr);
    // A write open of the file is refused with ERROR_INVALID_PARAMETER, before any transfer
    // starts.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    EXPECT_EQ(InternetConnectA(session.get(), "127.0.0.1", server->port(), "tester", "wrong",
                               INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0),
              nullptr);
    // A refused password maps to its own error code, and the server's 530 reply is still
    // available.
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_PASSWORD);
    EXPECT_EQ(LastResponse().rfind("530 ", 0), 0u) << LastResponse();
}

TEST_F(FtpTest, HttpRedirectToFtp) {
    FaultServer web;
    Handle connection = ConnectHttp(session.get(), web.port());
    const std::string target = "ftp://127.0.0.1:" + std::to_string(server->port()) + "/file.bin";
    // The HTTP server answers with a redirect to an ftp URL. The request follows it and reports
    // the FTP file as a 200 response whose Content-Length is the file size.
    Handle request = OpenRequest(connection.get(), "/go?redirect=" + Encode(target));
    const CallResult sent = Send(request.get());
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(QueryNumber(request.get(), HTTP_QUERY_STATUS_CODE), 200u);
    EXPECT_EQ(QueryNumber(request.get(), HTTP_QUERY_CONTENT_LENGTH), 100000u);
    EXPECT_EQ(ReadAll(request.get()), PatternBytes(0, 100000));
}

}  // namespace
}  // namespace clienttest
