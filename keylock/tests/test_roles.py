"""The helper's command-line roles against the real executables, as root and as an unprivileged
user (through setpriv). Roles that change the system's folders run in the test-only probe, which
moves those folders under a temporary root and runs the stand-in programs."""
import hashlib
import json
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("LUMAREL_BUILD_DIR", "build/test")
SOURCE = os.environ.get("LUMAREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
KEYHELPER = os.path.join(BUILD, "helper", "lumarel-keyhelper")
PROBE = os.path.join(BUILD, "keylock", "keylock_helper_probe")
STANDINS = os.path.join(SOURCE, "keylock", "tests", "standins")

NOBODY = 65534
AS_USER = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
PREFIX = "lumarel keyhelper: "
MUST_BE_ROOT = PREFIX + "must run as root\n"
LABEL = "app.lumarel.keyhelper"


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


# The checkout may lie under a folder the unprivileged user cannot enter (a private clone), so
# what that user runs is a copy in a folder of its own that everyone may read.
_user_copies = {}
_user_folder = None


def user_copy(program):
    global _user_folder
    if program not in _user_copies:
        if _user_folder is None:
            _user_folder = tempfile.mkdtemp(prefix="lumarel-roles-")
            os.chmod(_user_folder, 0o755)
        copy = os.path.join(_user_folder, os.path.basename(program))
        shutil.copy2(program, copy)
        os.chmod(copy, 0o755)
        _user_copies[program] = copy
    return _user_copies[program]


def tearDownModule():
    if _user_folder is not None:
        shutil.rmtree(_user_folder, ignore_errors=True)


def run(program, args, as_user=False, env=None):
    command = AS_USER + [user_copy(program)] + args if as_user else [program] + args
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
    return done.returncode, done.stdout, done.stderr


class Scratch(unittest.TestCase):
    """A temporary folder that the unprivileged user may write into."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        os.chmod(self.tmp, 0o777)
        self.addCleanup(shutil.rmtree, self.tmp)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)


@unittest.skipUnless(os.geteuid() == 0, "runs the roles both as root and as another user")
class RoleTable(Scratch):
    def check(self, args, code, err, as_user):
        got = run(KEYHELPER, args, as_user)
        self.assertEqual(got, (code, "", err), f"{args} as {'user' if as_user else 'root'}")

    def test_no_role(self):
        hint = "Try 'lumarel-keyhelper --help' for the roles.\n"
        self.check([], 2, "lumarel-keyhelper: no role given\n" + hint, False)
        for args in (["--keyhelper "], ["--keyhelper-installx"], ["--KEYHELPER"], ["keyhelper"],
                     ["", "--keyhelper"], ["-keyhelper-uninstall"], ["--help-me"]):
            for as_user in (False, True):
                self.check(args, 2, f"lumarel-keyhelper: unknown role '{args[0]}'\n" + hint, as_user)

    def test_help_lists_every_role(self):
        for args in (["--help"], ["-h"], ["--help", "--keyhelper"]):
            code, out, err = run(KEYHELPER, args, True)
            self.assertEqual((code, err), (0, ""), args)
            self.assertTrue(out.startswith("Usage: lumarel-keyhelper ROLE [ARGUMENTS]\n"), out)
            roles = [line.split()[0] for line in out.splitlines() if line.startswith("  --keyhelper")]
            self.assertEqual(roles, ["--keyhelper", "--keyhelper-install", "--keyhelper-uninstall",
                                     "--keyhelper-write-bundle", "--keyhelper-check-access",
                                     "--keyhelper-request-access"], out)
            self.assertIn("  --keyhelper-install <staged bundle> <digest>", out)
            self.assertIn("  --version ", out)

    def test_version(self):
        with open(os.path.join(SOURCE, "app", "config", "lumarel.conf.json"), encoding="utf-8") as f:
            version = json.load(f)["version"]
        for args in (["--version"], ["--version", "--keyhelper"]):
            for as_user in (False, True):
                self.assertEqual(run(KEYHELPER, args, as_user), (0, f"Lumarel Keyboard Helper {version}\n", ""),
                                 args)

    def test_too_few_arguments(self):
        install_usage = PREFIX + "usage: --keyhelper-install <staged bundle> <digest>\n"
        for args, err in ((["--keyhelper-install"], install_usage),
                          (["--keyhelper-install", self.path("only")], install_usage),
                          (["--keyhelper-write-bundle"], PREFIX + "usage: --keyhelper-write-bundle <bundle path>\n"),
                          (["--keyhelper-check-access"], "")):
            for as_user in (False, True):
                self.check(args, 1, err, as_user)

    def test_roles_for_root_only(self):
        for args in (["--keyhelper"], ["--keyhelper-uninstall"], ["--keyhelper-uninstall", "ignored"],
                     ["--keyhelper-install", self.path("staged"), "00"]):
            self.check(args, 1, MUST_BE_ROOT, True)

    def test_check_access_replaces_the_answer_file(self):
        for as_user in (False, True):
            answer = self.path(f"answer-{as_user}.txt")
            with open(answer, "w") as f:
                f.write("an older and much longer answer")
            os.chmod(answer, 0o666)
            self.check(["--keyhelper-check-access", answer, "ignored"], 0, "", as_user)
            with open(answer) as f:
                self.assertIn(f.read(), ("granted", "denied", "unknown"))
            self.check(["--keyhelper-check-access", self.path("missing", "answer.txt")], 1, "", as_user)

    def test_request_access_waits_and_says_nothing(self):
        self.check(["--keyhelper-request-access"], 0, "", True)

    def test_write_bundle_as_a_user(self):
        bundle = self.path("Lumarel Keyboard Helper.app")
        self.check(["--keyhelper-write-bundle", bundle], 0, "", True)
        self.assertEqual(os.stat(os.path.join(bundle, "Contents", "Info.plist")).st_uid, NOBODY)
        # Writing again over its own bundle is fine; over anything else it is refused.
        self.check(["--keyhelper-write-bundle", bundle], 0, "", True)
        keep = self.path("documents")
        os.mkdir(keep)
        with open(os.path.join(keep, "precious.txt"), "w") as f:
            f.write("keep me")
        self.check(["--keyhelper-write-bundle", keep], 1,
                   PREFIX + f"refusing to replace {keep}: it is not a helper bundle\n", False)
        self.assertEqual(os.listdir(keep), ["precious.txt"])


class HelperExecutable(unittest.TestCase):
    def test_holds_the_helper_side_only(self):
        symbols = subprocess.run(["nm", "-C", "--defined-only", KEYHELPER], capture_output=True, text=True,
                                 check=True).stdout
        for present in ("keylock::helper_main()", "keylock::mac_helper::run_daemon()",
                        "keylock::mac_helper::install(", "keylock::mac_helper::write_bundle("):
            self.assertIn(present, symbols)
        # Neither the application's half of installation, nor the client, nor the lock engine.
        for absent in ("keylock::mac_helper::install_from_app(", "keylock::mac_helper::run_as_admin(",
                       "keylock::mac_helper::status_with(", "keylock::engage("):
            self.assertNotIn(absent, symbols)


@unittest.skipUnless(os.geteuid() == 0, "the install and uninstall roles need root")
class RootRoles(Scratch):
    """The install and uninstall roles with the system's folders under a temporary root."""

    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        for folder in ("tmp", "Library/LaunchDaemons", "var/run", "var/log"):
            os.makedirs(os.path.join(self.root, folder))
        self.log = self.path("calls.jsonl")
        self.env = dict(os.environ, LUMAREL_TEST_ROOT=self.root, LUMAREL_TEST_STANDINS=STANDINS,
                        LUMAREL_STANDIN_LOG=self.log)
        self.tools = os.path.join(self.root, "Library", "PrivilegedHelperTools")
        self.bundle = os.path.join(self.tools, "Lumarel Keyboard Helper.app")
        self.job = os.path.join(self.root, "Library", "LaunchDaemons", LABEL + ".plist")

    def probe(self, args, as_user=False):
        return run(PROBE, args, as_user, self.env)

    def calls(self, program):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [e["args"] for e in map(json.loads, f) if e["program"] == program]

    def stage(self, note=b"v1"):
        staged = self.path("stage", "Lumarel Keyboard Helper.app")
        self.assertEqual(self.probe(["--keyhelper-write-bundle", staged]), (0, "", ""))
        with open(os.path.join(staged, "Contents", "note"), "wb") as f:
            f.write(note)
        subprocess.run([os.path.join(STANDINS, "codesign"), "--force", "--sign", "-", "--identifier", LABEL, staged],
                       check=True, env=self.env)
        digest = self.probe(["digest", staged])[1].strip()
        self.assertEqual(len(digest), 64)
        return staged, digest

    def test_install_then_uninstall(self):
        staged, digest = self.stage()
        self.assertEqual(self.probe(["--keyhelper-install", staged, digest.upper(), "ignored"]), (0, "", ""))
        self.assertTrue(os.path.isfile(os.path.join(self.bundle, "Contents", "note")))
        self.assertEqual(stat.S_IMODE(os.stat(self.job).st_mode), 0o644)
        self.assertEqual(self.calls("launchctl"), [["bootout", "system/" + LABEL], ["bootstrap", "system", self.job]])

        older = os.path.join(self.tools, LABEL)
        with open(older, "w") as f:
            f.write("old")
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(os.path.join(self.root, "var", "run", LABEL + ".sock"))
        sock.close()
        self.assertEqual(self.probe(["--keyhelper-uninstall"]), (0, "", ""))
        self.assertEqual(os.listdir(self.tools), [])
        self.assertEqual(os.listdir(os.path.dirname(self.job)), [])
        self.assertEqual(os.listdir(os.path.join(self.root, "var", "run")), [])
        self.assertEqual(self.calls("launchctl")[-1], ["bootout", "system/" + LABEL])

    def test_install_refuses_a_changed_bundle(self):
        staged, digest = self.stage()
        with open(os.path.join(staged, "Contents", "note"), "wb") as f:
            f.write(b"v2")
        self.assertEqual(self.probe(["--keyhelper-install", staged, digest]),
                         (1, "", PREFIX + "the staged helper doesn't match what the app built; nothing was installed\n"))
        self.assertFalse(os.path.exists(self.tools + "/.lumarel-keyhelper-build"))
        self.assertFalse(os.path.exists(self.bundle))
        self.assertEqual(self.calls("launchctl"), [])

    def test_uninstall_without_a_helper_says_nothing(self):
        self.assertEqual(self.probe(["--keyhelper-uninstall"]), (0, "", ""))
        self.assertEqual(self.calls("launchctl"), [["bootout", "system/" + LABEL]])

    def test_uninstall_stops_at_the_first_failed_removal(self):
        os.makedirs(os.path.join(self.job, "in-the-way"))
        os.makedirs(self.tools)
        older = os.path.join(self.tools, LABEL)
        with open(older, "w") as f:
            f.write("old")
        self.assertEqual(self.probe(["--keyhelper-uninstall"]), (1, "", PREFIX + f"remove {self.job}: Is a directory\n"))
        self.assertTrue(os.path.exists(older))

    def status(self):
        """The daemon's answer to a status request, once its socket accepts connections."""
        path = os.path.join(self.root, "var", "run", LABEL + ".sock")
        deadline = time.monotonic() + 60
        while True:
            try:
                with socket.socket(socket.AF_UNIX) as sock:
                    sock.settimeout(30)
                    sock.connect(path)
                    sock.sendall(b'{"cmd":"status"}\n')
                    return json.loads(sock.makefile().readline())
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def test_daemon_role_serves_the_socket(self):
        daemon = subprocess.Popen([PROBE, "--keyhelper"], env=self.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        try:
            reply = self.status()
        finally:
            daemon.terminate()
            out, err = daemon.communicate(timeout=60)
        self.assertEqual((reply["ok"], reply["version"]), (True, 7))
        self.assertEqual(out, "")
        self.assertTrue(err.startswith(PREFIX.rstrip(": ")), err)

    def test_installed_job_runs_the_daemon_until_uninstalled(self):
        # The stand-in launchctl starts the job's program from the job file, as launchd would.
        pidfile = self.path("daemon.pid")
        self.env["LUMAREL_LAUNCHCTL_PIDFILE"] = pidfile
        staged, digest = self.stage()
        self.assertEqual(self.probe(["--keyhelper-install", staged, digest]), (0, "", ""))
        with open(pidfile) as f:
            pid = int(f.read())
        try:
            self.assertEqual(os.readlink(f"/proc/{pid}/exe"),
                             os.path.join(self.bundle, "Contents", "MacOS", "lumarel-keyhelper"))
            self.assertEqual(self.status()["version"], 7)
            self.assertEqual(self.probe(["--keyhelper-uninstall"]), (0, "", ""))
            deadline = time.monotonic() + 60
            while running(pid):
                self.assertLess(time.monotonic(), deadline, "bootout stops the daemon")
                time.sleep(0.05)
        finally:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        self.assertFalse(os.path.exists(self.bundle))
        log = os.path.join(self.root, "var", "log", LABEL + ".log")
        with open(log) as f:
            self.assertIn("lumarel keyhelper", f.read())

    def test_root_roles_refuse_a_user_before_doing_anything(self):
        for args in (["--keyhelper-uninstall"], ["--keyhelper-install", self.path("x"), "00"]):
            self.assertEqual(self.probe(args, as_user=True), (1, "", MUST_BE_ROOT))
        self.assertEqual(self.calls("launchctl"), [])


if __name__ == "__main__":
    unittest.main()
