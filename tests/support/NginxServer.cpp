#include <unistd.h>

#include "tests/support/ServerProcess.h"
#include "tests/support/TestServers.h"

namespace testsupport {

namespace {

// Paths go into the configuration quoted; a quote or backslash in them would break it.
std::string Quoted(const std::filesystem::path& path) {
    std::string text = "\"";
    for (char c : path.string()) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    return text + "\"";
}

}  // namespace

NginxServer::NginxServer(std::filesystem::path docRoot) {
    const std::string nginx = FindProgram("nginx", "nginx-light");
    docRoot = std::filesystem::absolute(docRoot);
    const auto& dir = dir_.path();
    auto started = StartOnFreePort("nginx", [&](std::uint16_t port) {
        // One process and no worker: nothing is left behind when it ends, and it needs no user
        // switch to read the test's private folders, whether the tests run as root or not. Every
        // path that nginx would otherwise take from its system defaults points into our folder.
        std::string conf =
            "daemon off;\n"
            "master_process off;\n"
            "pid " +
            Quoted(dir / "nginx.pid") +
            ";\n"
            "error_log " +
            Quoted(dir / "error.log") +
            " info;\n"
            "events { worker_connections 512; }\n"
            "http {\n"
            "  access_log " +
            Quoted(dir / "access.log") +
            ";\n"
            "  client_body_temp_path " +
            Quoted(dir / "body") +
            ";\n"
            "  proxy_temp_path " +
            Quoted(dir / "proxy") +
            ";\n"
            "  fastcgi_temp_path " +
            Quoted(dir / "fastcgi") +
            ";\n"
            "  uwsgi_temp_path " +
            Quoted(dir / "uwsgi") +
            ";\n"
            "  scgi_temp_path " +
            Quoted(dir / "scgi") +
            ";\n"
            "  default_type application/octet-stream;\n"
            "  types { text/html html htm; text/plain txt; application/gzip gz; }\n"
            "  sendfile on;\n"
            "  keepalive_timeout 60s;\n"
            "  keepalive_requests 100000;\n"
            "  server {\n"
            "    listen 127.0.0.1:" +
            std::to_string(port) +
            ";\n"
            "    server_name localhost;\n"
            "    root " +
            Quoted(docRoot) +
            ";\n"
            "  }\n"
            "}\n";
        WriteFile(dir / "nginx.conf", conf);
        return std::make_unique<ServerProcess>(
            "nginx",
            std::vector<std::string>{nginx, "-p", dir.string(), "-c", (dir / "nginx.conf").string(),
                                     "-e", (dir / "error.log").string()},
            dir / "nginx.out");
    });
    process_ = std::move(started.process);
    port_ = started.port;
}

NginxServer::~NginxServer() = default;

std::uint16_t NginxServer::port() const {
    return port_;
}

std::string NginxServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace testsupport
