#!/usr/bin/env python3
"""Scriptable HTTP(S) server for loopback tests, a JSON control API, and a small forward proxy.

Every network peer of the tests (configuration sources, the business panel, the secure gateway,
the update server) is built on `ScriptedServer`. It answers each request from a per-path script of
answers, records every request, and counts connections, so a test can say "the first request to
/x waits 2 s and gets 503, every later one gets 200 with this body" and check afterwards what was
sent and over how many connections.

Answers (JSON objects; every member is optional):

    status        HTTP status, default 200             reason     reason phrase, default the usual one
    body          text body (UTF-8)                    body_b64   binary body, base64
    body_size     body of this many bytes of `fill` (default "x"), for size limits
    headers       {"Name": "value"} or [["Name", "value"], ...]
    delay         seconds to wait before acting (the connection stays open)
    close         true: answer with "Connection: close" and close the connection afterwards
    action        "answer" (default) | "drop" (close the connection without answering) |
                  "reset" (close with a TCP reset) | "stall" (never answer: hold the connection
                  until the client leaves or the peer stops) | "stall_body" (send the headers and
                  `partial` bytes of the body, default half, then stall) | "truncate" (the same,
                  then close the connection) | "stream" (chunked body:
                  `body` sent as one chunk every `interval` seconds (default 0.05), `count` chunks
                  (default: until the client leaves or `duration` seconds, default 120, pass))
    times         how many requests this answer serves before the next one in the list takes over
                  (default 1; the last answer of a list serves every later request)

Injected faults (`peer.set_faults(rate, actions, paths)`): each request to one of PATHS (prefixes; every path when empty) is, with
probability RATE, answered with one of ACTIONS drawn at random instead of its answer: "stall",
"reset", "drop", "stall_body", "truncate" (as above, with the real body) or "slow_body" (the real
answer, its body sent `chunk` bytes (default 16) every `interval` seconds (default 0.05)). The
counter "faults" counts them, "fault_kinds" counts them per action; `set_faults(0, [])` ends it.

Scripts are keyed by path (without the query) and optionally method; "*" as path is the fallback
for every unscripted path. Unscripted paths answer 404. A subclass can answer dynamically by
overriding `answer_for(request)` (return an answer dict, or None to use the script).

Command line (one server per process):

    python3 tests/peers/https_peer.py [--host 127.0.0.1] [--port 0] [--control-port 0]
        [--cert-dir DIR | --cert FILE --key FILE | --no-tls] [--script FILE] [--watch-stdin]
        [--proxy [--proxy-user U --proxy-password P]]

--cert-dir makes a test CA and server certificate there when missing (testca.py). --script loads
{"PATH": answer-or-list-of-answers, ...} (a key "METHOD PATH" scripts one method only). --proxy runs
the forward proxy instead of the scripted server. --watch-stdin stops the peer when its standard
input reaches end of file, so a peer never outlives the test that started it with a pipe. The peer
prints one JSON line once it listens, e.g.
{"port": 40123, "control_port": 40124, "scheme": "https", "pid": 77}, and stops on SIGTERM/SIGINT.

Control API (plain HTTP on 127.0.0.1:control_port, JSON in and out):

    GET  /stats                 {"connections", "open_connections", "requests", "tls_failures"}
    GET  /requests[?path=/x]    recorded requests: method, path, query, headers, body, body_b64,
                                connection (per-peer connection number, from 1)
    POST /script                {"path": "/x", "method": "GET" (optional), "answers": [...]}
                                (or "answer": {...}); replaces that path's script
    POST /reset                 forget requests and counters; {"script": true} also drops scripts
    POST /configure             peer-specific settings (see config_source.py)

In-process use:

    from https_peer import ScriptedServer
    srv = ScriptedServer(tls={"cert": ..., "key": ...}).start()
    srv.script("/x", [{"status": 503, "delay": 2}, {"body": "ok"}])
    ... srv.port, srv.requests("/x"), srv.stats() ...
    srv.stop()

The forward proxy (`ForwardProxy`) tunnels CONNECT and forwards absolute-form requests, asks for
Basic credentials when a user is set (407 otherwise), and reaches loopback addresses only.
"""

import argparse
import base64
import http.client
import ipaddress
import json
import os
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# ---------------------------------------------------------------------------------------------------
# Requests and answers


class PeerRequest:
    """One request as the peer saw it."""

    def __init__(self, method, path, query, headers, body, connection):
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers  # list of (name, value) in arrival order
        self.body = body
        self.connection = connection

    def header(self, name, default=""):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def form(self):
        return dict(urllib.parse.parse_qsl(self.body.decode("utf-8"), keep_blank_values=True))

    def to_dict(self):
        return {
            "method": self.method,
            "path": self.path,
            "query": self.query,
            "headers": [list(h) for h in self.headers],
            "body": self.body.decode("utf-8", "replace"),
            "body_b64": base64.b64encode(self.body).decode("ascii"),
            "connection": self.connection,
        }


def answer_body(answer):
    if "body_b64" in answer:
        return base64.b64decode(answer["body_b64"])
    if "body_size" in answer:
        fill = answer.get("fill", "x").encode("utf-8") or b"x"
        n = int(answer["body_size"])
        return (fill * (n // len(fill) + 1))[:n]
    body = answer.get("body", b"")
    if isinstance(body, (dict, list)):
        body = json.dumps(body, separators=(",", ":"))
    if isinstance(body, str):
        body = body.encode("utf-8")
    return body


def answer_headers(answer):
    h = answer.get("headers") or []
    if isinstance(h, dict):
        return list(h.items())
    return [tuple(x) for x in h]


def json_answer(value, status=200, **extra):
    """An answer whose body is VALUE as compact JSON, with the JSON content type."""
    a = {"status": status, "body": json.dumps(value, separators=(",", ":"), ensure_ascii=False),
         "headers": [["Content-Type", "application/json"]]}
    a.update(extra)
    return a


class _Script:
    def __init__(self, answers):
        self.answers = [dict(a) for a in answers]
        self.index = 0
        self.used = 0

    def next(self):
        a = self.answers[self.index]
        self.used += 1
        if self.used >= int(a.get("times", 1)) and self.index < len(self.answers) - 1:
            self.index += 1
            self.used = 0
        return a


# ---------------------------------------------------------------------------------------------------
# Server plumbing shared by the scripted server and the proxy


def _family(host):
    try:
        return socket.AF_INET6 if ipaddress.ip_address(host).version == 6 else socket.AF_INET
    except ValueError:
        return socket.AF_INET


class _TCPServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, owner, host, port, handler):
        self.address_family = _family(host)
        self.owner = owner
        self.local = threading.local()
        super().__init__((host, port), handler)

    def finish_request(self, request, client_address):
        # Runs on the connection's own thread: the TLS handshake happens here, so a client that
        # never completes it holds up nobody else.
        conn_id = self.owner._connection_opened()
        conn = request
        try:
            if self.owner.tls_context is not None:
                request.settimeout(10)
                try:
                    conn = self.owner.tls_context.wrap_socket(request, server_side=True)
                except (OSError, ssl.SSLError):
                    self.owner._tls_failed()
                    return
            conn.settimeout(None)
            self.local.conn_id = conn_id
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            if conn is not request:
                try:
                    conn.close()
                except OSError:
                    pass
            self.owner._connection_closed()

    def handle_error(self, request, client_address):
        # A client that goes away mid-answer is normal in these tests; keep the output quiet.
        pass


class _PeerBase:
    """Counters, lifecycle and the control-API surface common to every peer."""

    def __init__(self, host="127.0.0.1", port=0, tls=None):
        self.host = host
        self.requested_port = port
        self.tls_context = None
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls["cert"], tls["key"])
            ctx.set_alpn_protocols(["http/1.1"])
            self.tls_context = ctx
        self.mu = threading.Lock()
        self.stopping = threading.Event()
        self.records = []
        self.counters = {"connections": 0, "open_connections": 0, "requests": 0, "tls_failures": 0, "faults": 0,
                         "fault_kinds": {}}
        self.injected = None  # (rate, actions, path prefixes, random source), guarded by mu
        self.server = None
        self.thread = None

    @property
    def scheme(self):
        return "https" if self.tls_context else "http"

    @property
    def port(self):
        return self.server.server_address[1]

    def url(self, path="/", host=None):
        h = host or self.host
        if ":" in h:
            h = "[" + h + "]"
        return "%s://%s:%d%s" % (self.scheme, h, self.port, path)

    def handler_class(self):
        raise NotImplementedError

    def start(self):
        self.server = _TCPServer(self, self.host, self.requested_port, self.handler_class())
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        if self.server:
            self.server.shutdown()
            self.server.server_close()

    def _connection_opened(self):
        with self.mu:
            self.counters["connections"] += 1
            self.counters["open_connections"] += 1
            return self.counters["connections"]

    def _connection_closed(self):
        with self.mu:
            self.counters["open_connections"] -= 1

    def _tls_failed(self):
        with self.mu:
            self.counters["tls_failures"] += 1

    def set_faults(self, rate, actions, paths=(), seed=None):
        import random
        with self.mu:
            self.injected = (float(rate), list(actions), list(paths), random.Random(seed)) if rate and actions else None

    def fault_for(self, path):
        """The fault action to play for a request to PATH, or None."""
        with self.mu:
            if not self.injected:
                return None
            rate, actions, paths, rng = self.injected
            if paths and not any(path.startswith(p) for p in paths):
                return None
            if rng.random() >= rate:
                return None
            self.counters["faults"] += 1
            action = rng.choice(actions)
            self.counters["fault_kinds"][action] = self.counters["fault_kinds"].get(action, 0) + 1
            return action

    def record(self, rec):
        with self.mu:
            self.counters["requests"] += 1
            self.records.append(rec)

    def stats(self):
        with self.mu:
            return dict(self.counters, fault_kinds=dict(self.counters["fault_kinds"]))

    def requests(self, path=None):
        with self.mu:
            recs = list(self.records)
        return [r for r in recs if path is None or r.path == path]

    def request_dicts(self, path=None):
        return [r.to_dict() if isinstance(r, PeerRequest) else dict(r) for r in self.requests(path)]

    def reset(self, script=False):
        with self.mu:
            self.records = []
            for k in ("connections", "requests", "tls_failures", "faults"):
                self.counters[k] = 0
            self.counters["fault_kinds"] = {}

    def configure(self, options):
        raise ValueError("this peer has no settings")

    def script(self, path, answers, method=None):
        raise ValueError("this peer is not scriptable")


# ---------------------------------------------------------------------------------------------------
# The scripted server


class _ScriptedHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60  # idle keep-alive connections end after this long

    def log_message(self, fmt, *args):
        pass

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def _serve(self):
        peer = self.server.owner
        body = self._read_body()
        parts = urllib.parse.urlsplit(self.path)
        req = PeerRequest(self.command, parts.path or "/", parts.query, list(self.headers.items()), body,
                          getattr(self.server.local, "conn_id", 0))
        peer.record(req)
        fault = peer.fault_for(req.path)
        answer = peer.answer_for(req)
        if answer is None:
            answer = peer.scripted_answer(req)
        if fault:
            answer = dict(answer, action=fault, delay=0)
        self._act(answer)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _serve

    # -- actions

    def _wait(self, seconds):
        if seconds and seconds > 0:
            self.server.owner.stopping.wait(seconds)

    def _client_gone_or_stopping(self, limit=None):
        """Holds the connection until the client closes it, the peer stops or LIMIT passes."""
        end = None if limit is None else time.monotonic() + limit
        sock = self.connection
        stopping = self.server.owner.stopping
        while not stopping.is_set():
            if end is not None and time.monotonic() >= end:
                return
            try:
                readable, _, _ = select.select([sock], [], [], 0.2)
            except (OSError, ValueError):
                return
            if not readable:
                continue
            try:
                sock.settimeout(0.5)
                if not sock.recv(1):
                    return
            except ssl.SSLWantReadError:
                continue
            except (OSError, ssl.SSLError, socket.timeout):
                return

    def _hard_close(self, reset):
        self.close_connection = True
        try:
            if reset:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _send_head(self, answer, length=None, chunked=False):
        status = int(answer.get("status", 200))
        reason = answer.get("reason")
        self.send_response(status, reason)
        names = set()
        for k, v in answer_headers(answer):
            self.send_header(k, str(v))
            names.add(k.lower())
        if chunked:
            if "transfer-encoding" not in names:
                self.send_header("Transfer-Encoding", "chunked")
        elif length is not None and "content-length" not in names:
            self.send_header("Content-Length", str(length))
        if answer.get("close"):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()

    def _act(self, answer):
        self._wait(float(answer.get("delay", 0)))
        if self.server.owner.stopping.is_set():
            self._hard_close(False)
            return
        action = answer.get("action", "answer")
        if action == "drop":
            self._hard_close(False)
            return
        if action == "reset":
            self._hard_close(True)
            return
        if action == "stall":
            self._client_gone_or_stopping()
            self._hard_close(False)
            return
        body = answer_body(answer)
        if action in ("stall_body", "truncate"):
            self._send_head(answer, len(body))
            self.wfile.write(body[: int(answer.get("partial", len(body) // 2))])
            self.wfile.flush()
            if action == "stall_body":
                self._client_gone_or_stopping()
            self._hard_close(False)
            return
        if action == "stream":
            self._stream(answer, body)
            return
        if action == "slow_body":
            self._send_head(answer, len(body))
            step, interval = int(answer.get("chunk", 16)), float(answer.get("interval", 0.05))
            try:
                for i in range(0, len(body), step):
                    self.wfile.write(body[i:i + step])
                    self.wfile.flush()
                    if self.server.owner.stopping.wait(interval):
                        break
            except (OSError, ssl.SSLError):
                self.close_connection = True
            return
        self._send_head(answer, len(body))
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def _stream(self, answer, chunk):
        self._send_head(answer, chunked=True)
        interval = float(answer.get("interval", 0.05))
        count = answer.get("count")
        end = time.monotonic() + float(answer.get("duration", 120))
        sent = 0
        stopping = self.server.owner.stopping
        try:
            while (count is None or sent < int(count)) and time.monotonic() < end and not stopping.is_set():
                if chunk:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    self.wfile.flush()
                sent += 1
                stopping.wait(interval)
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (OSError, ssl.SSLError):
            self.close_connection = True


class ScriptedServer(_PeerBase):
    """HTTP(S) server answering from per-path scripts. See the module comment."""

    def __init__(self, host="127.0.0.1", port=0, tls=None):
        super().__init__(host, port, tls)
        self.scripts = {}

    def handler_class(self):
        return _ScriptedHandler

    def script(self, path, answers, method=None):
        if isinstance(answers, dict):
            answers = [answers]
        if not answers:
            raise ValueError("a script needs at least one answer")
        with self.mu:
            self.scripts[((method or "*").upper(), path)] = _Script(answers)
        return self

    def reset(self, script=False):
        super().reset()
        if script:
            with self.mu:
                self.scripts = {}

    def answer_for(self, request):
        """Hook for subclasses: an answer dict computed from REQUEST, or None for the script."""
        return None

    def scripted_answer(self, request):
        with self.mu:
            for key in ((request.method, request.path), ("*", request.path),
                        (request.method, "*"), ("*", "*")):
                s = self.scripts.get(key)
                if s is not None:
                    return s.next()
        return {"status": 404, "body": "not scripted\n"}


# ---------------------------------------------------------------------------------------------------
# Forward proxy


_HOP_HEADERS = {"connection", "proxy-connection", "proxy-authorization", "keep-alive", "te", "trailer",
                "transfer-encoding", "upgrade"}


def _is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


class _ProxyHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 60

    def log_message(self, fmt, *args):
        pass

    def _authorized(self):
        proxy = self.server.owner
        got = self.headers.get("Proxy-Authorization", "")
        user = None
        if got.lower().startswith("basic "):
            try:
                user = base64.b64decode(got[6:].strip()).decode("utf-8")
            except (ValueError, UnicodeDecodeError):
                user = None
        ok = proxy.user is None or user == "%s:%s" % (proxy.user, proxy.password or "")
        return ok, user

    def _refuse(self, status, text):
        body = text.encode("utf-8")
        self.send_response(status)
        if status == 407:
            self.send_header("Proxy-Authenticate", 'Basic realm="peer"')
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_CONNECT(self):
        ok, cred = self._authorized()
        host, _, port = self.path.rpartition(":")
        self.server.owner.record({"method": "CONNECT", "target": self.path, "credentials": cred,
                                  "authorized": ok})
        if not ok:
            self._refuse(407, "proxy credentials required\n")
            return
        if not _is_loopback(host) or not port.isdigit():
            self._refuse(403, "only loopback targets\n")
            return
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except OSError:
            self._refuse(502, "upstream unreachable\n")
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        self._relay(self.connection, upstream)

    def _relay(self, a, b):
        a.settimeout(None)
        b.settimeout(None)
        stopping = self.server.owner.stopping
        try:
            while not stopping.is_set():
                readable, _, _ = select.select([a, b], [], [], 0.2)
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    (b if s is a else a).sendall(data)
        except OSError:
            return
        finally:
            b.close()

    def _forward(self):
        ok, cred = self._authorized()
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n > 0 else b""
        self.server.owner.record({"method": self.command, "target": self.path, "credentials": cred,
                                  "authorized": ok})
        if not ok:
            self._refuse(407, "proxy credentials required\n")
            return
        parts = urllib.parse.urlsplit(self.path)
        if parts.scheme != "http" or not parts.hostname or not _is_loopback(parts.hostname):
            self._refuse(403, "only absolute http:// URLs on loopback\n")
            return
        headers = {k: v for k, v in self.headers.items() if k.lower() not in _HOP_HEADERS}
        try:
            conn = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=30)
            conn.request(self.command, (parts.path or "/") + ("?" + parts.query if parts.query else ""),
                         body=body or None, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
        except OSError:
            self._refuse(502, "upstream failed\n")
            return
        self.send_response(resp.status, resp.reason)
        for k, v in resp.getheaders():
            if k.lower() not in _HOP_HEADERS and k.lower() != "content-length":
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        conn.close()

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _forward


class ForwardProxy(_PeerBase):
    """HTTP forward proxy for loopback targets, with optional Basic credentials.

    Records {"method", "target", "credentials" ("user:password" as received, or None),
    "authorized"} for every request."""

    def __init__(self, host="127.0.0.1", port=0, user=None, password=None):
        super().__init__(host, port, None)
        self.user = user
        self.password = password

    def handler_class(self):
        return _ProxyHandler

    def configure(self, options):
        if "user" in options:
            self.user = options["user"]
        if "password" in options:
            self.password = options["password"]


# ---------------------------------------------------------------------------------------------------
# Control API


class _ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _reply(self, status, value):
        body = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _input(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        return json.loads(raw.decode("utf-8")) if raw.strip() else {}

    def do_GET(self):
        peer = self.server.peer
        parts = urllib.parse.urlsplit(self.path)
        if parts.path == "/stats":
            self._reply(200, peer.stats())
        elif parts.path == "/requests":
            q = dict(urllib.parse.parse_qsl(parts.query))
            self._reply(200, peer.request_dicts(q.get("path")))
        else:
            self._reply(404, {"error": "unknown control path"})

    def do_POST(self):
        peer = self.server.peer
        path = urllib.parse.urlsplit(self.path).path
        try:
            data = self._input()
            if path == "/script":
                answers = data.get("answers", data.get("answer"))
                peer.script(data["path"], answers, data.get("method"))
            elif path == "/reset":
                peer.reset(bool(data.get("script")))
            elif path == "/configure":
                peer.configure(data)
            else:
                self._reply(404, {"error": "unknown control path"})
                return
        except (ValueError, KeyError, TypeError) as e:
            self._reply(400, {"error": str(e)})
            return
        self._reply(200, {"ok": True})


class ControlServer:
    """Plain-HTTP JSON control API for PEER on 127.0.0.1."""

    def __init__(self, peer, port=0):
        self.httpd = ThreadingHTTPServer(("127.0.0.1", port), _ControlHandler)
        self.httpd.daemon_threads = True
        self.httpd.peer = peer
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)

    @property
    def port(self):
        return self.httpd.server_address[1]

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# ---------------------------------------------------------------------------------------------------
# Command line, shared by the peers built on this module


def add_common_args(ap):
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--cert-dir", help="test CA directory; made when missing")
    ap.add_argument("--cert", help="server certificate chain (PEM)")
    ap.add_argument("--key", help="server private key (PEM)")
    ap.add_argument("--no-tls", action="store_true", help="plain HTTP")
    ap.add_argument("--watch-stdin", action="store_true", help="stop when standard input closes")


def tls_from_args(args):
    if args.no_tls:
        return None
    if args.cert and args.key:
        return {"cert": args.cert, "key": args.key}
    if args.cert_dir:
        import testca  # only here: loading the crypto library is the slow part of starting a peer
        p = testca.ensure(args.cert_dir)
        return {"cert": p["cert"], "key": p["key"]}
    raise SystemExit("give --cert-dir, --cert and --key, or --no-tls")


def load_script_file(peer, path):
    with open(path, "r", encoding="utf-8") as f:
        data = json.load(f)
    for key, answers in data.items():
        method, _, p = key.partition(" ") if " " in key else (None, "", key)
        peer.script(p, answers, method)


def run(peer, args, extra=None):
    """Starts PEER and its control API, prints the ready line, and serves until told to stop.

    EXTRA (a dict, or a function of the started peer returning one) adds members to the ready line."""
    peer.start()
    control = ControlServer(peer, args.control_port).start()
    done = threading.Event()

    def stop(*_):
        done.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.watch_stdin:
        def watch():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except OSError:
                pass
            done.set()
        threading.Thread(target=watch, daemon=True).start()
    ready = {"port": peer.port, "control_port": control.port, "scheme": peer.scheme, "pid": os.getpid()}
    ready.update((extra(peer) if callable(extra) else extra) or {})
    sys.stdout.write(json.dumps(ready) + "\n")
    sys.stdout.flush()
    while not done.wait(0.5):
        pass
    control.stop()
    peer.stop()
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(description="scriptable HTTP(S) test peer")
    add_common_args(ap)
    ap.add_argument("--script", help="JSON file of scripts: {\"[METHOD ]PATH\": answer or [answers]}")
    ap.add_argument("--proxy", action="store_true", help="run the forward proxy instead")
    ap.add_argument("--proxy-user")
    ap.add_argument("--proxy-password")
    args = ap.parse_args(argv)
    if args.proxy:
        peer = ForwardProxy(args.host, args.port, args.proxy_user, args.proxy_password)
    else:
        peer = ScriptedServer(args.host, args.port, tls_from_args(args))
        if args.script:
            load_script_file(peer, args.script)
    return run(peer, args)


if __name__ == "__main__":
    sys.exit(main())
