// The per-user cookie store: persistent cookies live in a file under the user's data folder
// ($XDG_DATA_HOME or ~/.local/share, folder tarvel-setup; INETCLIENT_COOKIE_FILE names another
// file), session cookies in memory for the life of the process. HTTP requests send the matching
// cookies and store the ones their responses set.
#pragma once

#include <string>

namespace inetclient {

// The Cookie header value for a request ("a=1; b=2"); empty when no cookie matches.
std::string CookieHeaderFor(const std::string& scheme, const std::string& host,
                            const std::string& path);
// Stores one Set-Cookie value received from that address; false when it is refused.
bool StoreResponseCookie(const std::string& scheme, const std::string& host,
                         const std::string& path, const std::string& setCookie);

}  // namespace inetclient
