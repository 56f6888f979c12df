#!/usr/bin/env python3
"""Panel proxy pass-through of a 4 MiB panel answer, against the same answer fetched straight from
the panel, in one run.

Runs inside a private network namespace (tests/peers/netns.py; needs root) so that the session's
panel endpoint https://panel.test is the panel peer, started as a process of its own on a
documentation address on `lo` (its Python work then does not share this process's interpreter
lock). The panel answers GET /api/v1/user/notice/fetch with a JSON document of just under 4 MiB:
notices with Chinese text, secrets, the panel's own host in strings and keys, and integers beyond
64 bits, so that the proxy decodes, redacts and encodes all of it. Measured:

  time    GET /api/xboard/notices through the service against GET of the panel path straight from
          the panel (same client: Python's http.client, whole body read), median of RUNS each,
          interleaved; the added time is the difference, and its ratio to the direct fetch
  memory  the service's VmHWM during one pass-through against its VmRSS before it: the first
          pass-through of a service that has made one small panel call, and one after it (as on a router that has used the page
          before: the allocator keeps what the first one freed). The peak is reset through
          /proc/PID/clear_refs where the kernel allows it

    python3 bench/xboard_bench.py [build dir]
"""

import http.client
import json
import os
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "tests", "peers")
sys.path.insert(0, PEERS)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
os.environ.setdefault("LUMETA_TEST_BIN", os.path.join(build, "tests", "lumeta-openclash-test"))
os.environ.setdefault("LUMETA_WEB_DIR", os.path.join(build, "web"))

import netns  # noqa: E402
from proc_memory import clear_peak, proc_status  # noqa: E402

PANEL_IP = "203.0.113.10"
PATH = "/api/v1/user/notice/fetch"
LIMIT = 4 * 1024 * 1024
RUNS = 15


def answer_body(host):
    """A panel answer of just under LIMIT bytes."""
    items = []
    size = 64
    i = 0
    while True:
        item = {
            "id": i, "title": "公告 %d：节点维护与续费优惠" % i,
            "content": "尊敬的用户，香港与日本节点将于本周进行例行维护，届时请切换至其他地区节点。" * 2,
            "img_url": "https://%s/img/%d.png" % (host, i), "tags": ["维护", "活动"], "show": 1,
            "token": "secret-%08d" % i, "detail": {"subscribe_url": "https://%s/sub/%d" % (host, i),
                                                   "hits": 123456789012345678901234567890 + i, "rate": "1.50"},
            host + "_mirror": "x", "created_at": 1765000000 + i, "updated_at": 1765000000 + i,
        }
        text = json.dumps(item, ensure_ascii=False, separators=(",", ":"))
        if size + len(text.encode()) + 1 > LIMIT - 64:
            break
        items.append(text)
        size += len(text.encode()) + 1
        i += 1
    body = '{"status":"success","message":"操作成功","data":[%s],"total":%d}' % (",".join(items), len(items))
    return body.encode()


def mib(n):
    return n / 1048576.0


def main():
    ok, why = netns.available()
    if not ok:
        sys.exit("xboard_bench: " + why)
    netns.enter([PANEL_IP], {"panel.test": [PANEL_IP]})

    import harness
    import testca

    harness.TEST_BIN = os.environ["LUMETA_TEST_BIN"]
    harness.WEB_DIR = os.environ["LUMETA_WEB_DIR"]
    tmp = tempfile.mkdtemp(prefix="lumeta-xboard-bench-")
    certs = testca.ensure(os.path.join(tmp, "ca"), hosts=["panel.test"])
    accounts = os.path.join(tmp, "accounts.json")
    with open(accounts, "w") as f:
        json.dump([{"email": "bench@example.com", "token": "test-token", "auth_data": "Bearer test",
                    "allowlisted": False}], f)
    peer = subprocess.Popen([sys.executable, os.path.join(PEERS, "panel.py"), "--host", PANEL_IP, "--port", "443",
                             "--cert", certs["cert"], "--key", certs["key"], "--accounts", accounts,
                             "--watch-stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    ready = json.loads(peer.stdout.readline())
    body = answer_body("panel.test")
    req = urllib.request.Request("http://127.0.0.1:%d/script" % ready["control_port"], method="POST",
                                 data=json.dumps({"path": PATH, "answer": {
                                     "body": body.decode(), "headers": [["Content-Type", "application/json"]]}}).encode())
    urllib.request.urlopen(req).read()

    ctx = ssl.create_default_context(cafile=certs["ca"])

    def direct():
        t = time.perf_counter()
        c = http.client.HTTPSConnection("panel.test", 443, context=ctx, timeout=60)
        c.request("GET", PATH, headers={"Authorization": "Bearer test", "Accept": "application/json"})
        r = c.getresponse()
        data = r.read()
        c.close()
        return time.perf_counter() - t, r.status, data

    svc = harness.Service(env={"SSL_CERT_FILE": certs["ca"],
                               "LUMETA_TEST_CONFIG_SOURCES": "https://127.0.0.1:1/ConFigOss4.json"}).start()
    try:
        cookie = svc.login_fixture("bench@example.com")
        pid = svc.proc.pid

        def proxied():
            t = time.perf_counter()
            c = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=60)
            c.request("GET", "/api/xboard/notices", headers={"Cookie": cookie})
            r = c.getresponse()
            data = r.read()
            c.close()
            return time.perf_counter() - t, r.status, data

        # The first 4 MiB pass-through of a service that has made one small panel call (libcurl and
        # TLS loaded), and then one with the allocator's arenas warm.
        c = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=60)
        c.request("GET", "/api/xboard/user", headers={"Cookie": cookie})
        small = c.getresponse()
        small.read()
        c.close()
        if small.status != 200:
            sys.exit("GET user failed: %d" % small.status)
        cold_idle = proc_status(pid)["VmRSS"]
        cold_separate = clear_peak(pid)
        _, st, data = proxied()
        cold_peak = proc_status(pid)["VmHWM"]
        if st != 200:
            sys.exit("warm-up failed: %d %s\n%s" % (st, data[:300], svc.stderr()[-2000:]))
        _, st, raw = direct()
        assert st == 200 and raw == body, "the direct fetch differs from the scripted answer"
        out = json.loads(data)
        assert "token" not in out["data"][0] and out["data"][0]["img_url"] == ""
        assert out["data"][0]["detail"] == {"hits": 123456789012345678901234567890, "rate": "1.50"}

        idle = proc_status(pid)["VmRSS"]
        separate = clear_peak(pid)
        proxied()
        peak = proc_status(pid)["VmHWM"]

        direct_times, proxy_times = [], []
        for _ in range(RUNS):
            direct_times.append(direct()[0])
            proxy_times.append(proxied()[0])
        final = proc_status(pid)
        durations = [r["duration_ms"] for r in svc.records() if r.get("event") == "xboard_notices"][-RUNS:]
    finally:
        svc.cleanup()
        peer.stdin.close()
        peer.wait(timeout=30)

    d = statistics.median(direct_times) * 1000
    p = statistics.median(proxy_times) * 1000
    print("panel answer %d bytes (%.2f MiB); passed on %d bytes after redaction" % (len(body), mib(len(body)),
                                                                                    len(data)))
    print("time, median of %d" % RUNS)
    print("  straight from the panel      %7.1f ms" % d)
    print("  through /api/xboard/notices  %7.1f ms" % p)
    print("  added                        %7.1f ms = %.2f x the direct fetch (goal < 1.5)" % (p - d, (p - d) / d))
    print("  service's own record of the request (duration_ms), median %7.1f ms" % statistics.median(durations))
    print("memory")
    if cold_separate:
        print("  first pass-through (after one small call): VmRSS %.1f MiB before, peak %.1f MiB, added %.1f MiB"
              " = %.2f x the answer" % (mib(cold_idle), mib(cold_peak), mib(cold_peak - cold_idle),
                                        (cold_peak - cold_idle) / len(body)))
    print("  idle VmRSS                   %7.1f MiB" % mib(idle))
    if separate:
        print("  peak of one pass-through     %7.1f MiB, added %.1f MiB = %.2f x the answer (goal < 3)" % (
            mib(peak), mib(peak - idle), (peak - idle) / len(body)))
    else:
        print("  (peak cannot be reset here: VmHWM covers the warm-up too)")
        print("  VmHWM                        %7.1f MiB, added %.1f MiB = %.2f x the answer (goal < 3)" % (
            mib(peak), mib(peak - idle), (peak - idle) / len(body)))
    print("  VmRSS after all runs         %7.1f MiB" % mib(final["VmRSS"]))


if __name__ == "__main__":
    main()
