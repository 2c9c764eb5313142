#!/usr/bin/env python3
"""Writes resume_meta.nrmt, the meta file of one stopped task, byte by byte.

The bytes are derived by hand from the meta file's key table and the value
encoding (tag byte; varints of 7-bit groups, low group first, 0x80 on every
byte but the last; strings and keys as UTF-16LE with their byte count first;
map entries in key order). Nothing here calls the program.

The task: a 52,428,800-byte package (hash 9e107d9d372bb6826bd81d3542a419d6)
resumed from a meta file whose gaps are {[0, 2621439], [5242880, 52428799]};
block [0, 1310719] is in flight with 65,536 bytes received when the task
stops. The saved ranges are the gaps minus the received part:
{[65536, 2621439], [5242880, 52428799]}. 85 s of download time in earlier
runs and 5 s in this one ("ct" 90000 ms), data file last written at
1,800,000,000 s ("ft"), no CDN, nothing from non-HTTP peers. The log record:
one event line "start", 2,621,440 bytes and 1,500 ms under the source
"127.0.0.1", no network entry, so "log" holds "it", "tl" and "ws" but no "nt".
"""

import os


def u16(text):
    # Hand rule for keys and strings: two bytes per character, low byte first.
    return bytes(b for ch in text for b in (ord(ch), 0))


def varint(n):
    # 7-bit groups, low group first, 0x80 on every byte but the last.
    out = bytearray()
    while True:
        group = n & 0x7F
        n >>= 7
        if n:
            out.append(group | 0x80)
        else:
            out.append(group)
            return bytes(out)


def key(text):
    return varint(2 * len(text)) + u16(text)


def integer(n):
    return bytes([0x01]) + varint(n)


def string(text):
    return bytes([0x04]) + varint(2 * len(text)) + u16(text)


def range_map(start, end):
    # "end" sorts before "start".
    return bytes([0x06, 0x02]) + key("end") + integer(end) + key("start") + integer(start)


# Spot checks of the rule against values worked out on paper.
assert integer(90000) == bytes([0x01, 0x90, 0xBF, 0x05])  # 16 + 63*128 + 5*128^2
assert integer(52428799) == bytes([0x01, 0xFF, 0xFF, 0xFF, 0x18])  # 25*128^3 - 1
assert integer(2621439) == bytes([0x01, 0xFF, 0xFF, 0x9F, 0x01])  # 128^3 + 31*128^2 + 127*128 + 127

BYTES = b"".join([
    bytes([0x06, 0x08]),                      # Map, 8 entries
    key("ct"), integer(90000),
    key("fh"), string("9e107d9d372bb6826bd81d3542a419d6"),
    key("fs"), integer(52428800),
    key("ft"), integer(1800000000),
    key("gl"), bytes([0x05, 0x02]),           # List, 2 elements
    range_map(65536, 2621439),
    range_map(5242880, 52428799),
    key("is_cdn"), integer(0),
    key("log"), bytes([0x06, 0x03]),          # Map, 3 entries: "it" < "tl" < "ws"
    key("it"), bytes([0x06, 0x01]), key("127.0.0.1"), integer(1500),
    key("tl"), bytes([0x05, 0x01]), string("start"),
    key("ws"), bytes([0x06, 0x01]), key("127.0.0.1"), integer(2621440),
    key("ps"), integer(0),
])

if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "resume_meta.nrmt")
    with open(out, "wb") as f:
        f.write(BYTES)
    print(out, len(BYTES), "bytes")
