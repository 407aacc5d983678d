"""A python3-libtorrent peer for the stream-encryption interop tests.

make DIR [TRACKER]: writes DIR/data.bin and DIR/t.torrent (announcing to
TRACKER when given), prints the info hash.
seed DIR ENC [CONNECT_PORT]: seeds DIR/t.torrent from DIR with the given
encryption policy (forced|disabled), listening on loopback; prints
"port info_hash". With CONNECT_PORT it fetches into DIR/fetch instead and
keeps connecting to that port on 127.0.0.1. Runs until standard input closes.
"""
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
import libtorrent as lt
import ltkit


def make(d, tracker=None):
    path = os.path.join(d, "data.bin")
    ltkit.write_random(path, 256 * 1024)
    tpath = os.path.join(d, "t.torrent")
    ltkit.make_torrent(path, 16384, tpath, [tracker] if tracker else [])
    return str(lt.torrent_info(tpath).info_hash())


def serve(d, enc, connect_port):
    s = ltkit.session(enable_outgoing_utp=False, enable_incoming_utp=False, alert_mask=0, **ltkit.encryption(enc))
    tpath = os.path.join(d, "t.torrent")
    if connect_port:
        # A peer that dials out wants the data: it starts empty.
        save = os.path.join(d, "fetch")
        os.makedirs(save, exist_ok=True)
        h = ltkit.add(s, tpath, save)
    else:
        h = ltkit.seed(s, tpath, d)
    print(s.listen_port(), str(lt.torrent_info(tpath).info_hash()), flush=True)
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    while not stop.is_set():
        if connect_port:
            h.connect_peer(("127.0.0.1", connect_port))
        stop.wait(0.5)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        print(make(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None), flush=True)
    else:
        serve(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 0)
