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

// The first byte position of a "bytes A-B/L" Content-Range value; false when there is none.
bool ContentRangeStart(const std::string& AValue, int64_t& AStart) {
    const std::string lower = LowerCase(AValue);
    size_t i = lower.find("bytes");
    if (i == std::string::npos) return false;
    i += 5;
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '=')) ++i;
    if (i >= lower.size() || !std::isdigit(static_cast<unsigned char>(lower[i]))) return false;
    int64_t value = 0;
    for (; i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i])); ++i) {
        if (value > (INT64_MAX - 9) / 10) return false;
        value = value * 10 + (lower[i] - '0');
    }
    if (i >= lower.size() || lower[i] != '-') return false;
    AStart = value;
    return true;
}

[[noreturn]] void RaiseWrongRangeAnswer() {
    throw EclInternetError(GetInternetErrorText(ERROR_HTTP_INVALID_SERVER_RESPONSE),
                           static_cast<int32_t>(ERROR_HTTP_INVALID_SERVER_RESPONSE));
}

}  // namespace

TclDownLoadThreader::TclDownLoadThreader(const std::string& AURL, TStream* ADataStream,
                                         bool AIsGetResourceInfo)
    : TclCustomThreader(AURL, ADataStream), FIsGetResourceInfo(AIsGetResourceInfo) {}

TclDownLoadThreader::~TclDownLoadThreader() = default;

bool TclDownLoadThreader::SegmentComplete() const {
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
            request->FireAction(AdjustTimeOut(FTimeOut));
        }
        if (!Terminated()) {
            AddRequestHeaders(request);
            AddRangeHeader(request);
            SendRequest(request);
            if (!Terminated()) {
                const bool bodyFromFirstByte = CheckRangeResponse(request);
                if (FDoNotGetResourceInfo) {
                    ReadResponseInfo(request);
                    ReadResponseExtraInfo(request);
                    Synchronize([this] { DoGetResourceInfo(); });
                }
                ReadResourceData(request, bodyFromFirstByte);
            }
        }
    } catch (...) {
        ReleaseAction(request);
        throw;
    }
    ReleaseAction(request);
}

void TclDownLoadThreader::ProcessFtp(TclConnectAction* AConnect) {
    ObtainResourceInfo(AConnect);
    if (FIsGetResourceInfo || SegmentComplete() || Terminated()) return;
    TclFtpOpenFileAction* file = TakeKeptAction<TclFtpOpenFileAction>();
    try {
        if (file == nullptr) {
            file = new TclFtpOpenFileAction(Connection(), AConnect->Internet(),
                                            AConnect->hResource(), Parser().Urlpath(), GENERIC_READ,
                                            FTP_TRANSFER_TYPE_BINARY);
            file->FireAction(AdjustTimeOut(FTimeOut));
        }
        if (!Terminated()) ReadResourceData(file, true);
    } catch (...) {
        ReleaseAction(file);
        throw;
    }
    ReleaseAction(file);
}

void TclDownLoadThreader::RemoveContentHeaders() {
    for (size_t i = FRequestHeader.size(); i-- > 0;) {
        if (LowerCase(FRequestHeader[i]).find("content-") != std::string::npos)
            FRequestHeader.erase(FRequestHeader.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void TclDownLoadThreader::AddRangeHeader(TclHttpOpenRequestAction* ARequest) {
    std::string header;
    if (FBytesToProceed >= 0) {
        FRangeStart = FResourcePos;
        header = "Range: bytes=" + std::to_string(FResourcePos) + "-" +
                 std::to_string(FResourcePos + (FBytesToProceed - FTotalDownloaded) - 1);
    } else if (FTempErrorCode != static_cast<int32_t>(ERROR_HTTP_INVALID_SERVER_RESPONSE)) {
        FRangeStart = 0;
        header = "Range: bytes=0-";
    } else {
        // The server could not answer a range: ask for the plain resource.
        FRangeStart = -1;
        header = "Range:";
    }
    // Replaced, not only added when new: a kept request sent again must ask for this segment's
    // range, not for the one it carried before (and an empty value removes it).
    const std::string ansi = StringToAnsi(header);
    clWinInet::HttpAddRequestHeadersA(ARequest->hResource(), ansi.c_str(),
                                      static_cast<DWORD>(ansi.size()),
                                      HTTP_ADDREQ_FLAG_REPLACE | HTTP_ADDREQ_FLAG_ADD);
}

bool TclDownLoadThreader::CheckRangeResponse(TclHttpOpenRequestAction* ARequest) {
    // Bytes must never land at a position they do not belong to: a server that ignores the
    // range (200 with the whole body) or answers another one is only acceptable when the body
    // starts where the segment starts, or, for a resource known to be served without ranges,
    // when the bytes before the segment's next one are read past.
    if (FRangeStart < 0) return false;
    const int32_t status = ResponseStatusCode();
    if (status == 206) {
        char buffer[1025] = {};
        DWORD length = 1024;
        DWORD index = 0;
        int64_t start = -1;
        if (!clWinInet::HttpQueryInfoA(ARequest->hResource(), HTTP_QUERY_CONTENT_RANGE, buffer,
                                       &length, &index) ||
            !ContentRangeStart(AnsiToString(buffer), start) || start != FRangeStart)
            RaiseWrongRangeAnswer();
    } else if (FRangeStart > 0) {
        // Without this, an attempt interrupted half-way could never be continued: every retry
        // would ask for the rest and get the whole resource again.
        if (status == 200 && ResourceInfo() != nullptr && !ResourceInfo()->AllowsRandomAccess())
            return true;
        RaiseWrongRangeAnswer();
    }
    return false;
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
    const DWORD batch = static_cast<DWORD>(FBatchSize);
    FDataProceed.reset(new char[batch + 1]);
    FDataProceedSize = 0;
    try {
        TclInternetReadFileAction read(Connection(), AResource->Internet(), AResource->hResource(),
                                       FDataProceed.get());
        for (;;) {
            DWORD toRead = batch;
            if (skip > 0)
                toRead = static_cast<DWORD>(std::min<int64_t>(batch, skip));
            else if (FBytesToProceed >= 0 && FBytesToProceed - FTotalDownloaded < batch)
                toRead = static_cast<DWORD>(FBytesToProceed - FTotalDownloaded);
            read.SetdwNumberOfBytesToRead(toRead);
            read.FireAction(AdjustTimeOut(FTimeOut));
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
            if (FBytesToProceed >= 0 && FTotalDownloaded >= FBytesToProceed) break;
            if (FDataStream != nullptr) {
                LockData();
                try {
                    FDataStream->SetPosition(FResourcePos);
                    FDataStream->WriteBuffer(FDataProceed.get(), FDataProceedSize);
                } catch (...) {
                    UnlockData();
                    throw;
                }
                UnlockData();
            }
            FTotalDownloaded += FDataProceedSize;
            FResourcePos += FDataProceedSize;
            Synchronize([this] { DoDataItemProceed(); });
            if (Terminated()) break;
        }
    } catch (...) {
        FDataProceed.reset();
        throw;
    }
    FDataProceed.reset();
}

void TclDownLoadThreader::DoDataItemProceed() {
    if (FOnDataItemProceed)
        FOnDataItemProceed(this, ResourceInfo(), FResourcePos, FDataProceed.get(),
                           FDataProceedSize);
}
