"""The realsys groups. Each group boots one real systemd and runs its table
of cases against it; `run.py KELPO GROUP` runs one group."""
import sys

import realsys as rs
from realsys import ESC, NOTICE, OWN_UNIT_WARNING, error, info, warning, status_line

# Unit states: (active, enabled), or None for a unit that is not installed.
ON_EN, ON_DIS, OFF_EN, OFF_DIS, MISSING = (True, True), (True, False), (False, True), (False, False), None

NOPASSWD_ALL = f"{rs.USER} ALL=(root) NOPASSWD: ALL"
PASSWORD_ALL = f"{rs.USER} ALL=(root) ALL"
NOPASSWD_SYSTEMCTL = f"{rs.USER} ALL=(root) NOPASSWD: /usr/bin/systemctl"


def shown(state):
    """What kelpo's substring rules make of systemctl's text for a state:
    an unknown unit prints nothing on stdout, so it reads active, disabled."""
    return rs.service_state(*(state if state is not None else (True, False)))


def systemctl_view(state):
    """What `systemctl is-active` / `is-enabled` answer for a state."""
    if state is None:
        return ("inactive", "")
    return ("active" if state[0] else "inactive", "enabled" if state[1] else "disabled")


def report(optimus, bumblebee, default="optimus"):
    return (status_line("Optimus", shown(optimus))
            + status_line("Bumblebee", shown(bumblebee))
            + status_line("NVIDIA GPU", "unknown")
            + status_line("Default service", default)
            + status_line("Optimus mode", "intel")
            + status_line("Optimus startup", "intel"))


def usage(command, pattern):
    return f"{ESC}[1;37mUsage:{ESC}[0m kelpo {ESC}[32m{command}{ESC}[0m {ESC}[33m{pattern}{ESC}[0m\n"


def arrange(group, **states):
    for unit, state in states.items():
        unit = unit.replace("_", "-")
        if state is None:
            group.machine.set_unit(unit, None, None)
        else:
            group.machine.set_unit(unit, *state)


def expect_states(group, name, **states):
    group.expect_units(name, {u.replace("_", "-"): systemctl_view(s) for u, s in states.items()})


# ------------------------------------------------------------------ status

STATUS_CASES = [
    # optimus-manager, bumblebeed: every state appears on both lines.
    (ON_EN, OFF_DIS),
    (ON_DIS, MISSING),
    (OFF_EN, ON_EN),
    (OFF_DIS, ON_DIS),
    (MISSING, OFF_EN),
]

OWN_UNIT_CASES = [
    # kelpo's unit, whether the warning comes first.
    (MISSING, True),
    (OFF_DIS, True),
    (ON_DIS, True),
    (OFF_EN, False),
    (ON_EN, False),
]


def status_service_lines(group):
    group.machine.sudo_policy(NOPASSWD_ALL)
    group.machine.write_config("default = optimus")
    arrange(group, kelpo=ON_EN)
    for optimus, bumblebee in STATUS_CASES:
        arrange(group, optimus_manager=optimus, bumblebeed=bumblebee)
        name = f"status with optimus-manager {optimus}, bumblebeed {bumblebee}"
        for words in ((), ("status",)):
            result = group.machine.kelpo(*words)
            group.expect_output(f"{name} {words}", result, report(optimus, bumblebee), 0)
        # The report only reads.
        expect_states(group, name, optimus_manager=optimus, bumblebeed=bumblebee)


def own_unit_warning(group):
    group.machine.sudo_policy(NOPASSWD_ALL)
    group.machine.write_config("default = bumblebee")
    arrange(group, optimus_manager=OFF_DIS, bumblebeed=ON_EN)
    for state, warns in OWN_UNIT_CASES:
        arrange(group, kelpo=state)
        lead = OWN_UNIT_WARNING if warns else ""
        name = f"own unit {state}"
        group.expect_output(f"{name}, status", group.machine.kelpo(),
                            lead + report(OFF_DIS, ON_EN, "bumblebee"), 0)
        # As root only inspector and default pass the root rule; both check.
        group.expect_output(f"{name}, inspector as root", group.machine.kelpo("inspector", uid=0),
                            lead, 0)
        group.expect_output(f"{name}, default as root",
                            group.machine.kelpo("default", "bumblebee", uid=0),
                            lead + info("Setting bumblebee as default service"), 0)
        group.expect_output(f"{name}, status as root", group.machine.kelpo("status", uid=0),
                            error("Only `inspector` and `default` commands can be run as root!"), 1)
        expect_states(group, name, kelpo=state)


GROUPS = {
    "status": ([status_service_lines, own_unit_warning], False),
}


if __name__ == "__main__":
    cases, packaged = GROUPS[sys.argv[2]]
    sys.exit(rs.main(cases, packaged))
