// Handling the calling thread's messages in a test, so that what other threads send or post to
// it (synchronized calls, a worker's events) runs while the test waits.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/Messages.h"

namespace messagepump {

// Handles every message queued for the calling thread.
inline void Pump() {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
}

// Handles the calling thread's messages until ADone() holds; false after ATimeoutMs without it.
// Between rounds it waits at most AWaitMs for the next message.
inline bool PumpUntil(const std::function<bool()>& ADone, int ATimeoutMs = 60000,
                      int AWaitMs = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    for (;;) {
        Pump();
        if (ADone()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(AWaitMs), QS_ALLINPUT);
    }
}

// Handles the calling thread's messages for about AMilliseconds, sleeping ASliceMs between rounds.
inline void PumpFor(int AMilliseconds, int ASliceMs = 1) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
    while (std::chrono::steady_clock::now() < end) {
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(ASliceMs));
    }
}

}  // namespace messagepump
