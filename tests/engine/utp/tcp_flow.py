# A TCP bulk flow for the uTP tests. "sink ADDR PORT FILE" counts the bytes
# its connections receive into FILE (rewritten ten times a second); "source
# ADDR PORT [N]" sends zeros to it over N connections (4 by default) as fast
# as TCP lets it.
import os, socket, sys, threading, time

mode, addr, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
if mode == "sink":
    out = sys.argv[4]
    total = [0]
    lock = threading.Lock()

    def write():
        with open(out + ".tmp", "w") as f:
            f.write("%d\n" % total[0])
        os.rename(out + ".tmp", out)

    def drain(conn):
        while True:
            b = conn.recv(1 << 16)
            if not b:
                return
            with lock:
                total[0] += len(b)

    def report():
        while True:
            time.sleep(0.1)
            with lock:
                write()

    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((addr, port))
    srv.listen(16)
    write()
    threading.Thread(target=report, daemon=True).start()
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=drain, args=(conn,), daemon=True).start()
else:
    n = int(sys.argv[4]) if len(sys.argv) > 4 else 4
    block = b"\0" * (1 << 16)

    def pump():
        s = socket.create_connection((addr, port))
        while True:
            s.sendall(block)

    for _ in range(n):
        threading.Thread(target=pump, daemon=True).start()
    while True:
        time.sleep(1)
