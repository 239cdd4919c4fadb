/*
 * Tests the helpers behind the download page's progress display. These cover the remaining-time
 * text and its rounding, and whole numbers with a thousands separator taken from the locale. They
 * also cover the full progress sentence, the scaling of byte counts onto a QProgressBar's int
 * range, and the creep that moves the bar before real data arrives. Most tests run a table of
 * inputs against expected outputs and stream the input into each failure message. The bar tests
 * check that positions never fall and that only the complete size reaches the maximum, including
 * sizes past 2 GiB where bytes no longer fit an int.
 */
#include <gtest/gtest.h>

#include <QProgressBar>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "ProgressText.h"
#include "TestFolder.h"

namespace {

constexpr std::int64_t GiB = 1024LL * 1024 * 1024;

TEST(SecondsToText, Table) {
    // Days appear only from 86,400 seconds on. The largest uint32, 4,294,967,295 s, is 49,710 days
    // plus 23,295 s, which is 6:28:15.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "0:00:00:"},
        {59, "0:00:59:"},
        {60, "0:01:00:"},
        {92, "0:01:32:"},
        {3599, "0:59:59:"},
        {3725, "1:02:05:"},
        {86399, "23:59:59:"},
        {86400, "1d 0:00:00:"},
        {90061, "1d 1:01:01:"},
        {864000 + 36000, "10d 10:00:00:"},
        {std::numeric_limits<std::uint32_t>::max(), "49710d 6:28:15:"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(SecondsToText(seconds), text) << seconds;
}

TEST(SecondsToText, RemainingTimeRoundsHalvesToEvenAndNeverWraps) {
    // Halves go to the even neighbour, so 0.5 gives 0 and both 1.5 and 2.5 give 2. Negatives and
    // NaN give 0, and anything past the uint32 range, infinity included, clamps to its maximum.
    const std::pair<double, std::uint32_t> cases[] = {
        {0.0, 0},
        {0.5, 0},
        {1.5, 2},
        {2.5, 2},
        {3724.6, 3725},
        {-3.0, 0},
        {std::nan(""), 0},
        {1e12, std::numeric_limits<std::uint32_t>::max()},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint32_t>::max()},
    };
    for (const auto& [seconds, whole] : cases)
        EXPECT_EQ(RemainingSeconds(seconds), whole) << seconds;
}

TEST(ProgressText, WholeNumbersWithTheThousandsSeparator) {
    // Unlike RemainingSeconds, halves here round away from zero: 0.5 gives 1 and 2.5 gives 3. A
    // value of -0.2 gives 0 with no minus sign.
    const std::pair<double, const char*> cases[] = {
        {0, "0"},
        {0.4, "0"},
        {0.5, "1"},
        {2.5, "3"},
        {999, "999"},
        {1000, "1,000"},
        {34.2857, "34"},
        {1234567.5, "1,234,568"},
        {-1234.6, "-1,235"},
        {-0.2, "0"},
        {1e15, "1,000,000,000,000,000"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(FormatWholeNumber(value, ","), text) << value;
    EXPECT_EQ(FormatWholeNumber(1234567, "."), "1.234.567");
    // A separator of more than one byte, as some locales have (a narrow no-break space).
    EXPECT_EQ(FormatWholeNumber(1234567, "\u202f"), "1\u202f234\u202f567");
}

TEST(ProgressText, TheLocaleDecidesTheSeparator) {
    {
        // Each ScopedEnv is in force only within its scope, so the C check runs after de_DE is
        // undone.
        ScopedEnv all("LC_ALL", "de_DE.UTF-8");
        EXPECT_EQ(LocaleThousandsSeparator(), ".");
    }
    ScopedEnv all("LC_ALL", "C");
    EXPECT_EQ(LocaleThousandsSeparator(), ",");
}

TEST(ProgressText, InitialAndRunningTexts) {
    // The initial text has a space before the first Mb and reads kB/s, where the running text
    // reads Kb/s.
    EXPECT_EQ(InitialProgressText(), "Downloaded 0 Mb (0%) of 0Mb at 0kB/s (0:00:00: remaining)");

    // 12,582,912 bytes is 12 MiB of 36,700,160 (35 MiB), which gives 34%. 262,144 B/s is 256 Kb/s,
    // and 92 s is 0:01:32.
    EXPECT_EQ(ProgressText(12582912, 36700160, 262144, 92, ","),
              "Downloaded 12Mb (34%) of 35Mb at 256Kb/s (0:01:32: remaining)");
    // A speed of 1 B/s is 1/1024 Kb/s, which rounds to 0.
    EXPECT_EQ(ProgressText(0, 36700160, 1, 0, ","),
              "Downloaded 0Mb (0%) of 35Mb at 0Kb/s (0:00:00: remaining)");
    // Large numbers carry the separator; the time goes into the text as it is.
    EXPECT_EQ(ProgressText(3 * GiB, 5 * GiB, 2048.0 * 1024 * 1024, 90061.4, "."),
              "Downloaded 3.072Mb (60%) of 5.120Mb at 2.097.152Kb/s (1d 1:01:01: remaining)");
    EXPECT_EQ(ProgressText(36700160, 36700160, 1024, 3725, ","),
              "Downloaded 35Mb (100%) of 35Mb at 1Kb/s (1:02:05: remaining)");
}

TEST(ProgressText, NoSpeedOrNoSizeKeepsThePreviousText) {
    // A speed that is zero, negative or NaN, or a total that is zero or negative, yields a result
    // that tests false.
    EXPECT_FALSE(ProgressText(100, 1000, 0, 5, ","));
    EXPECT_FALSE(ProgressText(100, 1000, -1, 5, ","));
    EXPECT_FALSE(ProgressText(100, 1000, std::nan(""), 5, ","));
    EXPECT_FALSE(ProgressText(100, 0, 100, 5, ","));
    EXPECT_FALSE(ProgressText(100, -5, 100, 5, ","));
}

TEST(BarScale, SmallResourcesAreShownByteForByte) {
    EXPECT_EQ(BarMaximum(0), 0);
    EXPECT_EQ(BarMaximum(-7), 0);
    EXPECT_EQ(BarMaximum(49), 49);
    EXPECT_EQ(BarMaximum(36700160), 36700160);
    // 2 GiB - 1 is exactly INT_MAX, the largest size still shown byte for byte.
    EXPECT_EQ(BarMaximum(2 * GiB - 1), std::numeric_limits<int>::max());
    EXPECT_EQ(BarPosition(12582912, 36700160), 12582912);
    // Positions clamp into 0 to size.
    EXPECT_EQ(BarPosition(-3, 100), 0);
    EXPECT_EQ(BarPosition(150, 100), 100);
    EXPECT_EQ(BarPosition(2 * GiB - 2, 2 * GiB - 1), std::numeric_limits<int>::max() - 1);
}

TEST(BarScale, LargeResourcesStayMonotonicAndReachTheEndOnlyWhenComplete) {
    const std::int64_t sizes[] = {
        2 * GiB, 2 * GiB + 1,        4 * GiB + 3,
        5 * GiB, 1000 * GiB + 12345, std::numeric_limits<std::int64_t>::max()};
    for (const std::int64_t size : sizes) {
        const int maximum = BarMaximum(size);
        // Past INT_MAX the maximum is scaled down but stays above half the int range.
        EXPECT_GT(maximum, std::numeric_limits<int>::max() / 2) << size;
        int previous = 0;
        // Steps over the whole range, and the last bytes one by one.
        const std::int64_t step = size / 997 + 1;
        // The update adds a step while more than a step remains, and otherwise jumps to size,
        // which ends the loop. Every sampled position below size must stay strictly under the
        // maximum.
        for (std::int64_t bytes = 0; bytes<size; bytes = size - bytes> step ? bytes + step : size) {
            const int position = BarPosition(bytes, size);
            EXPECT_GE(position, previous) << size << " at " << bytes;
            EXPECT_LT(position, maximum) << size << " at " << bytes;
            previous = position;
        }
        // The last five bytes are checked one by one, so rounding can never reach the maximum
        // before the final byte.
        for (std::int64_t bytes = size - 5; bytes < size; ++bytes) {
            EXPECT_GE(BarPosition(bytes, size), previous);
            EXPECT_LT(BarPosition(bytes, size), maximum) << size << " at " << bytes;
            previous = BarPosition(bytes, size);
        }
        EXPECT_EQ(BarPosition(size, size), maximum) << size;
        // Half way shows half the bar.
        EXPECT_NEAR(BarPosition(size / 2, size), maximum / 2, 2) << size;
    }
}

TEST(BarScale, ARealBarTakesTheNumbersOfA3GiBResource) {
    // A real bar ignores values outside its range, so a position past the maximum would fail the
    // rising check.
    QProgressBar bar;
    const std::int64_t size = 3 * GiB + 17;
    bar.setRange(0, BarMaximum(size));
    int previous = -1;
    for (std::int64_t bytes : {std::int64_t{0}, GiB, 2 * GiB, 3 * GiB, size - 1, size}) {
        bar.setValue(BarPosition(bytes, size));
        EXPECT_GT(bar.value(), previous) << bytes;
        previous = bar.value();
    }
    EXPECT_EQ(bar.value(), bar.maximum());
}

TEST(Creep, RunsToTwoThirdsInFiftiethsAndNeverReachesTheEnd) {
    // Position 5 as the downloading page sets it; a slow line adds nothing.
    const int maximum = 36700160;
    int position = 5;
    int ticks = 0;
    // Each step is 36,700,160 / 50 = 734,003. After 34 steps the position is 24,956,107, the first
    // above 36,700,160 / 1.5 ≈ 24,466,773.
    while (WantsCreep(position, maximum)) {
        const std::optional<int> next = CreepStep(position, maximum);
        ASSERT_TRUE(next);
        EXPECT_EQ(*next - position, maximum / 50);
        position = *next;
        ++ticks;
    }
    // Two thirds take 34 half-second ticks: about 17 seconds.
    EXPECT_EQ(ticks, 34);
    EXPECT_GE(position, maximum / 1.5);
    EXPECT_LT(position, maximum);

    // Near the end the step that would reach the maximum ends the creep instead.
    EXPECT_FALSE(CreepStep(maximum - maximum / 50, maximum));
    EXPECT_EQ(CreepStep(maximum - maximum / 50 - 1, maximum), maximum - 1);
    // Where the maximum is the largest bar value, the sum does not overflow.
    const int largest = std::numeric_limits<int>::max();
    // largest - 10 plus a step would overflow int.
    EXPECT_FALSE(CreepStep(largest - 10, largest));
}

TEST(Creep, AResourceUnder50BytesDoesNotCreep) {
    EXPECT_TRUE(WantsCreep(5, 49));
    // With a maximum of 49 the step, 49 / 50, is 0, so the position stays at 5 although WantsCreep
    // holds.
    EXPECT_EQ(CreepStep(5, 49), 5);
    EXPECT_EQ(CreepStep(0, 0), std::nullopt);
    EXPECT_FALSE(WantsCreep(0, 0));
}

}  // namespace
