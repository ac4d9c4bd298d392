"""End-to-end tables of today's usual laptop: no Bumblebee, no bbswitch, the
NVIDIA GPU powered by the kernel's runtime power management and programs
rendered on it by the driver's render offload. The status line and `kelpo
bar` in each power state, `nvidia on|off|auto` through power/control, `run`
through offload, and nothing that wakes the GPU (nvidia-smi, lspci, its
config or the driver's information file) in any of them."""

import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Case, error, info, privileged, systemctl  # noqa: E402
from test_status import NOT_INSTALLED, UNKNOWN, report  # noqa: E402

setUpModule = lab.require_root

TODAY, TODAY_OPTIMUS = lab.TODAY, lab.TODAY_OPTIMUS
OWN = systemctl("user", "status", "kelpo")
TURN_ON = info("Turning on the NVIDIA GPU")
TURN_OFF = info("Turning off the NVIDIA GPU")
STARTING = info("Starting program")
FINISHED = info("Finished program")
# Today's laptops have a Turing GPU, which the driver can power down while
# the system runs.
NVIDIA_GEARS = (b"GL_RENDERER   = NVIDIA GeForce GTX 1660 Ti/PCIe/SSE2\n"
                b"GL_VERSION    = 4.6.0 NVIDIA 535.183.01\n"
                b"GL_VENDOR     = NVIDIA Corporation\n"
                b"300 frames in 5.0 seconds = 59.999 FPS\n")
# optimus-manager is not installed: its unit's status, no mode query.
BEFORE = [OWN, systemctl("user", "status", "optimus-manager")]
# A program's wait, with no process of its own, until a signal's trap ends
# it: a read from a pipe that never has data.
WAIT = "exec {n}<> <(:); read -r -u $n"
SEARCH = ("/usr/bin/find /proc -mindepth 3 -maxdepth 3 -path '/proc/[0-9]*/fd/*' "
          "'(' -lname '/dev/nvidia*' -o -lname /dev/dri/card1 -o -lname /dev/dri/renderD129 "
          "-o -lname /dev/snd/controlC1 -o -lname '/dev/snd/pcmC1D*' -o -lname '/dev/snd/hwC1D*' "
          "')' -printf '%h %l\\n'")
# The GPU's four functions on today's laptop, their classes, and the rule
# that `nvidia on|off` stores.
FUNCTIONS = [f"/sys/bus/pci/devices/0000:02:00.{n}" for n in range(4)]
CLASSES = ["0x030000", "0x040300", "0x0c0330", "0x0c8000"]
RULE_NAME = "90-kelpo-nvidia-power.rules"
RULE_FILE = f"/etc/udev/rules.d/{RULE_NAME}"
# Said before the root line when it stores the rule, so that a password
# prompt after it has its reason on the screen.
STORING = info(f"Storing the choice for later boots in {RULE_FILE}")
RULE_HEADER = [
    "# Written by kelpo (`kelpo nvidia on` or `kelpo nvidia off`): the power/control",
    "# setting of the NVIDIA GPU's PCI functions, applied by udev at every boot.",
    "# Remove this file to leave the setting to the system again; kelpo writes it",
    "# anew at its next `nvidia on` or `nvidia off`."]


def rule_lines(gpu_control):
    return RULE_HEADER + [
        f'ACTION=="add|bind", SUBSYSTEM=="pci", ATTR{{vendor}}=="0x10de", '
        f'ATTR{{class}}=="{pci_class}", TEST=="power/control", '
        f'ATTR{{power/control}}="{gpu_control if n == 0 else "auto"}"'
        for n, pci_class in enumerate(CLASSES)]


def rule_text(gpu_control):
    return "".join(line + "\n" for line in rule_lines(gpu_control))


def quoted(word):
    """bash's ${word@Q} of a word that is not plain, as the journal shows it."""
    return "'" + word.replace("'", "'\\''") + "'"


def power_line(control, rule=True):
    """The one root line of `nvidia off` (control auto, every function) or
    `nvidia on` (control on, the GPU's own function), as the journal shows it;
    rule=False: the rule is stored already, and the line writes the controls
    alone."""
    targets = FUNCTIONS if control == "auto" else FUNCTIONS[:1]
    script = "".join(f"/usr/bin/tee {quoted(d + '/power/control')} <<< {control} >/dev/null "
                     f"|| exit {10 + n}; " for n, d in enumerate(targets))
    if not rule:
        return f"/usr/bin/bash -c {quoted(script[:-2])}", targets
    script += (f"tmp=$(/usr/bin/mktemp {quoted('/etc/udev/rules.d/.' + RULE_NAME + '.XXXXXX')})"
               " || exit 20; { printf '%s\\n' "
               + " ".join(quoted(line) for line in rule_lines(control))
               + ' >"$tmp" && /usr/bin/chmod 0644 "$tmp" && /usr/bin/sync "$tmp" && '
               f'/usr/bin/mv -fT "$tmp" {quoted(RULE_FILE)}; }} || {{ /usr/bin/rm -f "$tmp"; '
               "exit 20; }; /usr/bin/sync '/etc/udev/rules.d' || exit 20")
    return f"/usr/bin/bash -c {quoted(script)}", targets


def power_step(control, rule=True):
    """Journal lines of the root line run through sudo: the probe, sudo, and
    the fake tee's line for each power/control written."""
    line, targets = power_line(control, rule)
    return (privileged("user", line, runs=False)
            + [f"0 /usr/bin/tee {d}/power/control" for d in targets])
# The laptop keeps the setting of a machine that had optimus-manager.
STORED_NOT_INSTALLED = b"optimus (not installed)"
WAKES = re.compile(r"^\d+ (wake |nvidia-smi|lspci)")


def today(**changes):
    return lab.changed(TODAY, **changes)


class NoWakes(lab.Table):
    """A table whose every row also checks that nothing woke the GPU."""

    def check(self, cases):
        results = super().check(cases)
        for case, r in zip(cases, results):
            with self.subTest(case.name, wakes=True):
                self.assertEqual([line for line in r.journal if WAKES.match(line)], [])
        return results


class Today(NoWakes):

    def test_status_line_by_runtime_status(self):
        status = [OWN, systemctl("user", "status", "optimus-manager"),
                  systemctl("user", "status", "bumblebeed")]
        cases = []
        for runtime_status, shown in (("active", b"on"), ("resuming", b"on"),
                                      ("suspended", b"off"), ("suspending", b"off"),
                                      ("error", UNKNOWN), ("unsupported", UNKNOWN)):
            cases.append(Case(f"{runtime_status}: {shown.decode()}", ["status"],
                              report(om=NOT_INSTALLED, bb=NOT_INSTALLED, gpu=shown,
                                     default=STORED_NOT_INSTALLED, mode=UNKNOWN,
                                     startup=UNKNOWN), 0, status,
                              machine=today(gpu_runtime_status=runtime_status,
                                            gpu_autosuspend_delay_ms=60000)))
        cases += [
            Case("no NVIDIA GPU found: unknown", ["status"],
                 report(om=NOT_INSTALLED, bb=NOT_INSTALLED, gpu=UNKNOWN,
                        default=STORED_NOT_INSTALLED, mode=UNKNOWN, startup=UNKNOWN), 0, status,
                 machine=today(nvidia_gpu=None)),
            Case("with optimus-manager's current client in hybrid mode", ["status"],
                 report(bb=NOT_INSTALLED, mode=b"hybrid", startup=b"hybrid"), 0,
                 [OWN] + [systemctl("user", "status", "optimus-manager")] * 2 +
                 [systemctl("user", "status", "bumblebeed"),
                  "1000 optimus-manager --print-mode", "1000 optimus-manager --print-startup"],
                 machine=TODAY_OPTIMUS),
            # Stopped, the client answers the package's default, nvidia; the
            # next boot starts in what the file says.
            Case("optimus-manager stopped: the mode unknown, the startup mode from its file",
                 ["status"],
                 report(om=(False, True), bb=NOT_INSTALLED, mode=UNKNOWN, startup=b"hybrid"), 0,
                 [OWN] + [systemctl("user", "status", "optimus-manager")] * 2 +
                 [systemctl("user", "status", "bumblebeed"),
                  "1000 optimus-manager --print-mode", "1000 optimus-manager --print-startup"],
                 machine={**TODAY_OPTIMUS, "units": {"optimus-manager": "inactive enabled",
                                                     "bumblebeed": None}}),
        ]
        self.check(cases)

    def test_bar(self):
        def bar(word, tooltip):
            return (json.dumps({"text": f"NVIDIA {word}", "alt": word, "class": word,
                                "tooltip": tooltip}) + "\n").encode()

        def runtime(status, control="auto", d3="Enabled (fine-grained)", memory="Off",
                    driver="nvidia"):
            # The chip has power unless every function is suspended; the
            # others stay suspended here.
            off = status == "suspended"
            kinds = ["VGA controller", "audio function", "USB controller", "USB-C controller"]
            lines = [f"0000:02:00.0 VGA controller: {status} ({'D3cold' if off else 'D0'}), "
                     f"power/control {control}"]
            lines += [f"0000:02:00.{n} {kinds[n]}: suspended ({'D3cold' if off else 'D3hot'}), "
                      f"power/control auto" for n in (1, 2, 3)]
            # The laptop's time counters: each function awake 24 s of a boot
            # ten minutes ago, so the chip at least that long.
            lines.append("Awake since boot: at least 4% of the time")
            if status == "active":
                lines.append("Kept up by the VGA controller at 0000:02:00.0")
            return "\n".join(["NVIDIA GPU 0000:02:00.0", *lines, f"Runtime D3 status: {d3}",
                              f"Video Memory: {memory}", f"Driver: {driver}"])

        slow = {"gpu_autosuspend_delay_ms": 60000}
        cases = [
            Case("suspended: off", ["bar"], bar("off", runtime("suspended")), 0, [],
                 machine=today()),
            Case("active: on, the video memory active", ["bar"],
                 bar("on", runtime("active", memory="Active")), 0, [],
                 machine=today(gpu_runtime_status="active", **slow)),
            Case("kept on: control on", ["bar"],
                 bar("on", runtime("active", control="on", memory="Active")), 0, [],
                 machine=today(gpu_runtime_status="active", gpu_control="on")),
            Case("unsupported: unknown", ["bar"],
                 bar("unknown", runtime("unsupported", memory="Active")), 0,
                 [], machine=today(gpu_runtime_status="unsupported")),
            Case("no NVIDIA GPU and no bbswitch: unknown, said why", ["bar"],
                 bar("unknown", "No NVIDIA GPU found"), 0, [],
                 machine=today(nvidia_gpu=None)),
            # Where bbswitch is loaded it is the judge, as for `status`.
            Case("bbswitch: its line", ["bar"], bar("off", "bbswitch: 0000:01:00.0 OFF"), 0,
                 []),
            Case("bbswitch on", ["bar"], bar("on", "bbswitch: 0000:01:00.0 ON"), 0, [],
                 machine={"bbswitch": lab.BBSWITCH_ON}),
            # A program reads it: no own-unit warning, no sudo, as root too.
            Case("own unit not enabled, sudo refused: the line alone", ["bar"],
                 bar("off", runtime("suspended")), 0, [], sudo="refused",
                 machine=today(units={"kelpo": None})),
            Case("as root", ["bar"], bar("off", runtime("suspended")), 0, [], user="root",
                 machine=today()),
        ]
        for d3 in ("Enabled (coarse-grained)", "Disabled", "Disabled by default",
                   "Not supported", "?"):
            cases.append(Case(f"Runtime D3 status {d3}", ["bar"],
                              bar("on", runtime("active", d3=d3, memory="Active")), 0, [],
                              machine=today(gpu_runtime_status="active", gpu_d3=d3, **slow)))
        self.check(cases)

    def test_nvidia_on_off_auto(self):
        on = power_step("on")
        off = power_step("auto")
        J = BEFORE
        stored_on = {"udev_rules": {RULE_NAME: rule_text("on")},
                     "udev_rules_modes": {RULE_NAME: 0o644}}
        stored_off = {"udev_rules": {RULE_NAME: rule_text("auto")},
                      "udev_rules_modes": {RULE_NAME: 0o644}}
        self.check([
            Case("off, idle: it sleeps; no module unloaded", ["nvidia", "off"],
                 TURN_OFF + STORING, 0,
                 J + off, machine=today(gpu_runtime_status="active", gpu_control="on"),
                 after={"gpu_runtime_status": "suspended", "gpu_control": "auto", **stored_off}),
            Case("on: kept awake", ["nvidia", "on"], TURN_ON + STORING, 0, J + on, machine=today(),
                 after={"gpu_runtime_status": "active", "gpu_control": "on", **stored_on}),
            Case("on, password: the rule's line, then one notice", ["nvidia", "on"],
                 TURN_ON + STORING + lab.PRIVILEGE_NOTICE, 0, J + on, sudo="password",
                 machine=today(),
                 after={"gpu_runtime_status": "active", "gpu_control": "on", "sudo": "cached",
                        **stored_on}),
            Case("auto from suspended: on", ["nvidia", "auto"], TURN_ON + STORING, 0, J + on,
                 machine=today(),
                 after={"gpu_runtime_status": "active", "gpu_control": "on", **stored_on}),
            Case("auto from active: off", ["nvidia", "auto"], TURN_OFF + STORING, 0, J + off,
                 machine=today(gpu_runtime_status="active", gpu_control="on"),
                 after={"gpu_runtime_status": "suspended", "gpu_control": "auto", **stored_off}),
            Case("auto from unsupported: nothing written, the error", ["nvidia", "auto"],
                 error("Cannot read the power state of the NVIDIA GPU at 0000:02:00.0: "
                       "runtime_status is unsupported"), 1, J,
                 machine=today(gpu_runtime_status="unsupported")),
            Case("off, Disabled by default: still on, the line to add", ["nvidia", "off"],
                 TURN_OFF + STORING + error("NVIDIA GPU is still on") +
                 info("The driver powers this GPU off only when asked to: add the line "
                      "`options nvidia NVreg_DynamicPowerManagement=0x02` to a file in "
                      "/etc/modprobe.d, then reboot"), 1,
                 J + off + ["1000 sudo -n true", f"1000 sudo {SEARCH}"],
                 machine=today(gpu_runtime_status="active", gpu_d3="Disabled by default"),
                 after=stored_off),
            Case("off, Not supported: still on, why", ["nvidia", "off"],
                 TURN_OFF + STORING + error("NVIDIA GPU is still on") +
                 info("This GPU, its firmware or its driver does not power it off while the "
                      "system runs (Runtime D3 status: Not supported)"), 1,
                 J + off + ["1000 sudo -n true", f"1000 sudo {SEARCH}"],
                 machine=today(gpu_runtime_status="active", gpu_d3="Not supported"),
                 after=stored_off),
            Case("off, a negative autosuspend delay: still on, the delay named",
                 ["nvidia", "off"],
                 TURN_OFF + STORING + error("NVIDIA GPU is still on") +
                 info(f"The kernel never puts this GPU to sleep while {lab.TODAY_GPU}"
                      "/power/autosuspend_delay_ms is -1"), 1,
                 J + off + ["1000 sudo -n true", f"1000 sudo {SEARCH}"],
                 machine=today(gpu_runtime_status="active", gpu_autosuspend_delay_ms=-1),
                 after=stored_off),
            Case("on, sudo refused: sudo's line, nothing written", ["nvidia", "on"],
                 TURN_ON + STORING + lab.PRIVILEGE_NOTICE +
                 error(f"Cannot write {lab.TODAY_GPU}/power/control: "
                       "sudo: 3 incorrect password attempts"), 1,
                 J + lab.refused(power_line("on")[0]), sudo="refused", machine=today()),
        ])

    def test_nvidia_off_names_what_holds_the_gpu(self):
        # A program of another user holds the GPU's render node, another one
        # /dev/nvidia0: both are named, by PID, however long the wait. Each
        # holds its node from before it runs sleep; kelpo starts once both
        # do, however slowly they start. sudo's rights are cached, so that
        # no sudo in the background can make kelpo's probe ask. Whether one
        # is still there is asked of /proc: the user may not signal root's
        # sudo, nor the other user's sleep.
        script = ("sleep 600 3</dev/dri/renderD129 & first=$!; "
                  "sudo setpriv --reuid=1001 sleep 600 3</dev/nvidia0 & second=$!; "
                  "for pid in $first $second; do until read -r name </proc/$pid/comm && "
                  "[[ $name == sleep ]]; do [[ -e /proc/$pid ]] || exit 99; sleep 0.05; done; "
                  "done; "
                  "echo $first $second >&2; kelpo nvidia off; status=$?; "
                  "kill $first; sudo kill $second; exit $status")
        r = lab.run(command=["bash", "-c", script], sudo="cached",
                    machine=today(gpu_runtime_status="active"))
        pids = r.stderr.decode().splitlines()[0].split()
        self.assertEqual(len(pids), 2, r.stderr)
        first, second = sorted(int(pid) for pid in pids)
        self.assertEqual(r.stdout, TURN_OFF + STORING + error(f"NVIDIA GPU is still on: used by "
                                                    f"sleep ({first}), sleep ({second})"))
        self.assertEqual(r.status, 1, "the script ends with kelpo's status")

    def test_run_through_render_offload(self):
        # glxgears wakes the GPU it draws on; a long delay keeps it awake
        # after the program, for the row to see.
        slow, woken = {"gpu_autosuspend_delay_ms": 60000}, {"gpu_runtime_status": "active"}
        self.check([
            Case("glxgears draws on the NVIDIA GPU, which it wakes", ["run", "glxgears", "-info"],
                 STARTING + NVIDIA_GEARS + FINISHED, 0, BEFORE + ["1000 glxgears -info"],
                 machine=today(**slow), after=woken),
            Case("exit 3: 3", ["run", "bash", "-c", "exit 3"], STARTING + FINISHED, 3, BEFORE,
                 machine=today()),
            Case("killed by SIGTERM: 143", ["run", "bash", "-c", "kill -TERM $$"],
                 STARTING + error("Program was terminated by signal SIGTERM!") + FINISHED, 143,
                 BEFORE, machine=today()),
            # Nothing to put back, but the program is not left running
            # without kelpo: a SIGTERM or SIGHUP to kelpo is passed on, and
            # kelpo ends as the program does (here by its trap).
            Case("SIGTERM to kelpo alone: passed on; the program's status",
                 ["run", "bash", "-c", f'trap "exit 3" TERM; kill -TERM $PPID; {WAIT}'],
                 STARTING + FINISHED, 3, BEFORE, machine=today()),
            Case("SIGHUP to kelpo alone: passed on; the program's status",
                 ["run", "bash", "-c", f'trap "exit 129" HUP; kill -HUP $PPID; {WAIT}'],
                 STARTING + FINISHED, 129, BEFORE, machine=today()),
            Case("timeout: SIGTERM to kelpo and its group; 124", [],
                 STARTING + FINISHED + b"status 124\n", 0, BEFORE, machine=today(),
                 command=["bash", "-c",
                          "timeout 600 kelpo run bash -c 'trap \"exit 143\" TERM; "
                          "read -r _ _ _ t _ </proc/$PPID/stat; kill -ALRM $t; "
                          f"{WAIT}'; echo \"status $?\""]),
            Case("the three variables", ["run", "bash", "-c",
                                         "env | grep -E '^__(NV|VK|GLX)' | sort"],
                 STARTING + b"__GLX_VENDOR_LIBRARY_NAME=nvidia\n__NV_PRIME_RENDER_OFFLOAD=1\n"
                 b"__VK_LAYER_NV_optimus=NVIDIA_only\n" + FINISHED, 0, BEFORE,
                 machine=today()),
            Case("a program that is not there: 127", ["run", "no-such-program"],
                 STARTING + error("Failed to start the command!") +
                 info("no-such-program: No such file or directory"), 127, BEFORE,
                 machine=today()),
            # kelpo finds the program on PATH as the shell does: a directory
            # the user may not search (as root's, kept by `su` without `-`)
            # is passed over, a file found but not executable is refused.
            # And a real-time signal is named as `kill -l` names it.
            Case("PATH with a locked directory first: not found, not executable, 127; "
                 "a real-time signal named",
                 [], STARTING + error("Failed to start the command!") +
                 info("no-such-program: No such file or directory") + b"status 127\n" +
                 STARTING + error("Failed to start the command!") +
                 info("plain: Permission denied") + b"status 127\n" +
                 STARTING + error("Program was terminated by signal SIGRTMIN+3!") + FINISHED +
                 b"status 165\n", 0, BEFORE * 3,
                 command=["bash", "-c",
                          'mkdir -m 0 "$HOME/locked" && mkdir "$HOME/bin" && '
                          'echo exit >"$HOME/bin/plain" && PATH=$HOME/locked:$HOME/bin:$PATH && '
                          'kelpo run no-such-program; echo "status $?"; kelpo run plain; '
                          'echo "status $?"; kelpo run bash -c "kill -s RTMIN+3 \\$\\$"; '
                          'echo "status $?"'],
                 machine=today()),
            Case("with optimus-manager in hybrid mode: no unit touched", ["run", "glxgears",
                                                                         "-info"],
                 STARTING + NVIDIA_GEARS + FINISHED, 0,
                 [OWN, systemctl("user", "status", "optimus-manager"),
                  "1000 optimus-manager --print-mode", "1000 glxgears -info"],
                 machine=lab.changed(TODAY_OPTIMUS, **slow), after=woken),
            Case("the driver unbound, optimus-manager integrated: the hint",
                 ["run", "glxgears"],
                 error("The NVIDIA driver is not loaded for the GPU at 0000:02:00.0") +
                 info("optimus-manager's integrated mode unloads it: kelpo switch hybrid"), 1,
                 [OWN, systemctl("user", "status", "optimus-manager")] +
                 ["1000 optimus-manager --print-mode"] * 2,
                 machine=lab.changed(TODAY_OPTIMUS, optimus_mode="integrated",
                                     gpu_driver=None)),
            Case("the driver unbound, no optimus-manager: the error alone",
                 ["run", "glxgears"],
                 error("The NVIDIA driver is not loaded for the GPU at 0000:02:00.0"), 1,
                 BEFORE, machine=today(gpu_driver=None)),
            Case("no primusrun and no NVIDIA GPU: primusrun named, 127", ["run", "glxgears"],
                 error("Cannot find primusrun: is primus installed?"), 127, BEFORE,
                 machine=today(nvidia_gpu=None)),
        ])


if __name__ == "__main__":
    lab.main()
