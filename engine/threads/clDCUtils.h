// The facts a worker learns about a remote resource, the engine's internet error, and the text
// of an internet or system error code.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/DateTime.h"
#include "platform/Exception.h"

// What a worker found out about a remote resource. Several workers of one item may write into
// one object at the same time, so every access takes the object's own lock.
class TclResourceInfo {
  public:
    // Size 0, the current local date-time, empty texts, status 0, both flags clear.
    TclResourceInfo();
    virtual ~TclResourceInfo() = default;
    TclResourceInfo(const TclResourceInfo&) = delete;
    TclResourceInfo& operator=(const TclResourceInfo&) = delete;

    // Copies Source; the random-access flag is copied as Source reports it, so a copy never
    // carries it without a positive size. With no Source every field is reset, the date to 0.
    virtual void Assign(const TclResourceInfo* Source);

    // The path part of the resource's URL.
    std::string Name() const;
    // Local time of the resource's last change; 0 for none.
    TDateTime Date() const;
    // Size in bytes; 0 when not known.
    int64_t Size() const;
    std::string ContentType() const;
    // HTTP status of the last response; 0 when none was read.
    int32_t StatusCode() const;
    // True only when a positioning test succeeded and the size is known.
    bool AllowsRandomAccess() const;
    // The raw Content-Disposition value.
    std::string ContentDisposition() const;
    // True when the body is gzip-compressed.
    bool Compressed() const;
    // The validators of the version the facts describe, as the server sent them: the entity tag
    // (with its quotes, and "W/" when weak) and the raw Last-Modified text. Empty when not sent.
    std::string ETag() const;
    std::string LastModified() const;

    // Written by the transfer threads as they learn the facts.
    void SetName(const std::string& Value);
    void SetDate(TDateTime Value);
    void SetSize(int64_t Value);
    void SetContentType(const std::string& Value);
    void SetStatusCode(int32_t Value);
    // Sets the flag that the positioning test succeeded; AllowsRandomAccess also needs a size.
    void SetAllowsRandomAccess(bool Value);
    void SetContentDisposition(const std::string& Value);
    void SetCompressed(bool Value);
    void SetETag(const std::string& Value);
    void SetLastModified(const std::string& Value);

  private:
    mutable std::mutex FLock;
    int64_t FSize = 0;
    std::string FName;
    TDateTime FDate = 0;
    std::string FContentType;
    int32_t FStatusCode = 0;
    bool FAllowsRandomAccess = false;
    std::string FContentDisposition;
    bool FCompressed = false;
    std::string FETag;
    std::string FLastModified;
};

// The value a ranged request sends as If-Range, so that a changed resource answers with its
// whole new version instead of a range of it: the strong entity tag, else the Last-Modified
// date (a weak tag may not be used there). Empty when the facts have neither.
std::string IfRangeValue(const std::string& AETag, const std::string& ALastModified);

// Whether two sets of validators may describe the same version: each validator that both sides
// have must be equal. Nothing to compare counts as the same.
bool SameValidators(const std::string& AETag, const std::string& ALastModified,
                    const std::string& AOtherETag, const std::string& AOtherLastModified);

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
