#!/usr/bin/python3
"""A watch-together relay for the tests, written from the protocol the
client speaks: hello/welcome, timeline revisions, members, rules, readiness,
ping/pong and errors.

    relay.py PORT LOG

Listens on 127.0.0.1:PORT at /ws and writes every message it receives to
LOG as one JSON line {"from": member id, "msg": ...}. GET /j/CODE, the invite
link the program builds, answers with a page that hands the code back to the
program as its join link halvane://join/CODE (404 for a room it does not hold). A hello that names a
room the relay does not hold makes that room anew (the relay restarted and
lost it), so members come back to the same code; the code "NOROOM" is
refused with "no_room" so that the refusal can be seen too.
"""
import asyncio
import http
import json
import random
import sys
import time

import websockets

ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
ERRORS = ("no_room", "room_full", "busy", "rate_limited", "bad_message", "bad_version", "not_allowed")
FULL = 8


def now_ms():
    return int(time.time() * 1000)


class Room:
    def __init__(self, code):
        self.code = code
        self.members = {}  # id -> {"ws", "name", "ready", "reason", "link"}
        self.host = ""
        self.rules = {"hostOnly": False, "shareAudio": True, "shareSubs": False}
        self.timeline = {"content": None, "tracks": None, "paused": True, "position": 0,
                         "speed": 1, "at": 0, "rev": 0, "by": ""}

    def listed(self):
        return [{"id": i, "name": m["name"], "ready": m["ready"], "reason": m["reason"], "link": m["link"]}
                for i, m in self.members.items()]

    def waiting(self):
        return [i for i, m in self.members.items() if not m["ready"]]

    def state(self):
        return {"members": self.listed(), "host": self.host, "waiting": self.waiting(), **self.rules}

    async def broadcast(self, msg):
        text = json.dumps(msg)
        for m in list(self.members.values()):
            try:
                await m["ws"].send(text)
            except websockets.ConnectionClosed:
                pass


rooms = {}
log = None
next_id = 0


def record(who, msg):
    log.write(json.dumps({"from": who, "msg": msg}) + "\n")
    log.flush()


def new_code():
    while True:
        code = "".join(random.choice(ALPHABET) for _ in range(6))
        if code not in rooms:
            return code


async def refuse(ws, code, message):
    await ws.send(json.dumps({"t": "error", "code": code, "message": message}))


async def leave(room, me):
    if me not in room.members:
        return
    del room.members[me]
    if not room.members:
        del rooms[room.code]
        return
    if room.host == me:
        room.host = next(iter(room.members))
    await room.broadcast({"t": "members", **room.state()})


async def serve(ws, path="/ws"):
    global next_id
    room, me = None, ""
    try:
        async for text in ws:
            try:
                msg = json.loads(text)
            except ValueError:
                await refuse(ws, "bad_message", "not JSON")
                continue
            if not isinstance(msg, dict):
                continue
            record(me, msg)
            t = msg.get("t")
            if room is None:
                if t != "hello":
                    await refuse(ws, "bad_message", "hello first")
                    continue
                if msg.get("ver") != 1:
                    await refuse(ws, "bad_version", "version 1 only")
                    continue
                code = str(msg.get("room") or "")
                if code == "NOROOM":
                    await refuse(ws, "no_room", "no such room")
                    continue
                if not code:
                    code = new_code()
                room = rooms.setdefault(code, Room(code))
                if len(room.members) >= FULL:
                    room = None
                    await refuse(ws, "room_full", "full")
                    continue
                next_id += 1
                me = "m%d" % next_id
                room.members[me] = {"ws": ws, "name": str(msg.get("name") or "")[:32], "ready": False,
                                    "reason": "", "link": ""}
                if not room.host:
                    room.host = me
                await ws.send(json.dumps({"t": "welcome", "room": code, "me": me, "now": now_ms(),
                                          "timeline": room.timeline, **room.state()}))
                await room.broadcast({"t": "members", **room.state()})
            elif t == "timeline":
                if room.rules["hostOnly"] and me != room.host:
                    await refuse(ws, "not_allowed", "only the host drives")
                    continue
                tl = msg.get("timeline")
                if not isinstance(tl, dict):
                    await refuse(ws, "bad_message", "no timeline")
                    continue
                room.timeline = {**tl, "rev": room.timeline["rev"] + 1, "by": me}
                await room.broadcast({"t": "timeline", **room.timeline})
            elif t == "ready":
                m = room.members[me]
                m["ready"] = bool(msg.get("ready"))
                m["reason"] = str(msg.get("reason") or "")
                m["link"] = str(msg.get("link") or "")
                await room.broadcast({"t": "members", **room.state()})
            elif t == "mode":
                if me != room.host:
                    await refuse(ws, "not_allowed", "only the host sets the rules")
                    continue
                for k in room.rules:
                    if isinstance(msg.get(k), bool):
                        room.rules[k] = msg[k]
                await room.broadcast({"t": "members", **room.state()})
            elif t == "ping":
                await ws.send(json.dumps({"t": "pong", "c": msg.get("c"), "s": now_ms()}))
            elif t == "bye":
                break
            else:
                await refuse(ws, "bad_message", "unknown type")
    except websockets.ConnectionClosed:
        pass
    finally:
        if room is not None:
            await leave(room, me)


PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="refresh" content="0;url=halvane://join/{code}">
<title>Watch together: room {shown}</title></head>
<body><h1>Room {shown}</h1>
<p><a id="join" href="halvane://join/{code}">Open the room in Halvane</a></p>
<p>Nothing happens? Open Halvane, choose Watch together and enter the code {shown}.</p>
</body></html>
"""

# Only what the page itself needs: no scripts, nothing from elsewhere.
PAGE_HEADERS = [("Content-Type", "text/html; charset=utf-8"), ("Cache-Control", "no-store"),
                ("X-Content-Type-Options", "nosniff"),
                ("Content-Security-Policy", "default-src 'none'; base-uri 'none'; form-action 'none'")]


def not_found(text):
    return http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain; charset=utf-8")], text.encode()


async def page(path, headers):
    """The invite page; only the code of a room held here gets into it."""
    path = path.split("?", 1)[0].split("#", 1)[0]
    if path == "/ws":
        return None
    if not path.startswith("/j/"):
        return not_found("not found\n")
    code = path[3:].upper()
    if len(code) != 6 or any(ch not in ALPHABET for ch in code) or code not in rooms:
        return not_found("no such room\n")
    body = PAGE.format(code=code, shown=code[:3] + "-" + code[3:])
    return http.HTTPStatus.OK, PAGE_HEADERS, body.encode()


async def main(port):
    async with websockets.serve(serve, "127.0.0.1", port, process_request=page):
        print("listening", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    log = open(sys.argv[2], "a", encoding="utf-8")
    asyncio.run(main(int(sys.argv[1])))
