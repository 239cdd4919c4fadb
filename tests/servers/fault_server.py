#!/usr/bin/python3
"""Fault-injecting HTTP/HTTPS server for the network tests.

Each request is one small scenario chosen by its query string (any path; commands combine),
e.g. /file?size=5000&drop=100 or /x?status=404. See README.md beside this file for the commands.

Listens on 127.0.0.1 only: one port for HTTP(S), one plain control port for the tests.
When both are ready it prints "PORT CONTROLPORT" on one stdout line.

Control port: one command line per connection, the answer follows and the server closes:
  counts       -> "REQUESTS CONNECTIONS\n"
  head N       -> the raw head of request N (0-based), or "ERR ..." when there is none
  reset        -> "OK\n" after forgetting every request and connection seen so far
"""

import argparse
import base64
import gzip
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from email.utils import formatdate

MAX_HEAD = 1 << 20
CHUNK = 64 * 1024

# Byte i of the pattern is (i % 251) ^ ((i // 251) % 256): the same function as PatternByte()
# of the C++ test support. It repeats every 251 * 256 bytes.
PERIOD = 251 * 256
_PERIOD_BYTES = bytes(((i % 251) ^ ((i // 251) % 256)) for i in range(PERIOD))
_PATTERN_BUFFER = _PERIOD_BYTES * ((CHUNK // PERIOD) + 2)


def pattern(offset, size):
    """The pattern bytes [offset, offset + size), in pieces of at most CHUNK bytes."""
    end = offset + size
    while offset < end:
        n = min(CHUNK, end - offset)
        start = offset % PERIOD
        yield _PATTERN_BUFFER[start:start + n]
        offset += n


REASONS = {
    100: "Continue", 200: "OK", 201: "Created", 204: "No Content", 206: "Partial Content",
    301: "Moved Permanently", 302: "Found", 303: "See Other", 304: "Not Modified",
    307: "Temporary Redirect", 308: "Permanent Redirect", 400: "Bad Request",
    401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed",
    407: "Proxy Authentication Required", 408: "Request Timeout", 416: "Range Not Satisfiable",
    500: "Internal Server Error", 501: "Not Implemented", 502: "Bad Gateway",
    503: "Service Unavailable", 504: "Gateway Timeout",
}


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.heads = []
        self.connections = 0

    def add_connection(self):
        with self.lock:
            self.connections += 1

    def add_request(self, head):
        with self.lock:
            self.heads.append(head)


STATS = Stats()


class Closed(Exception):
    """The peer went away, or the scenario ends the connection."""


def read_head(conn, buffered):
    """Reads up to and including the empty line. Returns (head, rest) or (None, b"") at EOF."""
    data = buffered
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            return data[:end + 4], data[end + 4:]
        if len(data) > MAX_HEAD:
            raise Closed()
        chunk = conn.recv(CHUNK)
        if not chunk:
            if data.strip():
                raise Closed()
            return None, b""
        data += chunk


def parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        raise Closed()
    method, target, version = parts
    headers = {}
    for line in lines[1:]:
        if not line:
            continue
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return method, target, version, headers


def basic_ok(value, expected):
    scheme, _, token = (value or "").partition(" ")
    if scheme.lower() != "basic":
        return False
    try:
        return base64.b64decode(token.strip(), validate=True).decode("utf-8") == expected
    except ValueError:
        return False


def parse_range(value, length):
    """A single "bytes=a-b", "bytes=a-" or "bytes=-n" range as (first, last), "unsatisfiable",
    or None when the header is absent, malformed or asks for several ranges."""
    if not value:
        return None
    unit, _, range_set = value.partition("=")
    if unit.strip().lower() != "bytes" or "," in range_set:
        return None
    first, dash, last = range_set.strip().partition("-")
    if not dash:
        return None
    try:
        if first == "":
            suffix = int(last)
            if suffix <= 0:
                return "unsatisfiable"
            return (max(0, length - suffix), length - 1)
        a = int(first)
        b = int(last) if last else length - 1
    except ValueError:
        return None
    if a >= length:
        return "unsatisfiable"
    if b < a:
        return None
    return (a, min(b, length - 1))


NUMERIC = ("size", "status", "drop", "stall", "stallhead", "trickle", "redirects", "hugeheader",
           "extra")


class Exchange:
    """One request and its scenario."""

    def __init__(self, conn, scheme, port, method, target, version, headers):
        self.conn = conn
        self.scheme = scheme
        self.port = port
        self.method = method
        self.version = version
        self.headers = headers
        # A client that takes us for its proxy sends the absolute address.
        parsed = urllib.parse.urlsplit(target)
        self.path = parsed.path or "/"
        self.query = urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)
        self.q = dict(self.query)
        wants_close = headers.get("connection", "").lower() == "close"
        if version == "HTTP/1.0":
            wants_close = headers.get("connection", "").lower() != "keep-alive"
        self.keep_alive = not wants_close and self.q.get("keepalive") != "0"
        self.bad = [name for name in NUMERIC if name in self.q and not self.q[name].isdigit()]

    def num(self, name, default=0):
        value = self.q.get(name)
        if value is None or value == "":
            return default
        return int(value)

    def send(self, data):
        try:
            self.conn.sendall(data)
        except OSError:
            raise Closed()

    def pause(self, name):
        ms = self.num(name)
        if ms > 0:
            time.sleep(ms / 1000.0)

    def run(self):
        """Answers the request; returns False when the connection is to be closed."""
        if self.bad:
            # A mistyped scenario says so instead of playing something else.
            self.q = {}
            self.keep_alive = False
            return self.respond(400, [], ("bad value for %s\n" % self.bad[0]).encode())
        self.pause("stallhead")
        if self.q.get("closehead") == "1":
            self.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Len")
            return False
        if self.q.get("badstatus") == "1":
            self.send(b"SPAM 200 Fine by me\r\nContent-Length: 5\r\n\r\nhello")
            return False
        if "auth" in self.q and not basic_ok(self.headers.get("authorization"), self.q["auth"]):
            return self.respond(401, [("WWW-Authenticate", 'Basic realm="fault"')],
                                b"authentication required\n")
        if "proxyauth" in self.q and not basic_ok(self.headers.get("proxy-authorization"),
                                                  self.q["proxyauth"]):
            return self.respond(407, [("Proxy-Authenticate", 'Basic realm="fault proxy"')],
                                b"proxy authentication required\n")
        if "redirect" in self.q:
            return self.respond(302, [("Location", self.q["redirect"])], b"moved\n")
        redirects = self.num("redirects")
        if redirects > 0:
            query = [(k, str(redirects - 1) if k == "redirects" else v) for k, v in self.query]
            host = self.headers.get("host") or "127.0.0.1:%d" % self.port
            location = "%s://%s%s?%s" % (self.scheme, host, urllib.parse.quote(self.path),
                                         urllib.parse.urlencode(query))
            return self.respond(302, [("Location", location)], b"moved\n")
        if "status" in self.q:
            status = self.num("status")
            return self.respond(status, [], ("status %d\n" % status).encode())
        return self.serve_body()

    def serve_body(self):
        size = self.num("size", 1000)
        if self.q.get("gzip") == "1":
            body = gzip.compress(b"".join(pattern(0, size)), mtime=0)
            length = len(body)
            def piece(first, count):
                yield body[first:first + count]
        else:
            length = size
            piece = pattern
        headers = []
        if self.q.get("gzip") == "1":
            headers.append(("Content-Encoding", "gzip"))
        honour_ranges = self.q.get("ranges") != "0"
        if honour_ranges:
            headers.append(("Accept-Ranges", "bytes"))
        status, first, count = 200, 0, length
        wanted = parse_range(self.headers.get("range"), length) if honour_ranges else None
        if wanted == "unsatisfiable":
            return self.respond(416, [("Content-Range", "bytes */%d" % length)],
                                b"range not satisfiable\n")
        if wanted is not None:
            status, first, count = 206, wanted[0], wanted[1] - wanted[0] + 1
            headers.append(("Content-Range", "bytes %d-%d/%d" % (wanted[0], wanted[1], length)))
        if "contentrange" in self.q:
            status = 206
            headers = [h for h in headers if h[0] != "Content-Range"]
            headers.append(("Content-Range", self.q["contentrange"]))
        return self.respond(status, headers, piece(first, count), count)

    def respond(self, status, extra, body, body_length=None):
        if isinstance(body, bytes):
            body_length = len(body)
            body = iter([body])
        no_body = status in (204, 304) or 100 <= status < 200
        nolength = self.q.get("nolength") == "1"
        extra_bytes = self.num("extra")
        drop = self.q.get("drop")
        closing = not self.keep_alive or nolength or extra_bytes > 0 or drop is not None
        lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Whatever"))]
        lines.append("Date: " + self.q.get("date", formatdate(usegmt=True)))
        lines.append("Content-Type: " + self.q.get("ctype", "application/octet-stream"))
        for name, value in extra:
            lines.append("%s: %s" % (name, value))
        if not no_body and not nolength:
            lines.append("Content-Length: " + self.q.get("length", str(body_length)))
        if "lastmodified" in self.q:
            lines.append("Last-Modified: " + self.q["lastmodified"])
        if "disposition" in self.q:
            lines.append("Content-Disposition: " + self.q["disposition"])
        for name, value in self.query:
            if name == "setcookie":
                lines.append("Set-Cookie: " + value)
        if "hugeheader" in self.q:
            lines.append("X-Huge: " + "h" * self.num("hugeheader"))
        if self.q.get("badheader") == "1":
            lines.append("This header line has no colon")
        if closing:
            lines.append("Connection: close")
        elif self.version == "HTTP/1.0":
            lines.append("Connection: keep-alive")
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        if self.method == "HEAD" or no_body:
            return not closing
        self.pause("stall")
        budget = int(drop) if drop is not None else None
        trickle = self.num("trickle")
        sent = 0
        for block in body:
            pieces = [block[i:i + 1024] for i in range(0, len(block), 1024)] if trickle else [block]
            for data in pieces:
                if budget is not None and sent + len(data) >= budget:
                    self.send(data[:budget - sent])
                    return False
                if trickle and sent:
                    time.sleep(trickle / 1000.0)
                self.send(data)
                sent += len(data)
        if extra_bytes > 0:
            for block in pattern(sent, extra_bytes):
                self.send(block)
        return not closing


def read_body(conn, headers, rest):
    """Skips a request body sent with Content-Length; returns what follows it."""
    try:
        remaining = int(headers.get("content-length", "0"))
    except ValueError:
        raise Closed()
    if headers.get("expect", "").lower() == "100-continue" and remaining > len(rest):
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    while len(rest) < remaining:
        chunk = conn.recv(CHUNK)
        if not chunk:
            raise Closed()
        rest += chunk
    return rest[remaining:]


def serve_connection(conn, context, scheme, port):
    try:
        if context is not None:
            conn.settimeout(30)
            conn = context.wrap_socket(conn, server_side=True)
            conn.settimeout(None)
        rest = b""
        while True:
            head, rest = read_head(conn, rest)
            if head is None:
                return
            STATS.add_request(head)
            method, target, version, headers = parse_head(head)
            rest = read_body(conn, headers, rest)
            if method == "CONNECT":
                # Tunnels are left to the real proxy.
                exchange = Exchange(conn, scheme, port, method, "/", version, headers)
                exchange.keep_alive = False
                exchange.respond(501, [], b"no tunnels here\n")
                return
            if not Exchange(conn, scheme, port, method, target, version, headers).run():
                return
    except (Closed, OSError, ValueError, ssl.SSLError):
        pass
    finally:
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()


def serve_control(conn):
    with conn:
        line = b""
        while not line.endswith(b"\n"):
            chunk = conn.recv(1024)
            if not chunk:
                break
            line += chunk
        words = line.decode("ascii", "replace").split()
        with STATS.lock:
            if words == ["counts"]:
                answer = b"%d %d\n" % (len(STATS.heads), STATS.connections)
            elif len(words) == 2 and words[0] == "head" and words[1].isdigit():
                n = int(words[1])
                answer = STATS.heads[n] if n < len(STATS.heads) else b"ERR no request %d\n" % n
            elif words == ["reset"]:
                STATS.heads = []
                STATS.connections = 0
                answer = b"OK\n"
            else:
                answer = b"ERR unknown command\n"
        conn.sendall(answer)


def listener():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    return sock


def accept_loop(sock, handle, count):
    while True:
        conn, _ = sock.accept()
        if count:
            STATS.add_connection()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca", help="demand a client certificate signed by this CA")
    args = parser.parse_args()

    context = None
    scheme = "http"
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(args.client_ca)
        scheme = "https"

    main_sock = listener()
    control_sock = listener()
    port = main_sock.getsockname()[1]
    threading.Thread(target=accept_loop, daemon=True,
                     args=(control_sock, serve_control, False)).start()
    print(port, control_sock.getsockname()[1], flush=True)
    # Nothing else goes to stdout: the reader may have closed it.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    try:
        accept_loop(main_sock, lambda conn: serve_connection(conn, context, scheme, port), True)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
