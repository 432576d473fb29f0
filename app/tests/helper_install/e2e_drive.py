"""Runs inside a private X display and session bus (started by test_helper_install.py): starts the
application host, clicks the panel's "Install helper" with the pointer, and checks that the panel
then shows what the installed daemon reports. Screenshots go to the folder given as argv[2]."""

import json
import os
import queue
import socket
import subprocess
import sys
import threading
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkX11, Gtk  # noqa: E402

HOST, SHOTS, MODE = sys.argv[1], sys.argv[2], sys.argv[3]
ROOT = os.environ["LUMAREL_TEST_ROOT"]
LABEL = "app.lumarel.keyhelper"
UNIT = LABEL + ".service"
WAIT = 180  # the application, the root side and the daemon all run under the sanitizers
KEYBOARD = "Lumarel Test Keyboard"

# A look at the panel: the install button's centre, the page's size, the helper card, the error
# line and the keyboards on offer.
LOOK = """
const b = document.querySelector('#perms [data-action="install-helper"]');
const r = b ? b.getBoundingClientRect() : null;
const text = (sel) => Array.from(document.querySelectorAll(sel)).map((e) => e.textContent.trim());
return {
  button: r && { x: r.left + r.width / 2, y: r.top + r.height / 2, text: b.textContent.trim() },
  width: window.innerWidth, height: window.innerHeight,
  perms: document.getElementById('perms')?.innerText ?? null,
  error: document.getElementById('error')?.innerText ?? '',
  keyboards: text('.lm-device__name'),
};
"""


class Host:
    def __init__(self):
        self.log = open(os.path.join(SHOTS, f"host-{MODE}.log"), "wb")
        self.proc = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log)
        self.reports = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.count = 0

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith(b"E2E "):
                self.reports.put(json.loads(line[4:]))

    def look(self):
        """Runs LOOK in the panel's page until the page answers; returns its answer."""
        self.count += 1
        tag = self.count
        script = ("(async () => { let out; try { out = { value: (() => {" + LOOK.replace("\n", " ") +
                  "})() }; } catch (e) { out = { error: String(e) }; } "
                  f"await window.__LM_BRIDGE.invoke('e2e_report', {{ tag: {tag}, ...out }}); }})()\n")
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            self.proc.stdin.write(script.encode())
            self.proc.stdin.flush()
            try:
                while True:
                    report = self.reports.get(timeout=0.5)
                    if report.get("tag") == tag:
                        if "error" in report:
                            raise AssertionError("the page's script failed: " + report["error"])
                        return report["value"]
            except queue.Empty:
                continue
        raise AssertionError("the panel never answered")

    def wait_for(self, what, ok):
        deadline = time.monotonic() + WAIT
        while True:
            view = self.look()
            if ok(view):
                return view
            if time.monotonic() > deadline:
                raise AssertionError(f"{what}; the panel shows {view!r}")
            time.sleep(0.25)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def screenshot(name, wid=None):
    """The screen, and the panel window's own picture (under a compositor, what it really drew)."""
    root = Gdk.get_default_root_window()
    shot = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    shot.savev(os.path.join(SHOTS, f"{name}-{MODE}.png"), "png", [], [])
    if wid:
        window = GdkX11.X11Window.foreign_new_for_display(Gdk.Display.get_default(), int(wid))
        shot = Gdk.pixbuf_get_from_window(window, 0, 0, window.get_width(), window.get_height())
        shot.savev(os.path.join(SHOTS, f"{name}-{MODE}-panel.png"), "png", [], [])


def panel_window(pid, width, height):
    """The visible window of the host whose size is the panel page's."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True,
                           text=True).stdout.split()
    for wid in found:
        shape = dict(line.split("=", 1) for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True).stdout.split())
        if (int(shape["WIDTH"]), int(shape["HEIGHT"])) == (width, height):
            return wid
    raise AssertionError(f"no visible {width}x{height} window among {found}")


def daemon_status():
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(30)
        s.connect(os.path.join(ROOT, "run", LABEL + ".sock"))
        s.sendall(b'{"cmd":"status"}\n')
        return json.loads(s.makefile().readline())


def main():
    Gtk.init([])
    compositor = None
    if MODE == "composited":
        compositor = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # a compositor that comes up after the windows changes nothing here
    host = Host()
    try:
        before = host.wait_for("no Install helper button", lambda v: v["button"] is not None)
        assert "Not installed" in before["perms"], before
        wid = panel_window(host.proc.pid, before["width"], before["height"])
        time.sleep(1)  # the page's first paint reaches the window
        screenshot("helper-before-install", wid)
        x, y = round(before["button"]["x"]), round(before["button"]["y"])
        subprocess.run(["xdotool", "mousemove", "--window", wid, str(x), str(y), "click", "1"], check=True)

        after = host.wait_for(
            "the installed helper's keyboard never showed",
            lambda v: v["button"] is None and KEYBOARD in v["keyboards"])
        time.sleep(1)
        screenshot("helper-after-install", wid)
        assert after["error"] == "", after
        assert "Not installed" not in (after["perms"] or ""), after

        status = daemon_status()
        assert status["ok"] is True and status["access"] == "granted", status
        assert [k["name"] for k in status["keyboards"]] == [KEYBOARD], status
        with open(os.environ["LUMAREL_STANDIN_LOG"]) as f:
            calls = [json.loads(line) for line in f]
        prompts = [c["args"] for c in calls if c["program"] == "pkexec"]
        assert len(prompts) == 1 and prompts[0][1] == "--keyhelper-install", prompts
        units = [c["args"] for c in calls if c["program"] == "systemctl"]
        assert units == [["disable", "--now", UNIT], ["daemon-reload"], ["enable", "--now", UNIT]], units
    finally:
        host.stop()
        if compositor:
            compositor.terminate()
        subprocess.run([os.path.join(os.environ["LUMAREL_TEST_STANDINS"], "systemctl"), "disable", "--now", UNIT],
                       capture_output=True)
    print("e2e: all checks passed")


main()
