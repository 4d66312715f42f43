/*
 * Implements the two Do Not Disturb checks with GIO, and every failure along either path reports
 * off. IsOn asks the notification server first and reads GSettings only when the server did not
 * report inhibited. The bus check opens its own session-bus connection each time and closes it
 * before returning. The settings check confirms the schema and key exist before creating a
 * GSettings object.
 */
#include "DoNotDisturb.h"

#include <gio/gio.h>

namespace kesm {

bool DesktopDoNotDisturb::IsOn() {
  return NotificationsInhibited() || GnomeBannersHidden();
}

bool DesktopDoNotDisturb::NotificationsInhibited() {
  GError* error = nullptr;
  // A private connection: the shared one would keep the process's first bus address even
  // after the session's bus changed, and it is used rarely (only when a sound is due).
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  bool inhibited = false;
  // NO_AUTO_START keeps the call from launching a notification server that is not already running,
  // and the timeout limits how long the caller blocks.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Notifications", "Inhibited"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kDoNotDisturbBusTimeoutMs, nullptr, &error);
  if (reply != nullptr) {
    GVariant* value = nullptr;
    // The "(v)" format hands back a new reference to the inner variant, so it is released
    // separately from reply.
    g_variant_get(reply, "(v)", &value);
    // A value of any type other than boolean leaves the result false.
    if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      inhibited = g_variant_get_boolean(value) != FALSE;
    }
    if (value != nullptr) {
      g_variant_unref(value);
    }
    g_variant_unref(reply);
  }
  // error is set only when the call failed, and it is cleared in either case.
  g_clear_error(&error);
  // The connection is private, so it is closed explicitly before the last reference is dropped.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return inhibited;
}

bool DesktopDoNotDisturb::GnomeBannersHidden() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) {
    return false;
  }
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.notifications", TRUE);
  if (schema == nullptr) {
    return false;
  }
  // The key is checked first because GLib aborts on g_settings_new with an unknown schema and on
  // reading an unknown key.
  const bool known = g_settings_schema_has_key(schema, "show-banners") != FALSE;
  g_settings_schema_unref(schema);
  if (!known) {
    return false;
  }
  GSettings* settings = g_settings_new("org.gnome.desktop.notifications");
  // show-banners being false means banners are hidden, which counts as on.
  const bool hidden = g_settings_get_boolean(settings, "show-banners") == FALSE;
  g_object_unref(settings);
  return hidden;
}

}  // namespace kesm
