/*
 * Works out curl's proxy text for one request from the session's settings. SplitList cuts lists at
 * separator characters, CurlProxyText puts a scheme on a bare host:port, and IsBypassed matches a
 * host against bypass patterns. ChooseProxy uses these helpers to pick between a direct
 * connection, the session's explicit list and the environment variables, depending on the access
 * type.
 */
#include "Proxy.h"

#include <fnmatch.h>

#include <cstdlib>
#include <vector>

#include "TextUtil.h"

namespace inetclient {

namespace {

// Empty items are dropped: "a;;b" gives "a" and "b", and a text made only of separators gives no
// items.
std::vector<std::string> SplitList(const std::string& list, std::string_view separators) {
    std::vector<std::string> items;
    std::string current;
    for (char c : list) {
        if (separators.find(c) != std::string_view::npos) {
            if (!current.empty()) items.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) items.push_back(current);
    return items;
}

// "host:port", "http://host:port" or "socks=..." values into curl's form.
std::string CurlProxyText(const std::string& entryScheme, const std::string& value) {
    // A value that already names a scheme is passed through unchanged.
    if (value.find("://") != std::string::npos) return value;
    if (EqualsNoCase(entryScheme, "socks")) return "socks4://" + value;
    return "http://" + value;
}

std::string Environment(const char* lower, const char* upper) {
    const char* value = std::getenv(lower);
    // The lower-case name is tried first; the upper-case one is read only when that is unset or
    // empty and upper is given.
    if ((value == nullptr || *value == '\0') && upper != nullptr) value = std::getenv(upper);
    return value != nullptr ? value : "";
}

}  // namespace

bool IsValidProxyList(const std::string& list) {
    const std::vector<std::string> entries = SplitList(list, " \t;");
    if (entries.empty()) return false;
    for (const std::string& entry : entries) {
        const size_t equals = entry.find('=');
        const std::string value = equals == std::string::npos ? entry : entry.substr(equals + 1);
        // An entry like "=p:80" (empty scheme) or "http=" (empty value) makes the whole list
        // invalid.
        if (value.empty() || (equals != std::string::npos && equals == 0)) return false;
    }
    return true;
}

bool IsBypassed(const std::string& bypassList, const std::string& host, unsigned port) {
    const std::string lowerHost = ToLower(host);
    const std::string hostAndPort = lowerHost + ":" + std::to_string(port);
    for (std::string pattern : SplitList(bypassList, " \t;,")) {
        pattern = ToLower(pattern);
        if (pattern == "<local>") {
            if (lowerHost.find('.') == std::string::npos &&
                lowerHost.find(':') == std::string::npos) {
                return true;
            }
            continue;
        }
        if (const size_t scheme = pattern.find("://"); scheme != std::string::npos) {
            pattern.erase(0, scheme + 3);
        }
        // Trying both forms lets "*.internal" match host "db.internal" on any port, while
        // "db.internal:8080" matches only that port.
        if (fnmatch(pattern.c_str(), lowerHost.c_str(), 0) == 0 ||
            fnmatch(pattern.c_str(), hostAndPort.c_str(), 0) == 0) {
            return true;
        }
    }
    return false;
}

ProxyChoice ChooseProxy(const Session& session, const std::string& scheme, const std::string& host,
                        unsigned port) {
    ProxyChoice choice;
    if (session.AccessType() == INTERNET_OPEN_TYPE_DIRECT) return choice;
    if (session.AccessType() == INTERNET_OPEN_TYPE_PROXY) {
        std::string bare;
        std::string specific;
        for (const std::string& entry : SplitList(session.ProxyList(), " \t;")) {
            const size_t equals = entry.find('=');
            if (equals == std::string::npos) {
                if (bare.empty()) bare = CurlProxyText("http", entry);
            } else if (EqualsNoCase(entry.substr(0, equals), scheme) && specific.empty()) {
                specific = CurlProxyText(entry.substr(0, equals), entry.substr(equals + 1));
            }
        }
        choice.proxy = !specific.empty() ? specific : bare;
        if (!choice.proxy.empty() && IsBypassed(session.ProxyBypass(), host, port)) {
            choice.proxy.clear();
        }
        return choice;
    }
    // The system's own settings.
    if (EqualsNoCase(scheme, "https")) {
        choice.proxy = Environment("https_proxy", "HTTPS_PROXY");
    } else if (EqualsNoCase(scheme, "http")) {
        // Only the lower-case name, as other programs do: a CGI environment sets HTTP_PROXY from
        // a request header.
        choice.proxy = Environment("http_proxy", nullptr);
    }
    // no_proxy is read only when a proxy was found; the explicit-list branch never sets noProxy.
    if (!choice.proxy.empty()) choice.noProxy = Environment("no_proxy", "NO_PROXY");
    return choice;
}

}  // namespace inetclient
