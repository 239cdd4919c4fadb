/*
 * Starts a Python fault server as a child through ServerProcess and talks to it over two local
 * ports: the main port, which code under test reaches through url(), and a control port that takes
 * one-line commands. The constructor adds certificate options when TLS is asked for, then reads
 * the first line the server prints, its two port numbers, and throws with the log tail if they are
 * missing or out of range. control opens a new connection for each command and reads until the
 * server closes it; the count, head and fault queries parse that answer.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "tests/support/ServerProcess.h"
#include "tests/support/TestServers.h"

namespace testsupport {

FaultServer::FaultServer(FaultServerOptions options) : options_(std::move(options)) {
    std::vector<std::string> argv{TARVEL_PYTHON3, TARVEL_FAULT_SERVER_SCRIPT};
    if (options_.tls) {
        // A TLS server without a certificate and a key is refused before any process starts.
        if (options_.certFile.empty() || options_.keyFile.empty())
            throw std::runtime_error("a TLS fault server needs a certificate and a key file");
        argv.insert(argv.end(), {"--cert", options_.certFile, "--key", options_.keyFile});
        if (!options_.clientCaFile.empty())
            argv.insert(argv.end(), {"--client-ca", options_.clientCaFile});
    }
    process_ =
        std::make_unique<ServerProcess>("fault server", argv, dir_.path() / "server.log", true);
    // The server binds both its ports itself and reports them once it accepts connections.
    std::istringstream ports(process_->readLine(std::chrono::seconds(20)));
    unsigned mainPort = 0, controlPort = 0;
    // Both numbers must lie in 1..65535 before the narrowing casts below: "8080 8081" passes,
    // while "0 8081" or a single number throws.
    if (!(ports >> mainPort >> controlPort) || mainPort == 0 || mainPort > 65535 ||
        controlPort == 0 || controlPort > 65535)
        throw std::runtime_error("the fault server reported no ports\n" + process_->logTail());
    port_ = static_cast<std::uint16_t>(mainPort);
    controlPort_ = static_cast<std::uint16_t>(controlPort);
}

FaultServer::~FaultServer() = default;

std::uint16_t FaultServer::port() const {
    return port_;
}

std::string FaultServer::url(const std::string& pathAndQuery) const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           pathAndQuery;
}

std::string FaultServer::control(const std::string& command) const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(controlPort_);
    std::string line = command + "\n", answer;
    // MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE in the test; the && means no
    // send is tried after a failed connect.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    // The answer is everything up to the server closing the connection; each wait for data is
    // capped at 10 seconds, and interrupted reads are retried.
    while (ok) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 10000) <= 0) {
            ok = false;
            break;
        }
        char buffer[8192];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    if (!ok) throw std::runtime_error("the fault server does not answer \"" + command + "\"");
    return answer;
}

int FaultServer::requestCount() const {
    int requests = 0;
    // counts answers with the request count, then the connection count; an answer that does not
    // parse leaves 0.
    std::istringstream(control("counts")) >> requests;
    return requests;
}

int FaultServer::connectionCount() const {
    int requests = 0, connections = 0;
    std::istringstream(control("counts")) >> requests >> connections;
    return connections;
}

std::string FaultServer::requestHead(int n) const {
    if (n < 0) throw std::out_of_range("no request " + std::to_string(n));
    std::string head = control("head " + std::to_string(n));
    // An unknown request number comes back as a line starting with ERR and is reported as
    // out_of_range, like a negative n.
    if (head.rfind("ERR ", 0) == 0) throw std::out_of_range("no request " + std::to_string(n));
    return head;
}

void FaultServer::resetCounts() {
    control("reset");
}

std::map<std::string, int> FaultServer::faultCounts() const {
    // The answer is one line of KIND=N words.
    std::map<std::string, int> counts;
    std::istringstream words(control("faults"));
    std::string word;
    while (words >> word) {
        const std::size_t equals = word.find('=');
        if (equals == std::string::npos)
            throw std::runtime_error("the fault server answers \"faults\" with " + word);
        // "A=2 B=1" gives {A: 2, B: 1}; stoi throws when a value is not a number.
        counts[word.substr(0, equals)] = std::stoi(word.substr(equals + 1));
    }
    return counts;
}

// Looks for the name after a CRLF, so only header lines match and never the request line; the
// match is case-sensitive with exactly one space after the colon, and a missing header gives "".
// For "GET / HTTP/1.1\r\nRange: bytes=0-\r\n" and Range, the result is "bytes=0-".
std::string HeaderOf(const std::string& head, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace testsupport
