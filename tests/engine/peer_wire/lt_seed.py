# Seeds one freshly made file over loopback with every discovery feature off.
# Usage: lt_seed.py DIR SIZE PIECE_LEN [make | rate=N]; with make it only
# writes the file and its torrent (DIR/payload.torrent). Otherwise it writes
# its port to DIR/port.txt and seeds until it is stopped, with rate=N capping
# its upload at N bytes per second.
import os, sys, time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
import ltkit

d, size, plen = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
extra = sys.argv[4] if len(sys.argv) > 4 else ""
path = os.path.join(d, "payload.bin")
tpath = os.path.join(d, "payload.torrent")
ltkit.write_random(path, size)
ltkit.make_torrent(path, plen, tpath)
if extra == "make":
    sys.exit(0)
s = ltkit.session(out_enc_policy=2, in_enc_policy=1)
if extra.startswith("rate="):
    ltkit.limit_upload(s, int(extra[5:]))
ltkit.seed(s, tpath, d)
ltkit.announce_port(s, d)
while True:
    time.sleep(1)
