# A rate-limited seeder of a folder that finds its peers only through the
# given tracker.
# Usage: seed_folder.py DIR CONTENT TRACKER_URL RATE [--make]
# With --make it only writes DIR/payload.torrent. Otherwise it seeds it from
# CONTENT's parent folder, writes its port to DIR/port.txt and runs until it
# is stopped.
import os, sys, time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
import ltkit

d, content, tracker, rate = sys.argv[1:5]
tpath = os.path.join(d, "payload.torrent")
if "--make" in sys.argv:
    ltkit.make_torrent(content, 16384, tpath + ".tmp", [tracker])
    os.rename(tpath + ".tmp", tpath)
    sys.exit(0)
s = ltkit.session(out_enc_policy=2, in_enc_policy=1)
ltkit.limit_upload(s, int(rate))
h = ltkit.seed(s, tpath, os.path.dirname(content))
ltkit.announce_port(s, d)
while True:
    time.sleep(1)
    h.force_reannounce()
