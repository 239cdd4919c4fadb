/*
 * Test data on disk and in memory: a temporary folder owned by TempDir, deterministic pattern
 * content, whole-file reads and writes, and SHA-256 in hex through OpenSSL's EVP interface.
 * PatternBytes, VersionBytes and WritePatternFile are all built on PatternByte, so file content,
 * expected bytes and versioned bytes agree at every offset.
 */
#include <openssl/evp.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/support/TestServers.h"

namespace testsupport {

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX in place, inside the string's own buffer. The buffer is writable
    // through data() since C++17.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary folder " + pattern + ": " +
                                 std::strerror(errno));
    path_ = pattern;
}

// The source is left with an empty path, so its destructor removes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // The error_code overload ignores removal failures, so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::uint8_t PatternByte(std::uint64_t i) {
    // i = 0..250 gives 0..250, and i = 251 gives 0 ^ 1 = 1. Both terms repeat together only after
    // 251 * 256 = 64256 bytes.
    return static_cast<std::uint8_t>((i % 251) ^ ((i / 251) % 256));
}

std::string PatternBytes(std::uint64_t offset, std::uint64_t size) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(PatternByte(offset + i));
    return bytes;
}

std::string VersionBytes(std::uint64_t version, std::uint64_t offset, std::uint64_t size) {
    std::string bytes = PatternBytes(offset, size);
    // Only the low byte counts, so version 256 gives the same bytes as version 0.
    const auto mask = static_cast<char>(version & 0xFF);
    for (char& byte : bytes) byte ^= mask;
    return bytes;
}

void WritePatternFile(const std::filesystem::path& file, std::uint64_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // One period of the pattern, written again and again.
    const std::uint64_t period = 251 * 256;
    // Repeating one 64256-byte block reproduces PatternByte(i) for every i, because the pattern's
    // period is exactly that length. For a size of 100000 the loop writes 64256 bytes and then
    // 35744.
    const std::string block = PatternBytes(0, period);
    // Stops early when the stream fails. The failure is reported after close. A size of 0 leaves
    // an empty file.
    for (std::uint64_t written = 0; out && written < size; written += period)
        out.write(block.data(), static_cast<std::streamsize>(std::min(period, size - written)));
    out.close();
    // close() sets failbit when flushing fails, so this check also catches late write errors.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    // The extra parentheses keep the declaration from being parsed as a function declaration.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest hashes the buffer in one call and sets length to the digest size, 32 for SHA-256.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // Writes the high nibble first, then the low nibble, giving two characters per byte.
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

}  // namespace testsupport
