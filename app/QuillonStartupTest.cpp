// The window-system choice made before the application object exists.

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "KesTestSupport.h"
#include "QuillonStartup.h"

namespace quillon {
namespace {

using kes::test::ScopedEnv;

// Each case sets the four variables, calls ChooseQtPlatform, and compares QT_QPA_PLATFORM
// afterwards with whether a note came back; an empty expected Value means the variable is unset
// afterwards.
TEST(QuillonStartupTest, WaylandSessionsUseXWaylandUnlessThePlatformIsChosen) {
  using Value = std::optional<std::string>;
  const struct Case {
    const char* name;
    Value platform, session, wayland, display;
    Value expected;  // QT_QPA_PLATFORM afterwards
    bool noted;
  } cases[] = {
      {"wayland session with XWayland", {}, "wayland", "wayland-0", ":0", "xcb", true},
      {"only the Wayland display set", {}, {}, "wayland-1", ":1", "xcb", true},
      {"wayland without XWayland", {}, "wayland", "wayland-0", {}, {}, true},
      {"the user's choice stands", "wayland", "wayland", "wayland-0", ":0", "wayland", false},
      {"X11 session", {}, "x11", {}, ":0", {}, false},
      {"no session at all", {}, {}, {}, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv platform("QT_QPA_PLATFORM", c.platform);
    ScopedEnv session("XDG_SESSION_TYPE", c.session);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    ScopedEnv display("DISPLAY", c.display);
    const kes::KesString note = ChooseQtPlatform();
    const char* now = std::getenv("QT_QPA_PLATFORM");
    EXPECT_EQ(now != nullptr ? Value(now) : Value(), c.expected);
    // The note is printed on failure; "wayland without XWayland" is the one case that gives a note
    // but no change.
    EXPECT_EQ(!note.IsEmpty(), c.noted) << note.ToUtf8();
  }
}

}  // namespace
}  // namespace quillon
