#!/usr/bin/env python3
"""An installed service that can upgrade itself, for the end-to-end and browser tests (as root).

`enter_namespace()` moves the calling process into a network and mount namespace of its own (or,
with `already=True`, only sets up the one it is in): loopback up, 203.0.113.10 on it for the
"public" update server, and a bind-mounted /etc/hosts naming it updates.test.

`UpgradeEnv(test_bin, web_dir).start()` lays out a platform root with the stand-in router tools,
installs the test executable (version 1.0.0) and its web files, starts a configuration source whose
document names the update manifest, an update server publishing version 1.1.0 (the same executable
with a version marker appended) and starts the service through the stand-in init script.

Command line (the browser test runs it inside `unshare -n -m`):

    python3 tests/peers/upgrade_env.py TEST_BIN WEB_DIR

prints {"url", "root", "data"} as one JSON line and keeps everything running until standard input
closes. LUMETA_UPGRADE_NOTES, when set, is the release notes HTML of the published version.
"""

import atexit
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "router"))

import config_sealer  # noqa: E402
import lumeta_service_init  # noqa: E402
import make_root  # noqa: E402
import testca  # noqa: E402
import update_server  # noqa: E402
from config_source import ConfigSource  # noqa: E402

PUBLIC_ADDR = "203.0.113.10"
NEW = "1.1.0"


def enter_namespace(already=False):
    if not already:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(0x40000000 | 0x00020000) != 0:  # CLONE_NEWNET | CLONE_NEWNS
            raise OSError(ctypes.get_errno(), "unshare")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", PUBLIC_ADDR + "/32", "dev", "lo"], check=True)
    hosts_dir = tempfile.mkdtemp(prefix="lumeta-upgrade-hosts-")
    atexit.register(shutil.rmtree, hosts_dir, True)
    hosts = os.path.join(hosts_dir, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost\n%s updates.test\n" % PUBLIC_ADDR)
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class UpgradeEnv:
    def __init__(self, test_bin, web_dir, marker="LUMCFG", notes=""):
        self.notes = notes
        self.test_bin = test_bin
        self.web_dir = web_dir
        self.marker = marker
        self.certs = testca.ensure(os.path.join(tempfile.gettempdir(), "lumeta-e2e-ca"))
        self.tmp = tempfile.mkdtemp(prefix="lumeta-upgrade-")
        cert = testca.issue(self.certs, os.path.join(self.tmp, "updates"), ["updates.test", PUBLIC_ADDR])
        with open(test_bin, "rb") as f:
            self.old_program = f.read()
        self.new_program = self.old_program + ("\nLUMETA_TEST_VERSION=%s\n" % NEW).encode()
        web = {}
        for name in os.listdir(web_dir):
            p = os.path.join(web_dir, name)
            if os.path.isfile(p):
                with open(p, "rb") as f:
                    web[name] = f.read()
        web["upgrade-marker.txt"] = b"new web files\n"
        self.package = update_server.build_package(self.new_program, web, NEW)
        self.root = os.path.join(self.tmp, "root")
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.share = os.path.join(self.root, "usr/share/lumeta-openclash")
        self.data = os.path.join(self.root, "etc/lumeta-openclash")
        self.audit_log = os.path.join(self.data, "logs/operations.jsonl")
        self.workdir_parent = os.path.join(self.root, "tmp")
        self.keys = config_sealer.Keys.generate()
        self.updates = update_server.UpdateServer(host=PUBLIC_ADDR, tls=cert)
        self.source = ConfigSource(tls=self.certs)

    def start(self):
        info = make_root.make_root(self.root, service_port=self.port)
        program = os.path.join(self.root, "usr/bin/lumeta-openclash")
        os.makedirs(os.path.dirname(program))
        shutil.copyfile(self.test_bin, program)
        os.chmod(program, 0o755)
        shutil.copytree(self.web_dir, os.path.join(self.share, "web"))
        with open(os.path.join(self.share, "LICENSE"), "w") as f:
            f.write("old licence\n")

        self.updates.start()
        manifest_url = self.updates.publish(self.keys, self.marker, NEW, self.package, host="updates.test",
                                            notes=self.notes)
        self.updates.serve_package("/pkg/next.tar.gz", self.package)
        payload = {"Authentication": self.marker, "hosts": ["panel.example"], "UpdateUrl": manifest_url}
        self.source.start()
        self.source.configure({"document": config_sealer.seal(json.dumps(payload).encode(), self.keys)})

        env = dict(os.environ)
        env.update({
            "SSL_CERT_FILE": self.certs["ca"],
            "LUMETA_TEST_PLATFORM_ROOT": self.root,
            "LUMETA_TEST_CONFIG_SOURCES": self.source.document_url(),
            "LUMETA_TEST_CONFIG_AES_KEY": config_sealer.b64u(self.keys.aes_key),
            "LUMETA_TEST_CONFIG_SIGNING_KEY": config_sealer.b64u(self.keys.public),
            "PATH": info["path_entry"] + ":" + os.environ.get("PATH", ""),
            "TMPDIR": self.workdir_parent,
        })
        args = ["--listen", "127.0.0.1:%d" % self.port, "--webroot", os.path.join(self.share, "web"),
                "--data-dir", self.data, "--audit-log", self.audit_log]
        self.init = lumeta_service_init.install(self.root, args, env)
        self.service("start")
        self.wait_version("1.0.0")
        return self

    def service(self, action):
        subprocess.run([self.init, action], check=True, timeout=60)

    def wait_version(self, version, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                with urllib.request.urlopen(self.url + "/api/ui-config", timeout=5) as r:
                    if json.load(r).get("version") == version:
                        return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("service did not answer with version %s" % version)

    def stop(self):
        try:
            self.service("stop")
        finally:
            self.updates.stop()
            self.source.stop()
            shutil.rmtree(self.tmp, ignore_errors=True)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: upgrade_env.py TEST_BIN WEB_DIR\n")
        return 2
    enter_namespace(already=True)
    env = UpgradeEnv(argv[0], argv[1], os.environ.get("LUMETA_PAYLOAD_MARKER", "LUMCFG"),
                     os.environ.get("LUMETA_UPGRADE_NOTES", "")).start()
    print(json.dumps({"url": env.url, "root": env.root, "data": env.data}), flush=True)
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        env.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
