// Writes the checkpoints of a running download on a thread of its own, so that neither the
// owning thread nor the workers ever wait for a disk flush. Each checkpoint first flushes the
// local file, then replaces the saved state: a state never counts bytes that are not on disk.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarvel/clResumeState.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

class TclCheckpointWriter {
  public:
    TclCheckpointWriter();
    // Writes what is still waiting, then ends the thread.
    ~TclCheckpointWriter();
    TclCheckpointWriter(const TclCheckpointWriter&) = delete;
    TclCheckpointWriter& operator=(const TclCheckpointWriter&) = delete;

    // Hands a state over to be written to AStateFile; one not yet written is replaced by it.
    void Submit(const std::string& AStateFile, TclResumeState AState);
    // Returns once everything handed over has been written (or has failed to be).
    void Flush();

  private:
    class TclWriterThread;
    struct TclPending {
        std::string StateFile;
        TclResumeState State;
    };

    void Run();
    static void WriteCheckpoint(const TclPending& APending);

    std::mutex FLock;
    std::optional<TclPending> FPending;  // under FLock
    bool FWriting = false;               // under FLock
    HANDLE FWake;                        // auto-reset: a state waits, or the end is near
    HANDLE FIdle;                        // manual-reset: nothing waits and nothing is written
    std::unique_ptr<TclWriterThread> FThread;
};
