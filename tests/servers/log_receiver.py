#!/usr/bin/env python3
"""An HTTP/1.1 receiver for the download log upload, for the tests of that upload.

Started by the LogReceiver fixture (tests/servers/LogReceiver.cpp) on one
127.0.0.x address. When it listens it prints the port number on a line of its
own on stdout and flushes. With --watch-stdin it exits as soon as its stdin
reaches end of file, so a test process that dies without stopping it does not
leave it behind.

The upload is a POST of a multipart/form-data body with the fields "sign" and
"data", in that order. "data" is UTF-8 JSON text, an array of objects; "sign"
is 32 lower-case hex digits, the MD5 of the bytes of the key (--key) followed
at once by the bytes of "data" exactly as posted. Every POST to a path other
than the control endpoints is checked and judged:

  accepted   the sign is that MD5 (compared exactly, so upper-case hex fails)
             and "data" is valid UTF-8 JSON whose top level is an array:
             200 with {"code":0,"msg":"ok"}
  rejected   anything else: 400 with {"code":400,"msg":REASON}, REASON one of
             "not multipart", "malformed multipart: ...", "field NAME repeated",
             "missing field sign", "missing field data", "data is not UTF-8",
             "bad sign", "data is not JSON", "data is not a JSON array"
             (the first that applies, in that order)

Other methods on those paths get 405 and are recorded as rejected ("not a
POST"). Connections are kept alive unless the client asks to close.

Control endpoints:

  POST /__mode    JSON object; each key is optional and keeps the others:
                    delay_ms=N     wait N ms after reading a post before answering
                                   (or before closing, with close_first)
                    status=C       answer status C (200-599) with the body "error C"
                                   instead of the verdict's answer; 0 = off. The
                                   post is still judged and recorded.
                    close_first=N  the next N posts are read in full, recorded with
                                   "closed": true, then their connection is closed
                                   without a byte of answer
                  answers the whole mode as JSON
  GET /__posts    the recording: a JSON list of objects, one per post, in arrival
                  order, each recorded once its body is read and before its answer:
                    method, path (query included), fields (part names in order),
                    sign (as sent), expected_sign (MD5 of key + data), data (UTF-8
                    text; U+FFFD for bytes that are not UTF-8), sign_ok,
                    data_is_array, accepted, reason ("" when accepted), closed,
                    status (the status answered; 0 when closed), headers (names
                    lower-cased, repeated ones joined with ", "; values one code
                    point per byte), time_ms (arrival after server start)
  POST /__clear   empties the recording (the mode stays)

The request reading and raw answers are fault_server.py's Handler; only the
Python standard library is used.
"""

import argparse
import email.message
import hashlib
import json
import os
import re
import socket
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
import fault_server  # noqa: E402  (same folder)

START = time.monotonic()


class State(fault_server.Recorder):
    """The recording (the posts) and the mode, shared by every connection thread."""

    def __init__(self, key):
        super().__init__()
        self.key = key
        self._mode = {"delay_ms": 0, "status": 0, "close_first": 0}

    def set_mode(self, changes):
        with self._lock:
            self._mode.update(changes)
            return json.dumps(self._mode).encode("ascii")

    def take_mode(self):
        """The mode for one post: (delay_ms, status, closed); uses up one close_first."""
        with self._lock:
            closed = self._mode["close_first"] > 0
            if closed:
                self._mode["close_first"] -= 1
            return self._mode["delay_ms"], self._mode["status"], closed


STATE = None


class Rejected(Exception):
    pass


def header_params(name, value):
    """A parsed header (Content-Type, Content-Disposition) that get_param() reads."""
    message = email.message.Message()
    message[name] = value
    return message


def parse_multipart(content_type, body):
    """The parts of a multipart/form-data body as a list of (name, raw value bytes)."""
    message = header_params("Content-Type", content_type or "")
    if not content_type or message.get_content_type() != "multipart/form-data":
        raise Rejected("not multipart")
    boundary = message.get_param("boundary")
    if not boundary or isinstance(boundary, tuple) or len(boundary) > 70:
        raise Rejected("not multipart")
    # Every delimiter but a first one at the very start is preceded by CRLF, which
    # belongs to the delimiter and not to the value before it.
    delimiter = b"\r\n--" + boundary.encode("latin-1")
    pieces = (b"\r\n" + body).split(delimiter)
    if len(pieces) < 2:
        raise Rejected("malformed multipart: no boundary")
    parts = []
    for piece in pieces[1:]:
        if piece.startswith(b"--"):
            return parts  # the close delimiter; what follows is epilogue
        line_end = piece.find(b"\r\n")
        if line_end < 0 or piece[:line_end].strip(b" \t"):
            raise Rejected("malformed multipart: no CRLF after a boundary")
        head, blank, value = piece[line_end + 2:].partition(b"\r\n\r\n")
        if not blank:
            if piece[line_end + 2:].startswith(b"\r\n"):  # a part without headers
                head, value = b"", piece[line_end + 4:]
            else:
                raise Rejected("malformed multipart: part headers not ended")
        name = None
        for line in head.split(b"\r\n") if head else []:
            field, colon, text = line.decode("latin-1").partition(":")
            if not colon:
                raise Rejected("malformed multipart: bad part header")
            if field.strip().lower() == "content-disposition":
                disposition = header_params("Content-Disposition", text.strip())
                if disposition.get_content_disposition() != "form-data":
                    raise Rejected("malformed multipart: part is not form-data")
                name = disposition.get_param("name", header="content-disposition")
        if not isinstance(name, str):
            raise Rejected("malformed multipart: part without a name")
        parts.append((name, value))
    raise Rejected("malformed multipart: no close delimiter")


def no_constant(name):
    raise ValueError("not JSON: " + name)


def judge(content_type, body, post):
    """Fills the verdict keys of `post`; raises Rejected with the reason."""
    parts = parse_multipart(content_type, body)
    post["fields"] = [name for name, _ in parts]
    values = {}
    for name, value in parts:
        if name in values:
            raise Rejected("field %s repeated" % name)
        values[name] = value
    for name in ("sign", "data"):
        if name not in values:
            raise Rejected("missing field " + name)
    sign, data = values["sign"], values["data"]
    post["sign"] = sign.decode("latin-1")
    post["expected_sign"] = hashlib.md5(STATE.key + data).hexdigest()
    post["sign_ok"] = sign == post["expected_sign"].encode("ascii")
    post["data"] = data.decode("utf-8", errors="replace")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise Rejected("data is not UTF-8")
    try:
        post["data_is_array"] = isinstance(json.loads(text, parse_constant=no_constant), list)
        is_json = True
    except (ValueError, RecursionError):
        is_json = False
    if not post["sign_ok"]:
        raise Rejected("bad sign")
    if not is_json:
        raise Rejected("data is not JSON")
    if not post["data_is_array"]:
        raise Rejected("data is not a JSON array")


class BadMode(Exception):
    pass


def parse_mode(body):
    try:
        changes = json.loads(body.decode("utf-8"))
    except ValueError:
        raise BadMode("not JSON")
    if not isinstance(changes, dict):
        raise BadMode("not a JSON object")
    for key, value in changes.items():
        if key not in ("delay_ms", "status", "close_first"):
            raise BadMode("unknown key " + key)
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise BadMode("bad value for " + key)
        if key == "status" and value != 0 and not 200 <= value <= 599:
            raise BadMode("status out of range")
    return changes


class Handler(fault_server.Handler):
    def do_any(self):
        arrival_ms = int((time.monotonic() - START) * 1000)
        # Control answers and a malformed body close the connection; posts keep
        # it as the client asked.
        keep_alive = not self.close_connection
        self.close_connection = True
        body = self.read_body()
        if body is None:
            return
        path = self.path.partition("?")[0]
        if self.command == "GET" and path == "/__posts":
            self.send_simple(200, STATE.dump(), "application/json")
            return
        if self.command == "POST" and path == "/__clear":
            STATE.clear()
            self.send_simple(200, b"cleared\n")
            return
        if self.command == "POST" and path == "/__mode":
            try:
                self.send_simple(200, STATE.set_mode(parse_mode(body)), "application/json")
            except BadMode as bad:
                self.send_simple(400, ("bad mode: %s\n" % bad.args[0]).encode("utf-8"))
            return
        self.close_connection = not keep_alive
        headers = {}
        for name, value in self.headers.items():
            key = name.lower()
            headers[key] = headers[key] + ", " + value if key in headers else value
        post = {
            "method": self.command,
            "path": self.path,
            "fields": [],
            "sign": "",
            "expected_sign": "",
            "data": "",
            "sign_ok": False,
            "data_is_array": False,
            "accepted": False,
            "reason": "",
            "closed": False,
            "status": 0,
            "headers": headers,
            "time_ms": arrival_ms,
        }
        code = 200
        try:
            if self.command != "POST":
                code = 405
                raise Rejected("not a POST")
            judge(self.headers.get("Content-Type"), body, post)
            post["accepted"] = True
        except Rejected as rejected:
            code = code if code != 200 else 400
            post["reason"] = rejected.args[0]
        verdict = {"code": 0, "msg": "ok"} if code == 200 else {"code": code, "msg": post["reason"]}
        answer = json.dumps(verdict, separators=(",", ":"))
        answer = answer.encode("ascii")
        content_type = "application/json"
        delay_ms, status, closed = STATE.take_mode()
        if closed:
            post["closed"] = True
        elif status:
            code, answer, content_type = status, ("error %d" % status).encode("ascii"), "text/plain"
        post["status"] = 0 if closed else code
        STATE.add(post)
        if delay_ms:
            time.sleep(delay_ms / 1000.0)
        if closed:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.send_answer(code, answer, content_type)

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = do_OPTIONS = do_PATCH = do_any

    def send_answer(self, code, body, content_type):
        """Like send_simple, but the connection stays open unless the client asked to close."""
        if self.command == "HEAD" or code in (204, 304):
            body = b""
        head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n" % (
            code,
            self.responses.get(code, ("Status",))[0],
            content_type,
            len(body),
        )
        if self.close_connection:
            head += "Connection: close\r\n"
        self.write((head + "\r\n").encode("latin-1") + body)


def main():
    global STATE
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--address", default="127.0.0.1", help="127.0.0.x address to listen on")
    parser.add_argument("--port", type=int, default=0, help="port; 0 = any free one")
    parser.add_argument("--key", required=True, help="signing key the sign is checked with")
    parser.add_argument("--watch-stdin", action="store_true", help="exit when stdin reaches end of file")
    args = parser.parse_args()
    if not re.fullmatch(r"127\.\d{1,3}\.\d{1,3}\.\d{1,3}", args.address):
        parser.error("only loopback addresses are served: %s" % args.address)
    if not args.key:
        parser.error("the key is empty")
    STATE = State(os.fsencode(args.key))

    fault_server.serve([fault_server.Server((args.address, args.port), Handler)], args.watch_stdin)


if __name__ == "__main__":
    main()
