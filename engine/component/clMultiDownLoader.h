// The item that downloads one remote resource into a local file (or into a stream of the
// owner's). A run has two phases: one worker learns the facts about the resource; then the item
// opens or continues the local file at its full size, plans the segments (or keeps a restored
// plan that still fits) and starts one worker per segment, all writing into the one file under
// the item's lock. At the end a gzip transfer is decoded and the file gets the resource's time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/component/clMultiDC.h"
#include "platform/Sync.h"

class TclDownLoadItem : public TclInternetItem {
  public:
    TclDownLoadItem();
    ~TclDownLoadItem() override;

    void Assign(const TPersistent* Source) override;

    bool AllowCompression() const { return FAllowCompression; }
    void SetAllowCompression(bool Value) { FAllowCompression = Value; }
    // The text preview of the last download: its first bytes, split into lines.
    const std::vector<std::string>& Preview() const { return FPreview; }
    int32_t NestLevel() const { return FNestLevel; }

    void SetURL(const std::string& Value) override;

    // The name taken from a Content-Disposition header: only a plain file name is accepted (the
    // last path component, not empty, not "." or "..", without control characters), so that a
    // server can never place a file outside the local folder. Empty when none is acceptable.
    static std::string SafeDispositionFileName(const std::string& AContentDisposition);
    // The value of key (given in lower case, with its "=") in a header text; see the algorithm.
    static std::string ExtractHeaderParameter(const std::string& AText, const std::string& AKey);
    // True when a restored plan fits a resource of AResourceSize bytes: its segments run from 0
    // to the end without gap or overlap, each one's progress lies within it, and the list's own
    // ResourceSize is that size.
    static bool IsPlanValid(const TclResourceStateList& AState, int64_t AResourceSize);

    void Stop() override;

  protected:
    bool CanProcess() override;
    void ThreaderTerminated(TclCustomThreader* AThreader) override;
    bool CanTakeOverSegments() const override { return FRestart == TclRestart::None; }
    void InitThreader(TclCustomThreader* AThreader) override;
    TStream* OpenDataStream() override;
    TclCustomThreader* CreateThreader(TStream* ADataStream, bool AIsGetResourceInfo) override;
    void StartProcess(bool AIsGetResourceInfo) override;
    void ProcessCompleted(TclCustomThreader* AThreader) override;
    void SetLastStatus(TclProcessStatus AStatus) override;
    void ApplyResourceInfo(TclResourceInfo* AResourceInfo) override;
    void Commit() override;

    virtual void DoDataTextProceed(const std::vector<std::string>& AText) = 0;
    virtual bool GetCorrectResourceTime() = 0;
    virtual int32_t GetPreviewCharCount() = 0;
    virtual std::string GetLocalFolder() = 0;
    virtual void BuildPreview();

    int64_t GetResourceSize() const;
    bool IsCompressed() const;
    bool CanDownload();
    bool CanResume();

  private:
    // Why the run starts over from fresh facts once its workers have stopped.
    enum class TclRestart { None, ResourceChanged, OneStream };

    void StartSegmentWorkers(const TclUrlParser& AParser);
    void RestartFromFacts();
    int64_t GetDownloadThreadCount() const;
    void ReportLocalError(const std::string& AMessage);

    std::unique_ptr<TCriticalSection> FDataAccessor;
    std::vector<std::string> FPreview;
    bool FIsDownloadMode = false;
    bool FIsDownloadProceed = false;
    // True while the end of a run that downloaded is committed: only then is the file decoded
    // and given its time (a facts-only run leaves the local file alone).
    bool FIsCommitDownload = false;
    bool FAllowCompression = true;
    std::string FCompressedFile;
    int32_t FNestLevel = 0;
    TclRestart FRestart = TclRestart::None;
    // Per run: a resource that changes a second time ends the run failed; a server found not
    // to serve ranges gets one stream from then on.
    bool FRestartedForChange = false;
    bool FOneStream = false;
};

// Sets the creation, access and change times of AFileName to ADate (a local date-time; 0 is
// midnight at the start of 30 December 1899). A file that cannot be opened is left alone.
void SetFileTimes(const std::string& AFileName, TDateTime ADate);
