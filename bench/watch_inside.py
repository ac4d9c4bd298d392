"""The measuring half of bench/run for `kelpo watch`, started as a normal
user in the simulated laptop (today's, the GPU under runtime power
management). Prints the figures; takes no decision.

Usage: watch_inside.py SECONDS KELPO CASE
Runs `KELPO watch SECONDS+2` and reads the process's own CPU time (from
/proc/PID/schedstat, in nanoseconds; /proc/PID/stat's ticks where there is
none) one second after its start and one second before its end, so that the
figure is SECONDS of watching alone, without the start (which asks
`systemctl status` once) or the summary. Its resident memory (VmRSS, VmHWM)
is read at the same time. CASE only names it: what the laptop runs (its
state's `pollers` and `crowd`) is bench/run's.
"""

import os
import subprocess
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ns(pid):
    """The process's own CPU time so far, user and system."""
    try:
        with open(f"/proc/{pid}/schedstat") as schedstat:
            return int(schedstat.read().split()[0])
    except (FileNotFoundError, IndexError, ValueError):
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        # utime and stime are the 14th and 15th fields; fields[0] is the 3rd.
        return (int(fields[11]) + int(fields[12])) * 1_000_000_000 // TICKS


def memory_kib(pid):
    found = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                found[key] = int(value.split()[0])
    return found


def main():
    seconds, kelpo = int(sys.argv[1]), sys.argv[2]
    case = sys.argv[3]
    watch = subprocess.Popen([kelpo, "watch", str(seconds + 2)], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    time.sleep(1.0)
    first, started = cpu_ns(watch.pid), time.monotonic()
    time.sleep(seconds)
    last, ended = cpu_ns(watch.pid), time.monotonic()
    memory = memory_kib(watch.pid)
    said, _ = watch.communicate()
    lines = said.splitlines()
    cpu = (last - first) / 1e9
    span = ended - started
    print(f"  kelpo watch, {case}: status {watch.returncode}, {len(lines)} lines said")
    for line in lines[:3] + (["  ..."] if len(lines) > 6 else []) + lines[max(3, len(lines) - 4):]:
        print(f"    | {line}")
    print(f"    CPU time over {span:.1f} s of watching: {cpu * 1000:.1f} ms"
          f" = {100 * cpu / span:.3f}% of one core")
    print(f"    resident memory: VmRSS {memory.get('VmRSS', 0)} KiB,"
          f" VmHWM {memory.get('VmHWM', 0)} KiB  (goal < 4096 KiB)")


if __name__ == "__main__":
    os.environ.setdefault("LC_ALL", "C")
    main()
