"""End-to-end tables of `run` told to end, on the Bumblebee laptop. SIGTERM
and SIGHUP (`kill %1`, `timeout`, a closed terminal) that come while the
program runs are passed on to it, and kelpo puts the machine back before it
ends with the program's status; one that comes between kelpo's own steps
lets them go on to put the machine back, without starting the program if it
had not started, and kelpo ends with 128 + N. A standard output that is lost
(its reader gone, a full disk, a terminal closed) keeps none of those steps
from running: kelpo ends with 101 once the machine is back. After each row
the services and bbswitch are as before it."""

import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Case, error, info, systemctl  # noqa: E402

setUpModule = lab.require_root

STARTING = info("Starting program")
FINISHED = info("Finished program")
BEFORE = [systemctl("user", "status", "kelpo"), *lab.ALREADY_NVIDIA_CHECK,
          systemctl("user", "status", "bumblebeed")]
STOP_OM = lab.unit_step("user", "stop", "optimus-manager")
START_BB = lab.unit_step("user", "start", "bumblebeed")
STOP_BB = lab.unit_step("user", "stop", "bumblebeed")
START_OM = lab.unit_step("user", "start", "optimus-manager")
# A put-back step with nothing to put back asks systemctl status alone.
NO_STOP_BB = lab.unit_step_skipped("user", "bumblebeed")

# Bash for the programs and stand-ins of the rows. WAIT waits, with no
# process of its own, until a signal's trap ends the program: a read from a
# pipe that never has data. FIND_KELPO sets k to kelpo's PID, looked for
# from the parent up, whether or not primusrun runs the program in its place.
WAIT = "exec {n}<> <(:); read -r -u $n"
FIND_KELPO = ("k=$PPID; until [[ $(</proc/$k/comm) == kelpo ]]; do "
              "read -r _ _ _ k _ </proc/$k/stat; done")


def quoted(word):
    """A word as the journal shows it: bash's ${word@Q} when not plain."""
    plain = word and all(c.isalnum() or c in "_./:=@%+,-" for c in word)
    return word if plain else "'" + word.replace("'", "'\\''") + "'"


def program_line(words):
    return "1000 primusrun " + " ".join(quoted(word) for word in words)


def whole_run(words):
    """The journal of a run on the default machine, every step taken."""
    return BEFORE + STOP_OM + START_BB + [program_line(words)] + STOP_BB + START_OM


# `kelpo run WORDS...` with a sudo of the row's own ahead of the lab's on
# PATH: when kelpo has it run the line $2, it first sends kelpo the signal
# $1, as a `kill` typed at that moment would; then it is the lab's sudo.
SIGNAL_AT = f"""export SIGNAL=$1 AT=$2 && shift 2 && mkdir "$HOME/bin" &&
cat >"$HOME/bin/sudo" <<'END' &&
#!/bin/bash
if [[ $* == "$AT" ]]; then
  {FIND_KELPO}
  kill -s "$SIGNAL" "$k"
fi
exec /run/lab/bin/sudo "$@"
END
chmod +x "$HOME/bin/sudo" && PATH=$HOME/bin:$PATH exec kelpo run "$@"
"""


def signal_at(signal, line, words):
    return ["bash", "-c", SIGNAL_AT, "-", signal, line, *words]


class WhileTheProgramRuns(lab.Table):
    def test_passed_on_then_the_machine_put_back(self):
        # The programs end by their own traps, with the status a program
        # ended by the signal has, so that the rows hold whether primusrun
        # runs the program in its place or waits for it.
        kill_job = f'trap "exit 143" TERM; echo >"$HOME/ready"; {WAIT}'
        to_kelpo = f'trap "exit 3" TERM; {FIND_KELPO}; kill -TERM $k; {WAIT}'
        hang_up = f'trap "exit 129" HUP; kill -HUP 0; {WAIT}'
        time_out = (f'trap "exit 143" TERM; {FIND_KELPO}; read -r _ _ _ t _ </proc/$k/stat; '
                    f'kill -ALRM $t; {WAIT}')
        self.check([
            # The README's walkthrough: kelpo and the program are a job of
            # their own; `kill %1` sends SIGTERM to both.
            Case("kill %1: SIGTERM to the job; put back; 143", [],
                 STARTING + FINISHED + b"status 143\n", 0,
                 whole_run(["bash", "-c", kill_job]),
                 stderr=f"[1]+  Exit 143                kelpo run bash -c '{kill_job}'\n"
                 .encode(),
                 command=["bash", "-c",
                          f"set -m; mkfifo \"$HOME/ready\"; kelpo run bash -c '{kill_job}' & "
                          'read -r <"$HOME/ready"; kill %1; wait %1; echo "status $?"']),
            Case("SIGTERM to kelpo alone: passed on to the program, whose status it ends "
                 "with; put back", ["run", "bash", "-c", to_kelpo],
                 STARTING + FINISHED, 3, whole_run(["bash", "-c", to_kelpo])),
            # A closed terminal's SIGHUP goes to the foreground job.
            Case("SIGHUP to the job: put back; 129", [],
                 STARTING + FINISHED + b"status 129\n", 0,
                 whole_run(["bash", "-c", hang_up]),
                 command=["bash", "-c",
                          f"set -m; kelpo run bash -c '{hang_up}'; echo \"status $?\""]),
            # timeout's own alarm, brought forward by the program: SIGTERM
            # to kelpo, then to its whole process group; timeout ends with 124.
            Case("timeout: SIGTERM to kelpo and its group; put back; 124", [],
                 STARTING + FINISHED + b"status 124\n", 0,
                 whole_run(["bash", "-c", time_out]),
                 command=["bash", "-c",
                          f"timeout 600 kelpo run bash -c '{time_out}'; echo \"status $?\""]),
        ])


class BetweenKelposSteps(lab.Table):
    def test_the_steps_that_put_the_machine_back_go_on(self):
        stop_om = "/usr/bin/systemctl stop optimus-manager"
        start_bb = "/usr/bin/systemctl start bumblebeed"
        start_om = "/usr/bin/systemctl start optimus-manager"
        self.check([
            Case("SIGTERM while optimus-manager stops: no program; optimus-manager started "
                 "again; 143", [], b"", 143, BEFORE + STOP_OM + NO_STOP_BB + START_OM,
                 command=signal_at("TERM", stop_om, ["true"])),
            Case("SIGHUP while bumblebeed starts: no program; both put back; 129", [], b"",
                 129, BEFORE + STOP_OM + START_BB + STOP_BB + START_OM,
                 command=signal_at("HUP", start_bb, ["true"])),
            Case("SIGTERM while optimus-manager starts again: that step finishes; 143", [],
                 STARTING + FINISHED, 143, whole_run(["true"]),
                 command=signal_at("TERM", start_om, ["true"])),
        ])


class LostOutput(lab.Table):
    def test_the_machine_put_back_then_101(self):
        start_bb = "/usr/bin/systemctl start bumblebeed"
        writes = ["bash", "-c", "while echo x; do :; done"]
        broken_pipe = b"kelpo: error writing to standard output: Broken pipe (os error 32)\n"
        disk_full = (b"kelpo: error writing to standard output: No space left on device "
                     b"(os error 28)\n")
        self.check([
            # head takes the first byte and leaves; the program writes until
            # it is gone, and kelpo's next message finds no reader.
            Case("its reader gone while the program runs: put back; 101", [],
                 b"\x1b status 101\n", 0, whole_run(writes), stderr=broken_pipe,
                 command=["bash", "-c", "kelpo run bash -c 'while echo x; do :; done' | "
                                        'head -c 1; echo " status ${PIPESTATUS[0]}"']),
            Case("a full disk from the start: no program; put back; 101", [], b"", 101,
                 BEFORE + STOP_OM + START_BB + STOP_BB + START_OM, stderr=disk_full,
                 command=["bash", "-c", "exec kelpo run true >/dev/full"]),
            # sudo's rights run out after the start of bumblebeed, so its stop
            # brings the privilege notice, which cannot be written: the step
            # runs again from its start, and the stop is done.
            Case("a message of a put-back step lost: the step runs again; 101", [], b"", 101,
                 BEFORE + STOP_OM + START_BB +
                 [systemctl("user", "status", "bumblebeed"), "1000 sudo -n true"] +
                 STOP_BB + START_OM, stderr=disk_full, sudo="expires 2 password",
                 command=["bash", "-c", "exec >/dev/full; " + SIGNAL_AT, "-", "TERM",
                          start_bb, "true"],
                 after={"sudo": "cached"}),
        ])

    def test_a_closed_terminal(self):
        # kelpo on a terminal of its own, as the session's controlling
        # process (as under `ssh -t`); the terminal is closed while the
        # program runs. SIGHUP is passed on; the messages after it cannot be
        # written (EIO), and the machine is put back all the same.
        top = tempfile.mkdtemp(prefix="kelpo-lab-")
        try:
            os.chmod(top, 0o755)
            state = os.path.join(top, "state")
            shutil.copytree(lab._default_state(), state)
            lab.write_machine(state, {"sudo": "cached"})
            before = lab.read_machine(state)
            program = ["bash", "-c", f"echo ready; {WAIT}"]
            line = (f"setsid -w -c kelpo run bash -c '{program[2]}' <&0 >&0 2>&0; "
                    'echo "status $?"')
            master, slave = pty.openpty()
            with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
                # A process group of its own, not a session: a session
                # leader's bash would make the pty its controlling terminal,
                # and then kelpo's session could not.
                proc = subprocess.Popen([lab.LAB, "run", state, "user", "--", "bash", "-c", line],
                                        stdin=slave, stdout=out, stderr=err, process_group=0)
                os.close(slave)
                shown = b""
                try:
                    while not shown.endswith(b"ready\r\n"):
                        ready, _, _ = select.select([master], [], [], 60)
                        self.assertTrue(ready, f"no ready after {shown!r}")
                        try:
                            chunk = os.read(master, 4096)
                        except OSError:  # EIO: nothing holds the terminal any more
                            chunk = b""
                        self.assertTrue(chunk, f"the terminal was left after {shown!r}")
                        shown += chunk
                finally:
                    os.close(master)
                status = proc.wait(timeout=120)
                out.seek(0)
                err.seek(0)
                stdout, stderr = out.read(), err.read()
            journal = lab._lines(lab._read(os.path.join(state, "journal")))
            after = lab.read_machine(state)
        finally:
            shutil.rmtree(top, ignore_errors=True)
        self.assertEqual(shown, STARTING.replace(b"\n", b"\r\n") + b"ready\r\n")
        self.assertEqual((stdout, stderr, status), (b"status 101\n", b"", 0))
        self.assertEqual(journal, whole_run(program))
        self.assertEqual(after, before)


if __name__ == "__main__":
    lab.main()
