// The one place where the platform's message queue of the GUI thread meets Qt's event loop.
//
// The download engine delivers its events to the thread that owns the component as window
// messages of the platform layer; on the GUI thread nobody calls GetMessage, Qt's loop runs
// instead. The bridge joins the two both ways:
// - a message arriving for the GUI thread wakes Qt's loop with a posted Qt event, whose handler
//   pumps the platform queue;
// - a PeekMessage on the GUI thread (a wait of the engine that admits sent messages) first lets
//   Qt process its pending events, so that timers and painting go on while the engine waits.
#pragma once

#include <QObject>
#include <atomic>

class QEvent;

class TQtMessageBridge : public QObject {
  public:
    // Installs the bridge for the calling thread, which must be the thread of the Qt
    // application; messages already queued are pumped at the next turn of Qt's loop.
    TQtMessageBridge();
    // Removes the hooks again; on the thread that created the bridge.
    ~TQtMessageBridge() override;
    TQtMessageBridge(const TQtMessageBridge&) = delete;
    TQtMessageBridge& operator=(const TQtMessageBridge&) = delete;

    // Handles the platform messages of this thread that are waiting now, without letting Qt
    // process its own events on the way; what is left after a short slice (workers that keep
    // sending) is handed to Qt's loop as a wake-up.
    static void PumpPlatformMessages();

  protected:
    bool event(QEvent* event) override;

  private:
    // Runs under the platform queue's lock, on whichever thread queued the message: it may only
    // post a Qt event, never call back into the messaging layer.
    void Wake();
    // The foreign pump of PeekMessage.
    static void ProcessQtEvents();

    // One wake-up event in Qt's queue at a time is enough: a flood of messages becomes one
    // pump, not one Qt event each.
    std::atomic<bool> FWakePending{false};
};
