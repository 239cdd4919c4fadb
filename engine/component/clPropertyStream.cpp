/*
 * Turns a control's property list into the framed text described in the header and back, and
 * converts single booleans, integers and line lists to and from value text. WritePropertyText
 * escapes every value through EscapeValue, and ReadPropertyText reverses it through UnescapeValue.
 * As a result a value never holds a raw line feed, and each stored property takes exactly one
 * line. Names are written unescaped, and the reader splits at the first "=", so a value may
 * contain "=" but a name may not.
 */
#include "engine/component/clPropertyStream.h"

#include <charconv>

#include "platform/Persistent.h"

namespace {

// Bytes 128 and above pass unchanged because their unsigned code is not below 32. Byte 27 becomes
// "\x1B" (27 >> 4 is 1, 27 & 15 is 11, digit B), and 127 becomes "\x7F".
std::string EscapeValue(const std::string& AValue) {
    static const char digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(AValue.size());
    for (const char c : AValue) {
        const auto code = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                result += "\\\\";
                break;
            case '\n':
                result += "\\n";
                break;
            case '\r':
                result += "\\r";
                break;
            case '\t':
                result += "\\t";
                break;
            default:
                if (code < 32 || code == 127) {
                    result += "\\x";
                    result += digits[code >> 4];
                    result += digits[code & 15];
                } else {
                    result += c;
                }
        }
    }
    return result;
}

// Returns the value of one hex digit in either case, or -1 so the caller can reject the escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string UnescapeValue(const std::string& AText) {
    std::string result;
    result.reserve(AText.size());
    for (size_t i = 0; i < AText.size(); ++i) {
        if (AText[i] != '\\') {
            result += AText[i];
            continue;
        }
        // A backslash as the last character cannot start an escape, so the whole text is refused
        // rather than the backslash kept.
        if (++i >= AText.size()) throw EConvertError("Unfinished escape in a stored property");
        switch (AText[i]) {
            case '\\':
                result += '\\';
                break;
            case 'n':
                result += '\n';
                break;
            case 'r':
                result += '\r';
                break;
            case 't':
                result += '\t';
                break;
            case 'x': {
                // Each digit position is checked against the text's length first, so "\x4" at the
                // end raises instead of reading past it; "\x1F" gives 1 * 16 + 15 = 31.
                const int high = i + 1 < AText.size() ? HexValue(AText[i + 1]) : -1;
                const int low = i + 2 < AText.size() ? HexValue(AText[i + 2]) : -1;
                if (high < 0 || low < 0) throw EConvertError("Bad escape in a stored property");
                result += static_cast<char>(high * 16 + low);
                i += 2;
                break;
            }
            default:
                throw EConvertError("Bad escape in a stored property");
        }
    }
    return result;
}

}  // namespace

std::string WritePropertyText(const std::string& AClassName, const TclPropertyList& AList) {
    std::string text = "object " + AClassName + "\n";
    for (const auto& [name, value] : AList) text += name + "=" + EscapeValue(value) + "\n";
    text += "end\n";
    return text;
}

// Lines are cut at line feeds only. The first line must start with "object ", and its class name
// is neither checked nor returned. Reading stops at the first "end" line and ignores anything
// after it; a text that runs out without one still returns what was read. An empty body line has
// no "=" and raises.
TclPropertyList ReadPropertyText(const std::string& AText) {
    TclPropertyList list;
    bool started = false;
    size_t pos = 0;
    while (pos < AText.size()) {
        size_t end = AText.find('\n', pos);
        if (end == std::string::npos) end = AText.size();
        const std::string line = AText.substr(pos, end - pos);
        // After the last line this moves one past the text's size, which ends the loop.
        pos = end + 1;
        if (!started) {
            if (line.rfind("object ", 0) != 0)
                throw EConvertError("Stored properties do not begin with an object line");
            started = true;
            continue;
        }
        if (line == "end") return list;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            throw EConvertError("Stored property line without a name: " + line);
        list.emplace_back(line.substr(0, eq), UnescapeValue(line.substr(eq + 1)));
    }
    if (!started) throw EConvertError("Stored properties do not begin with an object line");
    return list;
}

std::string BoolToPropertyText(bool AValue) {
    return AValue ? "True" : "False";
}

bool PropertyTextToBool(const std::string& AText) {
    if (AText == "True") return true;
    if (AText == "False") return false;
    throw EConvertError("'" + AText + "' is not a valid boolean value");
}

int64_t PropertyTextToInt(const std::string& AText, int64_t AMin, int64_t AMax) {
    int64_t value = 0;
    const char* first = AText.data();
    const char* last = first + AText.size();
    // from_chars accepts a leading minus but no plus sign or spaces, and reports
    // result_out_of_range beyond 64 bits; ptr != last rejects trailing characters such as "12a".
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (AText.empty() || ec != std::errc() || ptr != last || value < AMin || value > AMax)
        throw EConvertError("'" + AText + "' is not a valid integer value");
    return value;
}

std::string LinesToPropertyText(const std::vector<std::string>& ALines) {
    std::string text;
    for (size_t i = 0; i < ALines.size(); ++i) {
        if (i > 0) text += '\n';
        text += ALines[i];
    }
    return text;
}

// An empty text gives no lines, and a trailing line feed gives a final empty line, so "a\n" reads
// as "a" and "".
std::vector<std::string> PropertyTextToLines(const std::string& AText) {
    std::vector<std::string> lines;
    if (AText.empty()) return lines;
    size_t pos = 0;
    for (;;) {
        const size_t end = AText.find('\n', pos);
        lines.push_back(
            AText.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return lines;
}
