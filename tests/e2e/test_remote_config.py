"""Configuration manager and /api/status end to end: the executable against HTTPS sources on loopback."""

import json
import os
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))

import config_sealer  # noqa: E402
import testca  # noqa: E402
from config_source import ConfigSource  # noqa: E402
from harness import Service  # noqa: E402

MARKER = os.environ.get("LUMETA_PAYLOAD_MARKER", "LUMCFG")
CERTS = testca.ensure(os.path.join(tempfile.gettempdir(), "lumeta-e2e-ca"))


def document(keys, hosts, secure=False):
    payload = {"Authentication": MARKER, "hosts": hosts}
    if secure:
        payload["subscriptionV2"] = {"enabled": True}
    return config_sealer.seal(json.dumps(payload).encode(), keys)


class PeersBase(unittest.TestCase):
    def setUp(self):
        self.keys = config_sealer.Keys.generate()
        self.primary = ConfigSource(tls=CERTS).start()
        self.backup = ConfigSource(tls=CERTS).start()
        self.panel = ConfigSource(tls=CERTS).start()  # answers the status probe
        self.services = []

    def tearDown(self):
        for s in self.services:
            s.cleanup()
        for p in (self.primary, self.backup, self.panel):
            p.stop()

    def service(self, emergency=None, extra_args=None, sources=None):
        env = {
            "SSL_CERT_FILE": CERTS["ca"],
            "LUMETA_TEST_CONFIG_SOURCES": ";".join(sources or [self.primary.document_url(),
                                                              self.backup.document_url()]),
            "LUMETA_TEST_CONFIG_AES_KEY": config_sealer.b64u(self.keys.aes_key),
            "LUMETA_TEST_CONFIG_SIGNING_KEY": config_sealer.b64u(self.keys.public),
        }
        if emergency is not None:
            path = os.path.join(tempfile.mkdtemp(prefix="lumeta-emergency-"), "emergency.json")
            with open(path, "wb") as f:
                f.write(emergency if isinstance(emergency, bytes) else emergency.encode())
            env["LUMETA_TEST_EMERGENCY_FILE"] = path
        svc = Service(extra_args, env=env).start()
        self.services.append(svc)
        return svc

    def config(self, svc, force=False, calls=1, wait_refresh=False):
        q = "?calls=%d%s%s" % (calls, "&force=1" if force else "", "&wait_refresh=1" if wait_refresh else "")
        return svc.get("/__test/config" + q).json()

    @staticmethod
    def system(svc, event=None):
        return [r for r in svc.records() if r["method"] == "SYSTEM" and (event is None or r["event"] == event)]


class ConfigTest(PeersBase):

    def test_backup_wins_while_primary_stalls(self):
        self.primary.configure({"mode": "stall"})
        self.backup.configure({"document": document(self.keys, ["api-a.example", "https://api-b.example:8443/"],
                                                    secure=True)})
        svc = self.service()
        out = self.config(svc)
        self.assertEqual(out, [{"endpoints": ["https://api-a.example", "https://api-b.example:8443"],
                                "secure": True, "raw": True}])
        remote = self.system(svc, "api_config_remote")
        self.assertEqual([(r["target"], r["reason"], r["status"]) for r in remote], [("backup_1", "verified", 200)])
        cache = os.path.join(svc.data_dir, "api-remote-config.json")
        self.assertEqual(os.stat(cache).st_mode & 0o777, 0o600)
        with open(cache) as f:
            self.assertEqual(f.read(), self.backup.settings["document"].decode() + "\n")

    def test_failures_fall_through_to_cache_and_emergency(self):
        emergency = document(self.keys, ["emergency.example"])
        self.primary.configure({"mode": "status", "status": 404})
        self.backup.configure({"mode": "stall"})
        svc = self.service(emergency=emergency)
        out = self.config(svc)
        self.assertEqual(out[0]["endpoints"], ["https://emergency.example"])
        got = sorted((r["target"], r["reason"], r["status"]) for r in self.system(svc, "api_config_remote"))
        self.assertEqual(got, [("backup_1", "timeout", 502), ("primary", "remote_config_http", 404)])
        self.assertEqual([(r["target"], r["reason"]) for r in self.system(svc, "api_config_emergency")],
                         [("emergency", "verified")])
        # A forced call with a cache on disk answers from the cache after the downloads fail.
        self.primary.configure({"mode": "ok", "document": document(self.keys, ["cached.example"])})
        self.backup.configure({"mode": "ok", "document": document(self.keys, ["cached.example"])})
        self.assertEqual(self.config(svc, force=True)[0]["endpoints"], ["https://cached.example"])
        self.primary.configure({"mode": "garbage"})
        self.backup.configure({"mode": "drop"})
        out = self.config(svc, force=True)
        self.assertEqual(out[0]["endpoints"], ["https://cached.example"])
        self.assertEqual(self.system(svc, "api_config_cache")[-1]["reason"], "verified_fallback")

    def test_oversize_cache_then_download_and_single_refresh(self):
        self.primary.configure({"document": document(self.keys, ["fresh.example"])})
        self.backup.configure({"mode": "stall"})
        svc = self.service()
        with open(os.path.join(svc.data_dir, "api-remote-config.json"), "w") as f:
            f.write("x" * 1048577)
        self.assertEqual(self.config(svc)[0]["endpoints"], ["https://fresh.example"])
        cache = self.system(svc, "api_config_cache")
        self.assertEqual([(r["reason"], r["status"]) for r in cache], [("remote_config_oversize", 502)])
        # Now the cache is valid: eight concurrent calls answer from it and start exactly one refresh,
        # whose download lasts until they have all arrived.
        self.primary.configure({"delay": 3})
        before = len(self.primary.requests(ConfigSource.DOCUMENT_PATH))
        out = self.config(svc, calls=8, wait_refresh=True)
        self.assertEqual({tuple(o["endpoints"]) for o in out}, {("https://fresh.example",)})
        self.assertEqual(len(self.primary.requests(ConfigSource.DOCUMENT_PATH)) - before, 1)
        verified = [r for r in self.system(svc, "api_config_cache") if r["reason"] == "verified"]
        self.assertEqual(len(verified), 8)

    def test_remembered_endpoint_and_last_resort(self):
        hosts = ["one.example", "two.example", "three.example", "four.example"]
        self.primary.configure({"document": document(self.keys, hosts)})
        self.backup.configure({"mode": "stall"})
        svc = self.service()
        self.assertEqual(svc.post("/__test/remember", {"endpoint": "https://THREE.example/"}).json(), "ok")
        with open(os.path.join(svc.data_dir, "last-api-endpoint.json")) as f:
            self.assertEqual(f.read(), '{"endpoint":"https://three.example"}\n')
        self.assertEqual(self.config(svc)[0]["endpoints"], ["https://three.example", "https://one.example",
                                                             "https://two.example", "https://four.example"])
        # A remembered endpoint that is not in the list changes nothing.
        svc.post("/__test/remember", {"endpoint": "other.example"})
        self.assertEqual(self.config(svc)[0]["endpoints"][0], "https://one.example")
        self.assertEqual(svc.post("/__test/remember", {"endpoint": "http://plain.example"}).status, 400)

    def test_last_successful_when_nothing_else_serves(self):
        wrong = config_sealer.Keys.generate()
        self.primary.configure({"mode": "status", "status": 500})
        self.backup.configure({"mode": "status", "status": 503})
        svc = self.service(emergency=document(wrong, ["foreign.example"]))
        self.assertEqual(self.config(svc), [{"error": "remote_config_unavailable"}])
        svc.post("/__test/remember", {"endpoint": "https://remembered.example"})
        self.assertEqual(self.config(svc), [{"endpoints": ["https://remembered.example"], "secure": False,
                                             "raw": False}])
        self.assertEqual(self.system(svc, "api_config_emergency")[-1]["reason"], "remote_config_key")
        self.assertEqual(self.system(svc, "api_config_fallback")[-1]["target"], "last_successful")
        # A remembered plain-HTTP address is ignored.
        with open(os.path.join(svc.data_dir, "last-api-endpoint.json"), "w") as f:
            f.write('{"endpoint":"http://plain.example"}\n')
        self.assertEqual(self.config(svc), [{"error": "remote_config_unavailable"}])

    def test_api_base_overrides_the_list(self):
        self.primary.configure({"mode": "status", "status": 500})
        self.backup.configure({"mode": "status", "status": 500})
        svc = self.service(extra_args=["--api-base", "https://fixed.example/"])
        self.assertEqual(self.config(svc)[0]["endpoints"], ["https://fixed.example"])
        self.assertTrue(svc.get("/api/status").json()["configured"])


class StatusTest(PeersBase):
    def test_status_run_shared_cached_and_forced(self):
        good = "127.0.0.1:%d" % self.panel.port
        hosts = [good, "nonexistent-host.invalid", "127.0.0.1:1"]
        self.primary.configure({"document": document(self.keys, hosts)})
        self.backup.configure({"mode": "stall"})
        svc = self.service()
        results = []
        threads = [threading.Thread(target=lambda: results.append(svc.get("/api/status").json())) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len({r["checkedAt"] for r in results}), 1)
        snap = results[0]
        self.assertEqual(list(snap), ["clientVersion", "configured", "checkedAt", "total", "reachable", "percentage",
                                      "level", "endpoints"])
        self.assertEqual((snap["total"], snap["reachable"], snap["percentage"], snap["level"]), (3, 1, 33, "critical"))
        self.assertEqual([(e["index"], e["reachable"], e["reason"], e["statusCode"]) for e in snap["endpoints"]],
                         [(1, True, "reachable", 200), (2, False, "dns", 502), (3, False, "network", 502)])
        probes = self.system(svc, "api_probe")
        self.assertEqual(sorted(r["target"] for r in probes), ["api_endpoint_1", "api_endpoint_2", "api_endpoint_3"])
        # Within 10 s the cache answers; refresh=1 runs again.
        self.assertEqual(svc.get("/api/status").json()["checkedAt"], snap["checkedAt"])
        forced = svc.get("/api/status?refresh=1").json()
        self.assertNotEqual(forced["checkedAt"], snap["checkedAt"])
        self.assertEqual(len(self.system(svc, "api_probe")), 6)
        for query in ["refresh=0", "refresh=1&refresh=1", "other=1", "refresh=1&x=2"]:
            r = svc.get("/api/status?" + query)
            self.assertEqual((r.status, r.json()), (400, {"error": "状态检测参数无效"}), query)

    def test_probe_answers(self):
        self.primary.configure({"document": document(self.keys, ["127.0.0.1:%d" % self.panel.port])})
        svc = self.service()
        cases = [("upper", True, "reachable", 200), ("null_data", False, "invalid_response", 502),
                 ("array_data", False, "invalid_response", 502), ("trailing", False, "invalid_response", 502),
                 ("redirect", False, "http", 301)]
        for guest, reachable, reason, code in cases:
            self.panel.configure({"guest": guest})
            e = svc.get("/api/status?refresh=1").json()["endpoints"][0]
            self.assertEqual((e["reachable"], e["reason"], e["statusCode"]), (reachable, reason, code), guest)

    def test_unconfigured_and_timeout(self):
        svc = Service(env={"LUMETA_TEST_CONFIG_SOURCES": ";"}).start()
        self.services.append(svc)
        snap = svc.get("/api/status").json()
        self.assertEqual((snap["configured"], snap["level"], snap["total"], snap["endpoints"]),
                         (False, "unavailable", 0, []))
        # An endpoint that never answers is "timeout" after the 10-second probe limit; the request
        # that waited for that run gets its result even though the run took the whole limit.
        self.primary.configure({"document": document(self.keys, ["127.0.0.1:%d" % self.panel.port])})
        self.panel.configure({"guest": "stall"})
        svc2 = self.service()
        snap = svc2.get("/api/status").json()
        e = snap["endpoints"][0]
        self.assertEqual((e["reason"], e["statusCode"], snap["level"]), ("timeout", 502, "critical"))
        self.assertGreaterEqual(e["latencyMs"], 9900)
        probe = self.system(svc2, "api_probe")[0]
        self.assertEqual((probe["reason"], probe["status"], probe["target"]), ("timeout", 502, "api_endpoint_1"))


if __name__ == "__main__":
    unittest.main()
