#include "tools/downloader/DownloadOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "platform/FileUtils.h"
#include "platform/TextUtils.h"
#include "tarvel/clDownLoader.h"

namespace {

int64_t ParseInteger(const std::string& AName, const std::string& AText, int64_t AMin,
                     int64_t AMax) {
    if (AText.empty() || AText.find_first_not_of("0123456789") != std::string::npos)
        throw EUsageError(AName + " needs a whole number, not \"" + AText + "\"");
    errno = 0;
    const unsigned long long value = std::strtoull(AText.c_str(), nullptr, 10);
    if (errno == ERANGE || value < static_cast<unsigned long long>(AMin) ||
        value > static_cast<unsigned long long>(AMax))
        throw EUsageError(AName + " must lie between " + std::to_string(AMin) + " and " +
                          std::to_string(AMax));
    return static_cast<int64_t>(value);
}

// A size in bytes, with an optional binary suffix: 65536, 64K, 1M.
int32_t ParseByteCount(const std::string& AName, const std::string& AText, int64_t AMin,
                       int64_t AMax) {
    std::string digits = AText;
    int64_t unit = 1;
    if (!digits.empty()) {
        const char last = digits.back();
        if (last == 'k' || last == 'K') unit = 1024;
        if (last == 'm' || last == 'M') unit = 1024 * 1024;
        if (unit != 1) digits.pop_back();
    }
    const int64_t count = ParseInteger(AName, digits, 0, AMax);
    if (count * unit < AMin || count * unit > AMax)
        throw EUsageError(AName + " must lie between " + std::to_string(AMin) + " and " +
                          std::to_string(AMax) + " bytes");
    return static_cast<int32_t>(count * unit);
}

// Seconds, fractions allowed, as milliseconds.
int32_t ParseSeconds(const std::string& AName, const std::string& AText, double AMin, double AMax) {
    char* end = nullptr;
    errno = 0;
    const double seconds = AText.empty() ? NAN : std::strtod(AText.c_str(), &end);
    if (!std::isfinite(seconds) || errno == ERANGE || end == nullptr || *end != '\0' ||
        AText.find_first_not_of("0123456789.") != std::string::npos)
        throw EUsageError(AName + " needs a number of seconds, not \"" + AText + "\"");
    if (seconds < AMin || seconds > AMax)
        throw EUsageError(AName + " must lie between " + std::to_string(static_cast<int>(AMin)) +
                          " and " + std::to_string(static_cast<int>(AMax)) + " seconds");
    return static_cast<int32_t>(std::llround(seconds * 1000.0));
}

void ParseProxy(const std::string& AText, TDownloadOptions& AOptions) {
    const size_t colon = AText.rfind(':');
    // "host:port"; a scheme prefix ("http://host:port") keeps its own colon before the slashes.
    if (colon == std::string::npos || colon == 0 || AText.compare(colon, 3, "://") == 0)
        throw EUsageError("--proxy needs SERVER:PORT, not \"" + AText + "\"");
    AOptions.ProxyServer = AText.substr(0, colon);
    AOptions.ProxyPort =
        static_cast<int32_t>(ParseInteger("the proxy port", AText.substr(colon + 1), 1, 65535));
}

TProgressMode ParseProgress(const std::string& AText) {
    if (AText == "auto") return TProgressMode::Auto;
    if (AText == "bar") return TProgressMode::Bar;
    if (AText == "lines") return TProgressMode::Lines;
    if (AText == "none") return TProgressMode::None;
    throw EUsageError("--progress takes auto, bar, lines or none, not \"" + AText + "\"");
}

// "sha-256=HEX", the only algorithm there is; "sha256" and upper case are taken as well.
TclSha256 ParseChecksum(const std::string& AText) {
    const size_t equals = AText.find('=');
    if (equals == std::string::npos)
        throw EUsageError(
            "--checksum needs ALGORITHM=HEX, such as sha-256=<64 hex digits>, not \"" + AText +
            "\"");
    const std::string algorithm = LowerCase(AText.substr(0, equals));
    if (algorithm != "sha-256" && algorithm != "sha256")
        throw EUsageError("--checksum: unknown algorithm \"" + AText.substr(0, equals) +
                          "\"; sha-256 is the one there is");
    const std::optional<TclSha256> sha256 = ParseSha256Hex(AText.substr(equals + 1));
    if (!sha256)
        throw EUsageError("--checksum: a SHA-256 is 64 hex digits, not \"" +
                          AText.substr(equals + 1) + "\"");
    return *sha256;
}

// A key file holds a handful of keys; anything far larger is not one.
constexpr size_t MaxKeyFileSize = 64 * 1024;

// The public keys of a key file as tarvel-sign keygen writes it, one a line.
std::vector<TclPublicKey> ReadPublicKeys(const std::string& AFileName) {
    const std::string source = "--public-key \"" + AFileName + "\"";
    std::string text;
    if (!ReadFileStart(AFileName, MaxKeyFileSize, text))
        throw EUsageError(source + ": cannot read: " + std::strerror(errno));
    const auto keys = text.size() > MaxKeyFileSize ? std::nullopt : ParsePublicKeyList(text);
    if (!keys)
        throw EUsageError(source +
                          ": not a public key file, or one without a key (64 hex digits a line, "
                          "as tarvel-sign keygen writes)");
    return *keys;
}

// The longest user name or password the address parser takes.
constexpr size_t MaxCredentialLength = 127;
// How much of a password file is read: far more than any first line of a password.
constexpr size_t MaxPasswordFileRead = 4096;

// The server password from the place the options name. Only its first line counts, so that a
// file ending with a line break (or written on Windows) gives the password it holds.
std::string ReadPassword(const TDownloadOptions& AOptions) {
    const bool fromFile = AOptions.PasswordEnv.empty();
    const std::string source = fromFile ? "the password file \"" + AOptions.PasswordFile + "\""
                                        : "the environment variable " + AOptions.PasswordEnv;
    std::string password;
    if (fromFile) {
        // Through the platform's file calls, which take the UTF-8 name on every system; only
        // the first line counts (below).
        if (!ReadFileStart(AOptions.PasswordFile, MaxPasswordFileRead, password))
            throw EUsageError("cannot read " + source + ": " + std::strerror(errno));
    } else {
        const char* value = std::getenv(AOptions.PasswordEnv.c_str());
        if (value == nullptr) throw EUsageError(source + " is not set");
        password = value;
    }
    const size_t lineEnd = password.find_first_of("\r\n");
    if (lineEnd != std::string::npos) password.resize(lineEnd);
    if (password.empty()) throw EUsageError(source + " holds no password");
    if (password.size() > MaxCredentialLength)
        throw EUsageError("the password in " + source + " is longer than " +
                          std::to_string(MaxCredentialLength) + " bytes");
    for (const char c : password)
        if (c == '/' || c == '?' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            throw EUsageError("the password in " + source +
                              " holds a control character or one of / ? #, which an address "
                              "cannot carry");
    return password;
}

// "scheme://user@host/..." with the password after the user name.
std::string AddressWithPassword(const std::string& AURL, const std::string& APassword) {
    const size_t authorityStart = AURL.find("://") + 3;
    const size_t authorityEnd = std::min(AURL.find_first_of("/?#", authorityStart), AURL.size());
    const size_t at = AURL.rfind('@', authorityEnd - 1);
    if (at == std::string::npos || at < authorityStart || at == authorityStart)
        throw EUsageError(
            "--password-env and --password-file need the user name in the address "
            "(http://user@host/file)");
    if (AURL.find(':', authorityStart) < at)
        throw EUsageError("the address holds a password already");
    return AURL.substr(0, at) + ":" + APassword + AURL.substr(at);
}

}  // namespace

TDownloadOptions ParseCommandLine(const std::vector<std::string>& AArgs) {
    TDownloadOptions options;
    std::vector<std::string> positional;

    struct TValueOption {
        const char* Long;
        char Short;
        std::function<void(const std::string&)> Apply;
    };
    const std::vector<TValueOption> valueOptions = {
        {"segments", 's',
         [&](const std::string& v) {
             options.Segments = static_cast<int32_t>(ParseInteger("--segments", v, 1, 10));
         }},
        {"batch-size", 'b',
         [&](const std::string& v) {
             options.BatchSize = ParseByteCount("--batch-size", v, 1, 16 * 1024 * 1024);
         }},
        {"timeout", 't',
         [&](const std::string& v) {
             options.TimeOutMs = ParseSeconds("--timeout", v, 0.001, 86400);
         }},
        {"tries", 'r',
         [&](const std::string& v) {
             options.Tries = static_cast<int32_t>(ParseInteger("--tries", v, 1, 1000));
         }},
        {"retry-wait", 'w',
         [&](const std::string& v) {
             options.RetryWaitMs = ParseSeconds("--retry-wait", v, 0.001, 3600);
         }},
        {"proxy", 'x', [&](const std::string& v) { ParseProxy(v, options); }},
        {"proxy-user", 0, [&](const std::string& v) { options.ProxyUser = v; }},
        {"proxy-password", 0, [&](const std::string& v) { options.ProxyPassword = v; }},
        {"password-env", 0, [&](const std::string& v) { options.PasswordEnv = v; }},
        {"password-file", 0, [&](const std::string& v) { options.PasswordFile = v; }},
        {"progress", 0, [&](const std::string& v) { options.Progress = ParseProgress(v); }},
        {"checksum", 0,
         [&](const std::string& v) {
             if (options.Sha256) throw EUsageError("--checksum can be given once");
             options.Sha256 = ParseChecksum(v);
         }},
        // Several key files add up: keys old and new while a maker changes keys.
        {"public-key", 0,
         [&](const std::string& v) {
             const std::vector<TclPublicKey> keys = ReadPublicKeys(v);
             options.TrustedKeys.insert(options.TrustedKeys.end(), keys.begin(), keys.end());
         }},
    };

    bool optionsEnded = false;
    for (size_t i = 0; i < AArgs.size(); ++i) {
        const std::string& arg = AArgs[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            options.Help = true;
            continue;
        }
        if (arg == "-q" || arg == "--quiet") {
            options.Progress = TProgressMode::None;
            continue;
        }
        if (arg == "--fixed-segments") {
            options.FixedSegments = true;
            continue;
        }
        if (arg == "--restart") {
            options.Restart = true;
            continue;
        }
        if (arg == "--stats") {
            options.Stats = true;
            continue;
        }
        const TValueOption* found = nullptr;
        std::string value;
        bool hasValue = false;
        if (arg.compare(0, 2, "--") == 0) {
            const size_t equals = arg.find('=');
            const std::string name =
                arg.substr(2, equals == std::string::npos ? equals : equals - 2);
            for (const TValueOption& option : valueOptions)
                if (name == option.Long) found = &option;
            if (found != nullptr && equals != std::string::npos) {
                value = arg.substr(equals + 1);
                hasValue = true;
            }
        } else {
            for (const TValueOption& option : valueOptions)
                if (option.Short != 0 && arg[1] == option.Short) found = &option;
            if (found != nullptr && arg.size() > 2) {
                value = arg.substr(2);
                hasValue = true;
            }
        }
        if (found == nullptr) throw EUsageError("unknown option \"" + arg + "\"");
        if (!hasValue) {
            if (i + 1 >= AArgs.size()) throw EUsageError("option \"" + arg + "\" needs a value");
            value = AArgs[++i];
        }
        found->Apply(value);
    }

    if (options.Help) return options;
    if (positional.size() != 2)
        throw EUsageError(positional.size() < 2 ? "an address and an output file are needed"
                                                : "too many arguments");
    options.URL = positional[0];
    options.OutputFile = positional[1];
    if (options.URL.find("://") == std::string::npos)
        throw EUsageError(
            "\"" + options.URL +
            "\" is not an address such as http://host/file (the address comes first)");
    if (options.OutputFile.empty()) throw EUsageError("the output file name is empty");
    if (options.OutputFile.back() == '/' || DirectoryExists(options.OutputFile))
        throw EUsageError("the output \"" + options.OutputFile + "\" must be a file, not a folder");
    if ((!options.ProxyUser.empty() || !options.ProxyPassword.empty()) &&
        options.ProxyServer.empty())
        throw EUsageError("--proxy-user and --proxy-password need --proxy");
    if (!options.PasswordEnv.empty() && !options.PasswordFile.empty())
        throw EUsageError("--password-env and --password-file cannot be used together");
    if (!options.PasswordEnv.empty() || !options.PasswordFile.empty())
        options.URL = AddressWithPassword(options.URL, ReadPassword(options));
    return options;
}

void ApplyNetworkOptions(const TDownloadOptions& AOptions, TclDownLoader& ADownLoader) {
    ADownLoader.SetThreadCount(AOptions.Segments);
    ADownLoader.SetBatchSize(AOptions.BatchSize);
    ADownLoader.SetTimeOut(AOptions.TimeOutMs);
    ADownLoader.SetTryCount(AOptions.Tries);
    ADownLoader.SetReconnectAfter(AOptions.RetryWaitMs);
    ADownLoader.SetAdaptiveSegments(!AOptions.FixedSegments);
    if (AOptions.ProxyServer.empty()) return;
    TclHttpProxySettings& proxy = ADownLoader.HttpProxySettings();
    proxy.SetServer(AOptions.ProxyServer);
    proxy.SetPort(AOptions.ProxyPort);
    proxy.SetUserName(AOptions.ProxyUser);
    proxy.SetPassword(AOptions.ProxyPassword);
}

std::string HelpText() {
    return R"(Usage: tarvel-download [OPTIONS] URL OUTPUT

Downloads URL (http://, https:// or ftp://) into the file OUTPUT in parallel byte-range
segments, and continues an interrupted download where it stopped.

Options:
  -s, --segments N         parallel segments, 1 to 10 (default 5). A server that does not
                           serve byte ranges, or a resource smaller than N batches, gets fewer.
                           The segments adapt to the connections: a free connection takes over
                           the second part of the segment that would finish last, and one far
                           slower than the others hands its rest to a fresh connection.
      --fixed-segments     keep the N equal segments planned at the start instead
  -b, --batch-size BYTES   most bytes read and written at a time, 1 to 16M; K and M suffixes
                           are binary (default 512K). A read takes what has arrived, up to
                           this. Every block costs a write and a hand-over between threads, so
                           on a fast link 512K spends about a third of the CPU of 8192 (and 5
                           segments of it beat one stream); each segment holds one batch.
  -t, --timeout SECONDS    time limit of every single network call (default 60)
  -r, --tries N            attempts of every request before a segment gives up, 1 to 1000
                           (default 5); a segment that gives up is taken over by another
  -w, --retry-wait SECONDS pause before another attempt (default 5)
  -x, --proxy SERVER:PORT  send the requests through this HTTP proxy
      --proxy-user USER    user name for the proxy
      --proxy-password PASSWORD
                           password for the proxy (visible to other users in the process list)
      --password-env NAME  take the server password from the environment variable NAME
      --password-file FILE take the server password from the first line of FILE
      --progress MODE      auto (default): a progress bar when the standard output is a
                           terminal, else plain lines; bar, lines, or none
  -q, --quiet              the same as --progress none; errors are still reported
      --restart            ignore a saved resume state and download from the start
      --stats              at the end, report on standard error the bytes this run received
                           from the network: headers and data, also data received and then
                           dropped because the run stopped or a request was retried
      --checksum sha-256=HEX
                           once the file is complete, check that its SHA-256 is HEX
                           (64 hex digits)
      --public-key FILE    once the file is complete, fetch its signature (URL.sig) and check
                           that it is by one of the keys in FILE (64 hex digits a line, as
                           tarvel-sign keygen writes) and that the file is the one it signs;
                           may be given more than once
  -h, --help               show this text

Server user name and password:
  The user name goes into the address (http://user@host/file), the password comes from
  --password-env or --password-file, so that it never shows in the process list. It may also
  be written into the address (http://user:password@host/file), where every user of the
  machine can read it while the download runs.

Progress: the bar shows bytes received, per cent, current speed and the remaining time; the
plain lines (at most one a second) carry the same figures. Messages go to standard error.

Interrupting and resuming:
  While the segments download, their progress is saved ten times a second in
  OUTPUT.tarvel-resume next to the output file (the bytes it counts are flushed to the disk
  first), and once more when the run ends; the state is removed once the file is complete.
  What survives what:
  - Ctrl-C (SIGINT), SIGTERM, SIGHUP, SIGPIPE: every segment stops and its progress is saved;
    exit status 130. A second signal while the segments stop saves what is written and quits
    at once. A reader of the progress that goes away (tarvel-download URL out | head -1) stops
    the run as SIGPIPE does. Started with SIGHUP ignored (nohup), the run keeps ignoring it.
  - SIGKILL (kill -9), a crash, a power cut: the last saved state stays, so up to a tenth of a
    second of work is lost (more when the disk falls behind the download), and a few KiB per
    segment are fetched again to check the saved bytes.
  - A failed run (server gone, tries used up): its state stays; the same command continues.
  The state records the version of the file it holds bytes of: the validators the server sent
  (ETag, Last-Modified). The next run with the same OUTPUT and the same URL continues from it
  and fetches only the missing bytes, but only when the server still has that version; it says
  "continuing" once the server's answer confirms it. A state of another version of the file
  (its size or a validator differs), one saved for another URL, one that is damaged, or one
  whose output file has changed since (another size, or another time after a run that ended)
  is ignored: the run says "starting over" and fetches the whole file.
  The state never holds the server password: a run that continues takes it from its own
  command line (--password-env, --password-file or the address) again.
  Only one run at a time may write OUTPUT: a second one fails with an error.

When the file changes on the server during the download:
  The bytes fetched so far belong to the old version and are given up: the run reports
  "The resource changed during the download" and starts over once from the first byte, with
  the new version. Should the file change again, the run fails (exit status 1) with that
  message.

Errors:
  A failed request is tried again (--tries, --retry-wait), except for answers no retry can
  clear: 404, 410 and the other 4xx statuses but 408 and 429, an address that cannot be used,
  a scheme that is not supported. These end the run at once, with the status in the message.
  A redirect from https to http, or from http or https to ftp, is refused: the run fails
  (exit status 1) with error 12040 (redirected from a secured to an unsecured connection) or
  12048 (the protocol of the redirect target differs from the original one).

Checking the download:
  With --checksum or --public-key a complete file counts only once it passes every check
  asked for, read from one open descriptor of the file. The signature is fetched from URL
  with ".sig" appended, with the same network options, into a temporary file beside OUTPUT
  that is removed afterwards; it may be at most 4096 bytes. A file that fails a check (its
  SHA-256 is another; the signature is missing, malformed, by a key not in the key files or
  not by the key it names; the file's size or SHA-256 is not the signed one) is moved to
  OUTPUT.rejected (or removed when it cannot be moved), its resume state goes with it, so
  the next run starts over, and the run ends with exit status 3. A run stopped while it
  fetches the signature moves the file aside as well (exit status 130). A download that
  fails is not checked and keeps its state (exit status 1).

Exit status:
  0    the output file is complete (and passed the checks asked for)
  1    the download failed (server or network error, a file that kept changing on the server,
       or the local file could not be written)
  2    the command line is wrong
  3    the file was downloaded but did not pass --checksum or --public-key; it is not left
       as OUTPUT
  130  stopped by SIGINT, SIGTERM, SIGHUP or SIGPIPE (or a closed standard output)
)";
}
