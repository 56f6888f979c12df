"""The executable end to end: start-up, request pipeline, static files, events, sessions, export."""

import io
import json
import os
import re
import signal
import socket
import struct
import threading
import time
import unittest
import zipfile

from harness import BIN, MARKER, VERSION, Service, free_port, run_binary

REQUEST_ID = re.compile(r"^[0-9a-f]{32}$")


class StartupTest(unittest.TestCase):
    def setUp(self):
        import tempfile
        self.tmp = tempfile.mkdtemp(prefix="lumeta-start-")

    def args(self, *extra):
        return ["--listen", "127.0.0.1:%d" % free_port(), "--data-dir", os.path.join(self.tmp, "d"),
                "--audit-log", os.path.join(self.tmp, "d/logs/o.jsonl")] + list(extra)

    def test_version_and_flag_errors(self):
        for args in (["-version"], ["--version"], ["-version=true"]):
            code, out, _ = run_binary(args)
            self.assertEqual((code, out), (0, VERSION + "\n"), args)
        for args in (["--nope"], ["--listen"], ["-version=maybe"]):
            code, _, err = run_binary(args)
            self.assertEqual(code, 2, args)
            self.assertIn("-listen", err)  # the flag list follows the parser's message

    def test_fatal_settings(self):
        blocker = os.path.join(self.tmp, "file")
        open(blocker, "w").close()
        cases = [
            (["--luci-origin", "http://user@router"], "luci-origin must be an HTTP(S) origin without credentials"),
            (["--luci-origin", "http://router/cgi-bin"], "luci-origin must be an HTTP(S) origin without credentials"),
            (["--luci-origin", "http://router/?q"], "luci-origin must be an HTTP(S) origin without credentials"),
            (["--luci-origin", "http://router/#f"], "luci-origin must be an HTTP(S) origin without credentials"),
            (["--api-base", "http://panel.example"], "api-base must be an HTTPS origin"),
            (["--api-base", "https://panel.example/api"], "api-base must be an HTTPS origin"),
            (["--data-dir", os.path.join(blocker, "sub")], "data directory unavailable"),
        ]
        for extra, message in cases:
            code, _, err = run_binary(self.args(*extra))
            self.assertEqual(code, 1, extra)
            self.assertIn(message, err, extra)
            self.assertRegex(err, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")

    def test_relative_data_dir_is_created_then_refused(self):
        import subprocess
        p = subprocess.run([BIN, "--data-dir", "rel-data"], cwd=self.tmp, capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"data-dir must be absolute", p.stderr)
        self.assertTrue(os.path.isdir(os.path.join(self.tmp, "rel-data")))
        self.assertEqual(os.stat(os.path.join(self.tmp, "rel-data")).st_mode & 0o777, 0o700)

    def test_listener_failure_and_valid_settings(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            busy = "127.0.0.1:%d" % s.getsockname()[1]
            code, _, err = run_binary(["--listen", busy, "--data-dir", os.path.join(self.tmp, "d")])
            self.assertEqual(code, 1)
            self.assertIn("in use", err)
        # Empty settings and an HTTPS origin with one "/" are valid; the service starts.
        svc = Service(["--api-base", "https://panel.example/", "--luci-origin", ""]).start()
        try:
            # Requests are answered only once the line is written: the answer comes first.
            self.assertEqual(svc.get("/api/ui-config").json(), {"luciOrigin": "", "version": VERSION})
            self.assertIn("listening on " + svc.host, svc.stderr())
        finally:
            self.assertEqual(svc.stop(), 0)
            svc.cleanup()


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service(["--luci-origin", "https://router.lan"]).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def test_headers_and_request_ids_on_every_answer(self):
        seen = set()
        for method, path, status in [("GET", "/", 200), ("GET", "/api/nope", 404), ("GET", "/missing.txt", 404),
                                     ("DELETE", "/", 404), ("HEAD", "/", 200), ("GET", "/api/ui-config", 200)]:
            r = self.svc.request(method, path)
            self.assertEqual(r.status, status, (method, path))
            rid = r.header("X-Request-ID")
            self.assertRegex(rid, REQUEST_ID)
            seen.add(rid)
            self.assertEqual(r.header("X-Frame-Options"), "DENY")
            self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
            self.assertEqual(r.header("Referrer-Policy"), "no-referrer")
            self.assertEqual(r.header("Permissions-Policy"), "camera=(), microphone=(), geolocation=(), payment=()")
            self.assertIn("frame-ancestors 'none'", r.header("Content-Security-Policy"))
            rec = self.svc.record_for(rid)
            self.assertEqual((rec["method"], rec["status"], rec["client_ip"]), (method, status, "127.0.0.1"))
        self.assertEqual(len(seen), 6)
        self.assertEqual(self.svc.get("/api/ui-config").json(), {"luciOrigin": "https://router.lan",
                                                                 "version": VERSION})

    def test_route_table(self):
        cases = [
            ("GET", "/api/login", 404, "接口不存在"),
            ("GET", "/api/ui-config/", 404, "接口不存在"),
            ("DELETE", "/", 404, "页面不存在"),
            ("GET", "/api", 404, "页面不存在"),  # not an API path: a static file that does not exist
            ("PUT", "/api/event", 404, "接口不存在"),
        ]
        for method, path, status, message in cases:
            r = self.svc.request(method, path)
            self.assertEqual((r.status, r.json()), (status, {"error": message}), (method, path))
            self.assertEqual(r.header("Content-Type"), "application/json; charset=utf-8")
            self.assertEqual(self.svc.record_for(r.header("X-Request-ID"))["reason"], message)

    def test_origin_refusals(self):
        host = self.svc.host
        cases = [
            dict(origin=False),
            dict(origin="null"),
            dict(origin="http://%s/" % host),
            dict(origin="http://%s/x" % host),
            dict(origin="https://%s" % host),
            dict(origin="http://127.0.0.1:1"),
            dict(origin="http://localhost:%d" % self.svc.port),
            dict(marker=False),
            dict(marker="X" if MARKER != "X" else "Y"),
        ]
        for case in cases:
            r = self.svc.post("/api/event", {"event": "page_ready"}, **case)
            self.assertEqual((r.status, r.json()), (403, {"error": "请求来源无效"}), case)
            rec = self.svc.record_for(r.header("X-Request-ID"))
            self.assertEqual((rec["status"], rec["reason"], rec["event"]), (403, "请求来源无效", "interaction"))
        self.assertEqual(self.svc.post("/api/event", {"event": "page_ready"}).status, 200)

    def test_interaction_events(self):
        r = self.svc.post("/api/event", {"event": "page_ready", "target": "overview-1.2:x_y"})
        self.assertEqual((r.status, r.json()), (200, {"ok": True}))
        rec = self.svc.record_for(r.header("X-Request-ID"))
        self.assertEqual((rec["event"], rec["target"], rec["method"]), ("page_ready", "overview-1.2:x_y", "POST"))
        bad = [
            ({"event": "page_ready", "target": "two words"}, "未知操作"),
            ({"event": "page_ready", "target": "x" * 81}, "未知操作"),
            ({"event": "not_an_event"}, "未知操作"),
            ({"event": "page_ready", "extra": "1"}, "操作记录格式无效"),
            ({"event": 5}, "操作记录格式无效"),
            ('{"event":"page_ready"} {}', "操作记录格式无效"),
            ('{"event":', "操作记录格式无效"),
            ('{"event":"page_ready","target":"%s"}' % ("a" * 600), "操作记录格式无效"),
        ]
        for body, message in bad:
            r = self.svc.post("/api/event", body)
            self.assertEqual((r.status, r.json()), (400, {"error": message}), body)
        # Exactly 80 bytes of target is fine.
        self.assertEqual(self.svc.post("/api/event", {"event": "nav_open", "target": "t" * 80}).status, 200)

    def test_static_files(self):
        svc = self.svc
        index = svc.get("/")
        self.assertEqual(index.status, 200)
        self.assertEqual(index.header("Cache-Control"), "no-store")
        self.assertTrue(index.header("Content-Type").startswith("text/html"))
        app = svc.get("/app.js")
        self.assertEqual((app.status, app.header("Cache-Control")), (200, "no-cache"))
        self.assertIn(("X-Lumeta-Client", MARKER)[1], app.body.decode())  # the marker is filled in
        self.assertNotIn(b"@LUMETA_CLIENT_MARKER@", app.body)
        rec = svc.record_for(app.header("X-Request-ID"))
        self.assertEqual(rec["event"], "page_asset")
        # Conditional GET.
        lm = app.header("Last-Modified")
        self.assertEqual(svc.get("/app.js", headers={"If-Modified-Since": lm}).status, 304)
        # Ranges.
        size = len(app.body)
        r = svc.get("/app.js", headers={"Range": "bytes=0-9"})
        self.assertEqual((r.status, r.body, r.header("Content-Range")), (206, app.body[:10], "bytes 0-9/%d" % size))
        r = svc.get("/app.js", headers={"Range": "bytes=-5"})
        self.assertEqual((r.status, r.body), (206, app.body[-5:]))
        r = svc.get("/app.js", headers={"Range": "bytes=%d-" % (size + 10)})
        self.assertEqual((r.status, r.header("Content-Range")), (416, "bytes */%d" % size))
        # HEAD: headers, no body.
        h = svc.request("HEAD", "/style.css")
        self.assertEqual((h.status, h.body), (200, b""))
        self.assertTrue(h.header("Content-Type").startswith("text/css"))
        # index.html redirects to the directory.
        r = svc.get("/index.html")
        self.assertEqual((r.status, r.header("Location")), (301, "./"))
        # Refused paths.
        hidden = os.path.join(svc.webroot, ".secret")
        for path in ["/.secret", "/%2e%2e/etc/passwd", "/..%2fetc%2fpasswd", "/missing", "/a/../../etc/passwd",
                     "/app.js/", "/app.js/.", "//"]:
            r = svc.get(path)
            self.assertEqual((r.status, r.json()), (404, {"error": "页面不存在"}), path)
        self.assertFalse(os.path.exists(hidden))
        # A ".." element that stays inside the web root reaches the file responder, which refuses it.
        r = svc.get("/x/../app.js")
        self.assertEqual((r.status, r.body.strip()), (400, b"invalid URL path"))

    def test_directory_is_not_listed(self):
        sub = os.path.join(self.svc.webroot, "sub-dir-for-test")
        os.makedirs(sub, exist_ok=True)
        try:
            r = self.svc.get("/sub-dir-for-test")
            self.assertEqual((r.status, r.json()), (404, {"error": "页面不存在"}))
        finally:
            os.rmdir(sub)

    def test_bad_input_never_crashes(self):
        # Oversized header block.
        r = self.svc.request("GET", "/", headers={"X-Big": "a" * 17000})
        self.assertEqual(r.status, 431)
        # Oversized and broken bodies, hostile paths, raw garbage.
        self.assertEqual(self.svc.post("/api/event", b"{" * 100000).status, 400)
        self.assertEqual(self.svc.post("/api/event", b"\xff\xfe\x00").status, 400)
        self.assertEqual(self.svc.post("/api/event", b'{"event":"page_ready","target":"\\ud800"}').status, 400)
        for path in ["/%00", "/%zz", "/" + "a/" * 2000, "/%C3%A9", "/%ff%fe"]:
            r = self.svc.get(path)
            self.assertIn(r.status, (400, 404), path)
        with socket.create_connection(("127.0.0.1", self.svc.port)) as s:
            s.sendall(b"GET /\xc3\xa9\xff HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            s.settimeout(5)
            self.assertRegex(s.recv(100), rb"^HTTP/1.1 (400|404)")
        with socket.create_connection(("127.0.0.1", self.svc.port)) as s:
            s.sendall(b"\x16\x03\x01garbage\r\n\r\n")
            s.settimeout(5)
            data = s.recv(100)
            self.assertTrue(data == b"" or data.startswith(b"HTTP/1.1 400"), data)
        self.assertEqual(self.svc.get("/api/ui-config").status, 200)
        self.assertIsNone(self.svc.proc.poll())


class HostTest(unittest.TestCase):
    """Only the router's own names and address literals reach the pipeline (no DNS rebinding)."""

    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.root = tempfile.mkdtemp(prefix="lumeta-host-root-")
        os.makedirs(os.path.join(cls.root, "proc/sys/kernel"))
        with open(os.path.join(cls.root, "proc/sys/kernel/hostname"), "w") as f:
            f.write("Gateway-7\n")
        cls.svc = Service(["--allowed-hosts", "router.example,NAS.Home."],
                          env={"LUMETA_TEST_PLATFORM_ROOT": cls.root}).start()

    @classmethod
    def tearDownClass(cls):
        import shutil
        cls.svc.cleanup()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_foreign_names_are_refused_everywhere(self):
        svc, port = self.svc, self.svc.port
        for host in ("rebind.attacker.example:%d" % port, "gateway-7.attacker.example", "[::1"):
            for method, path in (("GET", "/"), ("GET", "/app.js"), ("GET", "/api/ui-config"),
                                 ("GET", "/api/session"), ("HEAD", "/")):
                r = svc.request(method, path, headers={"Host": host})
                self.assertEqual(r.status, 403, (host, path))
                if method == "GET":
                    self.assertEqual(r.json(), {"error": "请求主机无效"}, (host, path))
                rec = svc.record_for(r.header("X-Request-ID"))
                self.assertEqual((rec["method"], rec["status"], rec["reason"]), (method, 403, "请求主机无效"))

    def test_own_names_and_literals_pass(self):
        svc, port = self.svc, self.svc.port
        for host in ("127.0.0.1:%d" % port, "127.0.0.1", "[::1]:%d" % port, "localhost:%d" % port,
                     "LocalHost.", "gateway-7:%d" % port, "GATEWAY-7.lan.:%d" % port, "router.example",
                     "nas.home:%d" % port, "Router.Example.:%d" % port):
            r = svc.request("GET", "/api/ui-config", headers={"Host": host})
            self.assertEqual(r.status, 200, host)
            # POST keeps its origin check, made against the Host that passed.
            r = svc.post("/api/event", {"event": "page_ready"}, origin="http://" + host, headers={"Host": host})
            self.assertEqual(r.status, 200, host)


class SessionTest(unittest.TestCase):
    def setUp(self):
        self.svc = Service().start()

    def tearDown(self):
        self.svc.cleanup()

    def test_owner_and_router_gate(self):
        svc = self.svc
        self.assertEqual(svc.get("/api/session").status, 401)
        self.assertEqual(svc.get("/api/core/status").json(), {"error": "请先登录"})
        owner = svc.login_fixture(" Owner@Example.com ")
        owner_file = os.path.join(svc.data_dir, "owner")
        with open(owner_file) as f:
            self.assertEqual(f.read(), "owner@example.com")
        self.assertEqual(os.stat(owner_file).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(svc.data_dir).st_mode & 0o777, 0o700)
        r = svc.get("/api/session", cookie=owner)
        self.assertEqual(r.json(), {"configured": False, "email": "Owner@Example.com", "routerAccess": True,
                                    "runtime": "OpenClash", "version": VERSION})
        other = svc.login_fixture("other@example.com")
        with open(owner_file) as f:
            self.assertEqual(f.read(), "owner@example.com")
        self.assertFalse(svc.get("/api/session", cookie=other).json()["routerAccess"])
        for path in ["/api/core/status", "/api/settings", "/api/connectivity", "/api/logs/export"]:
            r = svc.get(path, cookie=other)
            self.assertEqual((r.status, r.json()), (403, {"error": "当前账号不是这台路由器的管理账号"}), path)
        # The owner passes the gate.
        self.assertNotIn(svc.get("/api/core/status", cookie=owner).status, (401, 403))
        # The owner file with another letter case and a trailing line feed still matches.
        with open(owner_file, "w") as f:
            f.write("OWNER@example.COM\n")
        self.assertTrue(svc.get("/api/session", cookie=owner).json()["routerAccess"])

    def test_upgrade_gate(self):
        svc = self.svc
        owner = svc.login_fixture("owner@example.com")
        os.makedirs(os.path.join(svc.data_dir, "upgrade"), exist_ok=True)
        job = os.path.join(svc.data_dir, "upgrade", "current.json")
        with open(job, "w") as f:
            json.dump({"id": "x", "phase": "downloading"}, f)
        r = svc.post("/api/core/start", {}, cookie=owner)
        self.assertEqual((r.status, r.json()), (409, {"error": "正在升级，请等待完成后再操作"}))
        self.assertNotEqual(svc.get("/api/core/status", cookie=owner).status, 409)  # GET still passes
        with open(job, "w") as f:
            json.dump({"id": "x", "phase": "rolled_back"}, f)
        r = svc.post("/api/core/nope", {}, cookie=owner)
        self.assertNotEqual(r.json(), {"error": "正在升级，请等待完成后再操作"})

    def test_cookies_logout_and_expiry(self):
        svc = self.svc
        first = svc.login_fixture("a@example.com")
        # A second login from the same browser replaces its session.
        r = svc.post("/__test/session", {"email": "a@example.com"}, cookie=first)
        second = r.header("Set-Cookie").split(";", 1)[0]
        self.assertRegex(second, r"^lumeta_session=[0-9a-f]{64}$")
        self.assertEqual(r.header("Set-Cookie"), second + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict")
        self.assertEqual(svc.get("/api/session", cookie=first).status, 401)
        self.assertEqual(svc.get("/api/session", cookie=second).status, 200)
        # Only the first cookie of that name counts.
        self.assertEqual(svc.get("/api/session", cookie="%s; %s" % (first, second)).status, 401)
        self.assertEqual(svc.get("/api/session", cookie="%s; %s" % (second, first)).status, 200)
        # Logout with and without a session.
        for cookie in (second, None):
            r = svc.post("/api/logout", cookie=cookie)
            self.assertEqual((r.status, r.json()), (200, {"ok": True}))
            self.assertEqual(r.header("Set-Cookie"), "lumeta_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict")
        self.assertEqual(svc.get("/api/session", cookie=second).status, 401)
        # An expired session is refused.
        expired = svc.login_fixture("b@example.com", expires_in=1)
        self.assertEqual(svc.get("/api/session", cookie=expired).status, 200)
        time.sleep(1.2)
        self.assertEqual(svc.get("/api/session", cookie=expired).json(), {"error": "请先登录"})

    def test_session_store_full(self):
        svc = self.svc
        for i in range(128):
            svc.login_fixture("user%d@example.com" % i)
        r = svc.post("/__test/session", {"email": "late@example.com"})
        self.assertEqual((r.status, r.json()), (503, {"error": "会话已满，请稍后重试"}))
        self.assertIsNone(r.header("Retry-After"))


class LogExportTest(unittest.TestCase):
    def setUp(self):
        self.svc = Service().start()
        self.owner = self.svc.login_fixture("owner@example.com")
        self.svc.get("/api/ui-config")  # the first request creates the log

    def tearDown(self):
        self.svc.cleanup()

    def test_export_is_a_zip_of_all_generations(self):
        svc = self.svc
        base = svc.audit_log
        # Older generations written by hand, oldest first in the archive.
        for n in (4, 3, 2, 1):
            with open("%s.%d" % (base, n), "w") as f:
                f.write('{"gen":%d}\n' % n)
        r = svc.get("/api/logs/export", cookie=self.owner)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "application/zip")
        self.assertEqual(int(r.header("Content-Length")), len(r.body))
        self.assertRegex(r.header("Content-Disposition"),
                         r'^attachment; filename="lumeta-operations-\d{8}-\d{6}\.zip"$')
        z = zipfile.ZipFile(io.BytesIO(r.body))
        self.assertEqual(z.namelist(), ["operations.jsonl"])
        info = z.getinfo("operations.jsonl")
        self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
        # Zero DOS date and time in the local header.
        self.assertEqual(struct.unpack("<HH", r.body[10:14]), (0, 0))
        lines = z.read("operations.jsonl").decode().splitlines()
        self.assertEqual(lines[:4], ['{"gen":4}', '{"gen":3}', '{"gen":2}', '{"gen":1}'])
        last = json.loads(lines[-1])
        self.assertEqual((last["event"], last["target"], last["status"]), ("logs_export_snapshot", "all_retained", 200))
        self.assertEqual(last["request_id"], r.header("X-Request-ID"))
        rec = svc.record_for(r.header("X-Request-ID"))
        self.assertEqual((rec["event"], rec["target"]), ("logs_export", "all_retained"))
        # A generation replaced by a directory makes the export fail.
        os.remove(base + ".2")
        os.mkdir(base + ".2")
        r = svc.get("/api/logs/export", cookie=self.owner)
        self.assertEqual((r.status, r.json()), (500, {"error": "日志导出失败，请稍后重试"}))

    def test_one_export_at_a_time(self):
        svc = self.svc
        # Large generations make each export take long enough to overlap.
        line = json.dumps({"event": "x", "reason": "y" * 900}) + "\n"
        for n in (1, 2, 3, 4):
            with open("%s.%d" % (svc.audit_log, n), "w") as f:
                f.write(line * 2200)
        statuses = []
        for attempt in range(10):
            results = []
            threads = [threading.Thread(target=lambda: results.append(
                svc.get("/api/logs/export", cookie=self.owner))) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            statuses = sorted(r.status for r in results)
            for r in results:
                if r.status == 429:
                    self.assertEqual(r.json(), {"error": "正在导出日志，请稍后重试"})
            if 429 in statuses:
                break
        self.assertIn(200, statuses)
        self.assertIn(429, statuses)
        self.assertTrue(set(statuses) <= {200, 429})

    def test_files_and_modes(self):
        self.assertEqual(os.stat(self.svc.audit_log).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(self.svc.audit_log)).st_mode & 0o777, 0o700)


class DrainTest(unittest.TestCase):
    def test_sigterm_lets_a_long_request_finish(self):
        svc = Service().start()
        try:
            result = {}

            def slow():
                result["r"] = svc.get("/__test/sleep?ms=1500")

            t = threading.Thread(target=slow)
            t.start()
            time.sleep(0.3)
            svc.proc.send_signal(signal.SIGTERM)
            time.sleep(0.2)
            svc.proc.send_signal(signal.SIGTERM)  # a second signal is absorbed
            time.sleep(0.2)
            # New connections are refused while draining.
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", svc.port), timeout=1).close()
            t.join(10)
            self.assertEqual(result["r"].status, 200)
            self.assertEqual(result["r"].json(), "slept")
            self.assertEqual(svc.proc.wait(10), 0)
        finally:
            svc.cleanup()

    def test_request_context_ends_when_client_leaves(self):
        svc = Service().start()
        try:
            with socket.create_connection(("127.0.0.1", svc.port)) as s:
                s.sendall(b"GET /__test/sleep?ms=20000 HTTP/1.1\r\nHost: x\r\n\r\n")
                time.sleep(0.3)
            deadline = time.time() + 5
            found = None
            while time.time() < deadline and not found:
                found = [r for r in svc.records() if r.get("status") == 499]
                time.sleep(0.05)
            self.assertTrue(found, "handler did not see the client leave")
        finally:
            svc.cleanup()


if __name__ == "__main__":
    unittest.main()
