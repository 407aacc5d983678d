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
import time

import libtorrent as lt


def make(d, tracker=None):
    path = os.path.join(d, "data.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(256 * 1024))
    fs = lt.file_storage()
    lt.add_files(fs, path)
    t = lt.create_torrent(fs, 16384, flags=lt.create_torrent.v1_only)
    if tracker:
        t.add_tracker(tracker)
    lt.set_piece_hashes(t, d)
    data = lt.bencode(t.generate())
    with open(os.path.join(d, "t.torrent"), "wb") as f:
        f.write(data)
    return str(lt.torrent_info(os.path.join(d, "t.torrent")).info_hash())


def seed(d, enc, connect_port):
    policy = lt.enc_policy.pe_forced if enc == "forced" else lt.enc_policy.pe_disabled
    s = lt.session({
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "out_enc_policy": int(policy), "in_enc_policy": int(policy),
        "allowed_enc_level": int(lt.enc_level.pe_rc4),
        "allow_multiple_connections_per_ip": True,
        "enable_outgoing_utp": False, "enable_incoming_utp": False,
        "alert_mask": 0,
    })
    info = lt.torrent_info(os.path.join(d, "t.torrent"))
    # A peer that dials out wants the data: it starts empty.
    save = os.path.join(d, "fetch") if connect_port else d
    os.makedirs(save, exist_ok=True)
    h = s.add_torrent({"ti": info, "save_path": save})
    deadline = time.time() + 20
    while not connect_port and not h.status().is_seeding and time.time() < deadline:
        time.sleep(0.05)
    print(s.listen_port(), str(info.info_hash()), flush=True)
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
        seed(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 0)
