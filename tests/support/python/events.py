"""The events file of a test fixture: one JSON line for each thing it saw or
did, with its kind ("ev") and when ("t"), for the test to read back."""
import json
import threading
import time

_lock = threading.Lock()
_path = None


def events_to(path):
    global _path
    _path = path


def event(kind, **fields):
    fields["ev"] = kind
    fields["t"] = time.time()
    with _lock:
        with open(_path, "a") as f:
            f.write(json.dumps(fields, sort_keys=True) + "\n")
