// The URL parser: splits an absolute URL with the internet client's splitter, lets a handler
// edit the components, and rebuilds a normalised absolute URL from them. The corrector adds the
// mapping between the last path segment of a URL and a local file name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "inetclient/WinInet.h"

// The scheme of a URL; the numbers are the splitter's scheme numbers.
enum TclUrlType : std::uint8_t {
    utUnknown = 0,
    utFTP = 1,
    utGOPHER = 2,
    utHTTP = 3,
    utHTTPS = 4,
    utFILE = 5,
    utNEWS = 6,
    utMAILTO = 7,
};

class TclUrlParser;

// Called after a successful split, before the components are read; the handler may change any
// text (within its buffer), length, the scheme number or the port.
using TclOnUrlParsing = std::function<void(TclUrlParser* Sender, URL_COMPONENTSA& URLComponents)>;

// Removes leading and trailing characters with codes 0 to 32 and writes every space as "%20";
// nothing else is escaped or unescaped.
std::string NormalizeUrl(const std::string& AUrl);

class TclUrlParser {
  public:
    TclUrlParser() = default;
    virtual ~TclUrlParser() = default;
    TclUrlParser(const TclUrlParser&) = delete;
    TclUrlParser& operator=(const TclUrlParser&) = delete;

    // Splits and rebuilds AFullUrl and sets every field; returns the normalised absolute URL,
    // or an empty text when the URL cannot be parsed (the splitter's error is then the thread's
    // last error). A text without a known scheme is tried again as an http URL.
    std::string Parse(const std::string& AFullUrl);

    // Copies the parsed fields, not the handler.
    virtual void Assign(const TclUrlParser& Source);

    const std::string& Host() const { return FHost; }
    const std::string& UserName() const { return FUserName; }
    const std::string& Password() const { return FPassword; }
    // The path, without query or fragment.
    const std::string& Urlpath() const { return FUrlpath; }
    // The query or fragment with its leading "?" or "#".
    const std::string& Extra() const { return FExtra; }
    // The port named in the URL, or the scheme's standard port.
    std::int32_t Port() const { return FPort; }
    TclUrlType UrlType() const { return FUrlType; }
    const std::string& AbsoluteUri() const { return FAbsoluteUri; }
    // The path and extra as a request would name them: "/" for an empty path, "*" for the
    // host "*".
    std::string AbsolutePath() const;

    const TclOnUrlParsing& OnUrlParsing() const { return FOnUrlParsing; }
    void SetOnUrlParsing(TclOnUrlParsing Value) { FOnUrlParsing = std::move(Value); }

  protected:
    // The capacities of the component buffers of one parse, terminating zero included, and of
    // the rebuilt URL.
    static constexpr DWORD SchemeBufferSize = 32;
    static constexpr DWORD HostBufferSize = 256;
    static constexpr DWORD UserNameBufferSize = 128;
    static constexpr DWORD PasswordBufferSize = 128;
    static constexpr DWORD UrlPathBufferSize = 2048;
    static constexpr DWORD ExtraBufferSize = 4096;
    static constexpr DWORD UrlBufferSize = 2055;

    virtual void DoUrlParsing(URL_COMPONENTSA& URLComponents);

    std::string FUrlpath;
    std::string FUserName;
    std::string FExtra;
    std::string FHost;
    std::string FPassword;
    TclUrlType FUrlType = utUnknown;
    TclOnUrlParsing FOnUrlParsing;
    std::int32_t FPort = 0;
    std::string FAbsoluteUri;

  private:
    std::string ParseAttempt(const std::string& AUrl);
    void ResetFields();
};

class TclUrlCorrector : public TclUrlParser {
  public:
    // The normalised URL with its last path segment replaced by the file name of ALocalFile;
    // empty when the URL cannot be parsed or the new path does not fit the path buffer.
    std::string GetURLByLocalFile(const std::string& AFullUrl, const std::string& ALocalFile);
    // ALocalFolder joined with the last path segment of the URL; ALocalFolder unchanged when the
    // URL cannot be parsed.
    std::string GetLocalFileByURL(const std::string& AFullUrl, const std::string& ALocalFolder);

  protected:
    void DoUrlParsing(URL_COMPONENTSA& URLComponents) override;

    bool FIsByLocalFile = false;
    std::string FLocalFile;
};
