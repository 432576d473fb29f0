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

# Whether the panel has painted its styled page: every style sheet and font is in, the panel's own
# layout holds (unstyled, its root is a plain block), no entrance is still moving, and two frames
# have been drawn since; else why not. Once painted, a point the window's picture should show:
# inside the install button (or the Lock button once the helper is in), beside its text, and the
# button's colour.
PAINTED = """
const sheets = Array.from(document.querySelectorAll('link[rel="stylesheet"]'));
const why = {
  sheets: document.styleSheets.length > 0 && sheets.every((l) => l.sheet),
  fonts: document.fonts.status,
  layout: getComputedStyle(document.getElementById('app')).display,
  moving: document.getAnimations().filter((a) => a.playState === 'running' &&
    a.effect.getComputedTiming().iterations !== Infinity).map((a) => a.animationName || String(a.id)),
};
if (!why.sheets || why.fonts !== 'loaded' || why.layout === 'block' || why.moving.length) return { why };
await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
const b = document.querySelector('#perms [data-action="install-helper"]') || document.getElementById('lock');
const r = b && b.getBoundingClientRect();
why.colour = b && getComputedStyle(b).backgroundColor;
const rgb = b && why.colour.match(/^rgb\\((\\d+), (\\d+), (\\d+)\\)$/);
if (!rgb) return { why };
return { x: Math.round(r.left + 6), y: Math.round(r.top + r.height / 2), rgb: rgb.slice(1).map(Number) };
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

    def look(self, body=LOOK):
        """Runs the body (of an async function) in the panel's page until the page answers; returns
        its answer."""
        self.count += 1
        tag = self.count
        script = ("(async () => { let out; try { out = { value: await (async () => {" + body.replace("\n", " ") +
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

    def wait_for(self, what, ok, body=LOOK):
        deadline = time.monotonic() + WAIT
        while True:
            view = self.look(body)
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
        shot = window_picture(wid)
        shot.savev(os.path.join(SHOTS, f"{name}-{MODE}-panel.png"), "png", [], [])


def window_picture(wid):
    window = GdkX11.X11Window.foreign_new_for_display(Gdk.Display.get_default(), int(wid))
    return Gdk.pixbuf_get_from_window(window, 0, 0, window.get_width(), window.get_height())


def pixel(picture, x, y):
    data, stride, channels = picture.get_pixels(), picture.get_rowstride(), picture.get_n_channels()
    at = y * stride + x * channels
    return list(data[at:at + 3])


def painted(host, wid):
    """Waits until the page says it has painted its styled panel and the window's picture shows
    it: the probed button's colour where the page says the button is."""
    deadline = time.monotonic() + WAIT
    seen = None
    while True:
        probe = host.wait_for("the panel never painted its styled page", lambda v: "rgb" in v, PAINTED)
        picture = window_picture(wid)
        if picture is not None and probe["x"] < picture.get_width() and probe["y"] < picture.get_height():
            seen = pixel(picture, probe["x"], probe["y"])
            if max(abs(a - b) for a, b in zip(seen, probe["rgb"])) <= 12:
                return
        if time.monotonic() > deadline:
            raise AssertionError(f"the window shows {seen} where the page painted {probe}")
        time.sleep(0.1)


def panel_window(host):
    """The visible window of the host whose size is the panel page's, and the page's look then.
    The panel maps once its page has built itself and fitted its height, a moment after the page
    shows the button, so both are asked again until they agree."""
    deadline = time.monotonic() + WAIT
    while True:
        view = host.look()
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(host.proc.pid)],
                               capture_output=True, text=True).stdout.split()
        for wid in found:
            shape = dict(line.split("=", 1) for line in subprocess.run(
                ["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True).stdout.split())
            if (int(shape.get("WIDTH", -1)), int(shape.get("HEIGHT", -1))) == (view["width"], view["height"]):
                return wid, view
        if time.monotonic() > deadline:
            raise AssertionError(f"no visible {view['width']}x{view['height']} window among {found}")
        time.sleep(0.1)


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
        # The windows come after it: once it owns the compositing selection.
        screen, deadline = Gdk.Screen.get_default(), time.monotonic() + WAIT
        while not screen.is_composited():
            assert time.monotonic() < deadline, "xcompmgr took no compositing selection"
            Gtk.main_iteration_do(False)
            time.sleep(0.05)
    host = Host()
    try:
        host.wait_for("no Install helper button", lambda v: v["button"] is not None)
        wid, before = panel_window(host)
        assert before["button"] is not None and "Not installed" in before["perms"], before
        painted(host, wid)
        screenshot("helper-before-install", wid)
        x, y = round(before["button"]["x"]), round(before["button"]["y"])
        subprocess.run(["xdotool", "mousemove", "--window", wid, str(x), str(y), "click", "1"], check=True)

        after = host.wait_for(
            "the installed helper's keyboard never showed",
            lambda v: v["button"] is None and KEYBOARD in v["keyboards"])
        painted(host, wid)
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
