// tarvel-download: the command-line downloader on the download component.
//
// The main thread owns the component and runs a message loop, so that the component's events
// arrive on it. Stop requests from outside (Ctrl-C, and on Linux the signals of its kin) never
// touch the component: they arrive as messages to the main thread, which stops the download
// there (RunControl.h). A tick a few times a second redraws the progress.
//
// The component keeps the resume state itself (SetResumeFile): checkpoints while bytes arrive,
// and a last save or the removal of the state when the run ends. The program only decides, before
// the run, whether a saved state is continued.
//
// With --checksum or --public-key the finished file is checked before the run counts as a
// success; the signature is fetched by a second component on the same message loop, so that a
// stop request reaches it too.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CommandLine.h"
#include "platform/Exception.h"
#include "platform/FileUtils.h"
#include "platform/Messages.h"
#include "platform/SysFile.h"
#include "tarvel/clDownLoader.h"
#include "tarvel/clEngine.h"
#include "tarvel/clResumeState.h"
#include "tools/downloader/DownloadOptions.h"
#include "tools/downloader/OutputLock.h"
#include "tools/downloader/ProgressDisplay.h"
#include "tools/downloader/ResumeState.h"
#include "tools/downloader/RunControl.h"
#include "tools/downloader/Verification.h"

namespace {

const char* const ProgramName = "tarvel-download";
const char* const WindowClassName = "TarvelDownloadWindow";
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Message(const std::string& AText) {
    std::fprintf(stderr, "%s: %s\n", ProgramName, AText.c_str());
}

class TDownloadRun {
  public:
    explicit TDownloadRun(const TDownloadOptions& AOptions);
    int Execute();
    LRESULT HandleMessage(UINT AMsg, WPARAM AParam);

  private:
    void Configure();
    void LoadResumeState();
    void TakeFacts(const TclResourceInfo& AInfo);
    bool ReportResume(const TclResourceInfo& AInfo);
    void DropSavedState();
    void RequestStop(TStopReason AReason);
    int Verify(std::vector<std::string>& APassed);
    void Reject(const std::string& AWhy);
    void ReportSaved();
    void ShowProgress(bool AFinal);

    const TDownloadOptions& FOptions;
    std::string FOutput;
    std::string FResumeFile;
    std::unique_ptr<TOutputLock> FOutputLock;
    TclDownLoader FDownLoader;
    std::unique_ptr<TProgressDisplay> FDisplay;
    std::unique_ptr<TSignatureFetch> FSignature;  // while the signature is fetched
    bool FDone = false;
    int FStopRequests = 0;
    bool FErrorAfterEnd = false;
    TclProcessStatus FLastStatus = psUnknown;
    std::string FLastError;
    std::optional<TclResumeState> FRestored;  // a restored plan, until the facts decide on it
    // A saved state that this run does not continue: it goes once the facts are in, since the
    // download then rewrites the file it describes.
    bool FDropSavedState = false;
    bool FCompressed = false;  // the transfer is compressed: its plan cannot be resumed
    int FFactsCount = 0;
    double FStartTime = 0;
    int64_t FStartBytes = 0;
};

TDownloadRun* GRun = nullptr;

LRESULT WindowProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (GRun != nullptr && (Msg == WM_STOP_REQUEST || Msg == WM_PROGRESS_TICK))
        return GRun->HandleMessage(Msg, wParam);
    return DefWindowProc(hWnd, Msg, wParam, lParam);
}

TDownloadRun::TDownloadRun(const TDownloadOptions& AOptions)
    : FOptions(AOptions),
      FOutput(ExpandFileName(AOptions.OutputFile)),
      FResumeFile(ResumeFileName(FOutput)) {
    const bool tty = OutputIsTerminal();
    const TProgressMode mode = FOptions.Progress == TProgressMode::Auto
                                   ? (tty ? TProgressMode::Bar : TProgressMode::Lines)
                                   : FOptions.Progress;
    if (mode != TProgressMode::None)
        FDisplay =
            std::make_unique<TProgressDisplay>(stdout, mode == TProgressMode::Bar, TerminalWidth());
}

void TDownloadRun::Configure() {
    ApplyNetworkOptions(FOptions, FDownLoader);
    FDownLoader.SetOnStatusChanged(
        [this](TPersistent*, TclProcessStatus Status) { FLastStatus = Status; });
    FDownLoader.SetOnGetResourceInfo([this](TPersistent*, TclResourceInfo* Info) {
        if (Info != nullptr) TakeFacts(*Info);
    });
    FDownLoader.SetOnError([this](TPersistent*, const std::string& Error, int32_t ErrorCode) {
        // A segment's error may still be made good by another worker taking the segment over;
        // an error after the final status means the finished file is not good.
        if (FLastStatus == psSuccess) FErrorAfterEnd = true;
        FLastError = Error + " (" + std::to_string(ErrorCode) + ")";
        if (FDisplay != nullptr) FDisplay->Interrupt();
        Message(FLastError);
    });
    FDownLoader.SetOnProcessCompleted([this](TPersistent*) { FDone = true; });
}

void TDownloadRun::TakeFacts(const TclResourceInfo& AInfo) {
    if (FDisplay != nullptr) FDisplay->Interrupt();
    FCompressed = FDownLoader.AllowCompression() && AInfo.Compressed();
    // Facts come once a run, unless the component gives up its plan and fetches them anew
    // (the resource changed meanwhile, or its ranges were not served).
    if (++FFactsCount > 1) {
        Message("starting over from the first byte");
        FStartBytes = 0;
    }
    if (FRestored) {
        if (!ReportResume(AInfo)) FDropSavedState = true;
        FRestored.reset();
    }
    if (FDropSavedState) {
        DropSavedState();
        FDropSavedState = false;
    }
    if (FDisplay == nullptr) return;
    Message(AInfo.Size() > 0
                ? "size " + FormatBytes(AInfo.Size()) + " (" + std::to_string(AInfo.Size()) +
                      " bytes)" +
                      (AInfo.AllowsRandomAccess() ? "" : ", served without ranges: one segment")
                : std::string("size not known: one segment"));
}

void TDownloadRun::LoadResumeState() {
    if (FOptions.Restart) {
        FDropSavedState = FileExists(FResumeFile);
        return;
    }
    TclResumeState state;
    std::string reason;
    switch (ReadSavedState(FResumeFile, FOptions.URL, FOutput, state, reason)) {
        case TSavedStateUse::None:
            return;
        case TSavedStateUse::Continue:
            // Whether the plan is continued is known only once the facts are in. The state stays
            // on disk meanwhile: it is true until the component saves a newer one.
            RestoreResumePlan(FDownLoader, state);
            FRestored = std::move(state);
            return;
        case TSavedStateUse::Ignore:
            Message(reason + "; starting over");
            FDropSavedState = true;
            return;
    }
}

// Says whether the component continues the restored plan against these facts. It keeps a plan
// only for the same version of a resource served in ranges and not compressed, and only while
// the output file has the resource's size.
bool TDownloadRun::ReportResume(const TclResourceInfo& AInfo) {
    const TclResumeState& saved = *FRestored;
    const std::optional<TFileFacts> output = PlainFileFacts(FOutput);
    std::string reason;
    if (AInfo.Size() <= 0)
        reason = "the server does not tell the size of the resource now";
    else if (AInfo.Size() != saved.ResourceSize ||
             !SameValidators(saved.ETag, saved.LastModified, AInfo.ETag(), AInfo.LastModified()))
        reason = "the resource has changed since the saved state";
    else if (!AInfo.AllowsRandomAccess())
        reason = "the server does not serve byte ranges of it now";
    else if (FCompressed)
        reason = "the server sends it compressed now";
    else if (!output || output->Size != saved.ResourceSize)
        reason = "\"" + FOutput + "\" does not have the size the saved state gives";
    if (!reason.empty()) {
        Message(reason + "; starting over");
        FStartBytes = 0;
        return false;
    }
    int64_t done = 0;
    for (const TclResumeSegment& segment : saved.Segments) done += segment.BytesProceed;
    if (FDisplay != nullptr)
        Message("continuing: " + std::to_string(done) + " of " +
                std::to_string(saved.ResourceSize) + " bytes were saved before");
    return true;
}

void TDownloadRun::DropSavedState() {
    RemoveFileIfExists(FResumeFile);
    if (FileExists(FResumeFile)) Message("cannot remove \"" + FResumeFile + "\"");
}

void TDownloadRun::ShowProgress(bool AFinal) {
    if (FDisplay == nullptr) return;
    const TclResourceStateList& state = FDownLoader.ResourceState();
    const int64_t total = state.ResourceSize();
    if (AFinal)
        FDisplay->Finish(Now(), state.BytesProceed(), total);
    else
        FDisplay->Update(Now(), state.BytesProceed(), total);
    const int error = FDisplay->WriteError();
    if (error == 0) return;
    // Nobody reads the progress any more: it is not printed again. A reader that has gone away
    // (a closed pipe) ends the run as a stop request would.
    FDisplay.reset();
    if (IsReaderGone(error)) {
        if (!AFinal) RequestStop(srOutputClosed);
    } else {
        Message(std::string("cannot write the progress: ") + std::strerror(error));
    }
}

LRESULT TDownloadRun::HandleMessage(UINT AMsg, WPARAM AParam) {
    if (FSignature != nullptr) {
        // The download is over: a stop request ends the fetch of its signature, which is quick
        // to stop, so a second request needs nothing more.
        if (AMsg == WM_STOP_REQUEST) {
            if (++FStopRequests == 1)
                Message(std::string(StopReasonText(static_cast<TStopReason>(AParam))) +
                        ": stopping");
            FSignature->Stop();
        }
        return 0;
    }
    if (FDone) return 0;
    if (AMsg == WM_PROGRESS_TICK)
        ShowProgress(false);
    else
        RequestStop(static_cast<TStopReason>(AParam));
    return 0;
}

void TDownloadRun::RequestStop(TStopReason AReason) {
    ++FStopRequests;
    if (FDisplay != nullptr) FDisplay->Interrupt();
    if (FStopRequests == 1) {
        Message(std::string(StopReasonText(AReason)) + ": stopping (Ctrl-C again quits at once)");
        FDownLoader.Stop();
        return;
    }
    // The segments are slow to stop: keep what is on disk and leave now. Every byte the plan
    // counts has been written already, since a segment reports a block only after writing it;
    // it reaches the disk before the state that counts it. A compressed transfer has no plan
    // that could be continued.
    const TclResourceStateList& state = FDownLoader.ResourceState();
    if (!FCompressed && state.Count() > 0 && state.ResourceSize() > 0 && state.BytesProceed() > 0) {
        try {
            const TclResumeState saved = CaptureResumeState(FDownLoader, false);
            FOutputLock->SyncData();
            WriteResumeState(FResumeFile, saved);
        } catch (const std::exception& e) {
            Message(e.what());
        }
    }
    Message("quit without waiting for the segments");
    std::fflush(stdout);
    QuitAtOnce(ecInterrupted);
}

// After a run that did not complete: what the component has kept for the next one.
void TDownloadRun::ReportSaved() {
    TclResumeState state;
    std::string reason;
    if (ReadSavedState(FResumeFile, FOptions.URL, FOutput, state, reason) !=
        TSavedStateUse::Continue)
        return;
    int64_t saved = 0;
    for (const TclResumeSegment& segment : state.Segments) saved += segment.BytesProceed;
    if (saved > 0)
        Message(std::to_string(saved) + " of " + std::to_string(state.ResourceSize) +
                " bytes are saved; run the same command again to continue");
}

int TDownloadRun::Execute() {
    try {
        const std::string folder = ExtractFileDir(FOutput);
        if (!folder.empty() && !DirectoryExists(folder)) ForceDirectories(folder);
        FOutputLock = std::make_unique<TOutputLock>(FOutput);
    } catch (const std::exception& e) {
        Message(e.what());
        return ecFailed;
    }

    Configure();
    FDownLoader.SetURL(FOptions.URL);
    FDownLoader.SetLocalFile(FOutput);
    LoadResumeState();
    FDownLoader.SetResumeFile(FResumeFile);
    FStartTime = Now();
    FStartBytes = FDownLoader.ResourceState().BytesProceed();

    try {
        FDownLoader.Start(true);
    } catch (const std::exception& e) {
        Message(e.what());
        return ecFailed;
    }
    if (!FDownLoader.IsBusy()) FDone = true;
    MSG msg;
    while (!FDone && GetMessage(&msg, nullptr, 0, 0)) DispatchMessage(&msg);
    ShowProgress(true);

    const TclResourceStateList& state = FDownLoader.ResourceState();
    const bool complete =
        FLastStatus == psSuccess && state.LastStatus() == psSuccess && !FErrorAfterEnd &&
        (state.ResourceSize() <= 0 || state.BytesProceed() == state.ResourceSize());
    if (complete) {
        const double seconds = Now() - FStartTime;
        std::vector<std::string> passed;
        if (FOptions.Sha256 || !FOptions.TrustedKeys.empty()) {
            const int result = Verify(passed);
            if (result != ecComplete) return result;
        }
        if (FDisplay != nullptr) {
            const int64_t fetched = state.BytesProceed() - FStartBytes;
            Message("saved \"" + FOutput + "\": " + std::to_string(state.BytesProceed()) +
                    " bytes, " + FormatBytes(fetched) + " fetched in " + FormatDuration(seconds) +
                    (seconds > 0
                         ? " (" + FormatBytes(static_cast<int64_t>(fetched / seconds)) + "/s)"
                         : std::string()));
            for (const std::string& check : passed) Message("verified: " + check);
        }
        return ecComplete;
    }
    ReportSaved();
    if (FStopRequests > 0) return ecInterrupted;
    Message("the download failed" + (FLastError.empty() ? std::string() : ": " + FLastError));
    // Nothing was fetched into a file this run made itself: leave no empty file behind.
    const std::optional<TFileFacts> output = PlainFileFacts(FOutput);
    if (FOutputLock->Created() && output && output->Size == 0 && !FileExists(FResumeFile))
        RemoveFileIfExists(FOutput);
    return ecFailed;
}

// Checks the finished file as the command line asks, through one descriptor for every check.
// What passed goes into APassed. A file that does not pass, or whose check is stopped, is not left
// under the output's name, and nothing is kept that a later run could continue.
int TDownloadRun::Verify(std::vector<std::string>& APassed) {
    std::string failure;
    const int fd = OpenReadDescriptor(FOutput);
    if (fd < 0) failure = std::string("cannot open it: ") + std::strerror(errno);
    const auto take = [&](const TCheckResult& AResult) {
        if (AResult.Passed)
            APassed.push_back(AResult.Text);
        else
            failure = AResult.Text;
    };
    if (failure.empty() && FOptions.Sha256) take(CheckChecksum(fd, *FOptions.Sha256));
    bool stopped = false;
    if (failure.empty() && !FOptions.TrustedKeys.empty()) {
        // A stop requested while the download ended: the signature is not fetched any more.
        if (FStopRequests == 0) {
            FSignature = std::make_unique<TSignatureFetch>(FOptions, FOutput);
            FSignature->Start();
            MSG msg;
            while (!FSignature->Done() && GetMessage(&msg, nullptr, 0, 0)) DispatchMessage(&msg);
        }
        std::string text;
        if (FStopRequests > 0)
            stopped = true;
        else if (FSignature->Take(text))
            take(CheckSignature(fd, text, FOptions.TrustedKeys, FSignature->Name()));
        else
            failure = "no signature to check it with at " + FSignature->Name() + ": " +
                      FSignature->Error();
        FSignature.reset();
    }
    if (fd >= 0) CloseDescriptor(fd);
    if (stopped) {
        Reject("is not verified, since the run was stopped");
        return ecInterrupted;
    }
    if (failure.empty()) return ecComplete;
    Reject("is rejected: " + failure);
    return ecRejected;
}

void TDownloadRun::Reject(const std::string& AWhy) {
    DropSavedState();
    const std::string aside = FOutput + ".rejected";
    std::string where;
    std::error_code error;
    if (RenameReplacingFile(FOutput, aside, error)) {
        where = "moved to \"" + aside + "\"";
    } else {
        RemoveFileIfExists(FOutput);
        where = !FileExists(FOutput)
                    ? std::string("removed")
                    : "it cannot be moved or removed (" + error.message() + "): do not use it";
    }
    Message("\"" + FOutput + "\" " + AWhy + "; " + where);
}

// What --stats prints: the client library's count of bytes received by this process.
void ReportReceivedBytes() {
    const std::optional<uint64_t> received = clReceivedBytes();
    Message(received ? "received " + std::to_string(*received) + " bytes from the network"
                     : std::string("the bytes received from the network are not known"));
}

int Main(int argc, char** argv) {
    PrepareStopRequests();

    TDownloadOptions options;
    try {
        options = ParseCommandLine(ProgramArguments(argc, argv));
    } catch (const EUsageError& e) {
        Message(e.what());
        std::fprintf(stderr, "Try '%s --help' for more information.\n", ProgramName);
        return ecUsage;
    }
    if (options.Help) {
        std::fputs(HelpText().c_str(), stdout);
        return ecComplete;
    }

    std::string error;
    if (!InstallStopHandlers(error)) {
        Message(error);
        return ecFailed;
    }

    WNDCLASS windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = GetModuleHandle(nullptr);
    windowClass.lpszClassName = WindowClassName;
    RegisterClass(&windowClass);
    HWND window = CreateWindow(WindowClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandle(nullptr), nullptr);
    if (window == nullptr) {
        Message("cannot create the message window");
        return ecFailed;
    }

    int result;
    {
        TDownloadRun run(options);
        GRun = &run;
        {
            TStopWatcher watcher(window);
            result = run.Execute();
        }
        if (options.Stats) ReportReceivedBytes();
        GRun = nullptr;
    }
    DestroyWindow(window);
    std::fflush(stdout);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    return Main(argc, argv);
}
