/*
 * Provides ASCII text helpers, conversion between UTF-8 and UTF-16, and the copying of strings and
 * error codes out to API callers. Case folding touches only A–Z, so bytes of other scripts pass
 * through unchanged.
 */
#include "TextUtil.h"

#include <cstring>
#include <limits>

#include "platform/LastError.h"

namespace inetclient {

namespace {
// Only ASCII letters change, and the result does not depend on the C locale.
char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

std::string ToLower(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = LowerAscii(c);
    return result;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
    return text;
}

bool ParseUnsigned(std::string_view text, std::int64_t& value) {
    if (text.empty()) return false;
    std::int64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        // Checked before multiplying, so the result never overflows: "9223372036854775807" parses,
        // while one more digit returns false. Signs are rejected, and value is left untouched on
        // failure.
        if (result > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string result;
    result.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t cp = 0xFFFD;
        size_t extra = 0;
        // The lead byte gives the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three and
        // 11110xxx four; any other lead byte, including a stray continuation byte, becomes U+FFFD.
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        }
        size_t consumed = 1;
        if (extra > 0) {
            // The whole sequence must fit in the text and each follower must be 10xxxxxx;
            // otherwise only the lead byte is replaced by U+FFFD and decoding resumes at the next
            // byte.
            bool valid = i + extra < text.size();
            for (size_t k = 1; valid && k <= extra; ++k) {
                if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                    valid = false;
                } else {
                    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
                }
            }
            if (valid) {
                consumed = extra + 1;
            } else {
                cp = 0xFFFD;
            }
        } else if (c >= 0x80) {
            cp = 0xFFFD;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        // Code points above U+FFFF become a surrogate pair: U+1F600 gives 0xD83D followed by
        // 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(cp));
        }
        i += consumed;
    }
    return result;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A high surrogate followed by a low one is combined into one code point; an unpaired
        // surrogate becomes U+FFFD, written as three bytes.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            result.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return result;
}

std::string TextArgument(const char* text, DWORD length) {
    if (text == nullptr) return {};
    // A length of 0 or (DWORD)-1 means NUL-terminated; otherwise at most length bytes are taken,
    // stopping early at a NUL.
    if (length == static_cast<DWORD>(-1) || length == 0) return std::string(text);
    return std::string(text, strnlen(text, length));
}

BOOL CopyTextOut(std::string_view text, void* buffer, DWORD* length) {
    if (length == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const size_t needed = text.size() + 1;
    if (needed > std::numeric_limits<DWORD>::max()) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    // The size reported includes the terminator, e.g. 6 for "hello", while after a copy *length is
    // 5; on success the caller sets the last error.
    if (buffer == nullptr || *length < needed) {
        *length = static_cast<DWORD>(needed);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text.data(), text.size());
    static_cast<char*>(buffer)[text.size()] = '\0';
    *length = static_cast<DWORD>(text.size());
    return TRUE;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace inetclient
