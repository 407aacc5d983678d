#!/usr/bin/python3
"""A UPnP AV MediaRenderer for tests, written from the UPnP Device
Architecture and the AVTransport:1, RenderingControl:1 and
ConnectionManager:1 service templates, for what a real renderer here will
not do on demand: once it has taken Play it fetches the whole item, as a
renderer that plays it does, but its GetPositionInfo gives one fixed RelTime
and AbsTime for ever (with the item's TrackDuration).

It answers unicast and multicast M-SEARCH on port 1900 of its address.
Every action it gets is one JSON line in the events file.
"""
import argparse
import http.server
import json
import re
import socket
import struct
import threading
import time
import urllib.request
from xml.sax.saxutils import escape

from events import event, events_to

AVT = "urn:schemas-upnp-org:service:AVTransport:1"
RC = "urn:schemas-upnp-org:service:RenderingControl:1"
CM = "urn:schemas-upnp-org:service:ConnectionManager:1"
DEVICE = "urn:schemas-upnp-org:device:MediaRenderer:1"

args = None
lock = threading.Lock()
state = {"transport": "NO_MEDIA_PRESENT", "uri": "", "volume": 50, "mute": 0}


def hms(seconds):
    s = int(seconds)
    return "%d:%02d:%02d" % (s // 3600, s % 3600 // 60, s % 60)


def description():
    def service(kind, name):
        return ("<service><serviceType>urn:schemas-upnp-org:service:%s:1</serviceType>"
                "<serviceId>urn:upnp-org:serviceId:%s</serviceId><SCPDURL>/scpd/%s.xml</SCPDURL>"
                "<controlURL>/ctl/%s</controlURL><eventSubURL>/evt/%s</eventSubURL></service>") % (
                    kind, kind, name, name, name)
    return ('<?xml version="1.0" encoding="utf-8"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
            "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
            "<deviceType>%s</deviceType><friendlyName>%s</friendlyName><manufacturer>Test</manufacturer>"
            "<modelName>Still Clock</modelName><UDN>uuid:%s</UDN><serviceList>%s%s%s</serviceList>"
            "</device></root>") % (DEVICE, escape(args.name), args.udn, service("AVTransport", "avt"),
                                   service("RenderingControl", "rc"), service("ConnectionManager", "cm"))


def fetch(uri):
    try:
        with urllib.request.urlopen(uri, timeout=20) as r:
            n = 0
            while True:
                chunk = r.read(65536)
                if not chunk:
                    break
                n += len(chunk)
        event("fetched", uri=uri, bytes=n)
    except Exception as e:  # the sender sees a renderer that never plays
        event("fetch_failed", uri=uri, error=str(e))


def answer(action, service, body):
    """The response's elements for one action, or None for a fault."""
    a = lambda name: (re.search(r"<%s>(.*?)</%s>" % (name, name), body, re.S) or [None, ""])[1]
    with lock:
        if action == "SetAVTransportURI":
            state["uri"] = a("CurrentURI").replace("&amp;", "&").replace("&lt;", "<").replace("&gt;", ">")
            state["transport"] = "STOPPED"
            return {}
        if action == "Play":
            if not state["uri"]:
                return None
            state["transport"] = "PLAYING"
            threading.Thread(target=fetch, args=(state["uri"],), daemon=True).start()
            return {}
        if action == "Pause":
            state["transport"] = "PAUSED_PLAYBACK"
            return {}
        if action == "Stop":
            state["transport"] = "STOPPED" if state["uri"] else "NO_MEDIA_PRESENT"
            return {}
        if action == "Seek":
            return {}
        if action == "GetTransportInfo":
            return {"CurrentTransportState": state["transport"], "CurrentTransportStatus": "OK",
                    "CurrentSpeed": "1"}
        if action == "GetPositionInfo":
            playing = state["uri"] != ""
            return {"Track": "1" if playing else "0", "TrackDuration": hms(args.duration) if playing else "0:00:00",
                    "TrackMetaData": "", "TrackURI": escape(state["uri"]), "RelTime": hms(args.position),
                    "AbsTime": hms(args.position), "RelCount": "2147483647", "AbsCount": "2147483647"}
        if action == "GetMediaInfo":
            return {"NrTracks": "1", "MediaDuration": hms(args.duration), "CurrentURI": escape(state["uri"])}
        if action == "GetVolume":
            return {"CurrentVolume": str(state["volume"])}
        if action == "SetVolume":
            state["volume"] = int(a("DesiredVolume") or 0)
            return {}
        if action == "GetMute":
            return {"CurrentMute": str(state["mute"])}
        if action == "SetMute":
            state["mute"] = int(a("DesiredMute") or 0)
            return {}
        if action == "GetProtocolInfo":
            sink = ",".join("http-get:*:%s:*" % m for m in args.sink.split(","))
            return {"Source": "", "Sink": sink}
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def send(self, code, body, ctype='text/xml; charset="utf-8"'):
        raw = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def do_GET(self):
        if self.path == "/desc.xml":
            self.send(200, description())
        else:
            self.send(404, "")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8", "replace")
        m = re.match(r'"?([^#"]+)#([A-Za-z]+)"?', self.headers.get("SOAPACTION", ""))
        service, action = (m.group(1), m.group(2)) if m else ("", "")
        out = answer(action, service, body)
        event("action", action=action, answered=out is not None)
        if out is None:
            self.send(500, '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
                      "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                      '<detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>701</errorCode>'
                      "<errorDescription>Transition not available</errorDescription></UPnPError></detail>"
                      "</s:Fault></s:Body></s:Envelope>")
            return
        inner = "".join("<%s>%s</%s>" % (k, v, k) for k, v in out.items())
        self.send(200, '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                  's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                  '<u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>' % (action, service, inner,
                                                                                          action))

    def log_message(self, *a):
        pass


def ssdp():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 1900))
    mreq = struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(args.host))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    location = "http://%s:%d/desc.xml" % (args.host, args.port)
    while True:
        data, sender = sock.recvfrom(4096)
        text = data.decode("utf-8", "replace")
        if not text.startswith("M-SEARCH"):
            continue
        st = (re.search(r"(?im)^ST:\s*(.*?)\s*$", text) or [None, ""])[1]
        if st not in ("ssdp:all", "upnp:rootdevice", DEVICE):
            continue
        reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: %s\r\nSERVER: Linux/6 UPnP/1.0 "
                 "still-clock/1\r\nST: %s\r\nUSN: uuid:%s::%s\r\n\r\n") % (location, st, args.udn, st)
        sock.sendto(reply.encode(), sender)


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, default=49152)
    p.add_argument("--name", default="Still Clock Renderer")
    p.add_argument("--udn", default="5c1e7a0e-0000-4000-8000-00000000c10c")
    p.add_argument("--position", type=float, default=0.0, help="the RelTime it always reports")
    p.add_argument("--duration", type=float, default=120.0)
    p.add_argument("--sink", default="video/webm,video/mp4,video/x-matroska,audio/mpeg")
    p.add_argument("--events", required=True)
    args = p.parse_args()
    events_to(args.events)
    httpd = http.server.ThreadingHTTPServer((args.host, args.port), Handler)
    threading.Thread(target=ssdp, daemon=True).start()
    event("ready", port=args.port)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
