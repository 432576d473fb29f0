"""Runs inside a private session bus and X server: starts the tray host, reads its
StatusNotifierItem and dbusmenu over D-Bus, clicks and activates it, and acts as the tray host
(StatusNotifierWatcher) that the item registers with once it appears."""

import os
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

NO_HOST = ("tray: no tray host (StatusNotifierWatcher) on the session bus: the tray icon is not shown "
           "until one starts\n")

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
</interface></node>"""


def fail(message):
    print("tray client: " + message)
    sys.exit(1)


def check_symbolic_icon(name, folder):
    """The template image as a symbolic icon: its alpha in one colour that a host replaces."""
    if not name.endswith("-symbolic") or not folder:
        fail("no symbolic icon: %r in %r" % (name, folder))
    svg = ET.parse(os.path.join(folder, name + ".svg")).getroot()
    runs = [(int(r.get("x")), int(r.get("y")), int(r.get("width")), int(r.get("height")),
             round(float(r.get("fill-opacity", "1")) * 255)) for r in svg.iter("{http://www.w3.org/2000/svg}rect")]
    # The host's 2x1 image: one opaque pixel, one of alpha 0x80.
    if runs != [(0, 0, 1, 1, 255), (1, 0, 1, 1, 0x80)]:
        fail("symbolic icon runs %r" % runs)
    # GTK, as a tray host uses it, finds the icon in the item's folder and recolours it.
    theme = Gtk.IconTheme.new()
    theme.append_search_path(folder)
    info = theme.lookup_icon(name, 16, 0)
    if info is None or not info.is_symbolic():
        fail("GTK does not find %s as a symbolic icon in %s" % (name, folder))
    for colour, wanted in (("white", 0xFF), ("black", 0x00)):
        fg = Gdk.RGBA()
        fg.parse(colour)
        pixbuf, _ = info.load_symbolic(fg, None, None, None)
        data = pixbuf.get_pixels()
        stride, channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()
        inked = [data[y * stride + x * channels: y * stride + x * channels + 4]
                 for y in range(pixbuf.get_height()) for x in range(pixbuf.get_width())
                 if data[y * stride + x * channels + 3] == 0xFF]
        if not inked or any(abs(p[c] - wanted) > 8 for p in inked for c in range(3)):
            fail("recoloured %s: %r" % (colour, inked[:4]))


def main():
    errors = tempfile.TemporaryFile(mode="w+")
    host = subprocess.Popen([sys.argv[1]], stdout=subprocess.PIPE, stderr=errors, text=True)
    lines = []

    def read_line():
        line = host.stdout.readline()
        if not line:
            fail("the host ended early: %r" % lines)
        lines.append(line.strip())
        return line.strip()

    def expect(wanted):
        while True:
            if read_line() == wanted:
                return

    # No tray host is on the bus yet: the application starts anyway.
    if read_line() != "ready template=yes":
        fail("unexpected start: %r" % lines)

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(name, path, iface, method, args, reply):
        result = bus.call_sync(name, path, iface, method, args,
                               GLib.VariantType(reply) if reply else None,
                               Gio.DBusCallFlags.NONE, 10000, None)
        return result.unpack() if result is not None else None

    names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "ListNames", None, "(as)")[0]
    prefix = "org.kde.StatusNotifierItem-%d-" % host.pid
    items = [n for n in names if n.startswith(prefix)]
    if len(items) != 1:
        fail("no StatusNotifierItem name for the host: %r" % names)
    item = items[0]

    def prop(name):
        return call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")[0]

    if prop("ToolTip")[2] != "Lumarel: keyboard unlocked":
        fail("tooltip %r" % (prop("ToolTip"),))
    if prop("ItemIsMenu") is not False:
        fail("a left click must reach the application, not open the menu")
    if prop("Id") != "main":
        fail("id %r" % prop("Id"))
    pixmaps = prop("IconPixmap")
    if len(pixmaps) != 1:
        fail("pixmaps %r" % (pixmaps,))
    width, height, argb = pixmaps[0]
    # ARGB32, network byte order, from the PNG's straight RGBA.
    if (width, height) != (2, 1) or bytes(argb) != bytes([0xFF, 0xB4, 0x53, 0x2A, 0x80, 0xFF, 0xF6, 0xEE]):
        fail("pixmap %r" % ((width, height, bytes(argb)),))

    check_symbolic_icon(prop("IconName"), prop("IconThemePath"))

    menu_path = prop("Menu")
    revision, layout = call(item, menu_path, "com.canonical.dbusmenu", "GetLayout",
                            GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    entries = []
    ids = {}
    for child in layout[2]:
        child_id, props, _ = child
        if props.get("type") == "separator":
            entries.append("---")
        else:
            entries.append(props.get("label"))
            ids[props.get("label")] = child_id
    wanted = ["Lock for 1 minute", "Lock until I unlock", "---", "Open Lumarel\u2026", "Quit Lumarel", "Restart"]
    if entries != wanted:
        fail("menu layout %r" % entries)

    # The tray host appears: the item registers with it.
    registered = []

    def on_call(connection, sender, path, iface, method, params, invocation):
        registered.append(params.unpack()[0])
        invocation.return_value(None)

    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, None, None)
    owned = []
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                   lambda *a: owned.append(True), None)
    context = GLib.MainContext.default()
    deadline = time.monotonic() + 30
    while not registered and time.monotonic() < deadline:
        context.iteration(False)
        time.sleep(0.01)
    if registered != [item]:
        fail("registration %r" % registered)

    # A click on a menu item and an activation of the icon reach the application.
    call(item, menu_path, "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (ids["Lock for 1 minute"], "clicked", GLib.Variant("s", ""), 0)), None)
    expect("menu lock-60")
    expect("tooltip changed")
    call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
         GLib.Variant("(ii)", (12, 34)), None)
    expect("icon main left up 12,34")
    if prop("ToolTip")[2] != "Lumarel: keyboard locked":
        fail("tooltip after the change %r" % (prop("ToolTip"),))

    # A second start activates the running application and ends at once.
    second = subprocess.run([sys.argv[1]], capture_output=True, text=True, timeout=120)
    if second.returncode != 0 or "ready" in second.stdout:
        fail("second start: %d %r" % (second.returncode, second.stdout))
    expect("reopen")

    # A restart starts the program again in the same process, as the running instance.
    call(item, menu_path, "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (ids["Restart"], "clicked", GLib.Variant("s", ""), 0)), None)
    expect("menu restart")
    expect("ready template=yes")
    deadline = time.monotonic() + 30
    while True:
        try:
            revision, layout = call(item, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                    GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
            if len(layout[2]) == len(wanted):
                break
        except GLib.Error:
            pass
        if time.monotonic() > deadline:
            fail("the restarted item never appeared")
        time.sleep(0.05)
    ids = {props.get("label"): child_id for child_id, props, _ in layout[2]}
    second = subprocess.run([sys.argv[1]], capture_output=True, text=True, timeout=120)
    if second.returncode != 0 or "ready" in second.stdout:
        fail("start after the restart: %d %r" % (second.returncode, second.stdout))
    expect("reopen")

    call(item, menu_path, "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (ids["Quit Lumarel"], "clicked", GLib.Variant("s", ""), 0)), None)
    expect("menu quit")
    code = host.wait(timeout=60)
    if code != 0:
        fail("exit code %d" % code)
    errors.seek(0)
    said = errors.read()
    if said.count(NO_HOST) != 1:
        fail("the missing tray host must be told once on standard error: %r" % said)
    print("tray client: all checks passed")


if __name__ == "__main__":
    main()
