#!/usr/bin/env python3
"""An HTTP/1.1 server that misbehaves on request, for the transport and engine tests.

Started by the FaultServer fixture (tests/servers/FaultServer.cpp) on one or more
127.0.0.x addresses, all on one port. When every listener is up it prints the
port number on a line of its own on stdout and flushes. With --watch-stdin it
exits as soon as its stdin reaches end of file, so a test process that dies
without stopping it does not leave it behind.

Every path serves a "file" whose byte i is (i * 131 + i // 65536) % 251; the
fixture's FaultBody() computes the same bytes. Query parameters choose the
behaviour and combine freely:

  size=N              file size in bytes (default 1 MiB)
  ignore_range=1      answer 200 with the whole file even for a Range request
  status=C            answer status C (not 200) with the body "error body C"
  redirect=C&to=U     answer status C (301, 302, 303, 307, 308) with "Location: U"
  stall_after=N       send the headers and N body bytes, then nothing; the
                      connection stays open until the client closes it or 120 s pass
  headers_then_nothing=1   same as stall_after=0
  close_after=N       send the headers and N body bytes, then close the socket
  length=N            announce Content-Length N whatever is sent; length=none
                      sends no Content-Length and ends the body by closing
  chunked=1           send the body with chunked transfer coding
  rate=R              send the body at R bytes per second at most
  delay_first=D       wait D milliseconds before the first byte of the response
  bad_status=1        send a malformed status line
  bad_header=1        send a header line without a colon and one starting with it
  many_headers=N      send N extra header lines
  lower_headers=1     write every header name in lower case (as HTTP/2 does)
  fail_first=N        close the first N requests for this exact path and query
                      without any answer (the request is still recorded)

Range requests ("bytes=a-b", "bytes=a-", "bytes=-n") get 206 with Content-Range;
a range that starts past the end gets 416; a malformed or multi-part range is
ignored (200 with the whole file), as a server may do.

Every request except the control endpoints is recorded once its body is read,
before the answer starts. GET /__requests returns the recording as a JSON list
of objects with the keys method, path, query, range, host, headers, body and
local_address; POST /__clear empties it. Strings carry the raw bytes as sent,
one code point per byte (0-255): the path and query are not percent-decoded,
header names are lower-cased and repeated headers are joined with ", ", and the
body is de-chunked when the client sent it chunked.

Only the Python standard library is used.
"""

import argparse
import errno
import http.server
import json
import os
import re
import select
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

DEFAULT_SIZE = 1024 * 1024
STALL_LIMIT_S = 120.0
PIECE = 64 * 1024
# One period of the pattern inside a 64 KiB block; the block index shifts it.
_BASE = bytes((i * 131) % 251 for i in range(251))
_SHIFT = [bytes((j + k) % 251 for j in range(256)) for k in range(251)]


def pattern(offset, length):
    """Yields the file bytes [offset, offset + length) in pieces of at most 64 KiB."""
    end = offset + length
    while offset < end:
        block = offset // 65536
        stop = min(end, (block + 1) * 65536, offset + PIECE)
        n = stop - offset
        start = offset % 251
        reps = (start + n) // 251 + 1
        piece = (_BASE * reps)[start:start + n]
        yield piece.translate(_SHIFT[block % 251])
        offset = stop


class Recorder:
    def __init__(self):
        self._lock = threading.Lock()
        self._items = []

    def add(self, item):
        with self._lock:
            self._items.append(item)

    def clear(self):
        with self._lock:
            self._items.clear()

    def dump(self):
        with self._lock:
            return json.dumps(self._items).encode("ascii")


RECORDER = Recorder()


class FailCounter:
    """Requests seen per target, for fail_first."""

    def __init__(self):
        self._lock = threading.Lock()
        self._seen = {}

    def next_count(self, target):
        with self._lock:
            self._seen[target] = self._seen.get(target, 0) + 1
            return self._seen[target]


FAILS = FailCounter()


class BadParameter(Exception):
    pass


def int_param(params, name, default=None):
    value = params.get(name)
    if value is None:
        return default
    try:
        number = int(value, 10)
    except ValueError:
        raise BadParameter(name)
    if number < 0:
        raise BadParameter(name)
    return number


def parse_range(header, size):
    """Returns None to ignore the header, "unsatisfiable", or (first, last) inclusive."""
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", header)
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    if m.group(1) == "":
        suffix = int(m.group(2))
        if suffix == 0 or size == 0:
            return "unsatisfiable"
        return (max(0, size - suffix), size - 1)
    first = int(m.group(1))
    if m.group(2) != "" and int(m.group(2)) < first:
        return None
    if first >= size:
        return "unsatisfiable"
    last = size - 1 if m.group(2) == "" else min(int(m.group(2)), size - 1)
    return (first, last)


class ClientGone(Exception):
    pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # An idle connection that never sends a request does not hold a thread for ever.
    timeout = STALL_LIMIT_S + 10

    def log_message(self, format, *args):
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ClientGone, BrokenPipeError, ConnectionResetError, socket.timeout):
            self.close_connection = True

    def do_any(self):
        self.close_connection = True
        target = self.path
        path, _, query = target.partition("?")
        body = self.read_body()
        if body is None:
            return
        if self.command == "GET" and path == "/__requests":
            self.send_simple(200, RECORDER.dump(), "application/json")
            return
        if self.command == "POST" and path == "/__clear":
            RECORDER.clear()
            self.send_simple(200, b"cleared\n")
            return
        headers = {}
        for name, value in self.headers.items():
            key = name.lower()
            headers[key] = headers[key] + ", " + value if key in headers else value
        RECORDER.add(
            {
                "method": self.command,
                "path": path,
                "query": query,
                "range": self.headers.get("Range", ""),
                "host": self.headers.get("Host", ""),
                "headers": headers,
                "body": body.decode("latin-1"),
                "local_address": self.connection.getsockname()[0],
            }
        )
        params = {k: v[0] for k, v in urllib.parse.parse_qs(query, keep_blank_values=True).items()}
        try:
            self.answer(params)
        except BadParameter as bad:
            self.send_simple(400, ("bad parameter %s\n" % bad.args[0]).encode("ascii"))

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = do_OPTIONS = do_PATCH = do_any

    def read_body(self):
        """The request body as bytes, or None after answering a malformed one."""
        coding = self.headers.get("Transfer-Encoding", "").lower()
        if "chunked" in coding:
            data = bytearray()
            while True:
                line = self.rfile.readline(65537)
                if not line:
                    raise ClientGone()
                try:
                    n = int(line.split(b";")[0].strip(), 16)
                except ValueError:
                    self.send_simple(400, b"bad chunk size\n")
                    return None
                if n == 0:
                    while True:  # trailer lines up to the empty one
                        line = self.rfile.readline(65537)
                        if line in (b"\r\n", b"\n", b""):
                            return bytes(data)
                chunk = self.rfile.read(n + 2)
                if len(chunk) < n + 2:
                    raise ClientGone()
                data += chunk[:n]
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            n = int(length)
            if n < 0:
                raise ValueError
        except ValueError:
            self.send_simple(400, b"bad content length\n")
            return None
        data = self.rfile.read(n)
        if len(data) < n:
            raise ClientGone()
        return data

    def send_simple(self, code, body, content_type="text/plain"):
        head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
            code,
            self.responses.get(code, ("Status",))[0],
            content_type,
            len(body),
        )
        self.write(head.encode("latin-1") + (b"" if self.command == "HEAD" else body))

    def write(self, data):
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            raise ClientGone()

    def answer(self, params):
        size = int_param(params, "size", DEFAULT_SIZE)
        status = int_param(params, "status")
        redirect = int_param(params, "redirect")
        stall_after = int_param(params, "stall_after")
        if params.get("headers_then_nothing") == "1":
            stall_after = 0
        close_after = int_param(params, "close_after")
        length = params.get("length")
        if length is not None and length != "none":
            length = int_param(params, "length")
        rate = int_param(params, "rate")
        if rate == 0:
            raise BadParameter("rate")
        delay = int_param(params, "delay_first", 0)
        fail_first = int_param(params, "fail_first", 0)
        if fail_first and FAILS.next_count(self.path) <= fail_first:
            raise ClientGone()  # closes the connection without a byte of answer
        chunked = params.get("chunked") == "1"
        extra = int_param(params, "many_headers", 0)

        if delay:
            time.sleep(delay / 1000.0)

        lines = []
        body_range = None  # (offset, count) of the file bytes to send
        if params.get("bad_status") == "1":
            lines.append("HTTP/1.1 2x0 Not A Status")
            lines.append("Content-Length: 5")
            self.finish_headers(lines, params, extra)
            self.write(b"hello")
            return
        if redirect is not None:
            lines.append("HTTP/1.1 %d %s" % (redirect, self.responses.get(redirect, ("Redirect",))[0]))
            location = params.get("to", "/")
            if any(ord(c) < 0x20 or ord(c) == 0x7F for c in location):
                raise BadParameter("to")  # a line break would forge header lines
            lines.append("Location: %s" % location)
            body = b"redirect\n"
            lines.append("Content-Length: %d" % len(body))
            self.finish_headers(lines, params, extra)
            if self.command != "HEAD":
                self.write(body)
            return
        if status is not None and status != 200:
            body = b"" if status < 200 or status in (204, 304) else ("error body %d" % status).encode("ascii")
            lines.append("HTTP/1.1 %d %s" % (status, self.responses.get(status, ("Status",))[0]))
            lines.append("Content-Type: text/plain")
            lines.append("Content-Length: %d" % len(body))
            self.finish_headers(lines, params, extra)
            if self.command != "HEAD":
                self.write(body)
            return

        wanted = self.headers.get("Range")
        chosen = None if wanted is None or params.get("ignore_range") == "1" else parse_range(wanted, size)
        if chosen == "unsatisfiable":
            lines.append("HTTP/1.1 416 Range Not Satisfiable")
            lines.append("Content-Range: bytes */%d" % size)
            lines.append("Content-Length: 0")
            self.finish_headers(lines, params, extra)
            return
        if chosen is None:
            lines.append("HTTP/1.1 200 OK")
            body_range = (0, size)
        else:
            first, last = chosen
            lines.append("HTTP/1.1 206 Partial Content")
            lines.append("Content-Range: bytes %d-%d/%d" % (first, last, size))
            body_range = (first, last - first + 1)
        lines.append("Content-Type: application/octet-stream")
        lines.append("Accept-Ranges: bytes")
        if chunked:
            lines.append("Transfer-Encoding: chunked")
        elif length is None:
            lines.append("Content-Length: %d" % body_range[1])
        elif length != "none":
            lines.append("Content-Length: %d" % length)
        self.finish_headers(lines, params, extra)
        if self.command == "HEAD":
            return

        limit = body_range[1]
        for cut in (stall_after, close_after):
            if cut is not None:
                limit = min(limit, cut)
        self.send_body(body_range[0], limit, rate, chunked)
        if stall_after is not None:
            self.stall()
        elif chunked and limit == body_range[1] and close_after is None:
            self.write(b"0\r\n\r\n")

    def finish_headers(self, lines, params, extra):
        if params.get("bad_header") == "1":
            lines.append("ThisLineHasNoColon")
            lines.append(": value-without-a-name")
        for i in range(extra):
            lines.append("X-Filler-%d: %s" % (i, "v" * 32))
        lines.append("Connection: close")
        if params.get("lower_headers") == "1":
            lines = [lines[0]] + [
                name.lower() + ":" + value for name, _, value in (line.partition(":") for line in lines[1:])
            ]
        self.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

    def send_body(self, offset, count, rate, chunked):
        start = time.monotonic()
        sent = 0
        step = PIECE if rate is None else max(1, min(PIECE, rate // 20))
        for piece in pattern(offset, count):
            for i in range(0, len(piece), step):
                part = piece[i:i + step]
                if rate is not None:
                    # Bytes already sent may not run ahead of rate * elapsed.
                    due = start + sent / rate
                    now = time.monotonic()
                    if due > now:
                        time.sleep(due - now)
                self.write(b"%x\r\n%s\r\n" % (len(part), part) if chunked else part)
                sent += len(part)

    def stall(self):
        """Holds the connection open, sending nothing, until the client goes or the limit passes."""
        deadline = time.monotonic() + STALL_LIMIT_S
        sock = self.connection
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            readable, _, _ = select.select([sock], [], [], min(left, 1.0))
            if readable:
                try:
                    if not sock.recv(65536):
                        return
                except OSError:
                    return


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def server_bind(self):
        # HTTPServer.server_bind looks the address up in DNS for its server name;
        # the tests have no name service to wait for.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def serve(servers, watch_stdin):
    """Serves on every listener, prints the port when all are up, and returns
    never: with watch_stdin the process exits once stdin reaches its end."""
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("%d\n" % servers[0].server_address[1])
    sys.stdout.flush()
    if watch_stdin:
        while os.read(0, 4096):
            pass
        os._exit(0)
    threading.Event().wait()


def bind_all(addresses, port):
    """Listening servers on every address with one port; port 0 lets the first pick it."""
    for _ in range(50):
        servers = []
        try:
            chosen = port
            for address in addresses:
                server = Server((address, chosen), Handler)
                servers.append(server)
                chosen = server.server_address[1]
            return servers
        except OSError as error:
            for server in servers:
                server.server_close()
            if port != 0 or error.errno != errno.EADDRINUSE:
                raise
    raise OSError(errno.EADDRINUSE, "no port free on every address")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--address", action="append", help="127.0.0.x address to listen on (repeatable)")
    parser.add_argument("--port", type=int, default=0, help="port; 0 = any free one")
    parser.add_argument("--watch-stdin", action="store_true", help="exit when stdin reaches end of file")
    args = parser.parse_args()
    addresses = args.address or ["127.0.0.1"]
    for address in addresses:
        if not re.fullmatch(r"127\.\d{1,3}\.\d{1,3}\.\d{1,3}", address):
            parser.error("only loopback addresses are served: %s" % address)

    serve(bind_all(addresses, args.port), args.watch_stdin)


if __name__ == "__main__":
    main()
