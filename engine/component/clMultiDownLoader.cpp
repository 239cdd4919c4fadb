#include "engine/component/clMultiDownLoader.h"

#include <algorithm>

#include "engine/component/clGzipDecoder.h"
#include "engine/component/clHttpRequest.h"
#include "engine/inet/clUriUtils.h"
#include "platform/AnsiText.h"
#include "platform/FileUtils.h"
#include "platform/Performance.h"
#include "platform/SysFile.h"
#include "platform/TextUtils.h"

namespace {

// How much of a resumed segment's saved part is fetched again and compared with the file.
constexpr int64_t ResumeOverlap = 16 * 1024;

// An exclusive advisory lock on a file, held for as long as the object lives, so that two
// downloads into one file fail clearly instead of interleaving their writes. Taken before the
// file is created or emptied, so a second download cannot even truncate the first one's data.
class TclFileLock {
  public:
    explicit TclFileLock(const std::string& AFileName)
        : FFile(AFileName, TSysFile::TAccess::ReadWrite, TSysFile::TDisposition::OpenAlways) {
        if (!FFile.IsOpen()) return;  // the open of the stream reports why
        const TSysFile::TLockResult locked = FFile.TryLockExclusive();
        if (locked == TSysFile::TLockResult::Locked) return;
        FFile.Close();
        if (locked == TSysFile::TLockResult::Busy)
            throw Exception("The file \"" + AFileName + "\" is in use by another download");
    }
    TclFileLock(const TclFileLock&) = delete;
    TclFileLock& operator=(const TclFileLock&) = delete;

  private:
    TSysFile FFile;
};

// The local file of a run, locked for the run's exclusive use. The lock is a base so that it is
// taken before the file is opened (and perhaps emptied) and let go only after it is closed.
class TclLockedFileStream : private TclFileLock, public TFileStream {
  public:
    TclLockedFileStream(const std::string& AFileName, uint16_t AMode)
        : TclFileLock(AFileName), TFileStream(AFileName, AMode) {}
};

std::string Trim(const std::string& AText) {
    const size_t first = AText.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const size_t last = AText.find_last_not_of(" \t\r\n");
    return AText.substr(first, last - first + 1);
}

std::string Utf8Of(char16_t ACode) {
    std::string result;
    if (ACode < 0x80) {
        result += static_cast<char>(ACode);
    } else if (ACode < 0x800) {
        result += static_cast<char>(0xC0 | (ACode >> 6));
        result += static_cast<char>(0x80 | (ACode & 0x3F));
    } else {
        result += static_cast<char>(0xE0 | (ACode >> 12));
        result += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
        result += static_cast<char>(0x80 | (ACode & 0x3F));
    }
    return result;
}

// Data bytes as preview text: printable bytes and line breaks stay (the single-byte code page
// is the program's own UTF-8 here), every other byte becomes the default character.
std::string StreamToPreviewText(const std::string& AData, char16_t ADefaultChar) {
    const std::string defaultChar = Utf8Of(ADefaultChar);
    std::string text;
    text.reserve(AData.size());
    for (const char c : AData) {
        const auto code = static_cast<unsigned char>(c);
        if (code == 9 || code == 10 || code == 13 || code >= 32)
            text += c;
        else
            text += defaultChar;
    }
    return AnsiToString(text);
}

// Lines of a text broken at CR LF, CR or LF; a final line break adds no empty line.
std::vector<std::string> SplitLines(const std::string& AText) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < AText.size(); ++i) {
        if (AText[i] != '\r' && AText[i] != '\n') continue;
        lines.push_back(AText.substr(start, i - start));
        if (AText[i] == '\r' && i + 1 < AText.size() && AText[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < AText.size()) lines.push_back(AText.substr(start));
    return lines;
}

}  // namespace

void SetFileTimes(const std::string& AFileName, TDateTime ADate) {
    TSysFile file(AFileName, TSysFile::TAccess::Write, TSysFile::TDisposition::OpenAlways);
    if (file.IsOpen()) file.SetTimes(ADate);
}

// ---------------------------------------------------------------------------------------------

TclDownLoadItem::TclDownLoadItem() : FDataAccessor(std::make_unique<TCriticalSection>()) {
    SetThreadCount(5);
}

TclDownLoadItem::~TclDownLoadItem() = default;

void TclDownLoadItem::Assign(const TPersistent* Source) {
    if (const auto* source = dynamic_cast<const TclDownLoadItem*>(Source))
        FAllowCompression = source->FAllowCompression;
    TclInternetItem::Assign(Source);
}

int64_t TclDownLoadItem::GetResourceSize() const {
    return ResourceInfo() != nullptr ? ResourceInfo()->Size() : 0;
}

bool TclDownLoadItem::IsCompressed() const {
    return !Control()->DoNotGetResourceInfo() && FAllowCompression && ResourceInfo() != nullptr &&
           ResourceInfo()->Compressed();
}

bool TclDownLoadItem::CanProcess() {
    if (!TclInternetItem::CanProcess()) return false;
    const int64_t size = GetResourceSize();
    if (size <= 0) return true;
    const int64_t minSize = Control()->MinResourceSize();
    const int64_t maxSize = Control()->MaxResourceSize();
    return (minSize == 0 || size >= minSize) && (maxSize == 0 || size <= maxSize);
}

bool TclDownLoadItem::CanDownload() {
    const TclProcessStatus status = ResourceState().LastStatus();
    return status != psFailed && status != psTerminated && CanProcess();
}

TclCustomThreader* TclDownLoadItem::CreateThreader(TStream* ADataStream, bool AIsGetResourceInfo) {
    std::string url = URL();
    if (UseHttpRequest() && HttpRequest() != nullptr)
        url += "?" + Trim(HttpRequest()->RequestText());
    return new TclDownLoadThreader(url, ADataStream, AIsGetResourceInfo);
}

void TclDownLoadItem::InitThreader(TclCustomThreader* AThreader) {
    TclInternetItem::InitThreader(AThreader);
    AThreader->SetDataAccessor(FDataAccessor.get());
    AThreader->SetAllowCompression(FAllowCompression);
}

void TclDownLoadItem::StartProcess(bool AIsGetResourceInfo) {
    FIsDownloadMode = !AIsGetResourceInfo;
    FIsDownloadProceed = false;
    FCompressedFile.clear();
    FRestart = TclRestart::None;
    FRestartedForChange = false;
    FOneStream = false;
    FSegmentRedone = false;
    FResumedPlan = false;
    FLastCheckpoint = 0;
    FCheckpointBytes = 0;
    FStopRequested = false;
    FPaces.clear();
    FRetired.clear();
    FLastBalance = 0;
    FTypicalSpeed = 0;
    FFinishedSpeeds.clear();
    TclInternetItem::StartProcess(true);
}

void TclDownLoadItem::Stop() {
    // The owner's stop wins over a restart on its way, and no waiting segment starts any more.
    FRestart = TclRestart::None;
    FStopRequested = true;
    TclInternetItem::Stop();
}

void TclDownLoadItem::SetLastStatus(TclProcessStatus AStatus) {
    // The segments that stop for a restart do not end the run.
    if (FRestart != TclRestart::None && AStatus != psUnknown) AStatus = psProcess;
    if (FIsDownloadMode && AStatus != psUnknown && AStatus != psProcess && AStatus != psTerminated)
        AStatus = psProcess;
    TclInternetItem::SetLastStatus(AStatus);
}

void TclDownLoadItem::ThreaderTerminated(TclCustomThreader* AThreader) {
    if (FIsDownloadProceed && FRestart == TclRestart::None && AThreader->Status() == psFailed) {
        const int32_t code = AThreader->LastErrorCode();
        TclResourceStateItem* segment = FindStateItem(AThreader);
        // A saved part that does not match: the first such segment starts over on its own; a
        // second one means the file cannot be trusted, and all of it is fetched again.
        if (code == clErrorLocalFileDiffers && !FSegmentRedone && segment != nullptr) {
            FSegmentRedone = true;
            segment->SetBytesProceed(0);
            TclCustomThreader* replacement = CreateThreaderFor(segment, false);
            replacement->SetResourceInfo(ResourceInfo());
            replacement->SetURLParser(*AThreader->URLParser());
            replacement->Perform();
        } else if (code == clErrorLocalFileDiffers) {
            FRestart = TclRestart::WholeFile;
        }
        // A shorter resource answers a planned range with 416: it changed as well.
        if ((code == clErrorResourceChanged || code == 416) && !FRestartedForChange)
            FRestart = TclRestart::ResourceChanged;
        else if (code == clErrorRangesNotServed && !FOneStream)
            FRestart = TclRestart::OneStream;
        // The other segments' bytes belong to a plan that is given up: no use fetching more.
        if (FRestart != TclRestart::None) StopWorkers();
    }
    // Before the worker leaves the list, so that the run does not look finished meanwhile.
    if (FIsDownloadProceed && FindStateItem(AThreader) != nullptr) {
        NoteFinished(AThreader);
        FillSlots(AThreader);
    }
    FPaces.erase(AThreader);
    FRetired.erase(AThreader);
    TclInternetItem::ThreaderTerminated(AThreader);
}

void TclDownLoadItem::RestartFromFacts() {
    // Never a file of two versions: the plan and its progress go, so that every byte is
    // fetched again from the version the new facts describe.
    if (FRestart == TclRestart::ResourceChanged) FRestartedForChange = true;
    if (FRestart == TclRestart::OneStream) FOneStream = true;
    FResumedPlan = false;
    FRestart = TclRestart::None;
    FIsDownloadMode = true;
    FIsDownloadProceed = false;
    FLastCheckpoint = 0;
    FCheckpointBytes = 0;
    FPaces.clear();
    FRetired.clear();
    ClearResourceState();
    ResourceState().InitStatistic();
    CreateThreaderFor(nullptr, true)->Perform();
}

void TclDownLoadItem::ApplyResourceInfo(TclResourceInfo* AResourceInfo) {
    TclInternetItem::ApplyResourceInfo(AResourceInfo);
    if (AResourceInfo == nullptr || Control()->DoNotGetResourceInfo()) return;
    // A plan cannot be continued against a resource that is not served in ranges.
    if (!ResourceInfo()->AllowsRandomAccess()) ClearResourceState();
    const std::string name = SafeDispositionFileName(ResourceInfo()->ContentDisposition());
    const std::string folder = GetLocalFolder();
    if (LocalFile().empty() && !name.empty() && !folder.empty())
        SetLocalFile(WithTrailingPathDelimiter(folder) + name);
}

std::string TclDownLoadItem::ExtractHeaderParameter(const std::string& AText,
                                                    const std::string& AKey) {
    const std::string lower = LowerCase(AText);
    const size_t found = lower.find(AKey);
    if (found == std::string::npos) return {};
    const std::string rest = AText.substr(found + AKey.size(), 1000);
    char quote = 0;
    bool quoted = false;
    size_t end = rest.size();
    for (size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '"' || c == '\'') {
            if (quote == 0) quote = c;
            if (c == quote) quoted = !quoted;
        } else if (!quoted && (c == ',' || c == ';')) {
            end = i;
            break;
        }
    }
    std::string value = rest.substr(0, end);
    const size_t first = value.find_first_not_of(' ');
    value = first == std::string::npos ? std::string() : value.substr(first);
    value.erase(value.find_last_not_of(' ') + 1);
    const auto isQuote = [](char c) { return c == '"' || c == '\''; };
    if (value.size() >= 2 && isQuote(value.front()) && isQuote(value.back()))
        value = value.substr(1, value.size() - 2);
    return value;
}

std::string TclDownLoadItem::SafeDispositionFileName(const std::string& AContentDisposition) {
    std::string name = ExtractHeaderParameter(AContentDisposition, "filename=");
    // Only the last path component counts, whichever delimiter the server used.
    const size_t delimiter = name.find_last_of("/\\");
    if (delimiter != std::string::npos) name = name.substr(delimiter + 1);
    if (name.empty() || name == "." || name == "..") return {};
    for (const char c : name) {
        const auto code = static_cast<unsigned char>(c);
        if (code < 32 || code == 127) return {};
    }
    return name;
}

bool TclDownLoadItem::IsPlanValid(const TclResourceStateList& AState, int64_t AResourceSize) {
    if (AState.ResourceSize() != AResourceSize) return false;
    std::vector<TclResumeSegment> segments;
    for (int i = 0; i < AState.Count(); ++i) {
        const TclResourceStateItem* item = AState.Items(i);
        segments.push_back({item->ResourcePos(), item->BytesToProceed(), item->BytesProceed()});
    }
    return IsResumePlanValid(AResourceSize, segments);
}

bool TclDownLoadItem::CanResume() {
    // A compressed transfer is written to the "~" file and decoded at the end: it starts over.
    if (ResourceState().Count() == 0 || IsCompressed()) return false;
    // A plan that does not tile the resource would leave bytes that were never fetched.
    if (!IsPlanValid(ResourceState(), GetResourceSize())) return false;
    // Bytes of another version of the resource must not be completed with this one's.
    if (ResourceInfo() == nullptr ||
        !SameValidators(ResourceState().ETag(), ResourceState().LastModified(),
                        ResourceInfo()->ETag(), ResourceInfo()->LastModified()))
        return false;
    try {
        TFileStream file(LocalFile(), fmOpenRead);
        return GetResourceSize() <= 0 || file.Size() == GetResourceSize();
    } catch (const Exception&) {
        return false;
    }
}

TStream* TclDownLoadItem::OpenDataStream() {
    if (DataStream() == nullptr && !LocalFile().empty()) {
        try {
            const std::string folder = ExtractFileDir(LocalFile());
            if (!folder.empty()) ForceDirectories(folder);
        } catch (const Exception&) {
            // The open below reports the reason.
        }
        FCompressedFile = LocalFile() + (IsCompressed() ? "~" : "");
        // The side file of a compressed transfer is a name this download makes up: whatever
        // else is found there (a link, a folder, a device) is not ours to write through.
        if (IsCompressed() && IsOtherThanPlainFile(FCompressedFile))
            throw Exception("\"" + FCompressedFile +
                            "\" is not a plain file; the download does not write through it");
        // The lock comes first: while another download holds the file, neither the file nor the
        // plan of this one is touched.
        auto lock = std::make_unique<TclFileLock>(FCompressedFile);
        const bool resume = CanResume();
        FResumedPlan = resume;
        if (!resume) ClearResourceState();
        lock.reset();
        AdoptDataStream(std::make_unique<TclLockedFileStream>(FCompressedFile,
                                                              resume ? fmOpenReadWrite : fmCreate));
    }
    if (DataStream() == nullptr) AdoptDataStream(std::make_unique<TMemoryStream>());
    return DataStream();
}

int64_t TclDownLoadItem::GetDownloadThreadCount() const {
    const int64_t size = GetResourceSize();
    if (size <= 0 || ResourceInfo() == nullptr || !ResourceInfo()->AllowsRandomAccess() ||
        UsesSharedConnection() || FOneStream)
        return 1;
    int64_t count = size / Control()->BatchSize();
    count = std::min<int64_t>(count, ThreadCount());
    return std::max<int64_t>(count, 1);
}

void TclDownLoadItem::StartSegmentWorkers(const TclUrlParser& AParser) {
    TStream* stream = OpenDataStream();
    const int64_t size = GetResourceSize();
    // A plan that does not fit the resource (also one handed over with the owner's own stream)
    // is replaced by a fresh one.
    if (ResourceState().Count() > 0 && !IsPlanValid(ResourceState(), size)) ClearResourceState();
    if (stream != nullptr) stream->SetSize(size);
    const TclProcessStatus status = ResourceState().LastStatus();
    ResourceState().Init(GetDownloadThreadCount(), size);
    if (ResourceInfo() != nullptr) {
        ResourceState().SetETag(ResourceInfo()->ETag());
        ResourceState().SetLastModified(ResourceInfo()->LastModified());
    }
    ResourceState().UpdateStatus(nullptr, status);
    FSegmentParser.Assign(AParser);
    // A plan that adapted in an earlier run may hold more segments than there are workers: the
    // others wait for a free worker.
    const int count = std::min(ResourceState().Count(), std::max(ThreadCount(), 1));
    for (int i = 0; i < count; ++i) StartSegment(ResourceState().Items(i), FResumedPlan);
}

void TclDownLoadItem::StartSegment(TclResourceStateItem* ASegment, bool AVerifySaved) {
    TclCustomThreader* worker = CreateThreaderFor(ASegment, false);
    // A saved part is trusted only once its end matches what the server sends for it.
    if (AVerifySaved)
        static_cast<TclDownLoadThreader*>(worker)->SetVerifyBytes(
            std::min(ResumeOverlap, ASegment->BytesProceed()));
    worker->SetResourceInfo(ResourceInfo());
    worker->SetURLParser(FSegmentParser);
    // A segment that has just begun may be cut too: more workers than one may be free at once.
    static_cast<TclDownLoadThreader*>(worker)->AllowEndMoves();
    worker->Perform();
}

void TclDownLoadItem::ReportLocalError(const std::string& AMessage) {
    Errors().AddError(AMessage, 0);
    Control()->DoError(this, AMessage, 0);
}

void TclDownLoadItem::ProcessCompleted(TclCustomThreader* AThreader) {
    if (FRestart != TclRestart::None) {
        RestartFromFacts();
        return;
    }
    if (FIsDownloadMode && CanDownload()) {
        FIsDownloadMode = false;
        FIsDownloadProceed = true;
        try {
            StartSegmentWorkers(*AThreader->URLParser());
        } catch (const std::exception& e) {
            ReportLocalError(e.what());
            if (IsBusy()) {
                // Some workers were started before the failure: they are stopped, and their
                // ends complete the run.
                Stop();
                return;
            }
            ResourceState().UpdateStatus(nullptr, psFailed);
            SetLastStatus(ResourceState().LastStatus());
            TclInternetItem::ProcessCompleted(AThreader);
        }
        return;
    }
    if (FIsDownloadProceed) {
        FIsDownloadProceed = false;
        FIsCommitDownload = true;
        BuildPreview();
    }
    try {
        TclInternetItem::ProcessCompleted(AThreader);
    } catch (...) {
        FIsCommitDownload = false;
        throw;
    }
    FIsCommitDownload = false;
}

void TclDownLoadItem::BuildPreview() {
    FPreview.clear();
    TStream* stream = DataStream();
    if (stream != nullptr) {
        const int64_t size = stream->Size();
        const int32_t limit = GetPreviewCharCount();
        const int64_t count = limit > 0 && limit < size ? limit : size;
        std::string data(static_cast<size_t>(std::max<int64_t>(count, 0)), '\0');
        const int64_t position = stream->Position();
        stream->SetPosition(0);
        size_t done = 0;
        while (done < data.size()) {
            const int32_t chunk =
                static_cast<int32_t>(std::min<size_t>(data.size() - done, 1 << 20));
            const int32_t got = stream->Read(data.data() + done, chunk);
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        data.resize(done);
        stream->SetPosition(position);
        FPreview = SplitLines(StreamToPreviewText(data, Control()->DefaultChar()));
    }
    DoDataTextProceed(FPreview);
}

void TclDownLoadItem::ResourceStateChanged() {
    // This runs for every block: the cheap tests first, the facts' lock only once one is due.
    if (FResumeFile.empty() || !FIsDownloadProceed || FRestart != TclRestart::None) return;
    int64_t now = 0;
    int64_t frequency = 0;
    if (!QueryPerformanceCounter(&now) || !QueryPerformanceFrequency(&frequency)) return;
    // Ten times a second, or sooner when a hundredth of the resource (at least 16 MiB) has
    // arrived since. Each checkpoint flushes the file first, which slows the writes of the
    // segments while it runs: far more often costs a fast download to disk a tenth of its speed.
    // The writer keeps only the newest state while it flushes, so a slow disk sets its own pace.
    const int64_t bytes = ResourceState().BytesProceed();
    const int64_t enough = std::max<int64_t>(16 << 20, ResourceState().ResourceSize() / 100);
    if (FLastCheckpoint != 0 && now - FLastCheckpoint < frequency / 10 &&
        bytes - FCheckpointBytes < enough)
        return;
    FLastCheckpoint = now;
    FCheckpointBytes = bytes;
    // Checkpoints only while segments write into a file that a later run can continue.
    if (IsCompressed() || LocalFile().empty() || ResourceState().Count() == 0) return;
    if (!FCheckpoints) FCheckpoints = std::make_unique<TclCheckpointWriter>();
    FCheckpoints->Submit(FResumeFile, CaptureState(false));
}

TclResumeState TclDownLoadItem::CaptureState(bool AFileFacts) const {
    return CaptureResumeState(URL(), LocalFile(), ResourceState(), AFileFacts);
}

void TclDownLoadItem::SaveOrDropResumeState() {
    if (FCheckpoints) FCheckpoints->Flush();
    FLastCheckpoint = 0;
    const TclResourceStateList& state = ResourceState();
    const bool complete =
        state.LastStatus() == psSuccess &&
        (state.ResourceSize() <= 0 || state.BytesProceed() == state.ResourceSize());
    if (complete) {
        RemoveFileIfExists(FResumeFile);
        return;
    }
    if (IsCompressed() || state.Count() == 0 || state.ResourceSize() <= 0 ||
        state.BytesProceed() <= 0 || !FileExists(LocalFile())) {
        // Nothing of this run's plan is worth keeping, and an older state no longer describes
        // the file, which this run has started to fill anew.
        RemoveFileIfExists(FResumeFile);
        return;
    }
    try {
        // As with a checkpoint: the bytes first, then the state that counts them. Bytes that
        // cannot be flushed leave the last checkpoint, which counts only flushed ones.
        if (!FlushLocalFile(LocalFile()))
            throw Exception("The downloaded bytes of \"" + LocalFile() +
                            "\" cannot be flushed to the disk; the progress saved before stays");
        WriteResumeState(FResumeFile, CaptureState(true));
    } catch (const std::exception& e) {
        ReportLocalError(e.what());
    }
}

void TclDownLoadItem::Commit() {
    TclInternetItem::Commit();
    CommitDownload();
    if (FIsCommitDownload && !FResumeFile.empty()) SaveOrDropResumeState();
}

void TclDownLoadItem::CommitDownload() {
    if (!FIsCommitDownload || !CanDownload()) return;
    // The success already reported does not hold when the local file could not be finished: the
    // run ends failed, so that an owner who looks at the status never takes a broken file.
    const auto fail = [this](const std::string& AMessage) {
        ReportLocalError(AMessage);
        ResourceState().UpdateStatus(nullptr, psFailed);
        SetLastStatus(ResourceState().LastStatus());
    };
    try {
        if (IsCompressed() && !FCompressedFile.empty() && FileExists(FCompressedFile)) {
            const TclGzipResult result = DecodeGzipFile(FCompressedFile, LocalFile());
            if (result != TclGzipResult::Complete) {
                // The received data stays in the "~" file; the decoded part is not a good file.
                const char* reason = result == TclGzipResult::Truncated ? "ends too early"
                                     : result == TclGzipResult::NotGzip
                                         ? "is not in the gzip format"
                                         : "is damaged";
                fail("The compressed data of \"" + LocalFile() + "\" " + reason);
                return;
            }
            RemoveFileIfExists(FCompressedFile);
        }
        if (GetCorrectResourceTime() && ResourceInfo() != nullptr && FileExists(LocalFile()))
            SetFileTimes(LocalFile(), ResourceInfo()->Date());
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

void TclDownLoadItem::SetURL(const std::string& Value) {
    if (Value == URL()) return;
    TclInternetItem::SetURL(Value);
    if (IsLoading()) return;
    const std::string folder = GetLocalFolder();
    if (folder.empty()) return;
    TclUrlCorrector corrector;
    const std::string file = corrector.GetLocalFileByURL(URL(), folder);
    SetLocalFile(corrector.Extra().empty() ? file : std::string());
}
