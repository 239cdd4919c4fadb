// HttpQueryInfoA and InternetSetFilePointer: facts of a received response.
#include <cstring>
#include <limits>

#include "HttpDate.h"
#include "HttpRequest.h"
#include "TextUtil.h"
#include "platform/LastError.h"

using namespace inetclient;

namespace {

// Header names of the query levels, by level number.
const char* HeaderNameOf(DWORD level) {
    // Indexed by query level, so the order must match the level numbers; nullptr marks levels
    // answered from the status line, the raw block or the request rather than from a named header.
    static const char* const Names[] = {"MIME-Version",
                                        "Content-Type",
                                        "Content-Transfer-Encoding",
                                        "Content-ID",
                                        "Content-Description",
                                        "Content-Length",
                                        "Content-Language",
                                        "Allow",
                                        "Public",
                                        "Date",
                                        "Expires",
                                        "Last-Modified",
                                        "Message-ID",
                                        "URI",
                                        "Derived-From",
                                        "Cost",
                                        "Link",
                                        "Pragma",
                                        nullptr /* version */,
                                        nullptr /* status code */,
                                        nullptr /* status text */,
                                        nullptr /* raw headers */,
                                        nullptr /* raw headers, CR LF */,
                                        "Connection",
                                        "Accept",
                                        "Accept-Charset",
                                        "Accept-Encoding",
                                        "Accept-Language",
                                        "Authorization",
                                        "Content-Encoding",
                                        "Forwarded",
                                        "From",
                                        "If-Modified-Since",
                                        "Location",
                                        "Orig-URI",
                                        "Referer",
                                        "Retry-After",
                                        "Server",
                                        "Title",
                                        "User-Agent",
                                        "WWW-Authenticate",
                                        "Proxy-Authenticate",
                                        "Accept-Ranges",
                                        "Set-Cookie",
                                        "Cookie",
                                        nullptr /* request method */,
                                        "Refresh",
                                        "Content-Disposition",
                                        "Age",
                                        "Cache-Control",
                                        "Content-Base",
                                        "Content-Location",
                                        "Content-MD5",
                                        "Content-Range",
                                        "ETag",
                                        "Host",
                                        "If-Match",
                                        "If-None-Match",
                                        "If-Range",
                                        "If-Unmodified-Since",
                                        "Max-Forwards",
                                        "Proxy-Authorization",
                                        "Range",
                                        "Transfer-Encoding",
                                        "Upgrade",
                                        "Vary",
                                        "Via",
                                        "Warning",
                                        "Expect",
                                        "Proxy-Connection",
                                        "Unless-Modified-Since"};
    // A level past the end of the table has no header name, and the caller refuses it.
    return level < sizeof(Names) / sizeof(Names[0]) ? Names[level] : nullptr;
}

BOOL ReturnNumber(std::string_view text, DWORD modifiers, void* buffer, DWORD* length) {
    std::int64_t value = 0;
    // The value is trimmed first, so " 42 " reads as 42; text that is not a number fails with
    // ERROR_HTTP_INVALID_HEADER.
    if (!ParseUnsigned(Trim(text), value)) return Fail(ERROR_HTTP_INVALID_HEADER);
    if ((modifiers & HTTP_QUERY_FLAG_NUMBER64) != 0) {
        // A null or short buffer gets back the size needed, 8 bytes here, so the caller can retry.
        if (buffer == nullptr || *length < sizeof(std::uint64_t)) {
            *length = sizeof(std::uint64_t);
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        const auto number = static_cast<std::uint64_t>(value);
        std::memcpy(buffer, &number, sizeof(number));
        *length = sizeof(number);
    } else {
        // With the plain NUMBER flag the result is a DWORD: "5000000000" yields 4294967295.
        if (buffer == nullptr || *length < sizeof(DWORD)) {
            *length = sizeof(DWORD);
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        // A number beyond 32 bits reads as the largest one rather than as a wrapped small one.
        const DWORD number = value > std::numeric_limits<DWORD>::max()
                                 ? std::numeric_limits<DWORD>::max()
                                 : static_cast<DWORD>(value);
        std::memcpy(buffer, &number, sizeof(number));
        *length = sizeof(number);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL ReturnValue(std::string_view text, DWORD modifiers, void* buffer, DWORD* length) {
    // The number flags take precedence over SYSTEMTIME when both are set.
    if ((modifiers & (HTTP_QUERY_FLAG_NUMBER | HTTP_QUERY_FLAG_NUMBER64)) != 0) {
        return ReturnNumber(text, modifiers, buffer, length);
    }
    if ((modifiers & HTTP_QUERY_FLAG_SYSTEMTIME) != 0) {
        // The size is checked before the text is parsed, so a short buffer reports the size even
        // for a date that would not parse.
        if (buffer == nullptr || *length < sizeof(SYSTEMTIME)) {
            *length = sizeof(SYSTEMTIME);
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        SYSTEMTIME time{};
        if (!ParseHttpDate(text, time)) return Fail(ERROR_HTTP_INVALID_HEADER);
        std::memcpy(buffer, &time, sizeof(time));
        *length = sizeof(time);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (!CopyTextOut(text, buffer, length)) return FALSE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Rebuilds the request headers as "Name: value" lines, each ended by CR LF or a zero byte, with
// one more terminator after the last.
std::string RawRequest(const HeaderList& headers, bool crlf) {
    std::string raw;
    for (const auto& [name, value] : headers) {
        raw += name + ": " + value;
        if (crlf) {
            raw += "\r\n";
        } else {
            raw.push_back('\0');
        }
    }
    if (crlf) {
        raw += "\r\n";
    } else {
        raw.push_back('\0');
    }
    return raw;
}

// The length of the whole resource, when the response tells it.
bool ResourceLength(const ResponseHead& head, std::int64_t& length) {
    // For a partial response the whole length is the figure after the slash of Content-Range:
    // "bytes 0-99/1000" gives 1000.
    if (head.StatusCode() == 206) {
        const std::string* range = FindHeader(head.Headers(), "Content-Range");
        if (range == nullptr) return false;
        const size_t slash = range->rfind('/');
        return slash != std::string::npos &&
               ParseUnsigned(Trim(std::string_view(*range).substr(slash + 1)), length);
    }
    std::optional<std::int64_t> contentLength;
    // Otherwise the length comes from Content-Length; a missing or conflicting value gives none.
    if (!head.ContentLength(contentLength) || !contentLength) return false;
    length = *contentLength;
    return true;
}

}  // namespace

extern "C" {

INETCLIENT_API BOOL HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, void* lpBuffer,
                                   DWORD* lpdwBufferLength, DWORD* lpdwIndex) {
    auto request = LookupAs<HttpRequest>(hRequest, HandleKind::HttpRequest);
    if (!request) return FALSE;
    if (lpdwBufferLength == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // The low bits choose what to ask for and the high bits how to return it.
    const DWORD level = dwInfoLevel & HTTP_QUERY_HEADER_MASK;
    const DWORD modifiers = dwInfoLevel & HTTP_QUERY_MODIFIER_FLAGS_MASK;
    const bool fromRequest = (modifiers & HTTP_QUERY_FLAG_REQUEST_HEADERS) != 0;
    // Without an index pointer, the first header of the name is returned.
    const DWORD index = lpdwIndex != nullptr ? *lpdwIndex : 0;

    HttpRequest::ResponseFacts response;
    HeaderList requestHeaders;
    if (fromRequest) {
        // The request headers and the response facts are held in locals, so the answer is built
        // from one consistent set while the transfer goes on.
        requestHeaders = request->RequestHeaders();
    } else {
        response = request->Response();
        // Response facts exist only once the response head has arrived; before that the query
        // fails with the state error.
        if (!response.received) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    }
    const HeaderList& headers = fromRequest ? requestHeaders : response.head.Headers();

    // Facts that are not headers.
    if (!fromRequest) {
        switch (level) {
            case HTTP_QUERY_STATUS_CODE:
                return ReturnValue(std::to_string(response.head.StatusCode()), modifiers, lpBuffer,
                                   lpdwBufferLength);
            case HTTP_QUERY_STATUS_TEXT:
                return ReturnValue(response.head.StatusText(), modifiers, lpBuffer,
                                   lpdwBufferLength);
            case HTTP_QUERY_VERSION:
                return ReturnValue(response.head.Version(), modifiers, lpBuffer, lpdwBufferLength);
            case HTTP_QUERY_RAW_HEADERS_CRLF:
                // The modifiers are dropped for the raw block, so number or time flags do not
                // apply to it.
                return ReturnValue(response.head.RawCrlf(), 0, lpBuffer, lpdwBufferLength);
            case HTTP_QUERY_RAW_HEADERS: {
                const std::string raw = response.head.RawZero();
                // The block holds zero bytes of its own; its length is reported without the last.
                if (lpBuffer == nullptr || *lpdwBufferLength < raw.size()) {
                    *lpdwBufferLength = static_cast<DWORD>(raw.size());
                    return Fail(ERROR_INSUFFICIENT_BUFFER);
                }
                // The copy includes the final zero byte; the length reported back excludes it.
                std::memcpy(lpBuffer, raw.data(), raw.size());
                *lpdwBufferLength = static_cast<DWORD>(raw.size() - 1);
                SetLastError(ERROR_SUCCESS);
                return TRUE;
            }
            case HTTP_QUERY_REQUEST_METHOD:
                return ReturnValue(response.verb, modifiers, lpBuffer, lpdwBufferLength);
            default:
                break;
        }
    } else if (level == HTTP_QUERY_RAW_HEADERS_CRLF || level == HTTP_QUERY_RAW_HEADERS) {
        // The request's raw headers are returned through the same text path as any other value.
        return ReturnValue(RawRequest(headers, level == HTTP_QUERY_RAW_HEADERS_CRLF), 0, lpBuffer,
                           lpdwBufferLength);
    }

    std::string name;
    if (level == HTTP_QUERY_CUSTOM) {
        // For a custom query the buffer carries the header name in and the value out; strnlen
        // stops at the stated length when the name has no zero byte.
        if (lpBuffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        name = std::string(static_cast<const char*>(lpBuffer),
                           strnlen(static_cast<const char*>(lpBuffer), *lpdwBufferLength));
        if (name.empty()) return Fail(ERROR_INVALID_PARAMETER);
    } else if (const char* known = HeaderNameOf(level)) {
        name = known;
    } else {
        return Fail(ERROR_HTTP_INVALID_QUERY_REQUEST);
    }
    // Custom and named levels then share one lookup by name and index.
    const std::string* value = FindHeader(headers, name, index);
    if (value == nullptr) return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
    if (!ReturnValue(*value, modifiers, lpBuffer, lpdwBufferLength)) return FALSE;
    // The index advances only on success, so a caller can loop over repeated headers such as
    // Set-Cookie until ERROR_HTTP_HEADER_NOT_FOUND.
    if (lpdwIndex != nullptr) *lpdwIndex = index + 1;
    return TRUE;
}

INETCLIENT_API DWORD InternetSetFilePointer(HINTERNET hFile, LONG lDistanceToMove, LONG* pReserved,
                                            DWORD dwMoveMethod, DWORD_PTR) {
    auto request = LookupAs<HttpRequest>(hFile, HandleKind::HttpRequest);
    if (!request) return INVALID_SET_FILE_POINTER;
    const HttpRequest::ResponseFacts response = request->Response();
    if (!response.received) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return INVALID_SET_FILE_POINTER;
    }
    // With pReserved the distance is 64-bit, its high half taken from *pReserved: a high part of 1
    // and a low part of 0 give 4294967296.
    const std::int64_t distance =
        pReserved != nullptr
            ? static_cast<std::int64_t>(
                  (static_cast<std::uint64_t>(static_cast<DWORD>(*pReserved)) << 32) |
                  static_cast<DWORD>(lDistanceToMove))
            : lDistanceToMove;
    std::int64_t position = 0;
    if (dwMoveMethod == FILE_END) {
        // Only asked for the size: the end of a resource that can be fetched in pieces. The read
        // position stays where it is, so the body is not lost.
        const std::string* ranges = FindHeader(response.head.Headers(), "Accept-Ranges");
        std::int64_t length = 0;
        // Succeeds only for a zero distance, an Accept-Ranges value of "bytes" and a known length;
        // the answer is that length.
        if (distance != 0 || ranges == nullptr || !EqualsNoCase(Trim(*ranges), "bytes") ||
            !ResourceLength(response.head, length)) {
            SetLastError(ERROR_INTERNET_INVALID_OPERATION);
            return INVALID_SET_FILE_POINTER;
        }
        position = length;
    } else if (dwMoveMethod == FILE_CURRENT || dwMoveMethod == FILE_BEGIN) {
        const auto current = static_cast<std::int64_t>(response.position);
        // Only a move to where the read already stands is allowed, so FILE_CURRENT with 0 reports
        // the position and FILE_BEGIN with that same value confirms it.
        const std::int64_t wanted = dwMoveMethod == FILE_CURRENT ? current + distance : distance;
        if (wanted != current) {
            // The body is a stream: it cannot be moved in.
            SetLastError(ERROR_INTERNET_INVALID_OPERATION);
            return INVALID_SET_FILE_POINTER;
        }
        position = current;
    } else {
        // Any other move method is refused.
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (pReserved != nullptr) {
        *pReserved = static_cast<LONG>(static_cast<std::uint64_t>(position) >> 32);
    } else if (position >= static_cast<std::int64_t>(INVALID_SET_FILE_POINTER)) {
        // Without a high part the position must fit in the 32-bit result.
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    // The low 32 bits are returned, and the high bits have gone to *pReserved when it was given;
    // without it, a position of 0xFFFFFFFF or more was refused above because it would read as the
    // error value.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(position & 0xFFFFFFFF);
}

}  // extern "C"
