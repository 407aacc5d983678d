# Downloads a torrent from exactly one peer it dials itself, with trackers,
# DHT and local discovery off. Usage: lt_leech.py DIR TORRENT PORT.
# Writes DIR/done.txt once the download is complete.
import os, sys, time
import libtorrent as lt

d, tpath, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = lt.session({
    "listen_interfaces": "127.0.0.1:0",
    "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
    "out_enc_policy": 2, "in_enc_policy": 1,
    "allow_multiple_connections_per_ip": True,
    # The session under test speaks TCP only.
    "enable_outgoing_utp": False, "enable_incoming_utp": False,
    "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.peer_notification | lt.alert.category_t.connect_notification,
})
ti = lt.torrent_info(tpath)
p = lt.add_torrent_params()
p.ti = ti
p.save_path = d
p.trackers = []
p.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
h = s.add_torrent(p)
h.replace_trackers([])
h.resume()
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
with open(os.path.join(d, "done.tmp"), "w") as f:
    f.write("done\n")
os.rename(os.path.join(d, "done.tmp"), os.path.join(d, "done.txt"))
while True:
    time.sleep(1)
