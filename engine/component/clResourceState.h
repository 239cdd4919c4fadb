// The plan and progress record of one resource downloaded in parallel segments: one item per
// segment (where it starts, how long it is, how much of it is on disk, how its worker ended),
// plus the size of the whole resource, an aggregate status and transfer statistics.
//
// A list belongs to the thread that owns the download component; workers never touch it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/threads/clProcessStatus.h"
#include "platform/Persistent.h"

class TclResourceStateList;

using TNotifyEvent = std::function<void(TPersistent* Sender)>;

class TclResourceStateItem : public TPersistent {
  public:
    TclResourceStateItem(const TclResourceStateItem&) = delete;
    TclResourceStateItem& operator=(const TclResourceStateItem&) = delete;

    // Copies position, length, status and progress from another item; any other source is
    // refused with the platform's assignment error.
    void Assign(const TPersistent* Source) override;

    // Offset of the segment's first byte, in the resource and equally in the local file.
    int64_t ResourcePos() const { return FResourcePos; }
    void SetResourcePos(int64_t Value);
    // Length of the segment; 0 when unknown (the segment runs to the end of the resource).
    int64_t BytesToProceed() const { return FBytesToProceed; }
    void SetBytesToProceed(int64_t Value);
    // How the worker that last handled the segment stands.
    TclProcessStatus Status() const { return FStatus; }
    void SetStatus(TclProcessStatus Value) { FStatus = Value; }
    // Bytes of the segment, from its start, already written to the local file.
    int64_t BytesProceed() const { return FBytesProceed; }
    void SetBytesProceed(int64_t Value);

    TclResourceStateList* ResourceState() const { return FResourceState; }

  private:
    friend class TclResourceStateList;
    explicit TclResourceStateItem(TclResourceStateList* AResourceState)
        : FResourceState(AResourceState) {}

    TclResourceStateList* FResourceState;  // not owned: the list owns the item
    int64_t FResourcePos = 0;
    int64_t FBytesToProceed = 0;
    TclProcessStatus FStatus = psUnknown;
    int64_t FBytesProceed = 0;
};

class TclResourceStateList : public TPersistent {
  public:
    TclResourceStateList();
    ~TclResourceStateList() override;
    TclResourceStateList(const TclResourceStateList&) = delete;
    TclResourceStateList& operator=(const TclResourceStateList&) = delete;

    // Takes the resource size and copies of the items of another list (one change
    // notification at the end) and restarts the statistics; any other source is refused with
    // the platform's assignment error and changes nothing.
    void Assign(const TPersistent* Source) override;

    // Appends an item with every field 0 and status psUnknown.
    TclResourceStateItem* Add();
    // Inserts such an item at Index (0..Count()), so that a segment cut in two stays in order.
    TclResourceStateItem* Insert(int Index);
    int Count() const { return static_cast<int>(FItems.size()); }
    // Raises Exception for an index outside 0..Count()-1.
    TclResourceStateItem* Items(int Index) const;
    void Delete(int Index);
    // Removes every item as one batch; clearing an empty list does nothing.
    void Clear();
    // Changes between the two reach the change hook once, at the end.
    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate();

    // Starts the statistics and, when the list is empty, plans AThreadCount segments over
    // AResourceSize bytes; an existing plan (a resumed download) is kept as it is.
    void Init(int64_t AThreadCount, int64_t AResourceSize);
    // Resets every status and starts the statistics; bytes already on disk do not count
    // towards the speed.
    void InitStatistic();
    // Stores the progress of AItem (when given), then updates the statistics and notifies.
    void UpdateProceed(TclResourceStateItem* AItem, int64_t ABytesProceed);
    // Sets the status of AItem, or the list's own status when AItem is null, and notifies.
    void UpdateStatus(TclResourceStateItem* AItem, TclProcessStatus AStatus);

    // Sum of the items' progress.
    int64_t BytesProceed() const;
    // Size of the whole resource; 0 or less when unknown.
    int64_t ResourceSize() const { return FResourceSize; }
    void SetResourceSize(int64_t Value) { FResourceSize = Value; }
    // The validators of the version of the resource the plan's bytes come from (see
    // TclResourceInfo); empty when not known. A plan is only continued against that version.
    const std::string& ETag() const { return FETag; }
    void SetETag(const std::string& Value) { FETag = Value; }
    const std::string& LastModified() const { return FLastModified; }
    void SetLastModified(const std::string& Value) { FLastModified = Value; }
    // psProcess, psTerminated, psFailed, psErrors when any item has it (in that precedence),
    // else the list's own status when set, else psSuccess when any item succeeded.
    TclProcessStatus LastStatus() const;
    // Bytes per second and seconds since the statistics start, as of the last data received.
    double Speed() const { return FSpeed; }
    double ElapsedTime() const { return FElapsedTime; }
    // Seconds until the resource is complete at the current speed; 0 while unknown.
    double RemainingTime() const;

    const TNotifyEvent& OnChanged() const { return FOnChanged; }
    void SetOnChanged(TNotifyEvent Value) { FOnChanged = std::move(Value); }

  protected:
    // Runs after every structural change (or once after a batch of them).
    virtual void Update();
    virtual void DoChanged();
    void UpdateStatistic();

  private:
    std::vector<std::unique_ptr<TclResourceStateItem>> FItems;
    int FUpdateCount = 0;
    int64_t FResourceSize = 0;
    std::string FETag;
    std::string FLastModified;
    TclProcessStatus FLastStatus = psUnknown;
    int64_t FSpeedCount = 0;
    int64_t FStartCount = 0;
    double FSpeed = 0;
    double FElapsedTime = 0;
    int64_t FBytesProceedSinceStart = 0;
    TNotifyEvent FOnChanged;
};

// The clock of the statistics: the platform's performance counter and its frequency. Tests put
// a clock of their own here; empty functions restore the platform's. The frequency, kept once
// read, is read again after a change.
using TclCounterReader = std::function<bool(int64_t* Value)>;
void SetResourceStateClock(TclCounterReader Counter, TclCounterReader Frequency);
