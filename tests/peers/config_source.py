#!/usr/bin/env python3
"""Configuration download source (and endpoint-probe answer) for loopback tests.

Serves the signed configuration document at GET "/ConFigOss4.json", the way the service downloads
it (one GET; anything outside 2xx, a redirect included, is a failure; at most 1 MiB is read), and
answers the panel's public configuration call GET "/api/v1/guest/comm/config", which the endpoint
status probe uses, with one JSON object {"status": "success", "data": {...}}. Built on
https_peer.ScriptedServer, so it records requests, counts connections and has the same control API
(a script set for either path with POST /script takes precedence over the settings below).

Settings (command-line flags, or POST /configure with the same names in JSON, or `configure()`):

    document       the document served, as text         (flag: --document FILE)
    document_b64   the document as base64
    mode           "ok" (default: the document, "application/json") | "broken" (the first half of
                   the document: truncated, does not decode) | "garbage" (a short HTML page) |
                   "oversize" (1048577 bytes: one more than a download may hold) | "status" (answer
                   `status` with a short text) | "redirect" (302 to `location`) | "drop" (close the
                   connection without answering) | "stall" (never answer)
    status         status for mode "status" (default 503)
    location       Location for mode "redirect" (default "https://127.0.0.1:1/ConFigOss4.json")
    delay          seconds to wait before any document answer
    guest          "ok" (default) | "upper" (status "SUCCESS") | "fail" (status "fail") |
                   "null_data" | "array_data" | "trailing" (a second JSON value after the object) |
                   "not_json" | "status" | "redirect" | "drop" | "stall"
    guest_status   status for guest "status" (default 500)
    guest_data     the "data" object of a good guest answer (default a small settings object)
    guest_delay    seconds to wait before any guest answer

With no document configured, mode "ok" answers 404. Other methods on the two paths answer 405.

Command line:

    python3 tests/peers/config_source.py --cert-dir DIR [--document FILE] [--mode MODE]
        [--status N] [--delay S] [--guest MODE] [--guest-status N] [--guest-delay S] [--watch-stdin]
        [--host H] [--port P] [--control-port P]

prints {"port", "control_port", "scheme", "pid", "url"} as one JSON line ("url" is the document
URL) and serves until SIGTERM/SIGINT (or end of standard input with --watch-stdin).

In-process:

    from config_source import ConfigSource
    src = ConfigSource(tls=testca.ensure(d)).start()
    src.configure({"document": sealed_text, "delay": 6})
    ... src.document_url() ... len(src.requests(ConfigSource.DOCUMENT_PATH)) ...
"""

import argparse
import base64
import json
import os
import sys
import threading

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import https_peer  # noqa: E402

DOCUMENT_LIMIT = 1048576

DEFAULT_GUEST_DATA = {
    "tos_url": "",
    "is_email_verify": 0,
    "is_invite_force": 0,
    "email_whitelist_suffix": 0,
    "is_recaptcha": 0,
    "app_description": "test panel",
}


class ConfigSource(https_peer.ScriptedServer):
    DOCUMENT_PATH = "/ConFigOss4.json"
    GUEST_PATH = "/api/v1/guest/comm/config"

    def __init__(self, host="127.0.0.1", port=0, tls=None, document=None):
        super().__init__(host, port, tls)
        self.settings_mu = threading.Lock()
        self.settings = {
            "document": document,
            "mode": "ok",
            "status": 503,
            "location": "https://127.0.0.1:1" + self.DOCUMENT_PATH,
            "delay": 0.0,
            "guest": "ok",
            "guest_status": 500,
            "guest_data": dict(DEFAULT_GUEST_DATA),
            "guest_delay": 0.0,
        }

    def document_url(self, host=None):
        return self.url(self.DOCUMENT_PATH, host)

    def guest_url(self, host=None):
        return self.url(self.GUEST_PATH, host)

    def configure(self, options):
        opts = dict(options)
        if "document_b64" in opts:
            opts["document"] = base64.b64decode(opts.pop("document_b64"))
        if "document_file" in opts:
            with open(opts.pop("document_file"), "rb") as f:
                opts["document"] = f.read()
        if isinstance(opts.get("document"), str):
            opts["document"] = opts["document"].encode("utf-8")
        unknown = set(opts) - set(self.settings)
        if unknown:
            raise ValueError("unknown settings: " + ", ".join(sorted(unknown)))
        for name in ("mode", "guest"):
            if name in opts and opts[name] not in _MODES[name]:
                raise ValueError("unknown %s %r" % (name, opts[name]))
        with self.settings_mu:
            self.settings.update(opts)
        return self

    def _scripted(self, request):
        with self.mu:
            return any(k in self.scripts for k in ((request.method, request.path), ("*", request.path)))

    def answer_for(self, request):
        if request.path not in (self.DOCUMENT_PATH, self.GUEST_PATH) or self._scripted(request):
            return None
        if request.method != "GET":
            return {"status": 405, "body": "method not allowed\n", "headers": {"Allow": "GET"}}
        with self.settings_mu:
            s = dict(self.settings)
        if request.path == self.DOCUMENT_PATH:
            answer = _document_answer(s)
            answer["delay"] = float(s["delay"] or 0)
        else:
            answer = _guest_answer(s)
            answer["delay"] = float(s["guest_delay"] or 0)
        return answer


_MODES = {
    "mode": {"ok", "broken", "garbage", "oversize", "status", "redirect", "drop", "stall"},
    "guest": {"ok", "upper", "fail", "null_data", "array_data", "trailing", "not_json", "status",
              "redirect", "drop", "stall"},
}

_JSON = [["Content-Type", "application/json"]]
_HTML = "<!DOCTYPE html><html><body>maintenance</body></html>\n"


def _document_answer(s):
    mode, doc = s["mode"], s["document"]
    if mode in ("drop", "stall"):
        return {"action": mode}
    if mode == "status":
        return {"status": int(s["status"]), "body": "unavailable\n"}
    if mode == "redirect":
        return {"status": 302, "headers": [["Location", s["location"]]], "body": ""}
    if mode == "garbage":
        return {"status": 200, "body": _HTML, "headers": [["Content-Type", "text/html"]]}
    if mode == "oversize":
        return {"status": 200, "body_size": DOCUMENT_LIMIT + 1, "fill": " ", "headers": _JSON}
    if doc is None:
        return {"status": 404, "body": "no document configured\n"}
    if mode == "broken":
        doc = doc[: max(1, len(doc) // 2)]
    return {"status": 200, "body_b64": base64.b64encode(doc).decode("ascii"), "headers": _JSON}


def _guest_answer(s):
    mode = s["guest"]
    if mode in ("drop", "stall"):
        return {"action": mode}
    if mode == "status":
        return {"status": int(s["guest_status"]), "body": json.dumps({"message": "error"}), "headers": _JSON}
    if mode == "redirect":
        return {"status": 301, "headers": [["Location", "/"]], "body": ""}
    if mode == "not_json":
        return {"status": 200, "body": _HTML, "headers": [["Content-Type", "text/html"]]}
    value = {"status": "success", "message": "", "data": s["guest_data"]}
    if mode == "upper":
        value["status"] = "SUCCESS"
    elif mode == "fail":
        value = {"status": "fail", "message": "closed", "data": None}
    elif mode == "null_data":
        value["data"] = None
    elif mode == "array_data":
        value["data"] = []
    body = json.dumps(value, separators=(",", ":"))
    if mode == "trailing":
        body += "\n{}"
    return {"status": 200, "body": body, "headers": _JSON}


def main(argv=None):
    ap = argparse.ArgumentParser(description="configuration download source for tests")
    https_peer.add_common_args(ap)
    ap.add_argument("--document", help="file holding the document to serve")
    ap.add_argument("--mode", default="ok", choices=sorted(_MODES["mode"]))
    ap.add_argument("--status", type=int, default=503)
    ap.add_argument("--location")
    ap.add_argument("--delay", type=float, default=0.0)
    ap.add_argument("--guest", default="ok", choices=sorted(_MODES["guest"]))
    ap.add_argument("--guest-status", type=int, default=500)
    ap.add_argument("--guest-delay", type=float, default=0.0)
    args = ap.parse_args(argv)
    src = ConfigSource(args.host, args.port, https_peer.tls_from_args(args))
    opts = {"mode": args.mode, "status": args.status, "delay": args.delay, "guest": args.guest,
            "guest_status": args.guest_status, "guest_delay": args.guest_delay}
    if args.location:
        opts["location"] = args.location
    if args.document:
        opts["document_file"] = args.document
    src.configure(opts)
    return https_peer.run(src, args, lambda peer: {"url": peer.document_url()})

if __name__ == "__main__":
    sys.exit(main())
