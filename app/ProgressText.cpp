/*
 * Turns a snapshot of the download into the progress line and the bar's numbers. SecondsToText and
 * FormatWholeNumber build the pieces that ProgressText joins, using a separator from
 * LocaleThousandsSeparator. BarMaximum and BarPosition derive the same shift from the size, so
 * both scale in the same units. Nothing is kept between calls.
 */
#include "ProgressText.h"

#include <QLocale>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

std::string SecondsToText(std::uint32_t Seconds) {
    const std::uint32_t days = Seconds / 86400;
    const std::uint32_t rest = Seconds % 86400;
    const std::uint32_t hours = rest / 3600;
    const std::uint32_t minutes = (rest % 3600) / 60;
    // Example: 86399 gives days 0, hours 23, minutes 59 and secs 59, so the text is "23:59:59:".
    const std::uint32_t secs = (rest % 3600) % 60;
    char text[64];
    if (days > 0)
        std::snprintf(text, sizeof text, "%ud %u:%.2u:%.2u:", days, hours, minutes, secs);
    else
        std::snprintf(text, sizeof text, "%u:%.2u:%.2u:", hours, minutes, secs);
    return text;
}

std::uint32_t RemainingSeconds(double Seconds) {
    if (std::isnan(Seconds) || Seconds <= 0) return 0;
    const double whole = std::nearbyint(Seconds);
    constexpr auto largest = std::numeric_limits<std::uint32_t>::max();
    // Capped while still a double, because casting a value at or above 2^32 to a 32-bit unsigned
    // integer is undefined.
    if (whole >= static_cast<double>(largest)) return largest;
    return static_cast<std::uint32_t>(whole);
}

std::string FormatWholeNumber(double Value, const std::string& ThousandsSeparator) {
    const double whole = std::round(Value);
    if (!std::isfinite(whole)) return "0";
    // Room for the 309 digits of the largest double.
    char buffer[320];
    std::snprintf(buffer, sizeof buffer, "%.0f", std::fabs(whole));
    const std::string digits = buffer;
    std::string text = whole < 0 ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A separator goes before each digit where the count from it to the end is a multiple of
        // three: in "1234567" it goes before '2' (6 left) and before '5' (3 left).
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ThousandsSeparator;
        text += digits[i];
    }
    return text;
}

std::string LocaleThousandsSeparator() {
    // Read from the environment each time, in the order the C library reads it, rather than from
    // a locale that Qt fixes once per process.
    QString name;
    for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
        name = qEnvironmentVariable(variable);
        if (!name.isEmpty()) break;
    }
    // An empty name, or POSIX, falls back to the C locale rather than building a QLocale from it.
    const QLocale locale =
        name.isEmpty() || name == QLatin1String("POSIX") ? QLocale::c() : QLocale(name);
    return locale.groupSeparator().toStdString();
}

std::string InitialProgressText() {
    std::string text = "Downloaded 0 Mb";
    text += " (0%) of 0Mb at ";
    text += "0kB/s";
    text += " (" + SecondsToText(0) + " remaining)";
    return text;
}

std::optional<std::string> ProgressText(std::int64_t BytesProceed, std::int64_t ResourceSize,
                                        double Speed, double RemainingTime,
                                        const std::string& ThousandsSeparator) {
    if (!(Speed > 0) || ResourceSize <= 0) return std::nullopt;
    const std::string remaining = SecondsToText(RemainingSeconds(RemainingTime));
    const double bytes = static_cast<double>(BytesProceed);
    const double size = static_cast<double>(ResourceSize);
    return "Downloaded " + FormatWholeNumber(bytes / 1048576, ThousandsSeparator) + "Mb (" +
           FormatWholeNumber(bytes / size * 100, ThousandsSeparator) + "%) of " +
           FormatWholeNumber(size / 1048576, ThousandsSeparator) + "Mb at " +
           FormatWholeNumber(Speed / 1024, ThousandsSeparator) + "Kb/s (" + remaining +
           " remaining)";
}

namespace {

constexpr std::int64_t BarLimit = std::numeric_limits<int>::max();

// How many bits a size must lose to fit the bar.
int BarShift(std::int64_t ResourceSize) {
    int shift = 0;
    while ((ResourceSize >> shift) > BarLimit) ++shift;
    return shift;
}

}  // namespace

int BarMaximum(std::int64_t ResourceSize) {
    if (ResourceSize <= 0) return 0;
    return static_cast<int>(ResourceSize >> BarShift(ResourceSize));
}

int BarPosition(std::int64_t BytesProceed, std::int64_t ResourceSize) {
    if (ResourceSize <= 0 || BytesProceed <= 0) return 0;
    const int maximum = BarMaximum(ResourceSize);
    if (BytesProceed >= ResourceSize) return maximum;
    // Short of the end, the last unit is never shown as reached.
    const std::int64_t position = BytesProceed >> BarShift(ResourceSize);
    // Flooring can land on the maximum before the end. A size of 5368709123 gives a maximum of
    // 1342177280, and 5368709120 bytes shift to that value too, so they show as 1342177279.
    return static_cast<int>(std::min<std::int64_t>(position, maximum - 1));
}

bool WantsCreep(int Position, int Maximum) {
    // Compared as a double, so with Maximum 100 a position of 66 still creeps (66 < 66.67) and 67
    // does not.
    return Position < Maximum / 1.5;
}

std::optional<int> CreepStep(int Position, int Maximum) {
    const std::int64_t step = Maximum / 50;
    // The sum is taken in 64 bits, so it cannot overflow int. With Maximum 1000 the step is 20,
    // and 980 gives nothing because 1000 is not below the maximum.
    if (static_cast<std::int64_t>(Position) + step < Maximum)
        return static_cast<int>(Position + step);
    return std::nullopt;
}
