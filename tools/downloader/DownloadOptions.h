// The command line of tarvel-download: what to fetch, where to, and how.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The exit statuses of the program; a script can tell each case from the others.
enum TExitCode : int {
    ecComplete = 0,      // the output file is complete
    ecFailed = 1,        // the download failed (server, network or local file)
    ecUsage = 2,         // the command line is wrong
    ecInterrupted = 130  // stopped by SIGINT, SIGTERM, SIGHUP or SIGPIPE (or a closed output)
};

enum class TProgressMode { Auto, Bar, Lines, None };

struct TDownloadOptions {
    // With --password-env or --password-file, the password is put into this address.
    std::string URL;
    std::string OutputFile;
    int32_t Segments = 5;        // ThreadCount, 1 to 10
    int32_t BatchSize = 8192;    // bytes per read, 1 byte to 16 MiB
    int32_t TimeOutMs = 60000;   // per internet call
    int32_t Tries = 5;           // attempts per request (TryCount)
    int32_t RetryWaitMs = 5000;  // pause before another attempt (ReconnectAfter)
    std::string ProxyServer;     // empty: no proxy
    int32_t ProxyPort = 0;
    std::string ProxyUser;
    std::string ProxyPassword;
    std::string PasswordEnv;   // the environment variable that holds the server password
    std::string PasswordFile;  // the file whose first line is the server password
    TProgressMode Progress = TProgressMode::Auto;
    bool Restart = false;  // ignore a saved resume state
    bool Stats = false;    // report the bytes received from the network at the end
    bool Help = false;
};

// A command line that cannot be used; its message says what is wrong.
class EUsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Raises EUsageError for an unknown option, a
// missing or extra argument, a value out of range, or a server password that cannot be read or
// cannot go into the address. With --help the positional arguments are not required.
TDownloadOptions ParseCommandLine(const std::vector<std::string>& AArgs);

// The text of --help.
std::string HelpText();
