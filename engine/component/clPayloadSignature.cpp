#include "tarvel/clPayloadSignature.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>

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

struct TMdCtxFree {
    void operator()(EVP_MD_CTX* ACtx) const { EVP_MD_CTX_free(ACtx); }
};
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TMdCtxFree>;

struct TPKeyFree {
    void operator()(EVP_PKEY* AKey) const { EVP_PKEY_free(AKey); }
};

TclSha256 Sha256Of(std::string_view ABytes) {
    TclSha256 digest{};
    unsigned int length = 0;
    EVP_Digest(ABytes.data(), ABytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

bool SignatureIsBy(const TclPublicKey& AKey, std::string_view AMessage,
                   const TclSignatureBytes& ASignature) {
    const std::unique_ptr<EVP_PKEY, TPKeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, AKey.data(), AKey.size()));
    const TMdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    // Ed25519 hashes the message itself: no digest is named here.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), ASignature.data(), ASignature.size(),
                            reinterpret_cast<const unsigned char*>(AMessage.data()),
                            AMessage.size()) == 1;
}

// Reads the file from its start to its end, or until more than ALimit bytes were seen (the size
// then tells that, the digest is of no use).
bool ReadDigest(int AFd, int64_t ALimit, TclFileDigest& ADigest) {
    const TMdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[ReadBlockSize]);
    int64_t offset = 0;
    while (offset <= ALimit) {
        const ssize_t count = ::pread(AFd, buffer.get(), ReadBlockSize, offset);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(count)) != 1)
            return false;
        offset += count;
    }
    ADigest.Size = offset;
    return EVP_DigestFinal_ex(ctx.get(), ADigest.Sha256.data(), nullptr) == 1;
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
