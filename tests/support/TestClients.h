// Small clients for checking the test servers themselves: a raw HTTP connection (to see exactly
// what the fault server sends) and a run of the curl command line (for TLS, proxies and FTP).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/ServerProcess.h"

namespace testsupport {

struct RawResponse {
    std::string head;                            // status line and headers, CRLF, empty line
    int status = 0;                              // 0 when the status line is not HTTP
    std::map<std::string, std::string> headers;  // names in lower case; the last one wins
    std::string body;
    bool closed = false;  // the server closed the connection
};

class RawConnection {
  public:
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(const std::string& bytes);
    // A GET of `target` with HTTP/1.1, Host and any further header lines (each with CRLF).
    void sendGet(const std::string& target, const std::string& moreHeaders = "");
    // Reads one response: the body by Content-Length, else until the server closes. A server that
    // closes early leaves a short body and `closed` set.
    RawResponse readResponse(bool headRequest = false);
    // Everything until the server closes (or the time runs out).
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the server closes the connection within `timeout` without sending more.
    bool closedByServer(std::chrono::milliseconds timeout);

  private:
    std::string readSome(std::chrono::milliseconds timeout);
    int fd_ = -1;
    std::string buffered_;
    bool eof_ = false;
};

// One GET on a fresh connection.
RawResponse RawGet(std::uint16_t port, const std::string& target,
                   const std::string& moreHeaders = "");

// curl with -sS and the given arguments; never uses a proxy from the environment.
ProgramResult RunCurl(std::vector<std::string> arguments);

}  // namespace testsupport
