// A maker's Ed25519 private key: made, kept in a PEM file (unencrypted PKCS#8), and used to sign
// payloads in the format the wizard and the downloader check.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tarvel/clPayloadSignature.h"

// A key or a file that cannot be used; the message says which and why.
class ESigningError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class TSigningKey {
  public:
    static TSigningKey Generate();
    // Raises ESigningError when the file cannot be read or holds no Ed25519 private key.
    static TSigningKey Load(const std::string& AFileName);
    // The key of a PEM text, read as Load reads a file.
    static TSigningKey FromPem(std::string_view AText);

    // The key as PEM text.
    std::string Pem() const;
    TclPublicKey PublicKey() const { return FPublicKey; }
    TclSignatureBytes Sign(std::string_view AMessage) const;
    // The signature of a payload with this digest, made by this key.
    TclPayloadSignature SignPayload(const TclFileDigest& ADigest) const;

  private:
    // An Ed25519 private key is 32 random bytes; the scheme derives the rest from them.
    using TSeed = std::array<uint8_t, 32>;
    explicit TSigningKey(const TSeed& ASeed);

    TSeed FSeed;
    TclPublicKey FPublicKey;
};
