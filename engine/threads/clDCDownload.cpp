// The download worker: learns the facts, or fetches one byte range of a resource, writes each
// block at its place in the shared stream under the item's lock and reports it.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "engine/inet/clWinInet.h"
#include "engine/threads/clDC.h"
#include "platform/AnsiText.h"
#include "platform/TextUtils.h"

namespace {

// A decimal number at AText[AIndex], moved past; false when there is none or it overflows.
bool ReadNumber(const std::string& AText, size_t& AIndex, int64_t& AValue) {
    const size_t first = AIndex;
    AValue = 0;
    for (; AIndex < AText.size() && std::isdigit(static_cast<unsigned char>(AText[AIndex]));
         ++AIndex) {
        if (AValue > (INT64_MAX - 9) / 10) return false;
        AValue = AValue * 10 + (AText[AIndex] - '0');
    }
    return AIndex > first;
}

// A header's text value of a request's response, trimmed; empty when there is none.
std::string AnswerText(TclHttpOpenRequestAction* ARequest, DWORD ALevel) {
    std::string value;
    QueryHeaderText(ARequest->hResource(), ALevel, value);
    return TrimBlanks(value);
}

[[noreturn]] void RaiseResourceChanged() {
    throw EclInternetError(clResourceChangedText, clErrorResourceChanged);
}

[[noreturn]] void RaiseWrongRangeAnswer() {
    throw EclInternetError(GetInternetErrorText(ERROR_HTTP_INVALID_SERVER_RESPONSE),
                           static_cast<int32_t>(ERROR_HTTP_INVALID_SERVER_RESPONSE));
}

}  // namespace

bool ParseContentRange(const std::string& AValue, TclContentRange& ARange) {
    const std::string text = LowerCase(TrimBlanks(AValue));
    if (text.rfind("bytes", 0) != 0) return false;
    size_t i = 5;
    while (i < text.size() && (text[i] == ' ' || text[i] == '=')) ++i;
    TclContentRange range;
    if (!ReadNumber(text, i, range.First) || i >= text.size() || text[i] != '-') return false;
    ++i;
    if (!ReadNumber(text, i, range.Last) || range.Last < range.First) return false;
    if (i < text.size() && text[i] == '/') {
        ++i;
        if (i < text.size() && text[i] == '*')
            ++i;
        else if (!ReadNumber(text, i, range.Total) || range.Total <= range.Last)
            return false;
    }
    if (i != text.size()) return false;
    ARange = range;
    return true;
}

TclDownLoadThreader::TclDownLoadThreader(const std::string& AURL, TStream* ADataStream,
                                         bool AIsGetResourceInfo)
    : TclCustomThreader(AURL, ADataStream), FIsGetResourceInfo(AIsGetResourceInfo) {}

TclDownLoadThreader::~TclDownLoadThreader() = default;

bool TclDownLoadThreader::SegmentComplete() const {
    // A segment saved as complete still has its end compared with the file.
    if (FVerifyLeft > 0) return false;
    return FBytesToProceed == 0 || (FBytesToProceed > 0 && FTotalDownloaded >= FBytesToProceed);
}

void TclDownLoadThreader::ProcessHttp(TclConnectAction* AConnect) {
    RemoveContentHeaders();
    ObtainResourceInfo(AConnect);
    // A retry after the last block of the segment was already written has nothing to ask for.
    if (FIsGetResourceInfo || SegmentComplete() || Terminated()) return;
    TclHttpOpenRequestAction* request = TakeKeptAction<TclHttpOpenRequestAction>();
    try {
        if (request == nullptr) {
            request = new TclHttpOpenRequestAction(
                Connection(), AConnect->Internet(), AConnect->hResource(), "GET",
                Parser().Urlpath() + Parser().Extra(), "", "", nullptr, GetRequestFlags());
            request->FireAction(AdjustTimeOut(FSettings.TimeOut));
        }
        while (!Terminated()) {
            AddRequestHeaders(request);
            AddRangeHeader(request);
            SendRequest(request);
            if (Terminated()) break;
            const bool bodyFromFirstByte = CheckRangeResponse(request);
            if (FSettings.DoNotGetResourceInfo) {
                ReadResponseInfo(request);
                ReadResponseExtraInfo(request);
                Synchronize([this] { DoGetResourceInfo(); });
            }
            // Progress is bytes written or compared.
            const int64_t before = FTotalDownloaded - FVerifyLeft;
            ReadResourceData(request, bodyFromFirstByte);
            if (!ContinueAfterShortAnswer(before)) break;
        }
    } catch (...) {
        ReleaseAction(request);
        throw;
    }
    ReleaseAction(request);
}

void TclDownLoadThreader::ProcessFtp(TclConnectAction* AConnect) {
    // An FTP transfer starts at the first byte and reads past the saved part: nothing to compare.
    FVerifyLeft = 0;
    ObtainResourceInfo(AConnect);
    if (FIsGetResourceInfo || SegmentComplete() || Terminated()) return;
    TclFtpOpenFileAction* file = TakeKeptAction<TclFtpOpenFileAction>();
    try {
        if (file == nullptr) {
            file = new TclFtpOpenFileAction(Connection(), AConnect->Internet(),
                                            AConnect->hResource(), Parser().Urlpath(), GENERIC_READ,
                                            FTP_TRANSFER_TYPE_BINARY);
            file->FireAction(AdjustTimeOut(FSettings.TimeOut));
        }
        if (!Terminated()) {
            ReadResourceData(file, true);
            FAnswerEnd = -1;
            ContinueAfterShortAnswer(FTotalDownloaded);
        }
    } catch (...) {
        ReleaseAction(file);
        throw;
    }
    ReleaseAction(file);
}

void TclDownLoadThreader::RemoveContentHeaders() {
    for (size_t i = FSettings.RequestHeader.size(); i-- > 0;) {
        if (LowerCase(FSettings.RequestHeader[i]).find("content-") != std::string::npos)
            FSettings.RequestHeader.erase(FSettings.RequestHeader.begin() +
                                          static_cast<std::ptrdiff_t>(i));
    }
}

void TclDownLoadThreader::AddRangeHeader(TclHttpOpenRequestAction* ARequest) {
    std::string header;
    if (FBytesToProceed >= 0) {
        // The bytes still to be compared with the file come first.
        FRangeStart = FResourcePos - FVerifyLeft;
        header = "Range: bytes=" + std::to_string(FRangeStart) + "-" +
                 std::to_string(FResourcePos + (FBytesToProceed - FTotalDownloaded) - 1);
    } else if (FTempErrorCode != static_cast<int32_t>(ERROR_HTTP_INVALID_SERVER_RESPONSE)) {
        FRangeStart = 0;
        header = "Range: bytes=0-";
    } else {
        // The server could not answer a range: ask for the plain resource.
        FRangeStart = -1;
        header = "Range:";
    }
    // The facts of a run that skips them come from this very answer: nothing to compare yet.
    const TclResourceInfo* facts = FSettings.DoNotGetResourceInfo ? nullptr : ResourceInfo();
    const std::string ifRange = FRangeStart >= 0 && facts != nullptr
                                    ? IfRangeValue(facts->ETag(), facts->LastModified())
                                    : std::string();
    // Replaced, not only added when new: a kept request sent again must ask for this segment's
    // range, not for the one it carried before (and an empty value removes it).
    for (const std::string& line : {header, "If-Range:" + (ifRange.empty() ? "" : " " + ifRange)}) {
        const std::string ansi = StringToAnsi(line);
        clWinInet::HttpAddRequestHeadersA(ARequest->hResource(), ansi.c_str(),
                                          static_cast<DWORD>(ansi.size()),
                                          HTTP_ADDREQ_FLAG_REPLACE | HTTP_ADDREQ_FLAG_ADD);
    }
}

bool TclDownLoadThreader::CheckRangeResponse(TclHttpOpenRequestAction* ARequest) {
    // Bytes must never land at a position they do not belong to, nor come from another version
    // of the resource than the bytes beside them. A server that ignores the range (200 with the
    // whole body) is only acceptable when the body starts where the segment starts, or, for a
    // resource known to be served without ranges, when the bytes before the segment's next one
    // are read past.
    FAnswerEnd = -1;
    const int32_t status = ResponseStatusCode();
    TclContentRange range;
    if (status == 206 && !ParseContentRange(AnswerText(ARequest, HTTP_QUERY_CONTENT_RANGE), range))
        RaiseWrongRangeAnswer();
    CheckVersion(ARequest, range, status == 206);
    // A part that nobody asked for cannot be placed.
    if (FRangeStart < 0) {
        if (status == 206) RaiseWrongRangeAnswer();
        return false;
    }
    if (status == 206) {
        if (range.First != FRangeStart) RaiseWrongRangeAnswer();
        FAnswerEnd = range.Last + 1;
        return false;
    }
    if (FRangeStart > 0) {
        // Without this, an attempt interrupted half-way could never be continued: every retry
        // would ask for the rest and get the whole resource again.
        if (status == 200 && ResourceInfo() != nullptr && !ResourceInfo()->AllowsRandomAccess())
            return true;
        // The same version, whole, for a range: the server does not serve the ranges it
        // announced. The item falls back to one stream; no retry would change the answer.
        if (status == 200) throw EclInternetError(clRangesNotServedText, clErrorRangesNotServed);
        RaiseWrongRangeAnswer();
    }
    return false;
}

void TclDownLoadThreader::CheckVersion(TclHttpOpenRequestAction* ARequest,
                                       const TclContentRange& ARange, bool AIsPart) {
    const TclResourceInfo* facts = FSettings.DoNotGetResourceInfo ? nullptr : ResourceInfo();
    if (facts == nullptr) return;
    if (!SameValidators(facts->ETag(), facts->LastModified(), AnswerText(ARequest, HTTP_QUERY_ETAG),
                        AnswerText(ARequest, HTTP_QUERY_LAST_MODIFIED)))
        RaiseResourceChanged();
    const int64_t size = facts->Size();
    if (size <= 0) return;
    if (AIsPart) {
        if (ARange.Total >= 0 && ARange.Total != size) RaiseResourceChanged();
        return;
    }
    uint64_t length = 0;
    if (ResponseStatusCode() == 200 && QueryContentLength(ARequest->hResource(), length) &&
        static_cast<int64_t>(length) != size)
        RaiseResourceChanged();
}

bool TclDownLoadThreader::ContinueAfterShortAnswer(int64_t ABytesBefore) {
    if (FBytesToProceed < 0 || SegmentComplete() || Terminated()) return false;
    // A part cut short by the server, read to its announced end: the rest is asked for again.
    if (FAnswerEnd > 0 && FResourcePos - FVerifyLeft == FAnswerEnd &&
        FTotalDownloaded - FVerifyLeft > ABytesBefore)
        return true;
    // Whatever else made the body end early, the segment is not done: never a success.
    throw EclInternetError(GetInternetErrorText(ERROR_INTERNET_CONNECTION_RESET),
                           static_cast<int32_t>(ERROR_INTERNET_CONNECTION_RESET));
}

void TclDownLoadThreader::ReadResourceData(TclInternetResourceAction* AResource,
                                           bool ABodyFromFirstByte) {
    if (FBytesToProceed < 0) {
        // The whole resource comes again from its first byte: the positions start over with it,
        // so that what is reported is what is written.
        FResourcePos = 0;
        FTotalDownloaded = 0;
    }
    int64_t skip = ABodyFromFirstByte ? FResourcePos : 0;
    // A body from the first byte is read past instead: nothing of it is compared.
    if (ABodyFromFirstByte) FVerifyLeft = 0;
    // From here on the owner may move the segment's end, but never before what is written.
    if (FBytesToProceed >= 0) {
        LockData();
        FWrittenTo.store(FResourcePos);
        ApplyMovedEnd();
        UnlockData();
    }
    const DWORD batch = static_cast<DWORD>(FSettings.BatchSize);
    FDataProceed.reset(new char[batch + 1]);
    FDataProceedSize = 0;
    try {
        TclInternetReadFileAction read(Connection(), AResource->Internet(), AResource->hResource(),
                                       FDataProceed.get());
        for (;;) {
            // A segment whose end was moved to what is already written asks for nothing more
            // (a segment that ends as planned reads on to the end of the answer, as ever).
            if (skip == 0 && FVerifyLeft == 0 && FBytesToProceed >= 0 && FMovedEnd.load() >= 0) {
                LockData();
                ApplyMovedEnd();
                UnlockData();
                if (FTotalDownloaded >= FBytesToProceed) break;
            }
            DWORD toRead = batch;
            if (skip > 0)
                toRead = static_cast<DWORD>(std::min<int64_t>(batch, skip));
            else if (FVerifyLeft > 0)
                toRead = static_cast<DWORD>(std::min<int64_t>(batch, FVerifyLeft));
            else if (FBytesToProceed >= 0 && FBytesToProceed - FTotalDownloaded < batch)
                toRead = static_cast<DWORD>(FBytesToProceed - FTotalDownloaded);
            read.SetdwNumberOfBytesToRead(toRead);
            read.FireAction(AdjustTimeOut(FSettings.TimeOut));
            FDataProceedSize = static_cast<int32_t>(read.lpdwNumberOfBytesRead());
            // Handlers may read the block as text: a zero follows it. Only that byte is set,
            // not the whole buffer, which would cost a pass over up to 16 MiB per block.
            FDataProceed[FDataProceedSize] = 0;
            if (FDataProceedSize == 0) break;
            if (skip > 0) {
                skip -= FDataProceedSize;
                if (Terminated()) break;
                continue;
            }
            if (FVerifyLeft > 0) {
                CompareWithFile(FResourcePos - FVerifyLeft);
                FVerifyLeft -= FDataProceedSize;
                if (Terminated()) break;
                continue;
            }
            LockData();
            try {
                // The end may have moved while the block arrived: what lies beyond it is
                // another worker's to write.
                ApplyMovedEnd();
                if (FBytesToProceed >= 0)
                    FDataProceedSize = static_cast<int32_t>(std::clamp<int64_t>(
                        FBytesToProceed - FTotalDownloaded, 0, FDataProceedSize));
                if (FDataStream != nullptr && FDataProceedSize > 0) {
                    FDataStream->SetPosition(FResourcePos);
                    FDataStream->WriteBuffer(FDataProceed.get(), FDataProceedSize);
                }
                FTotalDownloaded += FDataProceedSize;
                FResourcePos += FDataProceedSize;
                if (FBytesToProceed >= 0) FWrittenTo.store(FResourcePos);
            } catch (...) {
                UnlockData();
                throw;
            }
            UnlockData();
            if (FDataProceedSize == 0) break;
            FDataProceed[FDataProceedSize] = 0;
            Synchronize([this] { DoDataItemProceed(); });
            if (Terminated()) break;
        }
    } catch (...) {
        FDataProceed.reset();
        throw;
    }
    FDataProceed.reset();
}

bool TclDownLoadThreader::EndAt(int64_t APosition) {
    LockData();
    const int64_t written = FWrittenTo.load();
    const int64_t moved = FMovedEnd.load();
    const bool accepted = written >= 0 && APosition >= written && (moved < 0 || APosition < moved);
    if (accepted) FMovedEnd.store(APosition);
    UnlockData();
    return accepted;
}

int64_t TclDownLoadThreader::EndWhereWritten() {
    LockData();
    const int64_t written = FWrittenTo.load();
    if (written >= 0) FMovedEnd.store(written);
    UnlockData();
    return written;
}

void TclDownLoadThreader::ApplyMovedEnd() {
    const int64_t end = FMovedEnd.load();
    if (end < 0 || FBytesToProceed < 0) return;
    // Where this worker's part began: the segment's bytes before it were there already.
    const int64_t start = FResourcePos - FTotalDownloaded;
    FBytesToProceed = std::min(FBytesToProceed, std::max(end - start, FTotalDownloaded));
}

void TclDownLoadThreader::CompareWithFile(int64_t APosition) {
    if (FDataStream == nullptr) return;
    std::string saved(static_cast<size_t>(FDataProceedSize), '\0');
    int32_t got = 0;
    LockData();
    try {
        FDataStream->SetPosition(APosition);
        got = FDataStream->Read(saved.data(), FDataProceedSize);
    } catch (...) {
        UnlockData();
        throw;
    }
    UnlockData();
    if (got != FDataProceedSize || std::memcmp(saved.data(), FDataProceed.get(), saved.size()) != 0)
        throw EclInternetError(clLocalFileDiffersText, clErrorLocalFileDiffers);
}

void TclDownLoadThreader::DoDataItemProceed() {
    if (FOnDataItemProceed)
        FOnDataItemProceed(this, ResourceInfo(), FResourcePos, FDataProceed.get(),
                           FDataProceedSize);
}
