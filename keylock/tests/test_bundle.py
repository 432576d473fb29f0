"""The helper bundle against independent tools: the digest against a Python oracle, file hashes
against sha256sum, the property lists through plistlib and xmllint."""
import hashlib
import os
import plistlib
import shutil
import stat
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("LUMAREL_BUILD_DIR", "build/test")
PROBE = os.path.join(BUILD, "keylock", "keylock_helper_probe")
KEYHELPER = os.path.join(BUILD, "helper", "lumarel-keyhelper")


def oracle_files(root):
    """Every regular file under root, relative, as bytes; sorted component by component."""
    found = []
    root = os.fsencode(root)

    def walk(folder):
        with os.scandir(folder) as entries:
            for entry in entries:
                if entry.is_symlink():
                    raise ValueError(entry.path)
                if entry.is_dir(follow_symlinks=False):
                    walk(entry.path)
                else:
                    found.append(os.path.relpath(entry.path, root))

    walk(root)
    return sorted(found, key=lambda p: p.split(b"/"))


def oracle_digest(root):
    outer = hashlib.sha256()
    for rel in oracle_files(root):
        with open(os.path.join(os.fsencode(root), rel), "rb") as f:
            inner = hashlib.sha256(f.read()).hexdigest()
        outer.update(rel.decode("utf-8", "replace").encode("utf-8") + b"\0" + inner.encode() + b"\0")
    return outer.hexdigest()


def probe(*args):
    return subprocess.run([PROBE, *args], capture_output=True, text=True)


def write(root, rel, data):
    path = os.path.join(os.fsencode(root), os.fsencode(rel) if isinstance(rel, str) else rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class Digest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def digest(self, root):
        run = probe("digest", root)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout.strip()

    def tree(self, name, files):
        root = os.path.join(self.tmp, name)
        os.makedirs(root)
        for rel, data in files:
            write(root, rel, data)
        return root

    def test_matches_the_oracle(self):
        cases = {
            "slash beside hyphen": [("a/b", b"1"), ("a-b", b"2"), ("a/a", b""), ("a.b", b"3")],
            "typical bundle": [("Contents/Info.plist", b"<plist/>"), ("Contents/MacOS/lumarel-keyhelper", b"\x7fELF" * 999),
                               ("Contents/_CodeSignature/CodeResources", b"{}")],
            "deep and wide": [(f"d{i}/e{j}/f", bytes([i, j]) * 100) for i in range(4) for j in range(3)],
            "a name that is not UTF-8": [(b"Contents/\xff\xfename", b"data"), (b"Contents/caf\xc3\xa9", b"x")],
        }
        for name, files in cases.items():
            with self.subTest(name):
                root = self.tree(name.replace(" ", "_"), files)
                self.assertEqual(self.digest(root), oracle_digest(root))

    def test_lists_a_slash_before_a_hyphen(self):
        root = self.tree("order", [("a-b", b""), ("a/b", b"")])
        run = probe("files", root)
        self.assertEqual(run.stdout.splitlines(), ["a/b", "a-b"])

    def test_empty_bundle_is_the_hash_of_nothing(self):
        root = self.tree("empty", [])
        os.makedirs(os.path.join(root, "Contents", "MacOS"))
        self.assertEqual(self.digest(root), hashlib.sha256(b"").hexdigest())

    def test_changes_with_any_byte_or_name_but_not_with_listing_order(self):
        files = [("Contents/Info.plist", b"plist"), ("Contents/MacOS/x", b"binary"), ("z/y", b"z")]
        base = self.digest(self.tree("base", files))
        self.assertEqual(self.digest(self.tree("reversed", list(reversed(files)))), base)
        changed = [("Contents/Info.plist", b"plisT")] + files[1:]
        self.assertNotEqual(self.digest(self.tree("byte", changed)), base)
        renamed = [("Contents/Info.plis", b"plist")] + files[1:]
        self.assertNotEqual(self.digest(self.tree("renamed", renamed)), base)
        moved = files[:2] + [("z-y", b"z")]
        self.assertNotEqual(self.digest(self.tree("moved", moved)), base)

    def test_a_link_is_refused_with_its_path(self):
        root = self.tree("linked", [("Contents/Info.plist", b"x")])
        link = os.path.join(root, "Contents", "inside")
        os.symlink("Info.plist", link)
        run = probe("digest", root)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, f"unexpected link in helper bundle: {link}\n")

    def test_file_hashes_agree_with_sha256sum(self):
        for size in (0, 1, 55, 64, 65536, 65536 * 3 + 7):
            with self.subTest(size=size):
                path = os.path.join(self.tmp, f"f{size}")
                with open(path, "wb") as f:
                    f.write(os.urandom(size))
                ours = probe("sha256", path).stdout.strip()
                theirs = subprocess.run(["sha256sum", path], capture_output=True, text=True).stdout.split()[0]
                self.assertEqual(ours, theirs)


class PropertyLists(unittest.TestCase):
    def check_xml(self, path):
        run = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, "")

    def test_written_bundle_and_its_info_plist(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        bundle = os.path.join(tmp, "out", "Lumarel Keyboard Helper.app")
        run = subprocess.run([KEYHELPER, "--keyhelper-write-bundle", bundle], capture_output=True)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, b"", b""))

        info = os.path.join(bundle, "Contents", "Info.plist")
        self.check_xml(info)
        with open(info, "rb") as f:
            self.assertEqual(plistlib.load(f), {
                "CFBundleIdentifier": "app.lumarel.keyhelper",
                "CFBundleName": "Lumarel Keyboard Helper",
                "CFBundleDisplayName": "Lumarel Keyboard Helper",
                "CFBundleExecutable": "lumarel-keyhelper",
                "CFBundlePackageType": "APPL",
                "CFBundleShortVersionString": "7",
                "CFBundleVersion": "7",
                "LSUIElement": True,
                "LSMinimumSystemVersion": "11.0",
            })
        copy = os.path.join(bundle, "Contents", "MacOS", "lumarel-keyhelper")
        with open(copy, "rb") as a, open(KEYHELPER, "rb") as b:
            self.assertTrue(a.read() == b.read(), "the executable is copied byte for byte")
        self.assertEqual(stat.S_IMODE(os.stat(copy).st_mode), stat.S_IMODE(os.stat(KEYHELPER).st_mode))
        self.assertEqual(sorted(oracle_files(bundle)), [b"Contents/Info.plist", b"Contents/MacOS/lumarel-keyhelper"])

    def test_launchd_job(self):
        text = probe("job-plist").stdout
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        path = os.path.join(tmp, "job.plist")
        with open(path, "w") as f:
            f.write(text)
        self.check_xml(path)
        self.assertEqual(plistlib.loads(text.encode()), {
            "Label": "app.lumarel.keyhelper",
            "ProgramArguments": [
                "/Library/PrivilegedHelperTools/Lumarel Keyboard Helper.app/Contents/MacOS/lumarel-keyhelper",
                "--keyhelper"],
            "RunAtLoad": True,
            "KeepAlive": True,
            "ProcessType": "Interactive",
            "ThrottleInterval": 1,
            "StandardErrorPath": "/var/log/app.lumarel.keyhelper.log",
        })


if __name__ == "__main__":
    unittest.main()
