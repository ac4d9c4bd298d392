"""End-to-end table of `switch nvidia|intel|auto` and `startup nvidia|intel`:
the messages, the unit steps around optimus-manager's client, and the mode
and startup it ends with. Every accepted switch pauses one second."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Case, info, privileged, systemctl  # noqa: E402

setUpModule = lab.require_root

NOTICE = lab.PRIVILEGE_NOTICE
BLACK = info("If your screen keeps black, switch across ttys")
OWN = systemctl("user", "status", "kelpo")
# check_display_manager on the default machine: gdm-prime, enabled, Wayland off.
DISPLAY_MANAGER = lab.DISPLAY_MANAGER_CHECK
OPTIMUS_OFF = {"optimus-manager": "inactive enabled", "bumblebeed": "active disabled"}


def unit_step(verb, unit, runs=True):
    return privileged("user", f"/usr/bin/systemctl {verb} {unit}", runs)


def switch_steps(mode, runs=True):
    return (unit_step("stop", "bumblebeed", runs) + unit_step("start", "optimus-manager", runs) +
            [f"1000 optimus-manager --switch {mode} --no-confirm"])


class Switch(lab.Table):
    def test_switch(self):
        query = ["1000 optimus-manager --print-mode"]
        switching = {mode: BLACK + info(f"Switching to {mode}") for mode in ("nvidia", "intel")}
        J = [OWN] + DISPLAY_MANAGER
        self.check([
            Case("intel from nvidia", ["switch", "intel"], switching["intel"], 0,
                 J + switch_steps("intel"), machine={"optimus_mode": "nvidia"},
                 after={"optimus_mode": "intel"}),
            Case("nvidia while bumblebeed runs: stopped, optimus-manager started first",
                 ["switch", "nvidia"], switching["nvidia"], 0, J + switch_steps("nvidia"),
                 machine={"units": OPTIMUS_OFF},
                 after={"units": {"optimus-manager": "active enabled",
                                  "bumblebeed": "inactive disabled"},
                        "optimus_mode": "nvidia"}),
            Case("nvidia, password: one notice, before the first unit step",
                 ["switch", "nvidia"], switching["nvidia"] + NOTICE, 0,
                 J + switch_steps("nvidia"), sudo="password",
                 after={"optimus_mode": "nvidia", "sudo": "cached"}),
            Case("nvidia, refused, optimus-manager stopped: the client fails unreported",
                 ["switch", "nvidia"], switching["nvidia"] + NOTICE * 2, 0,
                 J + switch_steps("nvidia", runs=False), sudo="refused",
                 machine={"units": OPTIMUS_OFF}),
            Case("auto from intel: queried after the message, nvidia", ["switch", "auto"],
                 BLACK + info("Switching to nvidia"), 0, J + query + switch_steps("nvidia"),
                 after={"optimus_mode": "nvidia"}),
            Case("auto from nvidia: intel", ["switch", "auto"], switching["intel"], 0,
                 J + query + switch_steps("intel"), machine={"optimus_mode": "nvidia"},
                 after={"optimus_mode": "intel"}),
            Case("auto from hybrid: nvidia", ["switch", "auto"], switching["nvidia"], 0,
                 J + query + switch_steps("nvidia"), machine={"optimus_mode": "hybrid"},
                 after={"optimus_mode": "nvidia"}),
            Case("auto, optimus-manager missing: reads intel, the steps still run",
                 ["switch", "auto"], switching["nvidia"], 0,
                 J + switch_steps("nvidia")[:-1], machine={"missing": ["optimus-manager"]}),
            Case("nvidia when already nvidia: switched all the same", ["switch", "nvidia"],
                 switching["nvidia"], 0, J + switch_steps("nvidia"),
                 machine={"optimus_mode": "nvidia"}),
        ])


class Startup(lab.Table):
    def test_startup(self):
        status = systemctl("user", "status", "optimus-manager")
        J = [OWN, status]
        setting = {mode: info(f"Setting default startup to {mode}") for mode in ("nvidia", "intel")}

        def set_line(mode):
            return f"1000 optimus-manager --set-startup {mode}"

        self.check([
            Case("nvidia, optimus-manager active: started again and left running",
                 ["startup", "nvidia"], setting["nvidia"], 0,
                 J + unit_step("start", "optimus-manager") + [set_line("nvidia")],
                 after={"optimus_startup": "nvidia"}),
            Case("intel, optimus-manager inactive: started, set, stopped again",
                 ["startup", "intel"], setting["intel"], 0,
                 J + unit_step("start", "optimus-manager") + [set_line("intel")] +
                 unit_step("stop", "optimus-manager"),
                 machine={"units": OPTIMUS_OFF, "optimus_startup": "nvidia"},
                 after={"optimus_startup": "intel"}),
            Case("inactive, password: one notice, the stop uses the cached rights",
                 ["startup", "nvidia"], setting["nvidia"] + NOTICE, 0,
                 J + unit_step("start", "optimus-manager") + [set_line("nvidia")] +
                 unit_step("stop", "optimus-manager"), sudo="password",
                 machine={"units": OPTIMUS_OFF},
                 after={"optimus_startup": "nvidia", "sudo": "cached"}),
            Case("inactive, refused: two notices, the client fails, nothing changes",
                 ["startup", "nvidia"], setting["nvidia"] + NOTICE * 2, 0,
                 J + unit_step("start", "optimus-manager", runs=False) + [set_line("nvidia")] +
                 unit_step("stop", "optimus-manager", runs=False), sudo="refused",
                 machine={"units": OPTIMUS_OFF}),
            Case("failed unit counts as active: started, and not stopped after",
                 ["startup", "nvidia"], setting["nvidia"], 0,
                 J + unit_step("start", "optimus-manager") + [set_line("nvidia")],
                 machine={"units": {"optimus-manager": "failed enabled"}},
                 after={"units": {"optimus-manager": "active enabled"},
                        "optimus_startup": "nvidia"}),
            Case("unit not installed counts as active: no stop after",
                 ["startup", "intel"], setting["intel"], 0,
                 J + unit_step("start", "optimus-manager") + [set_line("intel")],
                 machine={"units": {"optimus-manager": None}}),
            Case("client missing: the unit steps all the same", ["startup", "nvidia"],
                 setting["nvidia"], 0,
                 J + unit_step("start", "optimus-manager") + unit_step("stop", "optimus-manager"),
                 machine={"units": OPTIMUS_OFF, "missing": ["optimus-manager"]}),
        ])


if __name__ == "__main__":
    lab.main()
