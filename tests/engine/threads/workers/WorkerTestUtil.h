// Helpers of the worker tests: a recorder of every event a worker sends to its owner, a counter
// of the actions fired on a connection, and the usual worker settings.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/threads/clDC.h"
#include "platform/Stream.h"
#include "tests/platform/messaging/MessagePump.h"
#include "tests/support/TestServers.h"

namespace workertest {

// Records the events of workers in the order the owner's thread receives them, and checks that
// each one arrives on the thread that created the recorder.
class Recorder {
  public:
    Recorder();
    void Attach(TclCustomThreader* AWorker);

    std::vector<std::string> log;  // "status 4", "error 404", "info", "data 8192", "terminate"
    std::vector<TclProcessStatus> statuses;
    std::vector<std::pair<std::string, int32_t>> errors;
    std::vector<int64_t> positions;  // BytesProceed of each block
    std::vector<int32_t> sizes;      // CurrentDataSize of each block
    std::string data;                // the blocks, one after the other
    int infoCount = 0;
    int64_t infoSize = -1;  // ResourceInfo Size at the last OnGetResourceInfo
    bool zeroAfterEveryBlock = true;
    bool allOnOwnerThread = true;

  private:
    DWORD FOwnerThread;
};

// A connection of the test's own (created on the test thread) that counts what is fired on it.
class CountingConnection {
  public:
    CountingConnection();
    TclInternetConnection* get() { return &connection; }

    TclInternetConnection connection;
    int opens = 0, connects = 0, requests = 0, sends = 0;
    std::vector<DWORD> readSizes;  // dwNumberOfBytesToRead of every read
};

// Quick retries and a generous time-out; one attempt unless a test asks for more.
void Configure(TclCustomThreader& AWorker, int32_t ATryCount = 1);
// Perform, then Wait on this (the owner's) thread.
void RunWorker(TclCustomThreader& AWorker);
// Handles this thread's messages for about a given time (the workers' events meanwhile run).
using messagepump::PumpFor;
// Milliseconds since an arbitrary start.
double NowMs();

// The test CA (trusted through SSL_CERT_FILE for the whole program) and the other certificates.
const testsupport::TestCertificates& Certificates();
// Set by the test program's main.
extern testsupport::TestCertificates* certificates;

}  // namespace workertest
