"""An update's installation as real programs: what it writes when links are planted where it
writes, and the restart of the real GTK program when the download completes during a lock."""

import json
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from test_process import APP, run_under_xvfb

NOBODY = 65534
# The driver clicks the tray over D-Bus with GObject's bindings, which come with the system's python.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else shutil.which("python3")


class InstallNeverWritesThroughALink(unittest.TestCase):
    """Links planted at every name the install may write (its temporary file beside the program,
    the program itself), each pointing at a file of another user, or at a name where a file of
    theirs would be made: what they point at is never written, the program stays the old plain
    file or the link that was put there, with a plain refusal, and no temporary file is left."""

    NEW = b"#!/bin/sh\necho new\n"
    OLD = b"#!/bin/sh\necho old\n"
    SECRET = b"another user's secret\n"

    def install(self, home, plant):
        """Runs the install in a process of its own over home/bin/lumarel, once plant(folder,
        temporary name) has planted what the case plants; returns what the installer said."""
        folder = os.path.join(home, "bin")
        program = os.path.join(folder, "lumarel")
        new = os.path.join(home, "download")
        with open(new, "wb") as f:
            f.write(self.NEW)
        probe = subprocess.Popen([os.path.join(APP, "app_install_probe"), program, new], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(probe.stdout.readline(), "ready\n")
            # A new writer's first temporary file: the program's name, ".tmp-", its process id, "-1".
            plant(folder, f"{program}.tmp-{probe.pid}-1")
            out, err = probe.communicate("go\n", timeout=120)
        finally:
            if probe.poll() is None:
                probe.kill()
                probe.wait()
        self.assertEqual(probe.returncode, 0, err)
        return out

    def test_links_at_every_name_it_writes(self):
        cases = [
            # what is planted, at the temporary name, at the program, is the update installed
            ("nothing", False, False, True),
            ("a link at the temporary name", True, False, False),
            ("a link at the program", False, True, False),
            ("links at both", True, True, False),
        ]
        for what, at_temporary, at_program, installs in cases:
            for pointing_at in ("a file", "no file yet"):
                with self.subTest(what=what, pointing_at=pointing_at), tempfile.TemporaryDirectory() as home:
                    others = os.path.join(home, "others")
                    os.makedirs(others)
                    secret = os.path.join(others, "secret")
                    if pointing_at == "a file":
                        with open(secret, "wb") as f:
                            f.write(self.SECRET)
                        os.chmod(secret, 0o600)
                        if os.geteuid() == 0:
                            os.chown(secret, NOBODY, NOBODY)
                    before = os.lstat(secret) if os.path.lexists(secret) else None
                    folder = os.path.join(home, "bin")
                    program = os.path.join(folder, "lumarel")
                    os.makedirs(folder)
                    with open(program, "wb") as f:
                        f.write(self.OLD)
                    os.chmod(program, 0o755)
                    planted = []

                    def plant(folder, temporary):
                        if at_temporary:
                            os.symlink(secret, temporary)
                            planted.append(os.path.basename(temporary))
                        if at_program:
                            os.remove(program)
                            os.symlink(secret, program)

                    said = self.install(home, plant)

                    # What the links point at is untouched: bytes, mode and owner, or still absent.
                    if before is None:
                        self.assertFalse(os.path.lexists(secret), "a file was made through a link")
                    else:
                        after = os.lstat(secret)
                        with open(secret, "rb") as f:
                            self.assertEqual(f.read(), self.SECRET)
                        self.assertEqual((stat.S_IMODE(after.st_mode), after.st_uid),
                                         (stat.S_IMODE(before.st_mode), before.st_uid))
                    self.assertEqual(os.listdir(others), ["secret"] if before else [])
                    # The program: the new version, or what was there, with a plain refusal.
                    if installs:
                        self.assertEqual(said, "installed\n")
                        self.assertTrue(stat.S_ISREG(os.lstat(program).st_mode))
                        self.assertEqual(stat.S_IMODE(os.lstat(program).st_mode), 0o755)
                        with open(program, "rb") as f:
                            self.assertEqual(f.read(), self.NEW)
                    else:
                        self.assertTrue(said.startswith(f"refused: cannot write {program}: "), said)
                        if at_program:
                            self.assertEqual(os.readlink(program), secret, "the link put there is left as it is")
                            self.assertIn("it is a link", said)
                        else:
                            self.assertTrue(stat.S_ISREG(os.lstat(program).st_mode))
                            with open(program, "rb") as f:
                                self.assertEqual(f.read(), self.OLD)
                            self.assertIn("is taken", said)
                    # No temporary file of the install is left: only the program and what was planted.
                    self.assertEqual(sorted(os.listdir(folder)), sorted(["lumarel"] + planted))


class UpdateDuringALock(unittest.TestCase):
    """The real GTK program (its update feed and target test stand-ins): the download completes
    while a lock holds the keyboard, started from the panel (30 s) or the tray (1 minute). The
    keyboard stays taken (another X client's grab fails) and the program does not start again
    until the lock's time is up; then it starts the new version."""

    def test_the_restart_waits_for_the_end_of_the_lock(self):
        if not shutil.which("xvfb-run") or not shutil.which("dbus-run-session"):
            self.skipTest("needs xvfb-run and dbus-run-session")
        host = os.path.abspath(os.path.join(APP, "app_quit_host"))
        here = os.path.dirname(os.path.abspath(__file__))
        ways = ["panel", "tray"]
        done = run_under_xvfb([PYTHON, os.path.join(here, "probes", "update_lock_drive.py"), host,
                               os.path.join(here, "fixtures", "https_server.py"), ",".join(ways)], 1800)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        reports = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
        self.assertEqual([r["way"] for r in reports], ways, done.stdout + done.stderr)
        for r in reports:
            with self.subTest(way=r["way"]):
                self.assertNotIn("failed", r, r["stderr"])
                self.assertFalse(r["taken_before_lock"], "the keyboard was taken before the lock")
                self.assertTrue(r["taken_while_locked"], "the lock did not take the keyboard")
                self.assertEqual(r["taken_after_install"], [True] * 5,
                                 "the keyboard came back once the download completed: " + r["stderr"])
                self.assertEqual(r["phase_after_install"], "locked", r["stderr"])
                self.assertEqual((r["starts_after_install"], r["exits_after_install"]), (1, []),
                                 "started again during the lock")
                self.assertEqual(r["exit_phases"], ["idle"], "the restart began before the session had ended")
                self.assertEqual(r["starts"], 2)
                self.assertFalse(r["taken_after_restart"], "the keyboard is not back after the restart")
                self.assertTrue(r["installed"])
                self.assertEqual(r["code"], 0, r["stderr"])
                for fault in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
                    self.assertNotIn(fault, r["stderr"])


if __name__ == "__main__":
    unittest.main()
