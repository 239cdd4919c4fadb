/*
 * Applies the header text that a caller adds to a request, and assembles the header block of a
 * response as its lines arrive. ApplyRequestHeaders splits the text into lines and has ApplyOne
 * check each line and merge it into the list according to the modifier flags. ResponseHead keeps
 * the status line, the parsed name and value pairs and the raw lines side by side, so the raw
 * forms and the parsed headers agree. Begin clears it before each response.
 */
#include "HttpHeaders.h"

#include "TextUtil.h"

namespace inetclient {

const std::string* FindHeader(const HeaderList& headers, std::string_view name, DWORD index) {
    // The index counts only headers of the given name: index 1 finds the second Set-Cookie,
    // whatever lies between.
    for (const auto& [headerName, value] : headers) {
        if (EqualsNoCase(headerName, name)) {
            if (index == 0) return &value;
            --index;
        }
    }
    return nullptr;
}

namespace {

bool IsToken(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // A name must be a token: printable ASCII without a space or any of the separators listed
        // here.
        if (u <= 32 || u >= 127 || c == ':' || c == '(' || c == ')' || c == '<' || c == '>' ||
            c == '@' || c == ',' || c == ';' || c == '\\' || c == '"' || c == '/' || c == '[' ||
            c == ']' || c == '?' || c == '=' || c == '{' || c == '}') {
            return false;
        }
    }
    return true;
}

DWORD ApplyOne(HeaderList& headers, std::string_view line, DWORD modifiers) {
    const size_t colon = line.find(':');
    // A line without a colon is not a header.
    if (colon == std::string_view::npos) return ERROR_INTERNET_INVALID_OPTION;
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string value(Trim(line.substr(colon + 1)));
    if (!IsToken(name)) return ERROR_HTTP_INVALID_HEADER;
    for (char c : value) {
        // A value must never smuggle a line end into the request.
        if (c == '\r' || c == '\n' || c == '\0') return ERROR_HTTP_INVALID_HEADER;
    }
    auto existing = headers.end();
    // Only the first header of that name is found, so replacing and coalescing act on it alone.
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (EqualsNoCase(it->first, name)) {
            existing = it;
            break;
        }
    }
    // With REPLACE an existing header is overwritten, or removed when the new value is empty; an
    // absent one is added only when ADD is also set, and never with an empty value.
    if ((modifiers & HTTP_ADDREQ_FLAG_REPLACE) != 0) {
        if (existing == headers.end()) {
            if ((modifiers & HTTP_ADDREQ_FLAG_ADD) == 0) return ERROR_HTTP_HEADER_NOT_FOUND;
            if (!value.empty()) headers.emplace_back(std::string(name), value);
        } else if (value.empty()) {
            headers.erase(existing);
        } else {
            existing->second = value;
        }
        return 0;
    }
    if (existing != headers.end()) {
        // ADD_IF_NEW takes precedence over the coalesce flags, and the comma over the semicolon
        // when both are set.
        if ((modifiers & HTTP_ADDREQ_FLAG_ADD_IF_NEW) != 0) return ERROR_HTTP_HEADER_ALREADY_EXISTS;
        if ((modifiers & HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA) != 0) {
            existing->second += ", " + value;
            return 0;
        }
        if ((modifiers & HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON) != 0) {
            existing->second += "; " + value;
            return 0;
        }
    }
    // Without a coalesce flag a duplicate is appended as a second header of the same name.
    headers.emplace_back(std::string(name), value);
    return 0;
}

}  // namespace

DWORD ApplyRequestHeaders(HeaderList& headers, std::string_view text, DWORD modifiers) {
    DWORD firstError = 0;
    bool any = false;
    size_t start = 0;
    // Also handles the text after the last LF; a trailing LF leaves one empty line, which is
    // skipped. "A: 1\r\nB: 2" applies two lines.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!Trim(line).empty()) {
            any = true;
            const DWORD error = ApplyOne(headers, line, modifiers);
            // Lines after a failing one are still applied; only the first error is returned.
            if (error != 0 && firstError == 0) firstError = error;
        }
        start = end + 1;
    }
    // Text made only of blank lines is refused.
    if (!any) return ERROR_INVALID_PARAMETER;
    return firstError;
}

bool ResponseHead::Begin(std::string_view statusLine) {
    Clear();
    // "HTTP/1.1 200 OK": the version, a three-digit code and an optional reason phrase.
    if (statusLine.substr(0, 5) != "HTTP/") return false;
    const size_t space = statusLine.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view rest = statusLine.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::int64_t code = 0;
    const size_t codeEnd = std::min(rest.find(' '), rest.size());
    // The code must be exactly three digits followed by a space or the end: "HTTP/1.1 200 OK"
    // gives 200, and "HTTP/1.1 2000" fails.
    if (codeEnd != 3 || !ParseUnsigned(rest.substr(0, 3), code)) return false;
    FStatusLine = std::string(statusLine);
    FVersion = std::string(statusLine.substr(0, space));
    FStatusCode = static_cast<int>(code);
    FStatusText = std::string(Trim(rest.substr(codeEnd)));
    // Counts the status line without its line end; each later line adds its own length plus 2.
    FSize = statusLine.size();
    return true;
}

void ResponseHead::AddLine(std::string_view line) {
    FSize += line.size() + 2;
    // A folded line continues the header of the line before. After a line that is no header
    // it stands on its own, so that the raw block and the headers read from it agree.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && FLastLineIsHeader) {
        const std::string_view more = Trim(line);
        if (!more.empty()) {
            std::string& value = FHeaders.back().second;
            value += (value.empty() ? "" : " ") + std::string(more);
            // The raw line is joined the same way: without the blanks that ended it.
            std::string& raw = FLines.back();
            while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 32) raw.pop_back();
            raw += " " + std::string(more);
        }
        return;
    }
    FLines.emplace_back(line);
    const size_t colon = line.find(':');
    // A line without a colon is kept in the raw block but gives no header.
    FLastLineIsHeader = colon != std::string_view::npos;
    if (!FLastLineIsHeader) return;
    FHeaders.emplace_back(std::string(Trim(line.substr(0, colon))),
                          std::string(Trim(line.substr(colon + 1))));
}

void ResponseHead::Clear() {
    FStatusLine.clear();
    FVersion.clear();
    FStatusCode = 0;
    FStatusText.clear();
    FHeaders.clear();
    FLines.clear();
    FLastLineIsHeader = false;
    FSize = 0;
}

void ResponseHead::SetSynthetic(int statusCode, std::string_view statusText) {
    Clear();
    FVersion = "HTTP/1.1";
    FStatusCode = statusCode;
    FStatusText = std::string(statusText);
    // 407 with "Proxy Authentication Required" gives "HTTP/1.1 407 Proxy Authentication Required".
    FStatusLine = FVersion + " " + std::to_string(statusCode) + " " + FStatusText;
    FSize = FStatusLine.size();
}

std::string ResponseHead::RawCrlf() const {
    std::string raw = FStatusLine + "\r\n";
    for (const std::string& line : FLines) raw += line + "\r\n";
    raw += "\r\n";
    return raw;
}

std::string ResponseHead::RawZero() const {
    std::string raw = FStatusLine;
    raw.push_back('\0');
    for (const std::string& line : FLines) {
        raw += line;
        raw.push_back('\0');
    }
    raw.push_back('\0');
    return raw;
}

bool ResponseHead::ContentLength(std::optional<std::int64_t>& length) const {
    length.reset();
    for (const auto& [name, value] : FHeaders) {
        if (!EqualsNoCase(name, "Content-Length")) continue;
        std::int64_t parsed = 0;
        if (!ParseUnsigned(value, parsed)) return false;
        // Repeated headers must agree: 5 and 5 give 5, while 5 and 6 fail.
        if (length && *length != parsed) return false;
        length = parsed;
    }
    return true;
}

}  // namespace inetclient
