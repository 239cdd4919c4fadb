// The bridge between the platform message queue of the GUI thread and Qt's event loop: messages
// from the engine's threads are handled while only Qt's loop runs, and the engine's waits on the
// GUI thread keep Qt's timers going.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <thread>

#include "Application.h"
#include "WizardTestSupport.h"
#include "platform/Messages.h"
#include "platform/Sync.h"

namespace {

constexpr UINT WM_TEST = WM_USER + 1;

DWORD HandledOnThread = 0;
int HandledCount = 0;

LRESULT TestWindowProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (Msg == WM_TEST) {
        HandledOnThread = GetCurrentThreadId();
        ++HandledCount;
        return static_cast<LRESULT>(wParam * 2);
    }
    return DefWindowProc(hWnd, Msg, wParam, lParam);
}

// A window of the GUI thread, as the engine's synchronizer creates one.
class GuiWindow {
  public:
    GuiWindow() {
        WNDCLASS wc{};
        wc.lpfnWndProc = TestWindowProc;
        wc.lpszClassName = "TarvelBridgeTestWindow";
        RegisterClass(&wc);
        FWindow = CreateWindow("TarvelBridgeTestWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr,
                               nullptr, nullptr);
        HandledCount = 0;
        HandledOnThread = 0;
    }
    ~GuiWindow() {
        DestroyWindow(FWindow);
        UnregisterClass("TarvelBridgeTestWindow", nullptr);
    }
    HWND Handle() const { return FWindow; }

  private:
    HWND FWindow;
};

TEST(QtMessageBridge, AMessageSentFromAWorkerIsHandledWhileQtsLoopRuns) {
    GuiWindow window;
    ASSERT_NE(window.Handle(), nullptr);
    std::atomic<LRESULT> result{-1};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = SendMessage(window.Handle(), WM_TEST, 21, 0);
        done = true;
    });
    // Only Qt's loop runs here; nobody calls GetMessage.
    const bool handled = wizardtest::WaitUntil([&] { return done.load(); }, 10000);
    worker.join();
    ASSERT_TRUE(handled);
    EXPECT_EQ(result.load(), 42);
    EXPECT_EQ(HandledOnThread, GetCurrentThreadId()) << "handled on the GUI thread";
}

TEST(QtMessageBridge, PostedMessagesAreHandledWithoutAnyPumpOfOurOwn) {
    GuiWindow window;
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) PostMessage(window.Handle(), WM_TEST, i, 0);
    });
    worker.join();
    EXPECT_TRUE(wizardtest::WaitUntil([] { return HandledCount == 100; }, 10000)) << HandledCount;
}

TEST(QtMessageBridge, PeekMessageOnTheGuiThreadLetsQtRunItsEvents) {
    bool fired = false;
    QTimer::singleShot(0, [&] { fired = true; });
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    EXPECT_TRUE(fired) << "a wait that admits sent messages keeps Qt's timers alive";
}

TEST(QtMessageBridge, ProcessMessagesPumpsBothQueues) {
    GuiWindow window;
    bool fired = false;
    QTimer::singleShot(0, [&] { fired = true; });
    ASSERT_TRUE(PostMessage(window.Handle(), WM_TEST, 1, 0));
    Application.ProcessMessages();
    EXPECT_EQ(HandledCount, 1);
    EXPECT_TRUE(fired);
}

TEST(QtMessageBridge, WorkersThatKeepSendingDoNotStarveQtsTimers) {
    GuiWindow window;
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w)
        workers.emplace_back([&] {
            while (!stop) {
                SendMessage(window.Handle(), WM_TEST, 1, 0);
                ++sent;
            }
        });
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    QElapsedTimer clock;
    clock.start();
    wizardtest::Spin(1000);
    // The workers are released by the messages they wait on; keep pumping until all have ended.
    stop = true;
    std::atomic<int> ended{0};
    std::thread joiner([&] {
        for (auto& worker : workers) worker.join();
        ended = 1;
    });
    EXPECT_TRUE(wizardtest::WaitUntil([&] { return ended.load() == 1; }, 10000));
    joiner.join();
    std::printf("in %lld ms: %d timer ticks, %d messages sent\n",
                static_cast<long long>(clock.elapsed()), ticks, sent.load());
    EXPECT_GE(ticks, 10) << "a 10 ms timer over a second";
    EXPECT_GT(sent.load(), 100);
}

}  // namespace
