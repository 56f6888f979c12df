#!/usr/bin/env python3
"""Runs a command inside a private network namespace and lets the browser reach it.

    python3 scripts/demo_netns.py --listen 127.0.0.1:8089 [--listen ...] [--address A ...] [--host NAME=A ...] -- CMD ...

The listening sockets (one per --listen) are opened first, in the machine's own namespace; then this process moves
into new network and mount namespaces (tests/peers/netns.py: `lo` up, the addresses on `lo`, a
test /etc/hosts with the names), starts CMD there, and relays every connection that arrives on the
listening socket to the same address inside the namespace, where CMD's service listens (and, for
further --listen addresses, the stand-ins the browser opens too, such as the demo payment page). So the
demo's stand-ins can play public hosts (which the service's subscription download insists on)
without a packet leaving this machine or the namespace. Ends with CMD; SIGINT and SIGTERM are
passed on to it.
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "peers"))

import netns  # noqa: E402


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def relay(client, target):
    inner = None
    deadline = time.monotonic() + 10
    while inner is None:
        try:
            inner = socket.create_connection(target, timeout=5)  # made after enter(): inside
        except OSError:
            if time.monotonic() > deadline:
                client.close()
                return
            time.sleep(0.1)
    inner.settimeout(None)
    t = threading.Thread(target=pump, args=(inner, client), daemon=True)
    t.start()
    pump(client, inner)
    t.join()
    client.close()
    inner.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--listen", action="append", required=True, help="HOST:PORT, outside and inside")
    ap.add_argument("--address", action="append", default=[], help="address to put on lo inside")
    ap.add_argument("--host", action="append", default=[], help="NAME=ADDRESS for the test /etc/hosts")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not cmd:
        ap.error("no command")
    targets = []
    for listen in args.listen:
        host, _, port = listen.rpartition(":")
        targets.append((host, int(port)))
    hosts = {}
    for h in args.host:
        name, _, addr = h.partition("=")
        hosts.setdefault(name, []).append(addr)

    outsides = []
    for target in targets:
        outside = socket.socket(socket.AF_INET6 if ":" in target[0] else socket.AF_INET)
        outside.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        outside.bind(target)
        outside.listen(64)
        outsides.append((outside, target))
    netns.enter(args.address, hosts)

    child = subprocess.Popen(cmd)
    signal.signal(signal.SIGINT, lambda s, f: child.send_signal(s))
    signal.signal(signal.SIGTERM, lambda s, f: child.send_signal(s))

    def accept(outside, target):
        while True:
            try:
                client, _ = outside.accept()
            except OSError:
                return
            threading.Thread(target=relay, args=(client, target), daemon=True).start()

    for outside, target in outsides:
        threading.Thread(target=accept, args=(outside, target), daemon=True).start()
    while True:
        try:
            code = child.wait()
            break
        except InterruptedError:
            continue
    for outside, _ in outsides:
        outside.close()
    return code


if __name__ == "__main__":
    sys.exit(main())
