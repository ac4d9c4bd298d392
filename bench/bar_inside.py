"""The measuring half of bench/run for `kelpo bar`, started as a normal user,
in the simulated laptop or on the host. Prints the figures; takes no decision.

Usage: bar_inside.py RUNS KELPO FLOOR [held]
FLOOR is bench/bar.c built: the same files read, the same line printed.
With `held`, a process of this user holds /dev/nvidia0 for the whole run,
so that the GPU is up and both walk /proc to name it.
"""

import os
import shutil
import statistics
import subprocess
import sys

from measure import instructions, interleaved, process_calls


def hold_gpu():
    """A process that holds /dev/nvidia0 open (its stdin) until killed; the
    open wakes the GPU before it returns."""
    with open("/dev/nvidia0", "rb") as node:
        return subprocess.Popen(["sleep", "3600"], stdin=node)


def main():
    runs, kelpo, floor = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    holder = hold_gpu() if sys.argv[4:] == ["held"] else None
    try:
        measure(runs, [kelpo, "bar"], [floor])
    finally:
        if holder:
            holder.kill()
            holder.wait()


def measure(runs, tool, base):
    said = subprocess.run(tool, capture_output=True, check=True).stdout
    floor_said = subprocess.run(base, capture_output=True, check=True).stdout
    print(f"  kelpo bar prints: {said.decode(errors='replace').rstrip()}")
    print(f"  the C floor prints the same line: {'yes' if said == floor_said else 'NO'}")

    tool_ns, base_ns, ratios = interleaved(runs, tool, base)
    ms = 1e6
    print(f"  wall time, {runs} interleaved runs each (spawn to wait)")
    print(f"    kelpo bar   median {statistics.median(tool_ns) / ms:7.3f} ms"
          f"  (min {min(tool_ns) / ms:.3f}, max {max(tool_ns) / ms:.3f})")
    print(f"    C floor     median {statistics.median(base_ns) / ms:7.3f} ms"
          f"  (min {min(base_ns) / ms:.3f}, max {max(base_ns) / ms:.3f})")
    print(f"    median of the per-pair ratios kelpo/floor: {statistics.median(ratios):.3f}"
          f"  (goal <= 1.2)")

    if shutil.which("strace"):
        for name, command in (("kelpo bar", tool), ("C floor", base)):
            execs, others = process_calls(command)
            starts = execs + others
            print(f"  strace -f -e trace=process, {name}: {len(execs)} execve, "
                  f"{len(others)} fork/vfork/clone/clone3"
                  f"  (no process started: {'yes' if len(execs) == 1 and not others else 'NO'})")
            for line in starts:
                print(f"    {line}")
    else:
        print("  strace not installed: process check skipped")

    if shutil.which("valgrind"):
        own, least = instructions(tool), instructions(base)
        print(f"  instructions (callgrind): kelpo bar {own:,}, C floor {least:,},"
              f" ratio {own / least:.2f}")


if __name__ == "__main__":
    os.environ.setdefault("LC_ALL", "C")
    main()
