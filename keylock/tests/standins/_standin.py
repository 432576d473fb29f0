"""Shared bits of the stand-ins for the macOS programs the helper runs: the call log."""
import json
import os
import sys


def record(program, extra=None):
    """Appends this call to the log named by LUMAREL_STANDIN_LOG, one JSON object a line."""
    log = os.environ.get("LUMAREL_STANDIN_LOG")
    if not log:
        return
    entry = {"program": program, "args": sys.argv[1:], "euid": os.geteuid()}
    if extra:
        entry.update(extra)
    with open(log, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")
