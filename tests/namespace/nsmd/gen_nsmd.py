#!/usr/bin/env python3
"""Encodes file and directory record payloads for the tests, independently
of the C++ records.

Usage:
  gen_nsmd.py SPEC...

SPEC is "f:" or "c:" followed by a JSON object; one line of lower-case hex
per SPEC is printed (the payload, without change-log framing or padding).

File ("f:") keys, all optional: id, ctime [s, ns], mtime [s, ns], size,
flags, cid, name, link, loc [..], unlinked [..], uid, gid, lid, checksum
(hex), xattrs {key: value}.

Directory ("c:") keys, all optional: id, parent, flags, ctime [s, ns], uid,
gid, mode (default 16877), acl, name, xattrs {key: value}, mtime [s, ns]
(default: the creation time), nomtime (true: leave out the two modification
time entries).
"""
import json
import struct
import sys


def string_field(text):
    raw = text.encode() + b"\0"
    return struct.pack("<H", len(raw) & 0xFFFF) + raw


def file_payload(d):
    ctime = d.get("ctime", [0, 0])
    mtime = d.get("mtime", [0, 0])
    size = d.get("size", 0) & 0xFFFFFFFFFFFF
    flags = d.get("flags", 0) & 0xFFFF
    out = struct.pack("<Qqqqq", d.get("id", 0), ctime[0], ctime[1], mtime[0], mtime[1])
    out += struct.pack("<QQ", size | (flags << 48), d.get("cid", 0))
    name = d.get("name", "")
    if d.get("link"):
        name += "//" + d["link"]
    out += string_field(name)
    for key in ("loc", "unlinked"):
        locs = d.get(key, [])
        out += struct.pack("<H", len(locs)) + b"".join(struct.pack("<I", x) for x in locs)
    out += struct.pack("<III", d.get("uid", 0), d.get("gid", 0), d.get("lid", 0))
    checksum = bytes.fromhex(d.get("checksum", ""))
    out += struct.pack("<B", len(checksum) % 256) + checksum[: len(checksum) % 256]
    xattrs = d.get("xattrs", {})
    if xattrs:
        out += struct.pack("<H", len(xattrs))
        for key in sorted(xattrs, key=lambda k: k.encode()):
            out += string_field(key) + string_field(xattrs[key])
    return out


def container_payload(d):
    ctime = d.get("ctime", [0, 0])
    out = struct.pack("<QQHqqIIIH", d.get("id", 0), d.get("parent", 0), d.get("flags", 0),
                      ctime[0], ctime[1], d.get("uid", 0), d.get("gid", 0),
                      d.get("mode", 16877), d.get("acl", 0))
    out += string_field(d.get("name", ""))
    xattrs = d.get("xattrs", {})
    entries = [(k, xattrs[k]) for k in sorted(xattrs, key=lambda k: k.encode())]
    if not d.get("nomtime"):
        mtime = d.get("mtime", ctime)
        entries += [("sys.mtime.s", str(mtime[0])), ("sys.mtime.ns", str(mtime[1]))]
    out += struct.pack("<H", len(entries) & 0xFFFF)
    for key, value in entries:
        out += string_field(key) + string_field(value)
    return out


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    for spec in sys.argv[1:]:
        kind, _, text = spec.partition(":")
        data = json.loads(text)
        if kind == "f":
            print(file_payload(data).hex())
        elif kind == "c":
            print(container_payload(data).hex())
        else:
            raise SystemExit("bad spec: " + spec)


if __name__ == "__main__":
    main()
