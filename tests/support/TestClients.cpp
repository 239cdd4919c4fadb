/*
 * Opens loopback TCP connections to a test server and reads raw HTTP responses from them, and runs
 * curl with fixed options. RawConnection keeps a receive buffer (buffered_) and an end-of-stream
 * flag (eof_) that readResponse, readAll and closedByServer all share. Bytes read past one
 * response stay in the buffer for the next call, so responses on a kept-alive connection must be
 * read in the order they were sent. readSome is the only code that reads the socket. Once it has
 * seen end of stream or an error, every later call returns nothing.
 */
#include "tests/support/TestClients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Lower-cases byte by byte. The cast to unsigned char keeps negative char values away from
// std::tolower. Header names are stored through it, so "Content-Length" and "content-length" end
// up under one key.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

RawConnection::RawConnection(std::uint16_t port) {
    // SOCK_CLOEXEC keeps this socket out of programs that the test process starts with exec.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is copied before close(), because close() may overwrite it.
        std::string error = std::strerror(errno);
        close(fd_);
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " +
                                 error);
    }
}

RawConnection::~RawConnection() {
    close(fd_);
}

void RawConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a
        // closed peer into an EPIPE error instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
}

void RawConnection::sendGet(const std::string& target, const std::string& moreHeaders) {
    // moreHeaders must end each of its lines with CRLF, for example "Range: bytes=0-9\r\n". The
    // final CRLF is the empty line that ends the head.
    send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + moreHeaders + "\r\n");
}

std::string RawConnection::readSome(std::chrono::milliseconds timeout) {
    if (eof_) return {};
    pollfd readable{fd_, POLLIN, 0};
    // A timeout (0) or a poll error (-1, EINTR included) returns an empty string without setting
    // eof_. Callers therefore keep looping until their own deadline.
    int ready = poll(&readable, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) return {};
    char buffer[65536];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    // Both an orderly close (0) and a recv error latch eof_, and every later readSome returns
    // empty at once.
    if (n <= 0) {
        eof_ = true;
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

RawResponse RawConnection::readResponse(bool headRequest) {
    // One 20-second deadline covers reading both the head and the body.
    const auto timeout = std::chrono::seconds(20);
    auto deadline = Clock::now() + timeout;
    RawResponse response;
    std::size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
        // With no complete head before a close or the deadline, whatever arrived becomes the head.
        // Status stays 0, headers and body stay empty, and `closed` tells which of the two cases
        // happened.
        if (eof_ || Clock::now() > deadline) {
            response.head = std::move(buffered_);
            buffered_.clear();
            response.closed = eof_;
            return response;
        }
        buffered_ += readSome(std::chrono::milliseconds(100));
    }
    // The head keeps its empty line. Everything after it stays buffered, as body or as the start
    // of the next response.
    response.head = buffered_.substr(0, end + 4);
    buffered_.erase(0, end + 4);
    // In "HTTP/1.1 200 OK" the status digits start at offset 9, so atoi reads 200. The size check
    // requires the head to run past those three digits.
    if (response.head.rfind("HTTP/1.", 0) == 0 && response.head.size() > 12)
        response.status = std::atoi(response.head.c_str() + 9);
    // Starts after the status line. `end` is where the last header line's CRLF begins, so the loop
    // stops right after that line. A head with no headers has lineStart = end + 2 and runs no
    // iteration.
    std::size_t lineStart = response.head.find("\r\n") + 2;
    while (lineStart < end) {
        std::size_t lineEnd = response.head.find("\r\n", lineStart);
        std::string line = response.head.substr(lineStart, lineEnd - lineStart);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // Only leading spaces are removed. A value made only of spaces gives npos here, and
            // erase(0, npos) empties it.
            value.erase(0, value.find_first_not_of(' '));
            response.headers[Lower(line.substr(0, colon))] = value;
        }
        lineStart = lineEnd + 2;
    }
    // HEAD, 204 and 304 take no body even when a Content-Length is present.
    bool noBody = headRequest || response.status == 204 || response.status == 304;
    auto length = response.headers.find("content-length");
    // npos means no length is known: the loop below then reads until the server closes or the
    // deadline passes.
    std::size_t wanted = std::string::npos;
    if (noBody)
        wanted = 0;
    else if (length != response.headers.end())
        wanted = std::strtoull(length->second.c_str(), nullptr, 10);
    while (buffered_.size() < wanted && !eof_ && Clock::now() < deadline)
        buffered_ += readSome(std::chrono::milliseconds(100));
    // A server that closes early leaves fewer bytes than wanted, and the body is then short. Extra
    // bytes stay buffered for the next response.
    std::size_t take = std::min(wanted, buffered_.size());
    response.body = buffered_.substr(0, take);
    buffered_.erase(0, take);
    response.closed = eof_;
    return response;
}

std::string RawConnection::readAll(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!eof_ && Clock::now() < deadline) buffered_ += readSome(std::chrono::milliseconds(100));
    return std::exchange(buffered_, {});
}

bool RawConnection::closedByServer(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // Stops at the first byte that arrives. Bytes already buffered from earlier reads make the
    // result false without waiting.
    while (!eof_ && buffered_.empty() && Clock::now() < deadline)
        buffered_ += readSome(std::chrono::milliseconds(50));
    return eof_ && buffered_.empty();
}

RawResponse RawGet(std::uint16_t port, const std::string& target, const std::string& moreHeaders) {
    // The connection is closed when this function returns.
    RawConnection connection(port);
    connection.sendGet(target, moreHeaders);
    return connection.readResponse();
}

ProgramResult RunCurl(std::vector<std::string> arguments) {
    // -sS hides the progress meter but keeps error messages. --max-time 30 bounds a run against a
    // server that never answers.
    arguments.insert(arguments.begin(), {"curl", "-sS", "--max-time", "30"});
    return RunProgram(std::move(arguments));
}

}  // namespace testsupport
