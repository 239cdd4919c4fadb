// The item that downloads one remote resource into a local file (or into a stream of the
// owner's). A run has two phases: one worker learns the facts about the resource; then the item
// opens or continues the local file at its full size, plans the segments (or keeps a restored
// plan that still fits) and starts one worker per segment, all writing into the one file under
// the item's lock. At the end a gzip transfer is decoded and the file gets the resource's time.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/component/clCheckpointWriter.h"
#include "engine/component/clMultiDC.h"
#include "platform/Sync.h"
#include "tarvel/clResumeState.h"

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
    // Whether the segments adapt to the connections while the run goes (on by default): a
    // worker that is free takes over the second part of the segment that would finish last, and
    // a connection far slower than its peers hands the rest of its segment to a fresh one. Off,
    // the plan made at the start stays as it is and only a failed segment is taken over.
    bool AdaptiveSegments() const { return FAdaptiveSegments; }
    void SetAdaptiveSegments(bool Value) { FAdaptiveSegments = Value; }

  protected:
    bool CanProcess() override;
    void ThreaderTerminated(TclCustomThreader* AThreader) override;
    void AssignThreaderEvents(TclCustomThreader* AThreader) override;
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

    // How fast one segment worker has written lately (performance-counter times).
    struct TclSegmentPace {
        int64_t FirstTime = 0;  // its first block
        int64_t FirstBytes = 0;
        int64_t LastTime = 0;  // its latest block
        int64_t LastBytes = 0;
        int64_t SampleTime = 0;
        int64_t SampleBytes = 0;
        double Speed = 0;
        bool Measured = false;
        int64_t SlowSince = 0;
    };

    void StartSegmentWorkers(const TclUrlParser& AParser);
    // Starts a worker for the rest of ASegment; AVerifySaved: a segment of a restored plan that
    // starts for the first time in this run compares its saved end first.
    void StartSegment(TclResourceStateItem* ASegment, bool AVerifySaved = false);
    // Gives the workers' free places (AEnding's too, which is ending) to a failed segment, to the
    // segments that wait, then to the second part of the slowest segment.
    void FillSlots(TclCustomThreader* AEnding);
    bool IsAdaptive() const;
    bool HasWorker(const TclResourceStateItem* ASegment, const TclCustomThreader* AExcept) const;
    // Measures the worker's pace after each block and now and then weighs the segments.
    void NoteProgress(TclCustomThreader* AWorker);
    void Balance();
    // Cuts the running segment of AWorker so that it keeps AKeep of its rest; true when done.
    bool SplitSegment(TclCustomThreader* AWorker, TclResourceStateItem* ASegment, int64_t AKeep);
    // Ends AWorker's segment where it has written and stops the worker. Returns the new segment
    // of the rest (none when nothing is left), which waits for a free worker unless the caller
    // has one for it: either way a fresh connection fetches it.
    TclResourceStateItem* RetireWorker(TclCustomThreader* AWorker, TclResourceStateItem* ASegment);
    // Splits ASegment at resource position AAt; the new segment after it waits for a worker.
    TclResourceStateItem* CutSegment(TclResourceStateItem* ASegment, int64_t AAt);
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
    bool FAdaptiveSegments = true;
    // The owner has asked this run to stop: no worker is started any more.
    bool FStopRequested = false;
    // The address as the facts worker parsed it, for the workers started later in the run.
    TclUrlParser FSegmentParser;
    std::map<TclCustomThreader*, TclSegmentPace> FPaces;
    // Workers stopped to hand their segment's rest to a fresh connection: their end is a success.
    std::set<TclCustomThreader*> FRetired;
    int64_t FLastBalance = 0;
    double FTypicalSpeed = 0;  // bytes per second of a typical segment connection lately
    // The average speeds of the segment workers of this run that have ended well.
    std::vector<double> FFinishedSpeeds;
    // Keeps the average speed of a segment worker that has ended well.
    void NoteFinished(TclCustomThreader* AWorker);
};

// Sets the creation, access and change times of AFileName to ADate (a local date-time; 0 is
// midnight at the start of 30 December 1899). A file that cannot be opened is left alone.
void SetFileTimes(const std::string& AFileName, TDateTime ADate);
