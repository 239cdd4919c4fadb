/*
 * Formats byte counts, durations and speeds as short text. The text is shown either as one bar
 * line that is rewritten after a carriage return, or as plain lines held back to one per interval.
 * Update and Finish add each sample to a sliding window, take the speed from it through Speed, and
 * pass the text built by ProgressText to Show. Interrupt ends a bar line that is still open. Every
 * write ends in Flush, which keeps only the first error code.
 */
#include "tools/downloader/ProgressDisplay.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace {

// How far back the current speed looks.
constexpr double SpeedWindowSeconds = 5.0;

// The text is built in a fixed 64-byte buffer; snprintf cuts off anything longer.
std::string Printf(const char* AFormat, double AValue, const char* AUnit) {
    char text[64];
    std::snprintf(text, sizeof text, AFormat, AValue, AUnit);
    return text;
}

}  // namespace

std::string FormatBytes(int64_t ABytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (ABytes < 1024) return std::to_string(ABytes) + " B";
    double value = static_cast<double>(ABytes) / 1024.0;
    size_t unit = 0;
    // Divides until the value is under 1024 or the last unit is reached, so a PiB value may exceed
    // 1024. Example: 1,572,864 bytes is 1536 KiB, then 1.5 MiB, printed as "1.50 MiB" because it
    // is under 10.
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    // Fewer decimals as the value grows: 1.50, then 15.0, then 150.
    return Printf(value < 10 ? "%.2f %s" : value < 100 ? "%.1f %s" : "%.0f %s", value, units[unit]);
}

std::string FormatDuration(double ASeconds) {
    if (!std::isfinite(ASeconds) || ASeconds < 0 || ASeconds > 359999999.0) return "--:--";
    // Rounded up, so 0.2 seconds shows as 0:01 and not 0:00; 3725 seconds shows as 1:02:05.
    const int64_t total = std::llround(std::ceil(ASeconds));
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                      static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(total / 60),
                      static_cast<long long>(total % 60));
    return text;
}

std::string ProgressText(int64_t ADone, int64_t ATotal, double ASpeed, bool ABar, int AWidth) {
    const bool known = ATotal > 0;
    // Clamped so that a done count past the total never shows more than 100 per cent or overfills
    // the bar.
    const double fraction =
        known ? std::clamp(static_cast<double>(ADone) / static_cast<double>(ATotal), 0.0, 1.0)
              : 0.0;
    const std::string speed = ASpeed > 0 ? FormatBytes(std::llround(ASpeed)) + "/s" : "--- B/s";
    const std::string remaining = known && ASpeed > 0
                                      ? FormatDuration(static_cast<double>(ATotal - ADone) / ASpeed)
                                      : "--:--";
    char percent[16];
    std::snprintf(percent, sizeof percent, ABar ? "%3.0f%%" : "%5.1f%%", fraction * 100.0);

    if (!ABar) {
        if (!known) return std::to_string(ADone) + " bytes  " + speed;
        return std::string(percent) + "  " + std::to_string(ADone) + " / " +
               std::to_string(ATotal) + " bytes  " + speed + "  remaining " + remaining;
    }
    std::string figures = known ? std::string(percent) + "  " + FormatBytes(ADone) + " / " +
                                      FormatBytes(ATotal) + "  " + speed + "  ETA " + remaining
                                : FormatBytes(ADone) + "  " + speed;
    // One column is kept free at the right edge, and three go to the brackets and the space after
    // them. Example: width 80 and 45 characters of figures leave 31 columns for the bar.
    const int barWidth = AWidth - 1 - static_cast<int>(figures.size()) - 3;
    // With no total, or fewer than 10 columns for the bar, only the figures are shown, cut to the
    // width.
    if (!known || barWidth < 10)
        return figures.substr(0, static_cast<size_t>(std::max(AWidth - 1, 0)));
    // Truncates toward zero: 40 per cent of 31 columns fills 12, and then one '>' and 18 spaces
    // follow.
    const int filled = static_cast<int>(fraction * barWidth);
    std::string bar = "[" + std::string(static_cast<size_t>(filled), '=');
    // At 100 per cent the bar is all '=' and has no '>'.
    if (filled < barWidth)
        bar += '>' + std::string(static_cast<size_t>(barWidth - filled - 1), ' ');
    return bar + "] " + figures;
}

TProgressDisplay::TProgressDisplay(FILE* AOut, bool ABar, int AWidth, double ALineIntervalSeconds)
    : FOut(AOut), FBar(ABar), FWidth(AWidth), FLineInterval(ALineIntervalSeconds) {}

double TProgressDisplay::Speed(double ANow, int64_t ADone) {
    FSamples.emplace_back(ANow, ADone);
    // Drops the front sample while the second one is already at least the window old. The front
    // then stays the newest sample at or before the window's start, and once there are two samples
    // there are never fewer.
    while (FSamples.size() > 2 && FSamples[1].first <= ANow - SpeedWindowSeconds)
        FSamples.pop_front();
    const auto& [then, doneThen] = FSamples.front();
    // A span under 0.2 seconds gives 0, as with the very first sample. ProgressText shows that as
    // an unknown speed.
    if (ANow - then < 0.2) return 0;
    return static_cast<double>(ADone - doneThen) / (ANow - then);
}

void TProgressDisplay::Update(double ANow, int64_t ADone, int64_t ATotal) {
    const double speed = Speed(ANow, ADone);
    // The first line waits one interval, so that it already has a speed to show.
    if (!FBar && FSamples.size() == 1) FLastLine = ANow;
    // The throttle applies to plain lines only; the bar is redrawn on every call.
    if (!FBar && ANow - FLastLine < FLineInterval) return;
    FLastLine = ANow;
    Show(ProgressText(ADone, ATotal, speed, FBar, FWidth));
}

void TProgressDisplay::Finish(double ANow, int64_t ADone, int64_t ATotal) {
    Show(ProgressText(ADone, ATotal, Speed(ANow, ADone), FBar, FWidth));
    Interrupt();
}

void TProgressDisplay::Interrupt() {
    // Cleared so that Flush sees only an errno set by these writes; when none is set it records
    // EIO.
    errno = 0;
    // Only a bar line that is still open needs a newline; plain lines already end in one.
    if (FBar && FBarShown) std::fputc('\n', FOut);
    FBarShown = false;
    Flush();
}

void TProgressDisplay::Show(const std::string& AText) {
    errno = 0;
    if (FBar) {
        // Back to the start of the line, the new text, and the rest of the old one erased.
        std::fprintf(FOut, "\r%s\033[K", AText.c_str());
        FBarShown = true;
    } else {
        std::fprintf(FOut, "%s\n", AText.c_str());
    }
    Flush();
}

void TProgressDisplay::Flush() {
    // Only the first failure is kept; later ones leave FWriteError as it is.
    if ((std::fflush(FOut) != 0 || std::ferror(FOut) != 0) && FWriteError == 0)
        FWriteError = errno != 0 ? errno : EIO;
}
