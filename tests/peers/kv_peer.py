#!/usr/bin/env python3
"""Scripted key-value peer speaking the Redis protocol on a loopback port.

Plays the store behaviours that no installable server has: the HMAC
challenge handshake, ACTIVATE-PUSH-TYPES with push messages, "MOVED"
redirects, temporary unavailability errors, replies without a request,
malformed MULTI answers, slow reading, connections dropped after taking a
command (with no reply or halfway through one), the locality-hash commands (LHSET
key field hint value, LHGET, LHDEL, LHLEN) and "telddb_bulkload_finalize".
Plain data commands (including SCAN with MATCH/COUNT, paged by an offset
cursor) work on one in-memory store shared by every connection.

Start: kv_peer.py [options]; the first line on standard output is
"PORT <n>". Stops on SIGTERM. Extend by adding functions to COMMANDS.
"""
import argparse
import hashlib
import hmac
import os
import signal
import socket
import sys
import threading
import time

LOCK = threading.Lock()
STORE = {}  # key -> bytes | dict | set
STATS = {"unavailable_left": 0, "commands": 0, "bulkload_finalized": 0, "scans": 0}


class LocalityHash(dict):
    """A locality hash of the store: field -> (locality hint, value)."""


def enc_bulk(b):
    if b is None:
        return b"$-1\r\n"
    return b"$" + str(len(b)).encode() + b"\r\n" + b + b"\r\n"


def enc_status(s):
    return b"+" + s.encode() + b"\r\n"


def enc_err(s):
    return b"-" + s.encode() + b"\r\n"


def enc_int(i):
    return b":" + str(i).encode() + b"\r\n"


def enc_arr(items, kind=b"*"):
    return kind + str(len(items)).encode() + b"\r\n" + b"".join(items)


class ProtocolError(Exception):
    pass


class DropAfter(Exception):
    """Ends the connection after the replies so far and these bytes."""

    def __init__(self, data):
        super().__init__()
        self.data = data


class Reader:
    """Incremental parser of request arrays of bulk strings."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data

    def _line(self, pos):
        end = self.buf.find(b"\r\n", pos)
        if end < 0:
            return None, pos
        return self.buf[pos:end], end + 2

    def pull(self):
        if not self.buf:
            return None
        if self.buf[:1] != b"*":
            line, pos = self._line(0)
            if line is None:
                return None
            self.buf = self.buf[pos:]
            return line.split()  # inline command
        line, pos = self._line(0)
        if line is None:
            return None
        try:
            n = int(line[1:])
        except ValueError:
            raise ProtocolError("bad array header")
        args = []
        for _ in range(n):
            line, pos2 = self._line(pos)
            if line is None:
                return None
            if line[:1] != b"$":
                raise ProtocolError("expected bulk string")
            ln = int(line[1:])
            if len(self.buf) < pos2 + ln + 2:
                return None
            args.append(self.buf[pos2:pos2 + ln])
            pos = pos2 + ln + 2
        self.buf = self.buf[pos:]
        return args


class Session:
    def __init__(self, sock, opts):
        self.sock = sock
        self.opts = opts
        self.authenticated = opts.password is None
        self.challenge = None
        self.push_types = False
        self.multi = None
        self.send_lock = threading.Lock()

    def send(self, data):
        with self.send_lock:
            self.sock.sendall(data)

    # ---- handshake commands -------------------------------------------------
    def cmd_hmac_generate(self, args):
        if len(args) != 2 or len(args[1]) < 32:
            return enc_err("ERR bad challenge request")
        self.challenge = args[1] + b"--" + os.urandom(32)
        return enc_bulk(self.challenge)

    def cmd_hmac_validate(self, args):
        if self.challenge is None or len(args) != 2:
            return enc_err("ERR no challenge pending")
        expected = hmac.new(self.opts.password.encode(), self.challenge, hashlib.sha256).digest()
        self.challenge = None
        if hmac.compare_digest(expected, args[1]):
            self.authenticated = True
            return enc_status("OK")
        return enc_err("ERR signature mismatch")

    def cmd_activate_push(self, args):
        self.push_types = True
        return enc_status("OK")

    # ---- dispatch -----------------------------------------------------------
    def handle(self, args):
        name = args[0].decode(errors="replace").upper()
        if name == "HMAC-AUTH-GENERATE-CHALLENGE":
            return self.cmd_hmac_generate(args)
        if name == "HMAC-AUTH-VALIDATE-CHALLENGE":
            return self.cmd_hmac_validate(args)
        if not self.authenticated:
            return enc_err("NOAUTH Authentication required.")
        if name == "ACTIVATE-PUSH-TYPES":
            return self.cmd_activate_push(args)
        if name == "PING":
            return enc_status("PONG") if len(args) == 1 else enc_bulk(args[1])
        if self.opts.moved and not name.startswith("PEER-"):
            return enc_err(self.opts.moved)
        with LOCK:
            if STATS["unavailable_left"] > 0 and not name.startswith("PEER-"):
                STATS["unavailable_left"] -= 1
                return enc_err(self.opts.unavailable_text)
            STATS["commands"] += 1
        if self.multi is not None and name not in ("EXEC", "DISCARD", "MULTI"):
            self.multi.append(args)
            if self.opts.bad_multi == "queued-error":
                return enc_err("ERR not queued")
            return enc_status("QUEUED")
        if name == "MULTI":
            self.multi = []
            if self.opts.bad_multi == "ok-bulk":
                return enc_bulk(b"OK")
            return enc_status("OK")
        if name == "EXEC":
            queued, self.multi = self.multi or [], None
            return enc_arr([self.run(a) for a in queued])
        return self.run(args)

    def run(self, args):
        name = args[0].decode(errors="replace").upper()
        fn = COMMANDS.get(name)
        if self.opts.no_locality_hash and name.startswith("LH"):
            fn = None
        if fn is None:
            return enc_err("ERR unknown command '%s'" % args[0].decode(errors="replace"))
        try:
            return fn(self, args[1:])
        except (IndexError, ValueError):
            return enc_err("ERR wrong number of arguments for '%s' command" % name.lower())
        except (TypeError, AttributeError):
            return enc_err("WRONGTYPE Operation against a key holding the wrong kind of value")


# ---- plain data commands (shared store) -----------------------------------
def c_echo(s, a):
    return enc_bulk(a[0])


def c_set(s, a):
    with LOCK:
        STORE[a[0]] = a[1]
    return enc_status("OK")


def c_get(s, a):
    with LOCK:
        v = STORE.get(a[0])
    return enc_bulk(v if isinstance(v, bytes) else None)


def c_del(s, a):
    with LOCK:
        return enc_int(sum(1 for k in a if STORE.pop(k, None) is not None))


def c_exists(s, a):
    with LOCK:
        return enc_int(sum(1 for k in a if k in STORE))


def c_incr(s, a):
    with LOCK:
        v = int(STORE.get(a[0], b"0")) + 1
        STORE[a[0]] = str(v).encode()
    return enc_int(v)


def c_hset(s, a):
    with LOCK:
        h = STORE.setdefault(a[0], {})
        added = 0
        for i in range(1, len(a) - 1, 2):
            added += a[i] not in h
            h[a[i]] = a[i + 1]
    return enc_int(added)


def c_hget(s, a):
    with LOCK:
        h = STORE.get(a[0], {})
        if isinstance(h, LocalityHash):
            raise TypeError()
        return enc_bulk(h.get(a[1]))


def c_sadd(s, a):
    with LOCK:
        st = STORE.setdefault(a[0], set())
        n = len(st)
        st.update(a[1:])
        return enc_int(len(st) - n)


def c_srem(s, a):
    with LOCK:
        st = STORE.get(a[0], set())
        n = len(st)
        st.difference_update(a[1:])
        return enc_int(n - len(st))


def c_scard(s, a):
    with LOCK:
        return enc_int(len(STORE.get(a[0], set())))


def c_sismember(s, a):
    with LOCK:
        st = STORE.get(a[0], set())
        if not isinstance(st, set):
            raise TypeError()
        return enc_int(1 if a[1] in st else 0)


def c_sscan(s, a):
    """SSCAN key cursor [COUNT n]: the cursor is an offset into the sorted
    members; "0" again when the last ones were returned."""
    count = 10
    if len(a) >= 4 and a[2].upper() == b"COUNT":
        count = max(1, int(a[3]))
    start = int(a[1])
    with LOCK:
        st = STORE.get(a[0], set())
        if not isinstance(st, set):
            raise TypeError()
        members = sorted(st)
    chunk = members[start:start + count]
    nxt = start + count if start + count < len(members) else 0
    return enc_arr([enc_bulk(str(nxt).encode()), enc_arr([enc_bulk(m) for m in chunk])])


def c_client(s, a):
    return enc_status("OK")


def c_hmset(s, a):
    if len(a) < 3 or len(a) % 2 == 0:
        raise ValueError()
    c_hset(s, a)
    return enc_status("OK")


def c_hgetall(s, a):
    with LOCK:
        h = STORE.get(a[0], {})
        if not isinstance(h, dict) or isinstance(h, LocalityHash):
            return enc_arr([])
        return enc_arr([enc_bulk(x) for kv in sorted(h.items()) for x in kv])


def c_hlen(s, a):
    with LOCK:
        return enc_int(len(STORE.get(a[0], {})))


def c_smembers(s, a):
    with LOCK:
        return enc_arr([enc_bulk(m) for m in sorted(STORE.get(a[0], set()))])


def c_keys(s, a):
    import fnmatch
    with LOCK:
        names = sorted(k for k in STORE if fnmatch.fnmatchcase(k, a[0]))
    return enc_arr([enc_bulk(k) for k in names])


def c_scan(s, a):
    """SCAN cursor [MATCH pattern] [COUNT n]: the cursor is an offset into
    the sorted key names; each call looks at COUNT names (default 10) from
    the cursor and returns those matching the pattern (so a page may be
    empty before the end), then "0" once the last names were looked at."""
    import fnmatch
    start = int(a[0])
    if start < 0:
        raise ValueError()
    count, pattern = 10, None
    opts = a[1:]
    if len(opts) % 2:
        raise ValueError()
    for i in range(0, len(opts), 2):
        word = opts[i].upper()
        if word == b"COUNT":
            count = int(opts[i + 1])
            if count < 1:
                return enc_err("ERR syntax error")
        elif word == b"MATCH":
            pattern = opts[i + 1].decode(errors="surrogateescape")
        else:
            return enc_err("ERR syntax error")
    with LOCK:
        STATS["scans"] += 1
        names = sorted(STORE)
    chunk = names[start:start + count]
    if pattern is not None:
        chunk = [k for k in chunk
                 if fnmatch.fnmatchcase(k.decode(errors="surrogateescape"), pattern)]
    nxt = start + count if start + count < len(names) else 0
    return enc_arr([enc_bulk(str(nxt).encode()), enc_arr([enc_bulk(k) for k in chunk])])


def c_hdel(s, a):
    if len(a) < 2:
        raise ValueError()
    with LOCK:
        h = STORE.get(a[0], {})
        if not isinstance(h, dict) or isinstance(h, LocalityHash):
            raise TypeError()
        n = sum(1 for f in a[1:] if h.pop(f, None) is not None)
        if a[0] in STORE and not h:
            del STORE[a[0]]
    return enc_int(n)


def c_peer_scans(s, a):
    """How many SCAN requests were received."""
    with LOCK:
        return enc_int(STATS["scans"])


# Locality hashes: LHSET key field hint value, LHGET key field,
# LHDEL key field..., LHLEN key.
def _lhash(key, create):
    h = STORE.get(key)
    if h is None and create:
        h = STORE[key] = LocalityHash()
    if h is not None and not isinstance(h, LocalityHash):
        raise TypeError()
    return h


def c_lhset(s, a):
    if len(a) != 4:
        raise ValueError()
    with LOCK:
        try:
            h = _lhash(a[0], True)
        except TypeError:
            return enc_err("WRONGTYPE Operation against a key holding the wrong kind of value")
        added = a[1] not in h
        h[a[1]] = (a[2], a[3])
    return enc_int(1 if added else 0)


def c_lhget(s, a):
    if len(a) != 2:
        raise ValueError()
    with LOCK:
        try:
            h = _lhash(a[0], False)
        except TypeError:
            return enc_err("WRONGTYPE Operation against a key holding the wrong kind of value")
        entry = h.get(a[1]) if h else None
    return enc_bulk(entry[1] if entry else None)


def c_lhdel(s, a):
    if len(a) < 2:
        raise ValueError()
    with LOCK:
        try:
            h = _lhash(a[0], False)
        except TypeError:
            return enc_err("WRONGTYPE Operation against a key holding the wrong kind of value")
        n = sum(1 for f in a[1:] if h is not None and h.pop(f, None) is not None)
    return enc_int(n)


def c_lhlen(s, a):
    if len(a) != 1:
        raise ValueError()
    with LOCK:
        try:
            h = _lhash(a[0], False)
        except TypeError:
            return enc_err("WRONGTYPE Operation against a key holding the wrong kind of value")
        return enc_int(len(h) if h else 0)


def c_bulkload_finalize(s, a):
    if a:
        raise ValueError()
    with LOCK:
        STATS["bulkload_finalized"] += 1
    return enc_status("OK")


# Test controls.
def c_peer_extra(s, a):
    """Two replies for one request: the second has no request."""
    return enc_status("OK") + enc_status("EXTRA")


def c_peer_push(s, a):
    """Answers OK, then sends a push message on this connection."""
    msg = enc_arr([enc_bulk(b"pubsub"), enc_bulk(b"message"), enc_bulk(a[0]), enc_bulk(a[1])],
                  b">")
    return enc_status("OK") + msg


def c_peer_garbage_push(s, a):
    return enc_status("OK") + enc_arr([enc_bulk(b"other"), enc_bulk(b"x")], b">")


def c_peer_close(s, a):
    """Closes the connection, with no reply, once the command sent behind it
    has arrived."""
    raise ConnectionAbortedError()


def c_peer_half_reply(s, a):
    """Sends the first bytes of a bulk reply, then closes the connection,
    once the command sent behind it has arrived."""
    raise DropAfter(b"$10\r\nhalf")


def await_next_command(sock, reader):
    """Returns once one more whole command has arrived (or the client closed
    its end). The dropping commands wait for it so that the connection always
    ends with two requests of the client pending, however the client's writes
    were split by a busy machine; that command is never carried out."""
    while True:
        args = reader.pull()
        if args:
            return
        if args is None:
            data = sock.recv(65536)
            if not data:
                return
            reader.feed(data)


def c_peer_commands(s, a):
    with LOCK:
        return enc_int(STATS["commands"])


def c_peer_lhhint(s, a):
    """The locality hint stored with a field of a locality hash."""
    with LOCK:
        h = STORE.get(a[0])
        entry = h.get(a[1]) if isinstance(h, LocalityHash) else None
    return enc_bulk(entry[0] if entry else None)


def c_peer_finalized(s, a):
    """How many bulk-load finalisations were received."""
    with LOCK:
        return enc_int(STATS["bulkload_finalized"])


COMMANDS = {
    "ECHO": c_echo, "SET": c_set, "GET": c_get, "DEL": c_del, "EXISTS": c_exists,
    "INCR": c_incr, "HSET": c_hset, "HGET": c_hget, "SADD": c_sadd, "SREM": c_srem,
    "SCARD": c_scard, "SISMEMBER": c_sismember, "SSCAN": c_sscan,
    "CLIENT": c_client,
    "HMSET": c_hmset, "HGETALL": c_hgetall, "HLEN": c_hlen, "SMEMBERS": c_smembers,
    "KEYS": c_keys, "SCAN": c_scan, "HDEL": c_hdel,
    "LHSET": c_lhset, "LHGET": c_lhget, "LHDEL": c_lhdel, "LHLEN": c_lhlen,
    "TELDDB_BULKLOAD_FINALIZE": c_bulkload_finalize,
    "PEER-EXTRA": c_peer_extra, "PEER-PUSH": c_peer_push,
    "PEER-GARBAGE-PUSH": c_peer_garbage_push, "PEER-CLOSE": c_peer_close,
    "PEER-HALF-REPLY": c_peer_half_reply,
    "PEER-COMMANDS": c_peer_commands, "PEER-LHHINT": c_peer_lhhint,
    "PEER-FINALIZED": c_peer_finalized, "PEER-SCANS": c_peer_scans,
}


def serve_connection(sock, opts):
    session = Session(sock, opts)
    reader = Reader()
    try:
        while True:
            if opts.slow_read:
                time.sleep(opts.slow_read / 1000.0)
                data = sock.recv(opts.slow_read_chunk)
            else:
                data = sock.recv(65536)
            if not data:
                return
            reader.feed(data)
            out = []
            while True:
                args = reader.pull()
                if args is None:
                    break
                if not args:
                    continue
                try:
                    out.append(session.handle(args))
                except ConnectionAbortedError:
                    await_next_command(sock, reader)
                    return
                except DropAfter as drop:
                    await_next_command(sock, reader)
                    session.send(b"".join(out) + drop.data)
                    return
            if out:
                session.send(b"".join(out))
    except ProtocolError:
        try:
            session.send(enc_err("ERR Protocol error"))
        except OSError:
            pass
    except (ConnectionAbortedError, OSError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--password", default=None, help="require the HMAC challenge handshake")
    ap.add_argument("--moved", default=None, help="answer data commands with this error text")
    ap.add_argument("--unavailable", type=int, default=0,
                    help="answer the first N data commands with the unavailable error")
    ap.add_argument("--unavailable-text", default="ERR unavailable")
    ap.add_argument("--bad-multi", choices=["ok-bulk", "queued-error"], default=None)
    ap.add_argument("--no-locality-hash", action="store_true",
                    help="answer LHSET/LHGET/LHDEL/LHLEN with 'unknown command', "
                    "as a plain server does")
    ap.add_argument("--slow-read", type=int, default=0, help="milliseconds between reads")
    ap.add_argument("--slow-read-chunk", type=int, default=4096)
    opts = ap.parse_args()
    STATS["unavailable_left"] = opts.unavailable

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", opts.port))
    srv.listen(64)
    if opts.slow_read:
        # A small receive buffer makes the sender's socket fill up early.
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    sys.stdout.write("PORT %d\n" % srv.getsockname()[1])
    sys.stdout.flush()
    while True:
        conn, _ = srv.accept()
        if opts.slow_read:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        threading.Thread(target=serve_connection, args=(conn, opts), daemon=True).start()


if __name__ == "__main__":
    main()
