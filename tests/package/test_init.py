"""The init script, the uci defaults and the package scripts under a stand-in procd environment.

The script runs with /bin/sh under tests/package/procd/rc.common, which loads the shims of
/lib/functions.sh (config_load reads the uci files), /lib/functions/network.sh (the LAN address
from STANDIN_IPADDR_lan) and /lib/functions/procd.sh (every procd_* call is recorded). The recorded
command line is then given to the real program, which must accept it.
"""

import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "..", ".."))
FILES = os.path.join(SRC, "packaging", "openwrt", "lumeta-openclash", "files")
SHIMS = os.path.join(HERE, "procd")
UCI_BIN = os.path.join(SRC, "tests", "peers", "router", "bin")
BIN = os.environ.get("LUMETA_BIN", "")

PROG = "/usr/bin/lumeta-openclash"
FIXED = ["-webroot", "/usr/share/lumeta-openclash/web", "-data-dir", "/etc/lumeta-openclash",
         "-audit-log", "/etc/lumeta-openclash/logs/operations.jsonl"]

with open(os.path.join(FILES, "etc/config/lumeta-openclash")) as f:
    SHIPPED_CONFIG = f.read()


class StandInRouter:
    """A root with the shims, the package's init script and uci files; runs rc.common verbs."""

    def __init__(self, config=SHIPPED_CONFIG, uhttpd=None, lan="192.168.1.1"):
        self.root = tempfile.mkdtemp(prefix="lumeta-procd-")
        self.log = os.path.join(self.root, "procd.log")
        for rel, src in [("lib/functions.sh", "functions.sh"), ("lib/functions/network.sh", "functions/network.sh"),
                         ("lib/functions/procd.sh", "functions/procd.sh"), ("etc/rc.common", "rc.common")]:
            self.copy(os.path.join(SHIMS, src), rel)
        self.init = self.copy(os.path.join(FILES, "etc/init.d/lumeta-openclash"), "etc/init.d/lumeta-openclash")
        self.write("etc/config/lumeta-openclash", config)
        if uhttpd is not None:
            self.write("etc/config/uhttpd", uhttpd)
        self.env = {"PATH": os.environ["PATH"], "IPKG_INSTROOT": self.root, "PROCD_LOG": self.log,
                    "STANDIN_IPADDR_lan": lan or ""}

    def copy(self, src, rel):
        dst = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst)
        return dst

    def write(self, rel, text):
        dst = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        with open(dst, "w") as f:
            f.write(text)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run(self, *argv, **kw):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=30, **kw)

    def verb(self, action):
        return self.run("/bin/sh", os.path.join(self.root, "etc/rc.common"), self.init, action)

    def calls(self):
        try:
            with open(self.log) as f:
                return [line.rstrip("\n").split("\x1f") for line in f]
        except FileNotFoundError:
            return []

    def instances(self):
        """The instances described by the recorded calls: {"command": [...], param: [values]}."""
        out, current = [], None
        for call in self.calls():
            name, args = call[0], call[1:]
            if name == "procd_open_instance":
                current = {}
            elif name == "procd_close_instance":
                out.append(current)
                current = None
            elif name == "procd_set_param":
                current[args[0]] = args[1:]
            elif name == "procd_append_param":
                current[args[0]] = current.get(args[0], []) + args[1:]
        return out

    def triggers(self):
        return [c for c in self.calls() if c[0] in ("procd_add_reload_trigger", "procd_add_interface_trigger")]


def uci_config(**options):
    lines = ["config main 'main'"]
    for key, value in options.items():
        for v in value if isinstance(value, list) else [value]:
            lines.append("\t%s %s '%s'" % ("list" if isinstance(value, list) else "option", key, v))
    return "\n".join(lines) + "\n"


class InitScriptTest(unittest.TestCase):

    def router(self, **kw):
        r = StandInRouter(**kw)
        self.addCleanup(r.close)
        return r

    def test_shipped_defaults(self):
        r = self.router()
        result = r.verb("start")
        self.assertEqual(result.returncode, 0, result.stderr)
        [instance] = r.instances()
        self.assertEqual(instance["command"], [PROG, "-listen", "192.168.1.1:8089"] + FIXED +
                         ["-luci-origin", "http://192.168.1.1"])
        self.assertEqual(instance["respawn"], ["3600", "5", "5"])
        self.assertEqual(instance["term_timeout"], ["60"])
        self.assertEqual((instance["stdout"], instance["stderr"]), (["1"], ["1"]))
        self.assertEqual(instance["file"], ["/etc/config/lumeta-openclash"])
        self.assertEqual(r.triggers(), [
            ["procd_add_reload_trigger", "lumeta-openclash"],
            ["procd_add_interface_trigger", "interface.*.up", "lan", "/etc/init.d/lumeta-openclash", "reload"]])
        self.assertEqual(r.calls()[0], ["procd_open_service", "lumeta-openclash", r.init])
        self.assertEqual(r.calls()[-1], ["procd_close_service"])

    def test_settings_shape_the_command_line(self):
        cases = [
            # (uci options, uhttpd config, LAN address, the arguments after the fixed ones)
            (dict(port="9000", listen="10.0.0.1", allowed_hosts=["router.example", "nas.home"]), None, "192.168.1.1",
             ("10.0.0.1:9000", ["-luci-origin", "http://192.168.1.1", "-allowed-hosts", "router.example,nas.home"])),
            (dict(allowed_hosts="a.example,b.example", luci_origin="https://luci.example"), None, "192.168.1.1",
             ("192.168.1.1:8089", ["-luci-origin", "https://luci.example", "-allowed-hosts", "a.example,b.example"])),
            (dict(), "config uhttpd 'main'\n\toption redirect_https '1'\n", "192.168.8.1",
             ("192.168.8.1:8089", ["-luci-origin", "https://192.168.8.1"])),
            (dict(), "config uhttpd 'main'\n\toption redirect_https 'off'\n", "192.168.8.1",
             ("192.168.8.1:8089", ["-luci-origin", "http://192.168.8.1"])),
            # No LAN address yet: loopback only, and no LuCI origin to hand out.
            (dict(), None, "", ("127.0.0.1:8089", [])),
            (dict(listen="fd00::1", port="8443"), None, "", ("[fd00::1]:8443", [])),
            (dict(enabled="yes"), None, "192.168.1.1", ("192.168.1.1:8089", ["-luci-origin", "http://192.168.1.1"])),
        ]
        for options, uhttpd, lan, (listen, extra) in cases:
            with self.subTest(options=options, uhttpd=uhttpd, lan=lan):
                r = self.router(config=uci_config(**options), uhttpd=uhttpd, lan=lan)
                result = r.verb("start")
                self.assertEqual(result.returncode, 0, result.stderr)
                [instance] = r.instances()
                self.assertEqual(instance["command"], [PROG, "-listen", listen] + FIXED + extra)

    def test_disabled_or_bad_port_starts_nothing(self):
        for options, status in [(dict(enabled="0"), 0), (dict(enabled="off"), 0), (dict(port="http"), 1),
                                (dict(port="0"), 1), (dict(port="65536"), 1), (dict(port=""), 0)]:
            with self.subTest(options=options):
                r = self.router(config=uci_config(**options))
                result = r.verb("start")
                self.assertEqual(result.returncode, status, result.stderr)
                if status:
                    self.assertEqual(r.instances(), [])
                    self.assertIn("lumeta-openclash.main.port", result.stderr)
                elif options.get("enabled"):
                    self.assertEqual(r.instances(), [])
                else:
                    # An empty port is the default one.
                    self.assertEqual(r.instances()[0]["command"][2], "192.168.1.1:8089")

    def test_verbs_and_boot_links(self):
        r = self.router()
        self.assertNotEqual(r.verb("enabled").returncode, 0)
        self.assertEqual(r.verb("enable").returncode, 0)
        rc_d = os.path.join(r.root, "etc/rc.d")
        self.assertEqual(sorted(os.listdir(rc_d)), ["K10lumeta-openclash", "S99lumeta-openclash"])
        self.assertEqual(os.readlink(os.path.join(rc_d, "S99lumeta-openclash")), "../init.d/lumeta-openclash")
        self.assertEqual(r.verb("enabled").returncode, 0)
        # reload has no handler of its own: the instance is described again and procd compares.
        self.assertEqual(r.verb("reload").returncode, 0)
        self.assertEqual(r.verb("stop").returncode, 0)
        self.assertEqual(len(r.instances()), 1)
        self.assertEqual(r.calls()[-1], ["service_stop", "lumeta-openclash"])
        self.assertEqual(r.verb("disable").returncode, 0)
        self.assertEqual(os.listdir(rc_d), [])


class PackageScriptTest(unittest.TestCase):

    def test_image_build_enables_without_starting(self):
        r = StandInRouter()
        self.addCleanup(r.close)
        postinst = os.path.join(SRC, "packaging", "ipk", "postinst")
        result = r.run("/bin/sh", postinst)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(r.root, "etc/rc.d"))),
                         ["K10lumeta-openclash", "S99lumeta-openclash"])
        self.assertEqual(r.calls(), [])
        # Removal from an image under construction stops nothing.
        result = r.run("/bin/sh", os.path.join(SRC, "packaging", "ipk", "prerm"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(r.calls(), [])

    def test_uci_defaults(self):
        """Against the router stand-in's uci: an empty configuration gets the main section with its
        defaults; settings made afterwards survive a second run."""
        tmp = tempfile.mkdtemp(prefix="lumeta-ucidef-")
        self.addCleanup(shutil.rmtree, tmp, True)
        state = os.path.join(tmp, "uci-state.json")
        with open(state, "w") as f:
            json.dump({"committed": {"lumeta-openclash": {"sections": []}}}, f)
        env = dict(os.environ, PATH=UCI_BIN + ":" + os.environ["PATH"], UCI_STATE=state,
                   ROUTER_CONTROL=os.path.join(tmp, "control.json"))
        script = os.path.join(FILES, "etc/uci-defaults/90_lumeta-openclash")

        def uci(*args):
            return subprocess.run(["uci"] + list(args), env=env, capture_output=True, text=True, timeout=30)

        keys = ("lumeta-openclash.main", "lumeta-openclash.main.enabled", "lumeta-openclash.main.port")
        for want in (["main", "1", "8089"], ["main", "1", "9000"]):
            result = subprocess.run(["/bin/sh", script], env=env, capture_output=True, text=True, timeout=30)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual([uci("get", k).stdout.strip() for k in keys], want)
            uci("set", "lumeta-openclash.main.port=9000")
            uci("commit", "lumeta-openclash")


class RecipeTest(unittest.TestCase):
    """The SDK recipe installs every router-side file the local package does, with the same kind of mode."""

    def test_recipe_installs_every_file(self):
        with open(os.path.join(SRC, "packaging", "openwrt", "lumeta-openclash", "Makefile")) as f:
            recipe = f.read().replace("\\\n", " ")
        install = recipe[recipe.index("define Package/lumeta-openclash/install"):]
        install = install[:install.index("endef")]
        installed = {}
        for line in install.splitlines():
            words = line.split()
            if len(words) == 3 and words[1].startswith("./files/"):
                installed[words[1][len("./files/"):]] = (words[0], words[2])
        want = {}
        for dirpath, _, names in os.walk(FILES):
            for name in names:
                rel = os.path.relpath(os.path.join(dirpath, name), FILES)
                if rel.startswith("etc/config/"):
                    macro = "$(INSTALL_CONF)"
                elif os.access(os.path.join(dirpath, name), os.X_OK):
                    macro = "$(INSTALL_BIN)"
                else:
                    macro = "$(INSTALL_DATA)"
                want[rel] = (macro, "$(1)/" + os.path.dirname(rel) + "/")
        self.assertEqual(installed, want)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(BIN, "LUMETA_BIN names the program")
class CommandLineAcceptedTest(unittest.TestCase):
    """The program takes the command line the init script builds (paths moved into a temporary tree)."""

    def test_program_serves_with_the_init_command_line(self):
        port = free_port()
        r = StandInRouter(config=uci_config(port=str(port), allowed_hosts=["router.example"]), lan="127.0.0.1")
        self.addCleanup(r.close)
        self.assertEqual(r.verb("start").returncode, 0)
        [instance] = r.instances()
        argv = [BIN] + [a if not a.startswith("/") else r.root + a for a in instance["command"][1:]]
        os.makedirs(os.path.join(r.root, "usr/share/lumeta-openclash/web"))
        log = os.path.join(r.root, "service.log")
        with open(log, "wb") as out:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        self.addCleanup(proc.wait, 30)
        self.addCleanup(proc.terminate)

        def get(host):
            deadline = time.time() + 20
            while True:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                try:
                    conn.request("GET", "/api/ui-config", headers={"Host": host})
                    resp = conn.getresponse()
                    return resp.status, resp.read()
                except OSError:
                    if time.time() > deadline or proc.poll() is not None:
                        with open(log) as f:
                            self.fail("the program did not serve: " + f.read())
                    time.sleep(0.1)
                finally:
                    conn.close()

        status, body = get("127.0.0.1:%d" % port)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["luciOrigin"], "http://127.0.0.1")
        self.assertEqual(get("router.example:%d" % port)[0], 200)
        self.assertEqual(get("other.example:%d" % port)[0], 403)
        self.assertTrue(os.path.isdir(os.path.join(r.root, "etc/lumeta-openclash")))


if __name__ == "__main__":
    unittest.main()
