#!/usr/bin/env python3
"""Writes change-log files for the tests, independently of the C++ writer.

Usage:
  gen_changelog.py write   OUT [--content N] [--user-flags N] RECORD...
  gen_changelog.py compact OUT [--content N] RECORD...
  gen_changelog.py append  OUT [--half K --marker FILE --go FILE] [--delay S] RECORD...

RECORD:
  u:ID[:N]            update record: 8-byte little-endian id + N filler bytes (default 16)
  d:ID                delete record: the 8-byte id
  s                   compaction stamp ("DUMMY")
  x:TYPE:HEX          any type byte with the payload given in hex
  rand:SEED:COUNT:MAX COUNT pseudo-random updates/deletes/stamps of ids 1..MAX

"write" creates OUT with the header and the records and prints the offset of
every record, one per line. "compact" writes what a compaction of those
records must produce: the last update of each live id in log order, then one
stamp, with the compacted flag set; it exits with 2 (writing nothing) when a
record is one a compaction must refuse (payload below 8 bytes, or an update
or delete of id 0 or 2^64-1). "append" appends the records to an existing log,
slowly; with --half K it writes the first half of record K, creates the marker
file and waits for the go file before completing it.
"""
import os
import random
import struct
import sys
import time
import zlib

MAGIC = 0x45434847
RECORD_MAGIC = 0x4552
MAX_ID = 2**64 - 1


def filler(ident, n):
    # Lower-case letters only: never forms the record magic "RE"
    return bytes(0x61 + ((ident + i) % 26) for i in range(n))


def parse_records(specs):
    out = []
    for spec in specs:
        parts = spec.split(":")
        kind = parts[0]
        if kind == "u":
            ident = int(parts[1])
            n = int(parts[2]) if len(parts) > 2 else 16
            out.append((1, struct.pack("<Q", ident) + filler(ident, n)))
        elif kind == "d":
            out.append((2, struct.pack("<Q", int(parts[1]))))
        elif kind == "s":
            out.append((3, b"DUMMY"))
        elif kind == "x":
            out.append((int(parts[1]), bytes.fromhex(parts[2])))
        elif kind == "rand":
            rng = random.Random(int(parts[1]))
            count, maxid = int(parts[2]), int(parts[3])
            for _ in range(count):
                ident = rng.randint(1, maxid)
                roll = rng.random()
                if roll < 0.65:
                    out.append((1, struct.pack("<Q", ident) + filler(ident, rng.randrange(0, 120))))
                elif roll < 0.95:
                    out.append((2, struct.pack("<Q", ident)))
                else:
                    out.append((3, b"DUMMY"))
        else:
            raise SystemExit("bad record spec: " + spec)
    return out


def header(content, user_flags):
    return struct.pack("<IBHB", MAGIC, 1, content, user_flags)


def frame(rtype, payload):
    pad = (-len(payload)) % 4
    payload = payload + b"\0" * pad
    if len(payload) > 0xFFFF:
        raise SystemExit("record too big")
    seq_type = struct.pack("<Qi", 0, rtype if rtype < 128 else rtype - 256)
    crc = zlib.crc32(seq_type + payload) & 0xFFFFFFFF
    return struct.pack("<HHI", RECORD_MAGIC, len(payload), crc) + seq_type + payload + struct.pack("<I", crc)


def take_options(args, names):
    opts = {}
    rest = []
    i = 0
    while i < len(args):
        if args[i] in names:
            opts[args[i]] = args[i + 1]
            i += 2
        else:
            rest.append(args[i])
            i += 1
    return opts, rest


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    mode, out = sys.argv[1], sys.argv[2]
    opts, specs = take_options(sys.argv[3:], {"--content", "--user-flags", "--half", "--marker", "--go", "--delay"})
    content = int(opts.get("--content", "1"))
    records = parse_records(specs)

    if mode == "write":
        data = bytearray(header(content, int(opts.get("--user-flags", "0"))))
        for rtype, payload in records:
            print(len(data))
            data += frame(rtype, payload)
        with open(out, "wb") as f:
            f.write(data)
    elif mode == "compact":
        live = {}
        for index, (rtype, payload) in enumerate(records):
            payload = payload + b"\0" * ((-len(payload)) % 4)
            if len(payload) < 8:
                sys.exit(2)
            ident = struct.unpack("<Q", payload[:8])[0]
            if rtype in (1, 2) and ident in (0, MAX_ID):
                sys.exit(2)
            if rtype == 1:
                live[ident] = index
            elif rtype == 2:
                live.pop(ident, None)
        data = bytearray(header(content, 1))
        for index in sorted(live.values()):
            data += frame(*records[index])
        data += frame(3, b"DUMMY")
        with open(out, "wb") as f:
            f.write(data)
    elif mode == "append":
        half = int(opts.get("--half", "-1"))
        delay = float(opts.get("--delay", "0.02"))
        with open(out, "ab", buffering=0) as f:
            for index, rec in enumerate(records):
                data = frame(*rec)
                if index == half:
                    cut = len(data) // 2
                    f.write(data[:cut])
                    with open(opts["--marker"], "w"):
                        pass
                    deadline = time.time() + 60
                    while not os.path.exists(opts["--go"]):
                        if time.time() > deadline:
                            sys.exit(3)
                        time.sleep(0.005)
                    f.write(data[cut:])
                else:
                    f.write(data)
                time.sleep(delay)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
