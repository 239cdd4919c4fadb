// The detached signature of a downloaded payload, served beside it (the payload's address with
// ".sig" appended), and the checks that make a downloaded file safe to run: the signature is made
// by a trusted key, and the file has the signed size and SHA-256.
//
// The signature file is five LF-terminated lines, in this order and nothing else:
//
//   tarvel-signature 1
//   size <payload size in bytes, decimal, no leading zeros>
//   sha256 <64 lower-case hex digits>
//   key <key id: 16 lower-case hex digits>
//   signature <128 lower-case hex digits: the Ed25519 signature>
//
// The signature covers the exact bytes of the first four lines. A key id is the first 16 hex
// digits of the SHA-256 of the raw 32-byte public key; it picks the trusted key to verify with.
// The file comes from the network: it is read strictly, anything else is Malformed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using TclSha256 = std::array<uint8_t, 32>;
// A raw Ed25519 public key; in text, 64 hex digits.
using TclPublicKey = std::array<uint8_t, 32>;
using TclSignatureBytes = std::array<uint8_t, 64>;

// No signature file of ours comes near this; a longer one is refused unread.
inline constexpr size_t clMaxPayloadSignatureSize = 4096;

struct TclPayloadSignature {
    int64_t Size = 0;
    TclSha256 Sha256{};
    std::string KeyId;  // 16 lower-case hex digits
    TclSignatureBytes Signature{};
};

enum class TclSignatureCheck {
    Valid,        // well formed and signed by a trusted key
    Malformed,    // not a signature file of this format
    UnknownKey,   // no trusted key has the key id it names
    BadSignature  // a trusted key has that id, but the signature is not its
};

enum class TclFileCheck {
    Matches,    // the file has the expected size and SHA-256
    WrongSize,  // its size differs
    WrongHash,  // the size is right, the content is not
    ReadError   // it could not be read to its end
};

// Lower-case hex of ABytes.
std::string HexOf(std::span<const uint8_t> ABytes);

// 64 hex digits of either case; nothing else (no spaces, no prefix).
std::optional<TclSha256> ParseSha256Hex(std::string_view AText);
std::optional<TclPublicKey> ParsePublicKeyHex(std::string_view AText);
// A key file: one public key per line; blank lines, lines starting with '#' and white space
// around a key are allowed. Nullopt for any other line, or when no key is there.
std::optional<std::vector<TclPublicKey>> ParsePublicKeyList(std::string_view AText);
std::string KeyIdOf(const TclPublicKey& AKey);

// The four lines a signer signs, exactly as they must appear in the file.
std::string SignedPayloadLines(const TclPayloadSignature& ASignature);
// The whole signature file.
std::string FormatPayloadSignature(const TclPayloadSignature& ASignature);
// Reads a signature file strictly; false when it is malformed (ASignature is then unspecified).
bool ParsePayloadSignature(std::string_view AText, TclPayloadSignature& ASignature);
// Parses AText and verifies it with the trusted key that has its key id. ASignature receives what
// was read; only with Valid may it be trusted.
TclSignatureCheck VerifyPayloadSignature(std::string_view AText,
                                         const std::vector<TclPublicKey>& ATrustedKeys,
                                         TclPayloadSignature& ASignature);

// The files are read through a descriptor, not a name, so that the caller can check and then use
// (run) the very same open file. Each reads the file once from its start with pread: the
// descriptor's offset is left where it was.
struct TclFileDigest {
    int64_t Size = 0;
    TclSha256 Sha256{};
};
// False when the file cannot be read to its end.
bool DigestFile(int AFd, TclFileDigest& ADigest);
// Whether the file is the payload ASignature describes. A file longer than the signed size is
// read only up to just past that size.
TclFileCheck CheckPayloadFile(int AFd, const TclPayloadSignature& ASignature);
// Whether the file's SHA-256 is AExpected; never WrongSize.
TclFileCheck CheckFileSha256(int AFd, const TclSha256& AExpected);
