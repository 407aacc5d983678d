#!/usr/bin/python3
"""Announces one Chromecast receiver as _googlecast._tcp over multicast DNS
(python3-zeroconf) until it is stopped; on SIGTERM it withdraws the service
(goodbye packets with TTL 0) before it exits."""
import argparse
import signal
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceInfo, Zeroconf


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address", required=True)
    p.add_argument("--instance", required=True)
    p.add_argument("--port", type=int, default=8009)
    p.add_argument("--txt", action="append", default=[])
    a = p.parse_args()
    props = dict(kv.split("=", 1) for kv in a.txt)
    stype = "_googlecast._tcp.local."
    info = ServiceInfo(stype, a.instance + "." + stype, addresses=[socket.inet_aton(a.address)], port=a.port,
                       properties=props, server=a.instance.lower() + ".local.")
    zc = Zeroconf(interfaces=[a.address], ip_version=IPVersion.V4Only)
    zc.register_service(info)
    print("announced", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait()
    zc.unregister_service(info)
    zc.close()
    print("withdrawn", flush=True)


if __name__ == "__main__":
    sys.exit(main())
