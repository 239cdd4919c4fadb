// The download item's segments while a run goes: which segment a free worker takes, and how the
// segments adapt to connections of different speeds (see clSegmentBalancer.h for the rules).
#include <algorithm>

#include "engine/component/clMultiDownLoader.h"
#include "engine/component/clSegmentBalancer.h"
#include "platform/Performance.h"

namespace {

// The weighing of the segments runs at most this often: a speed needs some blocks to mean
// anything, and the data events of fast connections come thousands of times a second.
constexpr double BalanceEverySeconds = 0.25;

int64_t Frequency() {
    int64_t frequency = 0;
    return QueryPerformanceFrequency(&frequency) && frequency > 0 ? frequency : 1;
}

int64_t CounterNow() {
    int64_t now = 0;
    QueryPerformanceCounter(&now);
    return now;
}

int64_t SegmentEnd(const TclResourceStateItem* ASegment) {
    return ASegment->ResourcePos() + ASegment->BytesToProceed();
}

int64_t SegmentRest(const TclResourceStateItem* ASegment) {
    return ASegment->BytesToProceed() - ASegment->BytesProceed();
}

}  // namespace

void TclDownLoadItem::AssignThreaderEvents(TclCustomThreader* AThreader) {
    TclInternetItem::AssignThreaderEvents(AThreader);
    AThreader->SetOnStatusChanged([this](TclCustomThreader* sender, TclProcessStatus status) {
        // A worker stopped to hand its rest on has written all of what is left of its segment.
        if (FRetired.count(sender) != 0 && status != psProcess && status != psUnknown) {
            if (TclResourceStateItem* segment = FindStateItem(sender))
                ResourceState().UpdateProceed(segment, segment->BytesToProceed());
            status = psSuccess;
        }
        HandleStatusChanged(sender, status);
    });
    AThreader->SetOnDataItemProceed([this](TclCustomThreader* sender, TclResourceInfo* info,
                                           int64_t proceed, const char* data, int32_t size) {
        HandleDataItemProceed(sender, info, proceed, data, size);
        NoteProgress(sender);
    });
}

bool TclDownLoadItem::IsAdaptive() const {
    // Only HTTP segments ask for their own range: an FTP transfer reads from the first byte.
    const TclUrlType scheme = FSegmentParser.UrlType();
    return FAdaptiveSegments && FIsDownloadProceed && FRestart == TclRestart::None &&
           !FStopRequested && !FOneStream && ThreadCount() > 1 && !UsesSharedConnection() &&
           !IsCompressed() && ResourceInfo() != nullptr && ResourceInfo()->AllowsRandomAccess() &&
           GetResourceSize() > 0 && (scheme == utHTTP || scheme == utHTTPS);
}

bool TclDownLoadItem::HasWorker(const TclResourceStateItem* ASegment,
                                const TclCustomThreader* AExcept) const {
    return std::any_of(Threaders().begin(), Threaders().end(), [&](const TclThreaderHolder& h) {
        return h.FStateItem == ASegment && h.FThreader != AExcept;
    });
}

void TclDownLoadItem::FillSlots(TclCustomThreader* AEnding) {
    if (!FIsDownloadProceed || FRestart != TclRestart::None || FStopRequested ||
        ResourceState().LastStatus() == psTerminated)
        return;
    int running = 0;
    for (const TclThreaderHolder& holder : Threaders())
        if (holder.FStateItem != nullptr && holder.FThreader != AEnding) ++running;
    int free = ThreadCount() - running;
    // A worker that ended well takes over one failed segment from where it stopped, as before.
    const bool endedWell =
        AEnding == nullptr || AEnding->Status() != psFailed || FRetired.count(AEnding) != 0;
    TclResourceStateList& state = ResourceState();
    if (endedWell) {
        for (int i = 0; i < state.Count() && free > 0; ++i) {
            TclResourceStateItem* segment = state.Items(i);
            if (segment->Status() == psFailed && !HasWorker(segment, AEnding)) {
                StartSegment(segment);
                --free;
                break;
            }
        }
    }
    for (int i = 0; i < state.Count() && free > 0; ++i) {
        TclResourceStateItem* segment = state.Items(i);
        if (segment->Status() == psUnknown && !HasWorker(segment, AEnding)) {
            StartSegment(segment, FResumedPlan);
            --free;
        }
    }
    if (free > 0 && endedWell && IsAdaptive()) Balance();
}

void TclDownLoadItem::NoteProgress(TclCustomThreader* AWorker) {
    const TclResourceStateItem* segment = FindStateItem(AWorker);
    if (segment == nullptr || !FIsDownloadProceed) return;
    const int64_t now = CounterNow();
    const double frequency = static_cast<double>(Frequency());
    TclSegmentPace& pace = FPaces[AWorker];
    pace.LastTime = now;
    pace.LastBytes = segment->BytesProceed();
    if (pace.SampleTime == 0) {
        pace.FirstTime = pace.SampleTime = now;
        pace.FirstBytes = pace.SampleBytes = segment->BytesProceed();
    } else if (const double seconds = static_cast<double>(now - pace.SampleTime) / frequency;
               seconds >= clSpeedSampleSeconds) {
        const double speed =
            static_cast<double>(segment->BytesProceed() - pace.SampleBytes) / seconds;
        pace.Speed = pace.Measured ? (pace.Speed + speed) / 2 : speed;
        pace.Measured = true;
        pace.SampleTime = now;
        pace.SampleBytes = segment->BytesProceed();
    }
    if (static_cast<double>(now - FLastBalance) / frequency >= BalanceEverySeconds) {
        FLastBalance = now;
        if (IsAdaptive()) Balance();
    }
}

void TclDownLoadItem::NoteFinished(TclCustomThreader* AWorker) {
    const auto found = FPaces.find(AWorker);
    if (found == FPaces.end() || AWorker->Status() != psSuccess || FRetired.count(AWorker) != 0)
        return;
    const TclSegmentPace& pace = found->second;
    const double seconds =
        static_cast<double>(pace.LastTime - pace.FirstTime) / static_cast<double>(Frequency());
    // A few blocks in a moment tell nothing of a connection's speed.
    if (seconds >= clSpeedSampleSeconds / 5)
        FFinishedSpeeds.push_back(static_cast<double>(pace.LastBytes - pace.FirstBytes) / seconds);
}

void TclDownLoadItem::Balance() {
    const int64_t now = CounterNow();
    const double frequency = static_cast<double>(Frequency());
    std::vector<TclSegmentProgress> progress;
    std::vector<TclThreaderHolder> workers;
    int running = 0;
    for (const TclThreaderHolder& holder : Threaders()) {
        if (holder.FStateItem == nullptr) continue;
        ++running;
        if (FRetired.count(holder.FThreader) != 0) continue;
        TclSegmentProgress segment;
        segment.Remaining = SegmentRest(holder.FStateItem);
        // Every segment worker lets its end move; one that has not written yet is taken to be as
        // fast as a typical connection.
        segment.Movable = true;
        if (const auto found = FPaces.find(holder.FThreader); found != FPaces.end()) {
            const TclSegmentPace& pace = found->second;
            segment.Measured = pace.Measured;
            segment.Speed = pace.Speed;
            // A connection that has gone quiet shows it only in the time since its last block
            // (also one that stalled before a whole sample was measured).
            const double quiet = static_cast<double>(now - pace.SampleTime) / frequency;
            if (quiet > 2 * clSpeedSampleSeconds) {
                const double recent =
                    static_cast<double>(holder.FStateItem->BytesProceed() - pace.SampleBytes) /
                    quiet;
                segment.Speed = pace.Measured ? std::min(pace.Speed, recent) : recent;
                segment.Measured = true;
            }
        }
        progress.push_back(segment);
        workers.push_back(holder);
    }
    // How long each connection has been far behind the median of the others.
    for (size_t i = 0; i < progress.size(); ++i) {
        const auto found = FPaces.find(workers[i].FThreader);
        if (found == FPaces.end()) continue;
        TclSegmentPace& pace = found->second;
        std::vector<TclSegmentProgress> others = progress;
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
        if (progress[i].Measured && others.size() >= 2 &&
            IsFarBehind(progress[i].Speed, MedianSpeed(others))) {
            if (pace.SlowSince == 0) pace.SlowSince = now;
            progress[i].SlowSeconds = static_cast<double>(now - pace.SlowSince) / frequency;
        } else {
            pace.SlowSince = 0;
        }
    }
    if (running < ThreadCount()) {
        // The speed of a typical connection, kept for the moments when no running one is
        // measured yet (just after the slowest has handed its rest to a fresh one).
        // Connections that have ended count too: a short segment may end before its speed
        // could be measured while it ran.
        std::vector<TclSegmentProgress> measured = progress;
        for (const double speed : FFinishedSpeeds) {
            TclSegmentProgress finished;
            finished.Speed = speed;
            finished.Measured = true;
            measured.push_back(finished);
        }
        if (const double median = MedianSpeed(measured); median > 0) FTypicalSpeed = median;
        if (const auto split = ChooseSplit(progress, FTypicalSpeed)) {
            const TclThreaderHolder& chosen = workers[split->Index];
            if (split->Keep > 0)
                SplitSegment(chosen.FThreader, chosen.FStateItem, split->Keep);
            else if (TclResourceStateItem* rest = RetireWorker(chosen.FThreader, chosen.FStateItem))
                StartSegment(rest);
            return;
        }
    }
    // One connection at a time is replaced, so that a server that is slow for everyone does not
    // see its connections churn.
    if (FRetired.empty()) {
        if (const auto slow = ChooseReplacement(progress))
            RetireWorker(workers[*slow].FThreader, workers[*slow].FStateItem);
    }
}

TclResourceStateItem* TclDownLoadItem::CutSegment(TclResourceStateItem* ASegment, int64_t AAt) {
    TclResourceStateList& state = ResourceState();
    int index = 0;
    while (index < state.Count() && state.Items(index) != ASegment) ++index;
    const int64_t end = SegmentEnd(ASegment);
    state.BeginUpdate();
    TclResourceStateItem* tail = state.Insert(index + 1);
    tail->SetResourcePos(AAt);
    tail->SetBytesToProceed(end - AAt);
    ASegment->SetBytesToProceed(AAt - ASegment->ResourcePos());
    state.EndUpdate();
    return tail;
}

bool TclDownLoadItem::SplitSegment(TclCustomThreader* AWorker, TclResourceStateItem* ASegment,
                                   int64_t AKeep) {
    if (ResourceState().Count() >= clMaxResumeSegments) return false;
    const int64_t at = ASegment->ResourcePos() + ASegment->BytesProceed() + AKeep;
    if (at >= SegmentEnd(ASegment)) return false;
    // Refused when the worker has written past that point meanwhile: nothing changes then.
    if (!static_cast<TclDownLoadThreader*>(AWorker)->EndAt(at)) return false;
    StartSegment(CutSegment(ASegment, at));
    return true;
}

TclResourceStateItem* TclDownLoadItem::RetireWorker(TclCustomThreader* AWorker,
                                                    TclResourceStateItem* ASegment) {
    if (ResourceState().Count() >= clMaxResumeSegments) return nullptr;
    const int64_t at = static_cast<TclDownLoadThreader*>(AWorker)->EndWhereWritten();
    if (at < 0) return nullptr;
    // The worker writes nothing past `at` from now on.
    TclResourceStateItem* rest = at < SegmentEnd(ASegment) ? CutSegment(ASegment, at) : nullptr;
    FRetired.insert(AWorker);
    AWorker->Stop();
    return rest;
}
