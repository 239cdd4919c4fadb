// The status of a worker, a segment, an item or a whole run, and the priority of workers.
#pragma once

#include <cstdint>

enum TclProcessStatus : uint8_t {
    psUnknown = 0,
    psSuccess = 1,
    psFailed = 2,
    psErrors = 3,      // finished, but an error was recorded on the way
    psProcess = 4,     // running
    psTerminated = 5,  // stopped
};

enum TclProcessPriority : uint8_t {
    ppLower = 0,
    ppNormal = 1,
    ppHigher = 2,
};
