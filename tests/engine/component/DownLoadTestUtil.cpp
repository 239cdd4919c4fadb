/*
 * Connects a test to a downloader's events and records them as short texts, with helpers for
 * waiting and for file sizes. The constructor installs one handler per event. Each handler bumps a
 * counter or fills a list and appends its text through Add. WaitForCompletion pumps the calling
 * thread's messages until the completion handler has set Completed, so the handlers run on that
 * thread in between. The lambdas capture this, so the recorder has to outlive every event of the
 * downloader it was built on.
 */
#include "tests/engine/component/DownLoadTestUtil.h"

#include <sys/stat.h>

#include "tests/support/TestServers.h"

namespace componenttest {

TclEventRecorder::TclEventRecorder(TclDownLoader& ADownLoader, bool ACheckPattern) {
    // A plain pointer is captured, so the busy handler can ask the downloader's state at the time
    // the event fires.
    TclDownLoader* downLoader = &ADownLoader;
    ADownLoader.SetOnIsBusyChanged([this, downLoader](TPersistent*) {
        ++BusyChanges;
        Add(downLoader->IsBusy() ? "busy" : "idle");
    });
    ADownLoader.SetOnStatusChanged([this](TPersistent*, TclProcessStatus Status) {
        Statuses.push_back(Status);
        Add("status:" + std::to_string(static_cast<int>(Status)));
    });
    ADownLoader.SetOnUrlParsing([this](TPersistent*, URL_COMPONENTSA&) { Add("urlparsing"); });
    ADownLoader.SetOnGetResourceInfo([this](TPersistent*, TclResourceInfo*) { Add("info"); });
    ADownLoader.SetOnChanged([this](TPersistent*) { Add("changed"); });
    // A run of data events of any length is recorded as a single "data" entry, so event strings
    // stay the same whatever the chunk sizes are.
    ADownLoader.SetOnDataItemProceed(
        [this, ACheckPattern](TPersistent*, TclResourceInfo*, TclResourceStateItem* AStateItem,
                              const char* CurrentData, int32_t CurrentDataSize) {
            ++DataEvents;
            DataBytes += CurrentDataSize;
            // The check assumes that BytesProceed already counts this chunk, so the chunk ends at
            // end. Example: a segment at 20000 with 5000 bytes done after a 1000-byte chunk is
            // compared with the pattern from 24000 to 24999. Data events without a segment are not
            // checked.
            if (ACheckPattern && AStateItem != nullptr) {
                const int64_t end = AStateItem->ResourcePos() + AStateItem->BytesProceed();
                const std::string expected =
                    testsupport::PatternBytes(static_cast<uint64_t>(end - CurrentDataSize),
                                              static_cast<uint64_t>(CurrentDataSize));
                if (expected != std::string(CurrentData, static_cast<size_t>(CurrentDataSize)))
                    ++PatternMismatches;
            }
            if (Events.empty() || Events.back() != "data") Add("data");
        });
    ADownLoader.SetOnError([this](TPersistent*, const std::string& Error, int32_t ErrorCode) {
        Errors.push_back(Error);
        Add("error:" + std::to_string(ErrorCode));
    });
    ADownLoader.SetOnDataTextProceed([this](TPersistent*, const std::vector<std::string>& Text) {
        PreviewText = Text;
        Add("text");
    });
    ADownLoader.SetOnProcessCompleted([this](TPersistent*) {
        Completed = true;
        Add("completed");
    });
}

void TclEventRecorder::Add(const std::string& AEvent) {
    Events.push_back(AEvent);
}

bool TclEventRecorder::WaitForCompletion(int ATimeoutMs) {
    return PumpUntil([this] { return Completed; }, ATimeoutMs);
}

std::string JoinEvents(const std::vector<std::string>& AEvents) {
    std::string text;
    for (const std::string& event : AEvents) text += (text.empty() ? "" : " ") + event;
    return text;
}

// Returns -1 when stat fails, for example when the file does not exist. Tests use this to tell a
// missing file from an empty one.
int64_t FileSizeOf(const std::string& AFileName) {
    struct stat info {};
    if (::stat(AFileName.c_str(), &info) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
}

}  // namespace componenttest
