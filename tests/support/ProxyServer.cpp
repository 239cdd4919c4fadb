/*
 * Starts a tinyproxy on a free loopback port for one test, optionally with basic authentication.
 * Its configuration, log, pid file and filter list go into the object's own temporary folder.
 * StartOnFreePort calls the lambda once per port attempt, so the configuration is rewritten for
 * each new port. The process and port it returns are kept for the object's lifetime.
 */
#include <stdexcept>

#include "tests/support/ServerProcess.h"
#include "tests/support/TestServers.h"

namespace testsupport {

namespace {

// Text with a quote or line break is refused with an exception rather than escaped.
std::string Quoted(const std::string& text) {
    if (text.find_first_of("\"\n") != std::string::npos)
        throw std::runtime_error("tinyproxy cannot take a quote or line break in \"" + text + "\"");
    return "\"" + text + "\"";
}

}  // namespace

ProxyServer::ProxyServer(std::string user, std::string password) {
    const std::string tinyproxy = FindProgram("tinyproxy", "tinyproxy");
    // The BasicAuth line separates user and password by spaces, so whitespace in either would
    // change its meaning.
    if (user.find_first_of(" \t\n") != std::string::npos ||
        password.find_first_of(" \t\n") != std::string::npos)
        throw std::runtime_error("tinyproxy takes no spaces in a user name or password");
    // An empty user means no BasicAuth line at all; a user with an empty password is refused.
    if (!user.empty() && password.empty())
        throw std::runtime_error("a ProxyServer with a user needs a password");
    const auto& dir = dir_.path();
    // The proxy forwards to this machine only, so that no test can reach out by mistake.
    WriteFile(dir / "filter", "^127\\.0\\.0\\.1$\n^localhost$\n");
    auto started = StartOnFreePort("tinyproxy", [&](std::uint16_t port) {
        std::string conf = "Port " + std::to_string(port) +
                           "\n"
                           "Listen 127.0.0.1\n"
                           "Allow 127.0.0.1\n"
                           "Timeout 60\n"
                           "MaxClients 100\n"
                           "LogFile " +
                           Quoted((dir / "tinyproxy.log").string()) +
                           "\n"
                           "LogLevel Info\n"
                           "PidFile " +
                           Quoted((dir / "tinyproxy.pid").string()) +
                           "\n"
                           "Filter " +
                           Quoted((dir / "filter").string()) +
                           "\n"
                           "FilterType ere\n"
                           "FilterDefaultDeny Yes\n";
        // The user and password are written unquoted, which is why the constructor rejects
        // whitespace in them earlier.
        if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
        WriteFile(dir / "tinyproxy.conf", conf);
        // "-d" keeps tinyproxy in the foreground, so the forked child is the server itself and the
        // ServerProcess destructor stops it.
        return std::make_unique<ServerProcess>(
            "tinyproxy",
            std::vector<std::string>{tinyproxy, "-d", "-c", (dir / "tinyproxy.conf").string()},
            dir / "tinyproxy.out");
    });
    process_ = std::move(started.process);
    port_ = started.port;
}

ProxyServer::~ProxyServer() = default;

std::uint16_t ProxyServer::port() const {
    return port_;
}

std::string ProxyServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace testsupport
