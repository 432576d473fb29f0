"""The tray icon over a real session bus, read and clicked by a D-Bus client."""

import os
import random
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("LUMAREL_BUILD_DIR", "")
HERE = os.path.dirname(os.path.abspath(__file__))
# The client needs GObject introspection from Debian's python.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else shutil.which("python3")


class TrayOverDBus(unittest.TestCase):
    def test_a_client_reads_clicks_and_activates_the_tray(self):
        host = os.path.join(BUILD, "webshell", "webshell_tray_host")
        self.assertTrue(os.path.exists(host), host)
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, NO_AT_BRIDGE="1", GDK_BACKEND="x11",
                       XDG_DATA_HOME=os.path.join(home, "data"),
                       XDG_CACHE_HOME=os.path.join(home, "cache"),
                       XDG_CONFIG_HOME=os.path.join(home, "config"),
                       LSAN_OPTIONS="suppressions=%s:print_suppressions=0" % os.path.join(HERE, "lsan.supp"))
            server = str(random.randint(100, 30000))
            r = subprocess.run(["xvfb-run", "-a", "-n", server, "dbus-run-session", "--",
                                PYTHON, os.path.join(HERE, "tray_client.py"), host],
                               env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("tray client: all checks passed", r.stdout)


if __name__ == "__main__":
    unittest.main()
