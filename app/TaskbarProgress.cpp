/*
 * Shows download progress on the Linux dock through the Unity LauncherEntry D-Bus signal. Each
 * setter stores its value and calls Update, which works out visibility and the fraction. Update
 * calls Send only when these differ from what was last sent. Send records what went out, so the
 * destructor can hide a bar left visible. Without a reachable session bus, nothing is ever sent.
 */
#include "TaskbarProgress.h"

#include <QDBusMessage>
#include <QString>
#include <QVariantMap>
#include <QtGlobal>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace {

const char* const LauncherEntryInterface = "com.canonical.Unity.LauncherEntry";
const char* const LauncherEntryPath = "/com/canonical/unity/launcherentry/tarvel_setup";

QString ApplicationUri() {
    return QStringLiteral("application://") +
           QString::fromLatin1(TTaskbarProgress::DesktopFileName);
}

// Whether a session bus is there to be reached. Asking Qt for the session bus without one may
// start a bus of its own (through X11 autolaunch), which no dock listens to.
bool SessionBusAvailable() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An address in the environment is taken as reachable without any further check.
    if (address && *address) return true;
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (!runtimeDir || !*runtimeDir) return false;
    std::error_code error;
    // The error_code overload returns false instead of throwing when the folder is missing.
    return std::filesystem::is_socket(std::filesystem::path(runtimeDir) / "bus", error);
}

}  // namespace

TTaskbarProgress::TTaskbarProgress() {
    if (!SessionBusAvailable()) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) FConnection = bus;
}

TTaskbarProgress::TTaskbarProgress(const QDBusConnection& Connection) {
    if (Connection.isConnected()) FConnection = Connection;
}

TTaskbarProgress::~TTaskbarProgress() {
    // The bar is hidden on exit only when the last signal showed it.
    if (FSent && FSentVisible) Send(false, 0);
}

void TTaskbarProgress::SetMarquee(bool Value) {
    FMarquee = Value;
    Update();
}

void TTaskbarProgress::SetState(TTaskbarProgressState Value) {
    FState = Value;
    Update();
}

void TTaskbarProgress::SetShowInTaskbar(bool Value) {
    FShowInTaskbar = Value;
    Update();
}

void TTaskbarProgress::SetMax(std::int64_t Value) {
    FMax = Value;
    Update();
}

void TTaskbarProgress::SetPosition(std::int64_t Value) {
    FPosition = Value;
    Update();
}

void TTaskbarProgress::Update() {
    if (!FConnection) return;
    // The bar is hidden in every state but normal, while in marquee mode, and while the size is
    // not above 0.
    const bool visible = FShowInTaskbar && FState == tpsNormal && !FMarquee && FMax > 0;
    // Dividing as doubles keeps the fraction monotonic in the position for every 64-bit size, and
    // a full position gives exactly 1.
    const double progress =
        visible ? std::clamp(static_cast<double>(FPosition) / static_cast<double>(FMax), 0.0, 1.0)
                : 0.0;
    const int step = visible ? static_cast<int>(std::floor(progress * 1000)) : -1;
    // A signal goes out only when visibility or the thousandth changes, so a long download sends
    // at most about a thousand updates instead of one per data event.
    if (FSent && visible == FSentVisible && step == FSentStep) return;
    Send(visible, progress);
    FSentStep = step;
}

void TTaskbarProgress::Send(bool Visible, double Progress) {
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(LauncherEntryPath),
                                                     QString::fromLatin1(LauncherEntryInterface),
                                                     QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("progress"), Progress);
    properties.insert(QStringLiteral("progress-visible"), Visible);
    signal << ApplicationUri() << properties;
    FConnection->send(signal);
    FSent = true;
    FSentVisible = Visible;
}
