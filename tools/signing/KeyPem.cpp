/*
 * Converts an Ed25519 private key seed to and from unencrypted PKCS#8 PEM text. PemOfSeed appends
 * the seed to a fixed DER prefix, encodes the result in base64 and writes it in 64-column lines
 * between BEGIN and END lines. SeedOfPem finds the first BEGIN line whose label ends in PRIVATE
 * KEY and joins the body up to the matching END line. It then decodes the body strictly and
 * accepts only the exact prefix followed by a seed. Each step that fails raises ESigningError with
 * its reason.
 */
#include "tools/signing/KeyPem.h"

#include <algorithm>
#include <optional>

#include "tools/signing/SigningKey.h"

namespace {

// PKCS#8 PrivateKeyInfo, version 0, algorithm id-Ed25519 (1.3.101.112) without parameters, and the
// private key as an OCTET STRING inside the OCTET STRING: 48 bytes in all.
constexpr std::array<uint8_t, 16> DerPrefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                               0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
const std::string_view Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const std::string_view Label = "PRIVATE KEY";
constexpr size_t PemLineLength = 64;

std::string Base64(std::string_view ABytes) {
    std::string text;
    // Each group of up to three bytes is zero-filled to 24 bits and gives four characters; a last
    // group of one or two bytes ends in two or one '='. Example: "M" gives group 0x4D0000 and
    // "TQ==".
    for (size_t i = 0; i < ABytes.size(); i += 3) {
        const size_t count = std::min<size_t>(3, ABytes.size() - i);
        uint32_t group = 0;
        for (size_t j = 0; j < 3; ++j)
            group = group << 8 | (j < count ? static_cast<uint8_t>(ABytes[i + j]) : 0);
        for (size_t j = 0; j < 4; ++j)
            text += j <= count ? Alphabet[(group >> (18 - 6 * j)) & 63] : '=';
    }
    return text;
}

// Strict base64: whole groups of four, '=' only as the padding of the last one, and no bits set
// past the last byte; nullopt for anything else.
std::optional<std::string> FromBase64(std::string_view AText) {
    if (AText.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    // At most two trailing '=' count as padding; any other '=' is not in the alphabet and fails
    // the lookup.
    while (padding < 2 && AText.size() > padding && AText[AText.size() - 1 - padding] == '=')
        ++padding;
    std::string bytes;
    uint32_t group = 0;
    for (size_t i = 0; i < AText.size(); ++i) {
        // Padding positions decode as zero bits.
        const bool isPadding = i >= AText.size() - padding;
        const size_t value = isPadding ? 0 : Alphabet.find(AText[i]);
        if (value == std::string_view::npos) return std::nullopt;
        group = group << 6 | static_cast<uint32_t>(value);
        if (i % 4 == 3) {
            // Each four characters give 24 bits, which are emitted as three bytes.
            for (int shift = 16; shift >= 0; shift -= 8) bytes += static_cast<char>(group >> shift);
            group = 0;
        }
    }
    // Each '=' stands for one byte too many in the last group.
    bytes.resize(bytes.size() - padding);
    // The padded group's unused bits must be zero, or two texts would spell the same key.
    if (padding > 0 && Base64(bytes).substr(AText.size() - 4) != AText.substr(AText.size() - 4))
        return std::nullopt;
    return bytes;
}

// Takes the next line off AText, without its line end (LF or CRLF) and trailing blanks.
std::string_view TakeLine(std::string_view& AText) {
    // Without a newline the whole rest is the line, and AText becomes empty.
    const size_t end = std::min(AText.find('\n'), AText.size());
    std::string_view line = AText.substr(0, end);
    AText.remove_prefix(std::min(end + 1, AText.size()));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    return line;
}

// The label of a "-----BEGIN label-----" line.
std::optional<std::string_view> BeginLabel(std::string_view ALine) {
    const std::string_view begin = "-----BEGIN ", dashes = "-----";
    // A label may be empty; the size check keeps the length in the substr below from going
    // negative.
    if (!ALine.starts_with(begin) || !ALine.ends_with(dashes) ||
        ALine.size() < begin.size() + dashes.size())
        return std::nullopt;
    return ALine.substr(begin.size(), ALine.size() - begin.size() - dashes.size());
}

}  // namespace

std::string PemOfSeed(const TEd25519Seed& ASeed) {
    std::string der(DerPrefix.begin(), DerPrefix.end());
    der.append(ASeed.begin(), ASeed.end());
    const std::string body = Base64(der);
    std::string text = "-----BEGIN " + std::string(Label) + "-----\n";
    for (size_t i = 0; i < body.size(); i += PemLineLength)
        text += body.substr(i, PemLineLength) + "\n";
    return text + "-----END " + std::string(Label) + "-----\n";
}

TEd25519Seed SeedOfPem(std::string_view AText) {
    std::optional<std::string_view> label;
    // Lines before a BEGIN line are skipped. A BEGIN line whose label does not end in PRIVATE KEY
    // is passed over and the search goes on.
    while (!AText.empty() && !label) {
        label = BeginLabel(TakeLine(AText));
        if (label && !label->ends_with(Label)) label.reset();
    }
    if (!label) throw ESigningError("not a PEM private key");
    // An encrypted key also passes the search, because its label ends in the same words, so it
    // gets its own message; any other label with that ending is refused on the next line.
    if (*label == "ENCRYPTED PRIVATE KEY")
        throw ESigningError("an encrypted private key; only unencrypted keys can be used");
    if (*label != Label) throw ESigningError("not an Ed25519 private key");

    const std::string end = "-----END " + std::string(Label) + "-----";
    std::string body;
    std::string_view line;
    while (!AText.empty() && (line = TakeLine(AText)) != end) body += line;
    // The text ran out without an END line.
    if (line != end) throw ESigningError("not a PEM private key: its END line is missing");
    const std::optional<std::string> der = FromBase64(body);
    if (!der) throw ESigningError("not a PEM private key: bad base64");
    // Only the exact prefix followed by a seed is accepted; any other length or any differing
    // prefix byte is refused.
    if (der->size() != DerPrefix.size() + TEd25519Seed().size() ||
        !std::equal(DerPrefix.begin(), DerPrefix.end(), der->begin(),
                    [](uint8_t AWant, char AHave) { return AWant == static_cast<uint8_t>(AHave); }))
        throw ESigningError("not an Ed25519 private key");
    TEd25519Seed seed{};
    std::copy(der->begin() + DerPrefix.size(), der->end(), seed.begin());
    return seed;
}
