#!/usr/bin/env python3
"""Node listing through the private Clash core for a profile of 5,000 nodes in 50 groups.

OpenClash is stopped, so GET /api/core/proxies goes through the node preparation core. Measured:

  first      the first listing: profile reduction, core start, readiness and the listing itself
  following  p50 / p99 over 200 further listings (same core)
  peak RSS   the service's VmHWM growth over the whole run, against the profile's size; and, in a
             second service, the growth caused by starting the private core alone (through a node
             delay test, whose reply is small) and then by one listing

References, measured in the same run on the same configuration:

  first      starting the router stand-in's core directly on the service's reduced configuration,
             waiting for its controller and fetching /proxies once
  following  GET /proxies straight from the private core's controller (p50 / p99 over 200)

`uci` and `ubus` are replaced by tiny shell scripts that answer what a node listing asks (OpenClash
not running, proxy mode "rule"): the Python stand-ins take tens of milliseconds per call, while the
router's own are native programs, and each listing calls them three times.

Each service is warmed before its baseline is read: one controller read (GET /api/core/connections)
that fails for want of a listening controller. The service loads libcurl at its first outbound
request, which on a router has happened long before anyone lists nodes; without the warm-up the
library's pages (some 6 MiB) would count as growth of the first listing.

    python3 bench/prepared_core_bench.py [build dir]
"""

import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROUTER = os.path.join(HERE, "..", "tests", "peers", "router")
sys.path.insert(0, ROUTER)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
os.environ.setdefault("LUMETA_TEST_BIN", os.path.join(build, "tests", "lumeta-openclash-test"))
os.environ.setdefault("LUMETA_WEB_DIR", os.path.join(build, "web"))

import harness  # noqa: E402
import make_root  # noqa: E402

harness.TEST_BIN = os.environ["LUMETA_TEST_BIN"]
harness.WEB_DIR = os.environ["LUMETA_WEB_DIR"]

NODES, GROUPS, FOLLOWING = 5000, 50, 200


def big_profile():
    kinds = ["ss", "vmess", "trojan", "vless"]
    nodes = []
    for i in range(NODES):
        kind = kinds[i % 4]
        node = {"name": "节点 %04d" % i, "type": kind, "server": "n%04d.node.example" % i, "port": 10000 + i,
                "udp": True}
        if kind == "ss":
            node.update(cipher="aes-128-gcm", password="pw%04d" % i)
        elif kind == "vmess":
            node.update({"uuid": "00000000-0000-4000-8000-%012d" % i, "alterId": 0, "cipher": "auto", "tls": True,
                         "network": "ws", "ws-opts": {"path": "/ws%d" % i, "headers": {"Host": "cdn%d.example" % i}}})
        elif kind == "trojan":
            node.update(password="pw%04d" % i, sni="n%04d.node.example" % i)
        else:
            node.update(uuid="00000000-0000-4000-8000-%012d" % i, tls=True, servername="n%04d.node.example" % i)
        nodes.append(node)
    per = NODES // GROUPS
    groups = []
    for g in range(GROUPS):
        group = {"name": "分组 %02d" % g, "type": "select" if g % 2 == 0 else "url-test",
                 "proxies": [n["name"] for n in nodes[g * per:(g + 1) * per]]}
        if g % 2:
            group.update(url="https://www.gstatic.com/generate_204", interval=300)
        groups.append(group)
    return {"mixed-port": 7890, "allow-lan": True, "mode": "rule", "log-level": "info", "proxies": nodes,
            "proxy-groups": groups, "rules": ["DOMAIN-SUFFIX,n%04d.example,分组 %02d" % (i, i % GROUPS)
                                               for i in range(2000)] + ["MATCH,分组 00"]}


FAST_UCI = """#!/bin/sh
# uci for the benchmark: the proxy mode, and a controller address where nothing listens (warm-up).
[ "$1" = "-q" ] && shift
[ "$1" = "get" ] || exit 1
case "$2" in
  openclash.config.proxy_mode) echo rule ;;
  openclash.config.cn_port) echo %d ;;
  network.lan.ipaddr) echo 127.0.0.1 ;;
  *) exit 1 ;;
esac
"""
FAST_UBUS = """#!/bin/sh
# ubus for the benchmark: OpenClash is not running.
echo '{"openclash":{"instances":{}}}'
"""


def fast_tools(directory):
    os.makedirs(directory)
    for name, text in (("uci", FAST_UCI % free_port()), ("ubus", FAST_UBUS)):
        path = os.path.join(directory, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)


def service_env(tmp, info):
    """The service's environment for the router root `info`: the fast tools first on PATH and a
    temporary directory of its own, both below `tmp`."""
    tools = os.path.join(tmp, "fast-bin")
    fast_tools(tools)
    service_tmp = os.path.join(tmp, "service-tmp")
    os.makedirs(service_tmp)
    return {"LUMETA_TEST_PLATFORM_ROOT": info["root"], "TMPDIR": service_tmp, "SSL_CERT_FILE": info["ca_cert"],
            "PATH": tools + os.pathsep + os.environ.get("PATH", "")}


def vm(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(key)


def warm(svc, cookie):
    """One outbound request that fails at once (see the module's description)."""
    r = svc.get("/api/core/connections", cookie=cookie)
    assert r.status == 503, r.body


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def timed_get(host, port, path, headers):
    start = time.perf_counter()
    conn = http.client.HTTPConnection(host, port, timeout=60)
    try:
        conn.request("GET", path, headers=headers)
        r = conn.getresponse()
        body = r.read()
    finally:
        conn.close()
    elapsed = time.perf_counter() - start
    if r.status != 200:
        raise RuntimeError("%s: %d %s" % (path, r.status, body[:200]))
    return elapsed, body


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def direct_start(config_path, workdir):
    """Starts the stand-in core on a copy of the reduced configuration; seconds until /proxies answered."""
    import yaml
    with open(config_path, "rb") as f:
        conf = yaml.safe_load(f)
    port = free_port()
    conf["external-controller"] = "127.0.0.1:%d" % port
    os.makedirs(workdir)
    path = os.path.join(workdir, "config.yaml")
    with open(path, "w") as f:
        yaml.safe_dump(conf, f, allow_unicode=True)
    headers = {"Authorization": "Bearer " + conf["secret"]}
    start = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-B", os.path.join(ROUTER, "clash_core.py"), "-d", workdir, "-f", path],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                timed_get("127.0.0.1", port, "/version", headers)
                break
            except (OSError, RuntimeError):
                if time.perf_counter() - start > 60:
                    raise RuntimeError("the directly started core did not answer")
                time.sleep(0.1)  # the service's own readiness interval
        timed_get("127.0.0.1", port, "/proxies", headers)
        return time.perf_counter() - start
    finally:
        proc.kill()
        proc.wait()


def main():
    tmp = tempfile.mkdtemp(prefix="lumeta-bench-prepared-")
    svc = None
    try:
        info = make_root.make_root(os.path.join(tmp, "root"), profile="lumeta.yaml")
        import yaml
        text = yaml.dump(big_profile(), Dumper=getattr(yaml, "CSafeDumper", yaml.SafeDumper), allow_unicode=True,
                         sort_keys=False)
        with open(info["profile"], "w") as f:
            f.write(text)
        profile_size = os.path.getsize(info["profile"])
        env = service_env(tmp, info)
        service_tmp = env["TMPDIR"]

        # The private core's start alone, then one listing, in a service of its own.
        svc = harness.Service(env=env).start()
        cookie = svc.login_fixture("owner@example.com")
        warm(svc, cookie)
        hwm0 = vm(svc.proc.pid, "VmHWM")
        start = time.perf_counter()
        r = svc.post("/api/core/delay", {"name": "节点 0000"}, cookie=cookie)
        start_only = time.perf_counter() - start
        assert r.status == 200, r.body
        hwm_start = vm(svc.proc.pid, "VmHWM")
        timed_get("127.0.0.1", svc.port, "/api/core/proxies", {"Cookie": cookie})
        hwm_listing = vm(svc.proc.pid, "VmHWM")
        svc.cleanup()

        svc = harness.Service(env=env).start()
        cookie = svc.login_fixture("owner@example.com")
        warm(svc, cookie)
        pid = svc.proc.pid
        base_hwm = vm(pid, "VmHWM")

        headers = {"Cookie": cookie}
        first, body = timed_get("127.0.0.1", svc.port, "/api/core/proxies", headers)
        listing = json.loads(body)
        assert listing["prepared"] is True and len(listing["proxies"]) >= NODES + GROUPS, "unexpected listing"
        hwm_first = vm(pid, "VmHWM")
        following = [timed_get("127.0.0.1", svc.port, "/api/core/proxies", headers)[0] for _ in range(FOLLOWING)]
        hwm_end = vm(pid, "VmHWM")

        (private_dir,) = [os.path.join(service_tmp, d) for d in os.listdir(service_tmp)
                          if d.startswith("lumeta-node-prepare-")]
        config_path = os.path.join(private_dir, "config.yaml")
        with open(config_path, "rb") as f:
            conf = yaml.safe_load(f)
        host, port = conf["external-controller"].rsplit(":", 1)
        direct_headers = {"Authorization": "Bearer " + conf["secret"]}
        reference = [timed_get(host, int(port), "/proxies", direct_headers)[0] for _ in range(FOLLOWING)]
        reference_first = direct_start(config_path, os.path.join(tmp, "direct"))

        def ms(v):
            return "%.1f ms" % (v * 1000)

        p50, p99 = percentile(following, 50), percentile(following, 99)
        r50, r99 = percentile(reference, 50), percentile(reference, 99)
        growth = hwm_end - base_hwm
        print("profile: %d nodes in %d groups, %d bytes; listing %d bytes" % (NODES, GROUPS, profile_size, len(body)))
        print("first listing (reduce, start, ready, list): %s   reference (direct core start + list): %s   ratio %.2f"
              % (ms(first), ms(reference_first), first / reference_first))
        print("following listings p50: %s   reference p50: %s   ratio %.2f" % (ms(p50), ms(r50), p50 / r50))
        print("following listings p99: %s   reference p99: %s   ratio %.2f   (goal p99 < 50 ms: %s)"
              % (ms(p99), ms(r99), p99 / r99, "met" if p99 < 0.05 else "not met"))
        print("service overhead per listing p50: %s" % ms(max(0.0, p50 - r50)))
        print("peak RSS (VmHWM): before %.1f MiB, after first %.1f MiB, after all %.1f MiB" %
              (base_hwm / 2**20, hwm_first / 2**20, hwm_end / 2**20))
        print("peak RSS growth: %.1f MiB = %.2f x profile size   (goal <= 3: %s)"
              % (growth / 2**20, growth / profile_size, "met" if growth <= 3 * profile_size else "not met"))
        print("private core start alone (node delay test): %s; peak RSS growth %.1f MiB = %.2f x profile size"
              % (ms(start_only), (hwm_start - hwm0) / 2**20, (hwm_start - hwm0) / profile_size))
        print("then one listing: peak RSS growth %.1f MiB = %.2f x profile size (%.2f x the listing's size)"
              % ((hwm_listing - hwm_start) / 2**20, (hwm_listing - hwm_start) / profile_size,
                 (hwm_listing - hwm_start) / len(body)))
        print("load average during the run: %s" % open("/proc/loadavg").read().split()[:3])
    finally:
        if svc:
            svc.cleanup()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
