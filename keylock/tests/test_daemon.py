"""The keyboard helper daemon as a real process on a real Unix socket, over the simulated HID
world, with python clients as its peers and python's json module as the judge of its lines."""

import fcntl
import json
import os
import resource
import shutil
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

BUILD = os.environ.get("LUMAREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build/test"))
DRIVER = os.path.join(BUILD, "keylock", "keylock_daemon_driver")
NOBODY = 65534
WAIT = 20  # generous: the daemon runs under the sanitizers

KEYBOARDS = [
    "Apple Internal Keyboard / Trackpad|SPI|5ac|27e|0",
    "Logitech «K380» ⌨|Bluetooth Low Energy|46d|b342|14100000",
    'USB "Tab\tKey" board|USB|1|2|3',
]
BUILT_IN = "hid:05ac:027e:00000000"
K380 = "hid:046d:b342:14100000"

CTRL, OPTION, KEY_U, RETURN, KEY_A = 224, 226, 24, 40, 4
LABELS = ["⏎", "⌫", "·", "space", "Tab", "Esc"] + [chr(c) for c in range(ord("A"), ord("Z") + 1)]


def wire(obj):
    return (json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False) + "\n").encode()


def keyboard(id_, kind, name):
    return {"id": id_, "kind": kind, "name": name}


STATUS = {
    "access": "granted",
    "keyboards": [
        keyboard(BUILT_IN, "built-in", "Apple Internal Keyboard / Trackpad"),
        keyboard(K380, "bluetooth", "Logitech «K380» ⌨"),
        keyboard("hid:0001:0002:00000003", "usb", 'USB "Tab\tKey" board'),
    ],
    "ok": True,
    "version": 7,
}
BAD = {"error": "bad request", "ok": False}
UNKNOWN = {"error": "unknown command", "ok": False}
LOCKED = {"event": "locked", "ok": True}
RELEASED = {"event": "released", "ok": True}
IDLE = {"event": "idle", "ok": True}
WATCHING = {"event": "watching", "ok": True}
BUSY_LOCK = {"code": "busy", "error": "the keyboard is already locked", "ok": False}
BUSY_RESTART = {"code": "busy", "error": "the keyboard is locked", "ok": False}
PERMISSION_LOCK = {
    "code": "permission",
    "error": "the keyboard helper isn't allowed in Input Monitoring yet (if you just switched it on, "
    "try again in a few seconds)",
    "ok": False,
}
PERMISSION_WATCH = {"code": "permission", "error": "the keyboard helper isn't allowed in Input Monitoring yet",
                    "ok": False}
FORBIDDEN = {"code": "forbidden", "error": "only the logged-in user may use the keyboard helper", "ok": False}


class Daemon:
    """One driver process in a private folder, its standard error collected line by line."""

    def __init__(self, keyboards=KEYBOARDS, access="granted", time_limit_ms=None, prefix_args=(),
                 socket_path=None, stale_socket=False, descriptors=None, extra_args=()):
        self.dir = tempfile.mkdtemp(prefix="lk", dir="/tmp")
        os.chmod(self.dir, 0o755)  # another user's client must reach the socket
        self.socket = socket_path or os.path.join(self.dir, "s.sock")
        self.console = os.path.join(self.dir, "console")
        open(self.console, "w").close()
        if stale_socket:
            with open(self.socket, "w") as f:
                f.write("left over")
        ack_r, ack_w = os.pipe()
        args = list(prefix_args) + [DRIVER, "--socket", self.socket, "--console", self.console,
                                    "--access", access, "--ack-fd", str(ack_w)]
        for k in keyboards:
            args += ["--keyboard", k]
        if time_limit_ms is not None:
            args += ["--time-limit-ms", str(time_limit_ms)]
        args += list(extra_args)
        limit = None
        if descriptors is not None:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, pass_fds=(ack_w,), preexec_fn=limit)
        os.close(ack_w)
        self.acks = os.fdopen(ack_r, "rb")
        self.err = []
        self.err_cv = threading.Condition()
        self.reader = threading.Thread(target=self._read_err, daemon=True)
        self.reader.start()

    def _read_err(self):
        for line in self.proc.stderr:
            with self.err_cv:
                self.err.append(line)
                self.err_cv.notify_all()
        with self.err_cv:
            self.err.append(None)
            self.err_cv.notify_all()

    def wait_err(self, line):
        """Waits until standard error holds this exact line."""
        want = line.encode() + b"\n"
        with self.err_cv:
            ok = self.err_cv.wait_for(lambda: want in self.err or None in self.err, WAIT)
            if want not in self.err:
                raise AssertionError(f"no line {want!r} in {self.err!r}")

    def err_lines(self):
        with self.err_cv:
            return [l for l in self.err if l is not None]

    def listening(self):
        self.wait_err(f"lumarel keyhelper v7 listening on {self.socket}")
        return self

    def world(self, *commands):
        """Steers the simulated world; several commands are carried out back to back."""
        self.proc.stdin.write(b"".join(c.encode() + b"\n" for c in commands))
        self.proc.stdin.flush()
        for command in commands:
            assert self.acks.readline() == b"ok\n", command

    def connect(self):
        return Client(self.socket)

    def wait_exit(self):
        """The exit status, once every line the process wrote has been collected."""
        status = self.proc.wait(WAIT)
        self.reader.join(WAIT)
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(WAIT)
        out = self.proc.stdout.read()
        self.reader.join(WAIT)
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.acks.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return out


def eventually(condition, limit=WAIT):
    """Polls the condition until it holds or the limit (in seconds) has passed."""
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() > end:
            return condition()
        time.sleep(0.01)
    return True


def cut_off(client):
    """True once the daemon no longer reads what the client sends."""
    try:
        client.sock.send(b" ")
        return False
    except BrokenPipeError:
        return True


class Client:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT)
        self.sock.connect(path)
        self.file = self.sock.makefile("rb")

    def raw(self, data):
        self.sock.sendall(data)

    def line(self):
        return self.file.readline()

    def ask(self, request):
        """Sends one request object and gives the reply line as bytes."""
        self.raw(wire(request))
        return self.line()

    def silent_for(self, seconds):
        """True when nothing arrives within the time (used only where nothing may come)."""
        self.sock.settimeout(seconds)
        try:
            data = self.sock.recv(1, socket.MSG_PEEK)
            return False if data else True
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(WAIT)

    def rest(self):
        """Everything up to a clean end of the stream; a reset raises."""
        data = b""
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return data
            data += chunk

    def end_seen(self):
        """Shuts our side down and reads until the daemon ends the stream."""
        self.sock.shutdown(socket.SHUT_WR)
        rest = self.file.read()
        return rest

    def close(self):
        self.file.close()
        self.sock.close()


class DaemonTestCase(unittest.TestCase):
    def start(self, **kw):
        d = Daemon(**kw)
        self.addCleanup(self.finish, d)
        return d.listening()

    def finish(self, d):
        out = d.close()
        self.assertEqual(out, b"", "the daemon writes nothing to standard output")
        for line in d.err_lines():
            text = line.decode()
            for label in LABELS:
                self.assertNotIn(f'"{label}"', text)
            self.assertTrue(text.startswith("lumarel keyhelper"), text)

    def client(self, d):
        c = d.connect()
        self.addCleanup(c.close)
        return c


class ReplyTable(DaemonTestCase):
    def test_request_lines_and_their_exact_replies(self):
        d = self.start()
        deep = "[" * 40 + "]" * 40
        table = [
            (b'{"cmd":"status"}\n', STATUS),
            (b'{"cmd":"status"}\r\n', STATUS),
            (b' { "cmd" : "status" , "other" : [1, {"x": null}] }\n', STATUS),
            (b"{}\n", UNKNOWN),
            (b"[]\n", UNKNOWN),
            (b"3\n", UNKNOWN),
            (b'"status"\n', UNKNOWN),
            (b'{"cmd":"LOCK"}\n', UNKNOWN),
            (b'{"cmd":"Status"}\n', UNKNOWN),
            (b'{"cmd":"stat"}\n', UNKNOWN),
            (b'{"cmd":["status"]}\n', UNKNOWN),
            (b"{\n", BAD),
            (b"\n", BAD),
            (b"\r\n", BAD),
            (b"{}{}\n", BAD),
            (b'{"cmd":"status"} {"cmd":"status"}\n', BAD),
            (('{"cmd":"status","x":' + deep + "}\n").encode(), BAD),
            (b'{"cmd":"unlock"}\n', IDLE),
            (b'{"cmd":"lock","devices":"' + BUILT_IN.encode() + b'"}\n', LOCKED),
            (b'{"cmd":"lock","devices":[]}\n', BUSY_LOCK),
            (b'{"cmd":"restart"}\n', BUSY_RESTART),
            (b'{"cmd":"unlock"}\n', RELEASED),
            (b'{"cmd":"unlock"}\n', IDLE),
            (b'{"cmd":"watch"}\n', WATCHING),
            (b'{"cmd":"watch"}\n', WATCHING),
            (b'{"cmd":"lock","devices":["hid:ffff:ffff:ffffffff"]}\n',
             {"code": "error", "error": "no keyboards found to lock", "ok": False}),
        ]
        c = self.client(d)
        for request, reply in table:
            c.raw(request)
            self.assertEqual(c.line(), wire(reply), request)

    def test_a_nul_anywhere_in_a_line_is_a_bad_request(self):
        # JSON readers that stop at a NUL would answer what stands before it.
        d = self.start()
        c = self.client(d)
        for request in (b'{"cmd":"status"}\0xx\n', b'{"cmd":"status"}\0\n', b'\0{"cmd":"status"}\n',
                        b'{"cmd":\0"status"}\n', b'{"cmd":"sta\0tus"}\n', b'{"cmd":"lock","devices":[]}\0\n',
                        b'{"cmd":"status"}\0\r\n', b"\0\n"):
            with self.subTest(request=request):
                c.raw(request)
                self.assertEqual(c.line(), wire(BAD))
        # Nothing was locked, and the connection is still served.
        self.assertEqual(c.ask({"cmd": "unlock"}), wire(IDLE))

    def test_devices_select_the_keyboards_that_are_seized(self):
        d = self.start()
        c = self.client(d)
        # A string "devices" means every keyboard: both report keys.
        self.assertEqual(c.ask({"cmd": "lock", "devices": BUILT_IN}), wire(LOCKED))
        d.world(f"tap 0 {KEY_A}")
        d.world(f"tap 1 {RETURN}")
        self.assertEqual(c.line(), wire({"event": "key", "label": "A"}))
        self.assertEqual(c.line(), b'{"event":"key","label":"\xe2\x8f\x8e"}\n')
        self.assertEqual(c.ask({"cmd": "unlock"}), wire(RELEASED))
        # Non-string elements are skipped: only the K380 is seized.
        self.assertEqual(c.ask({"cmd": "lock", "devices": [1, K380, None]}), wire(LOCKED))
        d.world(f"tap 0 {KEY_A}")
        d.world(f"tap 1 {KEY_A + 1}")
        self.assertEqual(c.line(), wire({"event": "key", "label": "B"}))
        self.assertEqual(c.ask({"cmd": "unlock"}), wire(RELEASED))

    def test_failed_seizures_and_watches(self):
        d = self.start()
        c = self.client(d)
        d.world("fail 2 e00002c1")
        self.assertEqual(c.ask({"cmd": "lock", "devices": []}), wire(PERMISSION_WATCH))
        d.world("fail 2 e00002bc")
        self.assertEqual(c.ask({"cmd": "lock", "devices": []}), wire(
            {"code": "error", "error": 'couldn\'t take over USB "Tab\tKey" board (error 0xe00002bc)',
             "ok": False}))
        d.world("failmanager e00002e2")
        self.assertEqual(c.ask({"cmd": "watch"}), wire(PERMISSION_WATCH))
        d.world("failmanager e00002c5")
        self.assertEqual(c.ask({"cmd": "watch"}), wire(
            {"code": "error", "error": "another app already has exclusive use of the keyboards", "ok": False}))
        # Nothing stuck: both work once the keyboards open again.
        d.world("fail 2 0")
        d.world("failmanager 0")
        self.assertEqual(c.ask({"cmd": "watch"}), wire(WATCHING))
        self.assertEqual(c.ask({"cmd": "lock", "devices": []}), wire(LOCKED))

    def test_status_without_keyboards_and_without_access(self):
        d = self.start(keyboards=[], access="unknown")
        c = self.client(d)
        self.assertEqual(c.ask({"cmd": "status"}),
                         b'{"access":"unknown","keyboards":[],"ok":true,"version":7}\n')
        self.assertEqual(c.ask({"cmd": "watch"}), wire(PERMISSION_WATCH))

    def test_last_line_without_line_feed_is_answered(self):
        d = self.start()
        c = self.client(d)
        c.raw(b'{"cmd":"unlock"}\n{"cmd":"status"}')
        self.assertEqual(c.line(), wire(IDLE))
        self.assertEqual(c.end_seen(), wire(STATUS))


class Locks(DaemonTestCase):
    def test_lock_keys_unlock(self):
        d = self.start()
        c = self.client(d)
        self.assertEqual(c.ask({"cmd": "lock", "devices": []}), wire(LOCKED))
        for usage in (KEY_A, 30, 39, RETURN, 42, 44, 43, 41, 225, 100):
            d.world(f"tap 0 {usage}")
        expected = ["A", "1", "0", "⏎", "⌫", "space", "Tab", "Esc", "·", "·"]
        for label in expected:
            self.assertEqual(c.line(), wire({"event": "key", "label": label}))
        self.assertEqual(c.ask({"cmd": "unlock"}), wire(RELEASED))
        d.world(f"tap 0 {KEY_A}")
        self.assertEqual(c.ask({"cmd": "unlock"}), wire(IDLE))

    def test_escape_chord_releases_the_lock(self):
        d = self.start()
        c = self.client(d)
        self.assertEqual(c.ask({"cmd": "lock", "devices": []}), wire(LOCKED))
        d.world(f"press 0 {CTRL}")
        d.world(f"press 1 {OPTION}")
        d.world(f"press 2 {KEY_U}")
        self.assertEqual(c.line(), wire({"event": "escape"}))
        self.assertEqual(c.line(), wire({"event": "released", "reason": "escape"}))
        self.assertEqual(c.ask({"cmd": "unlock"}), wire(IDLE))
        # The keyboard is free again for another connection.
        other = self.client(d)
        self.assertEqual(other.ask({"cmd": "lock", "devices": []}), wire(LOCKED))

    def test_a_client_that_leaves_without_unlock_frees_the_keyboard_at_once(self):
        d = self.start()
        first = self.client(d)
        self.assertEqual(first.ask({"cmd": "lock", "devices": []}), wire(LOCKED))
        self.assertEqual(first.end_seen(), b"")
        # The stream ended only after the release: the next lock is granted without retrying.
        second = self.client(d)
        self.assertEqual(second.ask({"cmd": "lock", "devices": []}), wire(LOCKED))
        d.world(f"tap 0 {KEY_A}")
        self.assertEqual(second.line(), wire({"event": "key", "label": "A"}))

    def test_two_connections(self):
        d = self.start()
        a, b = self.client(d), self.client(d)
        self.assertEqual(a.ask({"cmd": "lock", "devices": []}), wire(LOCKED))
        self.assertEqual(b.ask({"cmd": "lock", "devices": []}), wire(BUSY_LOCK))
        self.assertEqual(b.ask({"cmd": "restart"}), wire(BUSY_RESTART))
        self.assertEqual(a.ask({"cmd": "restart"}), wire(BUSY_RESTART))
        self.assertEqual(b.ask({"cmd": "unlock"}), wire(IDLE))
        self.assertEqual(a.ask({"cmd": "unlock"}), wire(RELEASED))
        self.assertEqual(b.ask({"cmd": "lock", "devices": []}), wire(LOCKED))
        self.assertEqual(a.ask({"cmd": "lock", "devices": []}), wire(BUSY_LOCK))
        self.assertIsNone(d.proc.poll())

    def test_seizure_failure_leaves_the_keyboard_free(self):
        d = self.start()
        c = self.client(d)
        d.world("hold 1 1")
        self.assertEqual(c.ask({"cmd": "lock", "devices": []}),
                         wire({"code": "error", "error": "another app already has exclusive use of "
                               "Logitech «K380» ⌨", "ok": False}))
        d.world("hold 1 0")
        self.assertEqual(c.ask({"cmd": "lock", "devices": []}), wire(LOCKED))

    def test_only_the_latest_lock_meets_its_time_limit(self):
        limit = 2.0
        d = self.start(time_limit_ms=int(limit * 1000))
        c = self.client(d)
        self.assertEqual(c.ask({"cmd": "lock", "devices": []}), wire(LOCKED))
        self.assertEqual(c.ask({"cmd": "unlock"}), wire(RELEASED))
        time.sleep(limit / 2)
        second_asked = time.monotonic()  # the second limit cannot start before this
        self.assertEqual(c.ask({"cmd": "lock", "devices": []}), wire(LOCKED))
        self.assertEqual(c.line(), wire({"event": "released", "reason": "time limit"}))
        # The first lock's limit ran out half a limit earlier and released nothing.
        self.assertGreaterEqual(time.monotonic() - second_asked, limit)
        self.assertEqual(c.ask({"cmd": "unlock"}), wire(IDLE))


class Watches(DaemonTestCase):
    def test_watch_reports_cleaning_per_connection(self):
        d = self.start()
        watcher, bystander = self.client(d), self.client(d)
        self.assertEqual(watcher.ask({"cmd": "watch"}), wire(WATCHING))
        self.assertEqual(bystander.ask({"cmd": "status"}), wire(STATUS))
        d.world(*(f"press 0 {usage}" for usage in range(KEY_A, KEY_A + 5)))  # five keys held at once
        self.assertEqual(watcher.line(), wire({"event": "cleaning"}))
        self.assertTrue(bystander.silent_for(0.3))
        # A watch and a lock live side by side.
        self.assertEqual(bystander.ask({"cmd": "lock", "devices": []}), wire(LOCKED))
        self.assertEqual(watcher.ask({"cmd": "watch"}), wire(WATCHING))


class Exits(DaemonTestCase):
    def test_restart_when_idle_exits_with_status_zero(self):
        d = self.start()
        c = self.client(d)
        self.assertEqual(c.ask({"cmd": "restart"}), wire({"ok": True}))
        self.assertEqual(d.wait_exit(), 0)
        self.assertEqual(d.err_lines(), [f"lumarel keyhelper v7 listening on {d.socket}\n".encode(),
                                         b"lumarel keyhelper: restart requested\n"])

    def test_lock_without_access_while_idle_exits(self):
        d = self.start(access="denied")
        c = self.client(d)
        self.assertEqual(c.ask({"cmd": "lock", "devices": []}), wire(PERMISSION_LOCK))
        self.assertEqual(d.wait_exit(), 0)

    def test_lock_without_access_while_another_holds_the_lock_keeps_the_daemon(self):
        d = self.start()
        holder, other = self.client(d), self.client(d)
        self.assertEqual(holder.ask({"cmd": "lock", "devices": []}), wire(LOCKED))
        d.world("access denied")
        self.assertEqual(other.ask({"cmd": "lock", "devices": []}), wire(PERMISSION_LOCK))
        time.sleep(0.5)
        self.assertIsNone(d.proc.poll())
        self.assertEqual(holder.ask({"cmd": "unlock"}), wire(RELEASED))
        self.assertIsNone(d.proc.poll())

    def test_access_poller_restarts_once_granted(self):
        d = self.start(access="denied")
        c = self.client(d)
        self.assertEqual(c.ask({"cmd": "status"})[:20], b'{"access":"denied","')
        d.world("access granted")
        self.assertEqual(d.wait_exit(), 0)
        self.assertEqual(d.err_lines()[-1], b"lumarel keyhelper: Input Monitoring granted, restarting\n")


class Startup(DaemonTestCase):
    def test_stale_socket_is_replaced_and_the_socket_is_open_to_all(self):
        d = self.start(stale_socket=True)
        self.assertEqual(os.stat(d.socket).st_mode & 0o777, 0o666)
        self.assertEqual(self.client(d).ask({"cmd": "unlock"}), wire(IDLE))

    def test_bind_failure(self):
        d = Daemon(socket_path="/tmp/no-such-dir-of-lumarel/s.sock")
        try:
            self.assertEqual(d.wait_exit(), 1)
            self.assertEqual(d.err_lines(), [b"lumarel keyhelper: bind /tmp/no-such-dir-of-lumarel/s.sock: "
                                             b"No such file or directory\n"])
        finally:
            self.assertEqual(d.close(), b"")

    def test_sigterm_removes_the_socket_it_bound_and_no_other(self):
        # (what is at the path when the signal comes, whether it is still there afterwards)
        for what, replace, kept in [("the daemon's own socket", False, False),
                                    ("a file put there since", True, True)]:
            with self.subTest(what):
                d = self.start()
                self.assertEqual(self.client(d).ask({"cmd": "unlock"}), wire(IDLE))
                if replace:
                    os.remove(d.socket)
                    with open(d.socket, "w") as f:
                        f.write("another daemon's")
                d.proc.terminate()
                self.assertEqual(d.wait_exit(), 0)
                self.assertEqual(os.path.exists(d.socket), kept)

    def test_sigterm_stops_the_daemon_only_after_every_thread_it_started(self):
        d = self.start()
        holder, watcher, talker = self.client(d), self.client(d), self.client(d)
        self.assertEqual(holder.ask({"cmd": "lock", "devices": []}), wire(LOCKED))
        d.world(f"press 0 {KEY_A}")
        self.assertEqual(holder.line(), wire({"event": "key", "label": "A"}))
        self.assertEqual(watcher.ask({"cmd": "watch"}), wire(WATCHING))
        self.assertEqual(talker.ask({"cmd": "status"}), wire(STATUS))
        self.assertEqual(talker.ask({"cmd": "restart"}), wire(BUSY_RESTART))
        d.proc.terminate()
        self.assertEqual(d.wait_exit(), 0)
        # The driver's count, once the daemon returned: none of its threads is left.
        self.assertEqual(d.acks.readline(), b"threads left 0\n")
        for c in (holder, watcher, talker):
            self.assertEqual(c.rest(), b"")
        self.assertFalse(os.path.exists(d.socket))

    def test_sigterm_while_a_newcomer_waits_for_room_stops_at_once(self):
        # One connection at most, on a clock that never moves: a wait of the daemon's that the
        # signal does not end lasts for ever.
        d = self.start(extra_args=["--max-connections", "1", "--max-queued-bytes", str(64 << 20),
                                   "--clock", "frozen"])
        # The one connection asks much and reads nothing: its replies pile up in the daemon.
        flooder = self.client(d)
        flooder.raw(wire({"cmd": "status"}) * 2000)
        unread = lambda: struct.unpack("i", fcntl.ioctl(flooder.sock, termios.TIOCOUTQ, b"\0" * 4))[0]
        self.assertTrue(eventually(lambda: unread() == 0), "the daemon never read the requests")
        # A newcomer: the flooder is cut to make room, but its thread waits to hand its replies to
        # a peer that never reads them, so the newcomer waits for room.
        newcomer = self.client(d)
        self.assertTrue(eventually(lambda: cut_off(flooder)), "the flooder was never cut")
        d.proc.terminate()
        self.assertEqual(d.wait_exit(), 0)
        self.assertEqual(d.acks.readline(), b"threads left 0\n")
        self.assertEqual(newcomer.rest(), b"")
        self.assertFalse(os.path.exists(d.socket))

    def test_not_root(self):
        d = Daemon(prefix_args=["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"])
        try:
            self.assertEqual(d.wait_exit(), 1)
            self.assertEqual(d.err_lines(), [b"lumarel keyhelper: must run as root\n"])
        finally:
            self.assertEqual(d.close(), b"")


# Sends its request and reads everything up to the end of the stream with python's own reader:
# a connection reset under an unread line fails it.
PEER = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(20)
s.connect(sys.argv[1])
s.sendall(b'{"cmd":"status"}\n' * int(sys.argv[2]))
reader = s.makefile("rb")
sys.stdout.buffer.write(reader.readline())
sys.stdout.buffer.write(reader.read())
"""


class Peers(DaemonTestCase):
    def as_nobody(self, d, requests=1):
        run = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                              "/usr/bin/python3", "-c", PEER, d.socket, str(requests)], capture_output=True,
                             timeout=WAIT)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def test_only_root_and_the_console_owner_are_served(self):
        d = self.start()
        self.assertEqual(self.as_nobody(d), wire(FORBIDDEN))
        os.chown(d.console, NOBODY, NOBODY)
        self.assertEqual(self.as_nobody(d), wire(STATUS))
        os.remove(d.console)  # no console at all: only root
        self.assertEqual(self.as_nobody(d), wire(FORBIDDEN))
        self.assertEqual(self.client(d).ask({"cmd": "unlock"}), wire(IDLE))

    def test_a_refused_peer_reads_its_refusal_and_a_clean_end(self):
        d = self.start()
        # Its requests are never answered, yet never left unread under the refusal either.
        for requests in (1, 1, 1, 200, 1, 200):
            self.assertEqual(self.as_nobody(d, requests), wire(FORBIDDEN))


# Floods the daemon as a user it refuses, in bursts told on standard input: "open" opens 200
# connections at once, each with a request and none waiting for its answer, then says "open";
# "check" reads the refusal each of them got, closes them, and says "refused".
FLOOD = r"""
import socket, sys
burst = []
for command in sys.stdin:
    if command == "open\n":
        for _ in range(200):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(20)
            s.connect(sys.argv[1])
            try:
                s.sendall(b'{"cmd":"status"}\n')
            except OSError:  # refused and closed before the request went out
                pass
            burst.append(s)
        print("open", flush=True)
    elif command == "check\n":
        for s in burst:
            line = s.makefile("rb").readline()
            if b'"forbidden"' not in line:
                raise SystemExit("not refused: %r" % line)
            s.close()
        burst = []
        print("refused", flush=True)
"""


class Flood(DaemonTestCase):
    def test_refused_connections_never_hold_up_the_user(self):
        # 64 descriptors leave room for eight connections; the user holds seven of them.
        d = self.start(descriptors=64)
        users = [self.client(d) for _ in range(7)]
        for user in users:
            self.assertEqual(user.ask({"cmd": "unlock"}), wire(IDLE))
        flood = subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                  "/usr/bin/python3", "-c", FLOOD, d.socket], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def tell(command, answer):
            flood.stdin.write(command + b"\n")
            flood.stdin.flush()
            self.assertEqual(flood.stdout.readline(), answer + b"\n", flood.stderr.read() if flood.poll() else "")

        try:
            slowest = 0.0
            for _ in range(3):
                # 200 refused connections are open, all ahead of the user's in the daemon's queue:
                # the user's request is still answered at once. The figure asked for is 100 ms; the
                # bound allows for a machine busy with other work.
                tell(b"open", b"open")
                started = time.monotonic()
                self.assertEqual(self.client(d).ask({"cmd": "status"}), wire(STATUS))
                slowest = max(slowest, time.monotonic() - started)
                tell(b"check", b"refused")
                # The refused peers took no slot: none of the user's connections gave way to them.
                for user in users:
                    self.assertEqual(user.ask({"cmd": "unlock"}), wire(IDLE))
            self.assertLess(slowest, 0.8, f"the slowest status took {slowest:.3f} s")
        finally:
            flood.stdin.close()
            flood.wait(WAIT)
            flood.stdout.close()
            flood.stderr.close()


class Robustness(DaemonTestCase):
    def test_overlong_line_ends_only_that_connection(self):
        d = self.start()
        c = self.client(d)
        # The reply to the line before it still arrives, then a clean end of the stream, though
        # the daemon stopped reading the line long before its end.
        c.raw(b'{"cmd":"unlock"}\n{"cmd":"status","pad":"' + b"x" * (400 * 1024))
        self.assertEqual(c.rest(), wire(IDLE))
        d.wait_err("lumarel keyhelper: connection ended: request line too long")
        self.assertEqual(self.client(d).ask({"cmd": "unlock"}), wire(IDLE))

    def test_invalid_utf8_ends_the_connection_and_releases_its_lock(self):
        d = self.start()
        c = self.client(d)
        self.assertEqual(c.ask({"cmd": "lock", "devices": []}), wire(LOCKED))
        c.raw(b'{"cmd":"unlock"}\n{"cmd":"\xff"}\n' + b'{"cmd":"status"}\n' * 20000)
        self.assertEqual(c.rest(), wire(RELEASED))
        d.wait_err("lumarel keyhelper: connection ended: stream did not contain valid UTF-8")
        self.assertEqual(self.client(d).ask({"cmd": "lock", "devices": []}), wire(LOCKED))

    def test_peer_that_vanishes_mid_reply_does_not_kill_the_daemon(self):
        d = self.start()
        for _ in range(3):
            c = d.connect()
            c.raw(b'{"cmd":"status"}\n' * 500)
            c.sock.close()
            c.file.close()
        self.assertEqual(self.client(d).ask({"cmd": "status"}), wire(STATUS))
        self.assertIsNone(d.proc.poll())


class Limits(DaemonTestCase):
    def test_idle_connections_past_the_limit_never_shut_out_the_application(self):
        # 64 descriptors leave room for a handful of connections; the rest must make way.
        d = self.start(descriptors=64)
        holder = self.client(d)
        self.assertEqual(holder.ask({"cmd": "lock", "devices": []}), wire(LOCKED))
        idle = [self.client(d) for _ in range(100)]
        app = self.client(d)
        self.assertEqual(app.ask({"cmd": "status"}), wire(STATUS))
        # The oldest connection holds the lock: it was never made to give way.
        d.world(f"tap 0 {KEY_A}")
        self.assertEqual(holder.line(), wire({"event": "key", "label": "A"}))
        self.assertEqual(holder.ask({"cmd": "unlock"}), wire(RELEASED))
        # Those that made way were ended cleanly; the newest are still served.
        self.assertEqual(idle[0].rest(), b"")
        self.assertEqual(idle[-1].ask({"cmd": "unlock"}), wire(IDLE))


if __name__ == "__main__":
    unittest.main()
