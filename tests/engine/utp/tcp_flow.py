# A TCP bulk flow for the uTP tests. "sink ADDR PORT FILE" counts the bytes it
# receives into FILE (rewritten ten times a second); "source ADDR PORT"
# sends zeros to it as fast as TCP lets it.
import os, socket, sys, time

mode, addr, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
if mode == "sink":
    out = sys.argv[4]
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((addr, port))
    srv.listen(1)
    with open(out + ".tmp", "w") as f:
        f.write("0\n")
    os.rename(out + ".tmp", out)
    conn, _ = srv.accept()
    total, last = 0, 0.0
    while True:
        b = conn.recv(1 << 16)
        if not b:
            break
        total += len(b)
        if time.time() - last > 0.1:
            with open(out + ".tmp", "w") as f:
                f.write("%d\n" % total)
            os.rename(out + ".tmp", out)
            last = time.time()
else:
    s = socket.create_connection((addr, port))
    block = b"\0" * (1 << 16)
    while True:
        s.sendall(block)
