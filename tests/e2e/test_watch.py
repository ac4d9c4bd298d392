"""End-to-end tables of `kelpo watch` in the simulated laptop: the GPU woken by
pollers (a new process each time, one throughout, another user's), by the
firmware and by USB devices plugged in, held throughout or asleep; the
watch ended by SECONDS, Ctrl-C and SIGTERM; no NVIDIA GPU; the bbswitch
laptop; the GPU's device files removed and made anew, its output blocked,
no inotify instance left. Every row also checks that kelpo woke nothing (no wake line, no
nvidia-smi or lspci of its own in the journal) and asked no sudo. And the
`bar` tooltip's share of time awake, from the kernel's counters. (SECONDS
that is not a positive whole number is in test_spine's table of values.)

A watch takes real seconds: every laptop of them runs at once, and the rows
check the lines' forms, and what timing may shift (the number of wakes, the
share of time on) against bounds or against what the laptop itself says (its
processes' PIDs, its time counters)."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Case, error, systemctl  # noqa: E402
from test_today import OWN, WAKES, NoWakes, today  # noqa: E402
from test_whole_gpu import AWAKE, FIRST_HOLDER, bar, tooltip  # noqa: E402

setUpModule = lab.require_root

INFO = lab.INFO.decode()
CLOCK = r"\d\d:\d\d:\d\d"
# What is watched and how the watch ends, then the GPU's state.
WATCHING = re.compile(re.escape(INFO) + r"Watching the NVIDIA GPU \((\S+)\) (for \d+ s|until stopped)")
START = re.compile(rf"{CLOCK} NVIDIA GPU is (.*)")
EVENT = re.compile(rf"{CLOCK} (on: .*|off: on for \d+\.\d s)")
SUMMARY = re.compile(re.escape(INFO) + r"Watched for (\d+\.\d) s: (at least )?(\d+) (wakes?), "
                     r"the NVIDIA GPU on (at least )?(\d+|under 1|over 99)% of the time"
                     r"(, by the kernel's count)?(; .*?)??(?:; (\d+) opens? not traced)?"
                     r"(?:; (\d+) lines? not shown)?")
# What the watch could not see, said between its other lines.
NOTE = re.compile(rf"{CLOCK} (not read for \d+\.\d s: a wake then may be missed|"
                  r"opens lost: the kernel's queue of notifications overflowed)")
# Lines the output did not take in time, said once it takes them again.
NOT_SHOWN = re.compile(rf"{CLOCK} (\d+) lines? not shown: the output was blocked for \d+\.\d s")
# A cause's wakes, how often (from 2 on) and how long each kept the GPU up.
CAUSE = re.compile(r"  (.+): (\d+) (wakes?)(?:, every (\d+\.\d) s)?, (\d+\.\d) s( each)?")
HELD = re.compile(r"  held throughout by (.+)")
FIRMWARE = "no program opened it: the kernel or the firmware woke it"
OTHER_USER = "a program of another user"
KERNEL = "the kernel or the firmware"
USB = "Logitech USB Receiver"
PHONE = "Pixel 8"
# The laptop's time counters when a run starts, by default (ms).
COUNTERS = (24000, 576000)
# A wake lasts its opener's hold and the delay after: short, so that a watch
# of a few seconds sees several; each poll holds the nodes long enough
# (0.4 s) for the watch to find its opener however loaded the machine is.
DELAY = 250
QUICK = today(gpu_autosuspend_delay_ms=DELAY)
POLL = dict(interval_ms=1200, open_ms=400)
# A desktop's process table (400 processes of 50 descriptors, a quarter of
# them root's).
DESKTOP = {**QUICK, "crowd": (400, 50)}
SECONDS = 5
# How often watch reads the GPU's state (kReadIntervalMs), and how often the
# laptop's rule rewrites the time counters between changes (ms).
READ_MS = 100
RULE_MS = 100
# Where the rows' pollers wait to begin (the lab's pollers_start).
POLLS = "/tmp/polls"
ROOT_OWN = systemctl("root", "status", "kelpo")
TEE = "0 /usr/bin/tee /proc/acpi/bbswitch"
CONTROL = "/sys/bus/pci/devices/0000:02:00.0/power/control"
TEE_CONTROL = f"0 /usr/bin/tee {CONTROL}"


def processes(*names):
    """A script's step: each of the laptop's processes of these names, as
    `# NAME PID` lines (anyone may read a process's comm)."""
    return ("for p in /proc/[0-9]*; do read -r c <$p/comm 2>/dev/null && case $c in " +
            "|".join(names) + ') echo "# $c ${p#/proc/}";; esac; done')


def wait_for(pattern, file="out"):
    """A script's step: waits (30 s at most) until FILE has a line matching
    PATTERN."""
    return f"for i in {{1..600}}; do grep -qs -- '{pattern}' {file} && break; sleep 0.05; done"


def start(args, file="out", user=None):
    """A script's step: `watch ARGS` in the background, as `$watch`, its
    lines going to FILE; done once the first one is there. user="user": as
    the user, from a script that runs as root."""
    become = "setpriv --reuid=1000 --regid=1000 --clear-groups " if user == "user" else ""
    return (f"{become}kelpo watch {args} >{file} 2>&1 & watch=$!; "
            + wait_for("NVIDIA GPU is", file))


def polled(args, user=None):
    """A script's steps: `watch ARGS` started (see start), then the row's
    pollers let go (the machine's pollers_start is POLLS), so that no poll
    falls in the watch's look at /proc as it starts, however late that
    comes; then its end awaited, its status said as `# status N`, and its
    lines."""
    return (start(args, user=user) + f"; : >{POLLS}; "
            'wait $watch; echo "# status $?"; cat out')


def polled_until_wakes(count):
    """A script's steps: `watch` started with no limit, the row's pollers let
    go, then ended by SIGTERM once COUNT wakes are over (their `off` lines
    written; 30 s at most), however slowly a loaded machine lets the polls
    come; its status and lines as `polled` gives them."""
    return (start("") + f"; : >{POLLS}; "
            f"for i in {{1..600}}; do (($(grep -c ' off: ' out) >= {count})) && break; "
            "sleep 0.05; done; " + stop("TERM"))


def stop(signal, file="out"):
    """A script's step: ends `$watch` with SIGNAL (-SIGNAL: its process group,
    as a terminal's Ctrl-C), kills it after 5 s if it is still there, says
    its status as `# status N` and then its lines."""
    target = "-- -$watch" if signal.startswith("-") else "$watch"
    return (f"kill -{signal.lstrip('-')} {target}; for i in {{1..100}}; do "
            "kill -0 $watch 2>/dev/null || break; sleep 0.05; done; kill -KILL $watch 2>/dev/null; "
            f'wait $watch; echo "# status $?"; cat {file}')


def counters(function=0):
    """A script's step: the laptop's time counters of a function (ms) as
    `# counters ACTIVE SUSPENDED`, read just before a watch starts."""
    power = f"{lab.TODAY_GPU[:-1]}{function}/power"
    return (f"read -r a <{power}/runtime_active_time; "
            f"read -r s <{power}/runtime_suspended_time; " 'echo "# counters $a $s"')


def script(*steps):
    return ["bash", "-c", "; ".join(steps)]


# A program of the user's that opens the GPU's node and holds it 0.4 s.
GPU_JOB = ("printf '#!/bin/bash\\nexec 3</dev/nvidia0\\nsleep 0.4 3<&-\\n' >/tmp/gpu-job",
           "chmod 755 /tmp/gpu-job")


class Watched:
    """One watch's output, split into its parts; the test's own lines
    (`# ...`) apart."""

    def __init__(self, test, text):
        lines = text.splitlines()
        test.assertGreater(len(lines), 1, text)
        watching = WATCHING.fullmatch(lines[0])
        test.assertTrue(watching, lines[0])
        self.address, self.until = watching.groups()
        first = START.fullmatch(lines[1])
        test.assertTrue(first, lines[1])
        self.state = first.group(1)
        self.events = []
        self.notes = []
        self.not_shown = []
        at = 2
        while at < len(lines) and (EVENT.fullmatch(lines[at]) or NOTE.fullmatch(lines[at]) or
                                   NOT_SHOWN.fullmatch(lines[at])):
            if NOT_SHOWN.fullmatch(lines[at]):
                self.not_shown.append(int(NOT_SHOWN.fullmatch(lines[at]).group(1)))
            else:
                (self.events if EVENT.fullmatch(lines[at]) else self.notes).append(
                    lines[at][len("HH:MM:SS "):])
            at += 1
        test.assertLess(at, len(lines), "no summary")
        summary = SUMMARY.fullmatch(lines[at])
        test.assertTrue(summary, lines[at])
        self.seconds = float(summary.group(1))
        self.at_least = bool(summary.group(2))
        self.wakes = int(summary.group(3))
        test.assertEqual(summary.group(4), "wake" if self.wakes == 1 else "wakes")
        # The share as the kernel's counters prove it (at least, where more
        # than one function was active), else as seen.
        self.share_at_least = bool(summary.group(5))
        self.share = summary.group(6)
        self.counted = bool(summary.group(7))
        self.lost = summary.group(8) or ""
        # Opens whose search was past its bound: the wakes are still all there.
        self.untraced = int(summary.group(9) or 0)
        # The lines not shown in the whole watch: those said, and any still
        # waiting when it ended.
        self.lines_not_shown = int(summary.group(10) or 0)
        test.assertGreaterEqual(self.lines_not_shown, sum(self.not_shown), text)
        # "at least" exactly where something was lost, and said.
        test.assertEqual(self.at_least, bool(self.lost), text)
        test.assertEqual(bool(self.notes), bool(self.lost), text)
        self.causes = {}
        # Each cause's seconds between wakes (None for one) and on after each.
        self.every, self.each = {}, {}
        # What held the GPU from start to end: the summary's last line.
        self.held = None
        if len(lines) > at + 1 and HELD.fullmatch(lines[-1]):
            self.held = HELD.fullmatch(lines.pop()).group(1)
        for line in lines[at + 1:]:
            cause = CAUSE.fullmatch(line)
            test.assertTrue(cause, line)
            self.causes[cause.group(1)] = int(cause.group(2))
            test.assertEqual(cause.group(3), "wake" if int(cause.group(2)) == 1 else "wakes")
            several = int(cause.group(2)) >= 2
            test.assertEqual((bool(cause.group(4)), bool(cause.group(6))), (several, several), line)
            self.every[cause.group(1)] = float(cause.group(4)) if several else None
            self.each[cause.group(1)] = float(cause.group(5))
        # Most wakes first.
        test.assertEqual(list(self.causes.values()),
                         sorted(self.causes.values(), reverse=True), text)

    def ons(self):
        return [event[len("on: "):] for event in self.events if event.startswith("on: ")]

    def on_for(self):
        """Seconds on by the `off` lines."""
        return sum(float(event.split()[-2]) for event in self.events if event.startswith("off"))


def facts(text):
    """The script's own `# NAME VALUE` lines, as {NAME: [VALUE...]}, and the
    rest of the text."""
    found, rest = {}, []
    for line in text.splitlines():
        if line.startswith("# "):
            name, _, value = line[2:].partition(" ")
            found.setdefault(name, []).append(value)
        else:
            rest.append(line)
    return found, "".join(line + "\n" for line in rest)


# Each laptop that watches, by name: all run at once.
WATCHES = {
    "a new nvidia-smi each time": dict(
        command=script(counters(), polled(SECONDS), processes("lab-poller")),
        machine={**QUICK, "pollers": [lab.poller(**POLL)], "pollers_start": POLLS}),
    "one nvtop throughout": dict(
        command=script(counters(), polled(SECONDS), processes("nvtop")),
        machine={**QUICK, "pollers": [lab.poller("nvtop", new=False, **POLL)],
                 "pollers_start": POLLS}),
    "firmware wakes": dict(
        command=script(counters(), f"kelpo watch {SECONDS}", 'echo "# status $?"'),
        machine={**QUICK, "gpu_firmware_wake_interval_ms": 1500}),
    "another user's poller, as the user": dict(
        command=script(counters(), polled(SECONDS)),
        machine={**QUICK, "pollers": [lab.poller(uid=1001, **POLL)], "pollers_start": POLLS}),
    "another user's poller, as root": dict(
        command=script(polled(SECONDS)), user="root",
        machine={**QUICK, "pollers": [lab.poller(uid=1001, **POLL)], "pollers_start": POLLS}),
    # At a desktop's scale: 400 processes of 50 descriptors, a quarter of
    # them root's; the search for the opener must not walk them all. The
    # polls begin once the watch's look through them all at its start is
    # done.
    "a new nvidia-smi each time among 400 processes, as the user": dict(
        command=script(counters(), polled_until_wakes(2)),
        machine={**DESKTOP, "pollers": [lab.poller(**POLL)], "pollers_start": POLLS}),
    "a new nvidia-smi each time among 400 processes, as root": dict(
        command=script(counters(), polled_until_wakes(2)), user="root",
        machine={**DESKTOP, "pollers": [lab.poller(**POLL)], "pollers_start": POLLS}),
    # The window after a wake: an open whose resume took 1.5 s (noticed as
    # it returns, at the resume's end) woke it; an open of the GPU 1 s after
    # a firmware wake (a quick resume, a long delay) did not.
    "a slow resume: the open at its end": dict(
        command=script(*GPU_JOB, start(""), "/tmp/gpu-job & job=$!", "wait $job",
                       'echo "# job $job"', wait_for("off: on for"), stop("TERM")),
        machine={**QUICK, "gpu_resume_ms": 1500}),
    "an open 1 s after a firmware wake": dict(
        command=script(*GPU_JOB, start(""),
                       "for i in {1..600}; do grep -qx active "
                       f"{lab.TODAY_GPU}/power/runtime_status && break; sleep 0.05; done",
                       "sleep 1", "/tmp/gpu-job & job=$!", "wait $job", 'echo "# job $job"',
                       wait_for("off: on for"), stop("TERM")),
        machine={**today(gpu_autosuspend_delay_ms=2000),
                 "gpu_firmware_wake_interval_ms": 5000}),
    # Polls while the GPU is held wake nothing.
    "held throughout by glxgears": dict(
        command=script(polled(3), processes("glxgears")),
        machine={**QUICK, "holders": ["1000 glxgears /dev/nvidia0 /dev/dri/renderD129"],
                 "pollers": [lab.poller(interval_ms=700, open_ms=300)],
                 "pollers_start": POLLS}),
    "asleep, nothing happens": dict(args=["watch", "2"], machine=QUICK),
    "held throughout by a sound server": dict(
        command=script("kelpo watch 2", 'echo "# status $?"', processes("pipewire")),
        machine={**QUICK, "holders": [lab.SOUND_SERVER]}),
    # Root plugs a phone in for a moment once the watch runs, then, the GPU
    # off again, a device that stays.
    "USB devices plugged in while watching": dict(
        command=script(counters(2), start(SECONDS), f"echo '{PHONE}' >$LAB_STATE/gpu/usb",
                       "sleep 1.5", "rm $LAB_STATE/gpu/usb", wait_for("off: on for"),
                       f"echo '{USB}' >$LAB_STATE/gpu/usb", 'wait $watch; echo "# status $?"',
                       "cat out"),
        user="root", machine=QUICK),
    # A device file the user may not read cannot be followed: said once at
    # the start, the others followed all the same.
    "a device file the user may not read": dict(
        command=script("chmod 600 /dev/nvidia-modeset", start(3, user="user"), f": >{POLLS}",
                       'wait $watch; echo "# status $?"', "sed -n '1s/^/# warned /p' out",
                       "tail -n +2 out"),
        user="root", machine={**QUICK, "pollers": [lab.poller(**POLL)], "pollers_start": POLLS}),
    # With job control (set -m) the watch is a job of its own process group
    # that takes SIGINT, as at a terminal; a script's background job would
    # ignore it.
    "ended by Ctrl-C, then by SIGTERM before its SECONDS": dict(
        command=script("set -m", start("", "int"), "set +m", "sleep 1", stop("-INT", "int"),
                       start(60, "term"), "sleep 1", stop("TERM", "term")),
        machine=QUICK),
    # Stopped (as by Ctrl-Z) for longer than its gap, then continued: the
    # gap said, at once and in the summary; a hangup then ends it as SIGTERM
    # does.
    "stopped for a while, then ended by SIGHUP": dict(
        command=script(start(""), "kill -STOP $watch", "sleep 2.5", "kill -CONT $watch",
                       wait_for("not read for"), stop("HUP")),
        machine=QUICK),
    # Root sets power/control on, as `nvidia on` does, then auto again; the
    # user watches.
    "power/control set to on while watching": dict(
        command=script(start("", user="user"), f"echo on | tee {CONTROL} >/dev/null",
                       wait_for("on: "), f"echo auto | tee {CONTROL} >/dev/null",
                       wait_for("off: on for"), stop("TERM")),
        user="root", machine=QUICK),
    # Root turns bbswitch on and off; the user watches.
    "the bbswitch laptop": dict(
        command=script(start("", user="user"), "echo ON | tee /proc/acpi/bbswitch >/dev/null",
                       "sleep 0.5", "echo OFF | tee /proc/acpi/bbswitch >/dev/null",
                       wait_for("off: on for"), stop("TERM")),
        user="root", machine={}),
    # The same with the GPU's nodes: a program of the user's opens one once
    # bbswitch is on, as a program run through Bumblebee does.
    # bbswitch is on before any open returns: an open is its wake's cause
    # only where it comes with it (here, while the watch is stopped for a
    # moment, as a busy machine may hold it), not once the wake was told.
    "bbswitch and the GPU's nodes: the opener named": dict(
        command=script("printf '#!/bin/bash\\nexec 3</dev/nvidia0\\n: >/tmp/opened-$$\\n"
                       "sleep 0.8 3<&-\\n' >/tmp/gpu-job", "chmod 755 /tmp/gpu-job",
                       start("", user="user"), "kill -STOP $watch",
                       "echo ON | tee /proc/acpi/bbswitch >/dev/null",
                       "setpriv --reuid=1000 --regid=1000 --clear-groups /tmp/gpu-job & job=$!",
                       "until [ -e /tmp/opened-$job ]; do sleep 0.02; done", "kill -CONT $watch",
                       "wait $job", 'echo "# job $job"',
                       "echo OFF | tee /proc/acpi/bbswitch >/dev/null", wait_for("off: on for"),
                       "echo ON | tee /proc/acpi/bbswitch >/dev/null",
                       wait_for("on: bbswitch turned it on"),
                       "setpriv --reuid=1000 --regid=1000 --clear-groups /tmp/gpu-job & job=$!",
                       "wait $job", 'echo "# late $job"',
                       "echo OFF | tee /proc/acpi/bbswitch >/dev/null",
                       "for i in {1..600}; do (($(grep -c ' off: ' out) >= 2)) && break; "
                       "sleep 0.05; done", stop("TERM")),
        user="root", machine={"nvidia_gpu": "0000:02:00.0", "gpu_functions": [0, 1, 2, 3]}),
}
# The journal of each row but those of [OWN]: kelpo's check of its own
# unit, and the script's own steps.
JOURNALS = {
    "a new nvidia-smi each time among 400 processes, as root": [ROOT_OWN],
    "another user's poller, as root": [ROOT_OWN],
    "USB devices plugged in while watching": [ROOT_OWN],
    "ended by Ctrl-C, then by SIGTERM before its SECONDS": [OWN, OWN],
    "the bbswitch laptop": [OWN, TEE, TEE],
    "power/control set to on while watching": [OWN, TEE_CONTROL, TEE_CONTROL],
    "bbswitch and the GPU's nodes: the opener named": [OWN, TEE, TEE, TEE, TEE],
}


class Watch(NoWakes):
    rows = WATCHES

    @classmethod
    def setUpClass(cls):
        cls.results = dict(zip(cls.rows, lab.run_many(list(cls.rows.values()),
                                                      workers=len(cls.rows))))

    def watched(self, name):
        """The row's watches and the script's facts, once the checks of every
        row pass: exit 0 (the script's and each watch's), nothing on stderr,
        the journal the row's own: kelpo's check of its own unit, the
        script's steps, and no wake, nvidia-smi, lspci or sudo."""
        r = self.results[name]
        self.assertEqual((r.status, r.stderr), (0, b""), r.stdout)
        self.assertEqual(r.journal, JOURNALS.get(name, [OWN]))
        self.assertEqual([line for line in r.journal if WAKES.match(line) or " sudo " in line],
                         [])
        found, text = facts(r.stdout.decode())
        # One watch after another: each starts with its first line.
        starts = [m.start() for m in re.finditer(
            "^" + re.escape(INFO) + "Watching the NVIDIA GPU", text, re.M)]
        self.assertTrue(starts and starts[0] == 0, r.stdout)
        watches = [Watched(self, text[a:b]) for a, b in zip(starts, starts[1:] + [len(text)])]
        # A script says the status of each watch it ran.
        if "command" in self.rows[name]:
            self.assertEqual(found.pop("status"), ["0"] * len(watches), r.stdout)
        for w in watches:
            # The share by the functions' counters, but with bbswitch, whose
            # state is not theirs.
            self.assertEqual(w.counted, "bbswitch" not in name, r.stdout)
            # The GPU's address: sysfs's, else bbswitch's.
            self.assertEqual(w.address, "0000:01:00.0" if name == "the bbswitch laptop" else
                             lab.TODAY_GPU.rpartition("/")[2], r.stdout)
            # Each wake has its line, each one followed by the chip going off
            # again (but maybe the last); the summary's causes add up to them.
            first = "on" if w.state == "off" else "off"
            self.assertEqual([event.partition(":")[0] for event in w.events],
                             [("on", "off")[(n + (first == "off")) % 2]
                              for n in range(len(w.events))], r.stdout)
            self.assertEqual(len(w.ons()), w.wakes, r.stdout)
            self.assertEqual(sum(w.causes.values()), w.wakes, r.stdout)
        return r, watches, found

    def assertEndedBy(self, w, seconds):
        """Watched for SECONDS, a little more under load, as its first line
        said."""
        self.assertEqual(w.until, f"for {seconds} s")
        self.assertGreaterEqual(w.seconds, seconds)
        self.assertLess(w.seconds, seconds + 1)

    def assertShare(self, w, r, found, function=0):
        """The share of time on: as the watch's own lines add up (when the
        chip is off at the end), and as the laptop's counters of the
        function woken allow. They count from just before the watch (the
        script's `# counters`) to the end of the run: the time on within the
        watch is at most what they counted active, and at least that less
        what they counted beyond the watch, however long the run took
        around it. The watch sees each change at its next read, READ_MS
        later at most and that read maybe as late again on a busy machine,
        so each span it adds up may be off by twice READ_MS; and the rule
        may have rewritten the counters between the script's two reads."""
        share = int(w.share)
        if w.events[-1].startswith("off"):
            # Each span, and the time watched, shown to a tenth of a second;
            # against the kernel's count, each span as seen is also off by
            # its two reads' lateness.
            spans = sum(event.startswith("off") for event in w.events)
            late = (2 * READ_MS / 10) * spans if w.counted else 0
            self.assertAlmostEqual(share, 100 * w.on_for() / w.seconds,
                                   delta=1 + (5 * (spans + 1) + late) / w.seconds)
        (before,) = found["counters"]
        active_before, suspended_before = map(int, before.split())
        active_after, suspended_after = r.runtime_times[function]
        active = active_after - active_before
        counted = active + suspended_after - suspended_before
        # The time watched and the share, as shown: rounded to a tenth of a
        # second and to a percent.
        shortest, longest = (w.seconds - 0.05) * 1000, (w.seconds + 0.05) * 1000
        least_on, most_on = (share - 0.5) * shortest / 100, (share + 0.5) * longest / 100
        spans = w.wakes + (not w.state.startswith("off"))
        # The kernel's own count, read at the start and the end as the rule
        # last rewrote them, and its function's alone (none other is woken).
        seen = 3 * RULE_MS if w.counted else spans * 2 * READ_MS + RULE_MS
        self.assertFalse(w.share_at_least, r.stdout)
        self.assertLessEqual(least_on, active + seen, (r.stdout, before, r.runtime_times))
        self.assertGreaterEqual(most_on, active - (counted - shortest) - seen,
                                (r.stdout, before, r.runtime_times))
        # A poller's opens, a few a second at most, are all searched for.
        self.assertEqual(w.untraced, 0, r.stdout)

    def assertRateAndTime(self, w, cause, interval):
        """The cause's figures, when it is the only one: every INTERVAL
        seconds or more (a late poll skips a time), the wakes within the
        watch; and on as long as its `off` lines add up, each shown to a
        tenth."""
        every = w.every[cause]
        self.assertGreaterEqual(every, interval - 0.3, w.each)
        self.assertLessEqual(every * (w.wakes - 1), w.seconds, w.each)
        if w.events[-1].startswith("off"):
            self.assertAlmostEqual(w.each[cause] * w.wakes, w.on_for(), delta=0.1 * w.wakes)

    def test_a_poller_with_a_new_pid_each_time(self):
        r, (w,), found = self.watched("a new nvidia-smi each time")
        self.assertEqual(w.state, "off")
        self.assertEndedBy(w, SECONDS)
        # A poll every 1.2 s from the watch's start: four in the 5 s, the
        # last maybe cut by its end.
        self.assertGreaterEqual(w.wakes, 2, r.stdout)
        self.assertLessEqual(w.wakes, 5, r.stdout)
        pids = []
        for on in w.ons():
            m = re.fullmatch(r"opened by nvidia-smi \((\d+)\)", on)
            self.assertTrue(m, on)
            pids.append(int(m.group(1)))
        # Each a new process of the script, started after it.
        (script,) = (int(pid) for pid in found["lab-poller"])
        self.assertEqual(len(set(pids)), len(pids), pids)
        self.assertTrue(all(pid > script for pid in pids), (pids, script))
        cause = f"nvidia-smi ({', '.join(map(str, sorted(pids)))})"
        self.assertEqual(w.causes, {cause: w.wakes})
        self.assertRateAndTime(w, cause, 1.2)
        self.assertShare(w, r, found)

    def test_a_long_lived_poller(self):
        r, (w,), found = self.watched("one nvtop throughout")
        (pid,) = found["nvtop"]
        self.assertGreaterEqual(w.wakes, 2, r.stdout)
        self.assertEqual(w.ons(), [f"opened by nvtop ({pid})"] * w.wakes)
        self.assertEqual(w.causes, {f"nvtop ({pid})": w.wakes})
        self.assertRateAndTime(w, f"nvtop ({pid})", 1.2)
        self.assertShare(w, r, found)

    def test_the_window_after_a_wake(self):
        r, (w,), found = self.watched("a slow resume: the open at its end")
        (job,) = found["job"]
        self.assertEqual((w.state, w.ons(), len(w.events), w.causes),
                         ("off", [f"opened by gpu-job ({job})"], 2, {f"gpu-job ({job})": 1}),
                         r.stdout)
        r, (w,), found = self.watched("an open 1 s after a firmware wake")
        self.assertEqual((w.state, w.ons(), w.causes), ("off", [FIRMWARE], {KERNEL: 1}), r.stdout)
        self.assertEqual(len(w.events), 2, r.stdout)

    def test_firmware_wakes(self):
        r, (w,), found = self.watched("firmware wakes")
        # Every 1.5 s: three in the 5 s, the last maybe cut by its end.
        self.assertGreaterEqual(w.wakes, 2, r.stdout)
        self.assertLessEqual(w.wakes, 4, r.stdout)
        self.assertEqual(w.ons(), [FIRMWARE] * w.wakes)
        self.assertEqual(w.causes, {KERNEL: w.wakes})
        self.assertRateAndTime(w, KERNEL, 1.5)
        self.assertShare(w, r, found)

    def test_another_users_poller(self):
        r, (w,), found = self.watched("another user's poller, as the user")
        self.assertGreaterEqual(w.wakes, 2, r.stdout)
        self.assertEqual(w.ons(), [f"opened by {OTHER_USER}"] * w.wakes)
        self.assertEqual(w.causes, {OTHER_USER: w.wakes})
        self.assertShare(w, r, found)
        # Root sees into every process: the poller named, each time anew.
        r, (w,), _ = self.watched("another user's poller, as root")
        self.assertGreaterEqual(w.wakes, 2, r.stdout)
        pids = [re.fullmatch(r"opened by nvidia-smi \((\d+)\)", on) for on in w.ons()]
        self.assertTrue(all(pids), r.stdout)
        pids = sorted(int(m.group(1)) for m in pids)
        self.assertEqual(len(set(pids)), len(pids), r.stdout)
        self.assertEqual(w.causes, {f"nvidia-smi ({', '.join(map(str, pids))})": w.wakes})

    def test_a_poller_among_400_processes(self):
        # Named in every wake, as the user (whose own poller it is) and as
        # root, each time a new process; no open left untraced.
        for who in ("the user", "root"):
            r, (w,), found = self.watched(
                f"a new nvidia-smi each time among 400 processes, as {who}")
            self.assertGreaterEqual(w.wakes, 2, r.stdout)
            ons = w.ons()
            pids = [re.fullmatch(r"opened by nvidia-smi \((\d+)\)", on) for on in ons]
            self.assertTrue(all(pids), r.stdout)
            pids = sorted(int(m.group(1)) for m in pids)
            self.assertEqual(len(set(pids)), len(pids), r.stdout)
            self.assertEqual(w.causes, {f"nvidia-smi ({', '.join(map(str, pids))})": len(ons)})
            self.assertShare(w, r, found)

    def test_held_throughout_or_asleep(self):
        r, (w,), found = self.watched("held throughout by glxgears")
        (pid,) = found["glxgears"]
        self.assertEqual(w.state, f"on (used by glxgears ({pid}))")
        self.assertEqual((w.events, w.wakes, w.share, w.causes), ([], 0, "100", {}), r.stdout)
        # The poller's opens while it held the GPU leave glxgears held throughout.
        self.assertEqual(w.held, f"glxgears ({pid})", r.stdout)
        self.assertEndedBy(w, 3)
        # A sound server on the GPU's HDMI audio keeps the chip on: it is
        # what the summary names.
        r, (w,), found = self.watched("held throughout by a sound server")
        (pid,) = found["pipewire"]
        self.assertEqual((w.state, w.events, w.wakes, w.share, w.causes, w.held),
                         (f"on (used by pipewire ({pid}))", [], 0, "100", {}, f"pipewire ({pid})"),
                         r.stdout)
        r, (w,), _ = self.watched("asleep, nothing happens")
        self.assertEqual((w.state, w.events, w.wakes, w.share, w.causes, w.held),
                         ("off", [], 0, "0", {}, None), r.stdout)
        self.assertEndedBy(w, 2)
        # Not woken for a moment either, which no journal line would show:
        # no function was active, by the laptop's own counters.
        self.assertEqual({n: active for n, (active, _) in r.runtime_times.items()},
                         {n: COUNTERS[0] for n in range(4)})

    def test_a_device_file_it_cannot_follow(self):
        r, (w,), found = self.watched("a device file the user may not read")
        self.assertEqual(found["warned"], [lab.warning(
            "Cannot follow who opens /dev/nvidia-modeset: Permission denied").decode().rstrip("\n")])
        self.assertEqual(w.state, "off")
        # The poller named; a wake whose open a starved machine let it miss
        # is put on what it could not follow, never on the firmware.
        named = {cause for cause in w.causes if re.fullmatch(r"nvidia-smi \([\d, ]+\)", cause)}
        self.assertTrue(named, r.stdout)
        self.assertLessEqual(set(w.causes) - named, {"no open seen, but opens not all followed"},
                             r.stdout)
        self.assertEndedBy(w, 3)

    def test_usb_devices_plugged_in(self):
        r, (w,), found = self.watched("USB devices plugged in while watching")
        # The phone named though pulled out before its wake's line came.
        self.assertEqual((w.state, w.ons(), w.causes),
                         ("off", [f"woken by USB device {PHONE}", f"woken by USB device {USB}"],
                          {f"USB device {PHONE}": 1, f"USB device {USB}": 1}), r.stdout)
        # The other stays, and the chip with it: on as long as the USB
        # controller was awake.
        self.assertEqual(len(w.events), 3, r.stdout)
        self.assertEndedBy(w, SECONDS)
        self.assertEqual(r.after["gpu_usb"], USB)
        self.assertShare(w, r, found, 2)

    def test_ended_by_ctrl_c_and_sigterm(self):
        r, watches, _ = self.watched("ended by Ctrl-C, then by SIGTERM before its SECONDS")
        self.assertEqual(len(watches), 2, r.stdout)
        # Not at a terminal: no Ctrl-C to offer.
        self.assertEqual([w.until for w in watches], ["until stopped", "for 60 s"], r.stdout)
        for w in watches:
            self.assertEqual((w.state, w.events, w.wakes, w.share, w.causes),
                             ("off", [], 0, "0", {}), r.stdout)
            # A second, give or take the load; far from SECONDS' 60.
            self.assertGreaterEqual(w.seconds, 1.0)
            self.assertLess(w.seconds, 10)

    def test_a_gap_said_and_sighup(self):
        r, (w,), _ = self.watched("stopped for a while, then ended by SIGHUP")
        (note,) = w.notes
        gap = float(re.fullmatch(r"not read for (\d+\.\d) s: .*", note).group(1))
        self.assertGreaterEqual(gap, 2.5, r.stdout)
        self.assertEqual((w.state, w.events, w.wakes, w.at_least, w.lost),
                         ("off", [], 0, True, f"; not read for {gap:.1f} s"), r.stdout)

    def test_power_control_set_to_on(self):
        r, (w,), _ = self.watched("power/control set to on while watching")
        self.assertEqual((w.state, w.ons(), len(w.events), w.causes),
                         ("off", ["power/control was set to on"], 2,
                          {"power/control set to on": 1}), r.stdout)

    def test_the_bbswitch_laptop(self):
        # The default laptop: bbswitch alone, no NVIDIA GPU in sysfs, no
        # nodes.
        r, (w,), _ = self.watched("the bbswitch laptop")
        self.assertEqual(w.state, "off")
        self.assertEqual(w.ons(), ["bbswitch turned it on"], r.stdout)
        self.assertEqual(len(w.events), 2, r.stdout)
        # Root's ON and OFF 0.5 s apart, as the watch's reads see them.
        self.assertGreaterEqual(w.on_for(), 0.3)
        self.assertEqual(w.causes, {"bbswitch turned it on": 1})
        self.assertEqual(r.after["bbswitch"], lab.BBSWITCH_OFF)
        r, (w,), found = self.watched("bbswitch and the GPU's nodes: the opener named")
        (job,), (late,) = found["job"], found["late"]
        self.assertEqual(w.state, "off")
        # The open that came with the wake named; the one after bbswitch's
        # wake was told is not its cause.
        self.assertEqual(w.ons(), [f"opened by gpu-job ({job})", "bbswitch turned it on"],
                         r.stdout)
        self.assertEqual(len(w.events), 4, r.stdout)
        self.assertEqual(w.causes, {f"gpu-job ({job})": 1, "bbswitch turned it on": 1})
        self.assertNotIn(f"({late})".encode(), r.stdout, r.stdout)

    def test_no_nvidia_gpu(self):
        no_gpu = error("Cannot read /proc/acpi/bbswitch: is bbswitch loaded?")
        self.check([
            Case("no NVIDIA GPU and no bbswitch", ["watch"], no_gpu, 1, [OWN],
                 machine=today(nvidia_gpu=None)),
            Case("the same as root, with SECONDS", ["watch", "5"], no_gpu, 1, [ROOT_OWN],
                 user="root", machine=today(nvidia_gpu=None)),
        ])

    def test_bar_awake_share(self):
        # The chip's share, from every function's counters: the most active
        # one's, "at least" where another was active too; the few
        # milliseconds of the run do not move 25%, 50% or 0%.
        counters = {"gpu_runtime_active_time": 150000, "gpu_runtime_suspended_time": 450000,
                    "gpu_f1_runtime_active_time": 300000, "gpu_f1_runtime_suspended_time": 300000}
        alone = {f"gpu_f{n}_runtime_active_time": 0 for n in (1, 2, 3)}
        off = ["suspended D3cold auto"] * 4
        audio_up = ["suspended D3hot auto", "active D0 auto", "suspended D3hot auto",
                    "suspended D3hot auto"]
        self.check([
            Case("a quarter of the time awake, the GPU's own function alone", ["bar"],
                 bar("off", tooltip(*off).replace(AWAKE, "Awake since boot: 25% of the time")),
                 0, [], machine=today(**{**counters, **alone})),
            Case("the audio function awake half of the time, the GPU's own a quarter", ["bar"],
                 bar("off", tooltip(*off).replace(
                     AWAKE, "Awake since boot: at least 50% of the time, kept up by the audio "
                     "function")),
                 0, [], machine=today(**counters)),
            Case("never awake", ["bar"],
                 bar("off", tooltip(*off).replace(AWAKE, "Awake since boot: 0% of the time")),
                 0, [], machine=today(gpu_runtime_active_time=0, **alone)),
            # The sound server has held the HDMI audio since boot: the chip
            # was on all the time, however little the GPU's own function was.
            Case("a sound server on the audio function since boot", ["bar"],
                 bar("on", tooltip(*audio_up, kept_up=1, used_by=f"pipewire ({FIRST_HOLDER})")
                     .replace(AWAKE, "Awake since boot: 100% of the time, kept up by the audio "
                              "function")),
                 0, [], machine={**lab.TODAY_AUDIO, "gpu_f1_runtime_status": "active",
                                 "gpu_f1_runtime_active_time": 600000,
                                 "gpu_f1_runtime_suspended_time": 0}),
            Case("a kernel without the counters: no line", ["bar"],
                 bar("off", tooltip(*off).replace(AWAKE + "\n", "")), 0, [],
                 machine=today(gpu_runtime_time_files=False)),
        ])


def renode(what):
    """A script's step, as root: the driver's device nodes removed (`gone`),
    made anew (`back`) or both (`reload`, a driver reloaded) by the laptop,
    done once it has taken the key away (30 s at most)."""
    return (f"echo {what} >$LAB_STATE/gpu/nodes; for i in {{1..600}}; do "
            "[[ -e $LAB_STATE/gpu/nodes ]] || break; sleep 0.05; done")


def user_polled_until_wakes(*steps, count=2):
    """A script's steps, as root: the user's watch started, STEPS, the row's
    pollers let go, the watch ended by SIGTERM once COUNT wakes are over."""
    return ((start("", user="user"),) + steps +
            (f": >{POLLS}", f"for i in {{1..600}}; do (($(grep -c ' off: ' out) >= {count})) "
             "&& break; sleep 0.05; done", stop("TERM")))


# Device files that come and go while the user watches: the polls begin
# once the nodes are back, each open then to be named.
NODE_WATCHES = {
    "the nodes removed and made anew": dict(
        command=script(*user_polled_until_wakes(renode("reload"))),
        user="root", machine={**QUICK, "pollers": [lab.poller(**POLL)], "pollers_start": POLLS}),
    "the nodes missing at the start, then made": dict(
        command=script(renode("gone"), "ls /dev | sed -n 's/^nvidia/# before nvidia/p'",
                       *user_polled_until_wakes(renode("back"))),
        user="root", machine={**QUICK, "pollers": [lab.poller(**POLL)], "pollers_start": POLLS}),
    # Made for root alone, given their mode 0.3 s after, as udev does: each
    # followed once the user may read it, and no warning.
    "the nodes made anew, their mode given late": dict(
        command=script(*user_polled_until_wakes(renode("reload 300"))),
        user="root", machine={**QUICK, "pollers": [lab.poller(**POLL)], "pollers_start": POLLS}),
}


class DeviceFilesComeAndGo(NoWakes):
    rows = NODE_WATCHES
    setUpClass = classmethod(Watch.setUpClass.__func__)
    watched = Watch.watched

    def test_a_poller_still_named(self):
        # The GPU's nodes made anew during the watch (or first then) are
        # followed from then on: every poll after is named, none put on the
        # firmware.
        for name in NODE_WATCHES:
            with self.subTest(name):
                r, (w,), found = self.watched(name)
                self.assertEqual(w.state, "off", r.stdout)
                self.assertGreaterEqual(w.wakes, 2, r.stdout)
                pids = [re.fullmatch(r"opened by nvidia-smi \((\d+)\)", on) for on in w.ons()]
                self.assertTrue(all(pids), r.stdout)
                pids = sorted(int(m.group(1)) for m in pids)
                self.assertEqual(w.causes, {f"nvidia-smi ({', '.join(map(str, pids))})": w.wakes},
                                 r.stdout)
        # The nodes were missing indeed when that watch started.
        _, _, found = self.watched("the nodes missing at the start, then made")
        self.assertNotIn("before", found)


STATUS = f"{lab.TODAY_GPU}/power/runtime_status"
# The lines a watch keeps while its output takes none (kMostLinesWaiting).
KEPT = 16


def blocked(user_args=""):
    """A script's steps, as root: a fifo whose buffer the script fills
    (writes that stop at the first it would have to wait for), the user's
    watch writing to it, done once the watch has its notifications; the
    watch's stderr in `err`. The fifo's reader is the script's fd 3, which
    reads nothing, so the watch's first write already finds it full."""
    return ("mkfifo /tmp/o", "exec 3<>/tmp/o",
            "yes '' | dd of=/tmp/o oflag=nonblock bs=4096 iflag=fullblock 2>/dev/null",
            "setpriv --reuid=1000 --regid=1000 --clear-groups "
            f"kelpo watch {user_args} >/tmp/o 2>err 3<&- & watch=$!",
            "for i in {1..600}; do ls -l /proc/$watch/fd 2>/dev/null | grep -q inotify && break; "
            "sleep 0.05; done")


def wakes_seen(count):
    """A script's step: the row's pollers let go, then a wait (60 s at most)
    until the laptop's GPU has woken COUNT times, as its sysfs shows."""
    return (f": >{POLLS}; n=0; was=suspended; for i in {{1..1200}}; do read -r s <{STATUS}; "
            f"[[ $s == active && $was != active ]] && ((n++)); was=$s; ((n >= {count})) && break; "
            "sleep 0.05; done")


# The watch's output blocked: a pipe its reader no longer reads.
BLOCKED_WATCHES = {
    # Stopped while blocked: it ends at once; what it could not write is
    # lost output. The fifo then holds nothing of it.
    "blocked, then SIGTERM": dict(
        command=script(*blocked(), wakes_seen(2), "kill -TERM $watch",
                       "for i in {1..100}; do kill -0 $watch 2>/dev/null || break; sleep 0.05; done",
                       "kill -KILL $watch 2>/dev/null", 'wait $watch; echo "# status $?"',
                       'echo "# err $(cat err)"',
                       "dd if=/tmp/o iflag=nonblock bs=65536 2>/dev/null | grep -v '^$'; true"),
        user="root", machine={**QUICK, "pollers": [lab.poller(**POLL)], "pollers_start": POLLS}),
    # Blocked for more wakes than its lines kept, then read again: the
    # lines kept, what was not shown, the wakes after, and the summary. The
    # reader reads through the script's own open of the fifo, which is
    # never without a reader (a watch finding none would end, as it must),
    # and is done once it has read the script's mark after the watch ended.
    "blocked, then read again": dict(
        command=script(*blocked(), wakes_seen(12), "cat <&3 >got 3<&- & reader=$!",
                       wait_for("not shown", "got"), wakes_seen(2), stop("TERM", "err"),
                       "echo '# read' >&3", wait_for("^# read", "got"), "kill $reader",
                       "grep -v '^$' got"),
        user="root",
        machine={**today(gpu_autosuspend_delay_ms=100),
                 "pollers": [lab.poller(interval_ms=400, open_ms=100)], "pollers_start": POLLS}),
}


class BlockedOutput(NoWakes):
    rows = BLOCKED_WATCHES
    setUpClass = classmethod(Watch.setUpClass.__func__)

    def ran(self, name):
        """The row's result and the script's facts: the script's status 0,
        nothing on its stderr, the journal the user's watch alone."""
        r = self.results[name]
        self.assertEqual((r.status, r.stderr), (0, b""), r.stdout)
        self.assertEqual(r.journal, [OWN])
        return r, *facts(r.stdout.decode())

    def test_stopped_while_blocked(self):
        # Ended by its SIGTERM at once (not killed after 5 s): status 101
        # and one line on stderr; nothing written past the full buffer.
        r, found, text = self.ran("blocked, then SIGTERM")
        self.assertEqual(found["status"], ["101"], r.stdout)
        self.assertEqual(found["err"], ["kelpo: error writing to standard output: Resource "
                                        "temporarily unavailable (os error 11)"], r.stdout)
        self.assertEqual(text, "", r.stdout)

    def test_read_again(self):
        r, found, text = self.ran("blocked, then read again")
        self.assertEqual(found["status"], ["0"], r.stdout)
        w = Watched(self, text)
        self.assertEqual(w.state, "off", r.stdout)
        # The lines kept (the first line among them), then one that says
        # how many were not shown, then the lines of the wakes after.
        (dropped,) = w.not_shown
        self.assertGreater(dropped, 0, r.stdout)
        self.assertEqual(w.lines_not_shown, dropped, r.stdout)
        note = text.splitlines().index(next(line for line in text.splitlines()
                                            if NOT_SHOWN.fullmatch(line)))
        self.assertEqual(note, KEPT, r.stdout)
        # Every wake counted, shown or not: its lines, shown and not, are two
        # for each (but the last, if it did not end), each one shown named
        # as the poller, the summary's causes adding up to them.
        self.assertEqual(sum(w.causes.values()), w.wakes, r.stdout)
        self.assertEqual(len(w.events) + dropped, 2 * w.wakes - (w.events[-1].startswith("on")),
                         r.stdout)
        self.assertTrue(all(re.fullmatch(r"opened by nvidia-smi \(\d+\)", on) for on in w.ons()),
                        r.stdout)


def without_inotify(args):
    """A script's step, as root: the user's `watch ARGS` in the background
    (`$watch`, its lines in `out`) with no inotify instance left to it: it
    runs in a user namespace of its own whose limit of instances is 0, so
    that the host's limits, and the user's instances elsewhere, are left
    alone. Where no user namespace can be made (a chroot, as a fresh
    machine's may be, or a container that forbids them), the script says
    `# no-userns` and ends."""
    return ("setpriv --reuid=1000 --regid=1000 --clear-groups unshare --user --map-user=1000 true "
            "2>/dev/null || { echo '# no-userns'; exit 0; }",
            "setpriv --reuid=1000 --regid=1000 --clear-groups unshare --user --map-user=1000 "
            "--map-group=1000 --keep-caps bash -c 'echo 0 >/proc/sys/user/max_inotify_instances "
            "&& exec setpriv --inh-caps=-all --ambient-caps=-all --bounding-set=-all "
            f"kelpo watch {args}' >out 2>&1 & watch=$!")


# Without inotify (no instance left to the user): the power alone, and why.
NO_INOTIFY_WATCHES = {
    "no inotify instance left": dict(
        command=script(*without_inotify(""), wait_for("NVIDIA GPU is"), f": >{POLLS}",
                       "for i in {1..600}; do (($(grep -c ' off: ' out) >= 2)) && break; "
                       "sleep 0.05; done", stop("TERM", "/dev/null"),
                       "sed -n '1s/^/# warned /p' out", "tail -n +2 out"),
        user="root", machine={**QUICK, "pollers": [lab.poller(**POLL)], "pollers_start": POLLS}),
}


class NoInotify(NoWakes):
    rows = NO_INOTIFY_WATCHES
    setUpClass = classmethod(Watch.setUpClass.__func__)
    watched = Watch.watched

    def test_the_watch_goes_on_and_says_why(self):
        # It says why it cannot name openers, then follows the power: each
        # poll's wake counted, none named and none put on the firmware.
        if "no-userns" in facts(self.results["no inotify instance left"].stdout.decode())[0]:
            self.skipTest("no user namespace can be made here, to take inotify from the watch")
        r, (w,), found = self.watched("no inotify instance left")
        self.assertEqual(found["warned"], [lab.warning(
            "Cannot follow who opens the GPU's device files: Too many open files; its wakes "
            "are told without their openers").decode().rstrip("\n")], r.stdout)
        self.assertEqual(w.state, "off", r.stdout)
        self.assertGreaterEqual(w.wakes, 2, r.stdout)
        self.assertEqual(w.causes, {"no open seen, but opens not all followed": w.wakes},
                         r.stdout)


# What the watch could not see on a desktop's laptop: opens lost to the
# kernel's queue (the user's watch stopped while a flood of opens, more
# than the queue holds, wakes the GPU), and reads of the state that fail or
# find the file empty while a program holds the GPU.
LOST_WATCHES = {
    "a flood of opens while stopped": dict(
        command=script(start("", user="user"), "kill -STOP $watch",
                       "read -r most </proc/sys/fs/inotify/max_queued_events",
                       'echo "# queue $most"',
                       "for ((i = 0; i <= most + 1000; i++)); do : </dev/nvidiactl; done",
                       "kill -CONT $watch", wait_for("opens lost"), wait_for("off: on for"),
                       stop("TERM")),
        user="root", machine=DESKTOP),
    "runtime_status unreadable, then empty": dict(
        command=script(start("", user="user"), f"chmod 000 {STATUS}", "sleep 0.5",
                       f"chmod 444 {STATUS}", f"read -r was <{STATUS}", f": >{STATUS}",
                       "sleep 0.5", f'echo "$was" >{STATUS}', "sleep 0.3", stop("TERM"),
                       processes("glxgears")),
        user="root",
        machine={**DESKTOP, "holders": ["1000 glxgears /dev/nvidia0 /dev/dri/renderD129"]}),
}


class WhatWasLost(NoWakes):
    rows = LOST_WATCHES
    setUpClass = classmethod(Watch.setUpClass.__func__)
    watched = Watch.watched

    def test_opens_lost_are_said(self):
        # The overflow said where it was read and in the summary, which then
        # counts at least its wakes; the wake whose opens were lost is not
        # put on the firmware.
        r, (w,), found = self.watched("a flood of opens while stopped")
        self.assertLess(int(found["queue"][0]), 200000, "a queue this long takes too long to fill")
        self.assertIn("opens lost: the kernel's queue of notifications overflowed", w.notes,
                      r.stdout)
        self.assertTrue(w.at_least, r.stdout)
        self.assertIn("; opens lost 1 time", w.lost, r.stdout)
        self.assertGreaterEqual(w.wakes, 1, r.stdout)
        self.assertNotIn(FIRMWARE, w.ons(), r.stdout)

    def test_a_state_that_cannot_be_read_changes_nothing(self):
        # Held throughout by glxgears: a read refused, then an empty file,
        # make no wake, no sleep and no unknown state.
        r, (w,), found = self.watched("runtime_status unreadable, then empty")
        holder = f"glxgears ({found['glxgears'][0]})"
        self.assertEqual(w.state, f"on (used by {holder})", r.stdout)
        self.assertEqual((w.events, w.wakes, w.notes), ([], 0, []), r.stdout)
        self.assertEqual(w.held, holder, r.stdout)


if __name__ == "__main__":
    lab.main()
