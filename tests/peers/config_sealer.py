#!/usr/bin/env python3
"""Independent sealer and opener of signed and encrypted configuration documents.

Written apart from the C++ code (with python3-cryptography) so that a mistake shared by the
service's opener and the operator tool's sealer cannot hide: tests open what this module seals and
this module opens what the tool seals.

Besides well-formed documents it makes deliberately broken ones: every part of a document (member
names, their order and letter case, JSON literals, the texts that are signed, the additional data,
the keys) can be chosen apart from the others, so each check of the opener can be met alone.

Command line:
  config_sealer.py keygen
  config_sealer.py seal --keys FILE --payload FILE [--out FILE]
  config_sealer.py open --keys FILE DOCUMENT
  config_sealer.py fixtures DIR        (re-creates the committed known-answer documents)
"""

import argparse
import base64
import hashlib
import json
import os
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

FORMAT = "lumeta-config"
ALG = "A256GCM"
SIG = "Ed25519"
MAX_DOCUMENT = 1048576
MEMBER_ORDER = ["format", "version", "alg", "sig", "kid", "nonce", "ciphertext", "tag", "signature"]


# --------------------------------------------------------------------------------------------
# Encodings and keys


def b64u(data, pad=False):
    text = base64.urlsafe_b64encode(data).decode("ascii")
    return text if pad else text.rstrip("=")


def b64u_decode(text):
    """Unpadded base64url first, then padded; white space around the text is ignored."""
    text = text.strip()
    if not text:
        raise ValueError("empty")
    alphabet = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
    body = text
    if len(text) % 4 == 0 and text.endswith("="):
        body = text.rstrip("=")
        if len(text) - len(body) > 2:
            raise ValueError("padding")
    if len(body) % 4 == 1 or any(c not in alphabet for c in body):
        raise ValueError("alphabet")
    raw = base64.urlsafe_b64decode(body + "=" * (-len(body) % 4))
    if b64u(raw) != body:  # non-zero unused bits
        raise ValueError("trailing bits")
    return raw


def raw_public(private_key):
    return private_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def raw_private(private_key):
    return private_key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                     serialization.NoEncryption())


def key_id(public_key_bytes):
    return hashlib.sha256(public_key_bytes).hexdigest()[:16]


class Keys:
    """An operator key set: AES-256 key and Ed25519 private key seed (raw bytes)."""

    def __init__(self, aes_key, signing_seed):
        self.aes_key = aes_key
        self.signing_seed = signing_seed
        self.private = Ed25519PrivateKey.from_private_bytes(signing_seed)
        self.public = raw_public(self.private)
        self.kid = key_id(self.public)

    @classmethod
    def generate(cls):
        return cls(AESGCM.generate_key(256), raw_private(Ed25519PrivateKey.generate()))

    @classmethod
    def derived(cls, label):
        """Fixed test keys derived from a label (reproducible fixtures; never for real use)."""
        return cls(hashlib.sha256(("aes:" + label).encode()).digest(),
                   hashlib.sha256(("ed25519:" + label).encode()).digest())

    def to_json(self):
        return {
            "kid": self.kid,
            "aes_key": b64u(self.aes_key),
            "signing_public_key": b64u(self.public),
            "signing_private_key": b64u(self.signing_seed),
        }

    @classmethod
    def from_json(cls, obj):
        return cls(b64u_decode(obj["aes_key"]), b64u_decode(obj["signing_private_key"]))


# --------------------------------------------------------------------------------------------
# Sealing


def header_text(fmt, version, alg, sig, kid):
    return "\n".join([fmt, version, alg, sig, kid])


class Draft:
    """One document under construction.

    The header values, the nonce, the encryption key and the additional data decide the
    ciphertext; `members` (name, JSON literal) decide what is written; `sign()` decides what is
    signed. Each can be altered on its own before `render()`.
    """

    def __init__(self, payload, keys, nonce=None, fmt=FORMAT, version="1", alg=ALG, sig=SIG, kid=None,
                 aad=None, enc_key=None):
        if isinstance(payload, str):
            payload = payload.encode("utf-8")
        self.keys = keys
        self.nonce = nonce if nonce is not None else os.urandom(12)
        self.kid = keys.kid if kid is None else kid
        self.header = header_text(fmt, version, alg, sig, self.kid)
        additional = self.header.encode() if aad is None else aad
        sealed = AESGCM(enc_key or keys.aes_key).encrypt(self.nonce, payload, additional)
        self.texts = {
            "nonce": b64u(self.nonce),
            "ciphertext": b64u(sealed[:-16]),
            "tag": b64u(sealed[-16:]),
        }
        self.signature = self.sign()
        self.members = [
            ("format", json.dumps(fmt)),
            ("version", version),
            ("alg", json.dumps(alg)),
            ("sig", json.dumps(sig)),
            ("kid", json.dumps(self.kid)),
            ("nonce", json.dumps(self.texts["nonce"])),
            ("ciphertext", json.dumps(self.texts["ciphertext"])),
            ("tag", json.dumps(self.texts["tag"])),
            ("signature", json.dumps(b64u(self.signature))),
        ]

    def sign(self, header=None, nonce=None, ciphertext=None, tag=None, seed=None, message=None):
        """Signature over header, nonce, ciphertext and tag texts (each may be replaced)."""
        if message is None:
            message = "\n".join([
                self.header if header is None else header,
                self.texts["nonce"] if nonce is None else nonce,
                self.texts["ciphertext"] if ciphertext is None else ciphertext,
                self.texts["tag"] if tag is None else tag,
            ])
        private = self.keys.private if seed is None else Ed25519PrivateKey.from_private_bytes(seed)
        return private.sign(message.encode("utf-8"))

    def set_text(self, name, text, resign=True):
        """Writes `text` as the member's value; re-signs over it when asked (nonce/ciphertext/tag)."""
        self.set_literal(name, json.dumps(text))
        if resign and name in self.texts:
            self.texts[name] = text
            self.set_signature(self.sign())

    def set_signature(self, signature_bytes, pad=False):
        self.set_literal("signature", json.dumps(b64u(signature_bytes, pad)))

    def set_literal(self, name, literal):
        for i, (n, _) in enumerate(self.members):
            if n == name:
                self.members[i] = (n, literal)
                return
        self.members.append((name, literal))

    def drop(self, name):
        self.members = [(n, v) for n, v in self.members if n != name]

    def literal(self, name):
        return dict(self.members)[name]

    def render(self, members=None, trailer="\n"):
        body = ",".join(json.dumps(n) + ":" + v for n, v in (members or self.members))
        return ("{" + body + "}" + trailer).encode("utf-8")


def seal(payload, keys, nonce=None):
    """The standard form: members in table order, compact, unpadded base64url, one line feed."""
    return Draft(payload, keys, nonce).render()


# --------------------------------------------------------------------------------------------
# Opening (independent of the C++ opener; used to check what the operator tool seals)


class OpenError(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


class _Members(list):
    """An object's members in document order, repeated names kept."""


_FIELDS = {name: name for name in MEMBER_ORDER}
_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def open_document(document, aes_key, public_key):
    if not document or len(document) > MAX_DOCUMENT:
        raise OpenError("remote_config_oversize")
    try:
        pairs = json.loads(document.decode("utf-8"), object_pairs_hook=_Members)
    except (ValueError, UnicodeDecodeError):
        raise OpenError("remote_config_envelope")
    if not isinstance(pairs, _Members):
        raise OpenError("remote_config_envelope")
    env = {}
    for name, value in pairs:
        field = _FIELDS.get(name.translate(_ASCII_LOWER))
        if field is None or value is None:
            continue
        if field == "version":
            if type(value) is not int:
                raise OpenError("remote_config_envelope")
        elif not isinstance(value, str):
            raise OpenError("remote_config_envelope")
        env[field] = value
    if (env.get("format") != FORMAT or env.get("version") != 1 or env.get("alg") != ALG
            or env.get("sig") != SIG):
        raise OpenError("remote_config_envelope")
    kid = env.get("kid", "")
    if len(kid) != 16 or kid != key_id(public_key):
        raise OpenError("remote_config_key")
    try:
        nonce = b64u_decode(env.get("nonce", ""))
        ciphertext = b64u_decode(env.get("ciphertext", ""))
        tag = b64u_decode(env.get("tag", ""))
        signature = b64u_decode(env.get("signature", ""))
    except ValueError:
        raise OpenError("remote_config_envelope")
    if len(nonce) != 12 or len(tag) != 16 or len(signature) != 64:
        raise OpenError("remote_config_envelope")
    header = header_text(env["format"], "1", env["alg"], env["sig"], kid)
    message = "\n".join([header, env["nonce"], env["ciphertext"], env["tag"]])
    try:
        Ed25519PublicKey.from_public_bytes(public_key).verify(signature, message.encode("utf-8"))
    except InvalidSignature:
        raise OpenError("remote_config_signature")
    try:
        return AESGCM(aes_key).decrypt(nonce, ciphertext + tag, header.encode("utf-8"))
    except Exception:
        raise OpenError("remote_config_decrypt")


# --------------------------------------------------------------------------------------------
# Known-answer fixtures


FIXTURE_MARKER = "TSTMRK"

FIXTURE_PAYLOAD = """{
  "Authentication": "TSTMRK",
  "hosts": [
    "API.Example.COM",
    "https://api.example.com/",
    {"url": "   ", "domain": "Second.Example.NET:8443"},
    "http://plain.example",
    "https://path.example/v1"
  ],
  "subscriptionV2": {"enabled": true, "gatewayPath": "/api/v2/gateway", "keyId": "k1"},
  "UpdateUrl": "https://updates.example/manifest.json",
  "note": "\u914d\u7f6e \\u00e9 1.50",
  "big": 12345678901234567890.50
}
"""


def _nonce(i):
    return bytes((i + k) % 256 for k in range(12))


def fixture_documents():
    """(file name, bytes) of every fixture document; the expectations live in the C++ test."""
    keys = Keys.derived("fixture")
    other = Keys.derived("other")
    payload = FIXTURE_PAYLOAD
    docs = []
    n = iter(range(1, 1000))

    def draft(**kw):
        return Draft(kw.pop("payload", payload), kw.pop("keys", keys), _nonce(next(n)), **kw)

    def add(name, data):
        docs.append((name, data if isinstance(data, bytes) else data.encode("utf-8")))

    # Documents that open.
    valid = draft()
    add("valid.json", valid.render())
    add("valid_no_newline.json", valid.render(trailer=""))
    add("valid_trailing_space.json", valid.render(trailer="\n \t\r\n"))
    d = draft()
    add("names_in_other_case.json", d.render([(n.upper() if i % 2 else n.capitalize(), v)
                                              for i, (n, v) in enumerate(d.members)]))
    d = draft()
    add("reordered_with_extras.json",
        d.render([("comment", '{"a":[1,2,{"b":null}]}'), ("extra", "12.5e3"), ("nothing", "null")]
                 + list(reversed(d.members))))
    d = draft()
    members = [("nonce", json.dumps(b64u(b"\x01" * 12))), ("ciphertext", '"!!!"')] + d.members
    add("repeated_member_last_wins.json", d.render(members))
    d = draft()
    good = d.literal("nonce")
    members = [m for m in d.members if m[0] != "nonce"]
    members += [("nonce", json.dumps(b64u(b"\x02" * 12))), ("NONCE", json.dumps(b64u(b"\x03" * 12))),
                ("nonce", good)]
    add("repeated_member_mixed_case_last_wins.json", d.render(members))
    d = draft()
    d.set_text("tag", b64u(b64u_decode(d.texts["tag"]), pad=True))
    add("tag_padded_and_signed_padded.json", d.render())
    d = draft()
    d.set_signature(d.signature, pad=True)
    add("signature_padded.json", d.render())
    d = draft()
    d.set_text("nonce", " " + d.texts["nonce"] + "\t")
    d.set_text("ciphertext", "\n" + d.texts["ciphertext"] + " ")
    add("texts_with_spaces_signed_as_written.json", d.render())
    d = draft()
    d.set_text("tag", "\u00a0" + d.texts["tag"] + "\u2003")
    add("texts_with_unicode_spaces_signed_as_written.json", d.render())
    d = draft()
    d.set_literal("format", '"lumeta\\u002dconfig"')
    d.set_literal("kid", '"' + "".join("\\u%04x" % ord(c) for c in keys.kid) + '"')
    add("header_texts_with_escapes.json", d.render())
    d = draft()
    add("null_after_value_keeps_value.json", d.render(d.members + [("Alg", "null"), ("TAG", "null")]))

    # Size and JSON shape.
    add("empty.json", b"")
    add("second_value.json", valid.render() + b'{"format":"lumeta-config"}\n')
    add("truncated.json", valid.render()[:-20])
    add("array.json", "[" + valid.render().decode().strip() + "]\n")
    d = draft()
    d.set_literal("nonce", "5")
    add("nonce_not_string.json", d.render())
    d = draft(kid="")
    d.set_literal("kid", "5")
    add("kid_not_string.json", d.render())

    # Fixed header values; each document is otherwise consistent (signed and encrypted with the
    # header as written), so only the value check itself can refuse it.
    for name, kw, literal in [
        ("format_other_case.json", {"fmt": "Lumeta-Config"}, None),
        ("version_2.json", {"version": "2"}, None),
        ("version_string.json", {}, '"1"'),
        ("version_float.json", {}, "1.0"),
        ("version_exponent.json", {}, "1e0"),
        ("alg_lower_case.json", {"alg": "a256gcm"}, None),
        ("sig_lower_case.json", {"sig": "ed25519"}, None),
    ]:
        d = draft(**kw)
        if literal is not None:
            d.set_literal("version", literal)
        add(name, d.render())
    d = draft()
    d.drop("version")
    add("version_missing.json", d.render())
    d = draft(alg="a256gcm", kid=other.kid)
    add("alg_wrong_and_kid_wrong.json", d.render())

    # Key identifier.
    add("kid_of_other_key.json", draft(keys=other).render())
    d = draft(keys=other)
    d.set_signature(b"\x00" * 64)
    add("kid_of_other_key_bad_signature.json", d.render())
    add("kid_upper_case.json", draft(kid=keys.kid.upper()).render())
    add("kid_15_characters.json", draft(kid=keys.kid[:15]).render())
    d = draft(kid="")
    d.drop("kid")
    add("kid_missing.json", d.render())
    d = draft(kid="")
    d.set_literal("kid", "null")
    add("kid_null.json", d.render())

    # Binary members.
    add("nonce_13_bytes.json", Draft(payload, keys, _nonce(next(n)) + b"\x0d").render())
    d = draft()
    d.set_text("nonce", "@@@@@@@@@@@@@@@@")
    add("nonce_not_base64.json", d.render())
    d = draft()
    d.set_text("ciphertext", "")
    add("ciphertext_empty.json", d.render())
    d = draft()
    d.set_text("ciphertext", "   ")
    add("ciphertext_blank.json", d.render())
    d = draft()
    d.set_text("ciphertext", d.texts["ciphertext"][:-1] + "*")
    add("ciphertext_not_base64.json", d.render())
    d = draft()
    d.set_text("tag", b64u(b64u_decode(d.texts["tag"])[:15]))
    add("tag_15_bytes.json", d.render())
    d = draft()
    d.set_text("tag", b64u(b64u_decode(d.texts["tag"])[:15]), resign=False)
    d.set_signature(b"\x00" * 64)
    add("tag_15_bytes_bad_signature.json", d.render())
    d = draft()
    d.set_signature(d.signature[:63])
    add("signature_63_bytes.json", d.render())

    # Signature.
    d = draft()
    d.set_text("tag", b64u(b64u_decode(d.texts["tag"]), pad=True), resign=False)
    add("tag_padded_signed_unpadded.json", d.render())
    d = draft()
    d.set_signature(bytes([d.signature[0] ^ 1]) + d.signature[1:])
    add("signature_bit_flipped.json", d.render())
    d = draft()
    d.set_signature(d.sign(seed=other.signing_seed))
    add("signed_by_other_key.json", d.render())
    d = draft()
    d.set_signature(d.sign(message="\n".join([d.texts["nonce"], d.texts["ciphertext"], d.texts["tag"]])))
    add("header_not_signed.json", d.render())
    d = draft(enc_key=other.aes_key)
    d.set_signature(bytes(64))
    add("bad_signature_and_wrong_aes_key.json", d.render())

    # Decryption.
    add("encrypted_with_other_aes_key.json", draft(enc_key=other.aes_key).render())
    add("encrypted_without_aad.json", draft(aad=b"").render())
    d = draft(aad=(valid.header + "\n").encode())
    add("encrypted_with_other_aad.json", d.render())
    d = draft()
    ct = bytearray(b64u_decode(d.texts["ciphertext"]))
    ct[5] ^= 0x40
    d.set_text("ciphertext", b64u(bytes(ct)))
    add("ciphertext_altered_and_resigned.json", d.render())

    # Payloads (opened and decoded with the marker TSTMRK).
    add("payload_marker_other_case.json", draft(payload=payload.replace('"TSTMRK"', '"tstmrk"')).render())
    add("payload_second_value.json", draft(payload=payload + "{}").render())
    add("payload_hosts_all_refused.json", draft(payload=json.dumps({
        "Authentication": FIXTURE_MARKER,
        "hosts": ["http://a.example", "https://b.example/path", {"url": " "}, 7, None, "https://u@c.example"],
    })).render())
    return keys, other, docs


def write_fixtures(directory):
    keys, other, docs = fixture_documents()
    os.makedirs(directory, exist_ok=True)
    for name, k in (("keys.json", keys), ("other_keys.json", other)):
        with open(os.path.join(directory, name), "w") as f:
            json.dump(k.to_json(), f, indent=2)
            f.write("\n")
    with open(os.path.join(directory, "payload.json"), "wb") as f:
        f.write(FIXTURE_PAYLOAD.encode("utf-8"))
    for name, data in docs:
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
    return [name for name, _ in docs]


# --------------------------------------------------------------------------------------------
# Command line


def _load_keys(path):
    with open(path) as f:
        return Keys.from_json(json.load(f))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("keygen", help="print a new key set as JSON")
    p = sub.add_parser("seal", help="seal a payload")
    p.add_argument("--keys", required=True)
    p.add_argument("--payload", required=True)
    p.add_argument("--out")
    p = sub.add_parser("open", help="open a document and print its payload")
    p.add_argument("--keys", required=True)
    p.add_argument("document")
    p = sub.add_parser("fixtures", help="write the known-answer documents")
    p.add_argument("directory")
    args = parser.parse_args(argv)

    if args.command == "keygen":
        print(json.dumps(Keys.generate().to_json(), indent=2))
    elif args.command == "seal":
        with open(args.payload, "rb") as f:
            document = seal(f.read(), _load_keys(args.keys))
        if args.out:
            with open(args.out, "wb") as f:
                f.write(document)
        else:
            sys.stdout.buffer.write(document)
    elif args.command == "open":
        keys = _load_keys(args.keys)
        with open(args.document, "rb") as f:
            document = f.read()
        try:
            sys.stdout.buffer.write(open_document(document, keys.aes_key, keys.public))
        except OpenError as e:
            print(e.code, file=sys.stderr)
            return 1
    elif args.command == "fixtures":
        for name in write_fixtures(args.directory):
            print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
