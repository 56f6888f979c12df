"""The release files of `make package` through the self-upgrade, as root in a network namespace.

The installed service is the test executable (version 1.0.0) in the self-upgrade environment of the
end-to-end tests (tests/peers/upgrade_env.py). The update server publishes the upgrade package that
packaging/make-package.sh built (version 1.1.0), under a manifest sealed by the release tree's
lumeta-operator, as the release checklist does. The worker must take it, install it and see the
packaged program answer.

Environment: LUMETA_PACKAGE_BUILD, LUMETA_PACKAGE_VERSION (as for test_ipk) and the end-to-end
variables (LUMETA_TEST_BIN, LUMETA_WEB_DIR, LUMETA_PAYLOAD_MARKER).
"""

import io
import json
import os
import subprocess
import sys
import tarfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))

import lumeta_service_init  # noqa: E402
import test_upgrade  # noqa: E402
import update_server  # noqa: E402
import upgrade_env  # noqa: E402
from harness import TEST_BIN, WEB_DIR  # noqa: E402

BUILD = os.environ.get("LUMETA_PACKAGE_BUILD", "")
VERSION = os.environ.get("LUMETA_PACKAGE_VERSION", "")
MARKER = os.environ.get("LUMETA_PAYLOAD_MARKER", "LUMCFG")


def setUpModule():
    if not BUILD or VERSION != upgrade_env.NEW:
        raise unittest.SkipTest("LUMETA_PACKAGE_BUILD holds no release of version %s" % upgrade_env.NEW)
    test_upgrade.setUpModule()


class PackagedUpgradeTest(unittest.TestCase):
    # The self-upgrade tests' own client helpers.
    request = test_upgrade.UpgradeTest.request
    login = test_upgrade.UpgradeTest.login
    start_upgrade = test_upgrade.UpgradeTest.start_upgrade
    follow = test_upgrade.UpgradeTest.follow
    wait_version = test_upgrade.UpgradeTest.wait_version

    def setUp(self):
        package_path = os.path.join(BUILD, "dist", "lumeta-openclash-%s.tar.gz" % VERSION)
        with open(package_path, "rb") as f:
            self.package = f.read()
        env = upgrade_env.UpgradeEnv(TEST_BIN, WEB_DIR, MARKER)
        env.package = self.package
        self.env = env.start()
        self.addCleanup(self.env.stop)
        self.port, self.data, self.root = env.port, env.data, env.root

        # The manifest as the operator seals it, replacing the one the environment published.
        keys = os.path.join(env.tmp, "keys.json")
        with open(keys, "w") as f:
            json.dump(env.keys.to_json(), f)
        manifest = os.path.join(env.tmp, "manifest.json")
        subprocess.run([os.path.join(BUILD, "lumeta-operator"), "manifest", "--keys", keys, "--package", package_path,
                        "--version", VERSION, "--install-url", "/pkg/next.tar.gz", "--marker", MARKER,
                        "--out", manifest], check=True, capture_output=True, timeout=60)
        with open(manifest) as f:
            env.updates.script(update_server.MANIFEST_PATH, [{"body": f.read(),
                                                               "headers": {"Content-Type": "application/json"}}])
        self.cookie = self.login()

    def test_packaged_release_is_installed(self):
        job_id = self.start_upgrade()
        phases, final = self.follow(job_id)
        self.assertEqual(final["phase"], "succeeded", phases)
        self.wait_version(VERSION)
        self.assertEqual(lumeta_service_init.calls(self.root), ["start", "stop", "start"])
        # What runs now is the packaged program with the packaged licence and web files.
        with tarfile.open(fileobj=io.BytesIO(self.package), mode="r:gz") as tar:
            files = {i.name: tar.extractfile(i).read() for i in tar.getmembers() if i.isfile()}
        del files["upgrade.json"]
        self.assertIn("usr/bin/lumeta-openclash", files)
        for name, content in files.items():
            with open(os.path.join(self.root, name), "rb") as f:
                self.assertTrue(f.read() == content, name)


if __name__ == "__main__":
    unittest.main()
