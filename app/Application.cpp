#include "Application.h"

#include <QApplication>

TApplication Application;

void TApplication::Initialize() {
    FTerminated = false;
}

void TApplication::Terminate() {
    FTerminated = true;
    QCoreApplication::quit();
}

void TApplication::ProcessMessages() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

int TApplication::Run() {
    if (FTerminated) return 0;
    return QApplication::exec();
}

std::string TApplication::ExeName() const {
    return QCoreApplication::applicationFilePath().toStdString();
}
