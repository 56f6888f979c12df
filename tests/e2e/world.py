"""The service's whole surroundings inside a private network namespace, for the hardening tests.

`World.start()` moves the test process into new network and mount namespaces (harness
`private_network`), then starts the business panel with its secure gateway on https://panel.test,
the subscription download host https://sub.test, the configuration source on loopback, and a
router platform root with the stand-ins (OpenClash optionally running). `World.service()` makes a
`harness.Service` wired to all of them. Call `start()` from `setUpModule`, before any thread runs.
"""

import json
import os
import sys
import tempfile

from harness import Service, private_network

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "peers", "router"))

PANEL_IP = "203.0.113.10"     # panel.test: the panel and its secure gateway
SUB_IP = "198.51.100.20"      # sub.test: subscription downloads
PRIVATE_IP = "192.168.77.1"   # private.test
HOSTS = {"panel.test": [PANEL_IP], "sub.test": [SUB_IP], "private.test": [PRIVATE_IP]}

SECURE = "secure@example.com"   # admitted by the gateway
PLAIN = "plain@example.com"     # takes the panel's plain login
PASSWORD = "correct horse"
PAYLOAD_MARKER = os.environ.get("LUMETA_PAYLOAD_MARKER", "LUMCFG")


class World:
    def __init__(self, extra_addresses=(), extra_hosts=None):
        self.addresses = [PANEL_IP, SUB_IP, PRIVATE_IP] + list(extra_addresses)
        self.hosts = dict(HOSTS, **(extra_hosts or {}))
        self.routers = []

    def start(self, router_start=False):
        private_network(self.addresses, self.hosts)
        import config_sealer
        import make_root
        import profiles
        import testca
        from config_source import ConfigSource
        from panel import DownloadHost, Panel

        self.tmp = tempfile.mkdtemp(prefix="lumeta-world-")
        self.certs = testca.ensure(os.path.join(self.tmp, "ca"), hosts=list(self.hosts) + self.addresses)
        self.keys = config_sealer.Keys.generate()
        self.panel = Panel(host=PANEL_IP, port=443, tls=self.certs).start()
        self.panel.subscribe_base = "https://sub.test"
        self.download = DownloadHost(self.panel, host=SUB_IP, port=443, tls=self.certs).start()
        self.source = ConfigSource(tls=self.certs).start()
        self.profile = profiles.demo_profile()
        self.set_profiles(self.profile)
        self.publish(secure=True)
        self.router = make_root.make_root(os.path.join(self.tmp, "root"), start=router_start)
        return self

    def set_profiles(self, profile):
        for email, admitted, token in ((SECURE, True, "secure-token"), (PLAIN, False, "plain-token")):
            self.panel.add_account({"email": email, "password": PASSWORD, "token": token,
                                    "auth_data": "Bearer " + token + "-auth", "allowlisted": admitted,
                                    "profile": profile})

    def sealed(self, secure=True, hosts=("panel.test",)):
        import config_sealer
        payload = {"Authentication": PAYLOAD_MARKER, "hosts": list(hosts)}
        if secure:
            payload["subscriptionV2"] = self.panel.config_block()
        return config_sealer.seal(json.dumps(payload).encode(), self.keys)

    def publish(self, secure=True, document=None):
        self.document = document or self.sealed(secure)
        self.source.configure({"mode": "ok", "document": self.document})
        return self.document

    def env(self):
        import config_sealer
        return {
            "LUMETA_TEST_PLATFORM_ROOT": self.router["root"],
            "PATH": self.router["path_entry"] + os.pathsep + os.environ.get("PATH", ""),
            "SSL_CERT_FILE": self.certs["ca"],
            "LUMETA_TEST_CONFIG_SOURCES": self.source.document_url(),
            "LUMETA_TEST_CONFIG_AES_KEY": config_sealer.b64u(self.keys.aes_key),
            "LUMETA_TEST_CONFIG_SIGNING_KEY": config_sealer.b64u(self.keys.public),
        }

    def service(self, **kw):
        env = dict(self.env(), **kw.pop("env", {}))
        return Service(env=env, **kw)

    def installed_profile(self):
        return os.path.join(self.router["root"], "etc", "openclash", "config", "lumeta.yaml")

    def stop(self):
        import common
        state = common.read_core_state(self.router["root"])
        if state and state.get("running"):
            try:
                os.killpg(state["pid"], 9)
            except OSError:
                pass
        for peer in (self.panel, self.download, self.source):
            peer.stop()
