#!/usr/bin/env python3
"""Delay tests of a group of 300 nodes: the "group-delay" action against one "delay" action per node.

The router stand-in's core answers every node's probe after a random 50 to 500 ms (knob
"delay_random_ms") and reports that time as the node's delay. OpenClash is stopped, so both ways go
through the node preparation core (the service's private core), as they do on a router before the
proxy is started; with OpenClash running they take the same path to its controller instead.

Measured, in the same run against the same core:

  group-delay   one POST /api/core/group-delay for the group (the core tests every member at once)
  one by one    POST /api/core/delay for each node in turn, as the nodes page does today: it sends its
                tests one after the other, because the service runs one router action at a time and
                refuses a second with 409, so the page has no concurrency to add

`uci` and `ubus` are the tiny shell scripts of prepared_core_bench.py (the Python stand-ins take tens
of milliseconds per call; the router's are native programs).

    python3 bench/group_delay_bench.py [build dir]
"""

import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import prepared_core_bench as shared  # noqa: E402  (also puts the router stand-ins and harness on the path)
from prepared_core_bench import harness, make_root  # noqa: E402

NODES = 300
GROUP = "测速 300"
SPREAD_MS = [50, 500]
GROUP_RUNS = 5


def profile():
    nodes = [{"name": "测速节点 %03d" % i, "type": "ss", "server": "n%03d.node.example" % i, "port": 10000 + i,
              "cipher": "aes-128-gcm", "password": "pw%03d" % i, "udp": True} for i in range(NODES)]
    return {"mixed-port": 7890, "allow-lan": True, "mode": "rule", "log-level": "info", "proxies": nodes,
            "proxy-groups": [{"name": GROUP, "type": "select", "proxies": [n["name"] for n in nodes]}],
            "rules": ["MATCH," + GROUP]}


def timed_post(svc, cookie, path, body):
    start = time.perf_counter()
    r = svc.post(path, body, cookie=cookie)
    elapsed = time.perf_counter() - start
    if r.status != 200:
        raise RuntimeError("%s: %d %s" % (path, r.status, r.body[:200]))
    return elapsed, r.json()


def main():
    with tempfile.TemporaryDirectory(prefix="lumeta-bench-group-delay-") as tmp:
        run(tmp)


def run(tmp):
    svc = None
    try:
        info = make_root.make_root(os.path.join(tmp, "root"), profile="lumeta.yaml")
        with open(info["profile"], "w") as f:
            f.write(make_root.json_to_yaml(profile()))
        make_root.common.update_knobs(info["root"], core={"delay_random_ms": SPREAD_MS})
        svc = harness.Service(env=shared.service_env(tmp, info)).start()
        cookie = svc.login_fixture("owner@example.com")
        names = [n["name"] for n in profile()["proxies"]]

        # The private core is started by the first node call; that start is not part of either figure.
        timed_post(svc, cookie, "/api/core/delay", {"name": names[0]})

        group_times = []
        for _ in range(GROUP_RUNS):
            elapsed, delays = timed_post(svc, cookie, "/api/core/group-delay", {"group": GROUP})
            assert list(delays) == names and all(SPREAD_MS[0] <= d <= SPREAD_MS[1] for d in delays.values()), delays
            group_times.append(elapsed)

        start = time.perf_counter()
        one_by_one = []
        for name in names:
            _, body = timed_post(svc, cookie, "/api/core/delay", {"name": name})
            one_by_one.append(body["delay"])
        sequential = time.perf_counter() - start

        group_median = statistics.median(group_times)
        print("group of %d nodes, each answering after a random %d-%d ms (private core, OpenClash stopped)"
              % (NODES, SPREAD_MS[0], SPREAD_MS[1]))
        print("group-delay: median %.2f s over %d runs (min %.2f s, max %.2f s)   (goal < 11 s: %s)"
              % (group_median, GROUP_RUNS, min(group_times), max(group_times),
                 "met" if max(group_times) < 11 else "not met"))
        print("one by one through \"delay\" (the page's way, sequential): %.1f s; the nodes' delays add up to %.1f s"
              % (sequential, sum(one_by_one) / 1000.0))
        print("ratio one by one / group-delay: %.0f x" % (sequential / group_median))
        with open("/proc/loadavg") as f:
            print("load average at the end: %s" % " ".join(f.read().split()[:3]))
    finally:
        if svc:
            svc.cleanup()


if __name__ == "__main__":
    main()
