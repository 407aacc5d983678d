# Seeds one freshly made file over loopback with every discovery feature off.
# Usage: lt_seed.py DIR SIZE PIECE_LEN [make]; with make it only writes the
# file and its torrent (DIR/payload.torrent). Otherwise it writes its port
# to DIR/port.txt and seeds until it is stopped.
import os, sys, time, threading
import libtorrent as lt

d, size, plen = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
path = os.path.join(d, "payload.bin")
with open(path, "wb") as f:
    f.write(os.urandom(size))
fs = lt.file_storage()
lt.add_files(fs, path)
ct = lt.create_torrent(fs, plen, flags=lt.create_torrent.v1_only)
lt.set_piece_hashes(ct, d)
tpath = os.path.join(d, "payload.torrent")
with open(tpath, "wb") as f:
    f.write(lt.bencode(ct.generate()))
if len(sys.argv) > 4 and sys.argv[4] == "make":
    sys.exit(0)
s = lt.session({
    "listen_interfaces": "127.0.0.1:0",
    "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
    "out_enc_policy": 2, "in_enc_policy": 1,
    "allow_multiple_connections_per_ip": True,
})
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
