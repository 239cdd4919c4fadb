// A named mutex shared by the processes of one user: the stand-in for a named kernel mutex.
// It is an exclusive flock on a lock file named after the mutex, kept in $XDG_RUNTIME_DIR (one per
// logon session) or, without it, in the temp folder with the user id in the name. Ownership
// belongs to the object, and ends when the object is destroyed, which closes the file; a process
// that dies gives up its ownership with it.
#pragma once

#include <memory>
#include <string>

#include "platform/WinTypes.h"

class NamedMutex {
  public:
    // Opens the mutex of that name, creating its lock file when needed, and with initialOwner tries
    // to own it at once (it stays unowned when another object owns it). Returns null when the lock
    // file cannot be opened; GetLastError then tells why.
    static std::unique_ptr<NamedMutex> Create(const std::string& name, bool initialOwner);

    // The lock file that stands for the mutex of that name.
    static std::string LockFileName(const std::string& name);

    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Waits up to timeoutMs milliseconds to own the mutex (0: a single try). True when this
    // object owns it, at once if it already did.
    bool Wait(DWORD timeoutMs);

    bool Owned() const { return FOwned; }

  private:
    explicit NamedMutex(int fd) : FFile(fd) {}
    bool TryLock();

    int FFile;
    bool FOwned = false;
};
