/*
 * Holds, under one mutex per object, what transfers learn about a remote resource, and compares
 * HTTP validators. Each getter or setter locks the object's own mutex around a single field.
 * Assign reads Source under Source's lock into locals, then writes them under its own lock.
 * AllowsRandomAccess and Assign both report the random-access flag only together with a positive
 * size. IfRangeValue and SameValidators use only the ETag and Last-Modified texts and take no
 * lock.
 */
#include "engine/threads/clDCUtils.h"

TclResourceInfo::TclResourceInfo() : FDate(Now()) {}

void TclResourceInfo::Assign(const TclResourceInfo* Source) {
    if (Source == this) {
        return;
    }
    // Read Source under its own lock first, then write here under ours: never both locks at
    // once, so two objects assigned to each other from two threads cannot deadlock.
    int64_t size = 0;
    std::string name;
    TDateTime date = 0;
    std::string contentType;
    int32_t statusCode = 0;
    bool allowsRandomAccess = false;
    std::string contentDisposition;
    bool compressed = false;
    std::string etag;
    std::string lastModified;
    if (Source != nullptr) {
        std::lock_guard guard(Source->FLock);
        size = Source->FSize;
        name = Source->FName;
        date = Source->FDate;
        contentType = Source->FContentType;
        statusCode = Source->FStatusCode;
        // A Source with the flag set but size 0 gives a copy whose stored flag is false, so a
        // later SetSize(100) on the copy does not turn random access on.
        allowsRandomAccess = Source->FAllowsRandomAccess && Source->FSize > 0;
        contentDisposition = Source->FContentDisposition;
        compressed = Source->FCompressed;
        etag = Source->FETag;
        lastModified = Source->FLastModified;
    }
    // Only the write phase holds this lock, and the locals are moved in so the strings are not
    // copied a second time.
    std::lock_guard guard(FLock);
    FSize = size;
    FName = std::move(name);
    FDate = date;
    FContentType = std::move(contentType);
    FStatusCode = statusCode;
    FAllowsRandomAccess = allowsRandomAccess;
    FContentDisposition = std::move(contentDisposition);
    FCompressed = compressed;
    FETag = std::move(etag);
    FLastModified = std::move(lastModified);
}

std::string TclResourceInfo::Name() const {
    std::lock_guard guard(FLock);
    return FName;
}

TDateTime TclResourceInfo::Date() const {
    std::lock_guard guard(FLock);
    return FDate;
}

int64_t TclResourceInfo::Size() const {
    std::lock_guard guard(FLock);
    return FSize;
}

std::string TclResourceInfo::ContentType() const {
    std::lock_guard guard(FLock);
    return FContentType;
}

int32_t TclResourceInfo::StatusCode() const {
    std::lock_guard guard(FLock);
    return FStatusCode;
}

bool TclResourceInfo::AllowsRandomAccess() const {
    std::lock_guard guard(FLock);
    // The flag and the size are stored apart, so with the flag set and size 0 this returns false,
    // and a later SetSize(100) makes it true without any SetAllowsRandomAccess call.
    return FAllowsRandomAccess && FSize > 0;
}

std::string TclResourceInfo::ContentDisposition() const {
    std::lock_guard guard(FLock);
    return FContentDisposition;
}

bool TclResourceInfo::Compressed() const {
    std::lock_guard guard(FLock);
    return FCompressed;
}

void TclResourceInfo::SetName(const std::string& Value) {
    std::lock_guard guard(FLock);
    FName = Value;
}

void TclResourceInfo::SetDate(TDateTime Value) {
    std::lock_guard guard(FLock);
    FDate = Value;
}

void TclResourceInfo::SetSize(int64_t Value) {
    std::lock_guard guard(FLock);
    FSize = Value;
}

void TclResourceInfo::SetContentType(const std::string& Value) {
    std::lock_guard guard(FLock);
    FContentType = Value;
}

void TclResourceInfo::SetStatusCode(int32_t Value) {
    std::lock_guard guard(FLock);
    FStatusCode = Value;
}

void TclResourceInfo::SetAllowsRandomAccess(bool Value) {
    std::lock_guard guard(FLock);
    FAllowsRandomAccess = Value;
}

void TclResourceInfo::SetContentDisposition(const std::string& Value) {
    std::lock_guard guard(FLock);
    FContentDisposition = Value;
}

void TclResourceInfo::SetCompressed(bool Value) {
    std::lock_guard guard(FLock);
    FCompressed = Value;
}

std::string TclResourceInfo::ETag() const {
    std::lock_guard guard(FLock);
    return FETag;
}

std::string TclResourceInfo::LastModified() const {
    std::lock_guard guard(FLock);
    return FLastModified;
}

void TclResourceInfo::SetETag(const std::string& Value) {
    std::lock_guard guard(FLock);
    FETag = Value;
}

void TclResourceInfo::SetLastModified(const std::string& Value) {
    std::lock_guard guard(FLock);
    FLastModified = Value;
}

std::string IfRangeValue(const std::string& AETag, const std::string& ALastModified) {
    // A weak tag starts with "W/" or "w/": "W/\"a1\"" counts as weak and the date is returned,
    // while "\"a1\"" is returned itself.
    const bool weak = AETag.size() >= 2 && (AETag[0] == 'W' || AETag[0] == 'w') && AETag[1] == '/';
    if (!AETag.empty() && !weak) return AETag;
    return ALastModified;
}

bool SameValidators(const std::string& AETag, const std::string& ALastModified,
                    const std::string& AOtherETag, const std::string& AOtherLastModified) {
    // A tag is compared only when both sides have one, so "\"a\"" against an empty tag falls
    // through to the date test.
    if (!AETag.empty() && !AOtherETag.empty() && AETag != AOtherETag) return false;
    // With one date empty the result is true, so two sets holding no common validator count as the
    // same version.
    return ALastModified.empty() || AOtherLastModified.empty() ||
           ALastModified == AOtherLastModified;
}
