// The command line of tarvel-download: what to fetch, where to, and how.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarvel/clPayloadSignature.h"

class TclDownLoader;

// The exit statuses of the program; a script can tell each case from the others.
enum TExitCode : int {
    ecComplete = 0,      // the output file is complete
    ecFailed = 1,        // the download failed (server, network or local file)
    ecUsage = 2,         // the command line is wrong
    ecRejected = 3,      // the file did not pass the check asked for; it is not left as OUTPUT
    ecInterrupted = 130  // stopped by SIGINT, SIGTERM, SIGHUP or SIGPIPE (or a closed output)
};

enum class TProgressMode { Auto, Bar, Lines, None };

struct TDownloadOptions {
    // With --password-env or --password-file, the password is put into this address.
    std::string URL;
    std::string OutputFile;
    // The program's own defaults, chosen for speed (see --help); the component's are 5 and 8192.
    int32_t Segments = 5;            // ThreadCount, 1 to 10
    int32_t BatchSize = 512 * 1024;  // bytes per read, 1 byte to 16 MiB
    int32_t TimeOutMs = 60000;       // per internet call
    int32_t Tries = 5;               // attempts per request (TryCount)
    int32_t RetryWaitMs = 5000;      // pause before another attempt (ReconnectAfter)
    std::string ProxyServer;         // empty: no proxy
    int32_t ProxyPort = 0;
    std::string ProxyUser;
    std::string ProxyPassword;
    std::string PasswordEnv;   // the environment variable that holds the server password
    std::string PasswordFile;  // the file whose first line is the server password
    TProgressMode Progress = TProgressMode::Auto;
    bool Restart = false;        // ignore a saved resume state
    bool FixedSegments = false;  // the plan made at the start stays (no adaptive segments)
    bool Stats = false;          // report the bytes received from the network at the end
    // The SHA-256 the finished file must have (--checksum sha-256=HEX).
    std::optional<TclSha256> Sha256;
    // With keys (--public-key), the finished file must be the one a signature by one of them,
    // served at the address with ".sig" appended, describes.
    std::vector<TclPublicKey> TrustedKeys;
    bool Help = false;
};

// A command line that cannot be used; its message says what is wrong.
class EUsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Raises EUsageError for an unknown option, a
// missing or extra argument, a value out of range, a server password that cannot be read or
// cannot go into the address, or a checksum or key file that cannot be used. With --help the
// positional arguments are not required.
TDownloadOptions ParseCommandLine(const std::vector<std::string>& AArgs);

// Gives the component the network settings of the command line (segments, batch size, time-out,
// tries, proxy), the same for the download and for the fetch of its signature.
void ApplyNetworkOptions(const TDownloadOptions& AOptions, TclDownLoader& ADownLoader);

// The text of --help.
std::string HelpText();
