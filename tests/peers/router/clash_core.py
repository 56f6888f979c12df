#!/usr/bin/env python3
"""A small stand-in for the Clash core that OpenClash runs.

  clash_meta -t -d DIR -f FILE   check the configuration (exit 0 when usable, 1 with the reason)
  clash_meta -d DIR -f FILE      serve: the controller REST API on "external-controller" (Bearer
                                 "secret") and an explicit HTTP proxy on "mixed-port"/"port" that
                                 answers every request itself and never connects anywhere
  clash_meta -v                  print the version

Only loopback addresses (or addresses put on "lo") are ever listened on; an "external-controller" host
of 0.0.0.0, "::" or nothing means 127.0.0.1.  Behaviour knobs are read from the control file at each
use (README.md): "core" applies to every core, "openclash_core" to the core that OpenClash's init script
starts and "private_core" to any other, on top of "core".
"""

import base64
import binascii
import datetime
import http.client
import ipaddress
import json
import os
import random
import re
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import uuid
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402

VERSION = "v1.19.0-lumeta-fake"
ROLE = os.environ.get("ROUTER_CORE_ROLE") or "private"

PROXY_TYPES = {
    "ss": "Shadowsocks", "ssr": "ShadowsocksR", "snell": "Snell", "socks5": "Socks5", "http": "Http",
    "vmess": "Vmess", "vless": "Vless", "trojan": "Trojan", "hysteria": "Hysteria",
    "hysteria2": "Hysteria2", "wireguard": "WireGuard", "tuic": "Tuic", "ssh": "Ssh",
    "mieru": "Mieru", "anytls": "AnyTLS", "direct": "Direct", "dns": "Dns", "reject": "Reject",
}
SERVERLESS = {"direct", "dns", "reject"}
GROUP_TYPES = {"select": "Selector", "url-test": "URLTest", "fallback": "Fallback",
               "load-balance": "LoadBalance", "relay": "Relay"}
BUILTINS = [("DIRECT", "Direct"), ("REJECT", "Reject"), ("REJECT-DROP", "RejectDrop"),
            ("PASS", "Pass"), ("COMPATIBLE", "Compatible")]
BUILTIN_NAMES = {n for n, _ in BUILTINS}
PROVIDER_TYPES = {"http": "HTTP", "file": "File", "inline": "Inline"}
MODES = ("rule", "global", "direct")
LOGICAL_RULES = ("AND", "OR", "NOT", "SUB-RULE")
MAX_HISTORY = 10


def now_text():
    return datetime.datetime.now().astimezone().isoformat(timespec="milliseconds")


def log(level, message):
    sys.stdout.write('time="%s" level=%s msg="%s"\n' % (now_text(), level, message.replace('"', "'")))
    sys.stdout.flush()


# ---------------------------------------------------------------------------------------------------
# Knobs


class Knobs:
    def __init__(self):
        self.last = {}
        self.lock = threading.Lock()

    def get(self):
        try:
            raw = common.load_knobs()
        except common.ControlError as e:
            log("warning", "control knobs ignored: %s" % e)
            return self.last
        merged = {}
        for section in ("core", ROLE + "_core"):
            value = raw.get(section)
            if isinstance(value, dict):
                merged.update(value)
        with self.lock:
            self.last = merged
        return merged


KNOBS = Knobs()


# ---------------------------------------------------------------------------------------------------
# Configuration check


def _port_ok(value):
    if isinstance(value, bool):
        return False
    if isinstance(value, int):
        return 1 <= value <= 65535
    return isinstance(value, str) and value.isdigit() and 1 <= int(value) <= 65535


def check_proxy(p, where):
    if not isinstance(p, dict):
        return "%s: not a mapping" % where
    name = p.get("name")
    if not isinstance(name, str) or not name:
        return "%s: missing name" % where
    ptype = p.get("type")
    if not isinstance(ptype, str) or not ptype:
        return "%s %s: missing type" % (where, name)
    if ptype.lower() not in PROXY_TYPES:
        return "%s %s: unsupport proxy type: %s" % (where, name, ptype)
    if ptype.lower() not in SERVERLESS:
        if not isinstance(p.get("server"), str) or not p.get("server"):
            return "%s %s: missing server" % (where, name)
        if not _port_ok(p.get("port")):
            return "%s %s: invalid port" % (where, name)
    return None


def check_config(conf):
    """The first problem that makes CONF unusable, or None."""
    if not isinstance(conf, dict):
        return "configuration is not a mapping"
    proxies = conf.get("proxies")
    if proxies is None:
        proxies = []
    if not isinstance(proxies, list):
        return "proxies: must be a list"
    names = set(BUILTIN_NAMES) | {"GLOBAL"}
    for i, p in enumerate(proxies):
        problem = check_proxy(p, "proxy %d" % i)
        if problem:
            return problem
        if p["name"] in names:
            return "proxy %s is the duplicate name" % p["name"]
        names.add(p["name"])
    providers = conf.get("proxy-providers")
    if providers is None:
        providers = {}
    if not isinstance(providers, dict):
        return "proxy-providers: must be a mapping"
    for pname, pv in providers.items():
        if not isinstance(pv, dict):
            return "proxy provider %s: not a mapping" % pname
        vtype = pv.get("type")
        if vtype not in PROVIDER_TYPES:
            return "proxy provider %s: unsupported vehicle type: %s" % (pname, vtype)
        if vtype == "http" and not isinstance(pv.get("url"), str):
            return "proxy provider %s: missing url" % pname
        if vtype == "file" and not isinstance(pv.get("path"), str):
            return "proxy provider %s: missing path" % pname
        if vtype == "inline":
            payload = pv.get("payload")
            if not isinstance(payload, list):
                return "proxy provider %s: missing payload" % pname
            for i, p in enumerate(payload):
                problem = check_proxy(p, "proxy provider %s proxy %d" % (pname, i))
                if problem:
                    return problem
    groups = conf.get("proxy-groups")
    if groups is None:
        groups = []
    if not isinstance(groups, list):
        return "proxy-groups: must be a list"
    group_members = {}
    for i, g in enumerate(groups):
        if not isinstance(g, dict):
            return "proxy group %d: not a mapping" % i
        gname = g.get("name")
        if not isinstance(gname, str) or not gname:
            return "proxy group %d: missing name" % i
        if gname in names:
            return "proxy group %s: the duplicate name" % gname
        names.add(gname)
        gtype = g.get("type")
        if gtype not in GROUP_TYPES:
            return "proxy group %s: unsupported group type: %s" % (gname, gtype)
        members = g.get("proxies") or []
        use = g.get("use") or []
        if not isinstance(members, list) or not all(isinstance(m, str) for m in members):
            return "proxy group %s: 'proxies' must be a list of names" % gname
        if not isinstance(use, list) or not all(isinstance(u, str) for u in use):
            return "proxy group %s: 'use' must be a list of provider names" % gname
        for u in use:
            if u not in providers:
                return "proxy group %s: provider %s not found" % (gname, u)
        if not members and not use and not (g.get("include-all") or g.get("include-all-proxies")
                                            or g.get("include-all-providers")):
            return "proxy group %s: 'proxies' or 'use' is required" % gname
        group_members[gname] = members
    for gname, members in group_members.items():
        for m in members:
            if m not in names:
                return "proxy group %s: '%s' not found" % (gname, m)
    # A group may not contain itself through other groups.
    state = {}

    def visit(name):
        state[name] = 1
        for m in group_members.get(name, ()):
            if m in group_members:
                if state.get(m) == 1 or (state.get(m) is None and visit(m)):
                    return True
        state[name] = 2
        return False

    for gname in group_members:
        if state.get(gname) is None and visit(gname):
            return "loop is detected in ProxyGroup, please check following ProxyGroups: %s" % gname
    rules = conf.get("rules")
    if rules is None:
        rules = []
    if not isinstance(rules, list):
        return "rules: must be a list"
    for i, rule in enumerate(rules):
        if not isinstance(rule, str):
            return "rules[%d]: not a string" % i
        parts = [p.strip() for p in rule.split(",")]
        rtype = parts[0].upper()
        if rtype in LOGICAL_RULES:
            continue
        if rtype == "MATCH":
            target = parts[1] if len(parts) > 1 else ""
        elif len(parts) >= 3:
            target = parts[2]
        else:
            return "rules[%d] [%s] error: format invalid" % (i, rule)
        if target not in names and target not in BUILTIN_NAMES:
            return "rules[%d] [%s] error: proxy [%s] not found" % (i, rule, target)
    return None


# A document whose aliases would expand it past this many nodes (and past this many times its own
# size) is refused, as a native core's YAML decoder refuses excessive aliasing.
ALIAS_EXPANSION_LIMIT = 100000
ALIAS_EXPANSION_RATIO = 10


def check_aliasing(data):
    """Raises ValueError when the aliases of DATA expand it far beyond its own size."""
    # Only a document with anchors and aliases is parsed again (a large profile's "&" and "*" are
    # inside URLs, passwords and rules).
    import re
    if not re.search(rb"(?:^|[\s\[{,])&\S", data) or not re.search(rb"(?:^|[\s\[{,])\*\S", data):
        return
    import yaml
    sizes = {}       # anchor -> nodes of its expanded content
    stack = [0]      # nodes of each open collection so far
    events = expanded = 0
    for ev in yaml.parse(data, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader)):
        events += 1
        if isinstance(ev, yaml.AliasEvent):
            n = sizes.get(ev.anchor, 1)
            expanded += n
            stack[-1] += n
            if expanded > max(ALIAS_EXPANSION_LIMIT, ALIAS_EXPANSION_RATIO * events):
                raise ValueError("yaml: document contains excessive aliasing")
        elif isinstance(ev, yaml.ScalarEvent):
            stack[-1] += 1
            if ev.anchor is not None:
                sizes[ev.anchor] = 1
        elif isinstance(ev, yaml.CollectionStartEvent):
            stack.append(1)
            stack.append(ev.anchor)
            stack.append(0)
        elif isinstance(ev, yaml.CollectionEndEvent):
            n = stack.pop()
            anchor = stack.pop()
            n += stack.pop()
            if anchor is not None:
                sizes[anchor] = n
            stack[-1] += n


def load_config(path):
    with open(path, "rb") as f:
        data = f.read()
    if not data.strip():
        raise ValueError("configuration file %s is empty" % path)
    check_aliasing(data)
    return common.load_yaml(data)


# ---------------------------------------------------------------------------------------------------
# The running core's model


def deterministic_delay(name):
    return 40 + zlib.crc32(name.encode("utf-8")) % 260


class Core:
    def __init__(self, conf, home, path):
        self.lock = threading.RLock()
        self.home = home
        self.path = path
        self.selected = {}
        # The encoded "/proxies" reply, kept until a selection, a delay result or a reload changes
        # it: a native core answers a listing of thousands of nodes in a few milliseconds.
        self.proxies_cache = None
        self.load(conf)
        self.connections = self.initial_connections()
        self.up_total = 0
        self.down_total = 0

    # --- model construction

    def load(self, conf):
        with self.lock:
            self.conf = conf
            self.mode = str(conf.get("mode") or "rule").lower()
            if self.mode not in MODES:
                self.mode = "rule"
            self.log_level = str(conf.get("log-level") or "info")
            self.configs_patch = {}
            self.nodes = {}        # name -> node record
            self.node_order = []
            for name, ptype in BUILTINS:
                self.nodes[name] = {"name": name, "type": ptype, "udp": True, "provider": "",
                                    "history": [], "id": str(uuid.uuid4())}
            for p in conf.get("proxies") or []:
                self.add_node(p, "")
            self.providers = {}
            for pname, pv in (conf.get("proxy-providers") or {}).items():
                members = []
                for p in self.provider_payload(pname, pv):
                    if isinstance(p, dict) and isinstance(p.get("name"), str):
                        self.add_node(p, pname)
                        members.append(p["name"])
                self.providers[pname] = {"name": pname, "vehicleType": PROVIDER_TYPES.get(pv.get("type"), "Compatible"),
                                         "members": members, "updatedAt": now_text(),
                                         "testUrl": (pv.get("health-check") or {}).get("url", "")
                                         if isinstance(pv.get("health-check"), dict) else ""}
            self.groups = {}
            self.group_order = []
            for g in conf.get("proxy-groups") or []:
                self.groups[g["name"]] = {"name": g["name"], "type": GROUP_TYPES[g["type"]],
                                          "all": self.group_members(g), "hidden": bool(g.get("hidden")),
                                          "icon": str(g.get("icon") or ""), "testUrl": str(g.get("url") or ""),
                                          "history": [], "id": str(uuid.uuid4())}
                self.group_order.append(g["name"])
            self.groups["GLOBAL"] = {"name": "GLOBAL", "type": "Selector",
                                     "all": ["DIRECT", "REJECT"] + self.group_order + self.node_order,
                                     "hidden": False, "icon": "", "testUrl": "", "history": [],
                                     "id": str(uuid.uuid4())}
            self.selected = {g: n for g, n in self.selected.items()
                             if g in self.groups and n in self.groups[g]["all"]}
            self.rules = [self.rule_json(r) for r in conf.get("rules") or [] if isinstance(r, str)]
            self.proxies_cache = None

    def add_node(self, p, provider):
        name = p["name"]
        if name not in self.nodes:
            self.node_order.append(name)
        self.nodes[name] = {"name": name, "type": PROXY_TYPES.get(str(p.get("type", "")).lower(), "Unknown"),
                            "udp": bool(p.get("udp")), "provider": provider, "history": [],
                            "id": str(uuid.uuid4())}

    def provider_payload(self, pname, pv):
        injected = (KNOBS.get().get("providers") or {}).get(pname)
        if isinstance(injected, list):
            return injected
        if pv.get("type") == "inline":
            return pv.get("payload") or []
        rel = pv.get("path")
        if not isinstance(rel, str):
            return []
        path = rel if os.path.isabs(rel) else os.path.join(self.home, rel)
        try:
            doc = load_config(path)
        except Exception:
            # A provider whose file is missing starts empty; nothing is ever downloaded.
            return []
        if isinstance(doc, dict) and isinstance(doc.get("proxies"), list):
            return doc["proxies"]
        return []

    def group_members(self, g):
        members = list(g.get("proxies") or [])
        extra = []
        for u in g.get("use") or []:
            extra += self.providers.get(u, {}).get("members", [])
        if g.get("include-all") or g.get("include-all-proxies"):
            extra += [n for n in self.node_order if not self.nodes[n]["provider"]]
        if g.get("include-all") or g.get("include-all-providers"):
            for prov in self.providers.values():
                extra += prov["members"]
        pattern = g.get("filter")
        if isinstance(pattern, str) and pattern:
            try:
                rx = re.compile(pattern)
                extra = [n for n in extra if rx.search(n)]
            except re.error:
                pass
        pattern = g.get("exclude-filter")
        if isinstance(pattern, str) and pattern:
            try:
                rx = re.compile(pattern)
                extra = [n for n in extra if not rx.search(n)]
            except re.error:
                pass
        for n in extra:
            if n not in members:
                members.append(n)
        return members

    @staticmethod
    def rule_json(rule):
        parts = [p.strip() for p in rule.split(",")]
        rtype = parts[0].upper()
        if rtype == "MATCH":
            payload, target = "", parts[1] if len(parts) > 1 else ""
        elif rtype in LOGICAL_RULES:
            payload, target = ",".join(parts[1:-1]), parts[-1]
        else:
            payload, target = (parts[1] if len(parts) > 1 else ""), (parts[2] if len(parts) > 2 else "")
        pretty = "".join(w.capitalize() for w in rtype.split("-"))
        pretty = {"IpCidr": "IPCIDR", "IpCidr6": "IPCIDR6", "Geoip": "GeoIP", "Geosite": "GeoSite",
                  "SrcIpCidr": "SrcIPCIDR", "DstPort": "DstPort", "RuleSet": "RuleSet"}.get(pretty, pretty)
        return {"type": pretty, "payload": payload, "proxy": target, "size": -1}

    def initial_connections(self):
        spec = KNOBS.get().get("connections", 2)
        if isinstance(spec, list):
            return [dict(c, id=str(c.get("id") or uuid.uuid4())) for c in spec if isinstance(c, dict)]
        try:
            count = max(0, int(spec))
        except (TypeError, ValueError):
            count = 2
        out = []
        chain_group = self.group_order[0] if self.group_order else "DIRECT"
        for i in range(count):
            out.append({"id": str(uuid.uuid4()),
                        "metadata": {"network": "tcp", "type": "HTTPS", "sourceIP": "192.168.1.%d" % (100 + i),
                                     "destinationIP": "", "sourcePort": str(50000 + i), "destinationPort": "443",
                                     "host": "site-%d.example" % i, "dnsMode": "normal", "processPath": "",
                                     "specialProxy": ""},
                        "upload": 1024 * (i + 1), "download": 8192 * (i + 1), "start": now_text(),
                        "chains": [self.resolve(chain_group), chain_group], "rule": "Match",
                        "rulePayload": ""})
        return out

    # --- views

    def now_of(self, gname):
        g = self.groups[gname]
        members = g["all"]
        if not members:
            return ""
        if g["type"] == "Selector":
            return self.selected.get(gname) or members[0]
        if g["type"] == "URLTest":
            return min(members, key=lambda m: (self.last_delay(m) or 10 ** 9, members.index(m)))
        if g["type"] == "Fallback":
            return members[0]
        return None

    def resolve(self, name, depth=0):
        """The node a name ends on, following groups' current choices."""
        if name in self.groups and depth < 32:
            now = self.now_of(name)
            if now:
                return self.resolve(now, depth + 1)
        return name

    def last_delay(self, name):
        hist = self.history_of(name)
        return hist[-1]["delay"] if hist else None

    def history_of(self, name):
        if name in self.nodes:
            return self.nodes[name]["history"]
        if name in self.groups:
            target = self.resolve(name)
            return self.nodes[target]["history"] if target in self.nodes else []
        return []

    def node_json(self, name):
        n = self.nodes[name]
        return {"name": name, "type": n["type"], "udp": n["udp"], "xudp": False, "tfo": False,
                "mptcp": False, "smux": False, "interface": "", "dialer-proxy": "", "routing-mark": 0,
                "provider-name": n["provider"], "alive": True, "history": list(n["history"]), "extra": {},
                "id": n["id"]}

    def group_json(self, name):
        g = self.groups[name]
        out = {"name": name, "type": g["type"], "all": list(g["all"]), "udp": True, "xudp": False,
               "tfo": False, "mptcp": False, "smux": False, "interface": "", "dialer-proxy": "",
               "routing-mark": 0, "alive": True, "history": list(self.history_of(name)),
               "hidden": g["hidden"], "icon": g["icon"], "testUrl": g["testUrl"], "expectedStatus": "*",
               "extra": {}, "id": g["id"]}
        now = self.now_of(name)
        if now is not None:
            out["now"] = now
        if g["type"] == "URLTest":
            out["fixed"] = ""
        return out

    def item_json(self, name):
        with self.lock:
            if name in self.groups:
                return self.group_json(name)
            if name in self.nodes:
                return self.node_json(name)
            return None

    def proxies_json(self):
        with self.lock:
            names = sorted(set(self.nodes) | set(self.groups))
            return {"proxies": {n: (self.group_json(n) if n in self.groups else self.node_json(n))
                                for n in names}}

    def proxies_bytes(self):
        with self.lock:
            if self.proxies_cache is None:
                self.proxies_cache = json_bytes(self.proxies_json())
            return self.proxies_cache

    def select(self, group, name):
        with self.lock:
            if group not in self.groups and group not in self.nodes:
                return 404, {"message": "Resource not found"}
            if group not in self.groups or self.groups[group]["type"] != "Selector":
                return 400, {"message": "Must be a Selector"}
            if name not in self.groups[group]["all"]:
                return 400, {"message": "Selector update error: proxy not exist"}
            self.selected[group] = name
            self.proxies_cache = None
        log("info", "[Selector] %s selected %s" % (group, name))
        return 204, None

    def record_delay(self, name, delay):
        with self.lock:
            target = self.resolve(name)
            if target in self.nodes:
                hist = self.nodes[target]["history"]
                hist.append({"time": now_text(), "delay": delay})
                del hist[:-MAX_HISTORY]
                self.proxies_cache = None

    def delay(self, name, timeout_ms):
        with self.lock:
            if name not in self.nodes and name not in self.groups:
                return 404, {"message": "Resource not found"}
            target = self.resolve(name)
        knobs = KNOBS.get()
        scripted = knobs.get("delays") or {}
        spread = random_delay_range(knobs.get("delay_random_ms"))
        if name in scripted:
            outcome = scripted[name]
        elif target in scripted:
            outcome = scripted[target]
        elif spread:
            # A probe that takes as long as the delay it reports.
            outcome = random.randint(*spread)
            time.sleep(outcome / 1000.0)
        else:
            outcome = knobs.get("delay_default", deterministic_delay(target))
        if isinstance(outcome, bool) or not isinstance(outcome, (int, str)):
            outcome = "error"
        wait = knobs.get("delay_wait_ms")
        if isinstance(wait, list) and len(wait) == 2:
            time.sleep(random.uniform(float(wait[0]), float(wait[1])) / 1000.0)
        elif isinstance(wait, (int, float)) and not isinstance(wait, bool):
            time.sleep(wait / 1000.0)
        if outcome == "hang":
            time.sleep(timeout_ms / 1000.0)
            outcome = "timeout"
        if outcome == "timeout":
            self.record_delay(name, 0)
            return 504, {"message": "Timeout"}
        if outcome == "error" or not isinstance(outcome, int):
            self.record_delay(name, 0)
            return 503, {"message": "An error occurred in the delay test"}
        self.record_delay(name, outcome)
        return 200, {"delay": outcome}

    def group_delay(self, gname, timeout_ms):
        """Tests every member of a group at once; the answer maps each member that passed to its delay
        (members that failed or timed out are left out)."""
        with self.lock:
            if gname not in self.groups:
                return 404, {"message": "Resource not found"}
            members = list(dict.fromkeys(self.groups[gname]["all"]))
        results = {}
        results_lock = threading.Lock()

        def probe(member):
            status, body = self.delay(member, timeout_ms)
            if status == 200 and body["delay"] > 0:
                with results_lock:
                    results[member] = body["delay"]

        threads = [threading.Thread(target=probe, args=(m,), daemon=True) for m in members]
        for t in threads:
            t.start()
        deadline = time.monotonic() + timeout_ms / 1000.0
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
        with results_lock:
            return 200, dict(results)

    def connections_json(self):
        with self.lock:
            if KNOBS.get().get("connections_live"):
                # Live connections: every read finds each one has moved some bytes.
                for i, c in enumerate(self.connections):
                    c["upload"] = int(c.get("upload", 0)) + random.randint(0, 4096 * (1 + i % 7))
                    c["download"] = int(c.get("download", 0)) + random.randint(0, 65536 * (1 + i % 5))
            conns = [dict(c) for c in self.connections]
            return {"downloadTotal": self.down_total + sum(int(c.get("download", 0)) for c in conns),
                    "uploadTotal": self.up_total + sum(int(c.get("upload", 0)) for c in conns),
                    "connections": conns, "memory": 31457280}

    def close_connections(self, cid=None):
        with self.lock:
            keep = []
            for c in self.connections:
                if cid is None or c.get("id") == cid:
                    self.down_total += int(c.get("download", 0))
                    self.up_total += int(c.get("upload", 0))
                else:
                    keep.append(c)
            self.connections = keep

    def providers_json(self, only=None):
        with self.lock:
            out = {}
            for pname, prov in self.providers.items():
                out[pname] = {"name": pname, "type": "Proxy", "vehicleType": prov["vehicleType"],
                              "proxies": [self.node_json(n) for n in prov["members"] if n in self.nodes],
                              "testUrl": prov["testUrl"], "expectedStatus": "*", "updatedAt": prov["updatedAt"]}
            out["default"] = {"name": "default", "type": "Proxy", "vehicleType": "Compatible",
                              "proxies": [self.node_json(n) for n in self.node_order
                                          if not self.nodes[n]["provider"]],
                              "testUrl": "", "expectedStatus": ""}
            if only is not None:
                return out.get(only)
            return {"providers": out}

    def update_provider(self, pname):
        with self.lock:
            prov = self.providers.get(pname)
            if prov is None:
                return False
            prov["updatedAt"] = now_text()
            return True

    def authentication(self):
        auth = self.conf.get("authentication")
        if isinstance(auth, list):
            return [str(a) for a in auth]
        return None

    def configs_json(self):
        c = self.conf
        with self.lock:
            out = {"port": int(c.get("port") or 0), "socks-port": int(c.get("socks-port") or 0),
                   "redir-port": int(c.get("redir-port") or 0), "tproxy-port": int(c.get("tproxy-port") or 0),
                   "mixed-port": int(c.get("mixed-port") or 0), "tun": {"enable": False},
                   "allow-lan": bool(c.get("allow-lan")), "bind-address": str(c.get("bind-address") or "*"),
                   "mode": self.mode, "log-level": self.log_level, "ipv6": bool(c.get("ipv6")),
                   "interface-name": "", "routing-mark": 0, "unified-delay": bool(c.get("unified-delay")),
                   "tcp-concurrent": bool(c.get("tcp-concurrent")), "sniffing": False}
            auth = self.authentication()
            if auth is not None:
                out["authentication"] = auth
            out.update(self.configs_patch)
            return out

    def patch_configs(self, body):
        if not isinstance(body, dict):
            return 400, {"message": "Body invalid"}
        mode = body.get("mode")
        if mode is not None:
            if not isinstance(mode, str) or mode.lower() not in MODES:
                return 400, {"message": "Body invalid"}
        with self.lock:
            if mode is not None:
                self.mode = mode.lower()
                log("info", "mode changed to %s" % self.mode)
            for key in ("log-level", "allow-lan", "ipv6", "mixed-port", "port", "socks-port"):
                if key in body:
                    self.configs_patch[key] = body[key]
        return 204, None

    def traffic_sample(self):
        with self.lock:
            up = 1000 + int(time.time() * 7) % 5000
            down = 20000 + int(time.time() * 13) % 80000
            self.up_total += up
            self.down_total += down
            return {"up": up, "down": down}

    # --- proxy side

    def proxy_credentials(self):
        auth = self.authentication() or []
        return {a for a in auth if ":" in a}


# ---------------------------------------------------------------------------------------------------
# Controller


def json_bytes(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def padded_body(size):
    """A JSON document of exactly SIZE bytes (blank when SIZE is below 10)."""
    if size < 10:
        return b" " * size
    return b'{"pad":"' + b"x" * (size - 10) + b'"}'


def random_delay_range(value):
    """[low, high] in ms from the "delay_random_ms" knob; None when unset or unusable."""
    if (isinstance(value, list) and len(value) == 2 and all(isinstance(v, int) and not isinstance(v, bool) for v in value)
            and 0 < value[0] <= value[1]):
        return value[0], value[1]
    return None


def count_fault(kind):
    """Notes one injected fault in var/run/core-faults (a line per fault: its kind)."""
    try:
        with open(os.path.join(common.run_dir(common.platform_root()), "core-faults"), "a") as f:
            f.write(kind + "\n")
    except OSError:
        pass


def knob_match(table, method, path):
    if not isinstance(table, dict):
        return None
    for key in ("%s %s" % (method, path), path):
        if key in table:
            return table[key]
    for key, value in table.items():
        k_method, _, k_path = key.partition(" ") if " " in key else ("", "", key)
        if k_method and k_method != method:
            continue
        if k_path.endswith("*") and path.startswith(k_path[:-1]):
            return value
    return None


class ControllerHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "clash"

    def version_string(self):
        return self.server_version
    core = None
    secret = ""

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        self.connection.settimeout(300)

    # replies

    def reply(self, status, body=None, headers=None):
        data = b"" if body is None else (body if isinstance(body, bytes) else json_bytes(body))
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if status not in (204, 304):
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if status not in (204, 304) and self.command != "HEAD":
            if self.slow_body:
                for i in range(0, len(data), 16):
                    self.wfile.write(data[i:i + 16])
                    self.wfile.flush()
                    time.sleep(0.02)
            else:
                self.wfile.write(data)

    def stream(self, produce, interval=1.0):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            while True:
                data = json_bytes(produce()) + b"\n"
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
                time.sleep(interval() if callable(interval) else interval)
        except (BrokenPipeError, ConnectionResetError, socket.timeout, OSError):
            self.close_connection = True

    LOG_LEVELS = ("debug", "info", "warning", "error")
    logs_sent = set()       # indexes of the "logs" knob's lines already sent by this core
    logs_lock = threading.Lock()

    def log_stream(self, level, knobs):
        """/logs?level=L: the "logs" knob's lines at or above L not sent yet (each goes out once, as a
        core logs a line once), then one line of L ("controller log line N") every "logs_interval_ms"
        (default 1000)."""
        if level not in self.LOG_LEVELS:
            level = "info"
        floor = self.LOG_LEVELS.index(level)
        script = []
        with self.logs_lock:
            for i, entry in enumerate(knobs.get("logs") or []):
                t, payload = entry
                if i in self.logs_sent or t not in self.LOG_LEVELS or self.LOG_LEVELS.index(t) < floor:
                    continue
                self.logs_sent.add(i)
                script.append({"type": t, "payload": str(payload)})
        interval = float(knobs.get("logs_interval_ms", 1000)) / 1000.0
        counter = iter(range(1 << 62))

        def produce():
            if script:
                return script.pop(0)
            return {"type": level, "payload": "controller log line %d" % next(counter)}
        # The scripted lines go out back to back; the rest at the interval.
        return self.stream(produce, interval=lambda: 0 if script else interval)

    # injected faults

    slow_body = False

    def draw_fault(self, plan, path):
        """The fault to play for this request under the "faults" knob, or None."""
        if not plan or random.random() >= float(plan.get("rate", 0)):
            return None
        paths = plan.get("paths") or []
        if paths and not any(path.startswith(p) for p in paths):
            return None
        actions = plan.get("actions") or []
        if not actions:
            return None
        fault = random.choice(actions)
        count_fault(fault)
        return fault

    def hard_fault(self, fault):
        self.close_connection = True
        sock = self.connection
        try:
            if fault == "reset":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif fault == "stall":
                # Hold the connection, answering nothing, until the client gives up (at most 60 s).
                end = time.monotonic() + 60
                sock.settimeout(0.5)
                while time.monotonic() < end:
                    try:
                        if not sock.recv(1):
                            break
                    except socket.timeout:
                        continue
                    except OSError:
                        break
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # request plumbing

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline(65537)
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def authorized(self):
        if not self.secret:
            return True
        header = self.headers.get("Authorization", "")
        if header.startswith("Bearer ") and header[7:] == self.secret:
            return True
        token = parse_qs(urlsplit(self.path).query).get("token", [None])[0]
        return token == self.secret

    def handle_any(self):
        try:
            body = self.read_body()
        except (ValueError, OSError):
            self.close_connection = True
            return self.reply(400, {"message": "Body invalid"})
        split = urlsplit(self.path)
        segments = [unquote(s) for s in split.path.split("/")[1:]]
        path = "/" + "/".join(segments)
        query = parse_qs(split.query)
        if not self.authorized():
            return self.reply(401, {"message": "Unauthorized"})
        knobs = KNOBS.get()
        fault = self.draw_fault(knobs.get("faults"), path)
        if fault in ("reset", "drop", "stall"):
            return self.hard_fault(fault)
        self.slow_body = fault == "slow_body"
        status = knob_match(knobs.get("status"), self.command, path)
        if status is not None:
            status = int(status)
            if 300 <= status < 400:
                return self.reply(status, {"message": "moved"}, {"Location": "/"})
            return self.reply(status, {"message": "injected failure"})
        raw = knob_match(knobs.get("bodies"), self.command, path)
        if raw is not None:
            return self.reply(200, raw.encode("utf-8") if isinstance(raw, str) else json_bytes(raw))
        size = knob_match(knobs.get("oversize"), self.command, path)
        if size is not None:
            return self.reply(200, padded_body(int(size)))
        try:
            parsed = json.loads(body) if body.strip() else None
        except ValueError:
            parsed = ValueError
        return self.route(self.command, segments, query, parsed)

    def route(self, method, seg, query, body):
        core = self.core
        first = seg[0] if seg else ""
        if first == "" and len(seg) <= 1:
            return self.reply(200, {"hello": "clash"}) if method == "GET" else self.not_allowed()
        if first == "version" and len(seg) == 1:
            return self.reply(200, {"meta": True, "version": VERSION}) if method == "GET" else self.not_allowed()
        if first == "proxies":
            if len(seg) == 1:
                return self.reply(200, core.proxies_bytes()) if method == "GET" else self.not_allowed()
            name = seg[1]
            if len(seg) == 2:
                if method == "GET":
                    item = core.item_json(name)
                    return self.reply(200, item) if item else self.reply(404, {"message": "Resource not found"})
                if method == "PUT":
                    if not isinstance(body, dict) or not isinstance(body.get("name"), str):
                        return self.reply(400, {"message": "Body invalid"})
                    return self.reply(*core.select(name, body["name"]))
                if method == "DELETE":
                    return self.reply(204)
                return self.not_allowed()
            if len(seg) == 3 and seg[2] == "delay" and method == "GET":
                url = (query.get("url") or [""])[0]
                timeout = (query.get("timeout") or [""])[0]
                if not url or not timeout.isdigit() or int(timeout) <= 0:
                    return self.reply(400, {"message": "Body invalid"})
                return self.reply(*core.delay(name, int(timeout)))
        if first == "group" and len(seg) == 3 and seg[2] == "delay":
            if method != "GET":
                return self.not_allowed()
            url = (query.get("url") or [""])[0]
            timeout = (query.get("timeout") or [""])[0]
            if not url or not timeout.isdigit() or int(timeout) <= 0:
                return self.reply(400, {"message": "Body invalid"})
            return self.reply(*core.group_delay(seg[1], int(timeout)))
        if first == "connections":
            if len(seg) == 1 and method == "GET":
                return self.reply(200, core.connections_json())
            if method == "DELETE" and len(seg) <= 2:
                core.close_connections(seg[1] if len(seg) == 2 else None)
                return self.reply(204)
        if first == "traffic" and len(seg) == 1 and method == "GET":
            return self.stream(core.traffic_sample)
        if first == "memory" and len(seg) == 1 and method == "GET":
            return self.stream(lambda: {"inuse": 31457280, "oslimit": 0})
        if first == "logs" and len(seg) == 1 and method == "GET":
            return self.log_stream((query.get("level") or ["info"])[0], KNOBS.get())
        if first == "providers" and len(seg) >= 2 and seg[1] == "proxies":
            if len(seg) == 2 and method == "GET":
                return self.reply(200, core.providers_json())
            if len(seg) == 3:
                if method == "GET":
                    item = core.providers_json(seg[2])
                    return self.reply(200, item) if item else self.reply(404, {"message": "Resource not found"})
                if method == "PUT":
                    if core.update_provider(seg[2]):
                        return self.reply(204)
                    return self.reply(404, {"message": "Resource not found"})
            if len(seg) == 4 and seg[3] == "healthcheck" and method == "GET":
                return self.reply(204)
        if first == "rules" and len(seg) == 1 and method == "GET":
            return self.reply(200, {"rules": core.rules})
        if first == "configs" and len(seg) == 1:
            if method == "GET":
                return self.reply(200, core.configs_json())
            if method == "PATCH":
                return self.reply(*core.patch_configs(None if body is ValueError else body))
            if method == "PUT":
                path = body.get("path") if isinstance(body, dict) and body.get("path") else core.path
                try:
                    conf = load_config(path)
                except Exception as e:
                    return self.reply(400, {"message": str(e)})
                problem = check_config(conf)
                if problem:
                    return self.reply(400, {"message": problem})
                core.path = path
                core.load(conf)
                return self.reply(204)
        return self.reply(404, {"message": "Resource not found"})

    def not_allowed(self):
        return self.reply(405, {"message": "Method Not Allowed"})

    do_GET = do_PUT = do_POST = do_PATCH = do_DELETE = do_HEAD = handle_any


# ---------------------------------------------------------------------------------------------------
# Explicit HTTP proxy: answers every request itself


class TLSFactory:
    """Server certificates for tunnelled HTTPS, issued on the fly by the test CA."""

    def __init__(self):
        self.lock = threading.Lock()
        self.contexts = {}

    @staticmethod
    def ca_paths():
        knob = KNOBS.get().get("tls_ca")
        if isinstance(knob, dict) and knob.get("cert") and knob.get("key"):
            return knob["cert"], knob["key"]
        cert = os.environ.get("ROUTER_TLS_CA_CERT")
        key = os.environ.get("ROUTER_TLS_CA_KEY")
        if cert and key:
            return cert, key
        root = os.environ.get("LUMETA_PLATFORM_ROOT")
        if root:
            cert = common.rpath(root, "/test-ca/ca.pem")
            key = common.rpath(root, "/test-ca/ca.key")
            if os.path.exists(cert) and os.path.exists(key):
                return cert, key
        return None

    def context(self, host):
        paths = self.ca_paths()
        if paths is None:
            return None
        with self.lock:
            key = (host, paths)
            if key not in self.contexts:
                self.contexts[key] = self.issue(host, *paths)
            return self.contexts[key]

    @staticmethod
    def issue(host, ca_cert_path, ca_key_path):
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
        with open(ca_cert_path, "rb") as f:
            ca_cert = x509.load_pem_x509_certificate(f.read())
        with open(ca_key_path, "rb") as f:
            ca_key = serialization.load_pem_private_key(f.read(), password=None)
        key = ec.generate_private_key(ec.SECP256R1())
        try:
            san = x509.IPAddress(ipaddress.ip_address(host))
        except ValueError:
            san = x509.DNSName(host)
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)]))
                .issuer_name(ca_cert.subject)
                .public_key(key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=30))
                .add_extension(x509.SubjectAlternativeName([san]), critical=False)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                               critical=False)
                .sign(ca_key, hashes.SHA256()))
        pem = cert.public_bytes(serialization.Encoding.PEM) + key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        # The key never touches the disk: it is loaded from an anonymous memory file.
        fd = os.memfd_create("leaf")
        try:
            os.write(fd, pem)
            ctx.load_cert_chain("/proc/self/fd/%d" % fd)
        finally:
            os.close(fd)
        return ctx


TLS = TLSFactory()


def site_answer(host, path):
    sites = KNOBS.get().get("sites") or {}
    host = host.lower()
    answer = None
    if host in sites:
        answer = sites[host]
    else:
        for key, value in sites.items():
            if key.startswith("*.") and host.endswith(key[1:]):
                answer = value
                break
        else:
            answer = sites.get("*")
    if answer is None:
        answer = 204 if path.split("?", 1)[0].endswith("/generate_204") else 200
    if isinstance(answer, bool):
        answer = 200
    if isinstance(answer, int):
        answer = {"status": answer}
    elif isinstance(answer, str):
        answer = {"action": answer}
    elif not isinstance(answer, dict):
        answer = {"status": 200}
    return answer


def site_response(answer, host, method):
    status = int(answer.get("status", 200))
    body = answer.get("body", "" if status == 204 else "answer from %s\n" % host)
    body = body.encode("utf-8")
    reason = http.client.responses.get(status, "Status")
    lines = ["HTTP/1.1 %d %s" % (status, reason), "Connection: close"]
    if 300 <= status < 400:
        lines.append("Location: %s" % answer.get("location", "https://%s/" % host))
    for k, v in (answer.get("headers") or {}).items():
        lines.append("%s: %s" % (k, v))
    if status in (204, 304):
        body = b""
    else:
        lines.append("Content-Type: text/plain; charset=utf-8")
        lines.append("Content-Length: %d" % len(body))
    out = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    return out + (b"" if method == "HEAD" else body)


class ProxyHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "clash"

    def version_string(self):
        return self.server_version
    core = None

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        self.connection.settimeout(60)

    def simple(self, status, headers=None):
        self.close_connection = True
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()

    def authorized(self):
        wanted = self.core.proxy_credentials()
        if not wanted:
            return True
        header = self.headers.get("Proxy-Authorization", "")
        if header[:6].lower() == "basic ":
            try:
                given = base64.b64decode(header[6:].strip(), validate=True).decode("utf-8")
            except (binascii.Error, UnicodeDecodeError):
                return False
            return given in wanted
        return False

    def do_CONNECT(self):
        self.close_connection = True
        if not self.authorized():
            return self.simple(407, {"Proxy-Authenticate": 'Basic realm="clash"'})
        host, _, port = self.path.rpartition(":")
        host = host.strip("[]")
        if not host or not port.isdigit():
            return self.simple(400)
        first = site_answer(host, "/")
        if first.get("action") == "refuse" or first.get("connect") == "refuse":
            return self.simple(502)
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        sock = self.connection
        tls = None
        if port == "443" or first.get("tls"):
            ctx = TLS.context(host)
            if ctx is None:
                log("warning", "no test CA for the TLS tunnel to %s" % host)
                return
            try:
                tls = ctx.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as e:
                log("warning", "TLS tunnel to %s failed: %s" % (host, e))
                return
            sock = tls
        try:
            self.tunnel(sock, host)
        except (OSError, ValueError, http.client.HTTPException):
            pass
        finally:
            if tls is not None:
                try:
                    tls.close()
                except OSError:
                    pass

    def tunnel(self, sock, host):
        rfile = sock.makefile("rb")
        line = rfile.readline(65537).decode("latin-1").strip()
        if not line:
            return
        method, path = line.split(" ")[:2]
        headers = http.client.parse_headers(rfile)
        length = int(headers.get("Content-Length") or 0)
        if length:
            rfile.read(length)
        self.answer(sock, host, path, method)

    def answer(self, sock, host, path, method):
        answer = site_answer(host, path)
        delay = common.knob_ms(answer.get("delay_ms"))
        if delay:
            time.sleep(delay / 1000.0)
        if answer.get("action") == "close":
            return
        if answer.get("action") == "refuse":
            answer = {"status": 502, "body": ""}
        sock.sendall(site_response(answer, host, method))

    def handle_plain(self):
        self.close_connection = True
        if not self.authorized():
            return self.simple(407, {"Proxy-Authenticate": 'Basic realm="clash"'})
        split = urlsplit(self.path)
        if split.scheme not in ("http", "https") or not split.hostname:
            return self.simple(400)
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        path = split.path or "/"
        if split.query:
            path += "?" + split.query
        self.wfile.flush()
        self.answer(self.connection, split.hostname, path, self.command)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = do_OPTIONS = handle_plain


# ---------------------------------------------------------------------------------------------------
# Start-up


def parse_flags(argv):
    spec = {"d": str, "f": str, "t": bool, "v": bool, "ext-ctl": str, "secret": str, "ext-ui": str,
            "m": bool, "h": bool}
    flags = {}
    args = list(argv)
    while args:
        arg = args.pop(0)
        if not arg.startswith("-") or arg in ("-", "--"):
            break
        name, eq, value = arg.lstrip("-").partition("=")
        if name not in spec:
            raise UsageFlagError("flag provided but not defined: -%s" % name)
        if spec[name] is bool:
            flags[name] = value.lower() not in ("false", "0") if eq else True
        else:
            if not eq:
                if not args:
                    raise UsageFlagError("flag needs an argument: -%s" % name)
                value = args.pop(0)
            flags[name] = value
    return flags


class UsageFlagError(Exception):
    pass


USAGE = """Usage of clash_meta:
  -d string        set configuration directory
  -f string        specify configuration file
  -t               test configuration and exit
  -v               show current version of clash
  -ext-ctl string  override external controller address
  -secret string   override secret for RESTful API
"""


def split_hostport(addr):
    """(host, port) of "host:port", "[v6]:port" or ":port"."""
    host, _, port = addr.rpartition(":")
    host = host.strip("[]")
    if not port.isdigit():
        raise ValueError("invalid address %r" % addr)
    return host, int(port)


def listen_host(host):
    if host in ("", "0.0.0.0", "::", "*"):
        return "127.0.0.1"
    return host


def make_server(host, port, handler):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET

    class Server(ThreadingHTTPServer):
        address_family = family
        daemon_threads = True
        request_queue_size = 128

    return Server((host, port), handler)


def fatal(message):
    log("fatal", message)
    os._exit(1)


def serve(core, controller, secret, knobs):
    stop = threading.Event()

    def on_term(signum, frame):
        def finish():
            # The linger is read when the signal arrives, so a test can shorten it for a second signal.
            term_delay = common.knob_ms(KNOBS.get().get("term_delay_ms"))
            if term_delay:
                time.sleep(term_delay / 1000.0)
            log("info", "core stopped")
            os._exit(0)
        threading.Thread(target=finish, daemon=True).start()

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)

    exit_after = common.knob_ms(knobs.get("exit_after_ms"))
    if exit_after:
        threading.Timer(exit_after / 1000.0, fatal, ("start-up failed: exit injected after %d ms" % exit_after,)).start()

    bind_host = "127.0.0.1"
    servers = []
    if controller:
        try:
            host, port = split_hostport(controller)
        except ValueError as e:
            fatal("external controller: %s" % e)
        bind_host = listen_host(host)
        if not common.safe_listen_address(bind_host):
            fatal("refusing to listen on %s: not a loopback address" % bind_host)
        handler = type("Controller", (ControllerHandler,), {"core": core, "secret": secret})
        ready_delay = common.knob_ms(knobs.get("ready_delay_ms"))
        if ready_delay:
            log("info", "controller starts in %d ms" % ready_delay)
            time.sleep(ready_delay / 1000.0)
        try:
            srv = make_server(bind_host, port, handler)
        except OSError as e:
            fatal("external controller listen error: %s" % e)
        servers.append(srv)
        log("info", "RESTful API listening at: %s:%d" % (bind_host, srv.server_address[1]))
    conf = core.conf
    proxy_ports = []
    for key in ("mixed-port", "port"):
        try:
            p = int(conf.get(key) or 0)
        except (TypeError, ValueError):
            p = 0
        if p > 0 and p not in proxy_ports:
            proxy_ports.append(p)
    for p in proxy_ports:
        handler = type("Proxy", (ProxyHandler,), {"core": core})
        try:
            srv = make_server(bind_host, p, handler)
        except OSError as e:
            fatal("proxy listen error: %s" % e)
        servers.append(srv)
        log("info", "Mixed(http+socks) proxy listening at: %s:%d" % (bind_host, p))
    for srv in servers:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    while not stop.wait(3600):
        pass


def main(argv):
    try:
        flags = parse_flags(argv)
    except UsageFlagError as e:
        sys.stderr.write("%s\n%s" % (e, USAGE))
        return 2
    if flags.get("h"):
        sys.stdout.write(USAGE)
        return 0
    if flags.get("v"):
        sys.stdout.write("Clash Meta %s linux amd64 with python\n" % VERSION)
        return 0
    home = os.path.abspath(flags.get("d") or (os.path.dirname(os.path.abspath(flags["f"])) if flags.get("f")
                                               else os.getcwd()))
    path = flags.get("f") or os.path.join(home, "config.yaml")
    path = os.path.abspath(path)
    knobs = KNOBS.get()
    try:
        conf = load_config(path)
        problem = check_config(conf)
    except Exception as e:  # unreadable file or YAML error: the check fails with its text
        problem = str(e).replace("\n", " ")
        conf = None
    if flags.get("t"):
        forced = knobs.get("check_fail")
        if forced and not problem:
            problem = forced if isinstance(forced, str) else "configuration check refused"
        if problem:
            sys.stdout.write("%s\nconfiguration file %s test failed\n" % (problem, path))
            return 1
        sys.stdout.write("configuration file %s test is successful\n" % path)
        return 0
    if problem:
        log("error", "Parse config error: %s" % problem)
        return 1
    controller = flags.get("ext-ctl") or conf.get("external-controller") or ""
    secret = flags.get("secret") if "secret" in flags else str(conf.get("secret") or "")
    core = Core(conf, home, path)
    log("info", "Start initial configuration in progress (%d proxies, %d groups)"
        % (len(core.node_order), len(core.group_order)))
    serve(core, str(controller), secret, knobs)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
