#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <cstddef>
#include <cstdint>

#include "ProgressText.h"
#include "TaskbarProgress.h"
#include "TestFolder.h"
#include "tests/support/PrivateBus.h"

namespace {

// The dock's listener, waiting for what it should hear and for what it should not.
class Listener : public testsupport::LauncherEntryListener {
  public:
    using LauncherEntryListener::LauncherEntryListener;

    // Processes events until `count` updates have arrived (ten seconds at most).
    bool WaitFor(std::size_t count) {
        QElapsedTimer timer;
        timer.start();
        while (Updates.size() < count && timer.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return Updates.size() >= count;
    }

    // Gives signals that should not come a moment to arrive anyway.
    void Settle() {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
};

using testsupport::PrivateBus;

const QString App = "application://tarvel-setup.desktop";

TEST(TaskbarProgress, MarqueeShowsNoFractionNormalShowsPositionOverMax) {
    PrivateBus bus;
    Listener listener(bus.Connect("listener"));
    {
        TTaskbarProgress progress(bus.Connect("sender"));
        ASSERT_TRUE(progress.Connected());
        // As at the wizard's start and on the downloading page.
        progress.SetMarquee(true);
        progress.SetState(tpsMarquee);
        progress.SetShowInTaskbar(true);
        progress.SetPosition(5);
        ASSERT_TRUE(listener.WaitFor(1));
        listener.Settle();
        ASSERT_EQ(listener.Updates.size(), 1u) << "marquee changes nothing that is shown";
        EXPECT_EQ(listener.Updates[0].App, App);
        EXPECT_FALSE(listener.Updates[0].Visible);

        // The first data: normal mode.
        progress.SetMarquee(false);
        progress.SetState(tpsNormal);
        progress.SetShowInTaskbar(true);
        progress.SetMax(36700160);
        progress.SetPosition(12582912);
        ASSERT_TRUE(listener.WaitFor(3));
        listener.Settle();  // the maximum may signal before the position does
        EXPECT_TRUE(listener.Updates.back().Visible);
        EXPECT_DOUBLE_EQ(listener.Updates.back().Progress, 12582912.0 / 36700160.0);

        // Taken off the taskbar.
        progress.SetShowInTaskbar(false);
        ASSERT_TRUE(listener.WaitFor(listener.Updates.size() + 1));
        EXPECT_FALSE(listener.Updates.back().Visible);
        progress.SetShowInTaskbar(true);
        ASSERT_TRUE(listener.WaitFor(listener.Updates.size() + 1));
        EXPECT_TRUE(listener.Updates.back().Visible);
    }
    // Destroyed: the button loses its progress.
    ASSERT_TRUE(listener.WaitFor(listener.Updates.size() + 1));
    EXPECT_FALSE(listener.Updates.back().Visible);
}

TEST(TaskbarProgress, LargeResourcesGiveAMonotonicFractionThatReachesTheEnd) {
    PrivateBus bus;
    Listener listener(bus.Connect("listener"));
    const std::int64_t GiB = 1024LL * 1024 * 1024;
    for (const std::int64_t size : {2 * GiB, 5 * GiB + 3, 3000 * GiB}) {
        listener.Updates.clear();
        TTaskbarProgress progress(bus.Connect("sender"));
        progress.SetState(tpsNormal);
        progress.SetShowInTaskbar(true);
        // Once with the bar's numbers, as the form hands them on, once with the bytes themselves.
        for (const bool bytes : {false, true}) {
            progress.SetMax(bytes ? size : BarMaximum(size));
            for (std::int64_t done = 0; done < size; done += size / 300 + 7)
                progress.SetPosition(bytes ? done : BarPosition(done, size));
            progress.SetPosition(bytes ? size : BarPosition(size, size));
            progress.SetPosition(0);
        }
        ASSERT_TRUE(listener.WaitFor(1));
        listener.Settle();
        // Two runs of fractions, each rising to exactly 1; a thousandth apart at most 300 + 2
        // signals each, not one per position. (Hidden states come before the first position and
        // from the indicator of the round before.)
        int ends = 0;
        double previous = 0;
        for (const auto& update : listener.Updates) {
            if (!update.Visible) continue;
            ASSERT_GE(update.Progress, 0.0);
            ASSERT_LE(update.Progress, 1.0);
            if (update.Progress == 0.0 && previous == 1.0) previous = 0;
            EXPECT_GE(update.Progress, previous) << size;
            if (update.Progress == 1.0) ++ends;
            previous = update.Progress;
        }
        EXPECT_EQ(ends, 2) << size;
        EXPECT_LE(listener.Updates.size(), 2u * 310) << size;
        QDBusConnection::disconnectFromBus("sender");
    }
}

TEST(TaskbarProgress, TheSessionBusOfTheEnvironmentIsUsed) {
    PrivateBus bus;
    Listener listener(bus.Connect("listener"));
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str());
    TTaskbarProgress progress;
    ASSERT_TRUE(progress.Connected());
    progress.SetState(tpsNormal);
    progress.SetShowInTaskbar(true);
    progress.SetMax(200);
    progress.SetPosition(50);
    // The state, visibility and maximum may each send a signal before the position's; the last
    // one to arrive is the one that counts.
    ASSERT_TRUE(listener.WaitFor(1));
    listener.Settle();
    EXPECT_EQ(listener.Updates.back().App, App);
    EXPECT_DOUBLE_EQ(listener.Updates.back().Progress, 0.25);
}

TEST(TaskbarProgress, SilentWithoutASessionBus) {
    TestFolder runtimeDir;
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", runtimeDir.Path().c_str());
    ScopedEnv display("DISPLAY", nullptr);
    TTaskbarProgress progress;
    EXPECT_FALSE(progress.Connected());
    progress.SetState(tpsNormal);
    progress.SetShowInTaskbar(true);
    progress.SetMax(10);
    progress.SetPosition(10);
    EXPECT_EQ(progress.Position(), 10);

    // A bus that cannot be reached counts as none.
    TTaskbarProgress unreachable(QDBusConnection::connectToBus(
        "unix:path=" + QString::fromStdString(runtimeDir / "no-bus"), "unreachable"));
    EXPECT_FALSE(unreachable.Connected());
    unreachable.SetPosition(3);
    QDBusConnection::disconnectFromBus("unreachable");
}

}  // namespace
