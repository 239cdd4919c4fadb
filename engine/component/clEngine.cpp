#include "tarvel/clEngine.h"

#include <strings.h>

#include "engine/inet/clUriUtils.h"
#include "engine/inet/clWinInet.h"

void clUnloadInternetLibrary() {
    clWinInet::UnloadWinInet();
}

std::optional<uint64_t> clReceivedBytes() {
#ifdef _WIN32
    // The system's internet library keeps no such count.
    return std::nullopt;
#else
    uint64_t received = 0;
    DWORD length = sizeof(received);
    try {
        if (clWinInet::InternetQueryOptionA(nullptr, INETCLIENT_OPTION_RECEIVED_BYTES, &received,
                                            &length) &&
            length == sizeof(received))
            return received;
    } catch (const std::exception&) {
        // The library could not be loaded; whoever started a download has reported that.
    }
    return std::nullopt;
#endif
}

bool clSameServer(const std::string& AURL, const std::string& AOtherURL) {
    TclUrlParser url, other;
    url.Parse(AURL);
    other.Parse(AOtherURL);
    return !url.Host().empty() && !other.Host().empty() && url.UrlType() == other.UrlType() &&
           ::strcasecmp(url.Host().c_str(), other.Host().c_str()) == 0;
}
