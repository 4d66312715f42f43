// DoNotDisturb: whether the desktop asks programs not to disturb the user now. The polling
// consults it before a reminder sound: while it is on, the counts still update, but no sound
// plays and the panel is not raised.
//
// DesktopDoNotDisturb reads two sources and reports "on" when either says so:
//   - the notification server's "Inhibited" property (org.freedesktop.Notifications on the
//     session bus, object /org/freedesktop/Notifications), which KDE Plasma, GNOME and
//     others set while notifications are held back;
//   - GNOME's setting "show-banners" of org.gnome.desktop.notifications being false (GNOME's
//     own switch), read through GSettings when the schema is installed.
// A missing bus, server, property or schema counts as "off". The bus call waits at most
// kDoNotDisturbBusTimeoutMs, so IsOn() blocks its caller briefly: call it from a worker
// thread, not the UI thread.
//
// Thread: any; each call reads the sources afresh.
#pragma once

namespace kesm {

inline constexpr int kDoNotDisturbBusTimeoutMs = 500;

class DoNotDisturb {
 public:
  virtual ~DoNotDisturb() = default;
  virtual bool IsOn() = 0;
};

class DesktopDoNotDisturb : public DoNotDisturb {
 public:
  bool IsOn() override;

  // The two sources on their own (for diagnostics and tests).
  static bool NotificationsInhibited();
  static bool GnomeBannersHidden();
};

}  // namespace kesm
