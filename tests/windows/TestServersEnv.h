// The test servers as the tests find them: scripts/test-windows.sh starts them (nginx, the fault
// server, vsftpd) and hands their ports and folders over in environment variables
// (tests/windows/README.md); the pattern content they serve. Shared by the WinInet conformance
// tests (on both systems) and the Windows tests of the engine and the command line.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace testservers {

// The environment variables through which the servers are handed to the tests (see
// tests/windows/README.md). Every server listens on 127.0.0.1.
inline constexpr const char* kNginxPort = "TARVEL_TEST_NGINX_PORT";
inline constexpr const char* kNginxRoot = "TARVEL_TEST_NGINX_ROOT";
inline constexpr const char* kFaultPort = "TARVEL_TEST_FAULT_PORT";
inline constexpr const char* kFaultControlPort = "TARVEL_TEST_FAULT_CONTROL_PORT";
inline constexpr const char* kFtpPort = "TARVEL_TEST_FTP_PORT";
inline constexpr const char* kFtpRoot = "TARVEL_TEST_FTP_ROOT";

// The variable's value, or "" when it is not set.
inline std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The message of a test that cannot run because its server was not handed to it.
inline std::string MissingMessage(const char* name) {
    return std::string("environment variable ") + name +
           " is not set: the test servers are started by scripts/test-windows.sh (Windows) or "
           "by the test program itself (Linux); see tests/windows/README.md";
}

// A port from the environment, 0 when it is missing or not a port.
inline std::uint16_t PortOf(const char* name) {
    const std::string text = Env(name);
    char* end = nullptr;
    const unsigned long port = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || port == 0 || port > 65535) return 0;
    return static_cast<std::uint16_t>(port);
}

// A folder handed over as a Unix path, as this program sees it: under Wine the Unix root is
// drive Z:.
inline std::string AsLocalPath(std::string path) {
#ifdef _WIN32
    if (!path.empty() && path[0] == '/') {
        for (char& c : path)
            if (c == '/') c = '\\';
        path = "Z:" + path;
    }
#endif
    return path;
}

inline std::string LocalFolder(const char* name) {
    return AsLocalPath(Env(name));
}

// Byte i of the test content; the fault server's pattern (tests/servers/README.md).
inline std::uint8_t PatternByte(std::uint64_t i) {
    return static_cast<std::uint8_t>((i % 251) ^ ((i / 251) % 256));
}
inline std::string PatternBytes(std::uint64_t offset, std::uint64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (std::uint64_t i = 0; i < size; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(PatternByte(offset + i));
    return bytes;
}

}  // namespace testservers
