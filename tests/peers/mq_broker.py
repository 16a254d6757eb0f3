#!/usr/bin/env python3
"""Loopback message broker for storage-node tests (line protocol of
docs/formats.md, "Loopback message broker").

Keeps the shared hashes, routes messages between connected queues and
answers the test's control requests (it plays the manager's side of the
shared hashes). Start: mq_broker.py [port]; the first line on standard output is
"PORT <n>". Stops on SIGTERM.
"""
import fnmatch
import signal
import socket
import sys
import threading
import urllib.parse

LOCK = threading.Lock()
HASHES = {}   # subject -> {key: value}
CLIENTS = []  # connected Client objects
SENT = []     # (sender, receiver, body) of every SEND


def enc(text):
    return urllib.parse.quote(text, safe="")


def dec(text):
    return urllib.parse.unquote(text)


def update_body(cmd, subject, key, value=""):
    return ("mqsh.cmd=%s&mqsh.subject=%s&mqsh.key=%s&mqsh.value=%s" %
            (cmd, enc(subject), enc(key), enc(value)))


class Client:
    def __init__(self, conn):
        self.conn = conn
        self.queue = ""
        self.patterns = []
        self.wlock = threading.Lock()

    def write(self, *fields):
        line = " ".join(enc(f) for f in fields) + "\n"
        with self.wlock:
            try:
                self.conn.sendall(line.encode())
            except OSError:
                pass

    def deliver(self, sender, body):
        self.write("MSG", sender, body)


def subscribers(subject, exclude=None):
    return [c for c in CLIENTS if c is not exclude and
            any(fnmatch.fnmatchcase(subject, p) for p in c.patterns)]


def handle(client, fields):
    cmd, args = fields[0], fields[1:]
    with LOCK:
        if cmd == "HELLO" and len(args) == 1:
            client.queue = args[0]
            client.write("WELCOME")
        elif cmd == "SEND" and len(args) == 2:
            SENT.append((client.queue, args[0], args[1]))
            for c in CLIENTS:
                if c is not client and c.queue and \
                        fnmatch.fnmatchcase(c.queue, args[0]):
                    c.deliver(client.queue, args[1])
        elif cmd == "SUBSCRIBE" and len(args) == 1:
            client.patterns.append(args[0])
            for subject, keys in HASHES.items():
                if fnmatch.fnmatchcase(subject, args[0]):
                    for k, v in keys.items():
                        client.deliver("/broker",
                                       update_body("set", subject, k, v))
        elif cmd == "HSET" and len(args) == 3:
            HASHES.setdefault(args[0], {})[args[1]] = args[2]
            for c in subscribers(args[0], client):
                c.deliver("/broker", update_body("set", *args))
        elif cmd == "HDEL" and len(args) == 2:
            HASHES.get(args[0], {}).pop(args[1], None)
            for c in subscribers(args[0], client):
                c.deliver("/broker", update_body("del", *args))
        elif cmd == "HDROP" and len(args) == 1:
            HASHES.pop(args[0], None)
            for c in subscribers(args[0], client):
                c.deliver("/broker", update_body("drop", args[0], ""))
        elif cmd == "HGET" and len(args) == 2:
            keys = HASHES.get(args[0], {})
            if args[1] in keys:
                client.write("VALUE", keys[args[1]])
            else:
                client.write("NONE")
        elif cmd == "SENT":
            client.write("COUNT", str(len(SENT)))
            for s, r, b in SENT:
                client.write("SENT", s, r, b)
        elif cmd == "SUBS":
            subs = [(c.queue, p) for c in CLIENTS for p in c.patterns]
            client.write("COUNT", str(len(subs)))
            for q, p in subs:
                client.write("SUB", q, p)
        else:
            client.write("ERR", "bad request")


def serve(conn):
    client = Client(conn)
    with LOCK:
        CLIENTS.append(client)
    buf = b""
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            buf += data
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                if line:
                    fields = [dec(f) for f in line.decode().split(" ")]
                    handle(client, fields)
    except OSError:
        pass
    finally:
        with LOCK:
            CLIENTS.remove(client)
        conn.close()


def main():
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    signal.signal(signal.SIGINT, lambda *a: sys.exit(0))
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # an optional port: the one a test holds reserved for the broker (bound
    # beside the reservation, both with SO_REUSEADDR), so that a stopped
    # broker comes back at its address
    srv.bind(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0))
    srv.listen(64)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
