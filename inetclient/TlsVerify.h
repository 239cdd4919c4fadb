// Certificate checks of https requests. OpenSSL verifies the server's chain and name; a verify
// callback lets the failures that the request's security flags ignore pass, and remembers the
// first one that is not ignored, so that it is reported with its own error number (12037 date,
// 12038 name, 12045 unknown authority) rather than as a failed handshake.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "inetclient/WinInet.h"

namespace inetclient {

struct TlsVerifyState {
    DWORD ignoreFlags = 0;              // SECURITY_FLAG_IGNORE_* bits
    std::string host;                   // the name or address the certificate must be valid for
    DWORD error = 0;                    // first failure that was not ignored, 0 for none
    bool certificateRequested = false;  // the server asked for a client certificate
};

struct ClientCertificate {
    std::string certificateFile;
    std::string privateKeyFile;
};

// Sets the TLS options of a transfer. `state` must stay alive during the transfer.
void ConfigureTls(CURL* easy, std::shared_ptr<TlsVerifyState>* state,
                  const ClientCertificate& clientCertificate);

// The WinInet error for a failed TLS transfer.
DWORD TlsFailureCode(const TlsVerifyState& state, bool hasClientCertificate);

}  // namespace inetclient
