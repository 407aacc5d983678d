# A seeder that finds its peers only through the given trackers.
# Usage: lt_seed_tracked.py DIR SIZE PIECE_LEN TRACKER_URL... [--make]
# With --make it only writes DIR/payload.bin and DIR/payload.torrent (the
# trackers in its announce list). Otherwise it seeds that torrent, writes its
# port to DIR/port.txt and runs until it is stopped.
# --file=PATH makes the payload a copy of PATH (a file or a folder);
# --name=NAME names it (and the torrent) NAME instead of payload.bin;
# --rate=N caps the upload at N bytes per second; --port=N listens on N.
# While it seeds, DIR/uploaded.txt holds the payload bytes it has sent and
# the number of peer connections it has taken part in.
import os, shutil, sys, time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
import ltkit

opts = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
args = [a for a in sys.argv[1:] if not a.startswith("--")]
make_only = "--make" in sys.argv
d, size, plen, trackers = args[0], int(args[1]), int(args[2]), args[3:]
path = os.path.join(d, opts.get("name", "payload.bin"))
tpath = os.path.join(d, "payload.torrent")
if make_only:
    if "file" in opts and os.path.isdir(opts["file"]):
        shutil.copytree(opts["file"], path)
    elif "file" in opts:
        shutil.copyfile(opts["file"], path)
    else:
        ltkit.write_random(path, size)
    ltkit.make_torrent(path, plen, tpath, trackers)
    sys.exit(0)
s = ltkit.session(out_enc_policy=2, in_enc_policy=1,
                  announce_to_all_trackers=True, announce_to_all_tiers=True,
                  **({"listen_interfaces": "127.0.0.1:" + opts["port"]} if "port" in opts else {}))
if "rate" in opts:
    ltkit.limit_upload(s, int(opts["rate"]))
h = ltkit.seed(s, tpath, d)
ltkit.announce_port(s, d)
seen = set()
tick = 0
while True:
    time.sleep(0.2)
    for p in h.get_peer_info():
        seen.add(tuple(p.ip))
    ltkit.write_file(d, "uploaded.txt", "%d %d\n" % (h.status().total_payload_upload, len(seen)))
    tick += 1
    if tick % 5 == 0:
        h.force_reannounce()
