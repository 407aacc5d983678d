# A python3-libtorrent peer that speaks uTP only (TCP off both ways).
# Usage:
#   lt_utp.py seed DIR SIZE PIECE_LEN [ENC]      makes DIR/payload.bin and
#       DIR/payload.torrent, seeds them, writes its port to DIR/port.txt
#   lt_utp.py leech DIR TORRENT PORT [ENC]       downloads from 127.0.0.1:PORT
#       (or ADDR:PORT), writes DIR/done.txt when complete
# ENC: "forced", "disabled" or "enabled" (default) stream encryption.
# --listen=ADDR listens there instead of 127.0.0.1; --rate=N caps the upload.
import os, sys, time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
import libtorrent as lt
import ltkit

opts = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
args = [a for a in sys.argv[1:] if not a.startswith("--")]
mode, d = args[0], args[1]
enc = args[5] if mode == "seed" and len(args) > 5 else args[4] if mode == "leech" and len(args) > 4 else "enabled"
settings = dict(ltkit.encryption(enc))
settings.update({
    "enable_outgoing_tcp": False, "enable_incoming_tcp": False,
    "enable_outgoing_utp": True, "enable_incoming_utp": True,
    "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.peer_notification
    | lt.alert.category_t.connect_notification | lt.alert.category_t.storage_notification
    | lt.alert.category_t.status_notification,
})
if "listen" in opts:
    settings["listen_interfaces"] = opts["listen"] + ":0"
s = ltkit.session(**settings)
ltkit.global_class_for_all(s)
if "rate" in opts:
    ltkit.limit_upload(s, int(opts["rate"]))
log = open(os.path.join(d, mode + ".log"), "w")


def drain():
    for a in s.pop_alerts():
        log.write("alert: %s\n" % a.message())
    log.flush()


if mode == "seed":
    size, plen = int(args[2]), int(args[3])
    path = os.path.join(d, "payload.bin")
    tpath = os.path.join(d, "payload.torrent")
    if not os.path.exists(tpath):
        ltkit.write_random(path, size)
        ltkit.make_torrent(path, plen, tpath)
    h = ltkit.seed(s, tpath, d)
    ltkit.announce_port(s, d)
    while True:
        time.sleep(0.5)
        st = h.status()
        log.write("peers=%d uploaded=%d\n" % (st.num_peers, st.total_upload))
        drain()
else:
    tpath, target = args[2], args[3]
    host, port = (target.rsplit(":", 1) + [None])[:2] if ":" in target else ("127.0.0.1", target)
    h = ltkit.add(s, tpath, d)
    h.replace_trackers([])
    last = 0
    while not h.status().is_seeding:
        if time.time() - last > 2:
            h.connect_peer((host, int(port)))
            last = time.time()
            st = h.status()
            log.write("state=%s peers=%d progress=%.3f rate=%d\n" % (st.state, st.num_peers, st.progress, st.download_rate))
            drain()
        time.sleep(0.05)
    drain()
    ltkit.write_file(d, "done.txt", "done\n")
    while True:
        time.sleep(1)
