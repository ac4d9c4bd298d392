"""The measuring half of bench/run, started inside the simulated laptop as
the normal user. Prints the figures; takes no decision.

Usage: inside.py RUNS SPAWNS_BINARY FLOOR_SCRIPT [SHARED_KELPO]
SHARED_KELPO is the same tool linked with the shared C++ runtime, measured beside
the normal build to show what binding libstdc++ at start-up costs.
"""

import os
import re
import statistics
import subprocess
import sys
import time


def wall(command):
    start = time.perf_counter_ns()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter_ns() - start


def instructions(command):
    """Instructions of the process itself, its children not traced."""
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", "--trace-children=no", "--callgrind-out-file=/dev/null",
         *command], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True, text=True)
    return int(re.search(r"Collected : (\d+)", done.stderr).group(1))


def peak_rss_kib(command):
    """The process's own high-water mark of resident memory, read from /proc
    while it runs (the rusage of a child counts its children's peaks too)."""
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = 0
    while child.poll() is None:
        try:
            with open(f"/proc/{child.pid}/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except (FileNotFoundError, ProcessLookupError):
            pass
        time.sleep(0.0005)
    return peak


def main():
    runs, spawns, floor = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    shared = sys.argv[4] if len(sys.argv) > 4 else None
    kelpo = ["kelpo", "status"]
    # Warm the caches, then alternate which of the two goes first.
    for _ in range(3):
        wall(kelpo)
        wall([floor])
    tool, base, ratios = [], [], []
    for i in range(runs):
        if i % 2 == 0:
            t, b = wall(kelpo), wall([floor])
        else:
            b, t = wall([floor]), wall(kelpo)
        tool.append(t)
        base.append(b)
        ratios.append(t / b)
    ms = 1e6
    print(f"wall time of `kelpo status`, {runs} interleaved runs each")
    print(f"  kelpo status      median {statistics.median(tool) / ms:8.2f} ms"
          f"  (min {min(tool) / ms:.2f}, max {max(tool) / ms:.2f})")
    print(f"  bash floor        median {statistics.median(base) / ms:8.2f} ms"
          f"  (min {min(base) / ms:.2f}, max {max(base) / ms:.2f})")
    print(f"  median of the per-pair ratios kelpo/floor: {statistics.median(ratios):.3f}"
          f"  (goal <= 1.05)")

    print("instructions of the process alone (callgrind, children not traced)")
    for command in ("help", "status"):
        own = instructions(["kelpo", command])
        least = instructions([spawns, command])
        print(f"  {command:<7} kelpo {own:>11,}   C floor {least:>11,}   ratio {own / least:.2f}"
              f"  (goal <= 1.5)")
        if shared:
            own = instructions([shared, command])
            print(f"  {command:<7} kelpo linked with the shared C++ runtime {own:>11,}"
                  f"   ratio {own / least:.2f}")

    peaks = [peak_rss_kib(["kelpo", "status"]) for _ in range(5)]
    print(f"peak resident memory of kelpo status: {max(peaks)} KiB = {max(peaks) / 1024:.2f} MiB"
          f"  (goal <= 4 MiB)")
    if shared:
        peak = max(peak_rss_kib([shared, "status"]) for _ in range(5))
        print(f"  kelpo linked with the shared C++ runtime: {peak} KiB")
    c_peak = max(peak_rss_kib([spawns, "status"]) for _ in range(5))
    print(f"  for comparison, the C floor: {c_peak} KiB")


if __name__ == "__main__":
    os.environ.setdefault("LC_ALL", "C")
    main()
