// The arithmetic of adaptive segments: which running segment is cut, where, and which
// connection is replaced.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/component/clSegmentBalancer.h"

namespace {

constexpr int64_t MiB = 1 << 20;
constexpr double MBs = 1e6;

TclSegmentProgress Running(int64_t ARemaining, double ASpeed, double ASlowSeconds = 0) {
    TclSegmentProgress segment;
    segment.Remaining = ARemaining;
    segment.Speed = ASpeed;
    segment.Measured = true;
    segment.SlowSeconds = ASlowSeconds;
    segment.Movable = true;
    return segment;
}

TclSegmentProgress JustStarted(int64_t ARemaining) {
    TclSegmentProgress segment = Running(ARemaining, 0);
    segment.Measured = false;
    return segment;
}

TEST(SegmentBalancerTest, ChoosesTheSegmentThatWouldFinishLastAndCutsItInProportion) {
    struct Case {
        std::string Name;
        std::vector<TclSegmentProgress> Segments;
        double NewSpeed;
        std::optional<size_t> Index;  // none: no cut
        int64_t Keep;
    };
    const std::vector<Case> cases{
        {"equal speeds: the longest rest, halved",
         {Running(10 * MiB, 10 * MBs), Running(40 * MiB, 10 * MBs)},
         10 * MBs,
         1,
         20 * MiB},
        {"the slowest by time, not by bytes",
         {Running(40 * MiB, 20 * MBs), Running(30 * MiB, 5 * MBs)},
         15 * MBs,
         1,
         7864320},
        {"far behind the new speed: all of the rest goes",
         {Running(40 * MiB, 10 * MBs), Running(30 * MiB, 1 * MBs)},
         10 * MBs,
         1,
         0},
        {"stalled: all of the rest goes",
         {Running(5 * MiB, 10 * MBs), Running(3 * MiB, 0)},
         10 * MBs,
         1,
         0},
        {"a new connection is taken to be typical",
         {JustStarted(30 * MiB), Running(8 * MiB, 10 * MBs)},
         10 * MBs,
         0,
         15 * MiB},
        {"each part keeps at least a cut's worth",
         {Running(3 * MiB, 3 * MBs)},
         1 * MBs,
         0,
         2 * MiB},
        {"nothing needs a second longer", {Running(9 * MiB, 10 * MBs)}, 10 * MBs, std::nullopt, 0},
        {"too short to cut, and not far behind",
         {Running(static_cast<int64_t>(1.5 * MiB), 1 * MBs)},
         1 * MBs,
         std::nullopt,
         0},
        {"stalled with less than a cut's worth: handed over all the same",
         {Running(MiB / 2, 0)},
         10 * MBs,
         0,
         0},
        {"far behind but done within a second",
         {Running(MiB / 4, 0.5 * MBs)},
         10 * MBs,
         std::nullopt,
         0},
        {"no speed known yet", {JustStarted(100 * MiB)}, 0, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::optional<TclSegmentSplit> split = ChooseSplit(c.Segments, c.NewSpeed);
        ASSERT_EQ(c.Index.has_value(), split.has_value());
        if (!split) continue;
        EXPECT_EQ(*c.Index, split->Index);
        EXPECT_EQ(c.Keep, split->Keep);
    }
}

TEST(SegmentBalancerTest, ASegmentWhoseEndCannotMoveIsNeverCut) {
    TclSegmentProgress fixed = Running(100 * MiB, 1 * MBs, 10);
    fixed.Movable = false;
    EXPECT_FALSE(ChooseSplit({fixed}, 10 * MBs).has_value());
    EXPECT_FALSE(ChooseReplacement({fixed}).has_value());
}

TEST(SegmentBalancerTest, OnlyAConnectionFarBehindForSecondsIsReplaced) {
    EXPECT_FALSE(ChooseReplacement({Running(10 * MiB, MBs, clSlowForSeconds - 0.1)}));
    EXPECT_FALSE(ChooseReplacement({Running(MiB / 2, MBs, 10)})) << "ends within a second";
    EXPECT_TRUE(ChooseReplacement({Running(MiB / 2, 0, 10)})) << "stalled, however little left";
    const std::optional<size_t> chosen = ChooseReplacement(
        {Running(10 * MiB, MBs, 4), Running(10 * MiB, MBs, 6), Running(10 * MiB, 10 * MBs)});
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(1u, *chosen);
}

TEST(SegmentBalancerTest, TheMedianAndFarBehindUseMeasuredSpeedsOnly) {
    EXPECT_EQ(0, MedianSpeed({JustStarted(MiB)}));
    EXPECT_EQ(5 * MBs, MedianSpeed({Running(MiB, 1 * MBs), Running(MiB, 5 * MBs),
                                    Running(MiB, 9 * MBs), JustStarted(MiB)}));
    EXPECT_TRUE(IsFarBehind(0.2 * MBs, 1 * MBs));
    EXPECT_FALSE(IsFarBehind(0.3 * MBs, 1 * MBs));
    EXPECT_FALSE(IsFarBehind(0, 0)) << "no peers measured: nothing to compare";
}

}  // namespace
