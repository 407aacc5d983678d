# A python3-libtorrent peer on loopback with every discovery feature off.
#   peer.py make DIR PIECE_LEN NAME SIZE...   data under DIR (one file DIR/NAME
#       for a single size, else a folder DIR/NAME of files f0, f1, ...) and
#       DIR/t.torrent; prints the info hash in hex.
#   peer.py seed DIR [UPLOAD_LIMIT]           seeds DIR/t.torrent from DIR;
#       writes its port to DIR/port.txt; a line "connect PORT" on its input
#       dials 127.0.0.1:PORT; ends when its input closes. DIR/uploaded.txt
#       holds the payload bytes it has sent so far.
#   peer.py fetch DIR OUT PORT[,PORT...]      downloads into OUT from
#       127.0.0.1:PORT (each of them); prints "done" when complete.
# HV_LT_ENCRYPTION=forced|disabled makes the peer require or refuse stream
# encryption both ways; unset, it takes either.
# HV_LT_UPLOAD_SLOTS=N gives a seeder N upload slots, handed round its
# interested peers every second, loopback peers too; the chokes it sent
# are counted in DIR/chokes.txt.
import os, sys, time, threading
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
import libtorrent as lt
import ltkit

def session(upload_limit=0):
    extra = {}
    slots = os.environ.get("HV_LT_UPLOAD_SLOTS")
    if slots:
        extra = {"unchoke_slots_limit": int(slots), "unchoke_interval": 1, "optimistic_unchoke_interval": 1, "seeding_piece_quota": 2,
                 "seed_choking_algorithm": int(lt.seed_choking_algorithm_t.round_robin)}
    s = ltkit.session(upload_rate_limit=upload_limit, enable_outgoing_utp=False, enable_incoming_utp=False,
                      **ltkit.encryption(os.environ.get("HV_LT_ENCRYPTION", "")), **extra)
    if slots:
        ltkit.global_class_for_all(s)
    return s

def count_chokes(h, folder):
    """Writes how many times an interested peer was choked, as it changes."""
    was, total = {}, 0
    ltkit.write_file(folder, "chokes.txt", "0\n")
    while True:
        for p in h.get_peer_info():
            choked = bool(p.flags & lt.peer_info.choked)
            if choked and was.get(p.ip) is False and p.flags & lt.peer_info.remote_interested:
                total += 1
                ltkit.write_file(folder, "chokes.txt", "%d\n" % total)
            was[p.ip] = choked
        time.sleep(0.02)

handle = None

def watch_stdin():
    def run():
        for line in sys.stdin:
            parts = line.split()
            if len(parts) == 2 and parts[0] == "connect" and handle is not None:
                handle.connect_peer(("127.0.0.1", int(parts[1])))
        os._exit(0)
    threading.Thread(target=run, daemon=True).start()

cmd, d = sys.argv[1], sys.argv[2]
tpath = os.path.join(d, "t.torrent")
if cmd == "make":
    plen, name, sizes = int(sys.argv[3]), sys.argv[4], [int(x) for x in sys.argv[5:]]
    if len(sizes) == 1:
        ltkit.write_random(os.path.join(d, name), sizes[0])
    else:
        os.makedirs(os.path.join(d, name), exist_ok=True)
        for i, n in enumerate(sizes):
            ltkit.write_random(os.path.join(d, name, "f%d" % i), n)
    ltkit.make_torrent(os.path.join(d, name), plen, tpath)
    print(str(lt.torrent_info(tpath).info_hash()), flush=True)
    sys.exit(0)

watch_stdin()
if cmd == "seed":
    limit = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    s = session(limit)
    if limit:
        ltkit.global_class_for_all(s)  # else loopback peers go unpaced
    handle = ltkit.seed(s, tpath, d)
    ltkit.announce_port(s, d)
    def count_upload():
        while True:
            ltkit.write_file(d, "uploaded.txt", "%d\n" % handle.status().total_payload_upload)
            time.sleep(0.1)
    threading.Thread(target=count_upload, daemon=True).start()
    if os.environ.get("HV_LT_UPLOAD_SLOTS"):
        count_chokes(handle, d)
    while True:
        time.sleep(1)
elif cmd == "fetch":
    out, ports = sys.argv[3], [int(p) for p in sys.argv[4].split(",")]
    s = session()
    h = ltkit.add(s, tpath, out)
    for port in ports:
        h.connect_peer(("127.0.0.1", port))
    last = 0
    while True:
        st = h.status()
        if st.is_seeding:
            print("done", flush=True)
            break
        if time.time() - last > 2:
            for port in ports:
                h.connect_peer(("127.0.0.1", port))
            last = time.time()
        time.sleep(0.1)
    while True:
        time.sleep(1)
