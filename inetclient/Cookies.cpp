/*
 * Keeps one process-wide cookie jar: Set-Cookie text is parsed into Cookie records and held in
 * memory, and persistent ones are also written to a tab-separated file. Each request gets a Cookie
 * header built from the matching records, longest path first. The exported A functions use libcurl
 * to split a URL into scheme, host and path, then call the same jar as the internal HeaderFor and
 * Store wrappers. Every jar call takes the jar's mutex and calls Load first, which rereads the
 * file whenever the path taken from the environment has changed.
 */
#include "Cookies.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "HttpDate.h"
#include "TextUtil.h"
#include "platform/LastError.h"

namespace inetclient {

namespace {

// Parse refuses a Set-Cookie text longer than this, before splitting it.
constexpr size_t MaxCookieBytes = 4096;
// Store drops the record at the front of the vector, the longest-held one, once a push goes past
// this count.
constexpr size_t MaxCookies = 3000;

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    bool hostOnly = true;
    bool secure = false;
    bool httpOnly = false;
    std::int64_t expires = 0;  // seconds since 1970; 0: a session cookie
    std::uint64_t order = 0;   // creation order, for a stable order of equal paths
};

std::int64_t Now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Read from the environment on every call, so changing the variables moves the jar to another file
// on its next Load. XDG_DATA_HOME counts only when it is absolute. An empty result means memory
// only: Load reads nothing and Save writes nothing.
std::string CookieFilePath() {
    if (const char* file = std::getenv("INETCLIENT_COOKIE_FILE"); file != nullptr && *file) {
        return file;
    }
    std::filesystem::path base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
        base = data;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home) {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        return {};
    }
    return (base / "tarvel-setup" / "cookies.txt").string();
}

// Sixteen bytes hold either an IPv4 or an IPv6 address as inet_pton writes it.
bool IsIpAddress(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Both sides are expected in lower case. For example, host "a.example.com" matches domain
// "example.com" because the byte before the suffix is '.', while "badexample.com" does not match.
// An IP address matches only itself.
bool DomainMatches(const std::string& host, const std::string& domain) {
    if (host == domain) return true;
    return !IsIpAddress(host) && host.size() > domain.size() &&
           host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

// cookiePath is never empty, because Parse and Load always set at least "/". The index is reached
// only when requestPath starts with cookiePath and is longer. For example, "/docs/a" matches
// "/docs" and "/docs/", but "/docsx" matches neither.
bool PathMatches(const std::string& requestPath, const std::string& cookiePath) {
    if (requestPath == cookiePath) return true;
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
    return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

// The request path's folder: "/a/b/c" gives "/a/b", while "/a", "" or a relative path gives "/".
std::string DefaultPath(const std::string& path) {
    if (path.empty() || path.front() != '/') return "/";
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

class CookieJar {
  public:
    // Expired records are skipped here but stay in memory. A host-only record needs the exact
    // host, and a secure one needs the scheme https in any case. A non-empty onlyName keeps only
    // that exact name. The stable sort puts longer paths first and then older records first.
    std::string HeaderFor(const std::string& scheme, const std::string& host,
                          const std::string& path, const std::string& onlyName) {
        std::lock_guard guard(FLock);
        Load();
        const std::string lowerHost = ToLower(host);
        const std::string requestPath = path.empty() ? "/" : path;
        const std::int64_t now = Now();
        std::vector<const Cookie*> matches;
        for (const Cookie& cookie : FCookies) {
            if (cookie.expires != 0 && cookie.expires <= now) continue;
            if (cookie.hostOnly ? lowerHost != cookie.domain
                                : !DomainMatches(lowerHost, cookie.domain)) {
                continue;
            }
            if (!PathMatches(requestPath, cookie.path)) continue;
            if (cookie.secure && !EqualsNoCase(scheme, "https")) continue;
            if (!onlyName.empty() && cookie.name != onlyName) continue;
            matches.push_back(&cookie);
        }
        std::stable_sort(matches.begin(), matches.end(), [](const Cookie* a, const Cookie* b) {
            if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
            return a->order < b->order;
        });
        std::string header;
        for (const Cookie* cookie : matches) {
            if (!header.empty()) header += "; ";
            // A record with an empty name is sent as its bare value.
            header += cookie->name.empty() ? cookie->value : cookie->name + "=" + cookie->value;
        }
        return header;
    }

    // The text is parsed before the lock is taken, so a refused text never touches the jar. A
    // record with the same name, domain and path is replaced. Its successor gets a new order and
    // goes to the back.
    bool Store(const std::string& host, const std::string& path, const std::string& text) {
        Cookie cookie;
        if (!Parse(ToLower(host), path, text, cookie)) return false;
        std::lock_guard guard(FLock);
        Load();
        bool persistentChange = cookie.expires != 0;
        auto same = std::find_if(FCookies.begin(), FCookies.end(), [&](const Cookie& other) {
            return other.name == cookie.name && other.domain == cookie.domain &&
                   other.path == cookie.path;
        });
        if (same != FCookies.end()) {
            persistentChange = persistentChange || same->expires != 0;
            FCookies.erase(same);
        }
        // An already-expired result, such as Max-Age=0 giving expires 1, only deletes the old
        // record. It is still saved if either record was persistent.
        if (cookie.expires == 0 || cookie.expires > Now()) {
            cookie.order = ++FOrder;
            FCookies.push_back(std::move(cookie));
            if (FCookies.size() > MaxCookies) FCookies.erase(FCookies.begin());
        }
        // Changes to session records alone never rewrite the file.
        if (persistentChange) Save();
        return true;
    }

  private:
    // parts always holds at least the first piece, even for text without ';'. A first piece
    // without '=' becomes the value with an empty name.
    static bool Parse(const std::string& host, const std::string& path, const std::string& text,
                      Cookie& cookie) {
        if (text.size() > MaxCookieBytes) return false;
        std::vector<std::string_view> parts;
        std::string_view rest(text);
        while (true) {
            const size_t semicolon = rest.find(';');
            parts.push_back(Trim(rest.substr(0, semicolon)));
            if (semicolon == std::string_view::npos) break;
            rest.remove_prefix(semicolon + 1);
        }
        // A control byte anywhere refuses the whole text, attributes included.
        for (char c : text) {
            if (c == '\r' || c == '\n' || c == '\0' || c == '\t') return false;
        }
        const size_t equals = parts[0].find('=');
        if (equals == std::string_view::npos) {
            cookie.value = std::string(parts[0]);
        } else {
            cookie.name = std::string(Trim(parts[0].substr(0, equals)));
            cookie.value = std::string(Trim(parts[0].substr(equals + 1)));
        }
        if (cookie.name.empty() && cookie.value.empty()) return false;
        bool hasMaxAge = false;
        std::string domain;
        for (size_t i = 1; i < parts.size(); ++i) {
            const size_t eq = parts[i].find('=');
            const std::string key = ToLower(Trim(parts[i].substr(0, eq)));
            const std::string_view value =
                eq == std::string_view::npos ? std::string_view() : Trim(parts[i].substr(eq + 1));
            // Max-Age wins in either order: a later Expires is ignored, and a later Max-Age
            // overwrites an earlier one.
            if (key == "expires" && !hasMaxAge) {
                SYSTEMTIME time{};
                if (ParseHttpDate(value, time)) {
                    // Clamped to 1 so that a date at or before 1970 still means expired rather
                    // than 0, a session cookie.
                    cookie.expires = std::max<std::int64_t>(1, SystemTimeToUnix(time));
                }
            } else if (key == "max-age") {
                const bool negative = !value.empty() && value.front() == '-';
                std::int64_t seconds = 0;
                // A leading '-' is accepted and always means expired. Values are capped at 400
                // days, so "Max-Age=99999999" expires 34560000 seconds from now.
                if (ParseUnsigned(negative ? value.substr(1) : value, seconds)) {
                    hasMaxAge = true;
                    seconds = std::min<std::int64_t>(seconds, 400LL * 86400);
                    cookie.expires = negative || seconds == 0 ? 1 : Now() + seconds;
                }
            } else if (key == "domain") {
                // ".Example.COM" becomes "example.com" before the host check.
                domain = ToLower(value);
                while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
            } else if (key == "path") {
                // A path that does not start with '/' is ignored and falls back to DefaultPath
                // below.
                if (!value.empty() && value.front() == '/') cookie.path = std::string(value);
            } else if (key == "secure") {
                cookie.secure = true;
            } else if (key == "httponly") {
                cookie.httpOnly = true;
            }
        }
        // A Domain attribute that the host does not match refuses the cookie. Naming the host
        // itself still leaves it host-only.
        if (!domain.empty()) {
            if (!DomainMatches(host, domain)) return false;
            cookie.domain = domain;
            cookie.hostOnly = domain == host;
        } else {
            cookie.domain = host;
        }
        if (cookie.path.empty()) cookie.path = DefaultPath(path);
        return true;
    }

    // Reloading clears the session records too.
    void Load() {
        const std::string path = CookieFilePath();
        if (FLoaded && path == FPath) return;
        FLoaded = true;
        FPath = path;
        // Another file: the session cookies of the earlier one do not belong to it either.
        FCookies.clear();
        if (path.empty()) return;
        std::ifstream in(path);
        std::string line;
        const std::int64_t now = Now();
        while (std::getline(in, line)) {
            Cookie cookie;
            // The prefix marks an HttpOnly record. Any other line starting with '#' is a comment.
            if (line.rfind("#HttpOnly_", 0) == 0) {
                cookie.httpOnly = true;
                line.erase(0, 10);
            } else if (line.empty() || line[0] == '#') {
                continue;
            }
            std::vector<std::string> fields;
            std::stringstream stream(line);
            std::string field;
            while (std::getline(stream, field, '\t')) fields.push_back(field);
            // A line with six fields has an empty value, because the tab before it was the last
            // byte.
            if (fields.size() == 6) fields.emplace_back();
            std::int64_t expires = 0;
            // Records with an unreadable expiry or one not in the future are skipped. Since 0
            // fails this test, session records never come from the file.
            if (fields.size() != 7 || !ParseUnsigned(fields[4], expires) || expires <= now)
                continue;
            cookie.domain = ToLower(fields[0]);
            while (!cookie.domain.empty() && cookie.domain.front() == '.')
                cookie.domain.erase(0, 1);
            // TRUE in the second field means subdomains also match.
            cookie.hostOnly = fields[1] != "TRUE";
            cookie.path = fields[2].empty() ? "/" : fields[2];
            cookie.secure = fields[3] == "TRUE";
            cookie.expires = expires;
            cookie.name = fields[5];
            cookie.value = fields[6];
            cookie.order = ++FOrder;
            FCookies.push_back(std::move(cookie));
        }
    }

    // The records go to a temporary file named with the process id and are then renamed over the
    // file, so a failure leaves the old file as it was. Errors are swallowed: the jar in memory
    // stays as it is.
    void Save() {
        if (FPath.empty()) return;
        std::error_code error;
        const std::filesystem::path file(FPath);
        if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
        const std::string temporary = FPath + ".tmp" + std::to_string(getpid());
        {
            std::ofstream out(temporary, std::ios::trunc);
            if (!out) return;
            // Restricted to the owner before any cookie is written into it.
            chmod(temporary.c_str(), 0600);
            out << "# Cookies of tarvel-setup.\n";
            const std::int64_t now = Now();
            for (const Cookie& cookie : FCookies) {
                // Only persistent records that have not yet expired are kept on disk.
                if (cookie.expires == 0 || cookie.expires <= now) continue;
                out << (cookie.httpOnly ? "#HttpOnly_" : "") << cookie.domain << '\t'
                    << (cookie.hostOnly ? "FALSE" : "TRUE") << '\t' << cookie.path << '\t'
                    << (cookie.secure ? "TRUE" : "FALSE") << '\t' << cookie.expires << '\t'
                    << cookie.name << '\t' << cookie.value << '\n';
            }
            if (!out.flush()) {
                out.close();
                std::filesystem::remove(temporary, error);
                return;
            }
        }
        std::filesystem::rename(temporary, file, error);
        if (error) std::filesystem::remove(temporary, error);
    }

    // FLock guards all the fields below. FOrder only grows and is shared by Load and Store, so
    // every record's order is unique within the process.
    std::mutex FLock;
    std::vector<Cookie> FCookies;
    std::string FPath;
    bool FLoaded = false;
    std::uint64_t FOrder = 0;
};

CookieJar& Jar() {
    static CookieJar* jar = new CookieJar;  // never destroyed: used until the process ends
    return *jar;
}

struct CookieAddress {
    std::string scheme;
    std::string host;
    std::string path;
};

// Returns ERROR_SUCCESS or a reason: ERROR_INVALID_PARAMETER for a null or empty URL,
// ERROR_INTERNET_INVALID_URL when libcurl cannot parse it or gives no scheme or host, and
// ERROR_INTERNET_UNRECOGNIZED_SCHEME for a parsed scheme other than http or https.
// CURLU_NON_SUPPORT_SCHEME lets unknown schemes parse, so that last error can be told apart.
DWORD ParseCookieAddress(const char* url, CookieAddress& address) {
    if (url == nullptr || *url == '\0') return ERROR_INVALID_PARAMETER;
    CURLU* handle = curl_url();
    DWORD error = ERROR_INTERNET_INVALID_URL;
    if (curl_url_set(handle, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* path = nullptr;
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(handle, CURLUPART_HOST, &host, 0);
        curl_url_get(handle, CURLUPART_PATH, &path, 0);
        if (scheme != nullptr && host != nullptr) {
            address.scheme = ToLower(scheme);
            address.host = ToLower(host);
            // "[::1]" becomes "::1", the form that IsIpAddress and DomainMatches see.
            if (address.host.size() > 2 && address.host.front() == '[') {
                address.host = address.host.substr(1, address.host.size() - 2);
            }
            address.path = path != nullptr ? path : "/";
            error = address.scheme == "http" || address.scheme == "https"
                        ? ERROR_SUCCESS
                        : ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(path);
    }
    curl_url_cleanup(handle);
    return error;
}

}  // namespace

std::string CookieHeaderFor(const std::string& scheme, const std::string& host,
                            const std::string& path) {
    return Jar().HeaderFor(scheme, host, path, "");
}

bool StoreResponseCookie(const std::string&, const std::string& host, const std::string& path,
                         const std::string& setCookie) {
    return Jar().Store(host, path, setCookie);
}

}  // namespace inetclient

using namespace inetclient;

extern "C" {

// Without a buffer, the size of the header plus its terminating zero is reported, so "a=1" gives
// 4. When no cookie matches, the call fails with ERROR_NO_MORE_ITEMS and lpdwSize is left
// unchanged.
INETCLIENT_API BOOL InternetGetCookieA(const char* lpszUrl, const char* lpszCookieName,
                                       char* lpszCookieData, DWORD* lpdwSize) {
    if (lpdwSize == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    CookieAddress address;
    if (const DWORD error = ParseCookieAddress(lpszUrl, address); error != ERROR_SUCCESS) {
        return Fail(error);
    }
    const std::string text =
        Jar().HeaderFor(address.scheme, address.host, address.path, TextArgument(lpszCookieName));
    if (text.empty()) return Fail(ERROR_NO_MORE_ITEMS);
    if (lpszCookieData == nullptr) {
        *lpdwSize = static_cast<DWORD>(text.size() + 1);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (!CopyTextOut(text, lpszCookieData, lpdwSize)) return FALSE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// With a name, the data holds the value and any attributes: name "a" and data "1; Max-Age=60" are
// stored as "a=1; Max-Age=60". The URL's path supplies the default cookie path, and any text that
// Parse refuses fails with ERROR_INVALID_PARAMETER.
INETCLIENT_API BOOL InternetSetCookieA(const char* lpszUrl, const char* lpszCookieName,
                                       const char* lpszCookieData) {
    if (lpszCookieData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    CookieAddress address;
    if (const DWORD error = ParseCookieAddress(lpszUrl, address); error != ERROR_SUCCESS) {
        return Fail(error);
    }
    const std::string name = TextArgument(lpszCookieName);
    const std::string text =
        name.empty() ? std::string(lpszCookieData) : name + "=" + lpszCookieData;
    if (!Jar().Store(address.host, address.path, text)) return Fail(ERROR_INVALID_PARAMETER);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // extern "C"
