#!/usr/bin/env python3
"""The CUPS server the till prints through in the printing test: a gate in front of the test's own
CUPS on the loopback address.

  cups-gate.py PORT CUPS_PORT STALL_FILE

Every connection to 127.0.0.1:PORT is passed on to 127.0.0.1:CUPS_PORT, except that
  - a request that makes the drawer's job ("Çekmece") on the paper queue "kagit" is cut off with its
    connection, so the kick after an accepted receipt fails;
  - while STALL_FILE exists, a new connection is taken and never answered, as by a CUPS that hangs.
Prints "hazır" once it listens.
"""
import os
import socket
import sys
import threading

port, cups_port, stall = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
DRAWER = "Çekmece".encode()
PAPER = b"/printers/kagit"
held = []  # stalled connections stay open


def close(*socks):
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


def pipe(src, dst, scan):
    try:
        while True:
            data = src.recv(65536)
            if not data or (scan and DRAWER in data and PAPER in data):
                break
            dst.sendall(data)
    except OSError:
        pass
    close(src, dst)


def serve(client):
    if os.path.exists(stall):
        held.append(client)
        return
    try:
        up = socket.create_connection(("127.0.0.1", cups_port))
    except OSError:
        close(client)
        return
    threading.Thread(target=pipe, args=(client, up, True), daemon=True).start()
    threading.Thread(target=pipe, args=(up, client, False), daemon=True).start()


srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(64)
print("hazır", flush=True)
while True:
    conn, _ = srv.accept()
    serve(conn)
