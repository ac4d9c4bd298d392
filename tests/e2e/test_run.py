"""End-to-end table of `run`: the unit steps around primusrun, the program's
own terminal streams and words, how its end is reported, the machine left as
it was found (the GPU turned off only when the run left on one that was
off), Ctrl-C ending the program but not the tool, and the tool's exit
status: the program's, 128 + N after signal N, as a shell's. SIGTERM, SIGHUP
and a lost output are test_run_signals.py's."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Case, error, info, privileged, systemctl  # noqa: E402

setUpModule = lab.require_root

NOTICE = lab.PRIVILEGE_NOTICE
ON, NVIDIA_MODULES = lab.BBSWITCH_ON, lab.NVIDIA_MODULES
STARTING = info("Starting program")
FINISHED = info("Finished program")
TURN_OFF = info("Turning off the NVIDIA GPU")


def killed(signal):
    return error(f"Program was terminated by signal {signal}!")


BEFORE = [systemctl("user", "status", "kelpo"), *lab.ALREADY_NVIDIA_CHECK]
# Before any unit is touched: is bumblebeed installed?
BUMBLEBEED_CHECK = systemctl("user", "status", "bumblebeed")


def unit_step(verb, unit, skipped=()):
    """A start or stop; "VERB UNIT" in `skipped`: it changes nothing, so only
    the status query runs."""
    if f"{verb} {unit}" in skipped:
        return lab.unit_step_skipped("user", unit)
    return lab.unit_step("user", verb, unit)


def journal(program, skipped=(), power_off=False, before=BEFORE, after_program=()):
    """The journal of a run: `program` is the primusrun line's words after
    primusrun as the journal shows them, None when primusrun is missing, and
    `after_program` what primusrun left in it after them. On the default
    machine (optimus-manager active, bumblebeed inactive) all four unit steps
    run."""
    middle = [] if program is None else [f"1000 primusrun {program}", *after_program]
    if power_off:
        middle += [line for module in ("nvidia_drm", "nvidia_uvm", "nvidia_modeset", "nvidia")
                   for line in privileged("user", f"/usr/bin/rmmod {module}")]
        middle += privileged("user", "/usr/bin/tee /proc/acpi/bbswitch")
    return (before + [BUMBLEBEED_CHECK] + unit_step("stop", "optimus-manager", skipped) +
            unit_step("start", "bumblebeed", skipped) + middle +
            unit_step("stop", "bumblebeed", skipped) +
            unit_step("start", "optimus-manager", skipped))


def run_case(name, words, stdout, program, status=0, **kw):
    return Case(name, ["run", *words], stdout, status, journal(program, **{
        key: kw.pop(key) for key in ("skipped", "power_off", "before") if key in kw}), **kw)


# `kelpo run WORDS...` with a primusrun of the row's own ahead of the lab's on
# PATH: it runs the program, then leaves the GPU on, as a Bumblebee whose
# daemon did not turn the card off again (the lab's primusrun may or may not
# do that itself, so these rows do not lean on it).
LEAVES_GPU_ON = """mkdir "$HOME/bin" && cat >"$HOME/bin/primusrun" <<'END' &&
#!/bin/bash
. "$LAB_RUN/fake.sh"
journal primusrun "$@"
# bash's own word on a program that a signal ended ("Killed") is no program's.
exec 3>&2 2>/dev/null
"$@" 2>&3 3>&-
status=$?
sudo /usr/bin/tee /proc/acpi/bbswitch <<<ON >/dev/null
# Ended by the signal that ended the program, as when it runs in its place.
if ((status > 128)); then kill -s $((status - 128)) $$; fi
exit $status
END
chmod +x "$HOME/bin/primusrun" && PATH=$HOME/bin:$PATH exec kelpo run "$@"
"""
# What it leaves in the journal after the program's line.
TURNED_ON = ["1000 sudo /usr/bin/tee /proc/acpi/bbswitch", "0 /usr/bin/tee /proc/acpi/bbswitch"]


def left_on_case(name, words, stdout, program, status=0, power_off=True, **kw):
    """A row of `run` through that primusrun; power_off: kelpo turns the GPU
    off after it."""
    return Case(name, [], stdout, status,
                journal(program, power_off=power_off, after_program=TURNED_ON),
                command=["bash", "-c", LEAVES_GPU_ON, "-", *words], **kw)


class Run(lab.Table):
    def test_program_outcomes(self):
        self.check([
            run_case("exit code 3: the tool ends with 3; the program's streams are the tool's",
                     ["bash", "-c", "echo out; echo err >&2; exit 3"],
                     STARTING + b"out\n" + FINISHED,
                     "bash -c 'echo out; echo err >&2; exit 3'", status=3, stderr=b"err\n"),
            run_case("killed by SIGTERM: the error, the end, the power check; 128 + 15",
                     ["bash", "-c", "kill -TERM $$"], STARTING + killed("SIGTERM") + FINISHED,
                     "bash -c 'kill -TERM $$'", status=143),
            # The GPU was on before the run (`kelpo nvidia on`): it stays on.
            run_case("killed by a signal, the GPU on before: left on",
                     ["bash", "-c", "kill -KILL $$"],
                     STARTING + killed("SIGKILL") + FINISHED,
                     "bash -c 'kill -KILL $$'", status=137,
                     machine={"bbswitch": ON, "modules": NVIDIA_MODULES}),
            run_case("GPU on before, password: one notice, at the first unit step; left on",
                     ["true"], NOTICE + STARTING + FINISHED, "true", sudo="password",
                     machine={"bbswitch": ON, "modules": NVIDIA_MODULES},
                     after={"sudo": "cached"}),
            # Off before, left on after the program: turned off.
            left_on_case("killed by a signal, the GPU left on: turned off after the end",
                         ["bash", "-c", "kill -KILL $$"],
                         STARTING + killed("SIGKILL") + FINISHED + TURN_OFF,
                         "bash -c 'kill -KILL $$'", status=137,
                         machine={"modules": NVIDIA_MODULES}, after={"modules": []}),
            left_on_case("GPU left on, password: one notice, at the first unit step",
                         ["true"], NOTICE + STARTING + FINISHED + TURN_OFF, "true",
                         sudo="password", machine={"modules": NVIDIA_MODULES},
                         after={"modules": [], "sudo": "cached"}),
            run_case("GPU reads unknown after: left alone", ["true"], STARTING + FINISHED,
                     "true", machine={"bbswitch": "0000:01:00.0 on\n"}),
            # Only a GPU known to be off before is turned off again.
            left_on_case("GPU unknown before, left on: left alone", ["true"],
                         STARTING + FINISHED, "true", power_off=False,
                         machine={"bbswitch": "0000:01:00.0 on\n"}, after={"bbswitch": ON}),
            run_case("no bbswitch: nothing after the end", ["true"], STARTING + FINISHED,
                     "true", machine={"bbswitch": None}),
            Case("primusrun missing: said before any unit is touched; 127", ["run", "true"],
                 error("Cannot find primusrun: is primus installed?"), 127, BEFORE,
                 machine={"missing": ["primusrun"], "bbswitch": ON}),
            run_case("program missing: primusrun's failure is the program's exit code",
                     ["no-such-program"], STARTING + FINISHED, "no-such-program", status=127,
                     stderr=b"/run/lab/bin/primusrun: line 8: exec: no-such-program: "
                            b"not found\n"),
            Case("sudo refused: one notice, sudo's line, no program, no second ask",
                 ["run", "echo", "ran"],
                 NOTICE + error("Cannot stop optimus-manager: sudo: 3 incorrect password attempts"),
                 1, BEFORE + [BUMBLEBEED_CHECK] +
                 lab.unit_step_refused("stop", "optimus-manager"), sudo="refused"),
            # The units as the program wants them: the steps before it change
            # nothing, and there is nothing to put back after it; the default
            # service changes nothing either.
            Case("the default service changes nothing; units already in place: "
                 "no step before the program, none after it",
                 ["run", "true"], STARTING + FINISHED, 0,
                 BEFORE[:2] + [BUMBLEBEED_CHECK, systemctl("user", "status", "optimus-manager"),
                               systemctl("user", "status", "bumblebeed"), "1000 primusrun true"],
                 machine={"default_conf": b"default = bumblebee",
                          "units": {"optimus-manager": "inactive disabled",
                                    "bumblebeed": "active enabled"}}),
        ])

    def test_a_failed_step(self):
        stop_om = unit_step("stop", "optimus-manager")
        start_bb = unit_step("start", "bumblebeed")
        stop_bb = unit_step("stop", "bumblebeed")
        start_om = unit_step("start", "optimus-manager")
        # A put-back step with nothing to put back asks systemctl status alone.
        as_it_was_bb = lab.unit_step_skipped("user", "bumblebeed")
        as_it_was_om = lab.unit_step_skipped("user", "optimus-manager")

        def steps(*parts):
            return BEFORE + [BUMBLEBEED_CHECK] + [line for part in parts for line in part]

        cannot_stop_bb = error("Cannot stop bumblebeed: Failed to stop bumblebeed.service: "
                               "Connection timed out")
        self.check([
            Case("bumblebeed not installed: said before any unit is touched",
                 ["run", "true"], error("Cannot find the bumblebeed unit: is Bumblebee installed?"),
                 1, BEFORE + [BUMBLEBEED_CHECK], machine={"units": {"bumblebeed": None}}),
            Case("optimus-manager not installed: nothing to stop, nothing started again",
                 ["run", "true"], STARTING + FINISHED, 0,
                 steps(lab.unit_step_skipped("user", "optimus-manager"), start_bb,
                       ["1000 primusrun true"], stop_bb),
                 machine={"units": {"optimus-manager": None}}),
            Case("optimus-manager cannot be stopped: no program; nothing to put back",
                 ["run", "true"],
                 error("Cannot stop optimus-manager: Failed to stop optimus-manager.service: "
                       "Connection timed out"), 1,
                 steps(stop_om, as_it_was_bb, as_it_was_om),
                 machine={"unit_faults": {"optimus-manager": "stop"}}),
            Case("bumblebeed cannot be started: no program; optimus-manager back",
                 ["run", "true"],
                 error('Cannot start bumblebeed: See "systemctl status bumblebeed.service" and '
                       '"journalctl -xeu bumblebeed.service" for details.'), 1,
                 steps(stop_om, start_bb, as_it_was_bb, start_om),
                 machine={"unit_faults": {"bumblebeed": "start"}}),
            Case("the program did well, bumblebeed could not be stopped: the error, 1",
                 ["run", "true"], STARTING + FINISHED + cannot_stop_bb, 1,
                 journal("true"), machine={"unit_faults": {"bumblebeed": "stop"}},
                 after={"units": {"optimus-manager": "active enabled",
                                  "bumblebeed": "active disabled"}}),
            Case("the program ended with 3, bumblebeed could not be stopped: 3",
                 ["run", "bash", "-c", "exit 3"], STARTING + FINISHED + cannot_stop_bb, 3,
                 journal("bash -c 'exit 3'"), machine={"unit_faults": {"bumblebeed": "stop"}},
                 after={"units": {"optimus-manager": "active enabled",
                                  "bumblebeed": "active disabled"}}),
            Case("the program did well, the GPU on before and in use: left alone, 0",
                 ["run", "true"], STARTING + FINISHED, 0, journal("true"),
                 machine={"bbswitch": ON, "modules": NVIDIA_MODULES,
                          "modules_in_use": ["nvidia"]}),
            left_on_case("the program did well, the GPU left on stays on: the error, 1",
                         ["true"],
                         STARTING + FINISHED + TURN_OFF +
                         error("NVIDIA GPU is still on: a program or a kernel module still "
                               "uses it"), "true", status=1,
                         machine={"modules": NVIDIA_MODULES, "modules_in_use": ["nvidia"]},
                         after={"bbswitch": ON, "modules": ["nvidia"]}),
        ])

    def test_killed_by_a_signal_that_dumps_core(self):
        # The status after a signal comes from the signal's number, also
        # when the program leaves a core dump. Where the host denies its
        # root the right to lift sudo's hard core size limit of 0, no
        # program of the laptop can dump core (lab.core_dumps): the program
        # dies of SIGSEGV all the same, and the test says what it left out.
        dumps = lab.core_dumps()
        script = ("ulimit -c unlimited; " if dumps else "") + \
            'cd "$(mktemp -d -p "$HOME")"; kill -SEGV $$'
        self.check([
            run_case("killed by SIGSEGV with a core dump: 128 + 11", ["bash", "-c", script],
                     STARTING + killed("SIGSEGV") + FINISHED, f"bash -c '{script}'",
                     status=139),
        ])
        if not dumps:
            self.skipTest("this host's root may not lift the core size limit that sudo set "
                          "to 0: the program died without a core dump")

    def test_the_machine_as_found(self):
        # The user's own choice before the run is what it leaves: what the
        # run starts it stops again, what it stops it starts again, and the
        # GPU is turned off only when it was off before.
        om_status = systemctl("user", "status", "optimus-manager")
        bb_status = systemctl("user", "status", "bumblebeed")
        use_bumblebee = ([systemctl("user", "status", "kelpo")] +
                         unit_step("stop", "optimus-manager") + unit_step("start", "bumblebeed"))
        nvidia_on = BEFORE + privileged("user", "/usr/bin/tee /proc/acpi/bbswitch")
        self.check([
            Case("after `kelpo use bumblebee`: bumblebeed left running, optimus-manager "
                 "not started", [], STARTING + FINISHED + b"status 0\n", 0,
                 use_bumblebee + BEFORE[:2] + [BUMBLEBEED_CHECK, om_status, bb_status,
                                              "1000 primusrun true"],
                 command=["bash", "-c", 'kelpo use bumblebee && kelpo run true; '
                                        'echo "status $?"'],
                 after={"units": {"optimus-manager": "inactive enabled",
                                  "bumblebeed": "active disabled"}}),
            Case("after `kelpo nvidia on`: the GPU left on", [],
                 info("Turning on the NVIDIA GPU") + STARTING + FINISHED + b"status 0\n", 0,
                 nvidia_on + journal("true"),
                 command=["bash", "-c", 'kelpo nvidia on && kelpo run true; echo "status $?"'],
                 after={"bbswitch": ON}),
            # Neither service running: bumblebeed is started for the program
            # and stopped again; optimus-manager stays as it was.
            Case("neither service running: bumblebeed stopped again, optimus-manager not "
                 "started", ["run", "true"], STARTING + FINISHED, 0,
                 BEFORE[:2] + [BUMBLEBEED_CHECK, om_status] + unit_step("start", "bumblebeed") +
                 ["1000 primusrun true"] + unit_step("stop", "bumblebeed"),
                 machine={"units": {"optimus-manager": "inactive enabled"}}),
            # A failed optimus-manager counts as active, as `status` shows it:
            # stopped for the run, so started again after it.
            Case("optimus-manager failed: stopped, then started again", ["run", "true"],
                 STARTING + FINISHED, 0, journal("true"),
                 machine={"units": {"optimus-manager": "failed enabled"}},
                 after={"units": {"optimus-manager": "active enabled"}}),
        ])

    def test_words_and_stdin_reach_the_program(self):
        self.check([
            run_case("a word with spaces is one argument; no shell reads the words",
                     ["printf", r"[%s]\n", "a b", "$(id)", "*", "", "-n"],
                     STARTING + b"[a b]\n[$(id)]\n[*]\n[]\n[-n]\n" + FINISHED,
                     r"printf '[%s]\n' 'a b' '$(id)' '*' '' -n"),
            run_case("bytes that are not UTF-8 pass unchanged",
                     ["printf", "%s", b"\xff\xfe"], STARTING + b"\xff\xfe" + FINISHED,
                     "printf %s $'\\377\\376'"),
            run_case("the program reads the tool's stdin",
                     ["bash", "-c", 'read -r line; echo "got $line"'],
                     STARTING + b"got yes\n" + FINISHED,
                     "bash -c 'read -r line; echo \"got $line\"'", stdin=b"yes\n"),
            run_case("stdin to its end", ["wc", "-c"], STARTING + b"5\n" + FINISHED, "wc -c",
                     stdin=b"a\nb\nc"),
            # A stderr closed at the start is held on /dev/null, so that the
            # program does not find one of the tool's pipes there.
            Case("a closed stderr reaches the program as /dev/null", [],
                 STARTING + b"/dev/null\n" + FINISHED, 0, journal("readlink /proc/self/fd/2"),
                 command=["bash", "-c", "exec kelpo run readlink /proc/self/fd/2 2>&-"]),
        ])

    def test_interrupts_end_the_program_not_the_tool(self):
        self.check([
            run_case("SIGINT to the tool alone: the program goes on, the tool too",
                     ["bash", "-c", "kill -INT $PPID; echo still"],
                     STARTING + b"still\n" + FINISHED,
                     "bash -c 'kill -INT $PPID; echo still'"),
            run_case("SIGQUIT to the tool alone", ["bash", "-c", "kill -QUIT $PPID"],
                     STARTING + FINISHED, "bash -c 'kill -QUIT $PPID'"),
            run_case("Ctrl-C to the process group: the program dies, units restored",
                     ["bash", "-c", "kill -INT 0; echo survived"],
                     STARTING + killed("SIGINT") + FINISHED,
                     "bash -c 'kill -INT 0; echo survived'",
                     status=130),
            # bash itself outlives SIGQUIT; a program dying of it would dump core.
            run_case("Ctrl-\\ to the process group: the tool lives on",
                     ["bash", "-c", "kill -QUIT 0; echo x"],
                     STARTING + b"x\n" + FINISHED, "bash -c 'kill -QUIT 0; echo x'"),
            run_case("after the run the tool takes SIGINT again: the next child has it "
                     "at default", ["bash", "-c", "kill -INT $PPID; kill -INT $$"],
                     STARTING + killed("SIGINT") + FINISHED,
                     "bash -c 'kill -INT $PPID; kill -INT $$'", status=130),
        ])

    def test_the_program_gets_default_signals_and_an_empty_mask(self):
        # Started once as usual and once with PIPE, INT and QUIT ignored, the
        # tool hands its program the same dispositions and mask: none of the
        # three ignored, nothing blocked.
        program = ["grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"]
        J = journal("grep -E '^Sig(Blk|Ign)' /proc/self/status")
        plain, ignoring = lab.run_many([
            dict(args=["run", *program], sudo="cached"),
            dict(sudo="cached",
                 command=["bash", "-c", "trap '' PIPE INT QUIT; exec kelpo run \"$@\"", "-",
                          *program]),
        ])
        for r in (plain, ignoring):
            self.assertEqual(r.status, 0)
            self.assertEqual(r.journal, J)
            self.assertTrue(r.stdout.startswith(STARTING) and r.stdout.endswith(FINISHED),
                            r.stdout)
        lines = plain.stdout[len(STARTING):-len(FINISHED)].decode().splitlines()
        self.assertEqual([line.split(":")[0] for line in lines], ["SigBlk", "SigIgn"])
        self.assertEqual(int(lines[0].split()[1], 16), 0)
        pipe_int_quit = (1 << 12) | (1 << 1) | (1 << 2)
        self.assertEqual(int(lines[1].split()[1], 16) & pipe_int_quit, 0)
        self.assertEqual(ignoring.stdout, plain.stdout)

if __name__ == "__main__":
    lab.main()
