#!/usr/bin/env python3
"""Demo set-up of one running storage node (called by start-node.sh --demo).

Plays the manager's side of the shared hashes at the loopback broker: gives
the node its manager and node key, registers one file system under
<dir>/data/fs01 and waits until the node booted it. Then prints an xrdcp
upload and download of one file with capabilities sealed under the node key
by kiv-capability; the lines print as they are to be run.

Usage: node-demo.py BROKER_PORT NODE_PORT DIR MANAGER CAPABILITY_TOOL
The node key is read from DIR/demo/symkey (Base64 text, mode 0600).
"""
import os
import socket
import subprocess
import sys
import time
import urllib.parse

FSID = 1
FID = 0x1001
UUID = "d3b07384-d9a0-4c9b-8f1e-0a1b2c3d4e5f"
NODE_UID = 2


def enc(text):
    return urllib.parse.quote(text, safe="")


class Broker:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buf = b""

    def send(self, *fields):
        self.sock.sendall((" ".join(enc(f) for f in fields) + "\n").encode())

    def line(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise OSError("broker closed the connection")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return [urllib.parse.unquote(f) for f in line.decode().split(" ")]

    def subscriptions(self):
        self.send("SUBS")
        count = int(self.line()[1])
        return [self.line()[1] for _ in range(count)]

    def hget(self, subject, key):
        self.send("HGET", subject, key)
        reply = self.line()
        return reply[1] if reply[0] == "VALUE" else None

    def hset(self, subject, key, value):
        self.send("HSET", subject, key, value)


def wait(what, probe, limit=120):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = probe()
        if value:
            return value
        time.sleep(0.2)
    sys.exit("demo: no %s within %d s" % (what, limit))


def node_host_port(broker, node_port):
    tail = ":%d/fst" % node_port
    for s in broker.subscriptions():
        if s.startswith("/kiv/") and s.endswith(tail):
            return s[len("/kiv/"):-len("/fst")]
    return None


def seal(tool, keyfile, capability):
    out = subprocess.run([tool, "seal", "--key-file", keyfile, "--valid",
                          "3600", capability], check=True,
                         stdout=subprocess.PIPE, text=True)
    return out.stdout.strip()


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)

    broker_port, node_port = int(sys.argv[1]), int(sys.argv[2])
    node_dir, manager, tool = sys.argv[3], sys.argv[4], sys.argv[5]
    keyfile = os.path.join(node_dir, "demo", "symkey")
    with open(keyfile) as f:
        symkey = f.read().strip()

    broker = Broker(broker_port)
    hostport = wait("node queue at the broker",
                    lambda: node_host_port(broker, node_port))
    broker.hset("/config/demo/node/" + hostport, "manager", manager)
    broker.hset("/config/demo/node/" + hostport, "symkey", symkey)

    root = os.path.join(node_dir, "data", "fs01")
    os.makedirs(root, mode=0o700, exist_ok=True)
    os.chown(root, NODE_UID, NODE_UID)
    label = os.path.join(root, ".kivfsuuid")
    if not os.path.exists(label):
        with open(label, "wb") as f:
            f.write(UUID.encode() + b"\0")
    queue = "/kiv/" + hostport + "/fst" + root
    for key, value in (("configstatus", "rw"), ("id", str(FSID)),
                       ("uuid", UUID), ("bootsenttime", str(int(time.time())))):
        broker.hset(queue, key, value)
    wait("booted file system",
         lambda: broker.hget(queue, "stat.boot") == "booted")

    path = "/kiv/demo/file1"
    cap = ("mgm.path=%s&mgm.manager=%s&mgm.fid=%x&mgm.cid=5"
           "&mgm.sec=unix|root|localhost|||||xrdcp&mgm.lid=2&mgm.ruid=0"
           "&mgm.rgid=0&mgm.uid=0&mgm.gid=0&mgm.fsid=%d&mgm.bookingsize=0"
           % (path, manager, FID, FSID))
    url = "root://127.0.0.1:%d/%s?" % (node_port, path)
    local = os.path.join(node_dir, "demo", "hello.txt")
    with open(local, "w") as f:
        f.write("hello from the storage node demo\n")
    back = os.path.join(node_dir, "demo", "hello.back.txt")
    print("demo: file system %d booted at %s; manager %s" % (FSID, root,
                                                              manager))
    print("demo: upload and download (capabilities valid for one hour):")
    print("xrdcp -f %s '%s%s'" % (local, url,
                                  seal(tool, keyfile, cap + "&mgm.access=create")))
    print("xrdcp -f '%s%s' %s" % (url, seal(tool, keyfile,
                                            cap + "&mgm.access=read"), back))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
