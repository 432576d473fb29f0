#!/usr/bin/env python3
"""A stand-in keyboard helper daemon that plays a script, for the client's tests.

Usage: scripted_daemon.py SOCKET SCRIPT LOG

SCRIPT is a JSON file {"connections": [[step, ...], ...]}: the steps of the first accepted
connection, of the second, and so on; connections beyond the script are closed at once. Steps:
  {"expect": CMD}     read one line (logged); it must be a request with that "cmd"
  {"send": OBJ}       write OBJ as one compact line; a list of objects goes out in one write
  {"raw": TEXT}       write TEXT as it is
  {"hex": HEX}        write these bytes
  {"sleep": SECONDS}
  {"close": true}     end the connection now
  {"exit": true}      end the whole daemon now, as a crash would
After its steps a connection is read to its end (lines logged, then {"conn": N, "end": true})
and closed. A client that hangs up while the steps still send ends the steps there, and what it
wrote before is still read; a reset (the client closed with our lines unread) is its end too.

Every line read is appended to LOG as {"conn": N, "line": TEXT}; a request that does not match
its "expect" is logged as {"conn": N, "unexpected": TEXT}. SOCKET + ".ready" appears once the
socket listens.
"""

import json
import os
import socket
import sys
import threading
import time


def compact(obj):
    # The daemon's wire form: compact, keys in byte order, raw UTF-8.
    return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False) + "\n"


class Daemon:
    def __init__(self, path, script, log):
        self.path = path
        self.script = script["connections"]
        self.log_path = log
        self.log_lock = threading.Lock()

    def log(self, entry):
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def serve(self):
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(self.path)
        server.listen(16)
        open(self.path + ".ready", "w").close()
        index = 0
        while True:
            conn, _ = server.accept()
            steps = self.script[index] if index < len(self.script) else None
            threading.Thread(target=self.handle, args=(index, conn, steps), daemon=True).start()
            index += 1

    def handle(self, index, conn, steps):
        if steps is None:
            conn.close()
            return
        reader = conn.makefile("rb")
        try:
            for step in steps:
                if "expect" in step:
                    raw = reader.readline()
                    text = raw.decode("utf-8", "replace").rstrip("\n")
                    try:
                        cmd = json.loads(text).get("cmd")
                    except (ValueError, AttributeError):
                        cmd = None
                    if cmd == step["expect"]:
                        self.log({"conn": index, "line": text})
                    else:
                        self.log({"conn": index, "unexpected": text})
                elif "send" in step:
                    objs = step["send"] if isinstance(step["send"], list) else [step["send"]]
                    conn.sendall("".join(compact(o) for o in objs).encode("utf-8"))
                elif "raw" in step:
                    conn.sendall(step["raw"].encode("utf-8"))
                elif "hex" in step:
                    conn.sendall(bytes.fromhex(step["hex"]))
                elif "sleep" in step:
                    time.sleep(step["sleep"])
                elif "close" in step:
                    conn.shutdown(socket.SHUT_RDWR)
                    conn.close()
                    return
                elif "exit" in step:
                    os._exit(0)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client hung up first: what it wrote before is still in our queue
        except OSError:
            conn.close()
            return
        try:
            for raw in reader:
                self.log({"conn": index, "line": raw.decode("utf-8", "replace").rstrip("\n")})
        except ConnectionResetError:
            pass  # the client closed with our lines unread; every whole line came before the reset
        except OSError:
            conn.close()
            return
        self.log({"conn": index, "end": True})
        conn.close()


def main():
    path, script_path, log = sys.argv[1:4]
    with open(script_path, encoding="utf-8") as f:
        script = json.load(f)
    Daemon(path, script, log).serve()


if __name__ == "__main__":
    main()
