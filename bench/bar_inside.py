"""The measuring half of bench/run for `kelpo bar`, started as a normal user,
in the simulated laptop or on the host. Prints the figures; takes no decision.

Usage: bar_inside.py RUNS KELPO FLOOR [held]
FLOOR is bench/bar.c built: the same files read, the same line printed.
With `held`, a process of this user holds /dev/nvidia0 for the whole run,
so that the GPU is up and both walk /proc to name it.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def wall(command):
    """Wall time of one run, started as a bar starts it: a spawn and a wait."""
    start = time.perf_counter_ns()
    with open(os.devnull, "wb") as null:
        pid = os.posix_spawn(command[0], command, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, null.fileno(), 1)])
        _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{command} ended with status {os.waitstatus_to_exitcode(status)}")
    return elapsed


def process_calls(command):
    """The process-related system calls of the command and all it starts,
    as strace -f sees them: its own execve, and any fork, clone or exec."""
    with tempfile.TemporaryDirectory() as scratch:
        log = os.path.join(scratch, "trace")
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=process", "-o", log, *command],
                       stdout=subprocess.DEVNULL, check=True)
        with open(log) as trace:
            lines = [line.rstrip("\n") for line in trace]
    starts = [line for line in lines
              if re.search(r"\b(execve|execveat|fork|vfork|clone|clone3)\(", line)]
    return starts


def instructions(command):
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", "--trace-children=no", "--callgrind-out-file=/dev/null",
         *command], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True, text=True)
    return int(re.search(r"Collected : (\d+)", done.stderr).group(1))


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

    for _ in range(5):
        wall(tool)
        wall(base)
    tool_ns, base_ns, ratios = [], [], []
    for i in range(runs):
        if i % 2 == 0:
            t, b = wall(tool), wall(base)
        else:
            b, t = wall(base), wall(tool)
        tool_ns.append(t)
        base_ns.append(b)
        ratios.append(t / b)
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
            starts = process_calls(command)
            execs = [line for line in starts if re.search(r"\bexecve(at)?\(", line)]
            others = [line for line in starts if line not in execs]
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
