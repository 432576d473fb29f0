"""Who may talk to the keyboard helper daemon: root always, and the user logged in at the screen,
which is seat0's active user when logind runs and the console's owner where it does not. The
daemon runs as a real process with logind's answer set by the test; its peers are python clients
started as other users with setpriv."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("LUMAREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build/test"))
DRIVER = os.path.join(BUILD, "keylock", "keylock_daemon_driver")
NOBODY = 65534
OTHER = 4242
WAIT = 20  # generous: the daemon runs under the sanitizers

FORBIDDEN = {"code": "forbidden", "error": "only the logged-in user may use the keyboard helper", "ok": False}

CLIENT = r"""
import json, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(20)
s.connect(sys.argv[1])
try:
    s.sendall(b'{"cmd":"status"}\n')
except OSError:
    pass
line = s.makefile("rb").readline()
sys.stdout.write(json.dumps(json.loads(line)))
"""


class Daemon:
    def __init__(self, seat, console_owner):
        self.dir = tempfile.mkdtemp(prefix="lkp", dir="/tmp")
        os.chmod(self.dir, 0o755)  # other users' clients must reach the socket
        self.socket = os.path.join(self.dir, "s.sock")
        self.console = os.path.join(self.dir, "console")
        if console_owner is not None:
            open(self.console, "w").close()
            os.chown(self.console, console_owner, console_owner)
        self.proc = subprocess.Popen([DRIVER, "--socket", self.socket, "--console", self.console, "--access",
                                      "granted", "--seat", seat], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        want = f"lumarel keyhelper v7 listening on {self.socket}\n".encode()
        for line in self.proc.stderr:
            if line == want:
                break
        else:
            raise AssertionError("the daemon did not start")

    def ask_as(self, uid):
        prefix = [] if uid == 0 else ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]
        run = subprocess.run(prefix + [sys.executable, "-c", CLIENT, self.socket], capture_output=True,
                             text=True, timeout=WAIT)
        if run.returncode != 0:
            raise AssertionError(run.stderr)
        return json.loads(run.stdout)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=WAIT)
        self.proc.stdin.close()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(os.geteuid() == 0, "clients of other users are started with setpriv, as root")
class PeerRule(unittest.TestCase):
    def test_the_seats_active_user_root_and_nobody_else(self):
        # (logind's answer for seat0, the console's owner, the client's user, served?)
        cases = [
            ("nobody logs in at seat0: only root", "none", NOBODY, NOBODY, False),
            ("", "none", NOBODY, 0, True),
            ("seat0's active user is served", str(NOBODY), 0, NOBODY, True),
            ("another user is refused", str(NOBODY), 0, OTHER, False),
            ("root is served whoever is logged in", str(NOBODY), 0, 0, True),
            ("with logind the console's owner does not count", str(OTHER), NOBODY, NOBODY, False),
            ("", str(OTHER), NOBODY, OTHER, True),
            ("no logind: the console's owner is served", "absent", NOBODY, NOBODY, True),
            ("", "absent", NOBODY, OTHER, False),
            ("no logind and a console of root's: only root", "absent", 0, NOBODY, False),
            ("no logind and no console at all: only root", "absent", None, NOBODY, False),
            ("", "absent", None, 0, True),
        ]
        for what, seat, console, client, served in cases:
            with self.subTest(what or f"seat {seat}, console {console}, client {client}"):
                d = Daemon(seat, console)
                try:
                    reply = d.ask_as(client)
                finally:
                    d.close()
                if served:
                    self.assertEqual((reply["ok"], reply["version"]), (True, 7))
                else:
                    self.assertEqual(reply, FORBIDDEN)


if __name__ == "__main__":
    unittest.main()
