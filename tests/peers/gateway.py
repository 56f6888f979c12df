#!/usr/bin/env python3
"""Secure subscription gateway for loopback tests, written independently of the service's code.

It speaks the gateway protocol from the gateway's side: it opens sealed requests with its X25519
key, checks the device's Ed25519 signature, keeps accounts, devices and tickets in memory, answers
the six operations (login_device, register_device, issue_ticket, redeem_ticket, get_summary,
revoke_device) with answers signed by its Ed25519 key and sealed under the response key, and can
be told per test to misbehave.

Protocol, as implemented here:
    canonical JSON    sorted keys, no white space, only the short escapes plus \\u00XX below 0x20,
                      everything else (U+2028/U+2029, "<", "/", 0x7F) raw UTF-8
    key derivation    HKDF-SHA256(shared, salt=SHA-256(label "|" kid), info=label "/" dir "|" rid)
    request AAD       canonical {"epk","kid","request_id","v":1}
    answer AAD        canonical {"kid","request_id","v":1}
    answer signature  Ed25519 over the canonical answer envelope without "signature"

Command line:

    python3 tests/peers/gateway.py [--cert-dir DIR | --cert F --key F] [--port 0] [--control-port 0]
        [--gateway-path /api/v2/secure/gateway] [--keys FILE] [--kid KID]
        [--protocol-label LABEL] [--accounts FILE] [--watch-stdin]
    python3 tests/peers/gateway.py keygen [--kid KID] [--gateway-path PATH] [--out FILE]

The server prints one ready line: {"port", "control_port", "scheme", "pid", "kid", "gateway_path",
"encryption_public_key", "signing_public_key", "protocol_label"}. Without --keys it makes a fresh
key set. `keygen` prints a key set (the --keys form) together with the configuration block
{"subscriptionV2": {...}} that publishes it.

Accounts (control API "accounts", or --accounts FILE holding a list): {"email", "password",
"token", "auth_data", "subscription" (object), "is_admin", "allowlisted" (default true),
"summary" (object), "profile" (text or bytes) | "profile_b64" | "profile_size" (bytes of "a"),
"subscribe_url" (the panel's legacy subscription URL for it, see panel.py)}.

Control API (plain HTTP, on top of the scripted server's):

    POST /configure   {"accounts": [...], "faults": [...] (replaces), "add_faults": [...],
                       "device_ttl": seconds, "max_skew": seconds, "clock_offset": seconds,
                       "op_delay": seconds | {"op": seconds}, "forget_devices": email | "*",
                       "clear_journal": true}
    GET  /state       {"devices": {...}, "tickets": n, "max_overlap": {account: n},
                       "fault_hits": n}
    GET  /journal     every operation, in order of arrival: {"seq", "op", "account", "device_id",
                       "request_id", "start", "end", "in_flight" (operations of the account running
                       at its start, itself included), "outcome", "fields" (without password and
                       signature)}
    POST /reset       forgets requests and the journal; {"script": true} also drops the faults

Faults: {"op": name or "*", "account": email (optional), "times": n (default 1, -1: always),
"action": ...} with the actions
    refuse     sealed refusal: "error" (any JSON value, default "temporary_unavailable"),
               "status" (default 0)
    http       plain HTTP answer: "http_status", "body", "headers" (e.g. 302 with a Location)
    stall      never answer        drop    close the connection without an answer
    data       on success: "set" members, "drop" members of the answer data
    plaintext  seal this text as the answer plaintext instead
    corrupt    "what": request_id | wrong_kid | v_float | extra_member | bad_signature |
               short_signature | long_signature | no_signature | signature_not_base64 |
               padded_tag | short_nonce | drop:<member> | tamper_ciphertext | wrong_key |
               non_json | non_object | null_body | trailing | oversize; and signed_extra, which
               is no fault: extra signed members with text that needs the canonical escapes
Refusals, stalls, drops and HTTP answers happen before the operation takes effect; the others
after it.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import secrets
import signal
import sys
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cryptography.exceptions import InvalidSignature, InvalidTag  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDF  # noqa: E402

import https_peer  # noqa: E402

DEFAULT_LABEL = "lumeta-subscription-v2"
DEFAULT_PATH = "/api/v2/secure/gateway"
MAX_REQUEST_BODY = 131072
ANSWER_LIMIT = 25165824

OP_FIELDS = {
    "login_device": {"op", "timestamp", "nonce", "email", "password", "device_public_key", "platform",
                     "app_version", "signature"},
    "register_device": {"op", "timestamp", "nonce", "user_token", "device_public_key", "platform",
                        "app_version", "signature"},
    "issue_ticket": {"op", "timestamp", "nonce", "device_id", "signature"},
    "redeem_ticket": {"op", "timestamp", "nonce", "device_id", "ticket", "signature"},
    "get_summary": {"op", "timestamp", "nonce", "device_id", "signature"},
    "revoke_device": {"op", "timestamp", "nonce", "device_id", "signature"},
}

_B64URL = re.compile(r"^[A-Za-z0-9_-]+$")

# ---------------------------------------------------------------------------------------------------
# Encoding and keys


def b64e(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64d(text):
    """Strict unpadded base64url; raises ValueError."""
    if not isinstance(text, str) or not text or not _B64URL.match(text) or len(text) % 4 == 1:
        raise ValueError("invalid base64url")
    data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if b64e(data) != text:
        raise ValueError("non-canonical base64url")
    return data


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False,
                      allow_nan=False).encode("utf-8")


def derive_key(label, shared, kid, direction, request_id):
    salt = hashlib.sha256((label + "|" + kid).encode("utf-8")).digest()
    info = (label + "/" + direction + "|" + request_id).encode("utf-8")
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(shared)


def _raw_private(key):
    return key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())


def _raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


class KeySet:
    def __init__(self, kid, enc, sig):
        self.kid = kid
        self.enc = enc  # X25519PrivateKey
        self.sig = sig  # Ed25519PrivateKey

    @classmethod
    def generate(cls, kid=None):
        enc = X25519PrivateKey.generate()
        sig = Ed25519PrivateKey.generate()
        if not kid:
            kid = "gw-" + hashlib.sha256(_raw_public(enc) + _raw_public(sig)).hexdigest()[:16]
        return cls(kid, enc, sig)

    @classmethod
    def from_json(cls, doc):
        ks = cls(doc["kid"], X25519PrivateKey.from_private_bytes(b64d(doc["encryption_private_key"])),
                 Ed25519PrivateKey.from_private_bytes(b64d(doc["signing_private_key"])))
        for name, derived in (("encryption_public_key", ks.encryption_public), ("signing_public_key", ks.signing_public)):
            if name in doc and doc[name] != derived:
                raise ValueError(name + " does not belong to the private key")
        return ks

    @property
    def encryption_public(self):
        return b64e(_raw_public(self.enc))

    @property
    def signing_public(self):
        return b64e(_raw_public(self.sig))

    def to_json(self):
        return {"kid": self.kid, "encryption_private_key": b64e(_raw_private(self.enc)),
                "encryption_public_key": self.encryption_public,
                "signing_private_key": b64e(_raw_private(self.sig)), "signing_public_key": self.signing_public}

    def config_block(self, gateway_path, enabled=True):
        return {"subscriptionV2": {"enabled": enabled, "gatewayPath": gateway_path, "keyId": self.kid,
                                   "serverEncryptionPublicKey": self.encryption_public,
                                   "serverSigningPublicKey": self.signing_public}}


# ---------------------------------------------------------------------------------------------------
# The gateway


class Refusal(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


class _Sealing:
    """What an answer to one request needs: the shared secret and the request identifier."""

    def __init__(self, shared, request_id, request_key):
        self.shared = shared
        self.request_id = request_id
        self.request_key = request_key


def _plain(status, body):
    return {"status": status, "body": json.dumps(body), "headers": [["Content-Type", "application/json"]]}


class Gateway(https_peer.ScriptedServer):
    def __init__(self, host="127.0.0.1", port=0, tls=None, keys=None, gateway_path=DEFAULT_PATH,
                 label=DEFAULT_LABEL):
        super().__init__(host, port, tls)
        self.keys = keys or KeySet.generate()
        self.gateway_path = gateway_path
        self.label = label
        self.state_mu = threading.Lock()
        self.accounts = {}
        self.tokens = {}
        self.devices = {}
        self.device_by_key = {}
        self.tickets = {}
        self.seen_nonces = set()
        self.seen_request_ids = set()
        self.faults = []
        self.fault_hits = 0
        self.device_ttl = 30 * 86400
        self.max_skew = 300
        self.clock_offset = 0
        self.op_delay = {}
        self.journal = []
        self.in_flight = {}
        self.max_overlap = {}
        self.seq = 0

    # -- configuration

    def now(self):
        return time.time() + self.clock_offset

    def add_account(self, a):
        email = a["email"].strip().lower()
        acc = {
            "email": email,
            "password": a.get("password", "secret"),
            "token": a.get("token") or "tok-" + secrets.token_urlsafe(18),
            "auth_data": a.get("auth_data") or "Bearer " + secrets.token_urlsafe(24),
            "subscription": a.get("subscription", {"plan": "standard", "expired_at": 4102444800}),
            "is_admin": a.get("is_admin", False),
            "allowlisted": a.get("allowlisted", True),
            "summary": a.get("summary"),
            "subscribe_url": a.get("subscribe_url"),
        }
        if "profile_b64" in a:
            acc["profile"] = base64.b64decode(a["profile_b64"])
        elif "profile_size" in a:
            acc["profile"] = b"a" * int(a["profile_size"])
        else:
            profile = a.get("profile", "proxies: []\n# profile of %s\n" % email)
            acc["profile"] = profile if isinstance(profile, bytes) else profile.encode("utf-8")
        with self.state_mu:
            old = self.accounts.get(email)
            if old:
                self.tokens.pop(old["token"], None)
            self.accounts[email] = acc
            self.tokens[acc["token"]] = email
        return acc

    def configure(self, options):
        if "accounts" in options:
            for a in options["accounts"]:
                self.add_account(a)
        with self.state_mu:
            if "faults" in options:
                self.faults = [dict(f) for f in options["faults"]]
            for f in options.get("add_faults", []):
                self.faults.append(dict(f))
            for name in ("device_ttl", "max_skew", "clock_offset"):
                if name in options:
                    setattr(self, name, float(options[name]))
            if "op_delay" in options:
                d = options["op_delay"]
                self.op_delay = {"*": float(d)} if isinstance(d, (int, float)) else {k: float(v) for k, v in d.items()}
            if "forget_devices" in options:
                who = options["forget_devices"]
                for dev_id in [k for k, d in self.devices.items() if who == "*" or d["account"] == who.lower()]:
                    dev = self.devices.pop(dev_id)
                    self.device_by_key.pop((dev["account"], dev["public_key"]), None)
            if options.get("clear_journal"):
                self.journal = []
                self.max_overlap = {}

    def reset(self, script=False):
        super().reset(script)
        with self.state_mu:
            self.journal = []
            self.max_overlap = {}
            if script:
                self.faults = []

    def state(self):
        with self.state_mu:
            return {"devices": {k: dict(v) for k, v in self.devices.items()}, "tickets": len(self.tickets),
                    "max_overlap": dict(self.max_overlap), "fault_hits": self.fault_hits,
                    "accounts": sorted(self.accounts)}

    def journal_entries(self, account=None):
        with self.state_mu:
            return [dict(e) for e in self.journal if account is None or e["account"] == account]

    # -- faults

    def _take_fault(self, op, account):
        with self.state_mu:
            for f in self.faults:
                if f.get("op", "*") not in ("*", op):
                    continue
                if f.get("account") and f["account"].lower() != (account or ""):
                    continue
                times = int(f.get("times", 1))
                if times == 0:
                    continue
                if times > 0:
                    f["times"] = times - 1
                self.fault_hits += 1
                return dict(f)
        return None

    # -- the HTTP side

    def answer_for(self, request):
        if request.path != self.gateway_path:
            return None
        if request.method != "POST":
            return _plain(405, {"error": "method_not_allowed"})
        if len(request.body) > MAX_REQUEST_BODY:
            return _plain(413, {"error": "request_too_large"})
        try:
            sealing, fields = self._open_request(request.body)
        except Refusal as r:
            return _plain(400, {"error": r.code})
        return self._serve_operation(sealing, fields)

    def _open_request(self, body):
        try:
            env = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise Refusal("invalid_envelope")
        if not isinstance(env, dict) or set(env) != {"v", "kid", "request_id", "epk", "nonce", "ciphertext", "tag"}:
            raise Refusal("invalid_envelope")
        if env["v"] != 1 or isinstance(env["v"], bool) or env["kid"] != self.keys.kid:
            raise Refusal("invalid_envelope")
        rid = env["request_id"]
        if not isinstance(rid, str) or not re.fullmatch(r"[0-9a-f]{32}", rid):
            raise Refusal("invalid_envelope")
        try:
            epk = b64d(env["epk"])
            nonce = b64d(env["nonce"])
            ct = b64d(env["ciphertext"])
            tag = b64d(env["tag"])
        except ValueError:
            raise Refusal("invalid_envelope")
        if len(epk) != 32 or len(nonce) != 12 or len(tag) != 16:
            raise Refusal("invalid_envelope")
        try:
            shared = self.keys.enc.exchange(X25519PublicKey.from_public_bytes(epk))
        except ValueError:
            raise Refusal("invalid_envelope")
        key = derive_key(self.label, shared, self.keys.kid, "request", rid)
        aad = canonical({"epk": env["epk"], "kid": env["kid"], "request_id": rid, "v": 1})
        try:
            plaintext = AESGCM(key).decrypt(nonce, ct + tag, aad)
        except InvalidTag:
            raise Refusal("invalid_ciphertext")
        try:
            fields = json.loads(plaintext.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise Refusal("invalid_request")
        if not isinstance(fields, dict):
            raise Refusal("invalid_request")
        return _Sealing(shared, rid, key), fields

    def _serve_operation(self, sealing, fields):
        op = fields.get("op")
        account, device_id = None, None
        try:
            account, device_id, pub = self._who(op, fields)
            self._verify(fields, pub)
        except Refusal as r:
            self._log(op, account, device_id, sealing.request_id, fields, r.code, time.monotonic(), 0)
            return self._seal(sealing, {"status": 0, "error": r.code})

        start = time.monotonic()
        outcome = "error"
        with self.state_mu:
            n = self.in_flight.get(account, 0) + 1
            self.in_flight[account] = n
            self.max_overlap[account] = max(self.max_overlap.get(account, 0), n)
        try:
            delay = self.op_delay.get(op, self.op_delay.get("*", 0))
            if delay:
                time.sleep(delay)
            fault = self._take_fault(op, account)
            action = fault.get("action") if fault else None
            if action == "refuse":
                outcome = "fault:refuse"
                return self._seal(sealing, {"status": fault.get("status", 0),
                                            "error": fault.get("error", "temporary_unavailable")})
            if action == "http":
                outcome = "fault:http"
                return {"status": int(fault.get("http_status", 503)), "body": fault.get("body", ""),
                        "headers": fault.get("headers", [])}
            if action in ("stall", "drop"):
                outcome = "fault:" + action
                return {"action": action}
            try:
                self._check_request(op, fields)
                data = getattr(self, "_op_" + op)(fields, account, device_id)
                outcome = "ok"
            except Refusal as r:
                outcome = r.code
                return self._seal(sealing, {"status": 0, "error": r.code})
            if action == "data":
                for k, v in fault.get("set", {}).items():
                    data[k] = v
                for k in fault.get("drop", []):
                    data.pop(k, None)
            if action == "plaintext":
                return self._seal(sealing, None, raw=fault.get("plaintext", "").encode("utf-8"))
            return self._seal(sealing, {"status": 1, "data": data}, corrupt=fault.get("what") if action == "corrupt" else None)
        finally:
            with self.state_mu:
                self.in_flight[account] -= 1
            self._log(op, account, device_id, sealing.request_id, fields, outcome, start, n)

    def _log(self, op, account, device_id, request_id, fields, outcome, start, in_flight):
        shown = {k: v for k, v in fields.items() if k not in ("password", "signature")}
        with self.state_mu:
            self.seq += 1
            self.journal.append({"seq": self.seq, "op": op, "account": account, "device_id": device_id,
                                 "request_id": request_id, "start": start, "end": time.monotonic(),
                                 "in_flight": in_flight, "outcome": outcome, "fields": shown})

    # -- checks of a decrypted request

    def _who(self, op, fields):
        """The account, device and device public key the request speaks for."""
        if op not in OP_FIELDS:
            raise Refusal("unknown_operation")
        with self.state_mu:
            if op in ("login_device", "register_device"):
                try:
                    pub = b64d(fields.get("device_public_key"))
                except ValueError:
                    raise Refusal("invalid_device_key")
                if len(pub) != 32:
                    raise Refusal("invalid_device_key")
                if op == "login_device":
                    email = fields.get("email")
                    account = email.strip().lower() if isinstance(email, str) else None
                else:
                    account = self.tokens.get(fields.get("user_token"))
                return account, None, pub
            device_id = fields.get("device_id")
            dev = self.devices.get(device_id) if isinstance(device_id, str) else None
            if dev is None or dev["revoked"] or dev["expires_at"] <= self.now():
                raise Refusal("device_not_registered")
            return dev["account"], device_id, b64d(dev["public_key"])

    def _verify(self, fields, pub):
        try:
            sig = b64d(fields.get("signature"))
        except ValueError:
            raise Refusal("invalid_device_signature")
        unsigned = {k: v for k, v in fields.items() if k != "signature"}
        try:
            Ed25519PublicKey.from_public_bytes(pub).verify(sig, canonical(unsigned))
        except (InvalidSignature, ValueError):
            raise Refusal("invalid_device_signature")

    def _check_request(self, op, fields):
        if set(fields) != OP_FIELDS[op]:
            raise Refusal("invalid_request_fields")
        ts = fields["timestamp"]
        if not isinstance(ts, int) or isinstance(ts, bool) or abs(ts - self.now()) > self.max_skew:
            raise Refusal("request_expired")
        nonce = fields["nonce"]
        try:
            if len(b64d(nonce)) != 18:
                raise ValueError
        except ValueError:
            raise Refusal("invalid_request_nonce")
        with self.state_mu:
            if nonce in self.seen_nonces:
                raise Refusal("replayed_request")
            self.seen_nonces.add(nonce)

    # -- operations

    def _account(self, email):
        with self.state_mu:
            return self.accounts.get(email)

    def _device_for(self, account, pub):
        key = (account, b64e(pub))
        with self.state_mu:
            dev_id = self.device_by_key.get(key)
            if dev_id is None or dev_id not in self.devices:
                dev_id = "dev-" + secrets.token_hex(12)
                self.device_by_key[key] = dev_id
            expires = int(self.now() + self.device_ttl)
            self.devices[dev_id] = {"account": account, "public_key": b64e(pub), "expires_at": expires,
                                    "revoked": False}
            return dev_id, expires

    def _op_login_device(self, fields, account, device_id):
        acc = self._account(account)
        if acc is None or fields["password"] != acc["password"]:
            raise Refusal("invalid_credentials")
        if not acc["allowlisted"]:
            raise Refusal("not_in_gray_allowlist")
        dev_id, expires = self._device_for(account, b64d(fields["device_public_key"]))
        return {"token": acc["token"], "auth_data": acc["auth_data"], "device_id": dev_id,
                "device_expires_at": expires, "subscription": acc["subscription"], "is_admin": acc["is_admin"],
                "user": {"email": acc["email"]}}

    def _op_register_device(self, fields, account, device_id):
        acc = self._account(account) if account else None
        if acc is None:
            raise Refusal("invalid_user_token")
        if not acc["allowlisted"]:
            raise Refusal("not_in_gray_allowlist")
        dev_id, expires = self._device_for(account, b64d(fields["device_public_key"]))
        return {"device_id": dev_id, "expires_at": expires}

    def _op_issue_ticket(self, fields, account, device_id):
        ticket = "tk-" + secrets.token_urlsafe(24)
        with self.state_mu:
            self.tickets[ticket] = {"device_id": device_id, "used": False, "expires_at": self.now() + 60}
        return {"ticket": ticket, "expires_in": 60}

    def _op_redeem_ticket(self, fields, account, device_id):
        with self.state_mu:
            t = self.tickets.get(fields["ticket"])
            if t is None or t["used"] or t["device_id"] != device_id or t["expires_at"] < self.now():
                raise Refusal("invalid_ticket")
            t["used"] = True
        acc = self._account(account)
        return {"content_encoding": "base64url", "profile": b64e(acc["profile"])}

    def _op_get_summary(self, fields, account, device_id):
        acc = self._account(account)
        if acc["summary"] is not None:
            return dict(acc["summary"])
        return {"email": acc["email"], "plan": acc["subscription"], "transfer_enable": 107374182400,
                "device_id": device_id}

    def _op_revoke_device(self, fields, account, device_id):
        with self.state_mu:
            self.devices[device_id]["revoked"] = True
        return {"revoked": True}

    # -- sealing answers

    def _seal(self, sealing, answer, raw=None, corrupt=None):
        kid = self.keys.kid
        rid = sealing.request_id
        if corrupt == "non_json":
            return {"status": 200, "body": "<html>gateway</html>", "headers": [["Content-Type", "text/html"]]}
        if corrupt == "non_object":
            return {"status": 200, "body": "[1,2,3]"}
        if corrupt == "null_body":
            return {"status": 200, "body": "null"}
        if corrupt == "oversize":
            return {"status": 200, "body_size": ANSWER_LIMIT + 1, "fill": " "}
        plaintext = raw if raw is not None else canonical(answer)
        key = derive_key(self.label, sealing.shared, kid, "response", rid)
        if corrupt == "wrong_key":
            key = sealing.request_key
        if corrupt == "request_id":
            rid = secrets.token_hex(16)
        if corrupt == "wrong_kid":
            kid = kid + "-old"
        nonce = os.urandom(12)
        aad = canonical({"kid": self.keys.kid, "request_id": sealing.request_id, "v": 1})
        sealed = AESGCM(key).encrypt(nonce, plaintext, aad)
        ct, tag = sealed[:-16], sealed[-16:]
        if corrupt == "tamper_ciphertext":
            ct = bytes([ct[0] ^ 1]) + ct[1:]
        env = {"v": 1.0 if corrupt == "v_float" else 1, "kid": kid, "request_id": rid, "nonce": b64e(nonce),
               "ciphertext": b64e(ct), "tag": b64e(tag)}
        if corrupt == "padded_tag":
            env["tag"] = base64.urlsafe_b64encode(tag).decode("ascii")
        if corrupt == "short_nonce":
            env["nonce"] = b64e(nonce[:11])
        if corrupt and corrupt.startswith("drop:"):
            env.pop(corrupt[5:], None)
        if corrupt == "signed_extra":
            # Not a fault: members the client does not know, with text that needs the canonical
            # escapes, signed like the rest.
            env["a_note"] = {"text": "<&>\u2028\u2029\x01\x7f\u00e9\\u2028\"/\n", "n": [1, -0.5, True, None]}
        signature = self.keys.sig.sign(canonical(env))
        env["signature"] = b64e(signature)
        if corrupt == "extra_member":
            env["note"] = "added after signing"
        elif corrupt == "bad_signature":
            env["signature"] = b64e(bytes([signature[0] ^ 0x80]) + signature[1:])
        elif corrupt == "short_signature":
            env["signature"] = b64e(signature[:63])
        elif corrupt == "long_signature":
            env["signature"] = "A" * 300
        elif corrupt == "no_signature":
            del env["signature"]
        elif corrupt == "signature_not_base64":
            env["signature"] = "not+base64/="
        body = json.dumps(env, separators=(",", ":"))
        if corrupt == "trailing":
            body += " x"
        return {"status": 200, "body": body, "headers": [["Content-Type", "application/json"]]}


# ---------------------------------------------------------------------------------------------------
# Control API and command line


class _GatewayControlHandler(https_peer._ControlHandler):
    def do_GET(self):
        peer = self.server.peer
        parts = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(parts.query))
        if parts.path == "/state":
            self._reply(200, peer.state())
        elif parts.path == "/journal":
            self._reply(200, peer.journal_entries(q.get("account")))
        else:
            super().do_GET()


def serve(peer, args):
    peer.start()
    control = https_peer.ControlServer(peer, args.control_port)
    control.httpd.RequestHandlerClass = _GatewayControlHandler
    control.start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    if args.watch_stdin:
        def watch():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except OSError:
                pass
            done.set()
        threading.Thread(target=watch, daemon=True).start()
    ready = {"port": peer.port, "control_port": control.port, "scheme": peer.scheme, "pid": os.getpid(),
             "kid": peer.keys.kid, "gateway_path": peer.gateway_path,
             "encryption_public_key": peer.keys.encryption_public, "signing_public_key": peer.keys.signing_public,
             "protocol_label": peer.label}
    sys.stdout.write(json.dumps(ready) + "\n")
    sys.stdout.flush()
    while not done.wait(0.5):
        pass
    control.stop()
    peer.stop()
    return 0


def keygen_main(argv):
    ap = argparse.ArgumentParser(prog="gateway.py keygen", description="make a gateway key set")
    ap.add_argument("--kid")
    ap.add_argument("--gateway-path", default=DEFAULT_PATH)
    ap.add_argument("--out", help="write the key set (mode 0600) here; print only the configuration block")
    args = ap.parse_args(argv)
    keys = KeySet.generate(args.kid)
    if args.out:
        fd = os.open(args.out, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(keys.to_json(), f)
            f.write("\n")
        print(json.dumps({"config": keys.config_block(args.gateway_path)}))
    else:
        out = keys.to_json()
        out["config"] = keys.config_block(args.gateway_path)
        print(json.dumps(out))
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "keygen":
        return keygen_main(argv[1:])
    ap = argparse.ArgumentParser(description="secure subscription gateway test peer")
    https_peer.add_common_args(ap)
    ap.add_argument("--gateway-path", default=DEFAULT_PATH)
    ap.add_argument("--keys", help="key set file (the keygen form)")
    ap.add_argument("--kid", help="key identifier of a fresh key set")
    ap.add_argument("--protocol-label", default=DEFAULT_LABEL)
    ap.add_argument("--accounts", help="JSON file: a list of accounts")
    args = ap.parse_args(argv)
    if args.keys:
        with open(args.keys, "r", encoding="utf-8") as f:
            keys = KeySet.from_json(json.load(f))
    else:
        keys = KeySet.generate(args.kid)
    peer = Gateway(args.host, args.port, https_peer.tls_from_args(args), keys, args.gateway_path, args.protocol_label)
    if args.accounts:
        with open(args.accounts, "r", encoding="utf-8") as f:
            for a in json.load(f):
                peer.add_account(a)
    return serve(peer, args)


if __name__ == "__main__":
    sys.exit(main())
