"""Login end to end: the executable against the panel and its secure gateway over real TLS."""

import json
import os
import socket
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))

import config_sealer  # noqa: E402
import gateway  # noqa: E402
import testca  # noqa: E402
from config_source import ConfigSource  # noqa: E402
from harness import Service, free_port  # noqa: E402
from panel import Panel  # noqa: E402

MARKER = os.environ.get("LUMETA_PAYLOAD_MARKER", "LUMCFG")
LABEL = os.environ.get("LUMETA_PROTOCOL_LABEL", gateway.DEFAULT_LABEL)
CERTS = testca.ensure(os.path.join(tempfile.gettempdir(), "lumeta-e2e-ca"))
PASSWORD = "correct horse"


class LoginBase(unittest.TestCase):
    secure = False

    def setUp(self):
        self.keys = config_sealer.Keys.generate()
        shared = gateway.KeySet.generate()
        self.panels = [Panel(tls=CERTS, keys=shared, label=LABEL).start() for _ in range(2)]
        for p in self.panels:
            for email, allow in (("user@example.com", True), ("legacy@example.com", False),
                                 ("other@example.com", True)):
                p.add_account({"email": email, "password": PASSWORD, "allowlisted": allow})
        self.source = ConfigSource(tls=CERTS).start()
        self.publish(["127.0.0.1:%d" % p.port for p in self.panels])
        self.svc = Service(env={
            "SSL_CERT_FILE": CERTS["ca"],
            "LUMETA_TEST_CONFIG_SOURCES": self.source.document_url(),
            "LUMETA_TEST_CONFIG_AES_KEY": config_sealer.b64u(self.keys.aes_key),
            "LUMETA_TEST_CONFIG_SIGNING_KEY": config_sealer.b64u(self.keys.public),
        }).start()

    def tearDown(self):
        self.svc.cleanup()
        for p in self.panels:
            p.stop()
        self.source.stop()

    def publish(self, hosts, block=None):
        payload = {"Authentication": MARKER, "hosts": hosts}
        if self.secure or block is not None:
            payload["subscriptionV2"] = block if block is not None else self.panels[0].config_block()
        self.source.configure({"document": config_sealer.seal(json.dumps(payload).encode(), self.keys)})
        # Drop the cached copy so that the next login reads the new document.
        svc = getattr(self, "svc", None)
        if svc and os.path.exists(os.path.join(svc.data_dir, "api-remote-config.json")):
            os.remove(os.path.join(svc.data_dir, "api-remote-config.json"))

    def login(self, email="user@example.com", password=PASSWORD, cookie=None):
        r = self.svc.post("/api/login", {"email": email, "password": password}, cookie=cookie)
        cookie = r.header("Set-Cookie")
        return r, (cookie.split(";", 1)[0] if cookie else None)

    def attempts(self, event):
        return [(r["target"], r["reason"], r["status"]) for r in self.svc.records()
                if r["method"] == "SYSTEM" and r["event"] == event]

    def whoami(self, cookie):
        return self.svc.get("/__test/whoami", cookie=cookie).json()


class PlainLoginTest(LoginBase):
    def test_transport_failure_then_success(self):
        dead = free_port()
        self.publish(["127.0.0.1:%d" % dead, "127.0.0.1:%d" % self.panels[1].port])
        r, cookie = self.login(" user@example.com ")
        self.assertEqual((r.status, r.json()), (200, {"ok": True}))
        self.assertEqual(self.attempts("auth_api_attempt"),
                         [("api_endpoint_1", "login_unavailable", 502), ("api_endpoint_2", "succeeded", 200)])
        me = self.whoami(cookie)
        self.assertEqual((me["email"], me["endpoint"], me["secure"]),
                         ("user@example.com", "https://127.0.0.1:%d" % self.panels[1].port, False))
        self.assertEqual(self.panels[1].logins()[0]["content_type"], "application/x-www-form-urlencoded")
        with open(os.path.join(self.svc.data_dir, "owner")) as f:
            self.assertEqual(f.read(), "user@example.com")
        with open(os.path.join(self.svc.data_dir, "last-api-endpoint.json")) as f:
            self.assertEqual(json.load(f), {"endpoint": "https://127.0.0.1:%d" % self.panels[1].port})
        self.assertTrue(self.svc.get("/api/session", cookie=cookie).json()["routerAccess"])

    def test_rebound_page_cannot_log_in(self):
        # A page on a foreign name re-pointed at the router: its own name as Host and Origin.
        foreign = "rebind.attacker.example:%d" % self.svc.port
        owner_file = os.path.join(self.svc.data_dir, "owner")
        r = self.svc.post("/api/login", {"email": "user@example.com", "password": PASSWORD},
                          origin="http://" + foreign, headers={"Host": foreign})
        self.assertEqual((r.status, r.json()), (403, {"error": "请求主机无效"}))
        self.assertIsNone(r.header("Set-Cookie"))
        self.assertFalse(os.path.exists(owner_file))
        self.assertEqual(self.attempts("auth_api_attempt"), [])  # the panel was never asked
        self.assertEqual(self.svc.record_for(r.header("X-Request-ID"))["status"], 403)
        # The same login on a name of the router's own succeeds and claims it.
        own = "localhost:%d" % self.svc.port
        r = self.svc.post("/api/login", {"email": "user@example.com", "password": PASSWORD},
                          origin="http://" + own, headers={"Host": own})
        self.assertEqual(r.status, 200)
        self.assertIsNotNone(r.header("Set-Cookie"))
        with open(owner_file) as f:
            self.assertEqual(f.read(), "user@example.com")

    def test_refusals_and_failures(self):
        # Wrong password: 401 at once, the second endpoint is never asked.
        r, _ = self.login(password="wrong")
        self.assertEqual((r.status, r.json()), (401, {"error": "登录失败，请检查账号和密码"}))
        self.assertEqual(len(self.panels[1].logins()), 0)
        # 500 everywhere.
        for p in self.panels:
            p.script("/api/v1/passport/auth/login", [{"status": 500, "body": "{}"}])
        r, _ = self.login()
        self.assertEqual((r.status, r.json()), (502, {"error": "所有 API 节点均不可用，请稍后重试"}))
        cases = [
            ({"status": 429, "body": "{}"}, 429, "操作频繁，请稍后重试"),
            ({"status": 200, "body": '{"data":{"token":"  ","auth_data":"x"}}'}, 502, "登录服务返回无效数据"),
            ({"status": 200, "body": "not json"}, 502, "登录服务返回无效数据"),
        ]
        for answer, status, message in cases:
            self.panels[0].script("/api/v1/passport/auth/login", [answer])
            r, _ = self.login()
            self.assertEqual((r.status, r.json()), (status, {"error": message}), answer)
        self.assertFalse(os.path.exists(os.path.join(self.svc.data_dir, "owner")))

    def test_is_admin_forms(self):
        for value, admin in (("true", False), (1, True), ("1", True), (True, True), (0, False)):
            self.panels[0].script("/api/v1/passport/auth/login", [{"body": json.dumps(
                {"data": {"token": " t ", "auth_data": " a ", "is_admin": value}})}])
            r, cookie = self.login()
            self.assertEqual(r.status, 200)
            me = self.whoami(cookie)
            self.assertEqual((me["is_admin"], me["token"], me["auth_data"]), (admin, "t", "a"), value)

    def test_bodies_media_type_and_attempt_limit(self):
        svc = self.svc
        r = svc.post("/api/login", '{"email":"a","password":"b"}', headers={"Content-Type": "text/plain"})
        self.assertEqual((r.status, r.json()), (415, {"error": "请求格式无效"}))
        for body in ['{"email":"a","password":"b","x":1}', '{"email":1,"password":"b"}', '{} {}',
                     '{"email":"a","password":"%s"}' % ("p" * 4100)]:
            r = svc.post("/api/login", body)
            self.assertEqual((r.status, r.json()), (400, {"error": "请输入有效的账号和密码"}), body)
        r = svc.post("/api/login", {"email": "  ", "password": "x"})
        self.assertEqual((r.status, r.json()), (400, {"error": "请输入账号和密码"}))
        # Refused bodies did not count: ten attempts pass, the eleventh is refused.
        for _ in range(10):
            self.assertEqual(self.login(password="wrong")[0].status, 401)
        r, _ = self.login()
        self.assertEqual((r.status, r.json(), r.header("Retry-After")), (429, {"error": "操作频繁，请稍后重试"}, "60"))

    def test_second_account_is_not_owner(self):
        self.login()
        with open(os.path.join(self.svc.data_dir, "owner")) as f:
            before = f.read()
        r, cookie = self.login("other@example.com")
        self.assertEqual(r.status, 200)
        with open(os.path.join(self.svc.data_dir, "owner")) as f:
            self.assertEqual(f.read(), before)
        self.assertFalse(self.svc.get("/api/session", cookie=cookie).json()["routerAccess"])


class SecureLoginTest(LoginBase):
    secure = True

    def test_secure_login_stores_credential_and_marks_session(self):
        r, cookie = self.login()
        self.assertEqual(r.status, 200, r.body)
        self.assertTrue(self.whoami(cookie)["secure"])
        self.assertEqual(self.attempts("auth_secure_attempt"), [("api_endpoint_1", "succeeded", 200)])
        store = os.path.join(self.svc.data_dir, "subscription-v2")
        self.assertTrue(os.path.isfile(os.path.join(store, "device-seed")))
        self.assertEqual(len(os.listdir(os.path.join(store, "credentials"))), 1)
        self.assertEqual(self.attempts("auth_api_attempt"), [])
        ops = [e["op"] for e in self.panels[0].journal_entries()]
        self.assertIn("login_device", ops)

    def test_not_admitted_falls_back_to_plain_login(self):
        r, cookie = self.login("legacy@example.com")
        self.assertEqual(r.status, 200)
        self.assertFalse(self.whoami(cookie)["secure"])
        self.assertEqual(self.attempts("auth_secure_attempt"), [("api_endpoint_1", "legacy_fallback", 200)])
        self.assertEqual(self.attempts("auth_api_attempt"), [("api_endpoint_1", "succeeded", 200)])

    def test_gateway_refusals(self):
        cases = [
            ("ip_blocked", 403, "当前登录网络已被限制，请联系客服"),
            ("rate_limited", 429, "操作频繁，请稍后重试"),
            ("request_expired", 502, "路由器时间不准确，请校准后重试"),
            ("invalid_credentials", 401, "登录失败，请检查账号和密码"),
            ("device_limit_reached", 401, "安全设备数量已达上限，请联系客服"),
            ("something_else", 502, "安全登录服务返回异常，请稍后重试"),
        ]
        for code, status, message in cases:
            self.panels[0].configure({"faults": [{"op": "login_device", "action": "refuse", "error": code}]})
            r, _ = self.login()
            self.assertEqual((r.status, r.json()), (status, {"error": message}), code)
        # A gateway answer with HTTP status 429 stops at once; the second endpoint is not tried.
        self.panels[0].configure({"faults": [{"op": "*", "action": "http", "http_status": 429, "times": -1}]})
        self.panels[1].reset()
        r, _ = self.login()
        self.assertEqual((r.status, r.json()), (429, {"error": "操作频繁，请稍后重试"}))
        self.assertEqual(self.panels[1].journal_entries(), [])

    def test_retryable_failures_and_all_down(self):
        self.panels[0].configure({"faults": [{"op": "*", "action": "http", "http_status": 503, "times": -1}]})
        r, cookie = self.login()
        self.assertEqual(r.status, 200)
        self.assertEqual(self.whoami(cookie)["endpoint"], "https://127.0.0.1:%d" % self.panels[1].port)
        first = self.attempts("auth_secure_attempt")[0]
        self.assertEqual((first[0], first[2]), ("api_endpoint_1", 503))
        self.panels[1].configure({"faults": [{"op": "*", "action": "http", "http_status": 503, "times": -1}]})
        r, _ = self.login()
        self.assertEqual((r.status, r.json()), (502, {"error": "所有安全登录节点均不可用，请稍后重试"}))

    def test_queue_orders_one_account_and_leaves_others_parallel(self):
        for p in self.panels:
            p.configure({"op_delay": {"login_device": 0.6}})
        results = []

        def go(email):
            results.append(self.login(email)[0].status)

        threads = [threading.Thread(target=go, args=(e,))
                   for e in ("user@example.com", "user@example.com", "other@example.com")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [200, 200, 200])
        journal = [e for e in self.panels[0].journal_entries() if e["op"] == "login_device"]
        user = [e for e in journal if e["account"] == "user@example.com"]
        self.assertEqual(len(user), 2)
        self.assertLessEqual(user[0]["end"], user[1]["start"])
        self.assertEqual(self.panels[0].state()["max_overlap"].get("user@example.com"), 1)
        other = [e for e in journal if e["account"] == "other@example.com"][0]
        self.assertTrue(any(e["start"] < other["end"] and other["start"] < e["end"] for e in user),
                        "different accounts should run in parallel")

    def test_cancelled_wait_answers_408_and_queue_goes_on(self):
        for p in self.panels:
            p.configure({"op_delay": {"login_device": 1.5}})
        first = threading.Thread(target=self.login)
        first.start()
        time.sleep(0.4)
        # The second login gives up while it waits behind the first.
        body = json.dumps({"email": "user@example.com", "password": PASSWORD}).encode()
        with socket.create_connection(("127.0.0.1", self.svc.port)) as s:
            s.sendall(b"POST /api/login HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nX-Lumeta-Client: %s\r\n"
                      b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" %
                      (self.svc.host.encode(), self.svc.host.encode(),
                       os.environ.get("LUMETA_CLIENT_MARKER", "L").encode(), len(body), body))
            time.sleep(0.3)
        time.sleep(0.2)
        third = []
        t3 = threading.Thread(target=lambda: third.append(self.login()[0].status))
        t3.start()
        first.join()
        t3.join()
        self.assertEqual(third, [200])
        statuses = [r["status"] for r in self.svc.records() if r["event"] == "login" and r["method"] == "POST"]
        self.assertIn(408, statuses)
        journal = [e for e in self.panels[0].journal_entries() if e["op"] == "login_device"]
        self.assertEqual(len(journal), 2)
        self.assertLessEqual(journal[0]["end"], journal[1]["start"])

    def test_logout_revokes_in_background(self):
        r, secure_a = self.login()
        _, secure_b = self.login("  USER@example.com")
        plain = self.svc.login_fixture("user@example.com")
        for p in self.panels:
            p.configure({"op_delay": {"revoke_device": 1.0}})
        start = time.time()
        r = self.svc.post("/api/logout", cookie=secure_a)
        self.assertEqual((r.status, r.json()), (200, {"ok": True}))
        self.assertLess(time.time() - start, 0.9)
        self.assertEqual(self.attempts("auth_secure_revoke"), [])
        deadline = time.time() + 10
        while time.time() < deadline and not self.attempts("auth_secure_revoke"):
            time.sleep(0.1)
        self.assertEqual(self.svc.get("/api/session", cookie=secure_b).status, 401)
        self.assertEqual(self.svc.get("/api/session", cookie=plain).status, 200)
        self.assertEqual(self.attempts("auth_secure_revoke"), [("api_endpoint_1", "succeeded", 200)])
        self.assertIn("revoke_device", [e["op"] for e in self.panels[0].journal_entries()])
        creds = os.path.join(self.svc.data_dir, "subscription-v2", "credentials")
        self.assertEqual(os.listdir(creds) if os.path.isdir(creds) else [], [])


if __name__ == "__main__":
    unittest.main()
