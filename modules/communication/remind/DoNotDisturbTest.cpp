// The desktop's Do Not Disturb sources: a private session bus with a stand-in notification
// server that exports "Inhibited", and GNOME's "show-banners" on GSettings' memory backend.

#include <csignal>
#include <future>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DoNotDisturb.h"
#include "KesTaskTestSupport.h"

namespace kesm::test {
namespace {

// A dbus-daemon of our own for the length of a test.
class PrivateBus {
 public:
  // The daemon prints its address on fd 1, which the child points at the pipe. If pipe, fork or
  // exec fails, address_ stays empty, which the tests check.
  PrivateBus() {
    int out[2];
    if (::pipe(out) != 0) {
      return;
    }
    pid_ = ::fork();
    // Child process: on exec failure it exits at once, which closes the pipe's write end so the
    // parent's read returns 0.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char buffer[512];
    ssize_t got;
    // A read may return only part of a line, so bytes are collected until the first newline.
    while ((got = ::read(out[0], buffer, sizeof(buffer))) > 0) {
      address_.append(buffer, static_cast<size_t>(got));
      if (address_.find('\n') != std::string::npos) {
        break;
      }
    }
    ::close(out[0]);
    // Only the first line is kept; with no newline, find returns npos and the whole text remains.
    address_ = address_.substr(0, address_.find('\n'));
  }
  // Reaping after SIGTERM means no daemon outlives the test.
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// org.freedesktop.Notifications with nothing but the "Inhibited" property, served by a
// thread of its own.
class NotificationServer {
 public:
  // The constructor blocks until Serve reports whether it owns the name. ready lives on this stack
  // frame and is safe to capture by reference because Serve's last use of it is set_value, before
  // get returns.
  NotificationServer(const std::string& address, bool inhibited) : inhibited_(inhibited) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] { Serve(address, ready); });
    owned_ = started.get();
  }
  // loop_ is written before set_value, so the constructor's get makes it visible here. When the
  // connection failed it stays null and the thread has already finished.
  ~NotificationServer() {
    if (loop_ != nullptr) {
      g_main_loop_quit(loop_);
    }
    thread_.join();
  }
  bool owned() const { return owned_; }

 private:
  // GDBus calls this with the object pointer passed at registration as self; only "Inhibited" has
  // a value.
  static GVariant* GetProperty(GDBusConnection*,
                               const gchar*,
                               const gchar*,
                               const gchar*,
                               const gchar* name,
                               GError**,
                               gpointer self) {
    if (g_strcmp0(name, "Inhibited") != 0) {
      return nullptr;
    }
    return g_variant_new_boolean(static_cast<NotificationServer*>(self)->inhibited_);
  }

  // The thread-default context makes the connection's incoming calls dispatch on this thread's
  // loop, not the main context.
  void Serve(const std::string& address, std::promise<bool>& ready) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    bool owned = false;
    if (bus != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.Notifications'>"
          "<property name='Inhibited' type='b' access='read'/></interface></node>",
          nullptr);
      // Only get_property is filled in; the interface has no methods and no writable properties.
      static const GDBusInterfaceVTable kVTable = {nullptr, &GetProperty, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                        &kVTable, this, nullptr, nullptr);
      // owned records only that RequestName returned a reply; the reply's value is not inspected.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 0u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      owned = reply != nullptr;
      if (reply != nullptr) {
        g_variant_unref(reply);
      }
      loop_ = g_main_loop_new(context, FALSE);
      ready.set_value(owned);
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
      g_dbus_node_info_unref(node);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    } else {
      g_clear_error(&error);
      ready.set_value(false);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  bool inhibited_;
  bool owned_ = false;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// Before any server exists, the name has no owner and the check must report off. Each server is
// destroyed at the end of its iteration and its connection closes, releasing the name for the next
// one.
TEST(DoNotDisturbTest, NotificationServerInhibitedProperty) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  EXPECT_FALSE(DesktopDoNotDisturb::NotificationsInhibited()) << "no notification server";
  for (bool inhibited : {true, false}) {
    NotificationServer server(bus.address(), inhibited);
    ASSERT_TRUE(server.owned());
    EXPECT_EQ(DesktopDoNotDisturb::NotificationsInhibited(), inhibited);
  }
}

// The address points at a path that does not exist, so the connection fails at once. The test
// requires that failure to return well before the bus timeout.
TEST(DoNotDisturbTest, NoSessionBusMeansOffAtOnce) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillon-no-bus", 1);
  const uint64_t start = kes::test::nowMs();
  EXPECT_FALSE(DesktopDoNotDisturb::NotificationsInhibited());
  EXPECT_LT(kes::test::nowMs() - start, static_cast<uint64_t>(kDoNotDisturbBusTimeoutMs));
}

// GSETTINGS_BACKEND must be set before GSettings first loads a backend. The bus address points
// nowhere, so IsOn reflects only the banner setting.
TEST(DoNotDisturbTest, GnomeShowBannersOff) {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillon-no-bus", 1);
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source == nullptr
          ? nullptr
          : g_settings_schema_source_lookup(source, "org.gnome.desktop.notifications", TRUE);
  if (schema == nullptr) {
    GTEST_SKIP() << "the GNOME notification settings schema is not installed";
  }
  g_settings_schema_unref(schema);
  GSettings* settings = g_settings_new("org.gnome.desktop.notifications");
  // Never write the user's own settings: only GSettings' memory backend will do (it is not,
  // when something of this process used GSettings before this test).
  GObject* backend = nullptr;
  // The backend's concrete type name tells whether writes would reach real user settings.
  g_object_get(settings, "backend", &backend, nullptr);
  const std::string backendType = backend != nullptr ? G_OBJECT_TYPE_NAME(backend) : "";
  if (backend != nullptr) {
    g_object_unref(backend);
  }
  if (backendType != "GMemorySettingsBackend") {
    g_object_unref(settings);
    GTEST_SKIP() << "GSettings uses " << backendType << ", not the memory backend";
  }
  DesktopDoNotDisturb doNotDisturb;
  for (bool banners : {false, true}) {
    // With banners false, GnomeBannersHidden and IsOn both expect true.
    g_settings_set_boolean(settings, "show-banners", banners);
    EXPECT_EQ(DesktopDoNotDisturb::GnomeBannersHidden(), !banners);
    EXPECT_EQ(doNotDisturb.IsOn(), !banners);
  }
  g_object_unref(settings);
}

}  // namespace
}  // namespace kesm::test
