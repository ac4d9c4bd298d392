"""The laptop that `scripts/try` opens as a shell: its sudo (state `ask
PASSWORD`) asks on the terminal and checks the answer as the real sudo
does, the journal is where the shell's banner says it is, and its `reboot`
boots the laptop again as the tests do. The runs here have a terminal of
their own, a pty the test types into."""

import fcntl
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402

setUpModule = lab.require_root

PASSWORD = "lab"
ASK = f"ask {PASSWORD}"
# The pty turns each line end written to it into CR LF.
PROMPT = "[sudo] password for lab: \r\n"
SORRY = "Sorry, try again.\r\n"
NO_TERMINAL = ("sudo: a terminal is required to read the password; either use the -S option "
               "to read from standard input or configure an askpass helper\n"
               "sudo: a password is required\n")


@dataclass
class Typed:
    stdout: str
    stderr: str
    status: int
    terminal: str
    journal: list
    before: dict
    after: dict


def converse(master, proc, answers, prompts):
    """Reads the pty's master side until the last process holding the
    terminal ends; each time the text shown ends with one of `prompts`, the
    next of `answers` is typed, with its line end. Closes the master side and
    returns everything shown."""
    shown, pending = b"", list(answers)
    try:
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            if not ready:
                proc.kill()
                raise AssertionError(f"no end after {shown!r}")
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the last process holding the pty ended
                break
            if not chunk:
                break
            shown += chunk
            if shown.endswith(prompts) and pending:
                os.write(master, pending.pop(0).encode() + b"\n")
    finally:
        os.close(master)
    return shown


def run_on_terminal(line, answers, machine):
    """Runs `bash -c LINE` as the user in a fresh laptop whose controlling
    terminal is a new pty; each time the terminal shows a prompt ending in
    ": ", the next of `answers` is typed, with its line end. stdout and
    stderr are pipes, so the terminal shows only what was written to it."""
    top = tempfile.mkdtemp(prefix="kelpo-lab-")
    try:
        os.chmod(top, 0o755)
        state = os.path.join(top, "state")
        shutil.copytree(lab._default_state(), state)
        wanted = lab.changed(lab.read_machine(state), **machine)
        lab.write_machine(state, {key: wanted[key] for key in machine})
        before = lab.read_machine(state)
        master, slave = pty.openpty()
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.Popen(
                [lab.LAB, "run", state, "user", "--", "bash", "-c", line],
                stdin=slave, stdout=out, stderr=err, start_new_session=True,
                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
            os.close(slave)
            shown = converse(master, proc, answers, (b": ",))
            status = proc.wait(timeout=60)
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read().decode(), err.read().decode()
        journal = lab._lines(lab._read(os.path.join(state, "journal")))
        return Typed(stdout, stderr, status, shown.decode(), journal, before,
                     lab.read_machine(state))
    finally:
        shutil.rmtree(top, ignore_errors=True)


def shell_on_terminal(machine, lines):
    """Opens `lab shell` as the user on a fresh laptop (`lab init --today`
    with `machine` applied), its controlling terminal a new pty; at each
    prompt (the shell's or sudo's) the next of `lines` is typed. Returns
    the terminal's text, with the pty's CR LF as LF, the shell's exit
    status and the state dir's machine after."""
    top = tempfile.mkdtemp(prefix="kelpo-lab-")
    try:
        os.chmod(top, 0o755)
        state = os.path.join(top, "state")
        subprocess.run([lab.LAB, "init", "--today", state], check=True)
        lab.write_machine(state, machine)
        master, slave = pty.openpty()
        proc = subprocess.Popen([lab.LAB, "shell", state, "user"], stdin=slave, stdout=slave,
                                stderr=slave, start_new_session=True,
                                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        shown = converse(master, proc, lines, (b"$ ", b": "))
        status = proc.wait(timeout=60)
        journal = lab._lines(lab._read(os.path.join(state, "journal")))
        # Bracketed paste's switches around each prompt are no text.
        terminal = shown.decode().replace("\x1b[?2004h", "").replace("\x1b[?2004l\r", "")
        return terminal.replace("\r\n", "\n"), status, journal, lab.read_machine(state)
    finally:
        shutil.rmtree(top, ignore_errors=True)


@dataclass
class Case:
    name: str
    line: str
    answers: list
    terminal: str
    stdout: str
    stderr: str
    status: int
    journal: list
    machine: dict = field(default_factory=lambda: {"sudo": ASK})
    after: dict = field(default_factory=dict)


class Terminal(unittest.TestCase):
    maxDiff = None

    def check(self, cases):
        with ThreadPoolExecutor(max_workers=max(2, 2 * (os.cpu_count() or 1))) as pool:
            results = list(pool.map(lambda case: run_on_terminal(case.line, case.answers,
                                                                 case.machine), cases))
        for case, r in zip(cases, results):
            with self.subTest(case.name):
                self.assertEqual(r.terminal, case.terminal)
                self.assertEqual(r.stdout, case.stdout)
                self.assertEqual(r.stderr, case.stderr)
                self.assertEqual(r.status, case.status)
                self.assertEqual(r.journal, case.journal)
                self.assertEqual(r.after, lab.changed(r.before, **case.after))

    def test_sudo_asks(self):
        line = "sudo id -u; echo status $?"
        self.check([
            Case("the right password: the command runs, and sudo remembers",
                 line + "; sudo -n id -u", [PASSWORD], PROMPT, "0\nstatus 0\n0\n", "", 0,
                 ["1000 sudo id -u", "1000 sudo -n id -u"], after={"sudo": "cached"}),
            Case("a wrong one, then the right one", line, ["guess", PASSWORD],
                 PROMPT + SORRY + PROMPT, "0\nstatus 0\n", "", 0, ["1000 sudo id -u"],
                 after={"sudo": "cached"}),
            Case("three wrong ones: refused, nothing runs, nothing remembered", line,
                 ["guess", "lab ", "LAB"], PROMPT + SORRY + PROMPT + SORRY + PROMPT,
                 "status 1\n", "sudo: 3 incorrect password attempts\n", 0,
                 ["1000 sudo id -u"]),
            Case("an empty answer is a wrong one", line, ["", "", ""],
                 PROMPT + SORRY + PROMPT + SORRY + PROMPT, "status 1\n",
                 "sudo: 3 incorrect password attempts\n", 0, ["1000 sudo id -u"]),
            Case("another password in the state: that one counts", line, [PASSWORD, "s3cret"],
                 PROMPT + SORRY + PROMPT, "0\nstatus 0\n", "", 0, ["1000 sudo id -u"],
                 machine={"sudo": "ask s3cret"}, after={"sudo": "cached"}),
            Case("-k forgets the password given: asked again, a wrong answer refused",
                 "sudo id -u; sudo -k; sudo -n true; echo probe $?; sudo id -u; "
                 "echo status $?", [PASSWORD, "guess", "guess", "guess"],
                 PROMPT + PROMPT + SORRY + PROMPT + SORRY + PROMPT,
                 "0\nprobe 1\nstatus 1\n",
                 "sudo: a password is required\nsudo: 3 incorrect password attempts\n", 0,
                 ["1000 sudo id -u", "1000 sudo -k", "1000 sudo -n true", "1000 sudo id -u"]),
            Case("-n never asks", "sudo -n id -u; echo status $?", [], "", "status 1\n",
                 "sudo: a password is required\n", 0, ["1000 sudo -n id -u"]),
            Case("no terminal: refused without a prompt",
                 "setsid -w sudo id -u </dev/null; echo status $?", [PASSWORD], "",
                 "status 1\n", NO_TERMINAL, 0, ["1000 sudo id -u"]),
            Case("kelpo asks once for its two steps", "kelpo use bumblebee", [PASSWORD],
                 PROMPT, lab.PRIVILEGE_NOTICE.decode(), "", 0,
                 [lab.systemctl("user", "status", "kelpo"),
                  *lab.unit_step("user", "stop", "optimus-manager"),
                  *lab.unit_step("user", "start", "bumblebeed")],
                 after={"sudo": "cached", "units": {"optimus-manager": "inactive enabled",
                                                    "bumblebeed": "active disabled"}}),
        ])

    def test_journal_inside(self):
        # The path that `scripts/try`'s banner names.
        self.check([
            Case("the journal at /run/lab/state/journal", "primusrun true; "
                 "cat /run/lab/state/journal", [], "", "1000 primusrun true\n", "", 0,
                 ["1000 primusrun true"]),
        ])


class Reboot(unittest.TestCase):
    maxDiff = None

    def test_reboot_from_the_shell(self):
        # `nvidia on` stores its rule, the audio function is then set on by
        # hand; the boot applies the rule: the GPU's own function on, the
        # others auto (a boot alone leaves every one on). Then sudo asks
        # again.
        controls = "cat /sys/bus/pci/devices/0000:02:00.?/power/control | tr '\\n' ' '; echo"
        lines = ["kelpo nvidia on", PASSWORD,
                 "echo on | sudo tee /sys/bus/pci/devices/0000:02:00.1/power/control", controls,
                 "sleep 600 &", "reboot", controls + "; sudo -n true; echo probe $?", "exit 3"]
        terminal, status, journal, after = shell_on_terminal({"sudo": ASK}, lines)
        booted = ("[lab ~]$ reboot\nlab: the laptop booted again: the GPU's udev rules "
                  "applied, sudo's password forgotten\n[lab ~]$ ")
        self.assertIn(booted, terminal)
        self.assertIn("\non on auto auto \n", terminal)
        self.assertIn("\non auto auto auto \nsudo: a password is required\nprobe 1\n",
                      terminal)
        self.assertEqual(status, 3, terminal)
        self.assertIn("1000 reboot", journal)
        self.assertEqual((after["sudo"], after["gpu_control"], after["gpu_f1_control"]),
                         (ASK, "on", "auto"))
        self.assertEqual(list(after["udev_rules"]), ["90-kelpo-nvidia-power.rules"])

    def test_reboot_elsewhere(self):
        # A program run in the laptop, not its shell: nothing reboots.
        r = lab.run(command=["bash", "-c", "reboot; echo status $?"])
        self.assertEqual((r.stdout, r.stderr, r.journal),
                         (b"status 1\n", b"reboot: the simulated laptop boots again from its "
                          b"shell only (lab shell, scripts/try)\n", ["1000 reboot"]))


if __name__ == "__main__":
    lab.main()
