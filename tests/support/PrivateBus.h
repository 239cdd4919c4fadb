// A session bus of the test's own and a listener on it for the taskbar progress, shared by the
// tests of the wizard and of its parts. Header only, so that each Qt test executable lists it
// among its sources and runs moc over it itself; the rest of the test support stays free of Qt.
#pragma once

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ServerProcess.h"
#include "tests/support/TestServers.h"

namespace testsupport {

// What a dock hears: every LauncherEntry "Update" signal on the bus.
class LauncherEntryListener : public QObject {
    Q_OBJECT

  public:
    struct Update {
        QString App;
        bool Visible;
        double Progress;
    };
    std::vector<Update> Updates;

    explicit LauncherEntryListener(QDBusConnection Connection) : FConnection(Connection) {
        const bool connected =
            FConnection.connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update",
                                this, SLOT(OnUpdate(QString, QVariantMap)));
        EXPECT_TRUE(connected) << FConnection.lastError().message().toStdString();
    }

  private slots:
    void OnUpdate(const QString& app, const QVariantMap& properties) {
        Updates.push_back({app, properties.value("progress-visible").toBool(),
                           properties.value("progress").toDouble()});
    }

  private:
    QDBusConnection FConnection;
};

// A session bus for one test, started and stopped by it.
class PrivateBus {
  public:
    PrivateBus() {
        const std::string daemon = FindProgram("dbus-daemon", "dbus");
        FProcess = std::make_unique<ServerProcess>(
            "dbus-daemon",
            std::vector<std::string>{daemon, "--session", "--nofork", "--print-address=1",
                                     "--address=unix:dir=" + FDir.path().string()},
            FDir.path() / "dbus.log", true);
        FAddress = FProcess->readLine(std::chrono::seconds(20));
    }

    ~PrivateBus() {
        for (const QString& name : FNames) QDBusConnection::disconnectFromBus(name);
    }

    const std::string& Address() const { return FAddress; }

    QDBusConnection Connect(const QString& Name) {
        QDBusConnection connection =
            QDBusConnection::connectToBus(QString::fromStdString(FAddress), Name);
        EXPECT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
        FNames.push_back(Name);
        return connection;
    }

  private:
    TempDir FDir;
    std::unique_ptr<ServerProcess> FProcess;
    std::string FAddress;
    std::vector<QString> FNames;
};

}  // namespace testsupport
