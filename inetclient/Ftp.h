// FTP: the connection handle (logged in when it is made), files opened for reading, directory
// listings, and the delete commands. Every command runs as a curl transfer on a transport of the
// session, so the logged-in control connection is reused from one command to the next.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FtpListing.h"
#include "Session.h"
#include "Transfer.h"

namespace inetclient {

class FtpConnection : public InternetHandle {
  public:
    FtpConnection(std::shared_ptr<Session> session, std::string host, INTERNET_PORT port,
                  std::string user, std::string password, bool passive, DWORD_PTR context);

    // "ftp://host:port/" followed by the path as the server is to see it.
    std::string UrlOf(const std::string& path) const;
    std::string TransportKey() const;
    std::shared_ptr<Session> SessionOf();
    // The options every transfer of this connection needs.
    void SetCommonOptions(CURL* easy, const std::string& url) const;
    // Runs one command transfer to its end on behalf of `owner`. With `listing`, the transferred
    // data (a directory listing) is collected there; `after` reads results from the finished
    // transfer. Sets the thread's last response text.
    DWORD Run(InternetHandle& owner, const std::string& url,
              const std::function<void(CURL*)>& setup, std::string* listing = nullptr,
              const std::function<void(CURL*)>& after = {});

    const std::string& Host() const { return FHost; }

  private:
    const std::shared_ptr<Session> FSession;
    const std::string FHost;
    const INTERNET_PORT FPort;
    const std::string FUser;
    const std::string FPassword;
    const bool FPassive;
};

class FtpFile : public InternetHandle {
  public:
    FtpFile(std::shared_ptr<FtpConnection> connection, DWORD_PTR context);
    DWORD Open(const std::string& path, bool ascii);
    DWORD Read(void* buffer, DWORD size, DWORD& read);
    // Without waiting: the bytes a read can take at once (0 with success at the end of the
    // file), or ERROR_IO_PENDING when a read would have to wait.
    DWORD Available(DWORD& available);
    // The file's size; false when the server did not tell it.
    bool Size(std::int64_t& size);

  private:
    const std::shared_ptr<FtpConnection> FConnection;
    std::mutex FOperationLock;
    Transfer FTransfer;
    std::string FLastReply;
    bool FAnnounced = false;
    DWORD FReadError = 0;
};

class FtpFind : public InternetHandle {
  public:
    FtpFind(std::shared_ptr<FtpConnection> connection, std::vector<FtpEntry> entries,
            DWORD_PTR context);
    // Fills the next entry; false at the end.
    bool Next(WIN32_FIND_DATAW& data);

  private:
    std::mutex FLock;
    std::vector<FtpEntry> FEntries;
    size_t FNext = 0;
};

// The FTP half of InternetConnectA: logs in and returns the connection handle, or none.
HINTERNET ConnectFtp(const std::shared_ptr<Session>& session, std::string host, INTERNET_PORT port,
                     std::string user, std::string password, bool passive, DWORD_PTR context);

}  // namespace inetclient
