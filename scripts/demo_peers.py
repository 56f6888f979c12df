#!/usr/bin/env python3
"""Runs the demo's stand-ins until it is stopped: the configuration source (and panel) on loopback
HTTPS, and the router tree. Prints one JSON line: the environment the service needs and a banner."""

import json
import os
import signal
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers", "router"))

import config_sealer  # noqa: E402
import testca  # noqa: E402
from config_source import ConfigSource  # noqa: E402

CONFIG_PORT = 18443


def main():
    data = os.path.abspath(sys.argv[1])
    certs = testca.ensure(os.path.join(data, "ca"))
    with open(os.path.join(data, "config-keys.json")) as f:
        keys = config_sealer.Keys.from_json(json.load(f))
    marker = os.environ.get("LUMETA_PAYLOAD_MARKER", "LUMCFG")

    # The configuration source also answers the panel's public configuration call, so the
    # endpoint list can point at it.
    source = ConfigSource(port=CONFIG_PORT, tls=certs)
    payload = {"Authentication": marker, "hosts": ["127.0.0.1:%d" % CONFIG_PORT]}
    source.configure({"document": config_sealer.seal(json.dumps(payload).encode(), keys)})
    source.start()

    env = {"SSL_CERT_FILE": certs["ca"]}
    print(json.dumps({"env": env, "banner": "demo stand-ins: configuration source https://127.0.0.1:%d" % CONFIG_PORT}),
          flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    source.stop()


if __name__ == "__main__":
    main()
