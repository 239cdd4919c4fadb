// The decisions that keep the segments of one download moving at the pace of its fastest
// connections: which running segment to cut in two when a worker is free, and which connection
// is so much slower than its peers that its segment is better handed to a fresh one. Only the
// arithmetic lives here; the download item measures the segments and carries the decisions out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// A cut leaves both parts at least this long: below it the new connection's start (a request,
// the first round trips, a slow start) costs more than the bytes it takes over. A connection
// far behind hands over whatever it has left, however little: that costs no more than a start.
inline constexpr int64_t clMinSplitBytes = 1 << 20;
// Only a segment that would still need this long at its speed is worth cutting: the workers of
// equal connections end within a fraction of a second of each other and are left alone.
inline constexpr double clMinSplitSeconds = 1.0;
// A connection is far behind when its speed stays under this share of the median speed of the
// others...
inline constexpr double clSlowShare = 0.25;
// ...for this long: short dips (a lost packet, a busy server moment) pass by themselves.
inline constexpr double clSlowForSeconds = 3.0;
// A speed is measured over at least this long before any decision uses it.
inline constexpr double clSpeedSampleSeconds = 0.5;

// One running segment as the item sees it.
struct TclSegmentProgress {
    int64_t Remaining = 0;   // bytes not yet written
    double Speed = 0;        // bytes per second lately; 0 when not measured yet or stalled
    bool Measured = false;   // the speed has been measured for at least a sample
    double SlowSeconds = 0;  // how long it has been far behind the others
    bool Movable = false;    // its worker writes, so its end may be moved
};

struct TclSegmentSplit {
    size_t Index = 0;  // the segment to cut
    // Bytes of its rest that it keeps; the new segment takes the others. 0: its connection is
    // far behind, so the new one takes all of the rest and the slow one is stopped.
    int64_t Keep = 0;
};

// The median of the measured speeds; 0 when none is measured.
double MedianSpeed(const std::vector<TclSegmentProgress>& ASegments);

// Whether a speed is far below the median of its peers (a median of 0 tells nothing).
bool IsFarBehind(double ASpeed, double APeersMedian);

// The segment that would finish last, cut so that it and a new connection of ANewSpeed bytes
// per second (a typical connection of this download; a segment whose speed is not measured yet
// is taken to have it too) finish together, or handed over whole when its connection is far
// behind that speed; none when no segment is long enough to be worth it or no speed is known.
std::optional<TclSegmentSplit> ChooseSplit(const std::vector<TclSegmentProgress>& ASegments,
                                           double ANewSpeed);

// The segment whose connection has been far behind the longest (and would need more than
// clMinSplitSeconds more at its pace); none when every connection keeps up.
std::optional<size_t> ChooseReplacement(const std::vector<TclSegmentProgress>& ASegments);
