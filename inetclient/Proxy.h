// Which proxy a request goes through: the session's proxy list ("http=http://host:port" entries
// or one bare "host:port" for every scheme) with its bypass list, or, for the preconfigured
// access type, the usual http_proxy / https_proxy / no_proxy environment variables.
#pragma once

#include <string>

#include "Session.h"

namespace inetclient {

struct ProxyChoice {
    std::string proxy;    // curl's proxy text; empty: connect directly
    std::string noProxy;  // curl's no-proxy list (preconfigured settings only)
};

bool IsValidProxyList(const std::string& list);
ProxyChoice ChooseProxy(const Session& session, const std::string& scheme, const std::string& host,
                        unsigned port);

// Matching of one host against a bypass list (entries separated by ';', ',' or blanks, "*"
// wildcards, "<local>" for names without a dot).
bool IsBypassed(const std::string& bypassList, const std::string& host, unsigned port);

}  // namespace inetclient
