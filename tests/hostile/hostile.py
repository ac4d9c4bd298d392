"""The simulated laptop for the hostile cases: lab.run, plus stand-in
programs that misbehave, and standard output closed, on /dev/full or on a
pipe with no reader."""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import lab  # noqa: E402,F401  (re-exported for the test modules)

ENTER = os.path.join(HERE, "enter.sh")


def run(args=(), machine=None, user="user", argv0="kelpo", stdin=b"", fakes=None,
        stdout="keep"):
    """Like lab.run, with two more knobs:

    fakes: {"bin/NAME" or "usr-bin/NAME": script text}, stand-ins that take the
           place of the lab's program of that name for this run;
    stdout: "keep" (captured), "closed", "full" (/dev/full) or "broken-pipe"
            (a pipe whose reader has gone before the first write)."""
    if not fakes and stdout == "keep":
        return lab.run(args, machine=machine, user=user, argv0=argv0, stdin=stdin)
    if isinstance(args, (str, bytes)):
        args = args.split()
    link = ["--link", argv0[2:]] if argv0.startswith("./") else []
    top = tempfile.mkdtemp(prefix="kelpo-hostile-")
    try:
        os.chmod(top, 0o755)
        state = os.path.join(top, "state")
        shutil.copytree(lab._default_state(), state)
        defaults = lab.read_machine(state)
        machine = dict(machine or {})
        wanted = lab.changed(defaults, **machine)
        lab.write_machine(state, {key: wanted[key] for key in machine})
        for name, text in (fakes or {}).items():
            path = os.path.join(state, "hostile-fakes", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        # The laptop covers /tmp, where the sources may live: enter.sh goes in
        # through the state dir, bound at /run/lab/state.
        shutil.copy(ENTER, os.path.join(state, "hostile-enter.sh"))
        before = lab.read_machine(state)
        done = subprocess.run(
            [lab.LAB, "run", state, "root", *link, "--", "/bin/sh",
             "/run/lab/state/hostile-enter.sh", user, stdout, "--", argv0, *args],
            input=stdin, capture_output=True, timeout=300)
        journal = lab._lines(lab._read(os.path.join(state, "journal")))
        return lab.Result(done.stdout, done.stderr, done.returncode, journal, before,
                          lab.read_machine(state))
    finally:
        shutil.rmtree(top, ignore_errors=True)
