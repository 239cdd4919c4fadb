#include "engine/component/clCheckpointWriter.h"

class TclCheckpointWriter::TclWriterThread : public TThread {
  public:
    explicit TclWriterThread(TclCheckpointWriter* AOwner) : FOwner(AOwner) {}

  protected:
    void Execute() override { FOwner->Run(); }

  private:
    TclCheckpointWriter* FOwner;
};

TclCheckpointWriter::TclCheckpointWriter()
    : FWake(CreateEvent(nullptr, FALSE, FALSE, nullptr)),
      FIdle(CreateEvent(nullptr, TRUE, TRUE, nullptr)),
      FThread(std::make_unique<TclWriterThread>(this)) {
    FThread->Start();
}

TclCheckpointWriter::~TclCheckpointWriter() {
    FThread->Terminate();
    SetEvent(FWake);
    FThread->WaitFor();
    FThread.reset();
    CloseHandle(FIdle);
    CloseHandle(FWake);
}

void TclCheckpointWriter::Submit(const std::string& AStateFile, TclResumeState AState) {
    {
        std::lock_guard guard(FLock);
        FPending = TclPending{AStateFile, std::move(AState)};
        ResetEvent(FIdle);
    }
    SetEvent(FWake);
}

void TclCheckpointWriter::Flush() {
    WaitForSingleObject(FIdle, INFINITE);
}

void TclCheckpointWriter::Run() {
    for (;;) {
        std::optional<TclPending> pending;
        {
            std::lock_guard guard(FLock);
            pending.swap(FPending);
            if (!pending) SetEvent(FIdle);
        }
        if (pending) {
            WriteCheckpoint(*pending);
            continue;
        }
        if (FThread->Terminated()) return;
        WaitForSingleObject(FWake, INFINITE);
    }
}

void TclCheckpointWriter::WriteCheckpoint(const TclPending& APending) {
    // The bytes the state counts were written before it was taken; on disk they go first.
    if (!FlushLocalFile(APending.State.LocalFile)) return;
    try {
        WriteResumeState(APending.StateFile, APending.State);
    } catch (const Exception&) {
        // A checkpoint that cannot be written leaves the previous one, which stays true: the
        // file only gains bytes. The state written when the run ends reports the fault.
    }
}
