"""Runs inside a private X display and session bus (started by test_update_during_lock.py): for
each way of starting a lock (the panel's page, the tray menu), starts the quit host with an
update whose download the feed holds half-way, starts a lock, lets the download complete while
the keyboard is locked, then lets the lock's time run out (the host's clock skipped on). Prints
one JSON line per run: whether another X client could grab the keyboard at each point, the
session's phase once the update was installed, the phase at the exit that restarted the program,
how often it started, and what is installed."""

import ctypes
import json
import os
import signal
import sys
import tempfile
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from host_drive import Feed, Host, wait_until  # noqa: E402

HOST, SERVER = sys.argv[1], sys.argv[2]
WAYS = sys.argv[3].split(",")
INVOKE = "window.__LM_BRIDGE.invoke"


class Keyboard:
    """Another X client: tries to grab the keyboard, and lets it go at once when it got it."""

    def __init__(self):
        x = ctypes.cdll.LoadLibrary("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                    ctypes.c_ulong]
        x.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x = x
        self.display = x.XOpenDisplay(None)
        if not self.display:
            raise AssertionError("no X display")
        self.root = x.XDefaultRootWindow(self.display)

    def taken(self):
        """True when another client holds the keyboard (the grab answers AlreadyGrabbed)."""
        grab_mode_async, current_time = 1, 0
        status = self.x.XGrabKeyboard(self.display, self.root, 0, grab_mode_async, grab_mode_async, current_time)
        if status == 0:
            self.x.XUngrabKeyboard(self.display, current_time)
        self.x.XSync(self.display, 0)
        return status == 1


def tray_click(pid, label):
    """Clicks the item of the host's tray menu with this label, as a tray host does over D-Bus."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(name, path, iface, method, args, reply):
        result = bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                               Gio.DBusCallFlags.NONE, 10000, None)
        return result.unpack() if result is not None else None

    names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", None,
                 "(as)")[0]
    item = next(n for n in names if n.startswith(f"org.kde.StatusNotifierItem-{pid}-"))
    menu = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)")[0]
    _, layout = call(item, menu, "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                     "(u(ia{sv}av))")
    ids = {props.get("label"): child_id for child_id, props, _ in layout[2]}
    call(item, menu, "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (ids[label], "clicked", GLib.Variant("s", ""), 0)), None)


def update_tasks(pid):
    """How many threads of the process run update work now."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0
    count = 0
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                count += f.read().strip() == "update-task"
        except OSError:
            pass
    return count


def run(way, home):
    feed = Feed(os.path.join(home, "feed"), SERVER)
    feed.offer("held/download.bin")
    with open(feed.download(), "rb") as f:
        download = f.read()
    target = os.path.join(home, "installed")
    with open(target, "w") as f:
        f.write("old program\n")
    data = os.path.join(home, "data")
    # The tour was seen before: the panel opens at start.
    os.makedirs(os.path.join(data, "app.lumarel.desktop"))
    open(os.path.join(data, "app.lumarel.desktop", "welcomed-v1"), "w").close()
    env = dict(os.environ, XDG_DATA_HOME=data, XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_CONFIG_HOME=os.path.join(home, "config"),
               LUMAREL_TEST_FEED=feed.url("latest.json"), LUMAREL_TEST_CA=feed.path("tls.crt"),
               LUMAREL_TEST_PUBKEY=feed.pubkey, LUMAREL_TEST_TARGET=target,
               LUMAREL_TEST_PKEXEC=os.path.join(home, "no-pkexec"))
    keyboard = Keyboard()
    report = {"way": way}

    def installed():
        with open(target, "rb") as f:
            return f.read() == download

    with open(os.path.join(home, "host.log"), "wb") as log:
        host = Host(HOST, env, log)
        try:
            drive(way, host, feed, keyboard, installed, report)
        except AssertionError as e:
            report["failed"] = str(e)
        finally:
            if host.proc.poll() is None:
                host.proc.kill()
                host.proc.wait()
            open(feed.path("release-held"), "w").close()
            feed.stop()
    with open(os.path.join(home, "host.log"), errors="replace") as f:
        report["stderr"] = f.read()[-3000:]
    return report


def drive(way, host, feed, keyboard, installed, report):
    host.wait_for_page()
    report["taken_before_lock"] = keyboard.taken()
    host.page(f"(async () => {{ await {INVOKE}('check_for_update'); await {INVOKE}('install_update'); }})()")
    wait_until("the download never began", lambda: any("download.bin" in line for line in feed.noted("held.log")))
    if way == "panel":
        host.page(f"{INVOKE}('start_lock', {{ durationSecs: 30, armDelayMs: 0, deviceIds: [] }})")
    else:
        tray_click(host.proc.pid, "Lock for 1 minute")
    wait_until("the lock never took the keyboard",
               lambda: (host.ask("state", f"{INVOKE}('get_state')") or {}).get("phase") == "locked")
    report["taken_while_locked"] = keyboard.taken()

    # The download completes inside the lock; its task ends once the update is installed
    # and the restart decided.
    open(feed.path("release-held"), "w").close()
    wait_until("the update was never installed", lambda: installed() and update_tasks(host.proc.pid) == 0)
    report["taken_after_install"] = [keyboard.taken() for _ in range(5)]
    state = host.ask("state", f"{INVOKE}('get_state')") or {}
    report["phase_after_install"] = state.get("phase")
    report["starts_after_install"] = host.starts
    report["exits_after_install"] = list(host.exit_phases)

    # The lock's time runs out: the session ends, and then the program starts again.
    host.send("#skip 120")
    wait_until("the program never started again", lambda: host.starts >= 2)
    host.wait_for_page()
    report["exit_phases"] = list(host.exit_phases)
    report["taken_after_restart"] = keyboard.taken()
    report["starts"] = host.starts
    report["installed"] = installed()
    host.proc.send_signal(signal.SIGTERM)
    report["code"] = host.proc.wait(timeout=120)


def main():
    for way in WAYS:
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as home:
            print(json.dumps(run(way, home)), flush=True)


if __name__ == "__main__":
    main()
