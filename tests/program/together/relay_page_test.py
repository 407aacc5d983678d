#!/usr/bin/python3
"""The relay fixture's invite page: GET /j/CODE for a room the relay holds
hands the code back as the program's join link; any other code or path is
404 and nothing from the request reaches the page.

    relay_page_test.py RELAY_PY
"""
import asyncio
import ctypes
import json
import signal
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

import websockets


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


async def check(port):
    base = "http://127.0.0.1:%d" % port
    async with websockets.connect(base.replace("http", "ws") + "/ws") as ws:
        await ws.send(json.dumps({"t": "hello", "ver": 1, "room": "", "name": "Hal"}))
        while True:
            msg = json.loads(await ws.recv())
            if msg["t"] == "welcome":
                break
        code = msg["room"]
        loop = asyncio.get_running_loop()
        status, headers, body = await loop.run_in_executor(None, fetch, "%s/j/%s" % (base, code))
        assert status == 200, (status, body)
        assert headers["Content-Type"].startswith("text/html"), headers
        assert "default-src 'none'" in headers["Content-Security-Policy"], headers
        assert 'href="halvane://join/%s"' % code in body, body
        assert "halvane://join/%s" % code in body.split('http-equiv="refresh"', 1)[1].split(">", 1)[0], body
        assert "Room %s-%s" % (code[:3], code[3:]) in body, body
        # a lower-case code is the same room
        status, _, body = await loop.run_in_executor(None, fetch, "%s/j/%s?from=mail" % (base, code.lower()))
        assert status == 200 and "halvane://join/%s" % code in body, (status, body)
        other = "ZZZZZZ" if code != "ZZZZZZ" else "YYYYYY"
        for path in ("/j/" + other, "/j/%3Cb%3E12", "/j/<script>", "/j/", "/j/ABC12", "/", "/index.html"):
            status, _, body = await loop.run_in_executor(None, fetch, base + path)
            assert status == 404, (path, status, body)
            assert "<" not in body, (path, body)
    # the room went with its last member
    status, _, _ = await loop.run_in_executor(None, fetch, "%s/j/%s" % (base, code))
    deadline = time.monotonic() + 10
    while status != 404 and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
        status, _, _ = await loop.run_in_executor(None, fetch, "%s/j/%s" % (base, code))
    assert status == 404, status


def die_with_parent():
    # The relay ends with this test, however the test ends.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def relay_up(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def main():
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "relay.jsonl")
        said = os.path.join(tmp, "relay.out")
        # The relay writes through a file of its own: this side only reads it by name.
        with open(said, "w") as out:
            relay = subprocess.Popen(["/usr/bin/python3", sys.argv[1], str(port), log], stdout=out,
                                     stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        try:
            # Up means taking connections; a slow machine may take long to import the relay.
            deadline = time.monotonic() + 60
            while not relay_up(port):
                if relay.poll() is not None or time.monotonic() > deadline:
                    with open(said) as f:
                        raise AssertionError("relay did not start (exit %s), it said:\n%s" % (relay.poll(), f.read()))
                time.sleep(0.05)
            asyncio.run(check(port))
        finally:
            relay.kill()
            relay.wait()
    print("invite page ok")


if __name__ == "__main__":
    main()
