// What a worker is told before it starts, in one piece: the owner builds it from its own
// settings and the worker copies it once. The worker keeps its own copy, so nothing here
// points back into the owner, and a change of the owner's settings during a run reaches only
// the workers started afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/inet/clFtpUtils.h"
#include "engine/inet/clHttpUtils.h"
#include "platform/Thread.h"

// Which certificate errors of an HTTPS request are ignored: a set of these bits.
enum TclCertificateVerifyFlag : uint8_t {
    cfIgnoreCommonNameInvalid = 0x01,
    cfIgnoreDateInvalid = 0x02,
    cfIgnoreUnknownAuthority = 0x04,
    cfIgnoreRevocation = 0x08,
    cfIgnoreWrongUsage = 0x10,
};
using TclCertificateVerifyFlags = uint8_t;

// The agent that workers give to the internet library unless the owner sets another.
inline constexpr const char* DefaultInternetAgent =
    "Mozilla/4.0 (compatible; Nimbrel Internet Suite)";

struct TclThreaderSettings {
    // Bytes asked for in one read; a size below one byte is ignored.
    int32_t BatchSize = 8192;
    // Attempts before the worker gives up.
    int32_t TryCount = 5;
    // Milliseconds one blocking call may take.
    int32_t TimeOut = 5000;
    // Milliseconds between two attempts; a negative pause is ignored, it would never end.
    int32_t ReconnectAfter = 5000;
    TclCertificateVerifyFlags CertificateFlags = 0;
    bool UseInternetErrorDialog = false;
    TclHttpProxySettings HttpProxySettings;
    TclFtpProxySettings FtpProxySettings;
    // Hosts reached without the proxy, separated by blanks.
    std::string ProxyBypass;
    std::string InternetAgent = DefaultInternetAgent;
    bool PassiveFTPMode = false;
    // The session and the connection stay with the connection object for the next worker.
    bool KeepConnection = false;
    // The worker takes no facts request of its own; the facts are known already.
    bool DoNotGetResourceInfo = false;
    // A download asks for a compressed body.
    bool AllowCompression = false;
    TThreadPriority Priority = tpNormal;
    // Extra header lines of every request.
    std::vector<std::string> RequestHeader;
};
