"""The measures the benchmark's inside halves share (bar_inside.py,
doctor_inside.py): a run's wall time, interleaved runs of two commands, the
process calls strace sees and the instructions callgrind counts. Each
command is a list, its first word a path.
"""

import os
import re
import subprocess
import sys
import tempfile
import time


def wall(command, statuses=(0,)):
    """Wall time of one run, in ns, started as a bar starts it: a spawn and a
    wait, the output discarded. Any exit status outside `statuses` ends the
    benchmark."""
    start = time.perf_counter_ns()
    with open(os.devnull, "wb") as null:
        pid = os.posix_spawn(command[0], command, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, null.fileno(), 1)])
        _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) not in statuses:
        sys.exit(f"{command} ended with status {os.waitstatus_to_exitcode(status)}")
    return elapsed


def interleaved(runs, first, second, statuses=(0,), warm_up=5):
    """RUNS runs of each, alternating which goes first: the two lists of
    times (ns) and the per-pair ratios first/second."""
    for _ in range(warm_up):
        wall(first, statuses)
        wall(second, statuses)
    first_ns, second_ns, ratios = [], [], []
    for i in range(runs):
        if i % 2 == 0:
            a, b = wall(first, statuses), wall(second, statuses)
        else:
            b, a = wall(second, statuses), wall(first, statuses)
        first_ns.append(a)
        second_ns.append(b)
        ratios.append(a / b)
    return first_ns, second_ns, ratios


def process_calls(command):
    """The process-related system calls of the command and all it starts,
    as strace -f sees them: the execve calls (its own first) and any fork,
    vfork, clone or clone3."""
    with tempfile.TemporaryDirectory() as scratch:
        log = os.path.join(scratch, "trace")
        subprocess.run(["strace", "-f", "-qq", "-s", "256", "-e", "trace=process", "-o", log,
                        *command],
                       stdout=subprocess.DEVNULL)
        with open(log) as trace:
            lines = [line.rstrip("\n") for line in trace]
    execs = [line for line in lines if re.search(r"\bexecve(at)?\(", line)]
    others = [line for line in lines if re.search(r"\b(fork|vfork|clone|clone3)\(", line)]
    return execs, others


def instructions(command):
    """Instructions of the command's own process (callgrind, children not
    traced), whatever its exit status."""
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", "--trace-children=no", "--callgrind-out-file=/dev/null",
         *command], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(re.search(r"Collected : (\d+)", done.stderr).group(1))


def programs_run(execs):
    """The command line each started process ran at last, from process_calls'
    execve lines (the first, the tool's own, left out): a PATH search's
    failed tries and a shell's exec of its one command count once."""
    last = {}
    for line in execs[1:]:
        pid = line.split(None, 1)[0]
        found = re.search(r'execve\("[^"]*", \[(.*?)\]', line)
        if found:
            last[pid] = " ".join(re.findall(r'"((?:[^"\\]|\\.)*)"', found.group(1)))
    return list(last.values())
