# Downloads a torrent from exactly one peer it dials itself, with trackers,
# DHT and local discovery off. Usage: lt_leech.py DIR TORRENT PORT.
# Writes DIR/done.txt once the download is complete.
import os, sys, time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
import libtorrent as lt
import ltkit

d, tpath, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = ltkit.session(
    out_enc_policy=2, in_enc_policy=1,
    # The session under test speaks TCP only.
    enable_outgoing_utp=False, enable_incoming_utp=False,
    alert_mask=lt.alert.category_t.error_notification | lt.alert.category_t.peer_notification | lt.alert.category_t.connect_notification,
)
h = ltkit.add(s, tpath, d)
h.replace_trackers([])
last = 0
log = open(os.path.join(d, "leech.log"), "w")
while not h.status().is_seeding:
    if time.time() - last > 2:
        h.connect_peer(("127.0.0.1", port))
        last = time.time()
        st = h.status()
        log.write("state=%s peers=%d progress=%.2f\n" % (st.state, st.num_peers, st.progress))
        for a in s.pop_alerts():
            log.write("alert: %s\n" % a.message())
        log.flush()
    time.sleep(0.05)
ltkit.write_file(d, "done.txt", "done\n")
while True:
    time.sleep(1)
