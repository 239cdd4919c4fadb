/*
 * Implements the FTP calls of the WinInet-style API on top of curl transfers. FtpConnection keeps
 * the host, port, credentials and mode, and runs each command as one Transfer keyed by
 * TransportKey, collecting reply lines into the thread's last response text. ConnectFtp logs in
 * with a no-body transfer before handing out a handle. FtpFile starts a download in Open and keeps
 * its Transfer for later Read, Available and Size calls. FtpFindFirstFileW runs LIST, parses the
 * lines with ParseFtpListLine, filters them with fnmatch, and hands the entries to an FtpFind that
 * InternetFindNextFileW walks.
 */
#include "Ftp.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "CurlErrors.h"
#include "HttpDate.h"
#include "LastResponse.h"
#include "TextUtil.h"
#include "platform/LastError.h"

namespace inetclient {

namespace {

// A directory listing larger than this is refused rather than held in memory.
constexpr size_t MaxListingBytes = 64 * 1024 * 1024;

// Collects the server's reply lines; a reply ends with a line "NNN text".
void CollectReply(std::string_view line, std::string& current, std::string& last) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // Each line is stored with its own line end stripped and a single CRLF added, so the reply
    // text has uniform line ends whatever the server sent.
    current.append(line);
    current += "\r\n";
    // Only a line of three digits and a space ends a reply, such as "226 Done". Continuation lines
    // such as "226-..." stay in `current`.
    if (line.size() >= 4 && line[3] == ' ' && std::isdigit(static_cast<unsigned char>(line[0])) &&
        std::isdigit(static_cast<unsigned char>(line[1])) &&
        std::isdigit(static_cast<unsigned char>(line[2]))) {
        // Moving the text to `last` keeps the latest complete reply there, while `current` starts
        // over for the next one.
        last = std::move(current);
        current.clear();
    }
}

// Matches only the final line of a reply with the given code: "150 Opening" matches "150", but
// "150-Opening" does not.
bool IsFinalReply(std::string_view line, const char* code) {
    return line.size() >= 4 && line.compare(0, 3, code) == 0 && line[3] == ' ';
}

// A name the server is to see; a line end in it would start a command of its own.
bool IsAcceptableName(const std::string& name) {
    // Empty names are refused too, so a verb is never sent without an argument.
    return !name.empty() && name.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

// With INTERNET_INVALID_PORT_NUMBER the default FTP port is used. An empty user becomes
// "anonymous", and only then does an empty password become "anonymous@". The FPassword initializer
// reads FUser, which works because FUser is declared, and so initialized, before it.
FtpConnection::FtpConnection(std::shared_ptr<Session> session, std::string host, INTERNET_PORT port,
                             std::string user, std::string password, bool passive,
                             DWORD_PTR context)
    : InternetHandle(HandleKind::FtpConnection, session, context),
      FSession(session),
      FHost(std::move(host)),
      FPort(port != INTERNET_INVALID_PORT_NUMBER ? port : INTERNET_DEFAULT_FTP_PORT),
      FUser(user.empty() ? "anonymous" : std::move(user)),
      FPassword(FUser == "anonymous" && password.empty() ? "anonymous@" : std::move(password)),
      FPassive(passive) {}

std::shared_ptr<Session> FtpConnection::SessionOf() {
    return FSession;
}

std::string FtpConnection::UrlOf(const std::string& path) const {
    static constexpr char Hex[] = "0123456789ABCDEF";
    const bool ipv6 = FHost.find(':') != std::string::npos;
    std::string url =
        "ftp://" + (ipv6 ? "[" + FHost + "]" : FHost) + ":" + std::to_string(FPort) + "/";
    size_t start = 0;
    if (!path.empty() && path.front() == '/') {
        // The server sees the path exactly as given, the leading slash included.
        url += "%2F";
        start = 1;
    }
    for (size_t i = start; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        // Letters, digits, "-._~" and "/" pass unchanged. Every other byte becomes "%" followed by
        // two uppercase hex digits, so byte 0xE9 gives "%E9".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            url.push_back(Hex[c >> 4]);
            url.push_back(Hex[c & 15]);
        }
    }
    return url;
}

std::string FtpConnection::TransportKey() const {
    return "ftp://" + FUser + "@" + FHost + ":" + std::to_string(FPort) + (FPassive ? "/p" : "/a");
}

void FtpConnection::SetCommonOptions(CURL* easy, const std::string& url) const {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Limits the transfer to FTP and, with the empty proxy string, disables any proxy. NOCWD sends
    // the whole path in one command instead of changing into each directory.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(easy, CURLOPT_USERNAME, FUser.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, FPassword.c_str());
    // Active mode only: "-" lets curl choose the local address for the PORT command.
    if (!FPassive) curl_easy_setopt(easy, CURLOPT_FTPPORT, "-");
}

// Makes a fresh Transfer per call and drives it to its end. Afterwards the reply text is stored,
// and the errors are ranked: cancellation first, then the listing limit, then curl's own result.
// `after` runs only when all of these succeeded.
DWORD FtpConnection::Run(InternetHandle& owner, const std::string& url,
                         const std::function<void(CURL*)>& setup, std::string* listing,
                         const std::function<void(CURL*)>& after) {
    Transfer transfer(FSession, TransportKey());
    CURL* easy = transfer.Prepare();
    if (easy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    SetCommonOptions(easy, url);
    if (setup) setup(easy);
    std::string current;
    std::string last;
    // The callback holds references to the locals `current` and `last`; that is sound only because
    // `transfer` goes out of scope when Run returns.
    transfer.FOnHeader = [&](std::string_view line) {
        CollectReply(line, current, last);
        return true;
    };
    transfer.FStatusHandle = &owner;
    transfer.FHostName = FHost;
    if (!transfer.Start()) return ERROR_NOT_ENOUGH_MEMORY;
    bool tooLarge = false;
    const Transfer::Outcome outcome = transfer.Drive(owner, [&] {
        if (listing != nullptr && transfer.Buffered() > 0) {
            const size_t offset = listing->size();
            // The listing grows by the buffered count and is then cut back to the bytes ReadBody
            // really copied. With offset 100 and 50 buffered bytes, both read, the size ends at
            // 150.
            listing->resize(offset + transfer.Buffered());
            listing->resize(offset +
                            transfer.ReadBody(listing->data() + offset, transfer.Buffered()));
            // Once the listing passes 64 MiB the lambda keeps returning true, and Run later
            // reports ERROR_NOT_ENOUGH_MEMORY whatever curl's result.
            tooLarge = listing->size() > MaxListingBytes;
        }
        return tooLarge;
    });
    // Falls back to the unfinished reply text when no reply was complete, so a cut-off exchange
    // still leaves some server text.
    SetLastResponseText(last.empty() ? current : last);
    if (outcome == Transfer::Outcome::Cancelled) return ERROR_INTERNET_OPERATION_CANCELLED;
    if (tooLarge) return ERROR_NOT_ENOUGH_MEMORY;
    if (transfer.Result() != CURLE_OK) return MapCurlError(transfer.Result(), TransferPhase::Ftp);
    if (after) after(easy);
    return 0;
}

// The file's Transfer uses the connection's session and transport key, the same pairing Run uses
// for commands.
FtpFile::FtpFile(std::shared_ptr<FtpConnection> connection, DWORD_PTR context)
    : InternetHandle(HandleKind::FtpFile, connection, context),
      FConnection(connection),
      FTransfer(connection->SessionOf(), connection->TransportKey()) {}

// Drives the download only until the server announces data with a 150 or 125 reply, or until the
// first bytes are buffered. The rest of the transfer is left for Read. `current` is captured by
// value and mutable, because the callback outlives this call while FLastReply stays on the object.
DWORD FtpFile::Open(const std::string& path, bool ascii) {
    std::lock_guard operation(FOperationLock);
    CURL* easy = FTransfer.Prepare();
    if (easy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    FConnection->SetCommonOptions(easy, FConnection->UrlOf(path));
    if (ascii) curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, 1L);
    std::string current;
    FTransfer.FOnHeader = [this, current](std::string_view line) mutable {
        CollectReply(line, current, FLastReply);
        if (IsFinalReply(line, "150") || IsFinalReply(line, "125")) FAnnounced = true;
        return true;
    };
    FTransfer.FStatusHandle = this;
    FTransfer.FHostName = FConnection->Host();
    if (!FTransfer.Start()) return ERROR_NOT_ENOUGH_MEMORY;
    const Transfer::Outcome outcome =
        FTransfer.Drive(*this, [this] { return FAnnounced || FTransfer.Buffered() > 0; });
    SetLastResponseText(FLastReply);
    if (outcome == Transfer::Outcome::Cancelled) return ERROR_INTERNET_OPERATION_CANCELLED;
    // A transfer still running counts as success; only one that already ended with a curl error
    // fails the open.
    if (FTransfer.Finished() && FTransfer.Result() != CURLE_OK) {
        return MapCurlError(FTransfer.Result(), TransferPhase::Ftp);
    }
    return 0;
}

// FReadError makes a failure sticky: once set, every later Read returns it without touching the
// transfer. A zero size and the end of the file both return success with `read` left at 0.
DWORD FtpFile::Read(void* buffer, DWORD size, DWORD& read) {
    read = 0;
    std::lock_guard operation(FOperationLock);
    if (IsCancelled()) return ERROR_INTERNET_OPERATION_CANCELLED;
    if (FReadError != 0) return FReadError;
    if (size == 0) return 0;
    size_t count = 0;
    switch (FTransfer.ReadSome(*this, buffer, size, count)) {
        case Transfer::ReadOutcome::Data:
            read = static_cast<DWORD>(count);
            return 0;
        case Transfer::ReadOutcome::End:
            return 0;
        case Transfer::ReadOutcome::Cancelled:
            return ERROR_INTERNET_OPERATION_CANCELLED;
        case Transfer::ReadOutcome::Failed:
            break;
    }
    SetLastResponseText(FLastReply);
    // The reply text is published before the error is mapped, so the caller can read the server's
    // reason along with the code.
    FReadError = MapCurlError(FTransfer.Result(), TransferPhase::Ftp);
    return FReadError;
}

DWORD FtpFile::Available(DWORD& available) {
    available = 0;
    // A call still running on the file may be waiting for data: asking must not wait for it.
    std::unique_lock operation(FOperationLock, std::try_to_lock);
    if (!operation.owns_lock()) return ERROR_IO_PENDING;
    if (IsCancelled()) return ERROR_INTERNET_OPERATION_CANCELLED;
    if (FReadError != 0) return FReadError;
    const size_t buffered = FTransfer.Buffered();
    if (buffered > 0) {
        // The buffered count is clamped to UINT32_MAX to fit the DWORD.
        available = static_cast<DWORD>(std::min<size_t>(buffered, UINT32_MAX));
        return 0;
    }
    // A transfer that has ended, or never started, has no more data coming. It answers 0 on a
    // clean result and the mapped curl error otherwise.
    if (FTransfer.Finished() || !FTransfer.Started()) {
        return FTransfer.Result() == CURLE_OK
                   ? 0
                   : MapCurlError(FTransfer.Result(), TransferPhase::Ftp);
    }
    return ERROR_IO_PENDING;
}

// The size comes from curl's content length for the download. A missing transfer, a failed query
// or the unknown value -1 all give false, which FtpGetFileSize reports as
// ERROR_INTERNET_EXTENDED_ERROR.
bool FtpFile::Size(std::int64_t& size) {
    std::lock_guard operation(FOperationLock);
    curl_off_t length = -1;
    if (FTransfer.Easy() == nullptr ||
        curl_easy_getinfo(FTransfer.Easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) !=
            CURLE_OK ||
        length < 0) {
        return false;
    }
    size = length;
    return true;
}

FtpFind::FtpFind(std::shared_ptr<FtpConnection> connection, std::vector<FtpEntry> entries,
                 DWORD_PTR context)
    : InternetHandle(HandleKind::FtpFind, std::move(connection), context),
      FEntries(std::move(entries)) {}

// FNext advances under FLock, so concurrent callers each receive a different entry and none is
// handed out twice.
bool FtpFind::Next(WIN32_FIND_DATAW& data) {
    std::lock_guard guard(FLock);
    if (FNext >= FEntries.size()) return false;
    const FtpEntry& entry = FEntries[FNext++];
    std::memset(&data, 0, sizeof(data));
    data.dwFileAttributes = entry.directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    const auto size = static_cast<std::uint64_t>(entry.size);
    // The 64-bit size is split into halves: 5 GiB (0x140000000) gives high 1 and low 0x40000000.
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
    // A negative time means unknown and leaves all three times zero; otherwise creation, access
    // and write times get the same value.
    if (entry.modified >= 0) {
        data.ftLastWriteTime = UnixToFileTime(entry.modified);
        data.ftCreationTime = data.ftLastWriteTime;
        data.ftLastAccessTime = data.ftLastWriteTime;
    }
    const std::u16string name = Utf8ToUtf16(entry.name);
    // At most MAX_PATH - 1 UTF-16 units are copied, keeping room for the terminator in cFileName.
    const size_t count = std::min<size_t>(name.size(), MAX_PATH - 1);
    std::copy_n(name.begin(), count, data.cFileName);
    data.cFileName[count] = 0;
    return true;
}

HINTERNET ConnectFtp(const std::shared_ptr<Session>& session, std::string host, INTERNET_PORT port,
                     std::string user, std::string password, bool passive, DWORD_PTR context) {
    auto connection = std::make_shared<FtpConnection>(
        session, std::move(host), port, std::move(user), std::move(password), passive, context);
    // Like the system client, the connection logs in at once, so that a wrong server or a
    // refused login is reported here.
    const DWORD error = connection->Run(*connection, connection->UrlOf(""), [](CURL* easy) {
        // The login transfer asks for no body, so no file data is fetched.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    });
    if (error != 0) {
        SetLastError(error);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return RegisterHandle(connection);
}

}  // namespace inetclient

using namespace inetclient;

namespace {

// Sets the thread's last error even on success, where 0 equals ERROR_SUCCESS.
BOOL Result(DWORD error) {
    SetLastError(error);
    return error == 0 ? TRUE : FALSE;
}

// A cancelled connection yields null, with ERROR_INTERNET_OPERATION_CANCELLED as the last error,
// so no new command starts on it.
std::shared_ptr<FtpConnection> LiveConnection(HINTERNET hConnect) {
    auto connection = LookupAs<FtpConnection>(hConnect, HandleKind::FtpConnection);
    if (connection && connection->IsCancelled()) {
        SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
        return nullptr;
    }
    return connection;
}

BOOL RunCommand(HINTERNET hConnect, const char* verb, const char* name) {
    auto connection = LiveConnection(hConnect);
    if (!connection) return FALSE;
    const std::string path = TextArgument(name);
    if (!IsAcceptableName(path)) return Fail(ERROR_INVALID_PARAMETER);
    // Deleting "a.txt" sends "DELE a.txt" as a quote command ahead of a transfer that requests no
    // body.
    const std::string command = std::string(verb) + " " + path;
    curl_slist* commands = curl_slist_append(nullptr, command.c_str());
    const DWORD error = connection->Run(*connection, connection->UrlOf(""), [commands](CURL* easy) {
        curl_easy_setopt(easy, CURLOPT_QUOTE, commands);
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    });
    // The list is freed only after Run returns, since curl reads it while the transfer runs.
    curl_slist_free_all(commands);
    return Result(error);
}

}  // namespace

extern "C" {

INETCLIENT_API HINTERNET FtpOpenFileA(HINTERNET hConnect, const char* lpszFileName, DWORD dwAccess,
                                      DWORD dwFlags, DWORD_PTR dwContext) {
    auto connection = LiveConnection(hConnect);
    if (!connection) return nullptr;
    const std::string path = TextArgument(lpszFileName);
    // Files are opened for reading only; writing is not offered.
    if (!IsAcceptableName(path) || dwAccess != GENERIC_READ) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto file = std::make_shared<FtpFile>(connection, dwContext);
    const DWORD error =
        file->Open(path, (dwFlags & (FTP_TRANSFER_TYPE_ASCII | FTP_TRANSFER_TYPE_BINARY)) ==
                             FTP_TRANSFER_TYPE_ASCII);
    if (error != 0) {
        SetLastError(error);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return RegisterHandle(file);
}

INETCLIENT_API DWORD FtpGetFileSize(HINTERNET hFile, DWORD* lpdwFileSizeHigh) {
    auto file = LookupAs<FtpFile>(hFile, HandleKind::FtpFile);
    if (!file) return INVALID_FILE_SIZE;
    std::int64_t size = 0;
    if (!file->Size(size)) {
        SetLastError(ERROR_INTERNET_EXTENDED_ERROR);
        return INVALID_FILE_SIZE;
    }
    if (lpdwFileSizeHigh != nullptr) {
        *lpdwFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(size) >> 32);
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size & 0xFFFFFFFF);
}

INETCLIENT_API HINTERNET FtpFindFirstFileW(HINTERNET hConnect, const WCHAR* lpszSearchFile,
                                           WIN32_FIND_DATAW* lpFindFileData, DWORD,
                                           DWORD_PTR dwContext) {
    auto connection = LiveConnection(hConnect);
    if (!connection) return nullptr;
    std::string search;
    if (lpszSearchFile != nullptr) search = Utf16ToUtf8(lpszSearchFile);
    // A line end would split the LIST command into two, so it is refused before anything is sent.
    if (search.find_first_of("\r\n") != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const size_t slash = search.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : search.substr(0, slash + 1);
    const std::string pattern = slash == std::string::npos ? search : search.substr(slash + 1);
    const bool wildcard = pattern.find_first_of("*?") != std::string::npos;
    // A pattern lists its folder and picks the matching names; a plain name is listed itself.
    const std::string listed = wildcard ? directory : search;
    const std::string command = listed.empty() ? "LIST" : "LIST " + listed;
    std::string listing;
    DWORD error = connection->Run(
        *connection, connection->UrlOf(""),
        [&command](CURL* easy) { curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, command.c_str()); },
        &listing);
    if (error != 0) {
        SetLastError(error);
        return nullptr;
    }
    std::vector<FtpEntry> entries;
    // The current time lets the parser give a year to Unix lines that show only a time.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        // A last line without a newline still counts; a CR before the newline is stripped by the
        // parser.
        if (end == std::string::npos) end = listing.size();
        FtpEntry entry;
        if (ParseFtpListLine(std::string_view(listing).substr(start, end - start), now, entry)) {
            // Some servers show a listed file with its path.
            if (const size_t last = entry.name.rfind('/'); last != std::string::npos) {
                entry.name.erase(0, last + 1);
            }
            if (entry.name != "." && entry.name != ".." && !entry.name.empty() &&
                (!wildcard || fnmatch(pattern.c_str(), entry.name.c_str(), FNM_PERIOD) == 0)) {
                entries.push_back(std::move(entry));
            }
        }
        start = end + 1;
    }
    // When no entry is left the call fails with ERROR_NO_MORE_FILES and creates no handle.
    if (entries.empty()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return nullptr;
    }
    if (!wildcard && entries.size() == 1 && !entries[0].directory && entries[0].name == pattern) {
        // The listing shows times to the minute at best; the file's own time is exact.
        curl_off_t modified = -1;
        // A failure of this second transfer is ignored, and the entry then keeps the time from the
        // listing.
        const DWORD timeError = connection->Run(
            *connection, connection->UrlOf(search),
            [](CURL* easy) {
                curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
                curl_easy_setopt(easy, CURLOPT_FILETIME, 1L);
            },
            nullptr,
            [&modified](CURL* easy) { curl_easy_getinfo(easy, CURLINFO_FILETIME_T, &modified); });
        if (timeError == 0 && modified >= 0) entries[0].modified = modified;
    }
    auto find = std::make_shared<FtpFind>(connection, std::move(entries), dwContext);
    WIN32_FIND_DATAW first{};
    // The first entry is consumed here for the caller, so InternetFindNextFileW continues from the
    // second.
    find->Next(first);
    if (lpFindFileData != nullptr) *lpFindFileData = first;
    SetLastError(ERROR_SUCCESS);
    return RegisterHandle(find);
}

INETCLIENT_API BOOL InternetFindNextFileW(HINTERNET hFind, void* lpvFindData) {
    auto find = LookupAs<FtpFind>(hFind, HandleKind::FtpFind);
    if (!find) return FALSE;
    if (lpvFindData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (find->IsCancelled()) return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
    WIN32_FIND_DATAW data{};
    if (!find->Next(data)) return Fail(ERROR_NO_MORE_FILES);
    // The caller's buffer is untyped, so the filled structure is copied in bytewise.
    std::memcpy(lpvFindData, &data, sizeof(data));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

INETCLIENT_API BOOL FtpDeleteFileA(HINTERNET hConnect, const char* lpszFileName) {
    return RunCommand(hConnect, "DELE", lpszFileName);
}

INETCLIENT_API BOOL FtpRemoveDirectoryA(HINTERNET hConnect, const char* lpszDirectory) {
    return RunCommand(hConnect, "RMD", lpszDirectory);
}

}  // extern "C"
