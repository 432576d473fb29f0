"""logind's part that a screen locker listens to, on a private bus: the caller's session ("auto")
is session c7, and the Lock signal goes out once the file named by the third argument exists.

usage: fake_logind.py BUS_ADDRESS READY_FILE ASK_FILE
"""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

SESSION_XML = """<node><interface name="org.freedesktop.login1.Session">
<property name="Id" type="s" access="read"/>
<property name="LockedHint" type="b" access="read"/>
</interface></node>"""
SESSION_PATH = "/org/freedesktop/login1/session/c7"

address, ready_file, ask_file = sys.argv[1:4]
flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
interface = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]


def get_property(_bus, _sender, _path, _interface, name):
    return GLib.Variant("s", "c7") if name == "Id" else GLib.Variant("b", False)


for path in ("/org/freedesktop/login1/session/auto", SESSION_PATH):
    bus.register_object(path, interface, None, get_property, None)
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
              GLib.Variant("(su)", ("org.freedesktop.login1", 4)), None, Gio.DBusCallFlags.NONE, -1, None)
open(ready_file, "w").close()


def ask_when_told():
    try:
        open(ask_file).close()
    except FileNotFoundError:
        return True
    bus.emit_signal(None, SESSION_PATH, "org.freedesktop.login1.Session", "Lock", None)
    bus.flush_sync(None)
    return False


GLib.timeout_add(20, ask_when_told)
GLib.MainLoop().run()
