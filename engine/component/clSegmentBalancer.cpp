#include "engine/component/clSegmentBalancer.h"

#include <algorithm>

double MedianSpeed(const std::vector<TclSegmentProgress>& ASegments) {
    std::vector<double> speeds;
    for (const TclSegmentProgress& segment : ASegments)
        if (segment.Measured) speeds.push_back(segment.Speed);
    if (speeds.empty()) return 0;
    const size_t middle = speeds.size() / 2;
    std::nth_element(speeds.begin(), speeds.begin() + static_cast<std::ptrdiff_t>(middle),
                     speeds.end());
    return speeds[middle];
}

bool IsFarBehind(double ASpeed, double APeersMedian) {
    return APeersMedian > 0 && ASpeed < clSlowShare * APeersMedian;
}

namespace {

// The speed a decision assumes: the measured one, else (a connection that has just begun) that
// of a typical connection of this download.
double AssumedSpeed(const TclSegmentProgress& ASegment, double ATypicalSpeed) {
    return ASegment.Measured ? ASegment.Speed : ATypicalSpeed;
}

// Seconds a segment still needs; a stalled one needs for ever.
double SecondsLeft(const TclSegmentProgress& ASegment, double ATypicalSpeed) {
    const double speed = AssumedSpeed(ASegment, ATypicalSpeed);
    return speed > 0 ? static_cast<double>(ASegment.Remaining) / speed : 1e18;
}

}  // namespace

std::optional<TclSegmentSplit> ChooseSplit(const std::vector<TclSegmentProgress>& ASegments,
                                           double ANewSpeed) {
    // Without any speed known there is nothing to weigh.
    if (ANewSpeed <= 0) return std::nullopt;
    std::optional<size_t> slowest;
    for (size_t i = 0; i < ASegments.size(); ++i) {
        const TclSegmentProgress& segment = ASegments[i];
        if (!segment.Movable || segment.Remaining <= 0) continue;
        const double seconds = SecondsLeft(segment, ANewSpeed);
        if (seconds < clMinSplitSeconds) continue;
        if (!slowest || seconds > SecondsLeft(ASegments[*slowest], ANewSpeed)) slowest = i;
    }
    if (!slowest) return std::nullopt;
    const TclSegmentProgress& segment = ASegments[*slowest];
    const double speed = AssumedSpeed(segment, ANewSpeed);
    // A connection far slower than a new one (or stalled) is better replaced: the new one
    // takes all of the rest.
    if (IsFarBehind(speed, ANewSpeed)) return TclSegmentSplit{*slowest, 0};
    if (segment.Remaining < 2 * clMinSplitBytes) return std::nullopt;
    // Both finish together when each part is in proportion to its connection's speed.
    const double share = speed / (speed + ANewSpeed);
    const auto keep = static_cast<int64_t>(static_cast<double>(segment.Remaining) * share);
    return TclSegmentSplit{
        *slowest, std::clamp<int64_t>(keep, clMinSplitBytes, segment.Remaining - clMinSplitBytes)};
}

std::optional<size_t> ChooseReplacement(const std::vector<TclSegmentProgress>& ASegments) {
    std::optional<size_t> chosen;
    for (size_t i = 0; i < ASegments.size(); ++i) {
        const TclSegmentProgress& segment = ASegments[i];
        if (!segment.Movable || segment.SlowSeconds < clSlowForSeconds || segment.Remaining <= 0)
            continue;
        // One that ends within a second even at its pace is left to end.
        if (segment.Speed > 0 &&
            static_cast<double>(segment.Remaining) / segment.Speed < clMinSplitSeconds)
            continue;
        if (!chosen || segment.SlowSeconds > ASegments[*chosen].SlowSeconds) chosen = i;
    }
    return chosen;
}
