#!/usr/bin/env python3
"""A DNS responder over UDP that answers each name as a test tells it, for the DNS query tests.

Started by the DnsResponder fixture (tests/servers/DnsResponder.cpp). It listens
on UDP port 53 of one loopback address: the one given with --address, or with
--random-address a free 127.53.x.y that it finds by trying random ones until a
bind succeeds. When the socket is bound it prints "ready <address>" on stdout
and flushes; when it cannot bind it prints "error <errno name> <text>" and
exits with status 2.

Its stdin is the control channel and its lifetime: one JSON object per line,
each answered by one JSON line on stdout; at the end of stdin it exits, so a
test process that dies without stopping it does not leave it behind.

  {"cmd": "set", "name": N, "rule": R}  how to answer the name N (any case, a
                                        trailing dot ignored)
  {"cmd": "default", "rule": R}         how to answer every other name
                                        (at start: rcode 3, NXDOMAIN)
  {"cmd": "queries"}                    the queries so far, in arrival order:
                                        {"queries": [{"name", "from", "id", "type"}]}
                                        with "from" as "address:port"
  {"cmd": "clear"}                      forget the queries so far

Replies are {"ok": true, ...} or {"ok": false, "error": text}.

A rule R is an object; every key is optional:

  kind           "answer" (default), "silence" (no datagram at all), "garbage"
                 (our id, then bytes that are no DNS message), "rcode" (the
                 answer with response code "rcode"), "truncated" (the answer
                 with the TC bit), "wrong_id" (the answer with another id),
                 "wrong_question" (the answer to another name), "wrong_port"
                 (the answer sent from another port of the address),
                 "wrong_address" (the answer sent from port 53 of another
                 loopback address, 127.54.x.y), "raw" (the bytes of
                 "raw", hex, with the query's id written over the first two)
  addresses      A records, in this order, owned by the last name of the chain
  cnames         a CNAME chain: the name -> cnames[0] -> cnames[1] ...
  compress       true (default): names are compressed with pointers to earlier
                 names, suffixes included; false: every name in full
  authoritative  set the AA bit (default false); RA is always set
  rcode          the response code of kind "rcode" (default 2, SERVFAIL)
  then_answer    after the datagram of the kind, also send the right answer
  delay_ms       wait this long before answering

Only the Python standard library is used.
"""

import argparse
import errno
import json
import os
import random
import re
import socket
import struct
import sys
import threading
import time

DNS_PORT = 53
RANDOM_TRIES = 500


def split_name(name):
    return [label for label in name.split(".") if label]


def name_key(name):
    return ".".join(split_name(name.lower()))


class Writer:
    """Builds a DNS message; remembers where each name suffix was written for compression."""

    def __init__(self, compress):
        self.buf = bytearray()
        self.compress = compress
        self.suffixes = {}

    def u16(self, value):
        self.buf += struct.pack(">H", value & 0xFFFF)

    def name(self, labels):
        for i in range(len(labels)):
            suffix = tuple(label.lower() for label in labels[i:])
            if self.compress and suffix in self.suffixes:
                self.u16(0xC000 | self.suffixes[suffix])
                return
            if len(self.buf) < 0x4000:
                self.suffixes.setdefault(suffix, len(self.buf))
            label = labels[i]
            self.buf.append(len(label))
            self.buf += label
        self.buf.append(0)

    def record(self, owner, rtype, write_data):
        self.name(owner)
        self.u16(rtype)
        self.u16(1)
        self.buf += struct.pack(">I", 300)
        at = len(self.buf)
        self.u16(0)
        write_data()
        struct.pack_into(">H", self.buf, at, len(self.buf) - at - 2)


def labels_of(name):
    return [label.encode("ascii") for label in split_name(name)]


def build_answer(query_id, labels, qtype, rule, flags_extra=0, rcode=0):
    """The right answer to the question `labels`, with extra flag bits and a response code."""
    writer = Writer(rule.get("compress", True))
    cnames = [labels_of(c) for c in rule.get("cnames", [])]
    addresses = rule.get("addresses", [])
    flags = 0x8000 | 0x0100 | 0x0080 | flags_extra | (rcode & 0xF)
    if rule.get("authoritative", False):
        flags |= 0x0400
    writer.u16(query_id)
    writer.u16(flags)
    writer.u16(1)
    writer.u16(len(cnames) + len(addresses))
    writer.u16(0)
    writer.u16(0)
    writer.name(labels)
    writer.u16(qtype)
    writer.u16(1)
    chain = [labels] + cnames
    for i, target in enumerate(cnames):
        writer.record(chain[i], 5, lambda target=target: writer.name(target))
    for address in addresses:
        packed = socket.inet_aton(address)
        writer.record(chain[-1], 1, lambda packed=packed: writer.buf.extend(packed))
    return bytes(writer.buf)


def parse_query(data):
    """(id, labels, qtype) of a query, or None when it is not one we can read."""
    if len(data) < 12:
        return None
    query_id, _flags, qdcount = struct.unpack(">HHH", data[:6])
    if qdcount < 1:
        return None
    pos = 12
    labels = []
    while True:
        if pos >= len(data):
            return None
        length = data[pos]
        if length == 0:
            pos += 1
            break
        if length > 63 or pos + 1 + length > len(data):
            return None
        labels.append(bytes(data[pos + 1:pos + 1 + length]))
        pos += 1 + length
    if pos + 4 > len(data):
        return None
    qtype = struct.unpack(">H", data[pos:pos + 2])[0]
    return query_id, labels, qtype


class Responder:
    def __init__(self, sock, address):
        self.sock = sock
        self.address = address
        self.lock = threading.Lock()
        self.rules = {}
        self.default_rule = {"kind": "rcode", "rcode": 3}
        self.queries = []

    def rule_for(self, key):
        with self.lock:
            return self.rules.get(key, self.default_rule)

    def serve(self):
        while True:
            data, peer = self.sock.recvfrom(4096)
            parsed = parse_query(data)
            if parsed is None:
                continue
            query_id, labels, qtype = parsed
            name = b".".join(labels).decode("latin-1")
            with self.lock:
                self.queries.append({"name": name, "from": "%s:%d" % peer, "id": query_id, "type": qtype})
            rule = self.rule_for(name_key(name))
            delay = rule.get("delay_ms", 0) / 1000.0
            if delay > 0:
                threading.Timer(delay, self.answer, (peer, query_id, labels, qtype, rule)).start()
            else:
                self.answer(peer, query_id, labels, qtype, rule)

    def answer(self, peer, query_id, labels, qtype, rule):
        try:
            self.send_kind(peer, query_id, labels, qtype, rule)
            if rule.get("then_answer", False):
                self.sock.sendto(build_answer(query_id, labels, qtype, rule), peer)
        except OSError as error:
            sys.stderr.write("dns_server: cannot answer %s: %s\n" % (peer, error))

    def send_kind(self, peer, query_id, labels, qtype, rule):
        kind = rule.get("kind", "answer")
        if kind == "silence":
            return
        if kind == "answer":
            data = build_answer(query_id, labels, qtype, rule)
        elif kind == "rcode":
            data = build_answer(query_id, labels, qtype, rule, rcode=rule.get("rcode", 2))
        elif kind == "truncated":
            data = build_answer(query_id, labels, qtype, rule, flags_extra=0x0200)
        elif kind == "wrong_id":
            data = build_answer(query_id ^ 0x5A5A, labels, qtype, rule)
        elif kind == "wrong_question":
            data = build_answer(query_id, [b"other"] + labels, qtype, rule)
        elif kind == "garbage":
            data = struct.pack(">HH", query_id, 0x8180) + b"\xff\xff\xff\xff" + b"\xc0\x0c" * 16
        elif kind == "raw":
            raw = bytes.fromhex(rule.get("raw", ""))
            data = struct.pack(">H", query_id) + raw[2:] if len(raw) >= 2 else raw
        elif kind in ("wrong_port", "wrong_address"):
            other = bind_other(self.address) if kind == "wrong_address" else bind_port(self.address, 0)
            try:
                other.sendto(build_answer(query_id, labels, qtype, rule), peer)
            finally:
                other.close()
            return
        else:
            sys.stderr.write("dns_server: unknown kind %r\n" % kind)
            return
        self.sock.sendto(data, peer)

    def control(self, command):
        cmd = command.get("cmd")
        if cmd == "set":
            with self.lock:
                self.rules[name_key(command["name"])] = dict(command.get("rule", {}))
            return {"ok": True}
        if cmd == "default":
            with self.lock:
                self.default_rule = dict(command.get("rule", {}))
            return {"ok": True}
        if cmd == "queries":
            with self.lock:
                return {"ok": True, "queries": list(self.queries)}
        if cmd == "clear":
            with self.lock:
                self.queries.clear()
            return {"ok": True}
        return {"ok": False, "error": "unknown command %r" % cmd}


def bind_port(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.bind((address, port))
    except OSError:
        sock.close()
        raise
    return sock


def bind(address):
    return bind_port(address, DNS_PORT)


def bind_other(address):
    """A socket on port 53 of another loopback address (any port when none is free)."""
    for _ in range(RANDOM_TRIES):
        other = "127.54.%d.%d" % (random.randint(0, 255), random.randint(1, 254))
        try:
            return bind_port(other, DNS_PORT)
        except OSError as error:
            if error.errno != errno.EADDRINUSE:
                break
    return bind_port("127.54.0.1", 0)


def bind_random():
    for _ in range(RANDOM_TRIES):
        address = "127.53.%d.%d" % (random.randint(0, 255), random.randint(1, 254))
        try:
            return bind(address), address
        except OSError as error:
            if error.errno != errno.EADDRINUSE:
                raise
    raise OSError(errno.EADDRINUSE, "no free 127.53.x.y address found")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--address", help="127.x.y.z address to listen on")
    group.add_argument("--random-address", action="store_true", help="a free random 127.53.x.y")
    args = parser.parse_args()
    if args.address and not re.fullmatch(r"127\.\d{1,3}\.\d{1,3}\.\d{1,3}", args.address):
        parser.error("only loopback addresses are served: %s" % args.address)

    try:
        if args.random_address:
            sock, address = bind_random()
        else:
            sock, address = bind(args.address), args.address
    except OSError as error:
        sys.stdout.write("error %s %s\n" % (errno.errorcode.get(error.errno, "?"), error.strerror))
        sys.stdout.flush()
        sys.exit(2)

    responder = Responder(sock, address)
    threading.Thread(target=responder.serve, daemon=True).start()
    sys.stdout.write("ready %s\n" % address)
    sys.stdout.flush()

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            reply = responder.control(json.loads(line))
        except (ValueError, KeyError, TypeError) as error:
            reply = {"ok": False, "error": str(error)}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
