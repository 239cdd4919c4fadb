#include "tools/signing/SigningKey.h"

#include <gcrypt.h>

#include <climits>
#include <cstring>
#include <memory>
#include <type_traits>

#include "tools/signing/KeyPem.h"
#include "tools/signing/SigningFiles.h"

namespace {

// A key file is a few lines; anything far larger is not one.
constexpr size_t MaxKeyFileSize = 64 * 1024;

struct TSexpFree {
    void operator()(gcry_sexp_t ASexp) const { gcry_sexp_release(ASexp); }
};
using TSexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, TSexpFree>;

// libgcrypt is set up once, before its first use, here or by the engine's payload checks,
// whichever comes first; both set it up alike. The private key is held in ordinary memory like the
// file text it comes from, so libgcrypt's secure memory would protect nothing.
void RequireCrypto() {
    static const bool ready = [] {
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) == 0) {
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        return true;
    }();
    if (!ready)
        throw ESigningError(std::string("libgcrypt ") + gcry_check_version(nullptr) +
                            " is older than the " GCRYPT_VERSION " this program needs");
}

[[noreturn]] void Fail(const std::string& AWhat, gcry_error_t AError) {
    throw ESigningError(AWhat + ": " + gcry_strerror(AError));
}

// The data of the token AName of AList (e.g. "r" of a signature), which must be ASize bytes.
void CopyToken(gcry_sexp_t AList, const char* AName, uint8_t* AOut, size_t ASize) {
    const TSexp token(gcry_sexp_find_token(AList, AName, 0));
    size_t size = 0;
    const char* data = token ? gcry_sexp_nth_data(token.get(), 1, &size) : nullptr;
    if (data == nullptr || size != ASize)
        throw ESigningError(std::string("cannot sign: libgcrypt gave no ") + std::to_string(ASize) +
                            "-byte " + AName);
    std::memcpy(AOut, data, ASize);
}

}  // namespace

TSigningKey::TSigningKey(const TSeed& ASeed) : FSeed(ASeed), FPublicKey{} {
    RequireCrypto();
    gcry_sexp_t key = nullptr;
    gcry_error_t error =
        gcry_sexp_build(&key, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                        static_cast<int>(FSeed.size()), FSeed.data());
    const TSexp keyOwner(key);
    gcry_ctx_t context = nullptr;
    if (error == 0) error = gcry_mpi_ec_new(&context, key, nullptr);
    if (error != 0) Fail("cannot use the key", error);
    // The public key, encoded as Ed25519 encodes it, worked out from the private one.
    const gcry_mpi_t point = gcry_mpi_ec_get_mpi("q@eddsa", context, 1);
    gcry_ctx_release(context);
    unsigned int bits = 0;
    const void* bytes = point != nullptr ? gcry_mpi_get_opaque(point, &bits) : nullptr;
    if (bytes != nullptr && bits == 8 * FPublicKey.size())
        std::memcpy(FPublicKey.data(), bytes, FPublicKey.size());
    gcry_mpi_release(point);
    if (bits != 8 * FPublicKey.size()) throw ESigningError("cannot take the public key");
}

TSigningKey TSigningKey::Generate() {
    RequireCrypto();
    TSeed seed{};
    // A key is kept for years: the strongest level libgcrypt has.
    gcry_randomize(seed.data(), seed.size(), GCRY_VERY_STRONG_RANDOM);
    return TSigningKey(seed);
}

TSigningKey TSigningKey::Load(const std::string& AFileName) {
    const std::string text = ReadFileStart(AFileName, MaxKeyFileSize);
    if (text.size() > MaxKeyFileSize) throw ESigningError(AFileName + ": not a PEM private key");
    try {
        return FromPem(text);
    } catch (const ESigningError& e) {
        throw ESigningError(AFileName + ": " + e.what());
    }
}

TSigningKey TSigningKey::FromPem(std::string_view AText) {
    return TSigningKey(SeedOfPem(AText));
}

std::string TSigningKey::Pem() const {
    return PemOfSeed(FSeed);
}

// Ed25519 as specified ("pure"): the message itself is signed, hashed inside the scheme with
// SHA-512; no digest of it is made first.
TclSignatureBytes TSigningKey::Sign(std::string_view AMessage) const {
    if (AMessage.size() > INT_MAX) throw ESigningError("cannot sign: the message is too long");
    gcry_sexp_t key = nullptr;
    gcry_sexp_t data = nullptr;
    gcry_sexp_t value = nullptr;
    gcry_error_t error =
        gcry_sexp_build(&key, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))",
                        static_cast<int>(FPublicKey.size()), FPublicKey.data(),
                        static_cast<int>(FSeed.size()), FSeed.data());
    const TSexp keyOwner(key);
    if (error == 0)
        error = gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                                static_cast<int>(AMessage.size()), AMessage.data());
    const TSexp dataOwner(data);
    if (error == 0) error = gcry_pk_sign(&value, data, key);
    const TSexp valueOwner(value);
    if (error != 0) Fail("cannot sign", error);
    TclSignatureBytes signature{};
    CopyToken(value, "r", signature.data(), 32);
    CopyToken(value, "s", signature.data() + 32, 32);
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
