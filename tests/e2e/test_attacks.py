"""Attacks on the running service, inside a private network namespace.

Each case states the attack, the refusal expected, and checks what the service did. Attacks that
other modules already prove are not repeated here: cross-origin POSTs and a missing or wrong
client marker (test_service OriginTest), cookie flags at issue and logout (test_service
test_cookies_logout_and_expiry), the login attempt limiter (test_login
test_bodies_media_type_and_attempt_limit, shared with the public account actions in test_xboard),
path traversal in static paths (test_service test_static_files), in upgrade package entries (unit
upgrade_package_test), subscription downloads from literal loopback or private addresses, from
names resolving to private addresses and through redirects (test_subscription), oversized headers
and bodies (test_service test_bad_input_never_crashes), JSON nesting limits and alias expansion
in the node preparation core (unit json_test, prepared_core_test).
"""

import json
import os
import socket
import sys
import threading
import time
import unittest

import world as world_mod

FLIP_PUBLIC = world_mod.SUB_IP
FLIP_PRIVATE = "10.66.0.1"
MARKER = os.environ.get("LUMETA_CLIENT_MARKER", "L")

world = None
private_listener = None


def setUpModule():
    global world, private_listener
    world = world_mod.World(extra_addresses=[FLIP_PRIVATE], extra_hosts={"flip.test": [FLIP_PUBLIC]}).start()
    import https_peer
    private_listener = https_peer.ScriptedServer(host=FLIP_PRIVATE, port=443, tls=world.certs).start()
    private_listener.script("*", {"status": 200, "body": "proxies: []\n"})


def tearDownModule():
    if world:
        private_listener.stop()
        world.stop()


class AttackCase(unittest.TestCase):
    secure = False

    def setUp(self):
        world.set_profiles(world.profile)
        world.panel.subscribe_base = "https://sub.test"
        world.publish(secure=self.secure)
        self.svc = world.service()
        self.addCleanup(self.svc.cleanup)
        self.svc.start()

    def post(self, path, body, cookie=None):
        """A POST as the page sends it, with room for a slow router (a sync runs the core's check)."""
        headers = {"Origin": "http://" + self.svc.host, "X-Lumeta-Client": MARKER}
        if cookie:
            headers["Cookie"] = cookie
        return self.svc.request("POST", path, body=body, headers=headers, timeout=180)

    def login(self, email=world_mod.PLAIN, cookie=None):
        r = self.post("/api/login", {"email": email, "password": world_mod.PASSWORD}, cookie=cookie)
        self.assertEqual(r.status, 200, r.body)
        return r, r.header("Set-Cookie").split(";", 1)[0]

    def sync(self, cookie):
        return self.post("/api/core/sync", {}, cookie=cookie)


class SessionTest(AttackCase):
    def test_cookie_planted_before_login_is_replaced(self):
        planted = "lumeta_session=" + "ab" * 32
        self.assertEqual(self.svc.get("/api/session", cookie=planted).status, 401)
        r, issued = self.login(cookie=planted)
        self.assertNotEqual(issued, planted)
        self.assertRegex(issued, r"^lumeta_session=[0-9a-f]{64}$")
        self.assertEqual(r.header("Set-Cookie"), issued + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict")
        self.assertEqual(self.svc.get("/api/session", cookie=planted).status, 401)
        self.assertEqual(self.svc.get("/api/session", cookie=issued).status, 200)


class DNSChangeTest(AttackCase):
    def test_name_that_turns_private_after_the_check_is_never_reached(self):
        """flip.test answers with a public address, then a private one, over and over, while syncs
        download from it: a download connects only to the address it checked."""
        world.panel.subscribe_base = "https://flip.test"
        _, cookie = self.login()
        with open("/etc/hosts") as f:
            base = f.read()
        stop = threading.Event()

        def flip():
            i = 0
            while not stop.is_set():
                addr = FLIP_PRIVATE if i % 2 else FLIP_PUBLIC
                with open("/etc/hosts", "w") as f:  # in place: the bind mount keeps the file
                    f.write(base.replace("%s flip.test" % FLIP_PUBLIC, "%s flip.test" % addr))
                i += 1
                stop.wait(0.002)

        t = threading.Thread(target=flip)
        t.start()
        outcomes = {}
        try:
            for _ in range(12):
                r = self.sync(cookie)
                outcomes[r.status] = outcomes.get(r.status, 0) + 1
        finally:
            stop.set()
            t.join()
            with open("/etc/hosts", "w") as f:
                f.write(base)
        sys.stderr.write("dns change: sync outcomes %s, public downloads %d, private connections %d\n"
                         % (outcomes, len(world.download.requests("/sub/plain-token")),
                            private_listener.stats()["connections"]))
        self.assertEqual(private_listener.stats()["connections"], 0)
        self.assertEqual(set(outcomes) - {200, 502}, set())


class SlowClientTest(AttackCase):
    def test_slow_headers_and_bodies_are_cut_off_and_do_not_starve_others(self):
        conns = []
        for i in range(60):
            s = socket.create_connection(("127.0.0.1", self.svc.port))
            if i % 2:
                s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")  # headers never end
            else:
                s.sendall(b"POST /api/event HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nX-Lumeta-Client: %s\r\n"
                          b"Content-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"event\":"
                          % (self.svc.host.encode(), self.svc.host.encode(), MARKER.encode()))
            conns.append(s)
        # Others are served while the slow ones hang.
        self.assertEqual(self.svc.get("/api/ui-config").status, 200)
        self.assertEqual(self.svc.post("/api/event", {"event": "page_ready"}).status, 200)
        # A byte now and then does not keep a connection open: the request has a time limit.
        deadline = time.monotonic() + 90
        open_ones = list(conns)
        while open_ones and time.monotonic() < deadline:
            still = []
            for s in open_ones:
                # Closed, or answered with a refusal: cut off. Nothing yet: one more byte.
                try:
                    s.settimeout(0.05)
                    s.recv(4096)
                except socket.timeout:
                    try:
                        s.sendall(b"a")
                        still.append(s)
                    except OSError:
                        pass
                except OSError:
                    pass
            open_ones = still
            time.sleep(1)
        for s in conns:
            s.close()
        self.assertEqual(open_ones, [], "%d slow connections outlived the request time limit" % len(open_ones))
        self.assertIsNone(self.svc.proc.poll())


class OversizeTest(AttackCase):
    def test_oversized_bodies_are_refused_and_the_connection_cut(self):
        head = (b"POST /api/event HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nX-Lumeta-Client: %s\r\n"
                b"Content-Type: application/json\r\n" % (self.svc.host.encode(), self.svc.host.encode(), MARKER.encode()))
        cases = [
            ("declared 10 GB", head + b"Content-Length: 10000000000\r\n\r\n", b"{" * 100000),
            ("20 MB body", head + b"Content-Length: 20000000\r\n\r\n", b"a" * 20000000),
            ("endless chunks", head + b"Transfer-Encoding: chunked\r\n\r\n", (b"10000\r\n" + b"a" * 65536 + b"\r\n") * 300),
            ("two lengths", head + b"Content-Length: 5\r\nContent-Length: 7\r\n\r\n", b"{}"),
            ("length and chunked", head + b"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", b"0\r\n\r\n"),
        ]
        for name, first, rest in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.svc.port)) as s:
                    s.sendall(first)
                    try:
                        s.sendall(rest)
                    except OSError:
                        pass  # the service stopped reading: the refusal is waiting
                    s.settimeout(30)
                    answer = s.recv(200)
                self.assertRegex(answer, rb"^HTTP/1.1 (400|413) ", name)
        self.assertEqual(self.svc.get("/api/ui-config").status, 200)


class HostileInputTest(AttackCase):
    def test_hostile_json_bodies(self):
        cases = [
            ("/api/event", b'{"event": "page_ready", "target": 1' + b"0" * 5000 + b"}", 400),
            ("/api/event", b'{"event": 1e999999}', 400),
            ("/api/event", b'{"event": -0.0e-99999999999}', 400),
            ("/api/event", b"[" * 200000, 400),
            ("/api/event", b'{"a":' * 5000 + b"1" + b"}" * 5000, 400),
            ("/api/login", b'{"email": 1e400, "password": "x"}', 400),
            ("/api/login", b'{"email": "a@b.c", "password": ' + b"[" * 3000 + b"]" * 3000 + b"}", 400),
        ]
        for path, body, status in cases:
            with self.subTest(path=path, body=body[:40]):
                r = self.svc.post(path, body, headers={"Content-Type": "application/json"})
                self.assertEqual(r.status, status, r.body)
        self.assertIsNone(self.svc.proc.poll())

    def test_hostile_yaml_profiles(self):
        """Subscriptions built to exhaust a YAML reader, at the top level and inside the nodes of
        `proxies:`. A sync refuses each with the message of the check that caught it and leaves the
        installed profile alone. The same text put in place of the installed profile (as OpenClash or
        an older version may leave it) is read by the nodes view and by the node preparation core
        without expanding it: each lists what it can or refuses with a message, the service stays up,
        and its peak resident size stays far below what one expansion would take."""
        node = "{name: h%d, type: ss, server: h.example, port: 1, cipher: aes-128-gcm, password: p, %s}"
        laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n" + "".join(
            "a%d: &a%d [*a%d, *a%d, *a%d, *a%d, *a%d, *a%d, *a%d, *a%d, *a%d]\n" % ((i, i) + (i - 1,) * 9)
            for i in range(1, 10))
        # Each node anchors a list of nine aliases of the list of the node before it.
        bomb = "".join("  - %s\n" % (node % (i, "plugin-opts: {v: &b%d [%s]}" % (
            i, ", ".join(["x"] * 9 if i == 0 else ["*b%d" % (i - 1)] * 9)))) for i in range(10))
        deep_seq = "[" * 20000 + "]" * 20000
        deep_map = "{a: " * 5000 + "1" + "}" * 5000

        def in_proxies(entries):
            return world.profile.replace("proxies:\n", "proxies:\n" + entries, 1)

        invalid_yaml = "订阅不是可用的 Clash YAML 配置"
        core_refused = "OpenClash 原装内核配置校验失败，请先在 OpenClash 中安装内核并检查订阅"
        unusable = "订阅配置无法用于节点准备"
        nodes_invalid = "订阅节点格式无效，请重新更新订阅"
        # name, profile, the sync's refusal; then on the installed text: the nodes view's refusal (None:
        # it lists the nodes, the hostile part unread), whether the preparation core refuses it
        cases = [
            ("alias bomb at the top level", world.profile + laughs, core_refused, None, False),
            ("alias bomb inside proxies", in_proxies(bomb), core_refused, None, True),
            ("deep sequence inside a node", in_proxies("  - %s\n" % (node % (0, "plugin-opts: " + deep_seq))),
             invalid_yaml, nodes_invalid, True),
            ("deep mapping inside a node", in_proxies("  - %s\n" % (node % (0, "plugin-opts: " + deep_map))),
             invalid_yaml, nodes_invalid, True),
            ("deep nesting at the top level", world.profile + "deep: " + deep_seq + "\n", invalid_yaml, nodes_invalid,
             True),
        ]
        _, cookie = self.login()
        world.set_profiles(world.profile)
        self.assertEqual(self.sync(cookie).status, 200)
        installed = world.installed_profile()
        with open(installed, "rb") as f:
            good = f.read()

        def put_back():
            with open(installed, "wb") as f:
                f.write(good)

        self.addCleanup(put_back)
        for name, profile, refusal, nodes_refusal, prepared_refuses in cases:
            with self.subTest(name):
                world.set_profiles(profile)
                r = self.sync(cookie)
                self.assertEqual((r.status, r.json().get("error")), (502, refusal), r.body)
                with open(installed, "rb") as f:
                    self.assertEqual(f.read(), good)

                with open(installed, "w") as f:
                    f.write(profile)
                try:
                    nodes = self.svc.get("/api/core/subscription-nodes", cookie=cookie)
                    listing = self.svc.request("GET", "/api/core/proxies", headers={"Cookie": cookie}, timeout=180)
                finally:
                    put_back()
                sys.stderr.write("hostile yaml %s: nodes view %d, preparation core %d %s\n"
                                 % (name, nodes.status, listing.status, listing.body[:80].decode("utf-8", "replace")))
                self.assertEqual((nodes.status, nodes.json().get("error")),
                                 (503, nodes_refusal) if nodes_refusal else (200, None), nodes.body[:200])
                if prepared_refuses:
                    self.assertEqual((listing.status, listing.json().get("error")), (503, unusable), listing.body[:200])
                else:
                    # Left out of the private core's configuration: whatever the private core answers,
                    # it is not a refusal of the profile.
                    self.assertNotEqual(listing.status, 502, listing.body[:200])
                    self.assertNotEqual(listing.json().get("error") if listing.status != 200 else None, unusable)
                self.assertIsNone(self.svc.proc.poll(), name)
        with open("/proc/%d/status" % self.svc.proc.pid) as f:
            peak_kib = int(next(line for line in f if line.startswith("VmHWM:")).split()[1])
        sys.stderr.write("hostile yaml: peak resident size %d KiB\n" % peak_kib)
        # Under AddressSanitizer the shadow memory and the quarantine make the peak meaningless.
        if os.environ.get("LUMETA_SANITIZE") != "1":
            self.assertLess(peak_kib, 256 * 1024)
        self.assertEqual(self.svc.get("/api/ui-config").status, 200)


class SecretsTest(AttackCase):
    secure = True

    def test_secrets_never_in_the_log_or_an_answer(self):
        answers = []

        def keep(r):
            answers.append(b"".join((k + ": " + v + "\n").encode() for k, v in r.headers if k != "Set-Cookie") +
                           r.body)
            return r

        r, plain_cookie = self.login(world_mod.PLAIN)
        keep(r)
        r, secure_cookie = self.login(world_mod.SECURE)
        keep(r)
        wrong = keep(self.svc.post("/api/login", {"email": world_mod.PLAIN, "password": "wrong " + world_mod.PASSWORD}))
        self.assertNotEqual(wrong.status, 200)
        for cookie in (plain_cookie, secure_cookie):
            for path in ("/api/session", "/api/xboard/user", "/api/xboard/notices", "/api/status", "/api/settings",
                         "/api/core/subscription-nodes", "/api/logs/export"):
                keep(self.svc.get(path, cookie=cookie))
            keep(self.sync(cookie))
            keep(self.svc.post("/api/event", {"event": "form_submit", "target": "x"}, cookie=cookie))
        secrets = [world_mod.PASSWORD, "wrong " + world_mod.PASSWORD, "plain-token", "secure-token",
                   "plain-token-auth", "secure-token-auth", plain_cookie.split("=", 1)[1],
                   secure_cookie.split("=", 1)[1]]
        import config_sealer
        secrets += [config_sealer.b64u(world.keys.aes_key)]
        for root, _, names in os.walk(self.svc.data_dir):
            if "device-seed" in names:
                with open(os.path.join(root, "device-seed")) as f:
                    secrets.append(f.read().strip())
        with open(self.svc.audit_log, "rb") as f:
            log = f.read()
        stderr = self.svc.stderr().encode()
        for secret in secrets:
            s = secret.encode()
            self.assertNotIn(s, log, secret)
            self.assertNotIn(s, stderr, secret)
            for a in answers:
                self.assertNotIn(s, a, secret)


if __name__ == "__main__":
    unittest.main()
