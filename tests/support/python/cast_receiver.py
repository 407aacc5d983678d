#!/usr/bin/python3
"""A Chromecast receiver for tests, written from the published CASTV2
protocol: a TLS control port speaking length-prefixed CastMessage frames
(JSON payloads), and the receiver information page on a second port.

Everything it sees and does is one JSON line in the events file; every frame
it receives is also kept as a file of its own, so a test can decode it with
another tool. Faults are chosen on the command line.
"""
import argparse
import http.server
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.request

from events import event, events_to

NS_CONN = "urn:x-cast:com.google.cast.tp.connection"
NS_HEART = "urn:x-cast:com.google.cast.tp.heartbeat"
NS_RECV = "urn:x-cast:com.google.cast.receiver"
NS_MEDIA = "urn:x-cast:com.google.cast.media"
APP = "CC1AD845"
SESSION = "sim-session-1"
TRANSPORT = "web-1"

args = None


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def encode(src, dst, ns, payload):
    body = b"\x08\x00"
    for tag, text in ((0x12, src), (0x1A, dst), (0x22, ns)):
        raw = text.encode()
        body += bytes([tag]) + varint(len(raw)) + raw
    raw = payload.encode()
    body += b"\x28\x00" + b"\x32" + varint(len(raw)) + raw
    return body


def read_varint(b, p):
    shift = 0
    v = 0
    while True:
        c = b[p]
        p += 1
        v |= (c & 0x7F) << shift
        shift += 7
        if not c & 0x80:
            return v, p


def decode(b):
    fields = {}
    p = 0
    while p < len(b):
        key, p = read_varint(b, p)
        wire, num = key & 7, key >> 3
        if wire == 0:
            _, p = read_varint(b, p)
        elif wire == 2:
            n, p = read_varint(b, p)
            fields[num] = b[p:p + n].decode("utf-8", "replace")
            p += n
        else:
            raise ValueError("wire type %d" % wire)
    return fields.get(2, ""), fields.get(3, ""), fields.get(4, ""), fields.get(6, "")


class Receiver:
    def __init__(self, conn):
        self.conn = conn
        self.wlock = threading.Lock()
        self.launched = False
        self.level = 1.0
        self.muted = False
        self.player = None  # None until LOAD
        self.position = 0.0
        self.since = None
        self.media_id = 1
        self.silent = False
        self.closed = False
        self.frames = 0

    def send_raw(self, data):
        with self.wlock:
            if self.closed:
                return
            try:
                self.conn.sendall(data)
            except OSError:
                self.closed = True

    def send(self, src, dst, ns, obj):
        if self.silent:
            return
        body = encode(src, dst, ns, json.dumps(obj))
        self.send_raw(struct.pack(">I", len(body)) + body)

    def now_time(self):
        if self.player == "PLAYING" and self.since is not None:
            return self.position + (time.time() - self.since)
        return self.position

    def receiver_status(self, request_id=0, dst="*"):
        apps = []
        if self.launched:
            apps.append({"appId": APP, "sessionId": SESSION, "transportId": TRANSPORT,
                         "displayName": "Default Media Receiver"})
        status = {"volume": {"level": self.level, "muted": self.muted, "controlType": "attenuation",
                             "stepInterval": 0.05}}
        if apps or args.fault != "no_apps_key":
            status["applications"] = apps
        self.send("receiver-0", dst, NS_RECV, {"type": "RECEIVER_STATUS", "requestId": request_id, "status": status})

    def media_status(self, request_id=0, dst="*", state=None, idle=None):
        entry = {"mediaSessionId": self.media_id, "playerState": state or self.player or "IDLE",
                 "currentTime": self.now_time(), "playbackRate": 1, "media": {"duration": args.duration},
                 "volume": {"level": self.level, "muted": self.muted}}
        if idle:
            entry["idleReason"] = idle
        self.send(TRANSPORT, dst, NS_MEDIA, {"type": "MEDIA_STATUS", "requestId": request_id, "status": [entry]})

    def fetch(self, url, sender):
        req = urllib.request.Request(url, headers={"Range": "bytes=0-65535"})
        try:
            with urllib.request.urlopen(req, timeout=args.fetch_timeout) as r:
                data = r.read(65536)
                event("fetch", url=url, status=r.status, bytes=len(data), range=r.headers.get("Content-Range"))
        except Exception as e:  # the sender sees a failed load
            event("fetch_failed", url=url, error=str(e))
            self.player = "IDLE"
            self.media_status(0, sender, "IDLE", "ERROR")
            return
        if args.keep_media:
            self.keep(url)
        time.sleep(0.5)
        self.player = "PLAYING"
        self.since = time.time()
        event("state", playerState="PLAYING")
        self.media_status(0, sender)
        if args.fault == "app_vanish":
            time.sleep(1.0)
            self.launched = False
            event("fault", what="app_vanish")
            self.receiver_status(0, "*")
        elif args.fault == "close_app":
            time.sleep(1.0)
            event("fault", what="close_app")
            self.send(TRANSPORT, sender, NS_CONN, {"type": "CLOSE"})
        elif args.fault == "close_platform":
            time.sleep(1.0)
            event("fault", what="close_platform")
            self.send("receiver-0", sender, NS_CONN, {"type": "CLOSE"})
        elif args.fault == "close_mid_frame":
            time.sleep(1.0)
            event("fault", what="close_mid_frame")
            self.send_raw(struct.pack(">I", 500) + b"\x08\x00\x12")
            self.close()
        elif args.fault == "oversized":
            time.sleep(1.0)
            event("fault", what="oversized")
            self.send_raw(struct.pack(">I", 262145) + b"\x00" * 64)
        elif args.fault == "undecodable":
            time.sleep(1.0)
            event("fault", what="undecodable")
            self.send_raw(struct.pack(">I", 3) + b"\x0b\x00\x0c")
        elif args.fault == "silence":
            time.sleep(1.0)
            event("fault", what="silence")
            self.silent = True

    def keep(self, url):
        """The whole item, as a file a test can probe."""
        self.kept = getattr(self, "kept", 0) + 1
        path = os.path.join(args.dir, "media-%d" % self.kept)
        try:
            with urllib.request.urlopen(url, timeout=args.fetch_timeout) as r, open(path, "wb") as f:
                while True:
                    chunk = r.read(1 << 16)
                    if not chunk:
                        break
                    f.write(chunk)
            event("kept", url=url, path=path, bytes=os.path.getsize(path))
        except Exception as e:
            event("keep_failed", url=url, error=str(e))

    def close(self):
        with self.wlock:
            self.closed = True
            try:
                self.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.conn.close()

    def handle(self, src, dst, ns, payload):
        try:
            msg = json.loads(payload)
        except ValueError:
            msg = {}
        kind = msg.get("type", "")
        rid = msg.get("requestId", 0)
        event("recv", ns=ns, src=src, dst=dst, type=kind, payload=msg)
        if self.silent:
            return
        if ns == NS_HEART:
            if kind == "PING":
                self.send(dst, src, NS_HEART, {"type": "PONG"})
            return
        if ns == NS_CONN:
            return
        if ns == NS_RECV:
            if kind == "GET_STATUS":
                self.receiver_status(rid, src)
            elif kind == "LAUNCH":
                if args.fault == "launch_error":
                    self.send("receiver-0", src, NS_RECV, {"type": "LAUNCH_ERROR", "requestId": rid,
                                                            "reason": "NOT_FOUND"})
                    return
                if args.fault == "slow_launch":
                    def later():
                        time.sleep(2.0)
                        self.launched = True
                        self.receiver_status(rid, src)
                    threading.Thread(target=later, daemon=True).start()
                    return
                self.launched = True
                self.receiver_status(rid, src)
            elif kind == "SET_VOLUME":
                vol = msg.get("volume", {})
                if "level" in vol:
                    self.level = vol["level"]
                if "muted" in vol:
                    self.muted = vol["muted"]
                event("volume", level=self.level, muted=self.muted)
                self.receiver_status(rid, src)
            elif kind == "STOP":
                self.launched = False
                event("app_stopped", sessionId=msg.get("sessionId"))
                self.receiver_status(rid, src)
            return
        if ns == NS_MEDIA and dst == TRANSPORT:
            if kind == "LOAD":
                if args.fault == "load_failed":
                    self.send(TRANSPORT, src, NS_MEDIA, {"type": "LOAD_FAILED", "requestId": rid,
                                                          "detailedErrorCode": 104, "reason": "sim"})
                    return
                media = msg.get("media", {})
                self.position = float(msg.get("currentTime", 0))
                self.player = "BUFFERING"
                self.since = None
                event("state", playerState="BUFFERING")
                self.media_status(rid, src)
                threading.Thread(target=self.fetch, args=(media.get("contentId", ""), src), daemon=True).start()
            elif kind == "GET_STATUS":
                if self.player:
                    self.media_status(rid, src)
            elif kind in ("PLAY", "PAUSE", "SEEK", "STOP"):
                if msg.get("mediaSessionId") != self.media_id:
                    self.send(TRANSPORT, src, NS_MEDIA, {"type": "INVALID_REQUEST", "requestId": rid,
                                                          "reason": "INVALID_MEDIA_SESSION_ID"})
                    return
                if kind == "SEEK":
                    self.position = float(msg.get("currentTime", 0))
                    if self.player == "PLAYING":
                        self.since = time.time()
                    event("seek", currentTime=self.position)
                elif kind == "PAUSE":
                    self.position = self.now_time()
                    self.player = "PAUSED"
                    self.since = None
                    event("state", playerState="PAUSED")
                elif kind == "PLAY":
                    self.player = "PLAYING"
                    self.since = time.time()
                    event("state", playerState="PLAYING")
                else:
                    self.player = "IDLE"
                    event("state", playerState="IDLE")
                self.media_status(rid, src, idle="CANCELLED" if kind == "STOP" else None)

    def pinger(self):
        while not self.closed:
            time.sleep(args.ping_interval)
            if not self.closed and not self.silent:
                self.send("receiver-0", "sender-0", NS_HEART, {"type": "PING"})

    def run(self):
        threading.Thread(target=self.pinger, daemon=True).start()
        buf = b""
        try:
            while True:
                while len(buf) < 4:
                    chunk = self.conn.recv(65536)
                    if not chunk:
                        raise EOFError
                    buf += chunk
                n = struct.unpack(">I", buf[:4])[0]
                while len(buf) < 4 + n:
                    chunk = self.conn.recv(65536)
                    if not chunk:
                        raise EOFError
                    buf += chunk
                body, buf = buf[4:4 + n], buf[4 + n:]
                self.frames += 1
                with open(os.path.join(args.frames, "frame-%04d.bin" % self.frames), "wb") as f:
                    f.write(body)
                self.handle(*decode(body))
        except (EOFError, OSError, ssl.SSLError):
            pass
        event("disconnected")
        self.closed = True


class Info(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        event("info_request", path=self.path, agent=self.headers.get("User-Agent"))
        if args.info == "404":
            self.send_error(404)
            return
        if args.info == "nonjson":
            body = b"<html>not json</html>"
        elif args.info == "huge":
            body = b'{"name":"' + b"x" * (1 << 20) + b'"}'
        else:
            body = json.dumps({"name": args.name, "ssdp_udn": args.udn}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8009)
    p.add_argument("--info-port", type=int, default=0)
    p.add_argument("--info", default="ok", choices=["ok", "404", "nonjson", "huge", "none"])
    p.add_argument("--name", default="Sim TV")
    p.add_argument("--udn", default="sim-udn-1")
    p.add_argument("--tls", default="any", choices=["any", "1.2", "1.3"])
    p.add_argument("--fault", default="none")
    p.add_argument("--duration", type=float, default=120.0)
    p.add_argument("--ping-interval", type=float, default=2.0)
    # How long a fetch of the media may wait for our server before the load fails.
    p.add_argument("--fetch-timeout", type=float, default=10.0)
    # Fetch each loaded item whole into the folder ("kept" events).
    p.add_argument("--keep-media", action="store_true")
    p.add_argument("--dir", required=True)
    args = p.parse_args()
    args.events = os.path.join(args.dir, "events.jsonl")
    events_to(args.events)
    args.frames = os.path.join(args.dir, "frames")
    os.makedirs(args.frames, exist_ok=True)
    cert, key = os.path.join(args.dir, "cert.pem"), os.path.join(args.dir, "key.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=receiver-sim"], check=True, capture_output=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.sni_callback = lambda sock, name, context: event("sni", name=name)
    if args.tls == "1.2":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    elif args.tls == "1.3":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3
    if args.info_port and args.info != "none":
        httpd = http.server.ThreadingHTTPServer((args.host, args.info_port), Info)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.host, args.port))
    srv.listen(16)
    event("ready", port=srv.getsockname()[1])
    while True:
        raw, peer = srv.accept()
        try:
            raw.settimeout(10)
            conn = ctx.wrap_socket(raw, server_side=True)
            conn.settimeout(None)
        except (ssl.SSLError, OSError) as e:
            event("tls_failed", error=str(e))
            raw.close()
            continue
        event("connected", peer=peer[0], version=conn.version(), sni=conn.server_hostname
              if hasattr(conn, "server_hostname") else None)
        threading.Thread(target=Receiver(conn).run, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
