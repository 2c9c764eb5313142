#!/usr/bin/env python3
"""Writes resume_meta.nrmt, the meta file of one stopped task, byte by byte.

The bytes are derived by hand from the meta file's key table and the value
encoding (tag byte; varints of 7-bit groups, low group first, 0x80 on every
byte but the last; strings and keys as UTF-16LE with their byte count first;
map entries in key order). Nothing here calls the program.

The task: a 52,428,800-byte package (hash 9e107d9d372bb6826bd81d3542a419d6)
started fresh, so its gap list is {[0, 52428799]}; block [0, 1310719] is in
flight with 65,536 bytes received when the task stops. The saved ranges are
the gaps minus the received part: {[65536, 52428799]}. 90 s of download time
so far ("ct" 90000 ms), data file last written at 1,800,000,000 s ("ft"), no
CDN, one event line "start", nothing from non-HTTP peers.
"""

import os


def u16(text):
    # Hand rule for keys and strings: two bytes per character, low byte first.
    return bytes(b for ch in text for b in (ord(ch), 0))


BYTES = b"".join([
    bytes([0x06, 0x08]),                      # Map, 8 entries
    bytes([0x04]) + u16("ct"),                # key "ct" (4 bytes)
    bytes([0x01, 0x90, 0xBF, 0x05]),          #   Integer 90000 = 16 + 63*128 + 5*128^2
    bytes([0x04]) + u16("fh"),                # key "fh"
    bytes([0x04, 0x40]),                      #   String, 64 bytes (32 characters)
    u16("9e107d9d372bb6826bd81d3542a419d6"),
    bytes([0x04]) + u16("fs"),                # key "fs"
    bytes([0x01, 0x80, 0x80, 0x80, 0x19]),    #   Integer 52428800 = 25*128^3
    bytes([0x04]) + u16("ft"),                # key "ft"
    bytes([0x01, 0x80, 0xA4, 0xA7, 0xDA, 0x06]),  # Integer 1800000000
    #                                           = 36*128 + 39*128^2 + 90*128^3 + 6*128^4
    bytes([0x04]) + u16("gl"),                # key "gl"
    bytes([0x05, 0x01]),                      #   List, 1 element
    bytes([0x06, 0x02]),                      #     Map, 2 entries
    bytes([0x06]) + u16("end"),               #     key "end" (6 bytes)
    bytes([0x01, 0xFF, 0xFF, 0xFF, 0x18]),    #       Integer 52428799 = 25*128^3 - 1
    bytes([0x0A]) + u16("start"),             #     key "start" (10 bytes)
    bytes([0x01, 0x80, 0x80, 0x04]),          #       Integer 65536 = 4*128^2
    bytes([0x0C]) + u16("is_cdn"),            # key "is_cdn" (12 bytes)
    bytes([0x01, 0x00]),                      #   Integer 0
    bytes([0x06]) + u16("log"),               # key "log"
    bytes([0x06, 0x01]),                      #   Map, 1 entry
    bytes([0x04]) + u16("tl"),                #   key "tl"
    bytes([0x05, 0x01]),                      #     List, 1 element
    bytes([0x04, 0x0A]) + u16("start"),       #       String "start" (10 bytes)
    bytes([0x04]) + u16("ps"),                # key "ps"
    bytes([0x01, 0x00]),                      #   Integer 0
])

if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "resume_meta.nrmt")
    with open(out, "wb") as f:
        f.write(BYTES)
    print(out, len(BYTES), "bytes")
