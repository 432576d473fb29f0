"""The application's process as real programs: an update's restart, and the end of the process."""

import filecmp
import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("LUMAREL_BUILD_DIR", "build/test")
APP = os.path.join(BUILD, "app")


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


class ProcessEnd(unittest.TestCase):
    def test_the_end_writes_output_and_runs_no_static_destructor(self):
        done = subprocess.run([os.path.join(APP, "app_exit_probe")], capture_output=True, text=True, timeout=120)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (3, "ended in order", ""))


if __name__ == "__main__":
    unittest.main()
