// WinInet error numbers for the results of curl transfers.
#pragma once

#include <curl/curl.h>

#include "inetclient/WinInet.h"

namespace inetclient {

enum class TransferPhase {
    HttpResponseHead,  // until the final response's header block has arrived
    HttpBody,
    Ftp,
};

// The error for a failed transfer; TLS failures are classified by the caller first.
DWORD MapCurlError(CURLcode code, TransferPhase phase);
bool IsTlsFailure(CURLcode code);

}  // namespace inetclient
