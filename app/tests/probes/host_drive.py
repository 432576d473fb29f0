"""What the drivers of the quit host share: the update feed on a loopback HTTPS server, and the
host itself, read line by line."""

import base64
import json
import os
import queue
import subprocess
import threading
import time

WAIT = 240  # the application starts under the sanitizers on a busy machine


def sh(*args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


class Feed:
    """A loopback HTTPS server over a folder, with a signed download and the manifest a case
    needs."""

    def __init__(self, folder, server):
        self.dir = folder
        self.www = os.path.join(folder, "www")
        os.makedirs(self.www)
        sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
           "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", self.path("tls.key"), "-out", self.path("tls.crt"))
        sh("minisign", "-G", "-W", "-p", self.path("key.pub"), "-s", self.path("key.sec"))
        with open(self.download(), "w") as f:
            f.write("#!/bin/sh\necho new\n" * 4096)
        sh("minisign", "-S", "-s", self.path("key.sec"), "-m", self.download(),
           "-x", self.path("download.minisig"), "-t", "lumarel 99.0.0")
        self.server = subprocess.Popen(["python3", server, self.www, self.path("tls.crt"), self.path("tls.key")],
                                       stdout=subprocess.PIPE)
        self.port = int(self.server.stdout.readline())
        with open(self.path("key.pub"), "rb") as f:
            self.pubkey = base64.b64encode(f.read()).decode()

    def path(self, name):
        return os.path.join(self.dir, name)

    def download(self):
        return os.path.join(self.www, "download.bin")

    def url(self, path):
        return f"https://127.0.0.1:{self.port}/{path}"

    def offer(self, download_path):
        with open(self.path("download.minisig")) as f:
            signature = f.read()
        with open(os.path.join(self.www, "latest.json"), "w") as f:
            json.dump({"version": "99.0.0", "url": self.url(download_path), "signature": signature}, f)

    def noted(self, name):
        try:
            with open(self.path(name)) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def stop(self):
        self.server.terminate()
        self.server.wait()


class Host:
    """The quit host, started with env; its standard error goes to log."""

    def __init__(self, path, env, log):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, env=env)
        self.lines = queue.Queue()
        self.starts = 0
        self.exit_phases = []
        self.exiting = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.decode(errors="replace").strip()
            if line == "PROBE ready":
                self.starts += 1
            elif line == "PROBE exiting":
                self.exiting.set()
            elif line.startswith("PROBE "):
                report = json.loads(line[6:])
                if "exitPhase" in report:
                    self.exit_phases.append(report["exitPhase"])
                else:
                    self.lines.put(report)

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def page(self, script):
        self.send(script.replace("\n", " "))

    def ask(self, key, script, patience=30):
        """Runs script in the page (a promise) and reports what it gives as {key: value}; None when
        no answer came."""
        self.page(f"Promise.resolve().then(() => {script}).then(v => window.__LM_BRIDGE.invoke('probe_report', "
                  f"{{ {key}: v }}), e => window.__LM_BRIDGE.invoke('probe_report', {{ {key}: 'failed: ' + e }}))")
        deadline = time.monotonic() + patience
        while time.monotonic() < deadline:
            try:
                report = self.lines.get(timeout=0.5)
            except queue.Empty:
                continue
            if key in report:
                return report[key]
        return None

    def wait_for_page(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            self.page("window.__LM_BRIDGE.invoke('probe_report', { up: true })")
            try:
                while True:
                    if self.lines.get(timeout=0.5).get("up"):
                        return
            except queue.Empty:
                continue
        raise AssertionError("the panel's page never answered")


def wait_until(what, ok, patience=WAIT):
    deadline = time.monotonic() + patience
    while not ok():
        if time.monotonic() > deadline:
            raise AssertionError(what)
        time.sleep(0.05)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is an ended program nobody reaped yet.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False
