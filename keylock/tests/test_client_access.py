"""The answer file of the user-side access check, as the helper executable writes it: a link
planted at the answer's name is refused, never followed."""
import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("LUMAREL_BUILD_DIR", "build/test")
KEYHELPER = os.path.join(BUILD, "helper", "lumarel-keyhelper")


class AnswerFile(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def check_access(self, path):
        done = subprocess.run([KEYHELPER, "--keyhelper-check-access", path],
                              capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout, done.stderr

    def test_a_planted_link_is_not_followed(self):
        victim = os.path.join(self.tmp, "victim")
        with open(victim, "w") as f:
            f.write("precious")
        answer = os.path.join(self.tmp, "lumarel-access-1-0.txt")
        os.symlink(victim, answer)
        self.assertEqual(self.check_access(answer), (1, "", ""))
        with open(victim) as f:
            self.assertEqual(f.read(), "precious")
        self.assertTrue(os.path.islink(answer))

    def test_a_dangling_link_creates_nothing(self):
        target = os.path.join(self.tmp, "elsewhere")
        answer = os.path.join(self.tmp, "lumarel-access-1-1.txt")
        os.symlink(target, answer)
        self.assertEqual(self.check_access(answer)[0], 1)
        self.assertFalse(os.path.exists(target))

    def test_a_fresh_answer_is_private_and_one_word(self):
        answer = os.path.join(self.tmp, "lumarel-access-1-2.txt")
        self.assertEqual(self.check_access(answer), (0, "", ""))
        with open(answer) as f:
            self.assertIn(f.read(), ("granted", "denied", "unknown"))
        self.assertEqual(os.stat(answer).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    unittest.main()
