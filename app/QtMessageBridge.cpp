#include "QtMessageBridge.h"

#include <QCoreApplication>
#include <QEvent>
#include <chrono>

#include "platform/Messages.h"

namespace {

const QEvent::Type WakeEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

// How deep the GUI thread is in PumpPlatformMessages. While it pumps, PeekMessage must not turn
// round and process Qt's events: that would nest Qt's loop inside every engine event.
int PumpDepth = 0;

// The bridge of the GUI thread, for a pump that has to hand the rest of its work back to Qt.
TQtMessageBridge* Installed = nullptr;

// One wake-up handles what is waiting, but gives Qt its turn again after this long, so that
// workers that keep sending cannot starve painting and timers.
constexpr auto PumpSlice = std::chrono::milliseconds(20);

// Pumps the waiting messages; true when it stopped because its slice was used up.
bool PumpSlicedPlatformMessages() {
    ++PumpDepth;
    struct Leave {
        ~Leave() { --PumpDepth; }
    } leave;
    const auto deadline = std::chrono::steady_clock::now() + PumpSlice;
    MSG msg;
    // Every PeekMessage also handles all messages sent from other threads before it looks for a
    // posted one, so the loop ends once both kinds are drained.
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            QCoreApplication::exit(static_cast<int>(msg.wParam));
            return false;
        }
        DispatchMessage(&msg);
        if (std::chrono::steady_clock::now() >= deadline) return true;
    }
    return false;
}

}  // namespace

TQtMessageBridge::TQtMessageBridge() {
    Installed = this;
    SetMessageWaker([this] { Wake(); });
    SetForeignMessagePump(&TQtMessageBridge::ProcessQtEvents);
    // Whatever arrived before the bridge was there.
    Wake();
}

TQtMessageBridge::~TQtMessageBridge() {
    // After this returns no waker runs any more (it is removed under the queue's lock), and Qt
    // drops the events still posted to this object.
    SetMessageWaker({});
    SetForeignMessagePump({});
    if (Installed == this) Installed = nullptr;
}

void TQtMessageBridge::PumpPlatformMessages() {
    if (PumpSlicedPlatformMessages() && Installed) Installed->Wake();
}

bool TQtMessageBridge::event(QEvent* event) {
    if (event->type() != WakeEventType) return QObject::event(event);
    // Cleared before pumping: a message that arrives while we pump posts a new wake-up.
    FWakePending.store(false);
    PumpPlatformMessages();
    return true;
}

void TQtMessageBridge::Wake() {
    if (!FWakePending.exchange(true)) QCoreApplication::postEvent(this, new QEvent(WakeEventType));
}

void TQtMessageBridge::ProcessQtEvents() {
    if (PumpDepth > 0) return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}
