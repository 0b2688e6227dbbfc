#!/usr/bin/env python3
"""A thermal printer of the tests on the loopback address: answers the real-time status requests
(DLE EOT 1, 2, 3, 4: twelve bytes) with the status bytes given in hexadecimal (none: a printer that
does not answer), and keeps what each connection brought in DIR/baglanti-N.bin. Prints its port.

usage: escpos-printer.py DIR HEX"""
import os, socket, sys, threading

folder, answer = sys.argv[1], bytes.fromhex(sys.argv[2])
os.makedirs(folder, exist_ok=True)
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(8)
print(server.getsockname()[1], flush=True)
count = 0


def serve(conn, n):
    got = b""
    answered = False
    while True:
        data = conn.recv(65536)
        if not data:
            break
        got += data
        if not answered and len(got) >= 12 and answer:
            conn.sendall(answer)
            answered = True
    conn.close()
    path = os.path.join(folder, "baglanti-%d.bin" % n)
    with open(path + ".tmp", "wb") as f:
        f.write(got)
    os.rename(path + ".tmp", path)


while True:
    conn, _ = server.accept()
    count += 1
    threading.Thread(target=serve, args=(conn, count), daemon=True).start()
