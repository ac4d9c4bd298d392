"""End-to-end table of `nvidia on|off|auto`: how the bbswitch file is read,
the one step that turns the GPU on, the four steps that turn it off (each
with its own privilege probe), and what bbswitch and rmmod make of them."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Case, info, privileged, systemctl  # noqa: E402

setUpModule = lab.require_root

NOTICE = lab.PRIVILEGE_NOTICE
ON, OFF, NVIDIA_MODULES = lab.BBSWITCH_ON, lab.BBSWITCH_OFF, lab.NVIDIA_MODULES
TURN_ON = info("Turning on the NVIDIA GPU")
TURN_OFF = info("Turning off the NVIDIA GPU")
TEE = "/usr/bin/tee /proc/acpi/bbswitch"

# Own-unit check and check_already_nvidia on the default machine
# (optimus-manager active in intel mode).
BEFORE = [systemctl("user", "status", "kelpo"), *lab.ALREADY_NVIDIA_CHECK]


def on_steps(runs=True):
    return privileged("user", TEE, runs)


def off_steps(runs=True):
    return [line for module in ("nvidia_uvm", "nvidia_modeset", "nvidia")
            for line in privileged("user", f"/usr/bin/rmmod {module}", runs)] + \
        privileged("user", TEE, runs)


class Power(lab.Table):
    def test_on_and_off_by_sudo_mode(self):
        cases = [
            Case("on, cached: one tee, no module touched", ["nvidia", "on"], TURN_ON, 0,
                 BEFORE + on_steps(), machine={"modules": NVIDIA_MODULES},
                 after={"bbswitch": ON}),
            Case("on while on: written all the same", ["nvidia", "on"], TURN_ON, 0,
                 BEFORE + on_steps(), machine={"bbswitch": ON}),
            Case("on, password: one notice", ["nvidia", "on"], TURN_ON + NOTICE, 0,
                 BEFORE + on_steps(), sudo="password",
                 after={"bbswitch": ON, "sudo": "cached"}),
            Case("off, cached: modules out in order, then OFF", ["nvidia", "off"], TURN_OFF, 0,
                 BEFORE + off_steps(), machine={"bbswitch": ON, "modules": NVIDIA_MODULES},
                 after={"bbswitch": OFF, "modules": []}),
            Case("off, password: a notice before the first step only", ["nvidia", "off"],
                 TURN_OFF + NOTICE, 0, BEFORE + off_steps(), sudo="password",
                 machine={"bbswitch": ON, "modules": NVIDIA_MODULES},
                 after={"bbswitch": OFF, "modules": [], "sudo": "cached"}),
            Case("off, no module loaded: failed rmmods do not stop the write",
                 ["nvidia", "off"], TURN_OFF, 0, BEFORE + off_steps(),
                 machine={"bbswitch": ON}, after={"bbswitch": OFF}),
            Case("off, nvidia held by nvidia_drm: bbswitch refuses, no read back",
                 ["nvidia", "off"], TURN_OFF, 0, BEFORE + off_steps(),
                 machine={"bbswitch": ON,
                          "modules": ["nvidia", "nvidia_drm", "nvidia_modeset", "nvidia_uvm"]},
                 after={"modules": ["nvidia", "nvidia_drm", "nvidia_modeset"]}),
            Case("off, no bbswitch: the message all the same", ["nvidia", "off"], TURN_OFF, 0,
                 BEFORE + off_steps(), machine={"bbswitch": None,
                                                "modules": NVIDIA_MODULES},
                 after={"modules": []}),
        ]
        for mode in ("refused", "norights"):
            cases += [
                Case(f"on, sudo {mode}: a notice, nothing changes", ["nvidia", "on"],
                     TURN_ON + NOTICE, 0, BEFORE + on_steps(runs=False), sudo=mode),
                Case(f"off, sudo {mode}: a notice before each of the four steps",
                     ["nvidia", "off"], TURN_OFF + NOTICE * 4, 0,
                     BEFORE + off_steps(runs=False), sudo=mode,
                     machine={"bbswitch": ON, "modules": NVIDIA_MODULES}),
            ]
        self.check(cases)

    def test_auto_reads_the_second_field(self):
        def auto(name, bbswitch, output, steps, after=None, **kw):
            machine = {"bbswitch": bbswitch, **kw.pop("machine", {})}
            return Case(f"auto, {name}", ["nvidia", "auto"], output, 0, BEFORE + steps,
                        machine=machine, after=after or {}, **kw)

        unknown = b""
        self.check([
            auto("on: turned off", ON, TURN_OFF, off_steps(),
                 machine={"modules": NVIDIA_MODULES}, after={"bbswitch": OFF, "modules": []}),
            auto("off: turned on", OFF, TURN_ON, on_steps(), after={"bbswitch": ON}),
            auto("on, password: one notice", ON, TURN_OFF + NOTICE, off_steps(),
                 sudo="password", after={"bbswitch": OFF, "sudo": "cached"}),
            auto("field after the state ignored", "0000:01:00.0 ON extra\n", TURN_OFF,
                 off_steps(), after={"bbswitch": OFF}),
            auto("no line end", "0000:01:00.0 OFF", TURN_ON, on_steps(),
                 after={"bbswitch": ON}),
            auto("an empty second line adds nothing", "0000:01:00.0 OFF\n\n", TURN_ON,
                 on_steps(), after={"bbswitch": ON}),
            auto("no bbswitch: unknown, nothing switched", None, unknown, []),
            auto("lowercase on: unknown", "0000:01:00.0 on\n", unknown, []),
            auto("two lines read ONOFF: unknown", "0000:01:00.0 ON\n0000:02:00.0 OFF\n",
                 unknown, []),
            auto("no second field: unknown", "0000:01:00.0\n", unknown, []),
            auto("empty file: unknown", "", unknown, []),
            auto("tab between the fields", "0000:01:00.0\tON\n", TURN_OFF, off_steps(),
                 after={"bbswitch": OFF}),
        ])


if __name__ == "__main__":
    lab.main()
