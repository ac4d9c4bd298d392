"""Hostile input and faults in the simulated laptop: shell characters in every
value, a treacherous invocation name, bytes that are not UTF-8, empty and huge
arguments, missing programs, children that flood, die or read their input, a
broken standard output, an unwritable /etc/default and a junk configuration.
Every case checks stdout, the exit status, the ordered journal of outside
commands and the machine after."""

import os
import random
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402
from hostile import lab  # noqa: E402
from lab import error, info, privileged, systemctl, warning  # noqa: E402
from test_spine import ALREADY_NVIDIA, DISPLAY_MANAGER, help_text, usage  # noqa: E402

setUpModule = lab.require_root

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_SH = os.path.join(HERE, "..", "laptop", "fakes", "fake.sh")
NOTICE = lab.PRIVILEGE_NOTICE
ESC = b"\x1b"
RESET = ESC + b"[0m"


def shown(*words):
    """How the journal shows these words: the lab's own journal function,
    run on a scratch state dir."""
    with tempfile.TemporaryDirectory() as state:
        subprocess.run(["/bin/bash", "-c", '. "$0"; journal "$@"', FAKE_SH, *words],
                       env={"LAB_STATE": state, "PATH": "/usr/bin:/bin"}, check=True)
        with open(os.path.join(state, "journal"), "rb") as f:
            line = f.read().decode("utf-8", "surrogateescape").rstrip("\n")
    return line.split(" ", 1)[1]


def own_unit(user="user"):
    return systemctl(user, "status", "kelpo")


def fake(name):
    with open(os.path.join(HERE, "fakes", name)) as f:
        return f.read()


def unit_state(state):
    if state == "unknown":
        return b"unknown"
    active, enabled = state.split()
    text = (ESC + b"[31minactive" if active == "inactive" else ESC + b"[32mactive  ") + RESET
    text += b" "
    text += (ESC + b"[1;33m(enabled) " if enabled == "enabled" else ESC + b"[33m(disabled)")
    return text + RESET


def report(optimus="active enabled", bumblebee="inactive disabled", gpu="off",
           default=b"optimus", mode="intel", startup="intel"):
    def line(label, value):
        return ESC + b"[1;37m" + label.ljust(16).encode() + b" :" + RESET + b" " + \
            lab._b(value) + b"\n"

    return (line("Optimus", unit_state(optimus)) + line("Bumblebee", unit_state(bumblebee)) +
            line("NVIDIA GPU", gpu) + line("Default service", default) +
            line("Optimus mode", mode) + line("Optimus startup", startup))


# What the status report runs after reading the configuration.
REPORT = [systemctl("user", "status", "optimus-manager")] * 2 + \
    [systemctl("user", "status", "bumblebeed")] * 2 + \
    ["1000 optimus-manager --print-mode", "1000 optimus-manager --print-startup"]
# `run` around the user's program, with sudo's rights cached.
BEFORE_PROGRAM = [*ALREADY_NVIDIA, systemctl("user", "status", "bumblebeed"),
                  *lab.unit_step("user", "stop", "optimus-manager"),
                  *lab.unit_step("user", "start", "bumblebeed")]
AFTER_PROGRAM = [*lab.unit_step("user", "stop", "bumblebeed"),
                 *lab.unit_step("user", "start", "optimus-manager")]
STARTING = info("Starting program")
FINISHED = info("Finished program")


def rerun(name, value, runs=True):
    """A normal user's `default VALUE` through sudo (cached): the child's own
    unit check runs as root."""
    return (["1000 sudo -n true", "1000 " + shown("sudo", name, "default", value)] +
            ([own_unit("root")] if runs else []))


def creation(name="kelpo", runs=True):
    """What read_default_service runs when the setting is missing."""
    return ["1000 sudo -n true", "1000 sudo true", own_unit(), *rerun(name, "optimus", runs)]


MISSING_SETTING = (warning("Not found /etc/default/kelpo or default is not present on it") +
                   info("Creating default config"))


@dataclass
class Case:
    name: str
    args: list
    stdout: bytes
    status: int
    journal: list
    user: str = "user"
    machine: dict = field(default_factory=dict)
    after: dict = field(default_factory=dict)  # changes to the machine before
    stderr: bytes = b""  # None: what a broken outside program says is not checked
    argv0: str = "kelpo"
    stdin: bytes = b""
    fakes: dict = None
    stdout_to: str = "keep"


class Table(unittest.TestCase):
    maxDiff = None

    def check(self, cases):
        def one(case):
            machine = {"sudo": "cached", **case.machine}
            return hostile.run(case.args, machine=machine, user=case.user, argv0=case.argv0,
                               stdin=case.stdin, fakes=case.fakes, stdout=case.stdout_to)

        with ThreadPoolExecutor(max_workers=max(2, 2 * (os.cpu_count() or 1))) as pool:
            results = list(pool.map(one, cases))
        for case, r in zip(cases, results):
            with self.subTest(case.name):
                self.assertEqual(r.stdout, case.stdout)
                if case.stderr is not None:
                    self.assertEqual(r.stderr, case.stderr)
                self.assertEqual(r.status, case.status)
                self.assertEqual(r.journal, case.journal)
                self.assertEqual(r.after, lab.changed(r.before, **case.after))


# Each would run a command, leave a file in /tmp or split into more words if
# it reached a shell unquoted; `sudo -n true` would show in the journal.
SHELL_VALUES = ["on; sudo -n true", "$(touch /tmp/owned)", "`touch /tmp/owned`", "'on'",
                '"on" \\', "on\nsudo -n true", "-on", "--help"]

# 100 KiB with a quote in every piece: quoted for the re-run line it grows
# by a seventh and must still fit in one argument (128 KiB).
BIG = ("ab'c $(sudo -n true);\n" * 5000)[:100 * 1024]

# A name a user could give a symlink to the tool: the re-runs put it in a
# bash line, and any slip would run pacman, optimus-manager or sudo.
NAME = "./k 'q\" $(sudo -n true) `pacman -Qq x`;optimus-manager --print-mode"


class Arguments(Table):
    def test_shell_characters_in_every_value(self):
        before = {"nvidia": ALREADY_NVIDIA, "switch": DISPLAY_MANAGER}
        cases = []
        # default checks its word before sudo, as the others do.
        for command in ("nvidia", "switch", "startup", "use", "stop", "default", "watch"):
            for value in SHELL_VALUES:
                cases.append(Case(f"{command} {value!r}", [command, value],
                                  error(f"Invalid value `{value}`") + usage(command), 1,
                                  [own_unit(), *before.get(command, [])]))
        cases.append(Case("default with 100 KiB: the error, no sudo", ["default", BIG],
                          error(f"Invalid value `{BIG}`") + usage("default"), 1, [own_unit()]))
        cases.append(Case("run: each word reaches the program unchanged",
                          ["run", "printf", "%s|", *SHELL_VALUES],
                          STARTING + "|".join(SHELL_VALUES).encode() + b"|" + FINISHED, 0,
                          [own_unit(), *BEFORE_PROGRAM,
                           "1000 " + shown("primusrun", "printf", "%s|", *SHELL_VALUES),
                           *AFTER_PROGRAM]))
        cases.append(Case("run: a program named like a command line is not found",
                          ["run", "true; sudo -n true"], STARTING + FINISHED, 127,
                          [own_unit(), *BEFORE_PROGRAM,
                           "1000 " + shown("primusrun", "true; sudo -n true"), *AFTER_PROGRAM],
                          stderr=None))
        self.check(cases)

    def test_bytes_empty_and_huge_arguments(self):
        self.check([
            Case("command that is not UTF-8", [b"\xff"],
                 error(b"Invalid command `\xff`") + help_text(), 1, [own_unit()]),
            Case("value that is not UTF-8", ["nvidia", b"caf\xc3"],
                 error(b"Invalid value `caf\xc3`") + usage("nvidia"), 1,
                 [own_unit(), *ALREADY_NVIDIA]),
            Case("program arguments that are not UTF-8 pass as bytes",
                 ["run", "printf", "%s", b"\xff\xfe"], STARTING + b"\xff\xfe" + FINISHED, 0,
                 [own_unit(), *BEFORE_PROGRAM, "1000 " + shown("primusrun", "printf", "%s",
                                                              b"\xff\xfe"), *AFTER_PROGRAM]),
            Case("empty value", ["nvidia", ""], error("Invalid value ``") + usage("nvidia"), 1,
                 [own_unit(), *ALREADY_NVIDIA]),
            Case("empty program", ["run", ""], STARTING + FINISHED, 127,
                 [own_unit(), *BEFORE_PROGRAM, "1000 primusrun ''", *AFTER_PROGRAM],
                 stderr=None),
            Case("100 KiB value", ["nvidia", BIG],
                 error(f"Invalid value `{BIG}`") + usage("nvidia"), 1,
                 [own_unit(), *ALREADY_NVIDIA]),
            # Quoted, 40,000 quotes would take 160 KiB, more than bash could
            # be given in one line: the word is checked before any line is
            # made, and sudo is not asked.
            Case("value too long once quoted: the error, nothing runs", ["default", "'" * 40000],
                 error("Invalid value `" + "'" * 40000 + "`") + usage("default"), 1,
                 [own_unit()]),
            Case("value too long, sudo wants a password: no notice, the error",
                 ["default", "'" * 40000],
                 error("Invalid value `" + "'" * 40000 + "`") + usage("default"), 1,
                 [own_unit()], machine={"sudo": "password"}),
            Case("100 KiB program argument", ["run", "printf", "%s", BIG],
                 STARTING + BIG.encode() + FINISHED, 0,
                 [own_unit(), *BEFORE_PROGRAM, "1000 " + shown("primusrun", "printf", "%s", BIG),
                  *AFTER_PROGRAM]),
        ])

    def test_invocation_name_with_shell_characters(self):
        name_line = "1000 " + shown("sudo", NAME, "default", "bumblebee")
        self.check([
            Case("help shows the name as it is", ["help"], help_text(NAME), 0, [own_unit()],
                 argv0=NAME),
            Case("default re-runs the tool through the name", ["default", "bumblebee"],
                 info("Setting bumblebee as default service"), 0,
                 [own_unit(), "1000 sudo -n true", name_line, own_unit("root")], argv0=NAME,
                 after={"default_conf": b"default = bumblebee"}),
            Case("a missing setting is created through the name", ["status"],
                 MISSING_SETTING + report(), 0, [own_unit(), *creation(NAME), *REPORT],
                 argv0=NAME, machine={"default_conf": None},
                 after={"default_conf": b"default = optimus"}),
        ])


class OutsidePrograms(Table):
    def test_missing_programs(self):
        switching = (info("If your screen keeps black, switch across ttys") +
                     info("Switching to nvidia"))
        # bumblebeed inactive, optimus-manager running: neither step has
        # anything to do.
        to_optimus = [*lab.unit_step_skipped("user", "bumblebeed"),
                      *lab.unit_step_skipped("user", "optimus-manager")]
        own_unit_warning = warning("Potential risk, kelpo service is not enabled!")
        # Every query comes back empty: nothing can be said of the units.
        blind = report(optimus="unknown", bumblebee="unknown")
        no_systemctl = {"hide": "systemctl\n"}
        self.check([
            Case("no bash: every query empty, the file is kept", ["status"],
                 own_unit_warning + warning("Cannot read /etc/default/kelpo, using optimus for "
                                            "now") + report(optimus="unknown",
                                                            bumblebee="unknown",
                                                            gpu="unknown", mode="unknown",
                                                            startup="unknown"), 0, [],
                 machine={"missing": ["bash"]}),
            Case("no bash: the first action fails, saying why", ["use", "bumblebee"],
                 own_unit_warning + NOTICE +
                 error("Cannot stop optimus-manager: No such file or directory (os error 2)"), 1,
                 [], machine={"missing": ["bash"]}),
            # Nothing runs: bash's absence is said.
            Case("no bash: default says why",
                 ["default", "bumblebee"],
                 own_unit_warning + NOTICE +
                 error("Cannot set the default service: No such file or directory (os error 2)"),
                 1, [], machine={"missing": ["bash"]}),
            Case("no systemctl: status", ["status"], own_unit_warning + blind, 0, REPORT[4:],
                 fakes=no_systemctl),
            Case("no systemctl: use stops at the first step", ["use", "bumblebee"],
                 own_unit_warning +
                 error("Cannot stop optimus-manager: sudo: /usr/bin/systemctl: command not found"),
                 1, [*privileged("user", "/usr/bin/systemctl stop optimus-manager", runs=False)],
                 fakes=no_systemctl),
            Case("no sudo: use stops at the first step", ["use", "bumblebee"],
                 NOTICE + error("Cannot stop optimus-manager: bash: line 1: sudo: command not found"),
                 1, [own_unit(), systemctl("user", "status", "optimus-manager")],
                 machine={"missing": ["sudo"]}),
            Case("no sudo: default fails, saying why", ["default", "bumblebee"],
                 NOTICE + error("Cannot set the default service: "
                                "bash: line 1: sudo: command not found"), 1, [own_unit()],
                 machine={"missing": ["sudo"]}),
            Case("no optimus-manager: status, its modes unknown", ["status"],
                 report(mode="unknown", startup="unknown"), 0,
                 [own_unit(), *REPORT[:4]], machine={"missing": ["optimus-manager"]}),
            # No mode line, so no client that switches at once: no hint.
            Case("no optimus-manager: switch", ["switch", "nvidia"],
                 info("Switching to nvidia") + error("optimus-manager failed: "
                                   "bash: line 1: optimus-manager: command not found"), 1,
                 [own_unit(), *DISPLAY_MANAGER, *to_optimus],
                 machine={"missing": ["optimus-manager"]}),
            Case("no pacman: no gdm to check", ["switch", "nvidia"], switching, 0,
                 [own_unit(), "1000 optimus-manager --print-mode", *to_optimus,
                  "1000 optimus-manager --switch nvidia --no-confirm",
                  "1000 optimus-manager --print-mode"],
                 machine={"missing": ["pacman"]}, after={"optimus_mode": "nvidia"}),
            Case("no primusrun: no unit touched", ["run", "glxgears"],
                 error("Cannot find primusrun: is primus installed?"), 127,
                 [own_unit(), *ALREADY_NVIDIA], machine={"missing": ["primusrun"]}),
        ])

    def test_misbehaving_children(self):
        self.check([
            Case("10 MiB on both streams, the answer last", ["status"],
                 report(mode="nvidia"), 0, [own_unit(), *REPORT],
                 fakes={"bin/optimus-manager": fake("optimus-manager-flood")}),
            # Its mode line stands; a startup answer without one, from a client
            # that did not end well, tells nothing.
            Case("killed by a signal after answering", ["status"],
                 report(mode="nvidia", startup="unknown"), 0, [own_unit(), *REPORT],
                 fakes={"bin/optimus-manager": fake("optimus-manager-killed")}),
            Case("reads stdin: sees none of the tool's", ["status"], report(), 0,
                 [own_unit(), *REPORT], stdin=b"nvidia\n",
                 fakes={"bin/optimus-manager": fake("optimus-manager-stdin")}),
            Case("run: the program killed by a signal", ["run", "sh", "-c", "kill -KILL $$"],
                 STARTING + error("Program was terminated by signal SIGKILL!") + FINISHED, 137,
                 [own_unit(), *BEFORE_PROGRAM, "1000 " + shown("primusrun", "sh", "-c",
                                                              "kill -KILL $$"),
                  *AFTER_PROGRAM]),
            Case("run: the program reads the tool's stdin", ["run", "cat"],
                 STARTING + b"typed\n" + FINISHED, 0,
                 [own_unit(), *BEFORE_PROGRAM, "1000 primusrun cat", *AFTER_PROGRAM],
                 stdin=b"typed\n"),
        ])


def stopped(reason):
    return f"kelpo: error writing to standard output: {reason}\n".encode()


EBADF = stopped("Bad file descriptor (os error 9)")
ENOSPC = stopped("No space left on device (os error 28)")
EPIPE = stopped("Broken pipe (os error 32)")


class Faults(Table):
    def test_broken_standard_output(self):
        # The tool stops at the first failed write: nothing after it runs.
        first_line = [own_unit(), *REPORT[:2]]
        self.check([
            Case("status, stdout closed", ["status"], b"", 101, first_line, stderr=EBADF,
                 stdout_to="closed"),
            Case("status, stdout on /dev/full", ["status"], b"", 101, first_line,
                 stderr=ENOSPC, stdout_to="full"),
            # SIGPIPE would kill the tool at this write, with no word said.
            Case("status, stdout a pipe whose reader has gone", ["status"], b"", 101,
                 first_line, stderr=EPIPE, stdout_to="broken-pipe"),
            Case("help, stdout on /dev/full", ["help"], b"", 101, [own_unit()], stderr=ENOSPC,
                 stdout_to="full"),
            Case("the privilege notice fails: sudo never runs", ["default", "bumblebee"], b"",
                 101, [own_unit(), "1000 sudo -n true"], machine={"sudo": "password"},
                 stderr=ENOSPC, stdout_to="full"),
            Case("the child wrote the file; echoing it fails", ["default", "bumblebee"], b"",
                 101, [own_unit(), *rerun("kelpo", "bumblebee")], stderr=ENOSPC,
                 stdout_to="full", after={"default_conf": b"default = bumblebee"}),
        ])

    def test_unwritable_etc_default(self):
        setting = info("Setting bumblebee as default service")
        self.check([
            Case("root, /etc/default missing", ["default", "bumblebee"], setting, 101,
                 [own_unit("root")], user="root", machine={"etc_default": "missing"},
                 stderr=b"kelpo: cannot open /etc/default/kelpo: "
                        b"No such file or directory (os error 2)\n"),
            Case("user, /etc/default missing: the child's stop is a failure, its why shown",
                 ["default", "bumblebee"], setting, 1,
                 [own_unit(), *rerun("kelpo", "bumblebee")],
                 machine={"etc_default": "missing"},
                 stderr=b"kelpo: cannot open /etc/default/kelpo: "
                        b"No such file or directory (os error 2)\n"),
            Case("status, /etc/default missing: creation fails and says why, the report goes on",
                 ["status"],
                 MISSING_SETTING + error("Cannot create /etc/default/kelpo: kelpo: cannot open "
                                         "/etc/default/kelpo: No such file or directory "
                                         "(os error 2)") + report(), 1,
                 [own_unit(), *creation(), *REPORT], machine={"etc_default": "missing"}),
            Case("status, /etc/default read-only: creation fails, nothing changes", ["status"],
                 MISSING_SETTING + error("Cannot create /etc/default/kelpo: kelpo: cannot open "
                                         "/etc/default/kelpo: Read-only file system "
                                         "(os error 30)") + report(), 1,
                 [own_unit(), *creation(), *REPORT],
                 machine={"etc_default": "ro", "default_conf": b"no setting here"}),
        ])

    def test_junk_configuration(self):
        rng = random.Random(6)
        # No "=" anywhere, so no line can hold the setting.
        junk = rng.randbytes(1 << 20).replace(b"=", b"-")
        created = {"default_conf": b"default = optimus"}
        self.check([
            Case("1 MiB of junk: the setting is created", ["status"],
                 MISSING_SETTING + report(), 0, [own_unit(), *creation(), *REPORT],
                 machine={"default_conf": junk}, after=created),
            Case("the setting between two MiB of junk", ["status"],
                 report(default="bumblebee"), 0, [own_unit(), *REPORT],
                 machine={"default_conf": junk + b"\ndefault = bumblebee\n" + junk}),
            # Shown, not written to the terminal as it is.
            Case("a NUL byte in the value is kept, shown as \\x00", ["status"],
                 report(default=b"bumble\\x00bee"), 0, [own_unit(), *REPORT],
                 machine={"default_conf": b"default = bumble\0bee"}),
            Case("inspector refuses a value with a NUL byte", ["inspector"],
                 error(b"Invalid default service `bumble\\x00bee` in /etc/default/kelpo"), 1,
                 [own_unit()], machine={"default_conf": b"default = bumble\0bee\n"}),
            Case("a NUL byte before the key: no setting", ["status"],
                 MISSING_SETTING + report(), 0, [own_unit(), *creation(), *REPORT],
                 machine={"default_conf": b"\0default = bumblebee"}, after=created),
            Case("tabs, a carriage return and no line end", ["status"],
                 report(default="bumblebee"), 0, [own_unit(), *REPORT],
                 machine={"default_conf": b"\tdefault\t=\tbumblebee\r"}),
        ])


if __name__ == "__main__":
    lab.main()
