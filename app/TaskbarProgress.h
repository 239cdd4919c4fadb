// The progress on the wizard's taskbar button. Linux docks and task managers (KDE Plasma, the
// Ubuntu Dock and others) show it when the program sends the com.canonical.Unity.LauncherEntry
// "Update" signal on the session D-Bus for the desktop entry its window belongs to; ours is
// tarvel-setup.desktop, which the project installs.
//
// Normal mode shows Position / Max as a fraction; marquee mode has no counterpart in that signal,
// so the button then shows no fraction at all. Without a session bus nothing is sent and nothing
// fails.
#pragma once

#include <QDBusConnection>
#include <cstdint>
#include <optional>
#include <string>

enum TTaskbarProgressState { tpsNone, tpsNormal, tpsMarquee };

class TTaskbarProgress {
  public:
    // The desktop entry that docks match the wizard's window with.
    static constexpr const char* DesktopFileName = "tarvel-setup.desktop";

    // Sends on the session bus, when there is one.
    TTaskbarProgress();
    // Sends on the given connection (a bus of the caller's choosing).
    explicit TTaskbarProgress(const QDBusConnection& Connection);
    // Takes the progress off the button.
    ~TTaskbarProgress();
    TTaskbarProgress(const TTaskbarProgress&) = delete;
    TTaskbarProgress& operator=(const TTaskbarProgress&) = delete;

    bool Marquee() const { return FMarquee; }
    void SetMarquee(bool Value);
    TTaskbarProgressState State() const { return FState; }
    void SetState(TTaskbarProgressState Value);
    bool ShowInTaskbar() const { return FShowInTaskbar; }
    void SetShowInTaskbar(bool Value);
    std::int64_t Max() const { return FMax; }
    void SetMax(std::int64_t Value);
    std::int64_t Position() const { return FPosition; }
    void SetPosition(std::int64_t Value);

    // Whether signals go anywhere.
    bool Connected() const { return FConnection.has_value(); }

  private:
    // Sends what the button should show when it differs from what was sent last. The fraction is
    // sent in steps of a thousandth: a download reports many times a second, and the signal goes
    // to every listener on the bus.
    void Update();
    void Send(bool Visible, double Progress);

    std::optional<QDBusConnection> FConnection;
    bool FMarquee = false;
    TTaskbarProgressState FState = tpsNone;
    bool FShowInTaskbar = false;
    std::int64_t FMax = 100;
    std::int64_t FPosition = 0;
    bool FSent = false;
    bool FSentVisible = false;
    int FSentStep = -1;
};
