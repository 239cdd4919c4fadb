// The facts a worker learns about a remote resource, and the validators that tell its versions
// apart. The engine's error lives one layer down, with the connection that raises it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "engine/inet/clInternetError.h"
#include "platform/DateTime.h"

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
