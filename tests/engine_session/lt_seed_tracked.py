# A seeder that finds its peers only through the given trackers.
# Usage: lt_seed_tracked.py DIR SIZE PIECE_LEN TRACKER_URL... [--make]
# With --make it only writes DIR/payload.bin and DIR/payload.torrent (the
# trackers in its announce list). Otherwise it seeds that torrent, writes its
# port to DIR/port.txt and runs until it is stopped.
# --file=PATH makes the payload a copy of PATH; --rate=N caps the upload at
# N bytes per second.
import os, shutil, sys, time
import libtorrent as lt

opts = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
args = [a for a in sys.argv[1:] if not a.startswith("--")]
make_only = "--make" in sys.argv
d, size, plen, trackers = args[0], int(args[1]), int(args[2]), args[3:]
path = os.path.join(d, "payload.bin")
tpath = os.path.join(d, "payload.torrent")
if make_only:
    if "file" in opts:
        shutil.copyfile(opts["file"], path)
    else:
        with open(path, "wb") as f:
            f.write(os.urandom(size))
    fs = lt.file_storage()
    lt.add_files(fs, path)
    ct = lt.create_torrent(fs, plen, flags=lt.create_torrent.v1_only)
    for i, t in enumerate(trackers):
        ct.add_tracker(t, 0)
    lt.set_piece_hashes(ct, d)
    with open(tpath, "wb") as f:
        f.write(lt.bencode(ct.generate()))
    sys.exit(0)
s = lt.session({
    "listen_interfaces": "127.0.0.1:0",
    "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
    "out_enc_policy": 2, "in_enc_policy": 1,
    "allow_multiple_connections_per_ip": True,
    "announce_to_all_trackers": True, "announce_to_all_tiers": True,
    "upload_rate_limit": int(opts.get("rate", "0")),
})
if "rate" in opts:
    # Peers on loopback are exempt from limits unless put in the global class.
    f = lt.ip_filter()
    f.add_rule("0.0.0.0", "255.255.255.255", 1 << lt.session.global_peer_class_id)
    f.add_rule("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1 << lt.session.global_peer_class_id)
    s.set_peer_class_filter(f)
p = lt.add_torrent_params()
p.ti = lt.torrent_info(tpath)
p.save_path = d
p.flags |= lt.torrent_flags.seed_mode
p.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
h = s.add_torrent(p)
h.resume()
while s.listen_port() == 0 or h.status().state != lt.torrent_status.seeding:
    time.sleep(0.05)
with open(os.path.join(d, "port.tmp"), "w") as f:
    f.write("%d\n" % s.listen_port())
os.rename(os.path.join(d, "port.tmp"), os.path.join(d, "port.txt"))
while True:
    time.sleep(1)
    h.force_reannounce()
