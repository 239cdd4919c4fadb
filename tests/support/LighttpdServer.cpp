#include <stdexcept>

#include "tests/support/ServerProcess.h"
#include "tests/support/TestServers.h"

namespace testsupport {

namespace {

// Paths go into the configuration as quoted strings, which cannot hold every character.
std::string Quoted(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (text.find_first_of("\"\\\n") != std::string::npos)
        throw std::runtime_error("lighttpd cannot take the path \"" + text + "\"");
    return "\"" + text + "\"";
}

}  // namespace

LighttpdServer::LighttpdServer(std::filesystem::path docRoot, LighttpdOptions options) {
    const std::string lighttpd = FindProgram("lighttpd", "lighttpd");
    docRoot = std::filesystem::absolute(docRoot);
    const auto& dir = dir_.path();
    std::filesystem::create_directory(dir / "deflate-cache");
    auto started = StartOnFreePort("lighttpd", [&](std::uint16_t port) {
        // No server.username: it stays the user that runs the tests, and reads their private
        // folders. Without an error log of its own it reports to stderr, which ends in our log.
        // lighttpd sends ETag and Last-Modified only for files whose type it knows, hence the
        // catch-all type; the stat cache is off so that a rewritten file gets new validators.
        std::string conf = "server.document-root = " + Quoted(docRoot) +
                           "\n"
                           "server.bind = \"127.0.0.1\"\n"
                           "server.port = " +
                           std::to_string(port) +
                           "\n"
                           "server.max-keep-alive-requests = 100000\n"
                           "server.max-keep-alive-idle = 60\n"
                           "server.stat-cache-engine = \"disable\"\n"
                           "mimetype.assign = (\".html\" => \"text/html\", \".htm\" => "
                           "\"text/html\", \".txt\" => \"text/plain\", \".gz\" => "
                           "\"application/gzip\", \"\" => \"application/octet-stream\")\n";
        if (!options.ranges) conf += "server.range-requests = \"disable\"\n";
        if (options.gzip)
            conf +=
                "server.modules += (\"mod_deflate\")\n"
                "deflate.mimetypes = (\"\")\n"
                "deflate.allowed-encodings = (\"gzip\")\n"
                "deflate.cache-dir = " +
                Quoted(dir / "deflate-cache") + "\n";
        WriteFile(dir / "lighttpd.conf", conf);
        return std::make_unique<ServerProcess>(
            "lighttpd",
            std::vector<std::string>{lighttpd, "-D", "-f", (dir / "lighttpd.conf").string()},
            dir / "lighttpd.out");
    });
    process_ = std::move(started.process);
    port_ = started.port;
}

LighttpdServer::~LighttpdServer() = default;

std::uint16_t LighttpdServer::port() const {
    return port_;
}

std::string LighttpdServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace testsupport
