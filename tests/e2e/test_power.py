"""End-to-end table of `nvidia on|off|auto`: how the bbswitch file is read,
the one step that turns the GPU on, the five steps that turn it off (each
with its own privilege probe), none when bbswitch reads so already, what
bbswitch and rmmod make of them, and the read back that tells when the card
did not follow."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Case, error, info, privileged, systemctl  # noqa: E402

setUpModule = lab.require_root

NOTICE = lab.PRIVILEGE_NOTICE
ON, OFF, NVIDIA_MODULES = lab.BBSWITCH_ON, lab.BBSWITCH_OFF, lab.NVIDIA_MODULES
TURN_ON = info("Turning on the NVIDIA GPU")
TURN_OFF = info("Turning off the NVIDIA GPU")
TEE = "/usr/bin/tee /proc/acpi/bbswitch"
STILL_ON = error("NVIDIA GPU is still on: a program or a kernel module still uses it")
STILL_OFF = error("NVIDIA GPU is still off")
UNREADABLE = error("Cannot read /proc/acpi/bbswitch: is bbswitch loaded?")
# The whole driver stack of a desktop session: nvidia_drm holds nvidia_modeset.
DRIVER_STACK = ["nvidia", "nvidia_drm", "nvidia_modeset", "nvidia_uvm"]

# Own-unit check and check_already_nvidia on the default machine
# (optimus-manager active in intel mode).
BEFORE = [systemctl("user", "status", "kelpo"), *lab.ALREADY_NVIDIA_CHECK]


def on_steps(runs=True):
    return privileged("user", TEE, runs)


def off_steps(runs=True, asked=False):
    """The five steps; `asked`: sudo asked for the password at the first, and
    that step failed (nvidia_drm not loaded), so sudo is asked once more
    whether it refused or the step itself failed."""
    steps = [line for module in ("nvidia_drm", "nvidia_uvm", "nvidia_modeset", "nvidia")
             for line in privileged("user", f"/usr/bin/rmmod {module}", runs)] + \
        privileged("user", TEE, runs)
    if asked:
        steps.insert(3, "1000 sudo -n true")
    return steps


class Power(lab.Table):
    def test_on_and_off_by_sudo_mode(self):
        cases = [
            Case("on, cached: one tee, no module touched", ["nvidia", "on"], TURN_ON, 0,
                 BEFORE + on_steps(), machine={"modules": NVIDIA_MODULES},
                 after={"bbswitch": ON}),
            Case("on while on: nothing written, no sudo", ["nvidia", "on"], TURN_ON, 0,
                 BEFORE, sudo="password", machine={"bbswitch": ON}),
            # OFF is only read with the driver out: nothing to unload either.
            Case("off while off: nothing unloaded or written, no sudo", ["nvidia", "off"],
                 TURN_OFF, 0, BEFORE, sudo="password"),
            # A state that cannot be read is not the one asked for: written.
            Case("on, bbswitch reads lowercase on: written", ["nvidia", "on"], TURN_ON, 0,
                 BEFORE + on_steps(), machine={"bbswitch": "0000:01:00.0 on\n"},
                 after={"bbswitch": ON}),
            Case("on, password: one notice", ["nvidia", "on"], TURN_ON + NOTICE, 0,
                 BEFORE + on_steps(), sudo="password",
                 after={"bbswitch": ON, "sudo": "cached"}),
            Case("off, cached: modules out in order, then OFF", ["nvidia", "off"], TURN_OFF, 0,
                 BEFORE + off_steps(), machine={"bbswitch": ON, "modules": NVIDIA_MODULES},
                 after={"bbswitch": OFF, "modules": []}),
            Case("off, password: a notice before the first step only", ["nvidia", "off"],
                 TURN_OFF + NOTICE, 0, BEFORE + off_steps(asked=True), sudo="password",
                 machine={"bbswitch": ON, "modules": NVIDIA_MODULES},
                 after={"bbswitch": OFF, "modules": [], "sudo": "cached"}),
            Case("off, no module loaded: failed rmmods do not stop the write",
                 ["nvidia", "off"], TURN_OFF, 0, BEFORE + off_steps(),
                 machine={"bbswitch": ON}, after={"bbswitch": OFF}),
            Case("off with nvidia_drm loaded: it goes first, then the rest, then OFF",
                 ["nvidia", "off"], TURN_OFF, 0, BEFORE + off_steps(),
                 machine={"bbswitch": ON, "modules": DRIVER_STACK},
                 after={"bbswitch": OFF, "modules": []}),
            Case("off, nvidia_drm held by a program: bbswitch refuses, the error",
                 ["nvidia", "off"], TURN_OFF + STILL_ON, 1, BEFORE + off_steps(),
                 machine={"bbswitch": ON, "modules": DRIVER_STACK,
                          "modules_in_use": ["nvidia_drm"]},
                 after={"modules": ["nvidia", "nvidia_drm", "nvidia_modeset"]}),
            Case("off, nvidia_uvm held by a CUDA program: the rest holds nvidia, the error",
                 ["nvidia", "off"], TURN_OFF + STILL_ON, 1, BEFORE + off_steps(),
                 machine={"bbswitch": ON, "modules": NVIDIA_MODULES,
                          "modules_in_use": ["nvidia_uvm"]},
                 after={"modules": ["nvidia", "nvidia_uvm"]}),
            Case("off, no bbswitch: the modules go, then the error", ["nvidia", "off"],
                 TURN_OFF + UNREADABLE, 1, BEFORE + off_steps(),
                 machine={"bbswitch": None, "modules": NVIDIA_MODULES},
                 after={"modules": []}),
            Case("on, no bbswitch: the error", ["nvidia", "on"], TURN_ON + UNREADABLE, 1,
                 BEFORE + on_steps(), machine={"bbswitch": None}),
        ]
        for mode in ("refused", "norights"):
            said = lab.SUDO_SAYS[mode]
            cases += [
                Case(f"on, sudo {mode}: a notice, sudo's line, nothing changes",
                     ["nvidia", "on"],
                     TURN_ON + NOTICE + error(f"Cannot write /proc/acpi/bbswitch: {said}"), 1,
                     BEFORE + lab.refused(TEE), sudo=mode),
                Case(f"off, sudo {mode}: refused at the first step, no later step asks",
                     ["nvidia", "off"],
                     TURN_OFF + NOTICE + error(f"Cannot unload nvidia_drm: {said}"), 1,
                     BEFORE + lab.refused("/usr/bin/rmmod nvidia_drm"), sudo=mode,
                     machine={"bbswitch": ON, "modules": NVIDIA_MODULES}),
            ]
        self.check(cases)

    def test_auto_reads_the_second_field(self):
        def auto(name, bbswitch, output, steps, after=None, status=0, **kw):
            machine = {"bbswitch": bbswitch, **kw.pop("machine", {})}
            return Case(f"auto, {name}", ["nvidia", "auto"], output, status, BEFORE + steps,
                        machine=machine, after=after or {}, **kw)

        def unknown(name, bbswitch):
            return auto(f"{name}: unknown, nothing switched, the error", bbswitch, UNREADABLE,
                        [], status=1)

        self.check([
            auto("on: turned off", ON, TURN_OFF, off_steps(),
                 machine={"modules": NVIDIA_MODULES}, after={"bbswitch": OFF, "modules": []}),
            auto("off: turned on", OFF, TURN_ON, on_steps(), after={"bbswitch": ON}),
            auto("on, password: one notice", ON, TURN_OFF + NOTICE, off_steps(asked=True),
                 sudo="password", after={"bbswitch": OFF, "sudo": "cached"}),
            auto("field after the state ignored", "0000:01:00.0 ON extra\n", TURN_OFF,
                 off_steps(), after={"bbswitch": OFF}),
            auto("no line end", "0000:01:00.0 OFF", TURN_ON, on_steps(),
                 after={"bbswitch": ON}),
            auto("an empty second line adds nothing", "0000:01:00.0 OFF\n\n", TURN_ON,
                 on_steps(), after={"bbswitch": ON}),
            unknown("no bbswitch", None),
            unknown("lowercase on", "0000:01:00.0 on\n"),
            unknown("two lines read ONOFF", "0000:01:00.0 ON\n0000:02:00.0 OFF\n"),
            unknown("no second field", "0000:01:00.0\n"),
            unknown("empty file", ""),
            auto("on, a module held by a program: the error", ON, TURN_OFF + STILL_ON,
                 off_steps(), status=1,
                 machine={"modules": NVIDIA_MODULES, "modules_in_use": ["nvidia"]},
                 after={"modules": ["nvidia"]}),
            auto("off, sudo refused: sudo's line", OFF,
                 TURN_ON + NOTICE +
                 error("Cannot write /proc/acpi/bbswitch: sudo: 3 incorrect password attempts"),
                 lab.refused(TEE), status=1, sudo="refused"),
            auto("tab between the fields", "0000:01:00.0\tON\n", TURN_OFF, off_steps(),
                 after={"bbswitch": OFF}),
        ])


if __name__ == "__main__":
    lab.main()
