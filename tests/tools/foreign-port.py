#!/usr/bin/env python3
"""Another account of the machine that takes the till's ports, for the end-to-end tests.

The test command starts this as root; it drops to the account given (by default "nobody") and
serves commands on a Unix socket that the till's user may reach:

  bind PORT [ADDRESS]    bind a socket to ADDRESS:PORT (127.0.0.1 unless given; IPv6 when the
                         address has a colon) without listening, which no table of listeners shows
  listen PORT [ADDRESS [v6only]]
                         listen on ADDRESS:PORT (the socket bound before, if any; an IPv6 one that
                         takes no IPv4 with "v6only") and keep what every connection sends (answers
                         "ok" or "hata ..."); several addresses and ports may listen at once
  udp PORT ADDRESS       bind a datagram socket to ADDRESS:PORT with address reuse, as a program
                         that would share the till's discovery port, and answer every datagram
                         with a discovery reply that names a false server (6.6.6.6)
  report                 one JSON line: a list of connections, each the hex of what it sent
  datagrams              how many datagrams the datagram sockets received
  close [PORT [ADDRESS]] stop listening (everywhere, or on that port and address) and forget what
                         was kept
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


def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


class Impostor:
    def __init__(self):
        self.lock = threading.Lock()
        self.servers = {}  # (address, port) -> socket
        self.seen = []
        self.datagrams = 0

    def bind(self, port, address="127.0.0.1", v6only=None):
        self.close(port, address)
        s = socket.socket(family(address), socket.SOCK_STREAM)
        if family(address) == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if v6only == "v6only" else 0)
        # bound past the connections of an earlier server still waiting out their close, and then
        # exclusive, as a program that does not share its address: the till's server cannot bind
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 0)
        self.servers[(address, port)] = s
        return s

    def listen(self, port, address="127.0.0.1", v6only=None):
        s = self.servers.get((address, port)) or self.bind(port, address, v6only)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.listen(64)
        threading.Thread(target=self.accept, args=(s,), daemon=True).start()

    def udp(self, port, address):
        self.close(port, address)
        s = socket.socket(family(address), socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        self.servers[(address, port)] = s
        threading.Thread(target=self.answer, args=(s,), daemon=True).start()

    def answer(self, s):
        false = json.dumps({"app": "borvek-kasa", "name": "sahte", "ip": "6.6.6.6", "port": 8095, "version": "9"})
        while True:
            try:
                _, sender = s.recvfrom(2048)
            except OSError:
                return
            with self.lock:
                self.datagrams += 1
            try:
                s.sendto(false.encode(), sender)
            except OSError:
                pass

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

    def close(self, port=None, address="127.0.0.1"):
        keys = list(self.servers) if port is None else [(address, port)]
        for key in keys:
            s = self.servers.pop(key, None)
            if s is None:
                continue
            # shut down first: a thread waiting in accept() would keep the port listening
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        if port is None:
            with self.lock:
                self.seen = []
                self.datagrams = 0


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
                        getattr(impostor, words[0])(int(words[1]), *words[2:4])
                        f.write("ok\n")
                    elif words[:1] == ["udp"]:
                        impostor.udp(int(words[1]), words[2])
                        f.write("ok\n")
                    elif words == ["datagrams"]:
                        with impostor.lock:
                            f.write("%d\n" % impostor.datagrams)
                    elif words[:1] == ["http"]:
                        f.write(request(*words[1:]) + "\n")
                    elif words == ["report"]:
                        f.write(json.dumps(impostor.report()) + "\n")
                    elif words[:1] == ["close"]:
                        impostor.close(int(words[1]), *words[2:3]) if len(words) > 1 else impostor.close()
                        f.write("ok\n")
                    else:
                        f.write("hata bilinmeyen komut\n")
                except (OSError, ValueError, IndexError, TypeError, http.client.HTTPException) as e:
                    f.write("hata %s\n" % e)
                f.flush()


if __name__ == "__main__":
    main()
