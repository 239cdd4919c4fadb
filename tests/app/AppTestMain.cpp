// The wizard's tests drive real widgets, always on the off-screen platform, with the bridge that
// lets Qt's loop pump the platform messages of the download component, as the program has it.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "QtMessageBridge.h"

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The taskbar progress must never reach the desktop of whoever runs the tests: tests that
    // look at it start a bus of their own.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    QApplication app(argc, argv);
    TQtMessageBridge bridge;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
