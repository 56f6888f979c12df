#!/usr/bin/env python3
"""Endpoint status run against 16 endpoints of which 4 never answer.

All 16 probes must run in parallel, so the run ends at the 10-second probe limit plus a little.
The reference, measured in the same run, is a run over one endpoint that never answers: the ratio
of the two is the cost of probing 16 endpoints instead of one (ideal 1.0).

    python3 bench/status_bench.py [build dir]
"""

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
os.environ.setdefault("LUMETA_TEST_BIN", os.path.join(build, "tests", "lumeta-openclash-test"))
os.environ.setdefault("LUMETA_WEB_DIR", os.path.join(build, "web"))

import config_sealer  # noqa: E402
import harness  # noqa: E402
import testca  # noqa: E402
from config_source import ConfigSource  # noqa: E402

harness.TEST_BIN = os.environ["LUMETA_TEST_BIN"]
harness.WEB_DIR = os.environ["LUMETA_WEB_DIR"]
MARKER = os.environ.get("LUMETA_PAYLOAD_MARKER", "LUMCFG")


def run(certs, keys, peers):
    source = ConfigSource(tls=certs).start()
    hosts = ["127.0.0.1:%d" % p.port for p in peers]
    source.configure({"document": config_sealer.seal(json.dumps({"Authentication": MARKER, "hosts": hosts}).encode(),
                                                     keys)})
    svc = harness.Service(env={
        "SSL_CERT_FILE": certs["ca"],
        "LUMETA_TEST_CONFIG_SOURCES": source.document_url(),
        "LUMETA_TEST_CONFIG_AES_KEY": config_sealer.b64u(keys.aes_key),
        "LUMETA_TEST_CONFIG_SIGNING_KEY": config_sealer.b64u(keys.public),
    }).start()
    try:
        svc.get("/__test/config")  # fills the cache so the run measures probes only
        start = time.time()
        snap = svc.get("/api/status?refresh=1").json()
        elapsed = time.time() - start
        probes = [r for r in svc.records() if r["event"] == "api_probe"]
        starts = sorted(r["time"] for r in probes)
        return elapsed, snap, probes, starts
    finally:
        svc.cleanup()
        source.stop()


def main():
    certs = testca.ensure("/tmp/lumeta-bench-ca")
    keys = config_sealer.Keys.generate()
    good = [ConfigSource(tls=certs).start() for _ in range(12)]
    stalled = [ConfigSource(tls=certs).start() for _ in range(4)]
    for p in stalled:
        p.configure({"guest": "stall"})
    try:
        ref_elapsed, _, _, _ = run(certs, keys, stalled[:1])
        elapsed, snap, probes, starts = run(certs, keys, good + stalled)
    finally:
        for p in good + stalled:
            p.stop()
    longest = max(r["duration_ms"] for r in probes)
    print("status run, 16 endpoints (4 never answer)")
    print("  reference run (1 endpoint that never answers): %.3f s" % ref_elapsed)
    print("  16-endpoint run:                               %.3f s" % elapsed)
    print("  ratio to reference:                            %.3f" % (elapsed / ref_elapsed))
    print("  probes recorded: %d, longest probe %d ms, reachable %d/%d, level %s" %
          (len(probes), longest, snap["reachable"], snap["total"], snap["level"]))
    print("  first and last probe start: %s .. %s" % (starts[0], starts[-1]))
    ok = elapsed <= 10.2 and len(probes) == 16 and longest <= 10200
    print("  goal (run within the 10 s probe limit + 200 ms, all probes in parallel): %s" %
          ("met" if ok else "NOT met"))


if __name__ == "__main__":
    main()
