// What the download component tests share: a message pump for the owning thread, a recorder of
// the component's events, and file helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarvel/clDownLoader.h"
#include "tests/platform/messaging/MessagePump.h"

namespace componenttest {

// Handles the calling thread's messages until a condition holds (60 s at most by default).
using messagepump::PumpUntil;

// Records the events of a downloader as short texts, in order: "busy", "idle", "status:N",
// "urlparsing", "info", "changed", "data" (one entry for a run of consecutive data events),
// "error:CODE", "text", "completed". Every data event's bytes are checked against the pattern
// the test servers serve, at the position the segment says they belong to.
class TclEventRecorder {
  public:
    explicit TclEventRecorder(TclDownLoader& ADownLoader, bool ACheckPattern = true);

    std::vector<std::string> Events;
    std::vector<std::string> Errors;
    std::vector<TclProcessStatus> Statuses;
    std::vector<std::string> PreviewText;
    int DataEvents = 0;
    int64_t DataBytes = 0;
    int PatternMismatches = 0;
    int BusyChanges = 0;
    bool Completed = false;

    // Waits for OnProcessCompleted; false on time-out.
    bool WaitForCompletion(int ATimeoutMs = 60000);

  private:
    void Add(const std::string& AEvent);
};

std::string JoinEvents(const std::vector<std::string>& AEvents);
int64_t FileSizeOf(const std::string& AFileName);

}  // namespace componenttest
