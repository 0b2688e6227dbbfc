#!/usr/bin/env python3
"""Another account of the machine that takes the till's ports, for the end-to-end tests.

The test command starts this as root; it drops to the account given (by default "nobody") and
serves commands on a Unix socket that the till's user may reach:

  bind PORT [ADDRESS]    bind a socket to ADDRESS:PORT (127.0.0.1 unless given) without listening,
                         which no table of listeners shows
  listen PORT [ADDRESS]  listen on ADDRESS:PORT (the socket bound before, if any) and keep what
                         every connection sends (answers "ok" or "hata ...")
  report                 one JSON line: a list of connections, each the hex of what it sent
  close                  stop listening and forget what was kept
  http METHOD PORT PATH [TYPE BODY]
                         one HTTP request to 127.0.0.1:PORT as this account, with a body of that
                         content type when given; answers the status and the hex of the answer's body

A connecting client is answered like a server without TLS ("N" to a TLS or GSS request), the way an
impostor that does not hold the cluster's key would have to answer.
"""
import encodings.idna  # noqa: F401 (host names are encoded after the account is dropped)
import http.client
import json
import os
import pwd
import socket
import sys
import threading

SSL_REQUEST = bytes.fromhex("0000000804d2162f")
GSS_REQUEST = bytes.fromhex("0000000804d21630")


class Impostor:
    def __init__(self):
        self.lock = threading.Lock()
        self.server = None
        self.seen = []

    def bind(self, port, address="127.0.0.1"):
        self.close()
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # bound past the connections of an earlier server still waiting out their close, and then
        # exclusive, as a program that does not share its address: the till's server cannot bind
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 0)
        self.server = s

    def listen(self, port, address="127.0.0.1"):
        s = self.server
        if s is None or s.getsockname() != (address, port):
            self.bind(port, address)
            s = self.server
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.listen(64)
        self.server = s
        threading.Thread(target=self.accept, args=(s,), daemon=True).start()

    def accept(self, s):
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            threading.Thread(target=self.talk, args=(conn,), daemon=True).start()

    def talk(self, conn):
        got = bytearray()
        with self.lock:
            self.seen.append(got)
        conn.settimeout(5)
        try:
            while len(got) < 65536:
                data = conn.recv(4096)
                if not data:
                    break
                with self.lock:
                    got.extend(data)
                # a request for TLS or GSS encryption is refused; anything else is kept and waited on
                if bytes(got).endswith(SSL_REQUEST) or bytes(got).endswith(GSS_REQUEST):
                    conn.sendall(b"N")
        except OSError:
            pass
        finally:
            conn.close()

    def report(self):
        with self.lock:
            return [bytes(g).hex() for g in self.seen]

    def close(self):
        if self.server:
            # shut down first: a thread waiting in accept() would keep the port listening
            try:
                self.server.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.server.close()
            self.server = None
        with self.lock:
            self.seen = []


def request(method, port, path, kind=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=10)
    headers = {"Content-Type": kind} if kind else {}
    conn.request(method, path, body=body.encode() if body is not None else None, headers=headers)
    answer = conn.getresponse()
    text = answer.read()
    conn.close()
    return "%d %s" % (answer.status, text.hex())


def main():
    path, account = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "nobody"
    if os.path.exists(path):
        os.unlink(path)
    control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    control.bind(path)
    os.chmod(path, 0o666)
    control.listen(4)
    if os.getuid() == 0:
        user = pwd.getpwnam(account)
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
    impostor = Impostor()
    while True:
        conn, _ = control.accept()
        with conn, conn.makefile("rw") as f:
            for line in f:
                words = line.split()
                try:
                    if words[:1] in (["bind"], ["listen"]):
                        getattr(impostor, words[0])(int(words[1]), *words[2:3])
                        f.write("ok\n")
                    elif words[:1] == ["http"]:
                        f.write(request(*words[1:]) + "\n")
                    elif words == ["report"]:
                        f.write(json.dumps(impostor.report()) + "\n")
                    elif words == ["close"]:
                        impostor.close()
                        f.write("ok\n")
                    else:
                        f.write("hata bilinmeyen komut\n")
                except (OSError, ValueError, IndexError, TypeError, http.client.HTTPException) as e:
                    f.write("hata %s\n" % e)
                f.flush()


if __name__ == "__main__":
    main()
