"""The operator tool end to end: keys, sealing checked by the independent Python opener, opening of
documents the independent Python sealer made, failure codes and the command line."""

import base64
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("LUMETA_SOURCE_DIR", os.path.normpath(os.path.join(HERE, "..", "..")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "peers"))

import config_sealer as sealer  # noqa: E402

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures", "config")


def operator_binary():
    if os.environ.get("LUMETA_OPERATOR_BIN"):
        return os.environ["LUMETA_OPERATOR_BIN"]
    if os.environ.get("LUMETA_BUILD_DIR"):
        return os.path.join(os.environ["LUMETA_BUILD_DIR"], "lumeta-operator")
    return os.path.join(SOURCE_DIR, "build", "lumeta-operator")


BIN = operator_binary()

# The standard form, member by member.
SEALED_FORM = re.compile(
    rb'^\{"format":"lumeta-config","version":1,"alg":"A256GCM","sig":"Ed25519","kid":"[0-9a-f]{16}",'
    rb'"nonce":"[A-Za-z0-9_-]{16}","ciphertext":"[A-Za-z0-9_-]+","tag":"[A-Za-z0-9_-]{22}",'
    rb'"signature":"[A-Za-z0-9_-]{86}"\}\n\Z')

PAYLOAD = ('{\n  "Authentication": "QWERTY",\n  "hosts": ["Api.Example.ORG", {"domain": "b.example:8443"}],\n'
           '  "subscription_v2": {"enabled": true},\n  "note": "\u8def\u7531 \\u00e9", "n": 1.50\n}\n  ').encode()


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def b64d(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class OperatorCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(BIN, os.X_OK):
            raise AssertionError("operator tool not built: %s (set LUMETA_OPERATOR_BIN)" % BIN)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lumeta-operator-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return self.path(name)

    def run_tool(self, *args, stdin=None):
        return subprocess.run([BIN] + list(args), input=stdin, capture_output=True, timeout=60)

    def keys_file(self, keys, name="keys.json"):
        return self.write(name, json.dumps(keys.to_json()))


class KeygenTest(OperatorCase):
    def test_printed_keys_are_a_consistent_set(self):
        r = self.run_tool("keygen")
        self.assertEqual(r.returncode, 0, r.stderr)
        keys = json.loads(r.stdout)
        self.assertEqual(list(keys), ["kid", "aes_key", "signing_public_key", "signing_private_key"])
        for name in ("aes_key", "signing_public_key", "signing_private_key"):
            self.assertRegex(keys[name], r"^[A-Za-z0-9_-]{43}$")
        public = b64d(keys["signing_public_key"])
        derived = sealer.raw_public(Ed25519PrivateKey.from_private_bytes(b64d(keys["signing_private_key"])))
        self.assertEqual(public, derived)
        self.assertEqual(keys["kid"], hashlib.sha256(public).hexdigest()[:16])
        self.assertNotEqual(json.loads(self.run_tool("keygen").stdout)["aes_key"], keys["aes_key"])

    def test_out_file_is_private_and_never_overwritten(self):
        out = self.path("operator-keys.json")
        r = self.run_tool("keygen", "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        shown = json.loads(r.stdout)
        self.assertEqual(set(shown), {"kid", "signing_public_key"})
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o600)
        self.assertEqual(json.loads(read(out))["kid"], shown["kid"])
        before = read(out)
        r = self.run_tool("keygen", "--out", out)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"exists", r.stderr)
        self.assertEqual(read(out), before)


class SealTest(OperatorCase):
    def test_sealed_form_opens_with_independent_opener_and_service_code(self):
        keys = sealer.Keys.generate()
        keys_path = self.keys_file(keys)
        payload = self.write("payload.json", PAYLOAD)
        r = self.run_tool("seal", "--keys", keys_path, "--payload", payload)
        self.assertEqual(r.returncode, 0, r.stderr)
        document = r.stdout
        self.assertRegex(document, SEALED_FORM)
        self.assertEqual(json.loads(document)["kid"], keys.kid)
        self.assertEqual(sealer.open_document(document, keys.aes_key, keys.public), PAYLOAD)

        doc_path = self.write("doc.json", document)
        r = self.run_tool("open", "--keys", keys_path, doc_path)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, PAYLOAD, b""))
        r = self.run_tool("open", "--keys", keys_path, "--config", "--marker", "QWERTY", doc_path)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), {"endpoints": ["https://api.example.org", "https://b.example:8443"],
                                                "subscriptionV2Active": True})

    def test_keys_from_keygen_and_from_options(self):
        keys_path = self.path("k.json")
        self.assertEqual(self.run_tool("keygen", "--out", keys_path).returncode, 0)
        keys = sealer.Keys.from_json(json.loads(read(keys_path)))
        payload = self.write("p.json", b'{"Authentication":"QWERTY","hosts":["a.example"]}')
        out = self.path("sealed.json")
        r = self.run_tool("seal", "--keys", keys_path, "--payload", payload, "--out", out, "--config",
                          "--marker", "QWERTY")
        self.assertEqual((r.returncode, r.stdout), (0, b""), r.stderr)
        document = read(out)
        self.assertRegex(document, SEALED_FORM)
        self.assertEqual(sealer.open_document(document, keys.aes_key, keys.public),
                         b'{"Authentication":"QWERTY","hosts":["a.example"]}')

        r = self.run_tool("seal", "--aes-key", sealer.b64u(keys.aes_key), "--signing-private-key=" +
                          sealer.b64u(keys.signing_seed), "--payload", payload)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sealer.open_document(r.stdout, keys.aes_key, keys.public),
                         b'{"Authentication":"QWERTY","hosts":["a.example"]}')
        self.assertNotEqual(r.stdout, document, "every seal draws a fresh nonce")

    def test_payloads_that_cannot_be_opened_as_configurations_are_refused(self):
        keys_path = self.keys_file(sealer.Keys.generate())
        cases = [
            (b"[1,2]", [], b"not one JSON object"),
            (b'{"a":1} {"b":2}', [], b"not one JSON object"),
            (b"", [], b"not one JSON object"),
            (b'{"Authentication":"qwerty","hosts":["a.example"]}', ["--config", "--marker", "QWERTY"],
             b"remote_config_payload"),
            (b'{"Authentication":"QWERTY","hosts":["http://a.example"]}', ["--config", "--marker", "QWERTY"],
             b"remote_config_endpoints"),
        ]
        for payload, extra, message in cases:
            with self.subTest(payload=payload):
                out = self.path("never.json")
                r = self.run_tool("seal", "--keys", keys_path, "--payload", self.write("p.json", payload),
                                  "--out", out, *extra)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(out))


class OpenTest(OperatorCase):
    def test_documents_of_the_independent_sealer_open(self):
        keys = sealer.Keys.generate()
        keys_path = self.keys_file(keys)
        document = sealer.seal(PAYLOAD, keys)
        r = self.run_tool("open", "--keys", keys_path, self.write("d.json", document))
        self.assertEqual((r.returncode, r.stdout), (0, PAYLOAD), r.stderr)
        # Public key and AES key as options; the document from standard input.
        r = self.run_tool("open", "--aes-key", sealer.b64u(keys.aes_key, pad=True), "--signing-key",
                          sealer.b64u(keys.public), "-", stdin=document)
        self.assertEqual((r.returncode, r.stdout), (0, PAYLOAD), r.stderr)

    def test_failures_print_the_code(self):
        keys_path = os.path.join(FIXTURES, "keys.json")
        cases = [
            ("signature_bit_flipped.json", "remote_config_signature"),
            ("tag_padded_signed_unpadded.json", "remote_config_signature"),
            ("kid_of_other_key_bad_signature.json", "remote_config_key"),
            ("encrypted_without_aad.json", "remote_config_decrypt"),
            ("version_float.json", "remote_config_envelope"),
            ("nonce_13_bytes.json", "remote_config_envelope"),
            ("empty.json", "remote_config_oversize"),
        ]
        for name, code in cases:
            with self.subTest(name=name):
                r = self.run_tool("open", "--keys", keys_path, os.path.join(FIXTURES, name))
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode().strip()), (1, b"", code))
        r = self.run_tool("open", "--keys", os.path.join(FIXTURES, "other_keys.json"),
                          os.path.join(FIXTURES, "valid.json"))
        self.assertEqual((r.returncode, r.stderr.strip()), (1, b"remote_config_key"))

        valid = read(os.path.join(FIXTURES, "valid.json"))
        r = self.run_tool("open", "--keys", keys_path, "-", stdin=valid.ljust(1048576))
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_tool("open", "--keys", keys_path, "-", stdin=valid.ljust(1048577))
        self.assertEqual((r.returncode, r.stderr.strip()), (1, b"remote_config_oversize"))

        r = self.run_tool("open", "--keys", keys_path, "--config", "--marker", "QWERTY",
                          os.path.join(FIXTURES, "valid.json"))
        self.assertEqual((r.returncode, r.stderr.strip()), (1, b"remote_config_payload"))
        r = self.run_tool("open", "--keys", keys_path, "--config", "--marker", "TSTMRK",
                          os.path.join(FIXTURES, "valid.json"))
        self.assertEqual(json.loads(r.stdout), {"endpoints": ["https://api.example.com",
                                                              "https://second.example.net:8443"],
                                                "subscriptionV2Active": True})


class CommandLineTest(OperatorCase):
    def test_usage_errors_exit_2(self):
        keys = os.path.join(FIXTURES, "keys.json")
        doc = os.path.join(FIXTURES, "valid.json")
        payload = os.path.join(FIXTURES, "payload.json")
        cases = [
            [],
            ["bogus"],
            ["keygen", "extra"],
            ["keygen", "--out"],
            ["seal", "--keys", keys],
            ["seal", "--payload", payload],
            ["seal", "--keys", keys, "--aes-key", "x", "--payload", payload],
            ["seal", "--keys", keys, "--payload", payload, "--marker", "ABCDEF"],
            ["seal", "--keys", keys, "--payload", payload, "--config=yes"],
            ["open", "--keys", keys],
            ["open", "--keys", keys, doc, doc],
            ["open", "--keys", keys, "--keys", keys, doc],
            ["open", "--aes-key", "short", "--signing-key", "short", doc],
            ["open", "--aes-key", sealer.b64u(b"k" * 32), doc],
            ["open", "--keys", keys, "--unknown", doc],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = self.run_tool(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertNotEqual(r.stderr, b"")

    def test_help_and_unreadable_inputs(self):
        r = self.run_tool("help")
        self.assertEqual(r.returncode, 0)
        for word in (b"keygen", b"seal", b"open", b"--keys", b"Exit status"):
            self.assertIn(word, r.stdout)
        missing = self.path("missing.json")
        r = self.run_tool("open", "--keys", missing, os.path.join(FIXTURES, "valid.json"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"missing.json", r.stderr)
        r = self.run_tool("open", "--keys", os.path.join(FIXTURES, "keys.json"), missing)
        self.assertEqual(r.returncode, 1)
        # A keys file whose identifier names another key is refused rather than trusted.
        bad = json.loads(read(os.path.join(FIXTURES, "keys.json")))
        bad["kid"] = json.loads(read(os.path.join(FIXTURES, "other_keys.json")))["kid"]
        r = self.run_tool("seal", "--keys", self.write("bad.json", json.dumps(bad)), "--payload",
                          os.path.join(FIXTURES, "payload.json"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"kid", r.stderr)


class GatewayKeygenTest(OperatorCase):
    def test_key_set_loads_in_the_independent_gateway(self):
        import gateway
        r = self.run_tool("gateway-keygen", "--kid", "gw-test", "--gateway-path", "/api/v2/custom")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = json.loads(r.stdout)
        keys = gateway.KeySet.from_json(out["keys"])  # refuses public keys that do not match
        block = out["config"]["subscriptionV2"]
        self.assertEqual(block, {"enabled": True, "gatewayPath": "/api/v2/custom", "keyId": "gw-test",
                                 "serverEncryptionPublicKey": keys.encryption_public,
                                 "serverSigningPublicKey": keys.signing_public})
        bad = self.run_tool("gateway-keygen", "--gateway-path", "/other/path")
        self.assertEqual(bad.returncode, 1)


if __name__ == "__main__":
    unittest.main()


class ReleaseTest(OperatorCase):
    """A release in two commands: the package from a build tree, then the manifest that publishes it."""

    def build_tree(self, web_name="web"):
        program = self.write("lumeta-openclash", b"\x7fELF\x02\x01\x01" + b"\0" * 9 + b"\x02\0\x3e\0\x01\0\0\0" + b"\0" * 40)
        web = self.path(web_name)
        os.makedirs(os.path.join(web, "assets"))
        for name, data in (("index.html", "<!doctype html>"), ("app.js", "1"), ("assets/x.css", "a{}")):
            with open(os.path.join(web, name), "w") as f:
                f.write(data)
        return program, web

    def test_package_and_manifest(self):
        import io
        import tarfile
        program, web = self.build_tree()
        out = self.path("pkg.tar.gz")
        p = self.run_tool("package", "--program", program, "--web", web, "--version", "1.2.3", "--out", out)
        self.assertEqual(p.returncode, 0, p.stderr)
        printed = json.loads(p.stdout)
        data = read(out)
        self.assertEqual(printed, {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)})
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
            names = tar.getnames()
            self.assertEqual(json.load(tar.extractfile("upgrade.json")),
                             {"format": "lumeta-business-v1", "arch": "amd64", "version": "1.2.3"})
            self.assertEqual(tar.getmember("usr/bin/lumeta-openclash").mode & 0o777, 0o755)
        self.assertEqual(names, ["upgrade.json", "usr/bin/lumeta-openclash",
                                 "usr/share/lumeta-openclash/web/app.js",
                                 "usr/share/lumeta-openclash/web/assets/x.css",
                                 "usr/share/lumeta-openclash/web/index.html"])

        keys = sealer.Keys.generate()
        notes = self.write("notes.html", "<p>修复</p>")
        p = self.run_tool("manifest", "--keys", self.keys_file(keys), "--package", out, "--version", "1.2.3",
                          "--install-url", "https://updates.example/pkg.tar.gz", "--notes", notes, "--marker", "MARK")
        self.assertEqual(p.returncode, 0, p.stderr)
        payload = json.loads(sealer.open_document(p.stdout, keys.aes_key, keys.public))
        release = payload["packages"]["openclash-x64"]
        self.assertEqual((payload["Authentication"], payload["format"], payload["schemaVersion"]),
                         ("MARK", "lumeta-update", 1))
        self.assertEqual((release["version"], release["installSha256"], release["installFormat"], release["enabled"],
                          release["releaseNotesHtml"]),
                         ("1.2.3", printed["sha256"], "lumeta-business-v1", True, "<p>修复</p>"))

    def test_refusals(self):
        program, web = self.build_tree()
        # Not an ELF program for the architecture, no index.html, an existing output, a bad version.
        text = self.write("script", "#!/bin/sh\n")
        os.remove(os.path.join(web, "index.html"))
        cases = [
            (["--program", text, "--web", self.build_tree("web2")[1], "--version", "1.0", "--out", self.path("a")],
             b"ELF"),
            (["--program", program, "--web", web, "--version", "1.0", "--out", self.path("b")], b"index.html"),
            (["--program", program, "--web", web, "--version", "01.0", "--out", self.path("c")], b"version"),
        ]
        for args, needle in cases:
            p = self.run_tool("package", *args)
            self.assertEqual(p.returncode, 1, args)
            self.assertIn(needle, p.stderr)
        self.assertFalse(os.path.exists(self.path("a")))
        keys = sealer.Keys.generate()
        p = self.run_tool("manifest", "--keys", self.keys_file(keys), "--package", program, "--version", "1.2",
                          "--install-url", "http://updates.example/p")
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"HTTPS", p.stderr)
