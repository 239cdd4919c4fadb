// Servers and helpers for the network tests. Every server listens on 127.0.0.1 only, on a port
// chosen at run time, in a temporary folder of its own (so that parallel test programs never
// meet). The constructor returns once the server accepts connections, or throws
// std::runtime_error with a clear message; the destructor stops the server and everything it
// started. A server process also dies when the thread that started it ends (even by a crash),
// so start servers from the test's own thread or from a fixture, not from a short-lived helper
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace testsupport {

// A fresh temporary folder, removed with its contents by the destructor.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&&) = delete;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Deterministic test content: byte i of a pattern file. The pattern repeats only every
// 64256 bytes, so a block written at a wrong offset shows up in a comparison.
std::uint8_t PatternByte(std::uint64_t i);
// The pattern bytes [offset, offset + size).
std::string PatternBytes(std::uint64_t offset, std::uint64_t size);
// The bytes [offset, offset + size) of version `version` of the fault server's content: the
// pattern with every byte XORed with the low byte of the version, so version 0 is the pattern and
// two neighbouring versions differ in every byte.
std::string VersionBytes(std::uint64_t version, std::uint64_t offset, std::uint64_t size);
void WritePatternFile(const std::filesystem::path& file, std::uint64_t size);
// Whole file as bytes; throws std::runtime_error when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);
void WriteFile(const std::filesystem::path& file, const std::string& bytes);
// Lower-case hex SHA-256.
std::string Sha256Hex(const std::string& bytes);

class ServerProcess;

// nginx serving `docRoot` (static files, byte ranges, keep-alive, Last-Modified).
class NginxServer {
  public:
    explicit NginxServer(std::filesystem::path docRoot);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:P" + path
    std::string url(const std::string& path) const;

  private:
    TempDir dir_;
    std::unique_ptr<ServerProcess> process_;
    std::uint16_t port_ = 0;
};

// lighttpd serving `docRoot` as the current user: static files with an ETag and a Last-Modified
// taken from the file (looked up again on every request, so a file the test rewrites is served
// new at once), byte ranges and keep-alive. Every file is application/octet-stream but .html,
// .txt and .gz.
struct LighttpdOptions {
    // false: Range headers are ignored (200 with the whole file, no Accept-Ranges).
    bool ranges = true;
    // true: every file is sent gzipped to a client that accepts gzip (with an ETag of its own,
    // and always whole: lighttpd serves no ranges of what it compresses).
    bool gzip = false;
};

class LighttpdServer {
  public:
    explicit LighttpdServer(std::filesystem::path docRoot, LighttpdOptions options = {});
    ~LighttpdServer();
    LighttpdServer(const LighttpdServer&) = delete;
    LighttpdServer& operator=(const LighttpdServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:P" + path
    std::string url(const std::string& path) const;

  private:
    TempDir dir_;
    std::unique_ptr<ServerProcess> process_;
    std::uint16_t port_ = 0;
};

// vsftpd: user `user`/`password` with home `root` (writable, deletes allowed), anonymous login
// allowed (read-only, anonymous root = `root`), passive and active mode on 127.0.0.1. Both see
// `root` as "/". Times in listings and MDTM are UTC. `root` is made readable for everybody (the
// anonymous user reads it). Needs root: vsftpd checks passwords through PAM, so each server
// installs a PAM service of its own (/etc/pam.d/tarvel-test-ftp-*) and removes it again.
class FtpServer {
  public:
    FtpServer(std::filesystem::path root, std::string user, std::string password);
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    std::uint16_t port() const;
    // "ftp://127.0.0.1:P" + path (no credentials in it)
    std::string url(const std::string& path) const;

  private:
    TempDir dir_;
    std::string pamService_;
    std::unique_ptr<ServerProcess> process_;
    std::uint16_t port_ = 0;
};

// tinyproxy on 127.0.0.1 (forwards to 127.0.0.1 and localhost only; any other host gets 403).
// With a non-empty user it demands Basic authentication: 407 without credentials, and (tinyproxy's
// own way) 401 with wrong ones. CONNECT tunnels are allowed to any port.
class ProxyServer {
  public:
    explicit ProxyServer(std::string user = "", std::string password = "");
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:P"
    std::string url() const;

  private:
    TempDir dir_;
    std::unique_ptr<ServerProcess> process_;
    std::uint16_t port_ = 0;
};

// Certificates made with the openssl command line into a TempDir: a test CA, a server certificate
// for 127.0.0.1 and localhost signed by it, one expired, one for a wrong name ("wrong.example"),
// one signed by an unknown CA, and a client certificate signed by the test CA. All files are PEM;
// the keys are unencrypted.
struct TestCertificates {
    TestCertificates();

    std::string caFile, serverCert, serverKey, expiredCert, expiredKey, wrongNameCert, wrongNameKey,
        unknownCaCert, unknownCaKey, clientCert, clientKey;

  private:
    std::shared_ptr<TempDir> dir_;
};

// Our fault-injecting HTTP server (tests/servers/fault_server.py), plain or TLS. What it answers
// is chosen per request by the query string (see tests/servers/README.md).
struct FaultServerOptions {
    bool tls = false;
    std::string certFile, keyFile;  // TLS only
    std::string clientCaFile;       // TLS only: when set, a client certificate is demanded
};

class FaultServer {
  public:
    explicit FaultServer(FaultServerOptions options = {});
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:P" (or "https://") + pathAndQuery
    std::string url(const std::string& pathAndQuery) const;

    // Number of requests received so far (counted once the request head is read) and how many
    // TCP connections were accepted (for keep-alive tests).
    int requestCount() const;
    int connectionCount() const;
    // The raw request head (request line and headers, each ending in CRLF, then the empty CRLF
    // line) of the n-th request (0-based). Throws std::out_of_range when there is no such request.
    std::string requestHead(int n) const;
    // Forgets the requests and connections seen so far, so one server can serve several cases.
    // Also forgets the faults injected, restarts every random-fault sequence and every count of
    // requests per path, and sets every content back to its first version.
    void resetCounts();
    // The faults the random-fault mode (query command chaos=SEED) has injected since the start
    // or the last reset, per kind: "normal" (none), "drop", "stall", "status500", "status503",
    // "reset", "trickle", "change".
    std::map<std::string, int> faultCounts() const;

  private:
    std::string control(const std::string& command) const;

    FaultServerOptions options_;
    TempDir dir_;
    std::unique_ptr<ServerProcess> process_;
    std::uint16_t port_ = 0;
    std::uint16_t controlPort_ = 0;
};

// The value of header `name` in a raw request head (as FaultServer::requestHead gives it), ""
// when the head has no such header. The name is matched as written.
std::string HeaderOf(const std::string& head, const std::string& name);

}  // namespace testsupport
