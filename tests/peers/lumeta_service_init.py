#!/usr/bin/env python3
"""Stand-in for the service's own init script, /etc/init.d/lumeta-openclash, under a platform root.

    python3 tests/peers/lumeta_service_init.py ROOT start|stop|status

`install(root, args, env)` writes ROOT/etc/init.d/lumeta-openclash (a small shell script calling this
file with its root) and ROOT/etc/lumeta-openclash.init.json, which holds the command-line arguments and
environment of the service. "start" runs the installed program ROOT/usr/bin/lumeta-openclash with them
in a session of its own (output appended to ROOT/tmp/lumeta-openclash.log) and records its process ID
in ROOT/var/run/lumeta-openclash.pid; a running service is left alone. "stop" sends SIGTERM, waits up
to 15 s for the process to end (SIGKILL afterwards) and removes the PID file. Both exit 0 on success.

Every call is appended to ROOT/var/run/lumeta-openclash.calls (one action per line).

Knobs (JSON object in ROOT/.lumeta-init-knobs.json, re-read at every call):

    fail           {"stop": N, "start": N}: the next N calls of that action fail (exit 1, nothing done)
    silent         ["1.1.0", ...]: "start" of a program that prints one of these versions for
                   "-version" does nothing and succeeds (a service that never answers)
"""

import json
import os
import signal
import subprocess
import sys
import time

PROGRAM = "usr/bin/lumeta-openclash"


def _path(root, rel):
    return os.path.join(root, rel)


def install(root, args, env):
    os.makedirs(_path(root, "etc/init.d"), exist_ok=True)
    os.makedirs(_path(root, "var/run"), exist_ok=True)
    os.makedirs(_path(root, "tmp"), exist_ok=True)
    with open(_path(root, "etc/lumeta-openclash.init.json"), "w") as f:
        json.dump({"args": args, "env": env}, f)
    script = _path(root, "etc/init.d/lumeta-openclash")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nexec %s %s %s \"$@\"\n" % (sys.executable, os.path.abspath(__file__), root))
    os.chmod(script, 0o755)
    return script


def knobs(root):
    try:
        with open(_path(root, ".lumeta-init-knobs.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def set_knobs(root, **values):
    k = knobs(root)
    k.update(values)
    with open(_path(root, ".lumeta-init-knobs.json"), "w") as f:
        json.dump(k, f)


def calls(root):
    try:
        with open(_path(root, "var/run/lumeta-openclash.calls")) as f:
            return f.read().split()
    except OSError:
        return []


def _pid(root):
    try:
        with open(_path(root, "var/run/lumeta-openclash.pid")) as f:
            pid = int(f.read().strip())
        os.kill(pid, 0)
        return pid
    except (OSError, ValueError):
        return None


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def _fail(root, action):
    k = knobs(root)
    left = k.get("fail", {}).get(action, 0)
    if left > 0:
        k["fail"][action] = left - 1
        with open(_path(root, ".lumeta-init-knobs.json"), "w") as f:
            json.dump(k, f)
        return True
    return False


def start(root):
    if _pid(root) and _alive(_pid(root)):
        return 0
    with open(_path(root, "etc/lumeta-openclash.init.json")) as f:
        conf = json.load(f)
    program = _path(root, PROGRAM)
    silent = knobs(root).get("silent", [])
    if silent:
        out = subprocess.run([program, "-version"], capture_output=True, timeout=10, env=conf["env"])
        if out.stdout.decode().strip() in silent:
            return 0
    log = open(_path(root, "tmp/lumeta-openclash.log"), "ab")
    proc = subprocess.Popen([program] + conf["args"], env=conf["env"], stdin=subprocess.DEVNULL,
                            stdout=log, stderr=log, start_new_session=True)
    with open(_path(root, "var/run/lumeta-openclash.pid"), "w") as f:
        f.write(str(proc.pid))
    return 0


def stop(root):
    pid = _pid(root)
    if pid:
        os.kill(pid, signal.SIGTERM)
        deadline = time.time() + 15
        while _alive(pid) and time.time() < deadline:
            time.sleep(0.05)
        if _alive(pid):
            os.kill(pid, signal.SIGKILL)
    try:
        os.remove(_path(root, "var/run/lumeta-openclash.pid"))
    except OSError:
        pass
    return 0


def main(argv):
    if len(argv) != 2 or argv[1] not in ("start", "stop", "status"):
        sys.stderr.write("usage: lumeta_service_init.py ROOT start|stop|status\n")
        return 2
    root, action = argv
    if action == "status":
        return 0 if _pid(root) and _alive(_pid(root)) else 1
    with open(_path(root, "var/run/lumeta-openclash.calls"), "a") as f:
        f.write(action + "\n")
    if _fail(root, action):
        return 1
    return start(root) if action == "start" else stop(root)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
