#!/usr/bin/env python3
"""Stand-in for OpenWrt's `uci` command, backed by one JSON file (see common.UciStore).

Supported: uci [-q] [-X] [-c DIR] get|set|delete|add|add_list|del_list|commit|revert|changes|show ...

Fault injection: env UCI_FAIL and the control knob "uci_fail" hold rules "COMMAND[:KEY][*N]" (comma-
separated or a list).  A matching invocation fails with "uci: I/O error" and exit status 1.  KEY is the
argument without "=VALUE" (for commit/revert: the package), matched exactly or, when it ends in "*", as
a prefix.  A trailing "*N" limits a rule to its first N matches, counted in the state file (so a
prefix rule with a limit reads "set:openclash.**1").
"""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
from common import INVALID, NOT_FOUND, UciError, UciStore, parse_key  # noqa: E402

USAGE = """Usage: uci [<options>] <command> [<arguments>]

Commands:
\tcommit     [<config>]
\tadd        <config> <section-type>
\tadd_list   <config>.<section>.<option>=<string>
\tdel_list   <config>.<section>.<option>=<string>
\tshow       [<config>[.<section>[.<option>]]]
\tchanges    [<config>]
\tget        <config>.<section>[.<option>]
\tset        <config>.<section>[.<option>]=<value>
\tdelete     <config>.<section>[.<option>]
\trevert     <config>[.<section>[.<option>]]

Options:
\t-c <path>  set the search path for config files (accepted, ignored: the store is one file)
\t-q         quiet mode (don't print error messages)
\t-X         do not use extended syntax on 'show'
"""


class UsageError(Exception):
    pass


def quote(value):
    return "'" + value.replace("'", "'\\''") + "'"


def section_label(pkg, sec, extended):
    if sec.get("anonymous") and extended:
        typed = [s for s in pkg["sections"] if s["type"] == sec["type"]]
        return "@%s[%d]" % (sec["type"], typed.index(sec))
    return sec["name"]


def fault_rules():
    rules = common.knob_list(os.environ.get("UCI_FAIL"))
    rules += common.knob_list(common.load_knobs().get("uci_fail"))
    return rules


def check_faults(store, command, key):
    for rule in fault_rules():
        text, times = rule, ""
        head, sep, tail = rule.rpartition("*")
        if sep and head and tail.isdigit():
            text, times = head, tail
        cmd, _, pattern = text.partition(":")
        if cmd != command:
            continue
        if pattern:
            if pattern.endswith("*"):
                if not (key or "").startswith(pattern[:-1]):
                    continue
            elif pattern != key:
                continue
        if times:
            used = store.data["faults_used"].get(rule, 0)
            if used >= int(times):
                continue
            store.data["faults_used"][rule] = used + 1
            store.dirty = True
            store.flush()
        raise UciError("I/O error")


def split_assignment(arg):
    if "=" not in arg:
        raise UsageError()
    key, _, value = arg.partition("=")
    return key, value


def cmd_get(store, args, out):
    if len(args) != 1:
        raise UsageError()
    out.append(common.lookup(store, args[0]))


def cmd_set(store, args, out):
    if len(args) != 1:
        raise UsageError()
    key, value = split_assignment(args[0])
    pkg_name, sec_ref, opt = parse_key(key)
    if sec_ref is None:
        raise UciError(INVALID)
    if store.package(pkg_name) is None:
        raise UciError(NOT_FOUND)
    pkg = store.writable_package(pkg_name)
    sec = store.find_section(pkg, sec_ref)
    if opt is None:
        # pkg.section=type: create a named section or change a section's type.
        if not common.NAME_RE.match(value):
            raise UciError(INVALID)
        if sec is None:
            if sec_ref.startswith("@"):
                raise UciError(NOT_FOUND)
            sec = {"name": sec_ref, "type": value, "anonymous": False, "options": {}}
            pkg["sections"].append(sec)
        else:
            sec["type"] = value
        store.add_change(pkg_name, "%s.%s=%s" % (pkg_name, sec["name"], value))
        return
    if sec is None:
        raise UciError(INVALID if not sec_ref.startswith("@") else NOT_FOUND)
    sec["options"][opt] = value
    store.add_change(pkg_name, "%s.%s.%s=%s" % (pkg_name, sec["name"], opt, quote(value)))


def cmd_list(store, args, out, remove):
    if len(args) != 1:
        raise UsageError()
    key, value = split_assignment(args[0])
    pkg_name, sec_ref, opt = parse_key(key)
    if sec_ref is None or opt is None:
        raise UciError(INVALID)
    if store.package(pkg_name) is None:
        raise UciError(NOT_FOUND)
    pkg = store.writable_package(pkg_name)
    sec = store.find_section(pkg, sec_ref)
    if sec is None:
        raise UciError(NOT_FOUND)
    current = sec["options"].get(opt)
    if isinstance(current, str):
        current = [current]
    current = list(current or [])
    if remove:
        current = [v for v in current if v != value]
        sec["options"][opt] = current
        store.add_change(pkg_name, "%s.%s.%s-=%s" % (pkg_name, sec["name"], opt, quote(value)))
    else:
        current.append(value)
        sec["options"][opt] = current
        store.add_change(pkg_name, "%s.%s.%s+=%s" % (pkg_name, sec["name"], opt, quote(value)))


def cmd_delete(store, args, out):
    if len(args) != 1:
        raise UsageError()
    pkg_name, sec_ref, opt = parse_key(args[0])
    if sec_ref is None:
        raise UciError(INVALID)
    if store.package(pkg_name) is None:
        raise UciError(NOT_FOUND)
    sec = store.find_section(store.package(pkg_name), sec_ref)
    if sec is None or (opt is not None and opt not in sec["options"]):
        raise UciError(NOT_FOUND)
    pkg = store.writable_package(pkg_name)
    sec = store.find_section(pkg, sec_ref)
    if opt is None:
        pkg["sections"].remove(sec)
        store.add_change(pkg_name, "-%s.%s" % (pkg_name, sec["name"]))
    else:
        del sec["options"][opt]
        store.add_change(pkg_name, "-%s.%s.%s" % (pkg_name, sec["name"], opt))


def cmd_add(store, args, out):
    if len(args) != 2:
        raise UsageError()
    pkg_name, stype = args
    if not common.PACKAGE_RE.match(pkg_name) or not common.NAME_RE.match(stype):
        raise UciError(INVALID)
    if store.package(pkg_name) is None:
        raise UciError(NOT_FOUND)
    pkg = store.writable_package(pkg_name)
    name = store.new_anonymous_name()
    pkg["sections"].append({"name": name, "type": stype, "anonymous": True, "options": {}})
    store.add_change(pkg_name, "%s.%s=%s" % (pkg_name, name, stype))
    out.append(name)


def cmd_commit(store, args, out):
    if len(args) > 1:
        raise UsageError()
    store.commit(parse_key(args[0])[0] if args else None)


def cmd_revert(store, args, out):
    if len(args) != 1:
        raise UsageError()
    store.revert(parse_key(args[0])[0])


def cmd_changes(store, args, out):
    if len(args) > 1:
        raise UsageError()
    names = [parse_key(args[0])[0]] if args else sorted(store.data["changes"])
    for n in names:
        out.extend(store.data["changes"].get(n, []))


def cmd_show(store, args, out, extended):
    if len(args) > 1:
        raise UsageError()
    if args:
        pkg_name, sec_ref, opt = parse_key(args[0])
        pkg = store.package(pkg_name)
        if pkg is None:
            raise UciError(NOT_FOUND)
        packages = [(pkg_name, pkg)]
    else:
        sec_ref = opt = None
        names = sorted(set(store.data["committed"]) | set(store.data["staged"]))
        packages = [(n, store.package(n)) for n in names]
    for pkg_name, pkg in packages:
        sections = pkg["sections"]
        if sec_ref is not None:
            sec = store.find_section(pkg, sec_ref)
            if sec is None:
                raise UciError(NOT_FOUND)
            sections = [sec]
        for sec in sections:
            label = "%s.%s" % (pkg_name, section_label(pkg, sec, extended))
            if opt is not None:
                if opt not in sec["options"]:
                    raise UciError(NOT_FOUND)
                items = [(opt, sec["options"][opt])]
            else:
                out.append("%s=%s" % (label, sec["type"]))
                items = list(sec["options"].items())
            for k, v in items:
                text = " ".join(quote(x) for x in v) if isinstance(v, list) else quote(v)
                out.append("%s.%s=%s" % (label, k, text))


READ_ONLY = {"get", "show", "changes"}


def main(argv):
    quiet = False
    extended = True
    args = list(argv)
    while args and args[0].startswith("-") and len(args[0]) > 1:
        flag = args.pop(0)
        for i, ch in enumerate(flag[1:]):
            if ch == "q":
                quiet = True
            elif ch == "X":
                extended = False
            elif ch in "nNsSd":
                pass
            elif ch in "cPtm":
                # Options with an argument: accepted and ignored, the store is a single file.
                if i + 2 < len(flag) or not args:
                    sys.stderr.write(USAGE)
                    return 1
                args.pop(0)
            else:
                sys.stderr.write(USAGE)
                return 1
    if not args:
        sys.stderr.write(USAGE)
        return 1
    command, rest = args[0], args[1:]
    handlers = {
        "get": cmd_get, "set": cmd_set, "delete": cmd_delete, "add": cmd_add,
        "add_list": lambda s, a, o: cmd_list(s, a, o, False),
        "del_list": lambda s, a, o: cmd_list(s, a, o, True),
        "commit": cmd_commit, "revert": cmd_revert, "changes": cmd_changes,
        "show": lambda s, a, o: cmd_show(s, a, o, extended),
    }
    handler = handlers.get(command)
    if handler is None:
        sys.stderr.write(USAGE)
        return 1
    out = []
    try:
        key = None
        if rest:
            key = rest[0].partition("=")[0]
        with UciStore() as store:
            check_faults(store, command, key)
            handler(store, rest, out)
    except UsageError:
        sys.stderr.write(USAGE)
        return 1
    except UciError as e:
        if not quiet:
            sys.stderr.write("uci: %s\n" % e)
        return 1
    except common.ControlError as e:
        sys.stderr.write("uci: %s\n" % e)
        return 1
    for line in out:
        sys.stdout.write(line + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
