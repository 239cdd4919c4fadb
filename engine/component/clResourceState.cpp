/*
 * Keeps a download's segment plan as owned items and derives an aggregate status, a speed and a
 * remaining time from them. Structural edits (Add, Insert, Delete, Clear) call Update, which fires
 * the change hook, unless a BeginUpdate/EndUpdate batch is open; in that case the last EndUpdate
 * fires it once. Progress and status reports go through UpdateProceed and UpdateStatus, which
 * notify directly. Speed is measured from the start count and byte total that InitStatistic
 * records, so InitStatistic (run by Init) has to come before a transfer.
 */
#include "engine/component/clResourceState.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "platform/Exception.h"
#include "platform/Performance.h"

namespace {

// Clocks set through SetResourceStateClock; while one is empty, the platform's performance counter
// or frequency is used instead.
TclCounterReader GCounter;
TclCounterReader GFrequency;
// Read once per process and kept; read again only while the kept value is 0. Atomic because
// components owned by different threads share it.
std::atomic<int64_t> GKeptFrequency{0};

bool ReadCounter(int64_t* Value) {
    return GCounter ? GCounter(Value) : QueryPerformanceCounter(Value);
}

// A stored 0 stands both for not yet read and for a failed read, so a failure is retried on the
// next call rather than kept.
int64_t KeptFrequency() {
    int64_t Frequency = GKeptFrequency.load(std::memory_order_relaxed);
    if (Frequency == 0) {
        int64_t Read = 0;
        bool Ok = GFrequency ? GFrequency(&Read) : QueryPerformanceFrequency(&Read);
        Frequency = Ok ? Read : 0;
        GKeptFrequency.store(Frequency, std::memory_order_relaxed);
    }
    return Frequency;
}

}  // namespace

void SetResourceStateClock(TclCounterReader Counter, TclCounterReader Frequency) {
    GCounter = std::move(Counter);
    GFrequency = std::move(Frequency);
    // Forgets the kept frequency so the next statistics read it from the clock just installed.
    GKeptFrequency.store(0, std::memory_order_relaxed);
}

// TclResourceStateItem

void TclResourceStateItem::Assign(const TPersistent* Source) {
    // The owning list pointer is not copied, so the item stays in its own list.
    if (auto* Item = dynamic_cast<const TclResourceStateItem*>(Source)) {
        FResourcePos = Item->FResourcePos;
        FBytesToProceed = Item->FBytesToProceed;
        FStatus = Item->FStatus;
        FBytesProceed = Item->FBytesProceed;
        return;
    }
    TPersistent::Assign(Source);
}

void TclResourceStateItem::SetResourcePos(int64_t Value) {
    // A negative value is ignored without an error, and the previous value stays.
    if (Value >= 0) FResourcePos = Value;
}

void TclResourceStateItem::SetBytesToProceed(int64_t Value) {
    if (Value >= 0) FBytesToProceed = Value;
}

void TclResourceStateItem::SetBytesProceed(int64_t Value) {
    if (Value >= 0) FBytesProceed = Value;
}

// TclResourceStateList

TclResourceStateList::TclResourceStateList() = default;

TclResourceStateList::~TclResourceStateList() = default;

void TclResourceStateList::Assign(const TPersistent* Source) {
    auto* List = dynamic_cast<const TclResourceStateList*>(Source);
    if (List == nullptr) {
        TPersistent::Assign(Source);
        return;
    }
    // Copies are made before anything changes, so that assigning a list to itself keeps it.
    const int64_t Size = List->FResourceSize;
    std::string ETag = List->FETag;
    std::string LastModified = List->FLastModified;
    std::vector<std::unique_ptr<TclResourceStateItem>> Copies;
    Copies.reserve(List->FItems.size());
    for (const auto& Item : List->FItems) {
        Copies.emplace_back(new TclResourceStateItem(this));
        Copies.back()->Assign(Item.get());
    }

    // Resets the old items and the timing before they are replaced; the byte total it records is
    // of the old items, which is why it is taken again below.
    InitStatistic();
    FResourceSize = Size;
    FETag = std::move(ETag);
    FLastModified = std::move(LastModified);
    // Opening a batch before the swap makes EndUpdate call Update, and so the change hook, just
    // once.
    BeginUpdate();
    FItems = std::move(Copies);
    // The bytes that arrive with the copies were not received in this run.
    FBytesProceedSinceStart = BytesProceed();
    EndUpdate();
}

TclResourceStateItem* TclResourceStateList::Add() {
    FItems.emplace_back(new TclResourceStateItem(this));
    TclResourceStateItem* Item = FItems.back().get();
    // Inside a batch, the notification waits for the matching EndUpdate.
    if (FUpdateCount == 0) Update();
    return Item;
}

TclResourceStateItem* TclResourceStateList::Insert(int Index) {
    // An index equal to Count() is allowed and appends.
    if (Index < 0 || Index > Count())
        throw Exception("List index out of bounds (" + std::to_string(Index) + ")");
    auto at = FItems.emplace(FItems.begin() + Index, new TclResourceStateItem(this));
    TclResourceStateItem* Item = at->get();
    if (FUpdateCount == 0) Update();
    return Item;
}

TclResourceStateItem* TclResourceStateList::Items(int Index) const {
    if (Index < 0 || Index >= Count())
        throw Exception("List index out of bounds (" + std::to_string(Index) + ")");
    return FItems[static_cast<size_t>(Index)].get();
}

void TclResourceStateList::Delete(int Index) {
    Items(Index);  // checks the index
    FItems.erase(FItems.begin() + Index);
    if (FUpdateCount == 0) Update();
}

void TclResourceStateList::Clear() {
    // Without its segments a plan belongs to no version any more.
    FETag.clear();
    FLastModified.clear();
    if (FItems.empty()) return;
    BeginUpdate();
    FItems.clear();
    EndUpdate();
}

void TclResourceStateList::EndUpdate() {
    // An EndUpdate without a matching BeginUpdate is ignored instead of driving the count
    // negative.
    if (FUpdateCount == 0) return;
    if (--FUpdateCount == 0) Update();
}

void TclResourceStateList::Update() {
    // An emptied list also drops its statistics and its own status.
    if (FItems.empty()) InitStatistic();
    DoChanged();
}

void TclResourceStateList::DoChanged() {
    if (FOnChanged) FOnChanged(this);
}

void TclResourceStateList::Init(int64_t AThreadCount, int64_t AResourceSize) {
    InitStatistic();
    // InitStatistic has already run, so a kept plan still gets fresh statistics.
    if (!FItems.empty()) return;
    FResourceSize = AResourceSize;
    if (AThreadCount <= 0) return;
    // For 10 bytes over 3 threads Length is 3, so segments start at 0, 3 and 6 with lengths 3, 3
    // and 4. Each Add notifies separately, since no batch is open. With a size of 0 or less, the
    // items keep position and length 0.
    const int64_t Length = AResourceSize / AThreadCount;
    for (int64_t i = 0; i < AThreadCount; ++i) {
        TclResourceStateItem* Item = Add();
        if (AResourceSize > 0) {
            Item->SetResourcePos(i * Length);
            // The last segment also takes the remainder of the division.
            Item->SetBytesToProceed(
                i < AThreadCount - 1 ? Length : AResourceSize - (AThreadCount - 1) * Length);
        }
    }
}

void TclResourceStateList::InitStatistic() {
    for (auto& Item : FItems) Item->FStatus = psUnknown;
    FLastStatus = psUnknown;
    FSpeedCount = 0;
    FStartCount = 0;
    FSpeed = 0;
    FElapsedTime = 0;
    FBytesProceedSinceStart = BytesProceed();
    int64_t Now = 0;
    // If the counter cannot be read, FStartCount stays 0.
    if (ReadCounter(&Now)) FStartCount = Now;
}

void TclResourceStateList::UpdateProceed(TclResourceStateItem* AItem, int64_t ABytesProceed) {
    // Stored as reported: the worker's count is the truth here, so the setter's check is skipped.
    if (AItem != nullptr) AItem->FBytesProceed = ABytesProceed;
    UpdateStatistic();
    DoChanged();
}

void TclResourceStateList::UpdateStatus(TclResourceStateItem* AItem, TclProcessStatus AStatus) {
    if (AItem != nullptr) {
        AItem->FStatus = AStatus;
    } else {
        FLastStatus = AStatus;
    }
    DoChanged();
}

void TclResourceStateList::UpdateStatistic() {
    FSpeed = 0;
    FElapsedTime = 0;
    int64_t Now = 0;
    // When the counter or the frequency cannot be read, speed and elapsed time stay 0.
    if (!ReadCounter(&Now)) return;
    const int64_t Frequency = KeptFrequency();
    if (Frequency <= 0) return;
    // Equal counts would mean dividing by zero seconds, so a report in the same tick leaves the
    // speed at 0. With a frequency of 1000, 2000 ticks since the start and 500 bytes since the
    // start, Seconds is 2 and the speed is 250 bytes per second.
    if (Now != FStartCount) {
        const double Seconds =
            static_cast<double>(Now - FStartCount) / static_cast<double>(Frequency);
        FSpeed = static_cast<double>(BytesProceed() - FBytesProceedSinceStart) / Seconds;
    }
    FSpeedCount = Now;
    FElapsedTime = static_cast<double>(FSpeedCount - FStartCount) / static_cast<double>(Frequency);
}

int64_t TclResourceStateList::BytesProceed() const {
    int64_t Sum = 0;
    for (const auto& Item : FItems) Sum += Item->FBytesProceed;
    return Sum;
}

TclProcessStatus TclResourceStateList::LastStatus() const {
    // The outer loop walks the statuses in precedence order, so while any item is psProcess that
    // is the answer, whatever the others report.
    for (TclProcessStatus Status : {psProcess, psTerminated, psFailed, psErrors}) {
        for (const auto& Item : FItems) {
            if (Item->FStatus == Status) return Status;
        }
    }
    if (FLastStatus != psUnknown) return FLastStatus;
    for (const auto& Item : FItems) {
        if (Item->FStatus == psSuccess) return psSuccess;
    }
    return psUnknown;
}

double TclResourceStateList::RemainingTime() const {
    // With 1000 bytes declared, 500 received and 250 bytes per second, this gives 2 seconds.
    if (FResourceSize <= 0 || FSpeed <= 0) return 0;
    // More bytes than the resource declares (a server that sent too much) is not negative time.
    return std::max(0.0, static_cast<double>(FResourceSize - BytesProceed()) / FSpeed);
}
