// Header blocks of HTTP requests and responses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inetclient/WinInet.h"

namespace inetclient {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Finds the index-th header of that name (case-insensitive); none when there are fewer.
const std::string* FindHeader(const HeaderList& headers, std::string_view name, DWORD index = 0);

// Applies HttpAddRequestHeadersA text (one or more "Name: value" lines separated by CR LF) with
// its modifier flags. Returns 0 or the error of the first line that could not be applied.
DWORD ApplyRequestHeaders(HeaderList& headers, std::string_view text, DWORD modifiers);

// The header block of one response, built line by line as curl hands the lines over.
class ResponseHead {
  public:
    // Starts a new response with its status line; false when the line is not an HTTP status line.
    bool Begin(std::string_view statusLine);
    // Adds one header line (without line end); continuation lines extend the previous header.
    void AddLine(std::string_view line);
    void Clear();

    int StatusCode() const { return FStatusCode; }
    const std::string& StatusText() const { return FStatusText; }
    const std::string& Version() const { return FVersion; }
    const HeaderList& Headers() const { return FHeaders; }
    // Number of bytes of the header block so far.
    size_t Size() const { return FSize; }

    // The status line and the header lines, each ended by CR LF, and one more CR LF.
    std::string RawCrlf() const;
    // The same lines, each ended by a zero byte, and one more zero byte.
    std::string RawZero() const;

    // Content-Length: none when absent; false when present but not one valid number.
    bool ContentLength(std::optional<std::int64_t>& length) const;

    // Replaces the block with a synthetic one (a proxy's refusal of a tunnel).
    void SetSynthetic(int statusCode, std::string_view statusText);

  private:
    std::string FStatusLine;
    std::string FVersion;
    int FStatusCode = 0;
    std::string FStatusText;
    HeaderList FHeaders;
    std::vector<std::string> FLines;
    // Whether the last line of FLines is the last header of FHeaders, which a folded line extends.
    bool FLastLineIsHeader = false;
    size_t FSize = 0;
};

}  // namespace inetclient
