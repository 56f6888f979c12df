"""Memory figures of a process from /proc, shared by the Python benchmarks."""


def proc_status(pid):
    """VmRSS and VmHWM of the process, in bytes."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM"):
                out[k] = int(v.split()[0]) * 1024
    return out


def clear_peak(pid):
    """Resets VmHWM to the current RSS; False where the kernel does not allow it."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
    except OSError:
        return False
    s = proc_status(pid)
    return s["VmHWM"] <= s["VmRSS"] + 64 * 1024
