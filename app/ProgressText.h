// The texts and numbers of the downloading page: the progress line under the bar, the remaining
// time in it, and the bar's range and position for resources of any size. Pure functions, so that
// the form only moves their results into its widgets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// "H:MM:SS:" or, from one day on, "Dd H:MM:SS:" (the colon at the end belongs to the text):
// 0 -> "0:00:00:", 3725 -> "1:02:05:", 90061 -> "1d 1:01:01:".
std::string SecondsToText(std::uint32_t Seconds);

// The remaining time in whole seconds for SecondsToText: rounded to the nearest whole number,
// halves to even. A time that is not a number or below zero counts as 0, and one beyond the
// largest count as that count, instead of wrapping round to a small, wrong time.
std::uint32_t RemainingSeconds(double Seconds);

// A number rounded to whole (halves away from zero) with the given thousands separator between
// groups of three digits: 1234567.5 -> "1,234,568".
std::string FormatWholeNumber(double Value, const std::string& ThousandsSeparator);

// The user's thousands separator, from the locale of the environment (LC_ALL, LC_NUMERIC, LANG).
std::string LocaleThousandsSeparator();

// The text shown before the first data arrives: "Downloaded 0 Mb (0%) of 0Mb at 0kB/s (0:00:00:
// remaining)".
std::string InitialProgressText();

// The progress line for a snapshot of the download: "Downloaded 12Mb (34%) of 35Mb at 256Kb/s
// (0:01:32: remaining)". Nothing while the speed or the size is not above 0: the line then keeps
// its previous text.
std::optional<std::string> ProgressText(std::int64_t BytesProceed, std::int64_t ResourceSize,
                                        double Speed, double RemainingTime,
                                        const std::string& ThousandsSeparator);

// The progress bar holds 32-bit values. A resource below 2 GiB is shown byte for byte; a larger
// one in units of 2, 4, 8... bytes, so that the bar's maximum stays within its range. The position
// never decreases as the byte count grows, and reaches the maximum only when every byte is there.
int BarMaximum(std::int64_t ResourceSize);
int BarPosition(std::int64_t BytesProceed, std::int64_t ResourceSize);

// The creep of the bar between data events: it runs while the position is below two thirds of
// the maximum (WantsCreep); each step adds a fiftieth of the maximum, and the step that would
// reach the maximum ends it instead (CreepStep gives nothing then). Below 50 the step is 0.
bool WantsCreep(int Position, int Maximum);
std::optional<int> CreepStep(int Position, int Maximum);
