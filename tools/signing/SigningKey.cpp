#include "tools/signing/SigningKey.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

// OpenSSL's own reason for the last failure, for the end of a message.
std::string OpenSslReason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown reason";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

struct TBioFree {
    void operator()(BIO* ABio) const { BIO_free(ABio); }
};
using TBio = std::unique_ptr<BIO, TBioFree>;

struct TMdCtxFree {
    void operator()(EVP_MD_CTX* ACtx) const { EVP_MD_CTX_free(ACtx); }
};

}  // namespace

void TSigningKey::TFree::operator()(evp_pkey_st* AKey) const {
    EVP_PKEY_free(AKey);
}

TSigningKey TSigningKey::Generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key == nullptr) throw ESigningError("cannot make a key: " + OpenSslReason());
    return TSigningKey(key);
}

TSigningKey TSigningKey::Load(const std::string& AFileName) {
    const TBio file(BIO_new_file(AFileName.c_str(), "r"));
    if (!file) throw ESigningError(AFileName + ": cannot read: " + OpenSslReason());
    EVP_PKEY* key = PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) {
        ERR_clear_error();
        throw ESigningError(AFileName + ": not a PEM private key");
    }
    TSigningKey result(key);
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519)
        throw ESigningError(AFileName + ": not an Ed25519 private key");
    return result;
}

std::string TSigningKey::Pem() const {
    const TBio memory(BIO_new(BIO_s_mem()));
    if (!memory || PEM_write_bio_PrivateKey(memory.get(), FKey.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) != 1)
        throw ESigningError("cannot write the key as PEM: " + OpenSslReason());
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

TclPublicKey TSigningKey::PublicKey() const {
    TclPublicKey key{};
    size_t size = key.size();
    if (EVP_PKEY_get_raw_public_key(FKey.get(), key.data(), &size) != 1 || size != key.size())
        throw ESigningError("cannot take the public key: " + OpenSslReason());
    return key;
}

TclSignatureBytes TSigningKey::Sign(std::string_view AMessage) const {
    const std::unique_ptr<EVP_MD_CTX, TMdCtxFree> ctx(EVP_MD_CTX_new());
    TclSignatureBytes signature{};
    size_t size = signature.size();
    // Ed25519 hashes the message itself: no digest is named here.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, FKey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &size,
                       reinterpret_cast<const unsigned char*>(AMessage.data()),
                       AMessage.size()) != 1 ||
        size != signature.size())
        throw ESigningError("cannot sign: " + OpenSslReason());
    return signature;
}

TclPayloadSignature TSigningKey::SignPayload(const TclFileDigest& ADigest) const {
    TclPayloadSignature signature;
    signature.Size = ADigest.Size;
    signature.Sha256 = ADigest.Sha256;
    signature.KeyId = KeyIdOf(PublicKey());
    signature.Signature = Sign(SignedPayloadLines(signature));
    return signature;
}
