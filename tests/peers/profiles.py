#!/usr/bin/env python3
"""Clash subscription profiles for the peers, the demo and the benchmarks.

    demo_profile()            a realistic profile: 36 nodes of five kinds in regional groups, a
                              selector, an automatic group, streaming and direct groups, rules
    sized_profile(n)          a small valid profile padded with comment lines to exactly n bytes
    big_profile(nodes, size)  `nodes` nodes in 40 groups, padded with rules to exactly `size` bytes

Every profile passes the YAML check of the service (a mapping whose "proxies" is a list) and the
configuration check of the router's stand-in core. Command line:

    python3 tests/peers/profiles.py demo|sized N|big NODES SIZE > FILE
"""

import json
import sys

REGIONS = [
    ("香港", "hk"), ("日本", "jp"), ("新加坡", "sg"), ("台湾", "tw"), ("美国", "us"), ("韩国", "kr"),
]


def _q(text):
    """A YAML double-quoted scalar (JSON's string form is one)."""
    return json.dumps(text, ensure_ascii=False)


def _node(name, index, host):
    kind = ("ss", "vmess", "trojan", "vless", "hysteria2")[index % 5]
    common = "name: %s, type: %s, server: %s, port: %d" % (_q(name), kind, host, 443 if kind != "ss" else 8388)
    if kind == "ss":
        extra = "cipher: aes-128-gcm, password: %s, udp: true" % _q("pw-%06d" % index)
    elif kind == "vmess":
        extra = ("uuid: 6b1c0e8a-%04x-4f00-8000-%012x, alterId: 0, cipher: auto, tls: true, network: ws, "
                 "ws-opts: {path: /ws/%d, headers: {Host: %s}}" % (index % 65536, index, index, host))
    elif kind == "trojan":
        extra = "password: %s, sni: %s, udp: true, skip-cert-verify: false" % (_q("tj-%06d" % index), host)
    elif kind == "vless":
        extra = ("uuid: 0c7b9f3e-%04x-4a00-9000-%012x, tls: true, flow: xtls-rprx-vision, servername: %s, "
                 "client-fingerprint: chrome" % (index % 65536, index, host))
    else:
        extra = "password: %s, sni: %s, up: 50 Mbps, down: 200 Mbps" % (_q("hy-%06d" % index), host)
    return "  - {%s, %s}\n" % (common, extra)


def _groups(names, regional):
    out = ["proxy-groups:\n"]
    out.append("  - {name: 节点选择, type: select, proxies: [%s]}\n"
               % ", ".join(_q(n) for n in ["自动选择"] + list(regional) + ["DIRECT"]))
    out.append("  - {name: 自动选择, type: url-test, url: 'https://www.gstatic.com/generate_204', interval: 300, "
               "tolerance: 50, proxies: [%s]}\n" % ", ".join(_q(n) for n in names))
    for group, members in regional.items():
        out.append("  - {name: %s, type: select, proxies: [%s]}\n" % (_q(group), ", ".join(_q(n) for n in members)))
    first = next(iter(regional))
    out.append("  - {name: 流媒体, type: select, proxies: [节点选择, %s]}\n" % _q(first))
    out.append("  - {name: 全球直连, type: select, proxies: [DIRECT, 节点选择]}\n")
    return "".join(out)


HEAD = ("mixed-port: 7890\nallow-lan: true\nmode: rule\nlog-level: info\n"
        "external-controller: 127.0.0.1:9090\n")
RULES = ("rules:\n  - DOMAIN-SUFFIX,youtube.com,流媒体\n  - DOMAIN-SUFFIX,netflix.com,流媒体\n"
         "  - DOMAIN-SUFFIX,cn,全球直连\n  - GEOIP,CN,全球直连\n  - MATCH,节点选择\n")


def demo_profile():
    names, regional, lines = [], {}, []
    index = 0
    for region, code in REGIONS:
        for n in range(1, 7):
            name = "%s %02d" % (region, n)
            names.append(name)
            regional.setdefault(region + "节点", []).append(name)
            lines.append(_node(name, index, "%s%02d.demo-nodes.example" % (code, n)))
            index += 1
    return HEAD + "proxies:\n" + "".join(lines) + _groups(names, regional) + RULES


def sized_profile(size):
    """A valid profile of exactly SIZE bytes (at least 200): two nodes, then comment lines."""
    text = ("proxies:\n" + _node("填充 01", 0, "a.example") + _node("填充 02", 2, "b.example")
            + "proxy-groups:\n  - {name: 节点选择, type: select, proxies: [填充 01, 填充 02]}\n")
    body = text.encode("utf-8")
    if size < len(body) + 2:
        raise ValueError("size too small for a profile")
    pad = size - len(body)
    out = [body]
    while pad > 0:
        line = min(pad, 1024)
        out.append(b"#" + b"p" * (line - 2) + b"\n" if line >= 2 else b"\n")
        pad -= line
    data = b"".join(out)
    assert len(data) == size
    return data


def big_profile(nodes=20000, size=None, groups=40):
    """NODES nodes in GROUPS regional groups (each node in one) plus the usual groups; with SIZE,
    padded with DOMAIN-SUFFIX rules (and a final comment) to exactly SIZE bytes."""
    names, regional, lines = [], {}, []
    for i in range(nodes):
        region, code = REGIONS[i % len(REGIONS)]
        name = "%s %05d" % (region, i)
        names.append(name)
        regional.setdefault("%s 组 %02d" % (region, i % groups), []).append(name)
        lines.append(_node(name, i, "%s%05d.bench-nodes.example" % (code, i)))
    text = (HEAD + "proxies:\n" + "".join(lines) + _groups(names, regional) + RULES).encode("utf-8")
    if size is None:
        return text
    if len(text) + 64 > size:
        raise ValueError("profile of %d bytes does not fit in %d" % (len(text), size))
    out = [text]
    left = size - len(text)
    i = 0
    while left > 80:
        rule = ("  - DOMAIN-SUFFIX,site%07d.example,节点选择\n" % i).encode("utf-8")
        out.append(rule)
        left -= len(rule)
        i += 1
    out.append(b"#" + b"r" * (left - 2) + b"\n")
    data = b"".join(out)
    assert len(data) == size, (len(data), size)
    return data


def main(argv):
    if argv[:1] == ["demo"]:
        sys.stdout.write(demo_profile())
    elif argv[:1] == ["sized"] and len(argv) == 2:
        sys.stdout.buffer.write(sized_profile(int(argv[1])))
    elif argv[:1] == ["big"] and len(argv) == 3:
        sys.stdout.buffer.write(big_profile(int(argv[1]), int(argv[2])))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
