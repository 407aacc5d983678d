#!/usr/bin/python3
# A python3-libtorrent DHT node for the tests: listens on one address,
# bootstraps from the given nodes, optionally announces an info hash, and
# rewrites a JSON report (its live routing-table nodes, peers it found)
# every half second until it is killed.
import argparse
import json
import os
import time

import libtorrent as lt

ap = argparse.ArgumentParser()
ap.add_argument("--listen", required=True)  # ip:port
ap.add_argument("--bootstrap", default="")  # ip:port,ip:port
ap.add_argument("--seed", default="")  # folder: seed a small torrent made there
ap.add_argument("--get-peers", default="")  # info hash hex
ap.add_argument("--report", required=True)
a = ap.parse_args()

ses = lt.session({
    "listen_interfaces": a.listen,
    "enable_dht": True,
    "dht_bootstrap_nodes": a.bootstrap,
    "enable_lsd": False,
    "enable_upnp": False,
    "enable_natpmp": False,
    "dht_restrict_routing_ips": False,
    "dht_restrict_search_ips": False,
    "dht_ignore_dark_internet": False,
    "dht_announce_interval": 5,
    "alert_mask": lt.alert.category_t.all_categories & ~lt.alert.category_t.dht_log_notification & ~lt.alert.category_t.peer_log_notification & ~lt.alert.category_t.torrent_log_notification,
})
port = int(a.listen.rsplit(":", 1)[1])
for node in filter(None, a.bootstrap.split(",")):
    host, p = node.rsplit(":", 1)
    ses.add_dht_node((host, int(p)))

info_hash = ""
if a.seed:
    # A small torrent, seeded: the session announces it on the DHT itself.
    os.makedirs(a.seed, exist_ok=True)
    with open(os.path.join(a.seed, "payload.bin"), "wb") as f:
        f.write(os.urandom(256 * 1024))
    fs = lt.file_storage()
    lt.add_files(fs, os.path.join(a.seed, "payload.bin"))
    ct = lt.create_torrent(fs)
    lt.set_piece_hashes(ct, a.seed)
    ti = lt.torrent_info(ct.generate())
    info_hash = str(ti.info_hashes().v1)
    ses.add_torrent({"ti": ti, "save_path": a.seed, "flags": lt.torrent_flags.seed_mode})

live, peers, started = [], set(), time.time()
tick = 0
while True:
    state = ses.dht_state() or {}
    ids = state.get(b"node-id") or []
    for nid in ids:
        ses.dht_live_nodes(lt.sha1_hash(nid[:20]))
    if a.get_peers and tick % 4 == 0:
        ses.dht_get_peers(lt.sha1_hash(bytes.fromhex(a.get_peers)))
    time.sleep(0.5)
    for al in ses.pop_alerts():
        if isinstance(al, lt.dht_live_nodes_alert):
            live = ["%s:%d" % (n["endpoint"][0], n["endpoint"][1]) for n in al.nodes]
        elif isinstance(al, lt.dht_get_peers_reply_alert):
            for p in al.peers():
                peers.add("%s:%d" % (p[0], p[1]))
    tmp = a.report + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"info_hash": info_hash, "live": live, "peers": sorted(peers)}, f)
    os.replace(tmp, a.report)
    tick += 1
