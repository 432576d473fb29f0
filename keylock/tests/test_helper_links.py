"""The helper executable runs as root on machines that may have no display at all, so it carries
no X library: what ldd lists for it is checked against the X libraries the application uses."""
import os
import re
import subprocess
import unittest

BUILD = os.environ.get("LUMAREL_BUILD_DIR", "build/test")
KEYHELPER = os.path.join(BUILD, "helper", "lumarel-keyhelper")
APP = os.path.join(BUILD, "app", "lumarel")

# libX11, libXi, libXrandr, libXss, libXext, ... and the X protocol's libxcb.
X_LIBRARY = re.compile(r"^(libX[a-zA-Z0-9]*|libxcb[a-z0-9-]*)\.so")


def linked_libraries(program):
    done = subprocess.run(["ldd", program], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"ldd {program} failed: {done.stderr}")
    return [line.split()[0] for line in done.stdout.splitlines() if line.strip()]


def x_libraries(program):
    return [name for name in linked_libraries(program) if X_LIBRARY.match(os.path.basename(name))]


class HelperLinks(unittest.TestCase):
    def test_the_helper_links_no_x_library(self):
        libraries = linked_libraries(KEYHELPER)
        # What it does link is there: the list is no empty answer.
        self.assertTrue(any(name.startswith("libc.so") for name in libraries), libraries)
        self.assertEqual(x_libraries(KEYHELPER), [])

    @unittest.skipUnless(os.path.exists(APP), "the application is built only with X11")
    def test_the_application_shows_what_the_check_looks_for(self):
        found = x_libraries(APP)
        self.assertIn("libX11.so.6", found)
        self.assertIn("libXi.so.6", found)


if __name__ == "__main__":
    unittest.main()
