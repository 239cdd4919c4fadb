// Splitting a URL into its components and building one from them.
//
// Accepted forms, with the scheme matched without regard to case:
//   http, https, ftp, gopher, file and news:   scheme://[user[:password]@]host[:port][path][extra]
//   news and mailto without "//":              scheme:path[extra]
// The path starts at the first "/" after the host; the extra information starts at the first "?"
// or "#" after the host and runs to the end, its leading character included. An IPv6 address is
// written in brackets; the host component is the address without them, as a connection takes
// it, and the builder puts them back. Leading and trailing blanks and control characters of the
// text are not part of the URL, so a component that ends the URL with a blank does not survive
// a rebuild and a second split. Nothing is escaped or unescaped.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "inetclient/WinInet.h"
#include "platform/LastError.h"

namespace {

struct TSchemeInfo {
    std::string_view Name;
    INTERNET_SCHEME Scheme;
    INTERNET_PORT DefaultPort;
    // Whether "//" and a host must follow the scheme.
    bool NeedsAuthority;
    // Whether the scheme may be written with a host after "//".
    bool AllowsAuthority;
};

constexpr std::array<TSchemeInfo, 7> Schemes = {{
    {"ftp", INTERNET_SCHEME_FTP, INTERNET_DEFAULT_FTP_PORT, true, true},
    {"gopher", INTERNET_SCHEME_GOPHER, INTERNET_DEFAULT_GOPHER_PORT, true, true},
    {"http", INTERNET_SCHEME_HTTP, INTERNET_DEFAULT_HTTP_PORT, true, true},
    {"https", INTERNET_SCHEME_HTTPS, INTERNET_DEFAULT_HTTPS_PORT, true, true},
    {"file", INTERNET_SCHEME_FILE, INTERNET_INVALID_PORT_NUMBER, true, true},
    {"news", INTERNET_SCHEME_NEWS, INTERNET_INVALID_PORT_NUMBER, false, true},
    {"mailto", INTERNET_SCHEME_MAILTO, INTERNET_INVALID_PORT_NUMBER, false, false},
}};

// Schemes whose host may be empty ("file:///path").
bool AllowsEmptyHost(INTERNET_SCHEME scheme) {
    return scheme == INTERNET_SCHEME_FILE || scheme == INTERNET_SCHEME_NEWS;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

const TSchemeInfo* FindScheme(std::string_view name) {
    for (const auto& info : Schemes) {
        if (EqualsNoCase(info.Name, name)) {
            return &info;
        }
    }
    return nullptr;
}

const TSchemeInfo* FindScheme(INTERNET_SCHEME scheme) {
    for (const auto& info : Schemes) {
        if (info.Scheme == scheme) {
            return &info;
        }
    }
    return nullptr;
}

bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A bracketed IPv6 address, optionally with a zone: hex digits, colons and dots (an embedded
// IPv4 address), then "%" and a zone of letters, digits, "-", "_", "." or "%" (escaped "%25").
bool IsIpv6Literal(std::string_view text) {
    if (text.size() < 3 || text.front() != '[' || text.back() != ']') {
        return false;
    }
    std::string_view inner = text.substr(1, text.size() - 2);
    size_t zone = inner.find('%');
    std::string_view address = inner.substr(0, zone);
    if (address.find(':') == std::string_view::npos) {
        return false;
    }
    for (char c : address) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
            return false;
        }
    }
    if (zone != std::string_view::npos) {
        std::string_view zoneText = inner.substr(zone + 1);
        if (zoneText.empty()) {
            return false;
        }
        for (char c : zoneText) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' &&
                c != '%') {
                return false;
            }
        }
    }
    return true;
}

// A host name: not empty unless the scheme allows it, no blanks or control characters, and no
// character that would end or re-split the authority when the URL is read again.
bool IsValidHost(std::string_view host, INTERNET_SCHEME scheme) {
    if (host.empty()) {
        return AllowsEmptyHost(scheme);
    }
    if (host.front() == '[') {
        return IsIpv6Literal(host);
    }
    return std::none_of(host.begin(), host.end(), [](char c) {
        return IsBlank(c) || c == '/' || c == '?' || c == '#' || c == '@' || c == ':' || c == '[' ||
               c == ']';
    });
}

// One component found in the text: where it is, or nothing for a component the URL lacks.
struct TPart {
    size_t Offset = 0;
    size_t Length = 0;
};

struct TCracked {
    INTERNET_SCHEME Scheme = INTERNET_SCHEME_UNKNOWN;
    INTERNET_PORT Port = INTERNET_INVALID_PORT_NUMBER;
    TPart SchemeText, Host, UserName, Password, UrlPath, Extra;
};

// Splits text (already stripped of surrounding blanks); on failure returns the error code.
DWORD Split(std::string_view text, TCracked& result) {
    size_t colon = text.find(':');
    size_t schemeEnd = text.find_first_of("/?#");
    if (colon == std::string_view::npos || colon == 0 ||
        (schemeEnd != std::string_view::npos && schemeEnd < colon)) {
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    }
    const TSchemeInfo* info = FindScheme(text.substr(0, colon));
    if (info == nullptr) {
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    }
    result.Scheme = info->Scheme;
    result.SchemeText = {0, colon};

    size_t pos = colon + 1;
    bool hasAuthority = info->AllowsAuthority && text.substr(pos, 2) == "//";
    if (info->NeedsAuthority && !hasAuthority) {
        return ERROR_INTERNET_INVALID_URL;
    }
    result.Port = info->DefaultPort;
    if (hasAuthority) {
        pos += 2;
        size_t authorityEnd = text.find_first_of("/?#", pos);
        if (authorityEnd == std::string_view::npos) {
            authorityEnd = text.size();
        }
        std::string_view authority = text.substr(pos, authorityEnd - pos);
        // The last "@" ends the user information, so that a password may contain "@".
        size_t at = authority.rfind('@');
        size_t hostStart = pos;
        if (at != std::string_view::npos) {
            std::string_view userInfo = authority.substr(0, at);
            size_t split = userInfo.find(':');
            if (split == std::string_view::npos) {
                result.UserName = {pos, userInfo.size()};
            } else {
                result.UserName = {pos, split};
                result.Password = {pos + split + 1, userInfo.size() - split - 1};
            }
            hostStart = pos + at + 1;
        }
        std::string_view hostPort = text.substr(hostStart, authorityEnd - hostStart);
        size_t portSeparator;
        if (!hostPort.empty() && hostPort.front() == '[') {
            size_t close = hostPort.find(']');
            if (close == std::string_view::npos) {
                return ERROR_INTERNET_INVALID_URL;
            }
            portSeparator = close + 1;
            if (portSeparator < hostPort.size() && hostPort[portSeparator] != ':') {
                return ERROR_INTERNET_INVALID_URL;
            }
        } else {
            portSeparator = std::min(hostPort.find(':'), hostPort.size());
        }
        std::string_view host = hostPort.substr(0, portSeparator);
        if (!IsValidHost(host, info->Scheme)) {
            return ERROR_INTERNET_INVALID_URL;
        }
        result.Host = !host.empty() && host.front() == '[' ? TPart{hostStart + 1, host.size() - 2}
                                                           : TPart{hostStart, host.size()};
        if (portSeparator < hostPort.size()) {
            std::string_view portText = hostPort.substr(portSeparator + 1);
            // "host:" without digits names no port; the scheme's own port applies.
            if (!portText.empty()) {
                if (portText.size() > 5 ||
                    !std::all_of(portText.begin(), portText.end(), IsDigit)) {
                    return ERROR_INTERNET_INVALID_URL;
                }
                unsigned long port = std::stoul(std::string(portText));
                if (port == 0 || port > 65535) {
                    return ERROR_INTERNET_INVALID_URL;
                }
                result.Port = static_cast<INTERNET_PORT>(port);
            }
        }
        pos = authorityEnd;
    }
    size_t extraStart = text.find_first_of("?#", pos);
    if (extraStart == std::string_view::npos) {
        extraStart = text.size();
    }
    result.UrlPath = {pos, extraStart - pos};
    result.Extra = {extraStart, text.size() - extraStart};
    return ERROR_SUCCESS;
}

// What the caller asked for one component: a buffer to fill, a pointer into the URL, or nothing.
bool FitsBuffer(const char* buffer, DWORD capacity, const TPart& part) {
    return buffer == nullptr || part.Length < capacity;
}

void Deliver(const char* url, const TPart& part, char*& buffer, DWORD& length) {
    if (buffer != nullptr) {
        std::memcpy(buffer, url + part.Offset, part.Length);
        buffer[part.Length] = '\0';
        length = static_cast<DWORD>(part.Length);
    } else if (length != 0) {
        // The caller gave no buffer but a length: it wants to be pointed into its own text.
        buffer = const_cast<char*>(url + part.Offset);
        length = static_cast<DWORD>(part.Length);
    }
}

// A component handed to the builder: absent for no pointer; otherwise up to its first zero
// byte within its length, or up to the zero byte when the length is 0.
std::string_view Component(const char* text, DWORD length) {
    if (text == nullptr) {
        return {};
    }
    return std::string_view(text, length != 0 ? strnlen(text, length) : std::strlen(text));
}

bool Fail(DWORD code) {
    SetLastError(code);
    return false;
}

}  // namespace

extern "C" {

INETCLIENT_API BOOL InternetCrackUrlA(const char* lpszUrl, DWORD dwUrlLength, DWORD dwFlags,
                                      URL_COMPONENTSA* lpUrlComponents) {
    // Decoding and escaping on request are not offered: the engine splits URLs as they stand.
    if (lpszUrl == nullptr || lpUrlComponents == nullptr || dwFlags != 0 ||
        lpUrlComponents->dwStructSize != sizeof(URL_COMPONENTSA)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    size_t length = dwUrlLength != 0 ? strnlen(lpszUrl, dwUrlLength) : std::strlen(lpszUrl);
    size_t first = 0;
    while (first < length && IsBlank(lpszUrl[first])) {
        ++first;
    }
    size_t last = length;
    while (last > first && IsBlank(lpszUrl[last - 1])) {
        --last;
    }
    TCracked cracked;
    if (DWORD error = Split(std::string_view(lpszUrl + first, last - first), cracked)) {
        return Fail(error);
    }
    for (TPart* part : {&cracked.SchemeText, &cracked.Host, &cracked.UserName, &cracked.Password,
                        &cracked.UrlPath, &cracked.Extra}) {
        part->Offset += first;
    }

    URL_COMPONENTSA& c = *lpUrlComponents;
    // Every buffer is checked before any is written, so a failed call leaves them untouched.
    struct TSlot {
        const TPart& Part;
        char*& Buffer;
        DWORD& Length;
    };
    const std::array<TSlot, 6> slots = {{
        {cracked.SchemeText, c.lpszScheme, c.dwSchemeLength},
        {cracked.Host, c.lpszHostName, c.dwHostNameLength},
        {cracked.UserName, c.lpszUserName, c.dwUserNameLength},
        {cracked.Password, c.lpszPassword, c.dwPasswordLength},
        {cracked.UrlPath, c.lpszUrlPath, c.dwUrlPathLength},
        {cracked.Extra, c.lpszExtraInfo, c.dwExtraInfoLength},
    }};
    bool fits = true;
    for (const TSlot& slot : slots) {
        if (!FitsBuffer(slot.Buffer, slot.Length, slot.Part)) {
            // Tell the caller the size it needs, terminating zero included.
            slot.Length = static_cast<DWORD>(slot.Part.Length + 1);
            fits = false;
        }
    }
    if (!fits) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    for (const TSlot& slot : slots) {
        Deliver(lpszUrl, slot.Part, slot.Buffer, slot.Length);
    }
    c.nScheme = cracked.Scheme;
    c.nPort = cracked.Port;
    return TRUE;
}

INETCLIENT_API BOOL InternetCreateUrlA(URL_COMPONENTSA* lpUrlComponents, DWORD dwFlags,
                                       char* lpszUrl, DWORD* lpdwUrlLength) {
    if (lpUrlComponents == nullptr || lpdwUrlLength == nullptr || dwFlags != 0 ||
        lpUrlComponents->dwStructSize != sizeof(URL_COMPONENTSA)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const URL_COMPONENTSA& c = *lpUrlComponents;
    // The scheme number decides; the scheme text counts only when the number names no scheme.
    const TSchemeInfo* info = FindScheme(c.nScheme);
    if (info == nullptr) {
        info = FindScheme(Component(c.lpszScheme, c.dwSchemeLength));
    }
    if (info == nullptr) {
        return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    }
    std::string_view host = Component(c.lpszHostName, c.dwHostNameLength);
    std::string_view userName = Component(c.lpszUserName, c.dwUserNameLength);
    std::string_view password = Component(c.lpszPassword, c.dwPasswordLength);
    std::string_view urlPath = Component(c.lpszUrlPath, c.dwUrlPathLength);
    std::string_view extra = Component(c.lpszExtraInfo, c.dwExtraInfoLength);

    std::string url(info->Name);
    url += ':';
    // A scheme whose host is optional still needs "//" for user information or a port, or they
    // would be lost.
    bool withAuthority =
        info->NeedsAuthority ||
        (info->AllowsAuthority &&
         (!host.empty() || !userName.empty() || !password.empty() ||
          (c.nPort != INTERNET_INVALID_PORT_NUMBER && c.nPort != info->DefaultPort)));
    // Refuse what would be read back differently, since nothing is escaped: a user name with
    // ":", user information or a path with a character that ends its part, and a path without a
    // host that would read as one.
    if (userName.find_first_of(":/?#") != std::string_view::npos ||
        password.find_first_of("/?#") != std::string_view::npos ||
        urlPath.find_first_of("?#") != std::string_view::npos ||
        (!withAuthority && info->AllowsAuthority && urlPath.substr(0, 2) == "//")) {
        return Fail(ERROR_INTERNET_INVALID_URL);
    }
    if (withAuthority) {
        // A bare IPv6 address gets the brackets that tell its colons from the port's.
        std::string hostText(host);
        if (hostText.find(':') != std::string::npos && hostText.front() != '[') {
            hostText = "[" + hostText + "]";
        }
        if (!IsValidHost(hostText, info->Scheme)) {
            return Fail(ERROR_INTERNET_INVALID_URL);
        }
        url += "//";
        if (!userName.empty() || !password.empty()) {
            url += userName;
            if (!password.empty()) {
                url += ':';
                url += password;
            }
            url += '@';
        }
        url += hostText;
        if (c.nPort != INTERNET_INVALID_PORT_NUMBER && c.nPort != info->DefaultPort) {
            url += ':';
            url += std::to_string(c.nPort);
        }
        // After a host the path must begin with "/", or it would read as part of the host.
        if (!urlPath.empty() && urlPath.front() != '/') {
            url += '/';
        }
    }
    url += urlPath;
    if (!extra.empty() && extra.front() != '?' && extra.front() != '#') {
        url += '?';
    }
    url += extra;

    if (lpszUrl == nullptr || url.size() + 1 > *lpdwUrlLength) {
        *lpdwUrlLength = static_cast<DWORD>(url.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(lpszUrl, url.c_str(), url.size() + 1);
    *lpdwUrlLength = static_cast<DWORD>(url.size());
    return TRUE;
}

}  // extern "C"
