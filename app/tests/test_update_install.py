"""An update's installation as real programs: what it writes when links are planted where it
writes."""

import os
import stat
import subprocess
import tempfile
import unittest

from test_process import APP

NOBODY = 65534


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


if __name__ == "__main__":
    unittest.main()
