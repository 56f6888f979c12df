"""Self-test of the router stand-ins (uci, ubus, OpenClash's init script, the Clash core).

Run from the repository root: python3 -m unittest tests/peers/router_test.py
"""

import base64
import http.client
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "router"))

import common  # noqa: E402
import make_root  # noqa: E402

CLEAN_ENV = {k: v for k, v in os.environ.items()
             if k not in ("LUMETA_PLATFORM_ROOT", "ROUTER_CONTROL", "ROUTER_KNOBS", "UCI_STATE",
                          "UCI_FAIL", "UBUS_FAIL", "ROUTER_CORE_ROLE")}


def wait_for(predicate, what, timeout=20.0):
    """Polls PREDICATE until it returns a true value; fails the test when it never does."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


def q(name):
    return urllib.parse.quote(name, safe="")


class RootCase(unittest.TestCase):
    """A fresh platform root per test class, with helpers to run the stand-ins in it."""

    root_options = {}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="router-standin-")
        cls.info = make_root.make_root(os.path.join(cls.tmp, "root"), **cls.root_options)
        cls.root = cls.info["root"]
        cls.env = dict(CLEAN_ENV, PATH=cls.info["path_entry"] + os.pathsep + os.environ.get("PATH", ""))

    @classmethod
    def tearDownClass(cls):
        subprocess.run([cls.info["init_script"], "stop"], env=cls.env, capture_output=True)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def tearDown(self):
        common.atomic_write(self.info["control"], "{}\n")

    def run_cmd(self, *argv, env=None, check=False):
        res = subprocess.run(list(argv), env=dict(self.env, **(env or {})), capture_output=True, text=True,
                             timeout=60)
        if check and res.returncode != 0:
            self.fail("%s failed (%d): %s" % (argv, res.returncode, res.stderr))
        return res

    def uci(self, *args, env=None, check=False):
        return self.run_cmd("uci", *args, env=env, check=check)

    def ubus_json(self, *args):
        res = self.run_cmd("ubus", "call", *args, check=True)
        return json.loads(res.stdout)

    def knobs(self, **knobs):
        common.atomic_write(self.info["control"], json.dumps(knobs))

    def committed(self, key):
        return common.committed_get(self.root, key)


class UciTest(RootCase):
    def test_get_set_commit_delete_with_anonymous_section(self):
        res = self.uci("get", "openclash.config.cn_port")
        self.assertEqual((res.returncode, res.stdout), (0, "%d\n" % self.info["cn_port"]))

        res = self.uci("set", "openclash.@overwrite[0].proxy_mode=global")
        self.assertEqual((res.returncode, res.stderr), (1, "uci: Entry not found\n"))

        name = self.uci("add", "openclash", "overwrite", check=True).stdout.strip()
        self.assertRegex(name, r"^cfg[0-9a-f]{6}$")
        self.uci("set", "openclash.@overwrite[0].proxy_mode=global", check=True)
        # Staged values are visible to `uci get` (as with real uci), but not yet committed.
        self.assertEqual(self.uci("-q", "get", "openclash.@overwrite[0].proxy_mode").stdout, "global\n")
        self.assertEqual(self.uci("-q", "get", "openclash.@overwrite[0]").stdout, "overwrite\n")
        self.assertIsNone(self.committed("openclash.@overwrite[0].proxy_mode"))
        self.assertIn("openclash.%s.proxy_mode='global'" % name, self.uci("changes", "openclash").stdout)

        self.uci("commit", "openclash", check=True)
        self.assertEqual(self.committed("openclash.@overwrite[0].proxy_mode"), "global")
        self.assertEqual(self.committed("openclash.%s.proxy_mode" % name), "global")
        self.assertEqual(self.uci("changes").stdout, "")
        self.assertIn("openclash.@overwrite[0]=overwrite", self.uci("show", "openclash").stdout.splitlines())

        self.uci("-q", "delete", "openclash.@overwrite[0].proxy_mode", check=True)
        self.uci("commit", "openclash", check=True)
        res = self.uci("get", "openclash.@overwrite[0].proxy_mode")
        self.assertEqual((res.returncode, res.stdout, res.stderr), (1, "", "uci: Entry not found\n"))
        res = self.uci("-q", "get", "openclash.@overwrite[0].proxy_mode")
        self.assertEqual((res.returncode, res.stdout, res.stderr), (1, "", ""))
        res = self.uci("-q", "delete", "openclash.@overwrite[0].proxy_mode")
        self.assertEqual(res.returncode, 1)

        # A value with spaces, quotes and "=" survives; revert drops staged changes.
        self.uci("set", "openclash.config.config_path=/a b/it's=x.yaml", check=True)
        self.assertEqual(self.uci("get", "openclash.config.config_path").stdout, "/a b/it's=x.yaml\n")
        self.uci("revert", "openclash", check=True)
        self.assertEqual(self.uci("get", "openclash.config.config_path").stdout, self.info["profile"] + "\n")

        self.uci("-q", "delete", "openclash.@overwrite[0]", check=True)
        self.uci("commit", check=True)
        self.assertEqual(self.uci("-q", "get", "openclash.@overwrite[0]").returncode, 1)

    def test_bad_arguments(self):
        cases = [
            (("get", "openclash"), "uci: Entry not found\n"),
            (("get", "nosuch.config.x"), "uci: Entry not found\n"),
            (("get", "openclash.config.a.b"), "uci: Invalid argument\n"),
            (("get", "openclash..x"), "uci: Invalid argument\n"),
            (("set", "openclash.nosection.x=1"), "uci: Invalid argument\n"),
            (("set", "nosuch.config.x=1"), "uci: Entry not found\n"),
        ]
        for argv, stderr in cases:
            with self.subTest(argv=argv):
                res = self.uci(*argv)
                self.assertEqual((res.returncode, res.stderr), (1, stderr))
        for argv in (("set", "openclash.config.enable"), ("frobnicate",), (), ("get",), ("-c",)):
            with self.subTest(argv=argv):
                res = self.uci(*argv)
                self.assertEqual(res.returncode, 1)
                self.assertIn("Usage: uci", res.stderr)

    def test_fault_injection(self):
        self.uci("set", "openclash.config.proxy_mode=global", check=True)
        res = self.uci("commit", "openclash", env={"UCI_FAIL": "commit"})
        self.assertEqual((res.returncode, res.stderr), (1, "uci: I/O error\n"))
        self.assertEqual(self.committed("openclash.config.proxy_mode"), "rule")
        self.uci("commit", "openclash", check=True)
        self.assertEqual(self.committed("openclash.config.proxy_mode"), "global")

        # A counted rule from the control file fails only its first match; other keys pass.
        self.knobs(uci_fail=["set:openclash.config.config_path*1", "get:network.*"])
        self.assertEqual(self.uci("set", "openclash.config.config_path=/x").returncode, 1)
        self.uci("set", "openclash.config.proxy_mode=rule", check=True)
        self.uci("set", "openclash.config.config_path=/x", check=True)
        self.assertEqual(self.uci("-q", "get", "network.lan.ipaddr").returncode, 1)
        self.uci("revert", "openclash", check=True)

    def test_concurrent_writers_lose_nothing(self):
        procs = [subprocess.Popen(["uci", "set", "openclash.config.opt%d=%d" % (i, i)], env=self.env)
                 for i in range(12)]
        self.assertEqual([p.wait(60) for p in procs], [0] * 12)
        self.uci("commit", "openclash", check=True)
        for i in range(12):
            self.assertEqual(self.committed("openclash.config.opt%d" % i), str(i))


class UbusTest(RootCase):
    def test_lan_status(self):
        self.assertEqual(self.ubus_json("network.interface.lan", "status")["ipv4-address"],
                         [{"address": "127.0.0.1", "mask": 24}])
        self.uci("set", "network.lan.ipaddr=192.168.1.1/23", check=True)
        # Uncommitted: netifd still reports the committed address.
        self.assertEqual(self.ubus_json("network.interface.lan", "status")["ipv4-address"][0]["address"],
                         "127.0.0.1")
        self.uci("commit", "network", check=True)
        self.assertEqual(self.ubus_json("network.interface.lan", "status")["ipv4-address"],
                         [{"address": "192.168.1.1", "mask": 23}])
        self.knobs(lan_ipv4=[])
        self.assertEqual(self.ubus_json("network.interface.lan", "status")["ipv4-address"], [])
        self.knobs(lan_ipv4=["10.9.8.7/16"])
        self.assertEqual(self.ubus_json("network.interface.lan", "status")["ipv4-address"],
                         [{"address": "10.9.8.7", "mask": 16}])
        self.uci("set", "network.lan.ipaddr=127.0.0.1", check=True)
        self.uci("commit", "network", check=True)

    def test_failures_and_errors(self):
        cases = [
            ({"ubus_fail": "lan"}, ("network.interface.lan", "status"), 7),
            ({"ubus_fail": ["all"]}, ("service", "list"), 7),
            ({}, ("service", "list", "{not json"), 2),
            ({}, ("network.interface.wan", "status"), 4),
            ({}, ("service", "delete"), 4),
        ]
        for knobs, argv, code in cases:
            with self.subTest(argv=argv, knobs=knobs):
                self.knobs(**knobs)
                res = self.run_cmd("ubus", "call", *argv)
                self.assertEqual(res.returncode, code)
                self.assertEqual(res.stdout, "")
        self.knobs(ubus_garbage=["service"])
        res = self.run_cmd("ubus", "call", "service", "list")
        self.assertEqual(res.returncode, 0)
        self.assertRaises(ValueError, json.loads, res.stdout)
        res = self.run_cmd("ubus", "call", "service")
        self.assertEqual(res.returncode, 1)
        self.assertIn("Usage: ubus", res.stderr)


class ControllerClient:
    def __init__(self, port, secret, host="127.0.0.1"):
        self.host, self.port, self.secret = host, port, secret

    def request(self, method, path, body=None, secret=None, raw=False):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=30)
        headers = {"Content-Type": "application/json"}
        token = self.secret if secret is None else secret
        if token:
            headers["Authorization"] = "Bearer " + token
        data = None if body is None else json.dumps(body).encode()
        conn.request(method, path, body=data, headers=headers)
        resp = conn.getresponse()
        payload = resp.read()
        conn.close()
        if raw:
            return resp.status, payload, resp
        return resp.status, (json.loads(payload) if payload.strip() else None)

    def first_line(self, path):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=30)
        conn.request("GET", path, headers={"Authorization": "Bearer " + self.secret})
        resp = conn.getresponse()
        line = resp.readline()
        conn.close()
        return resp.status, json.loads(line)

    def up(self):
        try:
            return self.request("GET", "/version")[0] == 200
        except OSError:
            return False


class InitScriptTest(RootCase):
    def client(self):
        return ControllerClient(self.info["cn_port"], self.info["secret"])

    def service(self):
        return self.ubus_json("service", "list", '{"name":"openclash"}')

    def running(self):
        inst = self.service().get("openclash", {}).get("instances", {}).get("openclash")
        return bool(inst and inst["running"])

    def set_committed(self, **options):
        for k, v in options.items():
            self.uci("set", "%s=%s" % (k.replace("__", "."), v), check=True)
        self.uci("commit", check=True)

    def test_start_conditions(self):
        init = self.info["init_script"]
        # Disabled, enabled only in staged changes, and a missing profile: exit 0, nothing runs.
        self.set_committed(openclash__config__enable="0")
        self.assertEqual(self.run_cmd(init, "start").returncode, 0)
        self.assertEqual(self.service(), {})
        self.uci("set", "openclash.config.enable=1", check=True)
        self.assertEqual(self.run_cmd(init, "start").returncode, 0)
        self.assertEqual(self.service(), {})
        self.uci("commit", "openclash", check=True)
        self.set_committed(openclash__config__config_path=self.info["profile"] + ".missing")
        self.assertEqual(self.run_cmd(init, "start").returncode, 0)
        self.assertEqual(self.service(), {})
        with open(self.info["log"]) as f:
            log = f.read()
        self.assertIn("disabled", log)
        self.assertIn("not found", log)
        self.set_committed(openclash__config__config_path=self.info["profile"],
                           openclash__config__enable="0")
        self.knobs(init_fail=["start"])
        res = self.run_cmd(init, "start")
        self.assertEqual(res.returncode, 1)
        self.assertTrue(res.stderr)
        res = self.run_cmd(init, "bogus")
        self.assertEqual(res.returncode, 1)
        self.assertIn("Syntax:", res.stderr)

    def test_start_restart_stop(self):
        init = self.info["init_script"]
        self.uci("add", "openclash", "overwrite", check=True)
        self.set_committed(openclash__config__enable="1", openclash__config__proxy_mode="direct")
        self.set_committed(**{"openclash__@overwrite[0]__proxy_mode": "global"})
        self.assertEqual(self.run_cmd(init, "start").returncode, 0)
        inst = self.service()["openclash"]["instances"]["openclash"]
        self.assertTrue(inst["running"])
        self.assertIn("/etc/openclash/clash", " ".join(inst["command"]))
        client = self.client()
        wait_for(client.up, "the controller")
        self.assertEqual(client.request("GET", "/version", secret="wrong")[0], 401)
        status, conf = client.request("GET", "/configs")
        self.assertEqual((conf["mixed-port"], conf["mode"]), (self.info["mixed_port"], "global"))
        first_pid = inst["pid"]

        self.assertEqual(self.run_cmd(init, "restart").returncode, 0)
        inst = self.service()["openclash"]["instances"]["openclash"]
        self.assertNotEqual(inst["pid"], first_pid)
        self.assertFalse(common.process_alive(first_pid))
        wait_for(client.up, "the restarted controller")

        self.assertEqual(self.run_cmd(init, "stop").returncode, 0)
        self.assertEqual(self.service(), {})
        self.assertFalse(common.process_alive(inst["pid"]))
        self.assertEqual(self.run_cmd(init, "status").returncode, 3)
        self.uci("-q", "delete", "openclash.@overwrite[0]", check=True)
        self.uci("commit", check=True)

    def test_slow_stop_and_core_exit(self):
        init = self.info["init_script"]
        self.set_committed(openclash__config__enable="1")
        self.run_cmd(init, "start", check=True)
        pid = self.service()["openclash"]["instances"]["openclash"]["pid"]
        wait_for(self.client().up, "the controller")
        # A core that lingers after SIGTERM stays visible to procd while the stop returns at once.
        self.knobs(stop_nowait=True, openclash_core={"term_delay_ms": 60000})
        self.run_cmd(init, "stop", check=True)
        self.assertTrue(self.running())
        self.knobs()
        self.run_cmd(init, "stop", check=True)
        self.assertFalse(common.process_alive(pid))

        # A core that dies during start-up shows as a stopped instance.
        self.knobs(openclash_core={"exit_after_ms": 200})
        self.run_cmd(init, "start", check=True)
        wait_for(lambda: not self.running(), "the core's exit")
        inst = self.service()["openclash"]["instances"]["openclash"]
        self.assertFalse(inst["running"])
        self.run_cmd(init, "stop", check=True)


PROFILE = {
    "mixed-port": 0,
    "external-controller": "127.0.0.1:0",
    "authentication": ["alice:s3cret", "broken-entry"],
    "proxies": [
        {"name": "n1", "type": "ss", "server": "a.example", "port": 1, "cipher": "aes-128-gcm", "password": "p"},
        {"name": "n2", "type": "trojan", "server": "b.example", "port": "443", "password": "p"},
        {"name": "n3", "type": "vmess", "server": "c.example", "port": 443, "uuid": "u"},
        {"name": "a/b 节点", "type": "ss", "server": "d.example", "port": 2, "cipher": "x", "password": "p"},
    ],
    "proxy-providers": {"inline1": {"type": "inline", "payload": [
        {"name": "p1", "type": "ss", "server": "e.example", "port": 3, "cipher": "x", "password": "p"}]}},
    "proxy-groups": [
        {"name": "Proxy", "type": "select", "proxies": ["Auto", "n1", "n2", "a/b 节点", "DIRECT"], "use": ["inline1"]},
        {"name": "Auto", "type": "url-test", "proxies": ["n1", "n2", "n3"]},
    ],
    "rules": ["DOMAIN-SUFFIX,example.com,Proxy", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "MATCH,Auto"],
}


class CoreTest(RootCase):
    """The core as the service runs it: -d DIR -f DIR/config.yaml, on a profile of our own."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        ports = make_root.free_ports(2)
        cls.mixed = ports[1]
        profile = dict(PROFILE, **{"external-controller": "127.0.0.1:%d" % ports[0], "secret": "tok",
                                   "mixed-port": cls.mixed})
        cls.home = os.path.join(cls.tmp, "home")
        os.makedirs(cls.home)
        with open(os.path.join(cls.home, "config.yaml"), "w") as f:
            f.write(make_root.json_to_yaml(profile))
        cls.proc = subprocess.Popen([cls.info["core_paths"][0], "-d", cls.home, "-f",
                                     os.path.join(cls.home, "config.yaml")], env=cls.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.api = ControllerClient(ports[0], "tok")
        wait_for(cls.api.up, "the core")

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait()
        super().tearDownClass()

    def test_secret(self):
        for secret, status in (("", 401), ("tok2", 401), ("tok", 200)):
            with self.subTest(secret=secret):
                self.assertEqual(self.api.request("GET", "/version", secret=secret)[0], status)

    def test_proxies_and_selection(self):
        status, body = self.api.request("GET", "/proxies")
        proxies = body["proxies"]
        self.assertEqual(status, 200)
        self.assertEqual(proxies["Proxy"]["type"], "Selector")
        self.assertEqual(proxies["Proxy"]["all"], ["Auto", "n1", "n2", "a/b 节点", "DIRECT", "p1"])
        self.assertEqual(proxies["Proxy"]["now"], "Auto")
        self.assertEqual(proxies["Auto"]["type"], "URLTest")
        self.assertEqual((proxies["n2"]["type"], proxies["p1"]["type"]), ("Trojan", "Shadowsocks"))
        self.assertEqual(proxies["GLOBAL"]["type"], "Selector")
        self.assertIn("DIRECT", proxies)
        self.assertEqual(self.api.request("GET", "/proxies/" + q("a/b 节点"))[1]["type"], "Shadowsocks")

        cases = [
            ("Proxy", "a/b 节点", 204, None),
            ("Proxy", "p1", 204, None),
            ("Auto", "n1", 400, "Must be a Selector"),
            ("Proxy", "n3", 400, "Selector update error: proxy not exist"),
            ("Nope", "n1", 404, "Resource not found"),
        ]
        for group, node, status, message in cases:
            with self.subTest(group=group, node=node):
                got = self.api.request("PUT", "/proxies/" + q(group), {"name": node})
                self.assertEqual(got, (status, None if message is None else {"message": message}))
        self.assertEqual(self.api.request("GET", "/proxies/Proxy")[1]["now"], "p1")
        self.assertEqual(self.api.request("PUT", "/proxies/Proxy", ["n1"])[0], 400)

    def test_delay_outcomes(self):
        self.knobs(core={"delays": {"n1": 120, "n2": 0, "n3": "timeout", "p1": "error"}})
        url = "&url=" + q("https://check.example/generate_204")
        cases = [
            ("n1", 200, {"delay": 120}),
            ("n2", 200, {"delay": 0}),
            ("n3", 504, {"message": "Timeout"}),
            ("p1", 503, {"message": "An error occurred in the delay test"}),
            ("missing", 404, {"message": "Resource not found"}),
        ]
        for name, status, body in cases:
            with self.subTest(name=name):
                self.assertEqual(self.api.request("GET", "/proxies/%s/delay?timeout=10000%s" % (q(name), url)),
                                 (status, body))
        self.assertEqual(self.api.request("GET", "/proxies/n1")[1]["history"][-1]["delay"], 120)
        # Auto picks the fastest node that has been measured.
        self.assertEqual(self.api.request("GET", "/proxies/Auto")[1]["now"], "n1")
        for query in ("?timeout=10000", "?url=x", "?timeout=abc&url=x", "?timeout=0&url=x"):
            with self.subTest(query=query):
                self.assertEqual(self.api.request("GET", "/proxies/n1/delay" + query)[0], 400)

    def test_connections(self):
        status, body = self.api.request("GET", "/connections")
        ids = [c["id"] for c in body["connections"]]
        self.assertEqual(len(ids), 2)
        self.assertEqual(self.api.request("DELETE", "/connections/" + ids[0]), (204, None))
        self.assertEqual([c["id"] for c in self.api.request("GET", "/connections")[1]["connections"]], ids[1:])
        self.assertEqual(self.api.request("DELETE", "/connections"), (204, None))
        body = self.api.request("GET", "/connections")[1]
        self.assertEqual(body["connections"], [])
        self.assertGreater(body["downloadTotal"], 0)

    def test_streams(self):
        status, first = self.api.first_line("/traffic")
        self.assertEqual(status, 200)
        self.assertEqual(set(first), {"up", "down"})
        status, first = self.api.first_line("/logs?level=info")
        self.assertEqual((status, first["type"]), (200, "info"))

    def test_providers_rules_configs(self):
        providers = self.api.request("GET", "/providers/proxies")[1]["providers"]
        self.assertEqual(providers["inline1"]["vehicleType"], "Inline")
        self.assertEqual([p["name"] for p in providers["inline1"]["proxies"]], ["p1"])
        self.assertEqual(self.api.request("PUT", "/providers/proxies/inline1")[0], 204)
        self.assertEqual(self.api.request("PUT", "/providers/proxies/nope")[0], 404)
        rules = self.api.request("GET", "/rules")[1]["rules"]
        self.assertEqual([(r["type"], r["payload"], r["proxy"]) for r in rules],
                         [("DomainSuffix", "example.com", "Proxy"), ("IPCIDR", "10.0.0.0/8", "DIRECT"),
                          ("Match", "", "Auto")])
        conf = self.api.request("GET", "/configs")[1]
        self.assertEqual((conf["authentication"], conf["mode"], conf["mixed-port"]),
                         (["alice:s3cret", "broken-entry"], "rule", self.mixed))
        self.assertEqual(self.api.request("PATCH", "/configs", {"mode": "global"}), (204, None))
        self.assertEqual(self.api.request("GET", "/configs")[1]["mode"], "global")
        self.assertEqual(self.api.request("PATCH", "/configs", {"mode": "sideways"})[0], 400)
        self.assertEqual(self.api.request("PATCH", "/configs", {"mode": "rule"}), (204, None))

    def test_fault_knobs(self):
        self.knobs(core={"status": {"PATCH /configs": 500, "GET /version": 302, "/proxies/*": 503},
                         "oversize": {"GET /rules": 4194305, "GET /providers/proxies": 3},
                         "bodies": {"DELETE /connections": "not json"}})
        self.assertEqual(self.api.request("PATCH", "/configs", {"mode": "global"})[0], 500)
        status, _, resp = self.api.request("GET", "/version", raw=True)
        self.assertEqual((status, resp.getheader("Location")), (302, "/"))
        self.assertEqual(self.api.request("GET", "/proxies/n1")[0], 503)
        self.assertEqual(self.api.request("GET", "/proxies")[0], 200)
        status, payload, _ = self.api.request("GET", "/rules", raw=True)
        self.assertEqual((status, len(payload)), (200, 4194305))
        self.assertEqual(json.loads(payload)["pad"][:3], "xxx")
        self.assertEqual(self.api.request("GET", "/providers/proxies", raw=True)[1], b"   ")
        self.assertEqual(self.api.request("DELETE", "/connections", raw=True)[1], b"not json")
        # The refused PATCH changed nothing.
        self.assertEqual(self.api.request("GET", "/configs")[1]["mode"], "rule")

    def proxy_get(self, url, credentials=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.mixed, timeout=30)
        headers = {}
        if credentials:
            headers["Proxy-Authorization"] = "Basic " + base64.b64encode(credentials.encode()).decode()
        conn.request("GET", url, headers=headers)
        resp = conn.getresponse()
        resp.read()
        conn.close()
        return resp.status, resp.getheader("Location")

    def proxy_https(self, host, path, credentials="alice:s3cret"):
        ctx = ssl.create_default_context(cafile=self.info["ca_cert"])
        conn = http.client.HTTPSConnection("127.0.0.1", self.mixed, timeout=30, context=ctx)
        headers = {"Proxy-Authorization": "Basic " + base64.b64encode(credentials.encode()).decode()}
        conn.set_tunnel(host, 443, headers=headers)
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            resp.read()
            return resp.status, resp.getheader("Location")
        finally:
            conn.close()

    def test_proxy_answers(self):
        self.knobs(core={"sites": {"moved.example": {"status": 301, "location": "https://moved.example/x"},
                                   "broken.example": 500, "*.refused.example": "refuse"}})
        cases = [
            ("http://check.example/generate_204", None, (407, None)),
            ("http://check.example/generate_204", "alice:wrong", (407, None)),
            ("http://check.example/generate_204", "broken-entry", (407, None)),
            ("http://check.example/generate_204", "alice:s3cret", (204, None)),
            ("http://check.example/", "alice:s3cret", (200, None)),
            ("http://moved.example/", "alice:s3cret", (301, "https://moved.example/x")),
            ("http://broken.example/", "alice:s3cret", (500, None)),
        ]
        for url, creds, expected in cases:
            with self.subTest(url=url, creds=creds):
                self.assertEqual(self.proxy_get(url, creds), expected)
        self.assertEqual(self.proxy_https("www.youtube.example", "/generate_204"), (204, None))
        self.assertEqual(self.proxy_https("moved.example", "/"), (301, "https://moved.example/x"))
        self.assertEqual(self.proxy_https("broken.example", "/"), (500, None))
        with self.assertRaisesRegex(OSError, "502"):
            self.proxy_https("a.refused.example", "/")
        with self.assertRaisesRegex(OSError, "407"):
            self.proxy_https("www.youtube.example", "/", credentials="alice:nope")


class CheckTest(RootCase):
    def check(self, profile, **knobs):
        path = os.path.join(self.tmp, "check.yaml")
        with open(path, "w") as f:
            f.write(profile if isinstance(profile, str) else make_root.json_to_yaml(profile))
        self.knobs(**knobs)
        return self.run_cmd(self.info["core_paths"][0], "-t", "-d", os.path.join(self.root, "etc/openclash"),
                            "-f", path)

    def test_check(self):
        sample = make_root.sample_profile()

        def variant(**changes):
            return dict(json.loads(json.dumps(sample)), **changes)

        bad_groups = [{"name": "G", "type": "select", "proxies": ["missing"]}]
        loop = [{"name": "A", "type": "select", "proxies": ["B"]}, {"name": "B", "type": "select", "proxies": ["A"]}]
        dup = sample["proxies"] + [dict(sample["proxies"][0])]
        cases = [
            ("sample", sample, {}, 0),
            ("providers only", {"proxy-providers": {"p": {"type": "http", "url": "https://x.example/p"}}}, {}, 0),
            ("list document", "- a\n- b\n", {}, 1),
            ("not YAML", "proxies: [\n", {}, 1),
            ("empty file", "", {}, 1),
            ("proxies not a list", variant(proxies={"a": 1}), {}, 1),
            ("unknown type", variant(proxies=[{"name": "x", "type": "carrier-pigeon", "server": "s", "port": 1}]), {}, 1),
            ("missing port", variant(proxies=[{"name": "x", "type": "ss", "server": "s"}]), {}, 1),
            ("duplicate name", variant(proxies=dup), {}, 1),
            ("missing group member", variant(**{"proxy-groups": bad_groups, "rules": []}), {}, 1),
            ("group loop", variant(**{"proxy-groups": loop, "rules": []}), {}, 1),
            ("rule target missing", variant(rules=["MATCH,Nowhere"]), {}, 1),
            ("forced failure", sample, {"core": {"check_fail": "no core"}}, 1),
        ]
        for label, profile, knobs, code in cases:
            with self.subTest(label):
                res = self.check(profile, **knobs)
                self.assertEqual(res.returncode, code, res.stdout)
                self.assertIn("test is successful" if code == 0 else "test failed", res.stdout)

    def test_large_profile_loads(self):
        nodes = [{"name": "node-%04d" % i, "type": "ss", "server": "10.0.%d.%d" % (i // 250, i % 250),
                  "port": 8000 + i % 1000, "cipher": "aes-128-gcm", "password": "pw"} for i in range(5000)]
        groups = [{"name": "group-%02d" % g, "type": "select" if g % 2 else "url-test",
                   "proxies": [n["name"] for n in nodes[g * 100:(g + 1) * 100]]} for g in range(50)]
        port = make_root.free_ports(1)[0]
        profile = {"external-controller": "127.0.0.1:%d" % port, "proxies": nodes, "proxy-groups": groups}
        self.assertEqual(self.check(profile).returncode, 0)
        home = os.path.join(self.tmp, "big")
        os.makedirs(home, exist_ok=True)
        with open(os.path.join(home, "config.yaml"), "w") as f:
            f.write(make_root.json_to_yaml(profile))
        proc = subprocess.Popen([self.info["core_paths"][0], "-d", home, "-f", os.path.join(home, "config.yaml")],
                                env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            api = ControllerClient(port, "")
            wait_for(api.up, "the core with 5,000 nodes")
            proxies = api.request("GET", "/proxies")[1]["proxies"]
            self.assertEqual(len(proxies), 5000 + 50 + 6)
            self.assertEqual(proxies["group-01"]["all"][0], "node-0100")
            self.assertEqual(api.request("PUT", "/proxies/group-01", {"name": "node-0199"})[0], 204)
        finally:
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(30), 0)

    def test_core_refuses_to_serve(self):
        core = self.info["core_paths"][0]
        cases = [
            ("exit during start-up", {"external-controller": "127.0.0.1:0"}, {"core": {"exit_after_ms": 100}}),
            ("bad profile", {"proxies": "nope"}, {}),
            ("non-loopback controller", {"external-controller": "192.0.2.1:9090"}, {}),
        ]
        for label, profile, knobs in cases:
            with self.subTest(label):
                home = os.path.join(self.tmp, "serve-" + label.replace(" ", "-"))
                os.makedirs(home, exist_ok=True)
                with open(os.path.join(home, "config.yaml"), "w") as f:
                    f.write(make_root.json_to_yaml(profile))
                self.knobs(**knobs)
                res = self.run_cmd(core, "-d", home, "-f", os.path.join(home, "config.yaml"))
                self.assertEqual(res.returncode, 1, res.stdout)
        res = self.run_cmd(core, "-x")
        self.assertEqual(res.returncode, 2)
        self.assertIn("flag provided but not defined", res.stderr)


class MakeRootTest(unittest.TestCase):
    def test_cli_layout(self):
        tmp = tempfile.mkdtemp(prefix="router-standin-")
        self.addCleanup(shutil.rmtree, tmp, True)
        root = os.path.join(tmp, "r")
        res = subprocess.run([sys.executable, os.path.join(HERE, "router", "make_root.py"), root,
                              "--core-location", "tmp", "--secret", "", "--overwrite", "--profile", ""],
                             env=CLEAN_ENV, capture_output=True, text=True, check=True)
        self.assertEqual(res.stdout, os.path.join(root, "sbin") + "\n")
        self.assertTrue(os.access(os.path.join(root, "tmp/etc/openclash/core/clash_meta"), os.X_OK))
        self.assertFalse(os.path.exists(os.path.join(root, "etc/openclash/core/clash_meta")))
        env = dict(CLEAN_ENV, PATH=res.stdout.strip() + os.pathsep + os.environ["PATH"])
        get = lambda key: subprocess.run(["uci", "-q", "get", key], env=env, capture_output=True, text=True)
        self.assertEqual(get("openclash.@overwrite[0]").stdout, "overwrite\n")
        self.assertEqual(get("openclash.config.dashboard_password").stdout, "\n")
        self.assertEqual(get("openclash.config.config_path").stdout, "\n")
        self.assertEqual(get("lumeta-openclash.main.port").stdout, "8089\n")
        bad = subprocess.run([sys.executable, os.path.join(HERE, "router", "make_root.py")],
                             env=CLEAN_ENV, capture_output=True, text=True)
        self.assertEqual(bad.returncode, 2)
        self.assertIn("usage", bad.stderr)


if __name__ == "__main__":
    unittest.main()
