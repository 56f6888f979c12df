#!/usr/bin/env python3
"""A private network and mount namespace for tests that need "public" addresses.

`enter()` moves the calling process (which must not have started threads yet) into new network and
mount namespaces, as `unshare -n -m` does: every later socket, thread and child process lives
there. It brings `lo` up, puts the given addresses on `lo` (documentation ranges such as
203.0.113.0/24 and 198.51.100.0/24 stand for public hosts, 10/8 or 192.168/16 for private ones),
makes every mount private, and bind-mounts a test /etc/hosts, an /etc/nsswitch.conf that resolves
host names from that file only, and an empty /etc/resolv.conf. Nothing can leave the namespace:
it has no interface but `lo`.

    import netns
    ok, why = netns.available()
    netns.enter(addresses=["203.0.113.10", "10.20.30.40"],
                hosts={"panel.test": ["203.0.113.10"], "mixed.test": ["203.0.113.11", "10.20.30.40"]})

Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN), `ip` and `mount`. The namespaces end with the
process and its children.
"""

import ctypes
import ipaddress
import os
import subprocess
import tempfile
import threading

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
ENV_MARK = "LUMETA_NETNS"


def inside():
    return os.environ.get(ENV_MARK) == "1"


def available():
    """(True, "") when enter() can work here, else (False, reason)."""
    if inside():
        return True, ""
    if os.geteuid() != 0:
        return False, "private network namespaces need root"
    for tool in ("/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"):
        if os.path.exists(tool):
            break
    else:
        return False, "the ip tool is missing"
    p = subprocess.run(["unshare", "-n", "-m", "true"], capture_output=True)
    if p.returncode != 0:
        return False, "unshare -n -m failed: " + p.stderr.decode("utf-8", "replace").strip()
    return True, ""


def _run(*args):
    p = subprocess.run(list(args), capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(args), p.stderr.strip()))


def _bind(text, target, workdir):
    path = os.path.join(workdir, os.path.basename(target))
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)
    _run("mount", "--bind", path, target)


def enter(addresses=(), hosts=None):
    """Moves this process into a new network and mount namespace (see the module comment)."""
    if inside():
        raise RuntimeError("already inside a test namespace")
    if threading.active_count() != 1:
        raise RuntimeError("enter() must run before any thread starts")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS | CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare: " + os.strerror(ctypes.get_errno()))
    os.environ[ENV_MARK] = "1"
    _run("mount", "--make-rprivate", "/")
    _run("ip", "link", "set", "lo", "up")
    for a in addresses:
        ip = ipaddress.ip_address(a)
        _run("ip", "addr", "add", "%s/%d" % (ip, 32 if ip.version == 4 else 128), "dev", "lo")
    lines = ["127.0.0.1 localhost", "::1 localhost ip6-localhost ip6-loopback"]
    for name, addrs in (hosts or {}).items():
        lines += ["%s %s" % (a, name) for a in addrs]
    workdir = tempfile.mkdtemp(prefix="lumeta-netns-")
    _bind("\n".join(lines) + "\n", "/etc/hosts", workdir)
    try:
        with open("/etc/nsswitch.conf") as f:
            nss = [ln for ln in f.read().splitlines() if not ln.strip().startswith("hosts:")]
    except FileNotFoundError:
        nss = []
    _bind("\n".join(nss + ["hosts: files"]) + "\n", "/etc/nsswitch.conf", workdir)
    _bind("", "/etc/resolv.conf", workdir)
    return workdir
