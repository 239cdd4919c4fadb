// The cost of the hand-offs on the engine's hot path, in microseconds (median and spread of many
// single measurements):
//   - one cross-thread SendMessage round trip (a worker's event reaching the owning thread);
//   - one Synchronize call of a worker (the same, through the synchronizer);
//   - one FireAction of an action that does nothing (a worker handing a call to its connection's
//     action thread and getting it back).
// Usage: bench_messaging [iterations]   (default 20000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "engine/inet/clConnection.h"
#include "platform/clSyncUtils.h"
#include "platform/Messages.h"

namespace {

using Clock = std::chrono::steady_clock;

void Report(const char* what, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    std::printf("%-44s median %8.2f us   p10 %8.2f   p90 %8.2f   p99 %8.2f   (n=%zu)\n", what,
                at(0.5), at(0.1), at(0.9), at(0.99), micros.size());
}

// Measures Step Iterations times, after a warm-up.
std::vector<double> Measure(int Iterations, const std::function<void()>& Step) {
    for (int i = 0; i < Iterations / 10; ++i) Step();
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(Iterations));
    for (int i = 0; i < Iterations; ++i) {
        auto start = Clock::now();
        Step();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return micros;
}

LRESULT EchoProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (Msg == WM_USER) return lParam + 1;
    return DefWindowProc(hWnd, Msg, wParam, lParam);
}

// An action whose call does nothing: what is left is the connection's own hand-off.
class TNoOpAction : public TclInternetAction {
  public:
    using TclInternetAction::TclInternetAction;

  protected:
    void DoFireAction() override {}
};

}  // namespace

int main(int argc, char** argv) {
    int iterations = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (iterations < 10) iterations = 10;
    std::printf("bench_messaging: %d iterations each, %u hardware threads\n", iterations,
                std::thread::hardware_concurrency());

    WNDCLASS wc{};
    wc.lpfnWndProc = &EchoProc;
    wc.lpszClassName = "BenchEchoWindow";
    RegisterClass(&wc);

    // The owning thread: a window and a message loop, as in the command-line downloader.
    HWND window =
        CreateWindow("BenchEchoWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    TclThreadSynchronizer synchronizer;
    std::atomic<bool> done{false};

    std::thread worker([&] {
        std::vector<double> send =
            Measure(iterations, [&] { SendMessage(window, WM_USER, 0, 41); });
        Report("cross-thread SendMessage round trip", send);

        int counter = 0;
        std::vector<double> sync =
            Measure(iterations, [&] { synchronizer.Synchronize([&] { ++counter; }); });
        Report("Synchronize round trip (worker -> owner)", sync);
        done.store(true);
        PostMessage(window, WM_NULL, 0, 0);  // wakes the owner's loop to see done
    });
    MSG msg;
    while (!done.load() && GetMessage(&msg, nullptr, 0, 0)) DispatchMessage(&msg);
    worker.join();

    // FireAction: the firing thread waits while the action thread runs the (empty) call.
    {
        TclInternetConnection connection;
        TNoOpAction action(&connection, nullptr);
        std::vector<double> fire = Measure(iterations, [&] { action.FireAction(-1); });
        Report("FireAction of a no-op action", fire);
        std::vector<double> fireTimed = Measure(iterations, [&] { action.FireAction(10000); });
        Report("FireAction of a no-op action, 10 s time-out", fireTimed);
    }

    DestroyWindow(window);
    return 0;
}
