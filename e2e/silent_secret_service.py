"""A Secret Service that takes the service's name on a session bus and then answers
nothing: every method call to it is dropped unanswered, as by a keyring daemon that hangs
or waits on a prompt nobody sees.

    python3 e2e/silent_secret_service.py BUS_ADDRESS

It prints "ready" once it owns the name, then "dropped INTERFACE.MEMBER" for each call it
swallows, and runs until it is ended.
"""

import sys

from gi.repository import Gio, GLib

SERVICE = "org.freedesktop.secrets"


def main():
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
             Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    connection = Gio.DBusConnection.new_for_address_sync(sys.argv[1], flags, None, None)

    # Runs on GDBus's worker thread; a message the filter returns no message for is gone.
    def drop(_connection, message, incoming):
        if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
            print(f"dropped {message.get_interface()}.{message.get_member()}", flush=True)
            return None
        return message

    connection.add_filter(drop)
    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "RequestName",
                                 GLib.Variant("(su)", (SERVICE, 4)),  # 4: do not queue
                                 GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
    if reply.unpack()[0] != 1:  # the primary owner
        sys.exit(f"{SERVICE} is taken")
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
