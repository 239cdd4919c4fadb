#include "tarvel/clPayloadSignature.h"

#include <gcrypt.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <type_traits>

#include "platform/SysFile.h"

namespace {

const std::string_view FirstLine = "tarvel-signature 1\n";
constexpr size_t KeyIdDigits = 16;
constexpr size_t ReadBlockSize = 64 * 1024;

int HexDigit(char AChar, bool ALowerOnly) {
    if (AChar >= '0' && AChar <= '9') return AChar - '0';
    if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
    if (!ALowerOnly && AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
    return -1;
}

// Exactly 2 * AOut.size() hex digits into AOut.
bool ParseHex(std::string_view AText, std::span<uint8_t> AOut, bool ALowerOnly) {
    if (AText.size() != 2 * AOut.size()) return false;
    for (size_t i = 0; i < AOut.size(); ++i) {
        const int high = HexDigit(AText[2 * i], ALowerOnly);
        const int low = HexDigit(AText[2 * i + 1], ALowerOnly);
        if (high < 0 || low < 0) return false;
        AOut[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

bool IsLowerHex(std::string_view AText) {
    return std::all_of(AText.begin(), AText.end(),
                       [](char AChar) { return HexDigit(AChar, true) >= 0; });
}

// A size as the signer writes it: decimal digits only, no sign, no leading zero, within 64 bits.
// Only one spelling of each number is accepted, so the signed bytes have a single form.
std::optional<int64_t> ParseSize(std::string_view AText) {
    if (AText.empty() || (AText.size() > 1 && AText[0] == '0')) return std::nullopt;
    if (!std::all_of(AText.begin(), AText.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
    if (error != std::errc() || end != AText.data() + AText.size()) return std::nullopt;
    return value;
}

// Takes the line "AKeyword VALUE\n" off the front of AText and returns VALUE.
std::optional<std::string_view> TakeLine(std::string_view& AText, std::string_view AKeyword) {
    if (!AText.starts_with(AKeyword) || AText.size() <= AKeyword.size() ||
        AText[AKeyword.size()] != ' ')
        return std::nullopt;
    const size_t start = AKeyword.size() + 1;
    const size_t end = AText.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view value = AText.substr(start, end - start);
    AText.remove_prefix(end + 1);
    return value;
}

// libgcrypt is set up once per process, before its first use, by whichever thread comes first.
// A program that set it up itself (an application is meant to) keeps its own settings. Nothing
// here is secret, so no secure memory is needed, and the check of a payload must not depend on
// what the process may lock in memory.
bool CryptoReady() {
    static const bool ready = [] {
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) == 0) {
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        return true;
    }();
    return ready;
}

struct TSexpFree {
    void operator()(gcry_sexp_t ASexp) const { gcry_sexp_release(ASexp); }
};
using TSexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, TSexpFree>;

struct TMdFree {
    void operator()(gcry_md_hd_t AHd) const { gcry_md_close(AHd); }
};
using TMd = std::unique_ptr<std::remove_pointer_t<gcry_md_hd_t>, TMdFree>;

TclSha256 Sha256Of(std::string_view ABytes) {
    TclSha256 digest{};
    if (CryptoReady())
        gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), ABytes.data(), ABytes.size());
    return digest;
}

// Whether the S half of an Ed25519 signature (little-endian) is below the group order L. Only
// such an S is the one signature of a key and message; libgcrypt alone would also take S + L,
// a second spelling of the same signature that the standard and other verifiers refuse.
bool IsCanonicalS(std::span<const uint8_t, 32> AS) {
    static constexpr std::array<uint8_t, 32> Order = {
        0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
        0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    for (size_t i = AS.size(); i-- > 0;)
        if (AS[i] != Order[i]) return AS[i] < Order[i];
    return false;
}

// Ed25519 as specified ("pure"): the message itself is signed, hashed inside the scheme with
// SHA-512; no digest of it is made first.
bool SignatureIsBy(const TclPublicKey& AKey, std::string_view AMessage,
                   const TclSignatureBytes& ASignature) {
    const std::span<const uint8_t, 64> signature(ASignature);
    if (!CryptoReady() || !IsCanonicalS(signature.subspan<32, 32>())) return false;
    gcry_sexp_t key = nullptr;
    gcry_sexp_t value = nullptr;
    gcry_sexp_t data = nullptr;
    const bool built =
        gcry_sexp_build(&key, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                        static_cast<int>(AKey.size()), AKey.data()) == 0 &&
        gcry_sexp_build(&value, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                        signature.data() + 32) == 0 &&
        gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                        static_cast<int>(AMessage.size()), AMessage.data()) == 0;
    const TSexp keyOwner(key), valueOwner(value), dataOwner(data);
    return built && gcry_pk_verify(value, data, key) == 0;
}

// Reads the file from its start to its end, or until more than ALimit bytes were seen (the size
// then tells that, the digest is of no use).
bool ReadDigest(int AFd, int64_t ALimit, TclFileDigest& ADigest) {
    gcry_md_hd_t hd = nullptr;
    if (!CryptoReady() || gcry_md_open(&hd, GCRY_MD_SHA256, 0) != 0) return false;
    const TMd md(hd);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[ReadBlockSize]);
    int64_t offset = 0;
    while (offset <= ALimit) {
        const int64_t count = ReadDescriptorAt(AFd, buffer.get(), ReadBlockSize, offset);
        if (count < 0) return false;
        if (count == 0) break;
        gcry_md_write(hd, buffer.get(), static_cast<size_t>(count));
        offset += count;
    }
    ADigest.Size = offset;
    std::copy_n(gcry_md_read(hd, GCRY_MD_SHA256), ADigest.Sha256.size(), ADigest.Sha256.begin());
    return true;
}

}  // namespace

std::string HexOf(std::span<const uint8_t> ABytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * ABytes.size());
    for (const uint8_t byte : ABytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::optional<TclSha256> ParseSha256Hex(std::string_view AText) {
    TclSha256 digest{};
    if (!ParseHex(AText, digest, false)) return std::nullopt;
    return digest;
}

std::optional<TclPublicKey> ParsePublicKeyHex(std::string_view AText) {
    TclPublicKey key{};
    if (!ParseHex(AText, key, false)) return std::nullopt;
    return key;
}

std::optional<std::vector<TclPublicKey>> ParsePublicKeyList(std::string_view AText) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::vector<TclPublicKey> keys;
    while (!AText.empty()) {
        const size_t end = std::min(AText.find('\n'), AText.size());
        std::string_view line = AText.substr(0, end);
        AText.remove_prefix(std::min(end + 1, AText.size()));
        while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
        while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const std::optional<TclPublicKey> key = ParsePublicKeyHex(line);
        if (!key) return std::nullopt;
        keys.push_back(*key);
    }
    if (keys.empty()) return std::nullopt;
    return keys;
}

std::string KeyIdOf(const TclPublicKey& AKey) {
    const std::string_view raw(reinterpret_cast<const char*>(AKey.data()), AKey.size());
    return HexOf(Sha256Of(raw)).substr(0, KeyIdDigits);
}

std::string SignedPayloadLines(const TclPayloadSignature& ASignature) {
    return std::string(FirstLine) + "size " + std::to_string(ASignature.Size) + "\nsha256 " +
           HexOf(ASignature.Sha256) + "\nkey " + ASignature.KeyId + "\n";
}

std::string FormatPayloadSignature(const TclPayloadSignature& ASignature) {
    return SignedPayloadLines(ASignature) + "signature " + HexOf(ASignature.Signature) + "\n";
}

bool ParsePayloadSignature(std::string_view AText, TclPayloadSignature& ASignature) {
    if (AText.size() > clMaxPayloadSignatureSize || !AText.starts_with(FirstLine)) return false;
    AText.remove_prefix(FirstLine.size());
    const auto size = TakeLine(AText, "size");
    const auto sha256 = size ? TakeLine(AText, "sha256") : std::nullopt;
    const auto keyId = sha256 ? TakeLine(AText, "key") : std::nullopt;
    const auto signature = keyId ? TakeLine(AText, "signature") : std::nullopt;
    if (!signature || !AText.empty()) return false;

    const std::optional<int64_t> sizeValue = ParseSize(*size);
    if (!sizeValue) return false;
    ASignature.Size = *sizeValue;
    if (keyId->size() != KeyIdDigits || !IsLowerHex(*keyId)) return false;
    ASignature.KeyId = std::string(*keyId);
    return ParseHex(*sha256, ASignature.Sha256, true) &&
           ParseHex(*signature, ASignature.Signature, true);
}

TclSignatureCheck VerifyPayloadSignature(std::string_view AText,
                                         const std::vector<TclPublicKey>& ATrustedKeys,
                                         TclPayloadSignature& ASignature) {
    if (!ParsePayloadSignature(AText, ASignature)) return TclSignatureCheck::Malformed;
    // The strict reading leaves one spelling, so the signed bytes are the text's own first lines.
    const std::string_view signedLines = AText.substr(0, AText.rfind("signature "));
    bool known = false;
    // Key ids are short: two trusted keys could share one, so each of them gets its try.
    for (const TclPublicKey& key : ATrustedKeys) {
        if (KeyIdOf(key) != ASignature.KeyId) continue;
        known = true;
        if (SignatureIsBy(key, signedLines, ASignature.Signature)) return TclSignatureCheck::Valid;
    }
    return known ? TclSignatureCheck::BadSignature : TclSignatureCheck::UnknownKey;
}

bool DigestFile(int AFd, TclFileDigest& ADigest) {
    return ReadDigest(AFd, std::numeric_limits<int64_t>::max(), ADigest);
}

TclFileCheck CheckPayloadFile(int AFd, const TclPayloadSignature& ASignature) {
    TclFileDigest digest;
    if (!ReadDigest(AFd, ASignature.Size, digest)) return TclFileCheck::ReadError;
    if (digest.Size != ASignature.Size) return TclFileCheck::WrongSize;
    return digest.Sha256 == ASignature.Sha256 ? TclFileCheck::Matches : TclFileCheck::WrongHash;
}

TclFileCheck CheckFileSha256(int AFd, const TclSha256& AExpected) {
    TclFileDigest digest;
    if (!DigestFile(AFd, digest)) return TclFileCheck::ReadError;
    return digest.Sha256 == AExpected ? TclFileCheck::Matches : TclFileCheck::WrongHash;
}
