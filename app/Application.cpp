/*
 * Backs the global Application object with Qt: Terminate sets a flag and quits Qt's loop, and Run
 * returns 0 without entering the loop when that flag is already set.
 */
#include "Application.h"

#include <QApplication>

#include "QtMessageBridge.h"

TApplication Application;

void TApplication::Initialize() {
    FTerminated = false;
}

void TApplication::Terminate() {
    FTerminated = true;
    QCoreApplication::quit();
}

void TApplication::ProcessMessages() {
    // The engine's events first, then Qt's own (timers, painting, input).
    TQtMessageBridge::PumpPlatformMessages();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

int TApplication::Run() {
    if (FTerminated) return 0;
    return QApplication::exec();
}

std::string TApplication::ExeName() const {
    return QCoreApplication::applicationFilePath().toStdString();
}
