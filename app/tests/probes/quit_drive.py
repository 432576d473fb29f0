"""Runs inside a private X display and session bus (started by test_process.py): for each case,
starts the quit host, gets it waiting on the world outside (a trickling update check, a trickling
download, a download held half-way, a password prompt that never answers), quits it by SIGTERM or
by the page's quit command, and prints one JSON line per run: how long the process took to end
after the quit, its exit code, how often it started, and whether the prompt's program was left."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time

from host_drive import Feed, Host, alive, wait_until

HOST, SERVER = sys.argv[1], sys.argv[2]
CASES = sys.argv[3].split(",")
WAYS = ("sigterm", "quit-command")
GIVE_UP = 60  # after the quit; the old program took 30 s or more, or never ended


def run(case, way, home):
    feed = Feed(os.path.join(home, "feed"), SERVER)
    prompt_pid = os.path.join(home, "prompt.pid")
    pkexec = os.path.join(home, "pkexec")
    with open(pkexec, "w") as f:
        f.write(f"#!/bin/sh\necho $$ > '{prompt_pid}'\nexec sleep 1000\n")
    os.chmod(pkexec, 0o755)
    target = os.path.join(home, "installed")
    data = os.path.join(home, "data")
    # The tour was seen before: the panel opens at start.
    os.makedirs(os.path.join(data, "app.lumarel.desktop"))
    open(os.path.join(data, "app.lumarel.desktop", "welcomed-v1"), "w").close()
    manifest = "trickle/latest.json" if case == "check" else "latest.json"
    if case == "download":
        feed.offer("trickle/download.bin")
    elif case == "install":
        feed.offer("held/download.bin")
    env = dict(os.environ, XDG_DATA_HOME=data, XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_CONFIG_HOME=os.path.join(home, "config"),
               LUMAREL_TEST_FEED=feed.url(manifest), LUMAREL_TEST_CA=feed.path("tls.crt"),
               LUMAREL_TEST_PUBKEY=feed.pubkey, LUMAREL_TEST_TARGET=target, LUMAREL_TEST_PKEXEC=pkexec)
    with open(os.path.join(home, "host.log"), "wb") as log:
        host = Host(HOST, env, log)
        try:
            host.wait_for_page()
            invoke = "window.__LM_BRIDGE.invoke"
            if case == "check":
                host.page(f"{invoke}('check_for_update')")
                wait_until("the check never reached the server", lambda: feed.noted("trickle.log"))
            elif case == "prompt":
                host.page(f"{invoke}('uninstall_helper')")
                wait_until("the prompt never showed", lambda: os.path.exists(prompt_pid))
            else:
                host.page(f"(async () => {{ await {invoke}('check_for_update'); await {invoke}('install_update'); }})()")
                log_name = "trickle.log" if case == "download" else "held.log"
                wait_until("the download never began",
                           lambda: any("download.bin" in line for line in feed.noted(log_name)))
            began = time.monotonic()
            if way == "sigterm":
                host.proc.send_signal(signal.SIGTERM)
            else:
                host.page(f"{invoke}('quit_app')")
            # Once the exit has begun, let the held download finish: a program still waiting for it
            # would install it and start again.
            if host.exiting.wait(timeout=GIVE_UP):
                open(feed.path("release-held"), "w").close()
            try:
                host.proc.wait(timeout=GIVE_UP)
                seconds = time.monotonic() - began
            except subprocess.TimeoutExpired:
                seconds = None
                host.proc.kill()
                host.proc.wait()
        finally:
            if host.proc.poll() is None:
                host.proc.kill()
                host.proc.wait()
            open(feed.path("stop-trickle"), "w").close()
            feed.stop()
    time.sleep(0.2)  # the reader has the last lines
    left = False
    if os.path.exists(prompt_pid):
        with open(prompt_pid) as f:
            pid = int(f.read())
        left = alive(pid)
        if left:
            os.kill(pid, signal.SIGKILL)
    with open(os.path.join(home, "host.log"), errors="replace") as f:
        stderr = f.read()
    return {"case": case, "way": way, "seconds": seconds, "code": host.proc.returncode, "starts": host.starts,
            "prompt_left": left, "stderr": stderr[-3000:]}


def main():
    for case in CASES:
        for way in WAYS:
            with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as home:
                print(json.dumps(run(case, way, home)), flush=True)


if __name__ == "__main__":
    main()
