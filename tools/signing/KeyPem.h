// The file form of an Ed25519 private key: PEM, "-----BEGIN PRIVATE KEY-----", around unencrypted
// PKCS#8. For Ed25519 that DER is always the same 16 bytes followed by the 32-byte private key
// (the seed), which is all that is read and written here, so other signing software reads the
// files this tool writes and the other way round.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

using TEd25519Seed = std::array<uint8_t, 32>;

std::string PemOfSeed(const TEd25519Seed& ASeed);
// The seed of the first private key block of AText. Text around the block and other kinds of
// block before it (a certificate, say) are skipped; line ends may be LF or CRLF. Raises
// ESigningError saying why for anything else: no private key block, an encrypted key, a key of
// another algorithm, bad base64.
TEd25519Seed SeedOfPem(std::string_view AText);
