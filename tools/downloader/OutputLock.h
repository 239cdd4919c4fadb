// Keeps a second run off the output while this one owns it. The lock is of a kind that the
// component's own lock on the file never meets, and it stays while the component closes its
// handles of the file.
#pragma once

#include <string>

#include "platform/SysFile.h"

class TOutputLock {
  public:
    // Raises Exception when another run holds the file or it cannot be opened.
    explicit TOutputLock(const std::string& AFileName);

    // The file did not exist before.
    bool Created() const { return FCreated; }
    // Puts the bytes written into the file so far on the disk.
    void SyncData() { FFile.FlushData(); }

  private:
    TSysFile FFile;
    bool FCreated = false;
};
