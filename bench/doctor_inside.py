"""The measuring half of bench/run for `kelpo doctor`, started as a normal
user in the simulated laptop. Prints the figures; takes no decision.

Usage: doctor_inside.py RUNS KELPO
Against `kelpo status` on the same laptop, the command a user already runs
to see the GPU: the wall time of each from spawn to wait (RUNS interleaved
runs, the median of the per-pair ratios), the processes each starts as
strace -f sees them, and the instructions of the kelpo process alone
(callgrind, its children not counted). doctor reads many small files and
starts few programs; status asks systemctl three times.
"""

import os
import shutil
import statistics
import subprocess
import sys

from measure import instructions, interleaved, process_calls, programs_run

# doctor ends with 1 when it has a finding, which is no failure here.
STATUSES = (0, 1)


def main():
    runs, kelpo = int(sys.argv[1]), sys.argv[2]
    doctor, status = [kelpo, "doctor"], [kelpo, "status"]
    said = subprocess.run(doctor, capture_output=True)
    lines = said.stdout.decode(errors="replace").splitlines()
    print(f"  kelpo doctor: exit {said.returncode}, {len(lines)} lines, first: "
          f"{lines[0] if lines else '(none)'}")

    doctor_ns, status_ns, ratios = interleaved(runs, doctor, status, STATUSES)
    ms = 1e6
    print(f"  wall time, {runs} interleaved runs each (spawn to wait)")
    for name, times in (("kelpo doctor", doctor_ns), ("kelpo status", status_ns)):
        print(f"    {name}  median {statistics.median(times) / ms:7.3f} ms"
              f"  (min {min(times) / ms:.3f}, max {max(times) / ms:.3f})")
    print(f"    median of the per-pair ratios doctor/status: {statistics.median(ratios):.3f}")

    if shutil.which("strace"):
        for name, command in (("kelpo doctor", doctor), ("kelpo status", status)):
            execs, others = process_calls(command)
            programs = programs_run(execs)
            print(f"  strace -f -e trace=process, {name}: {len(others)} processes started "
                  f"(fork/vfork/clone/clone3), {len(execs)} execve (PATH tries and the tool's "
                  f"own included); the programs run:")
            for program in programs:
                print(f"    {program}")
    else:
        print("  strace not installed: process calls skipped")

    if shutil.which("valgrind"):
        d, s = instructions(doctor), instructions(status)
        print(f"  instructions (callgrind, the kelpo process alone): doctor {d:,}, "
              f"status {s:,}, ratio {d / s:.2f}")
    else:
        print("  valgrind not installed: instructions skipped")


if __name__ == "__main__":
    os.environ.setdefault("LC_ALL", "C")
    main()
