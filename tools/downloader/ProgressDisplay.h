// The progress of a download as text: a bar redrawn in place on a terminal, or plain lines for a
// log or a pipe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>

// "512 B", "1.5 KiB", "230.4 MiB", "1.00 GiB"
std::string FormatBytes(int64_t ABytes);
// "0:07", "12:34", "1:02:03"; "--:--" when unknown (negative or not finite)
std::string FormatDuration(double ASeconds);

// One progress text. ATotal <= 0: size unknown (no per cent, no bar, no remaining time);
// ASpeed <= 0: speed not known yet. With ABar the text is fitted into AWidth columns with a bar
// in front; otherwise it is a plain line with exact byte counts.
std::string ProgressText(int64_t ADone, int64_t ATotal, double ASpeed, bool ABar, int AWidth);

class TProgressDisplay {
  public:
    // ABar: redraw one line in place (a terminal of AWidth columns); otherwise print a line at
    // most once every ALineIntervalSeconds.
    TProgressDisplay(FILE* AOut, bool ABar, int AWidth, double ALineIntervalSeconds = 1.0);

    // New figures at time ANow (seconds on a steady clock). The speed is taken over the last
    // few seconds, so it follows the current rate rather than the run's average.
    void Update(double ANow, int64_t ADone, int64_t ATotal);
    // The last figures once more, and the end of the bar's line.
    void Finish(double ANow, int64_t ADone, int64_t ATotal);
    // Ends the bar's line so that a message can be printed below it; the next Update starts a
    // new bar line.
    void Interrupt();
    // The error of the first write that failed (an errno value, EPIPE when the reader has
    // gone); 0 while every write has succeeded.
    int WriteError() const { return FWriteError; }

  private:
    double Speed(double ANow, int64_t ADone);
    void Show(const std::string& AText);
    void Flush();

    FILE* FOut;
    bool FBar;
    int FWidth;
    double FLineInterval;
    double FLastLine = 0;
    bool FBarShown = false;
    int FWriteError = 0;
    std::deque<std::pair<double, int64_t>> FSamples;
};
