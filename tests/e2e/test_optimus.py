"""End-to-end table of `switch nvidia|intel|auto` and `startup nvidia|intel`:
the messages, the unit steps around optimus-manager's client, the mode and
startup it ends with, and the error when the client refuses. Both clients are
played: the legacy one of around 2020, which switches the session at once,
and the current optimus-manager-git, which has no --set-startup and switches
at the next login. A switch with the legacy client that changes something
gives the black-screen hint and pauses one second; one to the mode
optimus-manager is in, or already goes to, is not made at all. A stopped
optimus-manager is started with a line that says so; the current client,
started inside a running session, cannot switch, and kelpo says why."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Case, error, info, systemctl  # noqa: E402

setUpModule = lab.require_root

NOTICE = lab.PRIVILEGE_NOTICE
BLACK = info("If your screen keeps black, switch across ttys")
STARTING = info("Starting optimus-manager")
# What the current client says once its daemon is started inside a session.
POST_START = "GPU setup failed: Xorg post-start hook did not run"
POST_START_LOG = "Log at: /var/log/optimus-manager/switch/switch-20261215T091730.log"
POST_START_FAULT = f"{POST_START}\n{POST_START_LOG}"
OWN = systemctl("user", "status", "kelpo")
# check_display_manager on the default machine: gdm-prime, enabled, Wayland off.
DISPLAY_MANAGER = lab.DISPLAY_MANAGER_CHECK
OPTIMUS_OFF = {"optimus-manager": "inactive enabled", "bumblebeed": "active disabled"}
CURRENT = {"optimus_client": "current", "optimus_mode": "integrated",
           "optimus_startup": "integrated"}
NOT_FOUND = "bash: line 1: optimus-manager: command not found"
# The legacy client's last words when its daemon is not running.
LEGACY_NOT_RUNNING = "sudo systemctl start optimus-manager"


def failed(line):
    return error(f"optimus-manager failed: {line}")


def cannot_switch_after_start():
    """The current client's answer after its daemon is started mid-session."""
    return error(f"optimus-manager started, but cannot switch: {POST_START}") + info(POST_START_LOG)


QUERY = ["1000 optimus-manager --print-mode"]


def unit_step(verb, unit):
    return lab.unit_step("user", verb, unit)


def skipped(unit):
    return lab.unit_step_skipped("user", unit)


def start_as_asked():
    """startup's start of optimus-manager: the unit's status it asked first
    decides, so the start asks systemctl nothing more."""
    return unit_step("start", "optimus-manager")[1:]


def start_steps(stop_bumblebeed=True):
    """Stopping bumblebeed (when it runs), then starting optimus-manager,
    which is not running, and asking its client whether it can switch."""
    stop = unit_step("stop", "bumblebeed") if stop_bumblebeed else skipped("bumblebeed")
    return stop + unit_step("start", "optimus-manager") + QUERY


def switch_steps(mode, units_change=False):
    """Stopping bumblebeed, starting optimus-manager, the client's switch. On
    the default machine (bumblebeed inactive, optimus-manager active) the
    unit steps change nothing and ask systemctl status alone; with
    units_change (OPTIMUS_OFF) both run, and the client is asked after the
    start."""
    if units_change:
        steps = start_steps()
    else:
        steps = skipped("bumblebeed") + skipped("optimus-manager")
    return steps + [f"1000 optimus-manager --switch {mode} --no-confirm"]


def switched(mode, units_change=False):
    """switch_steps of a switch the client took, then its mode asked again for
    a switch waiting for the next login."""
    return switch_steps(mode, units_change) + QUERY


def next_login(mode):
    return info(f"optimus-manager switches to {mode} at the next login")


class Switch(lab.Table):
    def test_switch(self):
        query = QUERY
        switching = {mode: BLACK + info(f"Switching to {mode}") for mode in ("nvidia", "intel")}
        J = [OWN] + DISPLAY_MANAGER
        # The legacy client switches at once: nothing waits for the next login.
        self.check([
            Case("intel from nvidia", ["switch", "intel"], switching["intel"], 0,
                 J + query + switched("intel"), machine={"optimus_mode": "nvidia"},
                 after={"optimus_mode": "intel"}),
            Case("nvidia while bumblebeed runs: stopped, optimus-manager started first",
                 ["switch", "nvidia"], switching["nvidia"] + STARTING, 0,
                 J + query + switched("nvidia", True),
                 machine={"units": OPTIMUS_OFF},
                 after={"units": {"optimus-manager": "active enabled",
                                  "bumblebeed": "inactive disabled"},
                        "optimus_mode": "nvidia"}),
            # bumblebeed running, so that the unit steps have something to do.
            Case("nvidia, password: one notice, before the first unit step",
                 ["switch", "nvidia"], switching["nvidia"] + NOTICE + STARTING, 0,
                 J + query + switched("nvidia", True), sudo="password", machine={"units": OPTIMUS_OFF},
                 after={"units": {"optimus-manager": "active enabled",
                                  "bumblebeed": "inactive disabled"},
                        "optimus_mode": "nvidia", "sudo": "cached"}),
            Case("nvidia, refused, optimus-manager stopped: sudo's line, no client asked",
                 ["switch", "nvidia"],
                 switching["nvidia"] + NOTICE +
                 error("Cannot stop bumblebeed: sudo: 3 incorrect password attempts"), 1,
                 J + query + lab.unit_step_refused("stop", "bumblebeed"), sudo="refused",
                 machine={"units": OPTIMUS_OFF}),
            Case("auto from intel: queried after the message, nvidia", ["switch", "auto"],
                 BLACK + info("Switching to nvidia"), 0, J + query + switched("nvidia"),
                 after={"optimus_mode": "nvidia"}),
            Case("auto from nvidia: intel", ["switch", "auto"], switching["intel"], 0,
                 J + query + switched("intel"), machine={"optimus_mode": "nvidia"},
                 after={"optimus_mode": "intel"}),
            Case("auto from hybrid: nvidia", ["switch", "auto"], switching["nvidia"], 0,
                 J + query + switched("nvidia"), machine={"optimus_mode": "hybrid"},
                 after={"optimus_mode": "nvidia"}),
            # No mode line, so no client that switches at once: no hint.
            Case("auto, optimus-manager missing: its mode cannot be read, nothing switched",
                 ["switch", "auto"],
                 error(f"Cannot read optimus-manager's mode: {NOT_FOUND}"), 1, J,
                 machine={"missing": ["optimus-manager"]}),
            # The mode asked first: a switch to it would change nothing.
            Case("nvidia when already nvidia: said so, nothing switched", ["switch", "nvidia"],
                 info("optimus-manager is already in nvidia mode"), 0, J + query,
                 machine={"optimus_mode": "nvidia"}),
        ])

    def test_switch_with_the_current_client(self):
        query = QUERY
        J = [OWN] + DISPLAY_MANAGER

        def current(name, args, stdout, status, journal, after=None, sudo="cached", **machine):
            return Case(f"current client: {name}", args, stdout, status, journal, sudo=sudo,
                        machine={**CURRENT, **machine}, after=after or {})

        self.check([
            current("intel is the client's integrated, pending for the next login",
                    ["switch", "intel"],
                    info("Switching to intel") + next_login("intel"), 0,
                    J + query + switched("intel"), optimus_mode="nvidia",
                    after={"optimus_pending": "integrated"}),
            # A daemon started inside a running session waits for an X
            # start that does not come, and the client refuses every switch:
            # said after the start, and no switch asked.
            current("nvidia while bumblebeed runs: started mid-session, the client's fault",
                    ["switch", "nvidia"],
                    info("Switching to nvidia") + STARTING + cannot_switch_after_start(),
                    1, J + query + start_steps(),
                    units=OPTIMUS_OFF,
                    after={"units": {"optimus-manager": "active enabled",
                                     "bumblebeed": "inactive disabled"},
                           "optimus_fault": "GPU setup failed: Xorg post-start hook did not run\n"
                                            "Log at: /var/log/optimus-manager/switch/"
                                            "switch-20261215T091730.log"}),
            current("auto from integrated: nvidia", ["switch", "auto"],
                    info("Switching to nvidia") + next_login("nvidia"), 0,
                    J + query + switched("nvidia"), after={"optimus_pending": "nvidia"}),
            # The switch back to the present mode waits for no login: no message.
            current("auto from integrated with a switch to nvidia pending: from nvidia, intel",
                    ["switch", "auto"], info("Switching to intel"), 0,
                    J + query + switched("intel"), optimus_pending="nvidia",
                    after={"optimus_pending": "integrated"}),
            current("auto from nvidia: intel", ["switch", "auto"],
                    info("Switching to intel") + next_login("intel"), 0,
                    J + query + switched("intel"),
                    optimus_mode="nvidia", after={"optimus_pending": "integrated"}),
            current("refused, other users logged in: the error", ["switch", "nvidia"],
                    info("Switching to nvidia") +
                    failed("Unable to switch: Other users are logged in"), 1,
                    J + query + switch_steps("nvidia"),
                    optimus_refuse="Unable to switch: Other users are logged in"),
            current("sudo refused, daemon stopped: sudo's line, no client asked",
                    ["switch", "nvidia"],
                    info("Switching to nvidia") + NOTICE +
                    error("Cannot stop bumblebeed: sudo: 3 incorrect password attempts"), 1,
                    J + query + lab.unit_step_refused("stop", "bumblebeed"), sudo="refused",
                    units=OPTIMUS_OFF),
        ])


class StoppedOptimusManager(lab.Table):
    """A switch over a stopped optimus-manager starts it, saying so before
    the start (and so before any password it asks); where the start fails,
    or leaves today's client unable to switch, it says why, asks no switch,
    and leaves what the client had pending as it was."""

    def test_switch_over_a_stopped_optimus_manager(self):
        J = [OWN] + DISPLAY_MANAGER + QUERY
        stopped = {"optimus-manager": "inactive enabled", "bumblebeed": "inactive disabled"}
        started = {"optimus-manager": "active enabled", "bumblebeed": "inactive disabled"}
        start_fails = ('Cannot start optimus-manager: See "systemctl status '
                       'optimus-manager.service" and "journalctl -xeu '
                       'optimus-manager.service" for details.')
        self.check([
            Case("legacy client: started, then switched at once", ["switch", "nvidia"],
                 BLACK + info("Switching to nvidia") + STARTING, 0,
                 J + start_steps(stop_bumblebeed=False) +
                 ["1000 optimus-manager --switch nvidia --no-confirm"] + QUERY,
                 machine={"units": stopped},
                 after={"units": started, "optimus_mode": "nvidia"}),
            Case("legacy client, password: the line comes before the notice",
                 ["switch", "intel"], BLACK + info("Switching to intel") + STARTING + NOTICE, 0,
                 J + start_steps(stop_bumblebeed=False) +
                 ["1000 optimus-manager --switch intel --no-confirm"] + QUERY,
                 sudo="password", machine={"units": stopped, "optimus_mode": "nvidia"},
                 after={"units": started, "optimus_mode": "intel", "sudo": "cached"}),
            Case("current client: started mid-session, cannot switch: said, no switch asked",
                 ["switch", "nvidia"],
                 info("Switching to nvidia") + STARTING + NOTICE + cannot_switch_after_start(), 1,
                 J + start_steps(stop_bumblebeed=False), sudo="password",
                 machine={**CURRENT, "units": stopped},
                 after={"units": started, "optimus_fault": POST_START_FAULT, "sudo": "cached"}),
            # systemd's own failure: the unit's error, the client not asked.
            Case("current client, the start fails: systemctl's line", ["switch", "intel"],
                 info("Switching to intel") + STARTING + error(start_fails), 1,
                 J + unit_step("stop", "bumblebeed") + unit_step("start", "optimus-manager"),
                 machine={**CURRENT, "optimus_mode": "nvidia", "units": OPTIMUS_OFF,
                          "unit_faults": {"optimus-manager": "start"}},
                 after={"units": stopped}),
            Case("legacy client, the start fails: the same", ["switch", "nvidia"],
                 BLACK + info("Switching to nvidia") + STARTING + error(start_fails), 1,
                 J + skipped("bumblebeed") + unit_step("start", "optimus-manager"),
                 machine={"units": stopped, "unit_faults": {"optimus-manager": "start"}}),
            # A daemon that runs keeps its state: it is not started again,
            # and the switch already pending for the next login is the one
            # a second switch turns from.
            Case("current client running, bumblebeed too: not started again; the pending "
                 "switch replaced", ["switch", "intel"],
                 info("Switching to intel"), 0,
                 J + unit_step("stop", "bumblebeed") + skipped("optimus-manager") +
                 ["1000 optimus-manager --switch intel --no-confirm"] + QUERY,
                 machine={**CURRENT, "optimus_pending": "nvidia",
                          "units": {"optimus-manager": "active enabled",
                                    "bumblebeed": "active disabled"}},
                 after={"units": started, "optimus_pending": "integrated"}),
        ])


class Hybrid(lab.Table):
    def test_switch_hybrid_and_auto_from_what_cannot_be_read(self):
        query = QUERY
        J = [OWN] + DISPLAY_MANAGER
        hybrid = BLACK + info("Switching to hybrid")
        self.check([
            Case("hybrid, legacy client", ["switch", "hybrid"], hybrid, 0,
                 J + query + switched("hybrid"), after={"optimus_mode": "hybrid"}),
            Case("hybrid, current client: pending for the next login", ["switch", "hybrid"],
                 info("Switching to hybrid") + next_login("hybrid"), 0,
                 J + query + switched("hybrid"), machine=CURRENT,
                 after={"optimus_pending": "hybrid"}),
            Case("auto from hybrid, current client: nvidia", ["switch", "auto"],
                 info("Switching to nvidia") + next_login("nvidia"), 0,
                 J + query + switched("nvidia"),
                 machine={**CURRENT, "optimus_mode": "hybrid"},
                 after={"optimus_pending": "nvidia"}),
            Case("auto, current client with no state: the mode cannot be read",
                 ["switch", "auto"],
                 error("Cannot read optimus-manager's mode: No state file"), 1,
                 J + query, machine={**CURRENT, "units": OPTIMUS_OFF}),
            Case("auto, a fatal state: its line, not the Log at line", ["switch", "auto"],
                 error("Cannot read optimus-manager's mode: "
                       "GPU setup failed: Xorg pre-start hook failed"), 1,
                 J + query, machine={**CURRENT, "optimus_fault":
                                     "GPU setup failed: Xorg pre-start hook failed\n"
                                     "Log at: /var/log/optimus-manager/switch/switch-1.log"}),
            Case("nvidia in a fatal state: the client's line, then where its log is",
                 ["switch", "nvidia"],
                 info("Switching to nvidia") +
                 failed("Failed to start: optimus-manager.service") +
                 info("Log at /var/log/optimus-manager/daemon/daemon-1.log"), 1,
                 J + query + switch_steps("nvidia"),
                 machine={**CURRENT, "optimus_fault":
                          "Failed to start: optimus-manager.service\n"
                          "Log at /var/log/optimus-manager/daemon/daemon-1.log"}),
        ])


class NothingToSwitch(lab.Table):
    """The client is asked first; a switch that would change nothing says so
    and runs nothing else: no pause, no unit step, no switch of the client,
    and so no password asked of a sudo that would ask one."""

    def test_switch_to_where_it_is_or_goes(self):
        J = [OWN] + DISPLAY_MANAGER + QUERY
        already = {mode: info(f"optimus-manager is already in {mode} mode")
                   for mode in ("intel", "hybrid", "nvidia")}
        # bumblebeed running: a switch made would stop it, through sudo.
        units = {"units": OPTIMUS_OFF}
        self.check([
            Case("legacy client: intel in intel", ["switch", "intel"], already["intel"], 0, J,
                 sudo="password", machine=units),
            Case("legacy client: hybrid in hybrid", ["switch", "hybrid"], already["hybrid"], 0,
                 J, sudo="password", machine={"optimus_mode": "hybrid", **units}),
            Case("current client: intel in integrated", ["switch", "intel"], already["intel"], 0,
                 J, sudo="password", machine=CURRENT),
            Case("current client: hybrid in hybrid", ["switch", "hybrid"], already["hybrid"], 0,
                 J, sudo="password", machine={**CURRENT, "optimus_mode": "hybrid"}),
            Case("current client: nvidia with nvidia pending, not asked again",
                 ["switch", "nvidia"], next_login("nvidia"), 0, J, sudo="password",
                 machine={**CURRENT, "optimus_pending": "nvidia"}),
            # A switch back to the present mode, which the client reports as
            # pending all the same: made, and it waits for no login.
            Case("current client: intel in integrated with nvidia pending: switched back",
                 ["switch", "intel"], info("Switching to intel"), 0,
                 J + switched("intel"), sudo="password",
                 machine={**CURRENT, "optimus_pending": "nvidia"},
                 after={"optimus_pending": "integrated"}),
            # What the client does not state decides nothing: the switch runs.
            Case("current client, no state: switched", ["switch", "intel"],
                 info("Switching to intel") + NOTICE + STARTING + cannot_switch_after_start(), 1,
                 J + start_steps(), sudo="password",
                 machine={**CURRENT, **units},
                 after={"units": {"optimus-manager": "active enabled",
                                  "bumblebeed": "inactive disabled"}, "sudo": "cached",
                        "optimus_fault": POST_START_FAULT}),
        ])


class Startup(lab.Table):
    def test_startup(self):
        status = systemctl("user", "status", "optimus-manager")
        J = [OWN, status]
        setting = {mode: info(f"Setting default startup to {mode}") for mode in ("nvidia", "intel")}

        def set_line(mode):
            return f"1000 optimus-manager --set-startup {mode}"

        self.check([
            Case("nvidia, optimus-manager active: not started again, left running",
                 ["startup", "nvidia"], setting["nvidia"], 0,
                 J + [set_line("nvidia")],
                 after={"optimus_startup": "nvidia"}),
            Case("intel, optimus-manager inactive: started, set, stopped again",
                 ["startup", "intel"], setting["intel"], 0,
                 J + start_as_asked() + [set_line("intel")] +
                 unit_step("stop", "optimus-manager"),
                 machine={"units": OPTIMUS_OFF, "optimus_startup": "nvidia"},
                 after={"optimus_startup": "intel"}),
            Case("inactive, password: one notice, the stop uses the cached rights",
                 ["startup", "nvidia"], setting["nvidia"] + NOTICE, 0,
                 J + start_as_asked() + [set_line("nvidia")] +
                 unit_step("stop", "optimus-manager"), sudo="password",
                 machine={"units": OPTIMUS_OFF},
                 after={"optimus_startup": "nvidia", "sudo": "cached"}),
            Case("inactive, refused: one notice, sudo's line, nothing more tried",
                 ["startup", "nvidia"],
                 setting["nvidia"] + NOTICE +
                 error("Cannot start optimus-manager: sudo: 3 incorrect password attempts"), 1,
                 J + lab.unit_step_refused("start", "optimus-manager")[1:], sudo="refused",
                 machine={"units": OPTIMUS_OFF}),
            Case("failed unit counts as active: started, and not stopped after",
                 ["startup", "nvidia"], setting["nvidia"], 0,
                 J + start_as_asked() + [set_line("nvidia")],
                 machine={"units": {"optimus-manager": "failed enabled"}},
                 after={"units": {"optimus-manager": "active enabled"},
                        "optimus_startup": "nvidia"}),
            # Its unit steps kept on an installed unit whose start fails.
            Case("start fails: the error, no client, found still stopped after",
                 ["startup", "intel"],
                 setting["intel"] + error('Cannot start optimus-manager: See "systemctl status '
                                          'optimus-manager.service" and "journalctl -xeu '
                                          'optimus-manager.service" for details.'), 1,
                 J + start_as_asked() + skipped("optimus-manager"),
                 machine={"units": OPTIMUS_OFF, "unit_faults": {"optimus-manager": "start"}}),
            Case("unit not installed: one error, nothing started, no client",
                 ["startup", "intel"],
                 error("optimus-manager is not installed: it comes with the package "
                       "optimus-manager"), 1, [OWN],
                 machine={"units": {"optimus-manager": None}}),
            Case("systemctl says nothing of the daemon: no guess, nothing started",
                 ["startup", "nvidia"],
                 setting["nvidia"] + error("Cannot tell whether optimus-manager is running: "
                                           "Failed to get properties: Connection timed out"), 1,
                 J, machine={"unit_faults": {"optimus-manager": "status"}}),
            Case("client missing: the unit steps all the same, then bash's error",
                 ["startup", "nvidia"], setting["nvidia"] + failed(NOT_FOUND), 1,
                 J + start_as_asked() + unit_step("stop", "optimus-manager"),
                 machine={"units": OPTIMUS_OFF, "missing": ["optimus-manager"]}),
        ])

    def test_startup_with_the_current_client(self):
        # The client has no --set-startup: argparse refuses it; kelpo says so
        # and where the setting lives now, and puts the unit back as it was.
        status = systemctl("user", "status", "optimus-manager")
        J = [OWN, status]

        def refused(mode, word):
            return (info(f"Setting default startup to {mode}") +
                    error("This optimus-manager keeps its startup mode in its configuration file") +
                    info(f"Set startup_mode={word} under [optimus] in "
                         "/etc/optimus-manager/optimus-manager.conf"))

        self.check([
            Case("current client: nvidia, active: the error and the hint; left running",
                 ["startup", "nvidia"], refused("nvidia", "nvidia"), 1,
                 J +
                 ["1000 optimus-manager --set-startup nvidia"], machine=CURRENT),
            Case("current client: intel, inactive: stopped again; integrated in the hint",
                 ["startup", "intel"], refused("intel", "integrated"), 1,
                 J + start_as_asked() +
                 ["1000 optimus-manager --set-startup intel"] +
                 unit_step("stop", "optimus-manager"),
                 machine={**CURRENT, "units": OPTIMUS_OFF}),
        ])


if __name__ == "__main__":
    lab.main()
