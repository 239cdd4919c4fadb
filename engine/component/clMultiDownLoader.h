// The item that downloads one remote resource into a local file (or into a stream of the
// owner's). A run has two phases: one worker learns the facts about the resource; then the item
// opens or continues the local file at its full size, plans the segments (or keeps a restored
// plan that still fits) and starts one worker per segment, all writing into the one file under
// the item's lock. At the end a gzip transfer is decoded and the file gets the resource's time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/component/clCheckpointWriter.h"
#include "engine/component/clMultiDC.h"
#include "tarvel/clResumeState.h"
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

    // The file that keeps this download's progress (see clResumeState.h); empty: none. While
    // bytes arrive the state is saved ten times a second; when the run ends it is saved once
    // more, or removed when the file is complete. Loading it is the owner's part.
    const std::string& ResumeFile() const { return FResumeFile; }
    void SetResumeFile(const std::string& Value) { FResumeFile = Value; }

  protected:
    bool CanProcess() override;
    void ThreaderTerminated(TclCustomThreader* AThreader) override;
    bool CanTakeOverSegments() const override { return FRestart == TclRestart::None; }
    void ResourceStateChanged() override;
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
    enum class TclRestart { None, ResourceChanged, OneStream, WholeFile };

    void StartSegmentWorkers(const TclUrlParser& AParser);
    void RestartFromFacts();
    // The state of the run as it stands; AFileFacts when no worker writes any more.
    TclResumeState CaptureState(bool AFileFacts) const;
    // At the end of a run that downloaded: the state goes when the file is complete, else it is
    // saved with the file's facts.
    void SaveOrDropResumeState();
    // Decodes a compressed transfer and gives the file the resource's time.
    void CommitDownload();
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
    std::string FResumeFile;
    std::unique_ptr<TclCheckpointWriter> FCheckpoints;
    int64_t FLastCheckpoint = 0;   // performance-counter time of the last one
    int64_t FCheckpointBytes = 0;  // the bytes it counted
    // Per run: a resource that changes a second time ends the run failed; a server found not
    // to serve ranges gets one stream from then on.
    bool FRestartedForChange = false;
    bool FOneStream = false;
    // The plan of this run was restored from a saved state and continued.
    bool FResumedPlan = false;
    // A segment whose saved part did not match has been fetched again from its start.
    bool FSegmentRedone = false;
};

// Sets the creation, access and change times of AFileName to ADate (a local date-time; 0 is
// midnight at the start of 30 December 1899). A file that cannot be opened is left alone.
void SetFileTimes(const std::string& AFileName, TDateTime ADate);
