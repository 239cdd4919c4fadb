#!/usr/bin/python3
"""Fault-injecting HTTP/HTTPS server for the network tests.

Each request is one small scenario chosen by its query string (any path; commands combine),
e.g. /file?size=5000&drop=100 or /x?status=404. See README.md beside this file for the commands.

Listens on 127.0.0.1 only: one port for HTTP(S), one plain control port for the tests.
When both are ready it prints "PORT CONTROLPORT" on one stdout line.

Control port: one command line per connection, the answer follows and the server closes:
  counts       -> "REQUESTS CONNECTIONS\n"
  head N       -> the raw head of request N (0-based), or "ERR ..." when there is none
  reset        -> "OK\n" after forgetting every request and connection seen so far, the faults
                  injected, the versions the content has moved to and the requests per path
  faults       -> "KIND=N ..." the faults the random-fault mode has injected, per kind
  bytes        -> "N\n": the body bytes sent (of the answers that go through the paced sender)
"""

import argparse
import base64
import gzip
import os
import random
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


# Version V of the content is the pattern with every byte XORed with V & 0xFF (VersionBytes() of
# the C++ test support), so two versions differ in every byte. Version 0 is the pattern itself.
_XOR_TABLES = [bytes(b ^ x for b in range(256)) for x in range(256)]


def version_bytes(version, offset, size):
    """The bytes [offset, offset + size) of a version of the content, in pieces."""
    table = _XOR_TABLES[version & 0xFF]
    for block in pattern(offset, size):
        yield block.translate(table) if version & 0xFF else block


# Validators of version V: the Last-Modified of version 0 is this date, each later version's is
# one day later.
VERSION_BASE_TIME = 1772445600  # Mon, 02 Mar 2026 10:00:00 GMT
VALIDATORS = {"1": ("strong", True), "weak": ("weak", True), "date": (None, True),
              "etag": ("strong", False)}


def version_etag(version, size, kind):
    tag = '"v%d-%d"' % (version, size)
    return "W/" + tag if kind == "weak" else tag


def version_date(version):
    return formatdate(VERSION_BASE_TIME + version * 86400, usegmt=True)


REASONS = {
    100: "Continue", 200: "OK", 201: "Created", 204: "No Content", 206: "Partial Content",
    301: "Moved Permanently", 302: "Found", 303: "See Other", 304: "Not Modified",
    307: "Temporary Redirect", 308: "Permanent Redirect", 400: "Bad Request",
    401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed",
    407: "Proxy Authentication Required", 408: "Request Timeout", 416: "Range Not Satisfiable",
    500: "Internal Server Error", 501: "Not Implemented", 502: "Bad Gateway",
    503: "Service Unavailable", 504: "Gateway Timeout",
}


# The random-fault mode ("chaos=SEED"): what a request may get, and how often by default.
# "change" moves the seed's content to its next version; it is only drawn when asked for.
CHAOS_KINDS = ("normal", "drop", "stall", "status500", "status503", "reset", "trickle", "change")
CHAOS_DEFAULT_WEIGHTS = {"normal": 6, "drop": 1, "stall": 1, "status500": 1, "status503": 1,
                         "reset": 1, "trickle": 1, "change": 0}


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.heads = []
        self.connections = 0
        self.body_bytes = 0
        self.faults = dict.fromkeys(CHAOS_KINDS, 0)
        # Requests drawn so far per chaos seed: request n of seed s always draws from the same
        # generator, so one seed replays the same sequence of faults.
        self.chaos_draws = {}
        # How often the content of each chaos seed has changed.
        self.chaos_versions = {}
        # Requests seen so far per URL path (query left out), for content that changes over time.
        self.path_requests = {}

    def chaos_generator(self, seed, kind_of):
        with self.lock:
            n = self.chaos_draws.get(seed, 0)
            self.chaos_draws[seed] = n + 1
        generator = random.Random("%s/%d" % (seed, n))
        kind = kind_of(generator)
        with self.lock:
            self.faults[kind] += 1
            if kind == "change":
                self.chaos_versions[seed] = self.chaos_versions.get(seed, 0) + 1
        return generator, kind

    def chaos_version(self, seed):
        with self.lock:
            return self.chaos_versions.get(seed, 0)

    def next_request_of(self, path):
        """The 0-based number of this request among the requests for `path`."""
        with self.lock:
            n = self.path_requests.get(path, 0)
            self.path_requests[path] = n + 1
            return n

    def reset(self):
        self.body_bytes = 0
        self.heads = []
        self.connections = 0
        self.faults = dict.fromkeys(CHAOS_KINDS, 0)
        self.chaos_draws = {}
        self.chaos_versions = {}
        self.path_requests = {}

    def add_connection(self):
        """Counts an accepted connection; returns its number (0-based) since the last reset."""
        with self.lock:
            self.connections += 1
            return self.connections - 1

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
           "extra", "gziptrim", "chaos", "chaosstall", "chaostrickle", "version", "changeafter",
           "alternate", "cap", "rangeless206", "rate", "slowconn", "slowrate", "stallconn",
           "stallfor", "stallafter")


def parse_weights(text):
    """"normal:4,drop:1" as {kind: weight}; None when the text is not such a list."""
    weights = dict.fromkeys(CHAOS_KINDS, 0)
    for item in text.split(","):
        kind, colon, weight = item.partition(":")
        if kind not in weights or not colon or not weight.isdigit():
            return None
        weights[kind] = int(weight)
    return weights if sum(weights.values()) > 0 else None


class Fault:
    """The fault one request of the random-fault mode gets. `at` is the byte of the response
    (head and body counted together) where a drop, reset or stall happens; None once done."""

    def __init__(self, kind, generator, stall_ms, trickle_ms):
        self.kind = kind
        self.generator = generator
        self.at = None
        self.stall_ms = stall_ms
        self.trickle_ms = trickle_ms
        # A slow start: this many 1 KiB pieces come one by one, the rest at full speed.
        self.trickle_pieces = generator.randint(1, 64) if kind == "trickle" else 0

    def place(self, total):
        if self.kind in ("drop", "stall", "reset") and total > 0:
            self.at = self.generator.randrange(total)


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
        if "chaosrates" in self.q and parse_weights(self.q["chaosrates"]) is None:
            self.bad.append("chaosrates")
        if "validators" in self.q and self.q["validators"] not in VALIDATORS:
            self.bad.append("validators")
        self.fault = None
        self.emitted = 0

    def connection_rate(self):
        """Bytes per second this connection's bodies are held to (0: no limit). With slowconn=K,
        every K-th connection (the K-th, the 2K-th, ...) gets slowrate, the others rate."""
        number = getattr(threading.current_thread(), "connection_number", 0)
        k = self.num("slowconn")
        if k > 0 and number % k == k - 1:
            return self.num("slowrate", 1 << 20)
        return self.num("rate")

    def connection_stall_at(self):
        """Body bytes after which this answer stalls (stallconn=N, the N-th connection, 1-based,
        stalls once for stallfor ms after stallafter bytes); None when it does not."""
        thread = threading.current_thread()
        if "stallconn" not in self.q or getattr(thread, "stalled", False):
            return None
        if getattr(thread, "connection_number", 0) + 1 != self.num("stallconn"):
            return None
        thread.stalled = True
        return self.num("stallafter")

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

    def emit(self, data):
        """Sends response bytes, playing the request's random fault on the way."""
        fault = self.fault
        if fault is None:
            return self.send(data)
        if fault.at is not None and self.emitted + len(data) > fault.at:
            before = fault.at - self.emitted
            if before > 0:
                self.send(data[:before])
                self.emitted += before
                data = data[before:]
            fault.at = None
            if fault.kind == "stall":
                time.sleep(fault.stall_ms / 1000.0)
            elif fault.kind == "reset":
                # Closing with a zero linger time sends RST instead of FIN.
                try:
                    self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                         b"\x01\x00\x00\x00\x00\x00\x00\x00")
                except OSError:
                    pass
                self.conn.close()
                raise Closed()
            else:
                raise Closed()
        while fault.trickle_pieces > 0 and data:
            fault.trickle_pieces -= 1
            time.sleep(fault.trickle_ms / 1000.0)
            self.send(data[:1024])
            self.emitted += len(data[:1024])
            data = data[1024:]
        if data:
            self.send(data)
            self.emitted += len(data)

    def draw_fault(self):
        weights = CHAOS_DEFAULT_WEIGHTS
        if "chaosrates" in self.q:
            weights = parse_weights(self.q["chaosrates"])
        kinds = [kind for kind in CHAOS_KINDS if weights[kind] > 0]

        def kind_of(generator):
            return generator.choices(kinds, [weights[kind] for kind in kinds])[0]

        generator, kind = STATS.chaos_generator(self.q["chaos"], kind_of)
        self.fault = Fault(kind, generator, self.num("chaosstall", 3000),
                           self.num("chaostrickle", 20))

    def pause(self, name):
        ms = self.num(name)
        if ms > 0:
            time.sleep(ms / 1000.0)

    def run(self):
        """Answers the request; returns False when the connection is to be closed."""
        self.request_of_path = STATS.next_request_of(self.path)
        if self.bad:
            # A mistyped scenario says so instead of playing something else.
            self.q = {}
            self.keep_alive = False
            return self.respond(400, [], ("bad value for %s\n" % self.bad[0]).encode())
        if "chaos" in self.q:
            self.draw_fault()
            if self.fault.kind in ("status500", "status503"):
                status = int(self.fault.kind[-3:])
                self.fault = None
                return self.respond(status, [], ("status %d\n" % status).encode())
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
        if self.q.get("loop") == "1":
            return self.respond(302, [("Location", self.own_address(self.query))], b"moved\n")
        redirects = self.num("redirects")
        if redirects > 0:
            query = [(k, str(redirects - 1) if k == "redirects" else v) for k, v in self.query]
            return self.respond(302, [("Location", self.own_address(query))], b"moved\n")
        if "status" in self.q:
            status = self.num("status")
            return self.respond(status, [], ("status %d\n" % status).encode())
        return self.serve_body()

    def own_address(self, query):
        """The absolute address of this request's path with the given query."""
        host = self.headers.get("host") or "127.0.0.1:%d" % self.port
        return "%s://%s%s?%s" % (self.scheme, host, urllib.parse.quote(self.path),
                                 urllib.parse.urlencode(query))

    def served_version(self):
        """The version of the content this request gets: `version=`, plus the changes of its
        chaos seed, plus one once `changeafter=` requests of the path are done, plus every
        second request of the path with `alternate=1`."""
        version = self.num("version")
        if "chaos" in self.q:
            version += STATS.chaos_version(self.q["chaos"])
        if "changeafter" in self.q and self.request_of_path >= self.num("changeafter"):
            version += 1
        if self.q.get("alternate") == "1":
            version += self.request_of_path % 2
        return version

    def validators(self, version, size):
        """(ETag or None, Last-Modified or None) sent with this version."""
        etag_kind, dated = VALIDATORS.get(self.q.get("validators"), (None, False))
        etag = version_etag(version, size, etag_kind) if etag_kind else None
        if "lastmodified" in self.q:
            return etag, self.q["lastmodified"]
        return etag, version_date(version) if dated else None

    def range_still_wanted(self, etag, last_modified):
        """Whether an If-Range of the request (if any) names the version served now. A weak
        ETag never does, and a date only when it is the very Last-Modified sent."""
        value = self.headers.get("if-range")
        if value is None:
            return True
        if value.startswith('"'):
            return value == etag
        return last_modified is not None and value == last_modified

    def serve_body(self):
        size = self.num("size", 1000)
        version = self.served_version()
        if self.q.get("gzip") == "1":
            body = gzip.compress(b"".join(version_bytes(version, 0, size)), mtime=0)
            body = body[:max(0, len(body) - self.num("gziptrim"))]
            length = len(body)
            def piece(first, count):
                yield body[first:first + count]
        else:
            length = size
            def piece(first, count):
                return version_bytes(version, first, count)
        headers = []
        if self.q.get("gzip") == "1":
            headers.append(("Content-Encoding", "gzip"))
        elif "encoding" in self.q:
            headers.append(("Content-Encoding", self.q["encoding"]))
        etag, last_modified = self.validators(version, size)
        if etag is not None:
            headers.append(("ETag", etag))
        if last_modified is not None and "lastmodified" not in self.q:
            headers.append(("Last-Modified", last_modified))
        ranges = self.q.get("ranges")
        # ranges=lie advertises ranges it then ignores.
        honour_ranges = ranges not in ("0", "lie")
        if ranges != "0":
            headers.append(("Accept-Ranges", "bytes"))
        status, first, count = 200, 0, length
        range_header = self.headers.get("range")
        wanted = parse_range(range_header, length) if honour_ranges else None
        if wanted is not None and not self.range_still_wanted(etag, last_modified):
            # The client's part belongs to another version: it gets the whole current one.
            wanted = None
        if wanted == "unsatisfiable":
            return self.respond(416, [("Content-Range", "bytes */%d" % length)],
                                b"range not satisfiable\n")
        if range_header is None and self.num("rangeless206") > 0 and length > 0:
            wanted = (0, min(self.num("rangeless206"), length) - 1)
        if wanted is not None:
            last = wanted[1]
            if self.num("cap") > 0:
                last = min(last, wanted[0] + self.num("cap") - 1)
            status, first, count = 206, wanted[0], last - wanted[0] + 1
            headers.append(("Content-Range", "bytes %d-%d/%d" % (wanted[0], last, length)))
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
        content_type = self.q.get("ctype", "application/octet-stream")
        if content_type:
            lines.append("Content-Type: " + content_type)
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
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if self.fault is not None:
            sends_body = not (self.method == "HEAD" or no_body)
            self.fault.place(len(head) + ((body_length or 0) if sends_body else 0))
        self.emit(head)
        if self.method == "HEAD" or no_body:
            return not closing
        self.pause("stall")
        budget = int(drop) if drop is not None else None
        trickle = self.num("trickle")
        rate = self.connection_rate()
        stall_at = self.connection_stall_at()
        piece_size = 1024 if trickle else (16 * 1024 if rate or stall_at is not None else None)
        started = time.monotonic()
        sent = 0
        for block in body:
            pieces = ([block[i:i + piece_size] for i in range(0, len(block), piece_size)]
                      if piece_size else [block])
            for data in pieces:
                if budget is not None and sent + len(data) >= budget:
                    self.emit(data[:budget - sent])
                    return False
                if trickle and sent:
                    time.sleep(trickle / 1000.0)
                if stall_at is not None and sent + len(data) > stall_at:
                    self.emit(data[:stall_at - sent])
                    with STATS.lock:
                        STATS.body_bytes += stall_at - sent
                    time.sleep(self.num("stallfor") / 1000.0)
                    data, sent, stall_at = data[stall_at - sent:], stall_at, None
                    # The time of the stall does not count against the rate.
                    started = time.monotonic() - (sent / rate if rate else 0)
                self.emit(data)
                sent += len(data)
                with STATS.lock:
                    STATS.body_bytes += len(data)
                if rate:
                    ahead = started + sent / rate - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)
        if extra_bytes > 0:
            for block in pattern(sent, extra_bytes):
                self.emit(block)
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
                STATS.reset()
                answer = b"OK\n"
            elif words == ["bytes"]:
                answer = b"%d\n" % STATS.body_bytes
            elif words == ["faults"]:
                answer = (" ".join("%s=%d" % (kind, STATS.faults[kind]) for kind in CHAOS_KINDS)
                          + "\n").encode()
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
        thread = threading.Thread(target=handle, args=(conn,), daemon=True)
        if count:
            thread.connection_number = STATS.add_connection()
        thread.start()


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
