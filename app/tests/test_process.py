"""The application's process as real programs: an update's restart, and the end of the process."""

import filecmp
import json
import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("LUMAREL_BUILD_DIR", "build/test")
APP = os.path.join(BUILD, "app")
SOURCE = os.environ.get("LUMAREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def run_under_xvfb(argv, timeout, **extra_env):
    """Runs argv in a private X server and D-Bus session, as the real program runs under a desktop."""
    env = dict(os.environ, NO_AT_BRIDGE="1", GDK_BACKEND="x11",
               # WebKit's sandbox cannot start as root in a container; the product never does this.
               WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1",
               LSAN_OPTIONS="suppressions=%s:print_suppressions=0" % os.path.join(
                   SOURCE, "webshell", "tests", "lsan.supp"),
               # Exit statistics are printed by an exit handler, which only a normal end runs.
               ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "atexit=1"])),
               **extra_env)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--"] + argv,
                          env=env, capture_output=True, text=True, timeout=timeout)


class UpdateRestart(unittest.TestCase):
    def test_the_restart_after_an_update_runs_the_new_program(self):
        with tempfile.TemporaryDirectory() as folder:
            program = os.path.join(folder, "lumarel")
            update = os.path.join(folder, "downloaded")
            shutil.copy2(os.path.join(APP, "app_update_probe_1_0_0"), program)
            shutil.copy2(os.path.join(APP, "app_update_probe_2_0_0"), update)
            done = subprocess.run([program, update], capture_output=True, text=True, timeout=300)
            self.assertEqual((done.returncode, done.stdout), (0, "version 1.0.0\nversion 2.0.0\n"), done.stderr)
            self.assertTrue(filecmp.cmp(program, os.path.join(APP, "app_update_probe_2_0_0"), shallow=False))
            self.assertEqual(sorted(os.listdir(folder)), ["lumarel"])


class CommandLine(unittest.TestCase):
    """The application's own options; anything else is refused before a window could open."""

    def run_app(self, *args):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        done = subprocess.run([os.path.join(APP, "lumarel"), *args], capture_output=True, text=True,
                              timeout=120, env=env)
        return done.returncode, done.stdout, done.stderr

    def test_help_and_version(self):
        for args in (["--help"], ["-h"], ["--autostart", "--help"]):
            code, out, err = self.run_app(*args)
            self.assertEqual((code, err), (0, ""), args)
            self.assertTrue(out.startswith("Usage: lumarel [--autostart]\n"), out)
            for option in ("--autostart", "--help", "--version", "--keyhelper-install <staged bundle> <digest>",
                           "--keyhelper-request-access"):
                self.assertIn("  " + option, out)
        with open(os.path.join(SOURCE, "app", "config", "lumarel.conf.json"), encoding="utf-8") as f:
            config = json.load(f)
        self.assertEqual(self.run_app("--version"), (0, f"{config['productName']} {config['version']}\n", ""))

    def test_unknown_options_are_named(self):
        for arg in ("--helpme", "-x", "--auto-start", "file.txt", ""):
            self.assertEqual(self.run_app(arg), (2, "", f"lumarel: unknown option '{arg}'\n"
                                                       "Try 'lumarel --help' for the options.\n"), arg)

    def test_a_role_still_runs_first(self):
        code, out, err = self.run_app("--keyhelper-write-bundle")
        self.assertEqual((code, out, err), (1, "", "lumarel keyhelper: usage: --keyhelper-write-bundle <bundle path>\n"))


# Runs inside a private X display and session bus: starts the program as at login, waits until
# its long-lived threads run, ends it with SIGTERM and prints what it left.
END_DRIVER = r"""
import json, os, signal, subprocess, sys, time
proc = subprocess.Popen([sys.argv[1], "--autostart"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
def names():
    out = []
    try:
        for task in os.listdir(f"/proc/{proc.pid}/task"):
            with open(f"/proc/{proc.pid}/task/{task}/comm") as f:
                out.append(f.read().strip())
    except OSError:
        pass
    return out
deadline = time.monotonic() + 240
while proc.poll() is None and time.monotonic() < deadline and not {"system-watcher", "update-checker"} <= set(names()):
    time.sleep(0.05)
running = names()
if proc.poll() is None:
    proc.send_signal(signal.SIGTERM)
try:
    _, err = proc.communicate(timeout=240)
except subprocess.TimeoutExpired:
    proc.kill()
    _, err = proc.communicate()
print(json.dumps({"running": running, "code": proc.returncode, "stderr": err.decode(errors="replace")}))
"""


class ProcessEnd(unittest.TestCase):
    """Quit as a logout or a service manager quits it (SIGTERM, which ends the run as Quit does),
    the program stops and joins every thread it started and leaves through main's return, so the
    sanitizers' exit checks (leaks included) run over a whole process and find nothing."""

    def test_sigterm_joins_the_long_lived_threads_and_returns_from_main(self):
        if not shutil.which("xvfb-run") or not shutil.which("dbus-run-session"):
            self.skipTest("needs xvfb-run and dbus-run-session")
        with tempfile.TemporaryDirectory() as home:
            done = run_under_xvfb(["python3", "-c", END_DRIVER, os.path.abspath(os.path.join(APP, "lumarel"))],
                                  600, XDG_DATA_HOME=os.path.join(home, "data"),
                                  XDG_CACHE_HOME=os.path.join(home, "cache"),
                                  XDG_CONFIG_HOME=os.path.join(home, "config"))
        self.assertEqual(done.returncode, 0, done.stderr)
        report = json.loads(done.stdout.strip().splitlines()[-1])
        self.assertIn("system-watcher", report["running"], report)
        self.assertIn("update-checker", report["running"], report)
        self.assertEqual(report["code"], 0, report["stderr"])
        for fault in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "ThreadSanitizer"):
            self.assertNotIn(fault, report["stderr"])
        with open(os.path.join(APP, "lumarel"), "rb") as program:
            instrumented = b"__asan_init" in program.read()
        if instrumented:
            self.assertIn("AddressSanitizer exit stats", report["stderr"], "the exit handlers never ran")


class QuitWhileWaiting(unittest.TestCase):
    """Quit (SIGTERM, or the quit command the tray menu also gives) while the program waits on the
    world outside: a slow update check, a slow download, a download that completes only after the
    quit, a password prompt nobody answers. The wait is cut: the process ends at once, does not
    start again, and ends the prompt's program."""

    # At once is within 2 s; this bound leaves room for a busy machine and the sanitizers while
    # catching a wait for the server (30 s and more) or the prompt (for ever).
    BOUND = 10

    def test_quit_cuts_every_outside_wait(self):
        if not shutil.which("xvfb-run") or not shutil.which("dbus-run-session"):
            self.skipTest("needs xvfb-run and dbus-run-session")
        host = os.path.abspath(os.path.join(APP, "app_quit_host"))
        here = os.path.dirname(os.path.abspath(__file__))
        cases = ["check", "download", "install", "prompt"]
        done = run_under_xvfb(["python3", os.path.join(here, "probes", "quit_drive.py"), host,
                               os.path.join(here, "fixtures", "https_server.py"), ",".join(cases)], 3000)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        reports = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
        self.assertEqual([(r["case"], r["way"]) for r in reports],
                         [(c, w) for c in cases for w in ("sigterm", "quit-command")])
        for r in reports:
            with self.subTest(case=r["case"], way=r["way"]):
                self.assertIsNotNone(r["seconds"], "still running a minute after the quit: " + r["stderr"])
                self.assertLess(r["seconds"], self.BOUND, r["stderr"])
                self.assertEqual(r["code"], 0, r["stderr"])
                self.assertEqual(r["starts"], 1, "started again after the quit")
                self.assertFalse(r["prompt_left"], "the prompt's program outlived the quit")
                for fault in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
                    self.assertNotIn(fault, r["stderr"])


if __name__ == "__main__":
    unittest.main()
