// The engine's error, its own error codes, and the text of an internet or system error code.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Exception.h"

// The engine's one error: a message and a code (an internet client or system error code, an
// HTTP status of 400 or more, 258 for a time-out, -1 for a busy item, 0 for local file faults).
class EclInternetError : public Exception {
  public:
    // ADummy is ignored.
    EclInternetError(std::string AErrorText, int32_t AErrorCode, bool ADummy = false);

    // The error of the call that has just failed on this thread: its last-error code and the
    // text of that code. Create it right after the failed call, before anything else runs.
    static EclInternetError CreateByLastError();

    int32_t ErrorCode() const { return FErrorCode; }

  private:
    int32_t FErrorCode;
};

// Engine error codes of their own, beside the internet client's and the HTTP statuses.
// The resource was found to have changed while it was being downloaded.
inline constexpr int32_t clErrorResourceChanged = -2;
inline constexpr const char* clResourceChangedText = "The resource changed during the download";
// The server announced byte ranges but answered a range with the whole resource.
inline constexpr int32_t clErrorRangesNotServed = -3;
inline constexpr const char* clRangesNotServedText =
    "The server answered a byte range with the whole resource";

// A resumed segment's saved bytes differ from the resource's.
inline constexpr int32_t clErrorLocalFileDiffers = -4;
inline constexpr const char* clLocalFileDiffersText =
    "The saved part of the local file does not match the resource";

// An error that no retry can clear: a 4xx status other than 408 and 429, an address that
// cannot be parsed or whose scheme is not supported, a refused redirect, a resource that
// changed, a server that does not serve the ranges it announced, saved bytes that differ.
bool IsFinalInternetError(int32_t AErrorCode);

// An internet action that did not end within its time-out; created as
// EclTimeoutInternetError("Request timeout", 258).
class EclTimeoutInternetError : public EclInternetError {
  public:
    using EclInternetError::EclInternetError;
};

// The message of an internet client or system error code, without the trailing full stop and
// line end. For 12003 the server's last reply on this thread follows as "Additional info". A
// code without a text gives "Unknown error, code = <code>". Never raises.
std::string GetInternetErrorText(int32_t ACode);
