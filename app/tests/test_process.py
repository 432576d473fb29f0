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


class ProcessEnd(unittest.TestCase):
    def test_the_end_writes_output_and_runs_no_static_destructor(self):
        done = subprocess.run([os.path.join(APP, "app_exit_probe")], capture_output=True, text=True, timeout=120)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (3, "ended in order", ""))


if __name__ == "__main__":
    unittest.main()
