"""End to end: the application under its own Xvfb and session bus, the helper installed from the
panel's "Install helper" through the stand-in pkexec and systemctl on a temporary root, and the
panel then showing what the installed daemon reports. Screenshots land in
build/test/app/screenshots/ for a look by eye."""

import os
import random
import shutil
import signal
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("LUMAREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../../build/test"))
SOURCE = os.environ.get("LUMAREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../../.."))
HERE = os.path.dirname(os.path.abspath(__file__))
HOST = os.path.join(BUILD, "app", "app_helper_install_host")
STANDINS = os.path.join(SOURCE, "keylock", "tests", "standins")
# The driver needs GObject introspection from Debian's python.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else shutil.which("python3")
UNIT = "app.lumarel.keyhelper.service"


@unittest.skipUnless(os.geteuid() == 0, "the root side runs without a password only for root")
class InstallFromThePanel(unittest.TestCase):
    def test_install_helper_from_the_panel_shows_the_daemons_report(self):
        self.assertTrue(os.path.exists(HOST), HOST)
        for mode in ("plain", "composited"):
            with self.subTest(mode):
                self.install_from_the_panel(mode)

    def install_from_the_panel(self, mode):
        shots = os.path.join(BUILD, "app", "screenshots")
        os.makedirs(shots, exist_ok=True)
        home = tempfile.mkdtemp(prefix="lumarel-e2e-")
        self.addCleanup(shutil.rmtree, home, True)
        root = os.path.join(home, "root")
        for folder in ("tmp", "etc/systemd/system", "run", "var/log", "usr/local/libexec"):
            os.makedirs(os.path.join(root, folder))
        data = os.path.join(home, "data")
        # The tour was seen before: the panel opens at start.
        os.makedirs(os.path.join(data, "app.lumarel.desktop"))
        open(os.path.join(data, "app.lumarel.desktop", "welcomed-v1"), "w").close()
        self.addCleanup(self.stop_service, root)
        env = dict(os.environ, NO_AT_BRIDGE="1", GDK_BACKEND="x11",
                   XDG_DATA_HOME=data, XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), TMPDIR=os.path.join(home, "tmp"),
                   # WebKit's sandbox cannot start as root in a container; the product never does this.
                   WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1",
                   LUMAREL_TEST_ROOT=root, LUMAREL_TEST_STANDINS=STANDINS,
                   LUMAREL_STANDIN_LOG=os.path.join(home, "calls.jsonl"),
                   LSAN_OPTIONS="suppressions=%s:print_suppressions=0" % os.path.join(
                       SOURCE, "webshell", "tests", "lsan.supp"))
        env.pop("DISPLAY", None)
        os.makedirs(env["TMPDIR"])
        server = str(random.randint(100, 30000))
        run = subprocess.run(["xvfb-run", "-a", "-n", server, "-s", "-screen 0 1280x800x24", "dbus-run-session", "--",
                              PYTHON, os.path.join(HERE, "e2e_drive.py"), HOST, shots, mode],
                             env=env, capture_output=True, text=True, timeout=900)
        host_log = ""
        if os.path.exists(os.path.join(shots, f"host-{mode}.log")):
            with open(os.path.join(shots, f"host-{mode}.log"), errors="replace") as f:
                host_log = f.read()[-4000:]
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr + "\nhost:\n" + host_log)
        self.assertIn("e2e: all checks passed", run.stdout)

    def stop_service(self, root):
        """Whatever happened, the stand-in service manager stops the daemon it keeps."""
        env = dict(os.environ, LUMAREL_TEST_ROOT=root)
        subprocess.run([os.path.join(STANDINS, "systemctl"), "disable", "--now", UNIT], env=env, capture_output=True)
        state = os.path.join(root, "run", "systemctl-standin")
        for name in (UNIT + ".supervisor", UNIT + ".pid"):
            try:
                with open(os.path.join(state, name)) as f:
                    os.kill(int(f.read()), signal.SIGKILL)
            except (OSError, ValueError):
                pass


if __name__ == "__main__":
    unittest.main()
