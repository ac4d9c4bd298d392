"""The realsys groups. Each group boots one real systemd and runs its table
of cases against it; `run.py KELPO GROUP` runs one group."""
import os
import sys

import realsys as rs
from realsys import ESC, NOTICE, OWN_UNIT_WARNING, error, info, warning, status_line

# Unit states: (active, enabled), or None for a unit that is not installed.
ON_EN, ON_DIS, OFF_EN, OFF_DIS, MISSING = (True, True), (True, False), (False, True), (False, False), None
FAILED = "failed"  # started, then its process killed: systemd says "Active: failed"

NOPASSWD_ALL = f"{rs.USER} ALL=(root) NOPASSWD: ALL"
ROOT_RULE = error("Only `inspector`, `default`, `bar`, `watch` and `doctor` commands can be run as root!")
PASSWORD_ALL = f"{rs.USER} ALL=(root) ALL"
NOPASSWD_SYSTEMCTL = f"{rs.USER} ALL=(root) NOPASSWD: /usr/bin/systemctl"


def shown(state):
    """What kelpo makes of systemctl's answer for a state: a unit systemd
    does not know is not installed; a failed one reads active, disabled by
    the substring rules."""
    if state is None:
        return f"{ESC}[31mnot installed{ESC}[0m"
    return rs.service_state(*(state if state != FAILED else (True, False)))


def systemctl_view(state):
    """What `systemctl is-active` / `is-enabled` answer for a state."""
    if state is None:
        return ("inactive", "")
    if state == FAILED:
        return ("failed", "disabled")
    return ("active" if state[0] else "inactive", "enabled" if state[1] else "disabled")


def report(optimus, bumblebee, default="optimus"):
    # The stored service is marked when systemd does not know its unit.
    if {"optimus": optimus, "bumblebee": bumblebee}.get(default, ()) is MISSING:
        default += " (not installed)"
    return (status_line("Optimus", shown(optimus))
            + status_line("Bumblebee", shown(bumblebee))
            + status_line("NVIDIA GPU", "unknown")
            + status_line("Default service", default)
            # No optimus-manager client on this machine: its modes are unknown.
            + status_line("Optimus mode", "unknown")
            + status_line("Optimus startup", "unknown"))


def usage(command, pattern):
    return f"{ESC}[1;37mUsage:{ESC}[0m kelpo {ESC}[32m{command}{ESC}[0m {ESC}[33m{pattern}{ESC}[0m\n"


def arrange(group, **states):
    group.machine.set_units({u.replace("_", "-"): s for u, s in states.items()})


def expect_order(group, name, steps):
    """systemd's own clock of the last changes: steps are (unit, "Active" or
    "Inactive") in the order the tool must have made them."""
    props = " ".join(f"-p {change}EnterTimestampMonotonic" for change in ("Active", "Inactive"))
    units = sorted({unit for unit, _ in steps})
    text = group.machine.must("; ".join(f"systemctl show {props} {u}; echo /" for u in units))
    stamps = {}
    for unit, block in zip(units, text.split("/\n")):
        for line in block.split():
            key, value = line.split("=")
            stamps[(unit, key.replace("EnterTimestampMonotonic", ""))] = int(value)
    got = [stamps[step] for step in steps]
    group.check(f"{name} (order)", all(0 < a < b for a, b in zip(got, got[1:])),
                f"{list(zip(steps, got))}")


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
    (FAILED, OFF_DIS),
    (ON_DIS, FAILED),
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
                            ROOT_RULE, 1)
        expect_states(group, name, kelpo=state)
    # With neither service installed kelpo's unit has nothing to look after.
    arrange(group, kelpo=OFF_DIS, optimus_manager=MISSING, bumblebeed=MISSING)
    group.machine.write_config(None)
    group.expect_output("own unit disabled, no service installed, status", group.machine.kelpo(),
                        report(MISSING, MISSING, "none"), 0)
    group.check("own unit disabled, no service installed (no file)",
                group.machine.read_config() is None, repr(group.machine.read_config()))


# ----------------------------------------------------------------- actions

USE_STOP_CASES = [
    # words, optimus-manager and bumblebeed before, and after.
    (("use", "optimus"), (OFF_DIS, ON_EN), (ON_DIS, OFF_EN)),
    (("use", "optimus"), (ON_EN, OFF_DIS), (ON_EN, OFF_DIS)),
    (("use", "bumblebee"), (ON_EN, OFF_DIS), (OFF_EN, ON_DIS)),
    (("use", "bumblebee"), (OFF_DIS, ON_EN), (OFF_DIS, ON_EN)),
    # Nothing to start: optimus-manager is not stopped either.
    (("use", "bumblebee"), (ON_EN, MISSING), (ON_EN, MISSING),
     error("bumblebeed is not installed: it comes with the package bumblebee"), 1),
    (("stop", "bumblebee"), (ON_EN, MISSING), (ON_EN, MISSING)),
    (("stop", "optimus"), (ON_EN, ON_DIS), (OFF_EN, ON_DIS)),
    (("stop", "optimus"), (OFF_DIS, ON_DIS), (OFF_DIS, ON_DIS)),
    (("stop", "bumblebee"), (ON_EN, ON_DIS), (ON_EN, OFF_DIS)),
]

REFUSED_CASES = [
    # words, uid, stdout, exit status: nothing may change.
    (("use", "bumblebee"), 0, ROOT_RULE, 1),
    (("stop", "optimus"), 0, ROOT_RULE, 1),
    (("use", "Optimus"), rs.UID, error("Invalid value `Optimus`")
     + usage("use", "<optimus|bumblebee>"), 1),
    (("stop", "both"), rs.UID, error("Invalid value `both`") + usage("stop", "<optimus|bumblebee>"), 1),
    (("use",), rs.UID, error("Please provide a value!") + usage("use", "<optimus|bumblebee>"), 1),
]


def use_and_stop(group):
    group.machine.sudo_policy(NOPASSWD_ALL)
    arrange(group, kelpo=ON_EN)
    for words, (optimus, bumblebee), (optimus_after, bumblebee_after), *said in USE_STOP_CASES:
        stdout, status = said or ("", 0)
        arrange(group, optimus_manager=optimus, bumblebeed=bumblebee)
        name = f"{' '.join(words)} from {optimus}, {bumblebee}"
        group.expect_output(name, group.machine.kelpo(*words), stdout, status)
        expect_states(group, name, optimus_manager=optimus_after, bumblebeed=bumblebee_after)
        if words[0] == "use" and optimus != optimus_after and bumblebee != bumblebee_after:
            own = "optimus-manager" if words[1] == "optimus" else "bumblebeed"
            other = "bumblebeed" if own == "optimus-manager" else "optimus-manager"
            expect_order(group, name, [(other, "Inactive"), (own, "Active")])
    for words, uid, stdout, status in REFUSED_CASES:
        arrange(group, optimus_manager=ON_EN, bumblebeed=OFF_DIS)
        name = f"{' '.join(words)} as uid {uid}"
        group.expect_output(name, group.machine.kelpo(*words, uid=uid), stdout, status)
        expect_states(group, name, optimus_manager=ON_EN, bumblebeed=OFF_DIS)


STORED = [
    # file content, what inspector prints, which unit ends enabled.
    ("default = optimus", "", "optimus-manager"),
    ("default = bumblebee", "", "bumblebeed"),
    (None, warning("Not found /etc/default/kelpo or default is not present on it")
     + info("Creating default config"), "optimus-manager"),
]

ENABLED_BEFORE = [(False, False), (False, True), (True, False), (True, True)]


def inspector(group):
    group.machine.sudo_policy(NOPASSWD_ALL)
    arrange(group, kelpo=ON_EN)
    for uid in (0, rs.UID):
        for content, stdout, own in STORED:
            for opt_enabled, bb_enabled in ENABLED_BEFORE:
                # Activity is set against enablement: inspector must not touch it.
                arrange(group, optimus_manager=(not opt_enabled, opt_enabled),
                        bumblebeed=(bb_enabled, bb_enabled))
                group.machine.write_config(content)
                name = f"inspector as uid {uid}, stored {content!r}, enabled {opt_enabled}, {bb_enabled}"
                group.expect_output(name, group.machine.kelpo("inspector", uid=uid), stdout, 0)
                expect_states(group, name,
                              optimus_manager=(not opt_enabled, own == "optimus-manager"),
                              bumblebeed=(bb_enabled, own == "bumblebeed"))
                written = group.machine.read_config()
                group.check(f"{name} (file)", written == (content or "default = optimus"),
                            f"file holds {written!r}")
    # A word that names no service: no unit may be enabled or disabled.
    for before in ((OFF_EN, ON_DIS), (ON_DIS, OFF_EN)):
        arrange(group, optimus_manager=before[0], bumblebeed=before[1])
        group.machine.write_config("default = nvidia")
        name = f"inspector with a stored word that names no service, {before}"
        result = group.machine.kelpo("inspector", uid=0)
        group.check(f"{name} (names the word)", "nvidia" in result.text, repr(result.text))
        expect_states(group, name, optimus_manager=before[0], bumblebeed=before[1])


RUN_CASES = [
    # the program and its words, what it prints between the tool's messages,
    # and the tool's exit status: the program's, 128 + N after signal N.
    (["sh", "-c", "systemctl is-active optimus-manager bumblebeed; exit 3"], "inactive\nactive\n",
     3),
    (["sh", "-c", "kill -KILL $$"], "SIGKILL", 137),
    (["sh", "-c", "kill -TERM $$"], "SIGTERM", 143),
    (["printf", "[%s]", "a b", "c", "$HOME;x"], "[a b][c][$HOME;x]", 0),
]


def run_with_primusrun(group):
    group.machine.sudo_policy(NOPASSWD_ALL)
    arrange(group, kelpo=ON_EN)
    for words, printed, status in RUN_CASES:
        # Enabled, so that systemd keeps the stopped unit and its timestamps.
        arrange(group, optimus_manager=ON_EN, bumblebeed=OFF_EN)
        name = f"run {words}"
        middle = (error(f"Program was terminated by signal {printed}!") if printed.startswith("SIG")
                  else printed)
        group.expect_output(name, group.machine.kelpo("run", *words),
                            info("Starting program") + middle + info("Finished program"), status)
        expect_states(group, name, optimus_manager=ON_EN, bumblebeed=OFF_EN)
        expect_order(group, name, [("optimus-manager", "Inactive"), ("bumblebeed", "Active"),
                                   ("bumblebeed", "Inactive"), ("optimus-manager", "Active")])


BOOT_UNIT = "/usr/lib/systemd/system/kelpo.service"


def boot_unit(group):
    """The packaged kelpo.service, started as at boot: it must not fail on a
    laptop with neither service, and must still enable the default where
    both are installed."""
    machine = group.machine
    with open(os.path.join(rs.HERE, "..", "..", "dist", "kelpo.service.in")) as handle:
        unit = handle.read().replace("@KELPO_BINARY@", f"{machine.work}/bin/kelpo")
    stand_in = machine.root(f"cat {BOOT_UNIT}").text
    # The stand-in may be running: a start of an active unit runs nothing.
    machine.must(f"systemctl stop kelpo && printf %s {rs.shell_quote(unit)} > {BOOT_UNIT} "
                 "&& systemctl daemon-reload")

    def start(name):
        """Starts the unit, checks that it ran anew and did not fail."""
        text = machine.root("systemctl show -P InvocationID kelpo; systemctl start kelpo; "
                            "systemctl show -P InvocationID kelpo; systemctl is-failed kelpo; "
                            "systemctl show -P ExecMainStatus kelpo").text.split("\n")
        before, after, failed, status = (text + [""] * 4)[:4]
        group.check(name, before != after and failed != "failed" and status == "0",
                    f"invocation {before!r} -> {after!r}, {failed}, exit status {status}")

    try:
        for content in (None, "default = bumblebee"):
            arrange(group, optimus_manager=MISSING, bumblebeed=MISSING)
            machine.write_config(content)
            name = f"kelpo.service with neither service installed, stored {content!r}"
            start(name)
            group.check(f"{name} (file)", machine.read_config() == content,
                        repr(machine.read_config()))
        arrange(group, optimus_manager=ON_EN, bumblebeed=OFF_DIS)
        machine.write_config("default = bumblebee")
        start("kelpo.service with both installed")
        expect_states(group, "kelpo.service with both installed", optimus_manager=(True, False),
                      bumblebeed=(False, True))
    finally:
        machine.must(f"printf %s {rs.shell_quote(stand_in)} > {BOOT_UNIT} && systemctl daemon-reload")


# -------------------------------------------------------------- real texts

SYSTEMCTL_TEXTS = [
    # state, what the real `systemctl status` stdout holds (None: nothing).
    (ON_EN, ["Active: active (running)", "; enabled; preset: disabled)"]),
    (OFF_DIS, ["Active: inactive (dead)", "; disabled; preset: disabled)"]),
    (FAILED, ["Active: failed (Result: signal)", "; disabled; preset: disabled)"]),
    (MISSING, None),
]


def real_systemctl_texts(group):
    """What the fakes of the simulated laptop have to print: the real texts
    that kelpo's substring rules meet, as a normal user sees them."""
    for state, pieces in SYSTEMCTL_TEXTS:
        arrange(group, gdm=state)
        result = group.machine.run(["/usr/bin/systemctl", "status", "gdm"], uid=rs.UID)
        name = f"systemctl status of a unit {state}"
        if pieces is None:
            group.check(name, result.text == "" and result.status == 4
                        and result.stderr == "Unit gdm.service could not be found.\n",
                        f"{result.status} {result.text!r} {result.stderr!r}")
        else:
            missing = [p for p in pieces if p not in result.text]
            group.check(name, not missing, f"lacks {missing}: {result.text!r}")
        rs.log(f"{name}: exit {result.status}\n{result.text}{result.stderr}")


# -------------------------------------------------------------------- sudo

# sudo's own last words when it refuses, as the real sudo says them.
WRONG_PASSWORD = "sudo: 1 incorrect password attempt"
NO_TERMINAL = "sudo: a password is required"
NOT_IN_SUDOERS = f"{rs.USER} is not in the sudoers file."

SUDO_CASES = [
    # policy, tty, password answered, words, units before, stdout, exit status, after, prompts.
    # A refused sudo ends the command at its first step: sudo asks once.
    (NOPASSWD_ALL, False, None, ("use", "bumblebee"), (ON_EN, OFF_DIS), "", 0, (OFF_EN, ON_DIS),
     0),
    (PASSWORD_ALL, True, rs.PASSWORD, ("use", "bumblebee"), (ON_EN, OFF_DIS), NOTICE, 0,
     (OFF_EN, ON_DIS), 1),
    (PASSWORD_ALL, True, rs.PASSWORD, ("stop", "optimus"), (ON_EN, OFF_DIS), NOTICE, 0,
     (OFF_EN, OFF_DIS), 1),
    (PASSWORD_ALL, True, rs.PASSWORD, ("inspector",), (ON_DIS, ON_EN), NOTICE, 0,
     (ON_EN, ON_DIS), 1),
    (PASSWORD_ALL, True, "not-the-password", ("inspector",), (ON_DIS, ON_EN),
     NOTICE + error(f"Cannot disable bumblebeed: {WRONG_PASSWORD}"), 1, (ON_DIS, ON_EN), 1),
    (PASSWORD_ALL, True, "not-the-password", ("use", "bumblebee"), (ON_EN, OFF_DIS),
     NOTICE + error(f"Cannot stop optimus-manager: {WRONG_PASSWORD}"), 1, (ON_EN, OFF_DIS), 1),
    (PASSWORD_ALL, False, None, ("use", "optimus"), (OFF_DIS, ON_EN),
     NOTICE + error(f"Cannot stop bumblebeed: {NO_TERMINAL}"), 1, (OFF_DIS, ON_EN), 0),
    ("", True, rs.PASSWORD, ("use", "bumblebee"), (ON_EN, OFF_DIS),
     NOTICE + error(f"Cannot stop optimus-manager: {NOT_IN_SUDOERS}"), 1, (ON_EN, OFF_DIS), 1),
    # systemctl needs no password, so the probe fails but every action runs.
    (NOPASSWD_SYSTEMCTL, False, None, ("use", "bumblebee"), (ON_EN, OFF_DIS), NOTICE * 2, 0,
     (OFF_EN, ON_DIS), 0),
]

SETTING_BUMBLEBEE = info("Setting bumblebee as default service")
DEFAULT_USAGE = usage("default", "<optimus|bumblebee>")

DEFAULT_CASES = [
    # policy, tty, password, value, kelpo's unit, stdout, exit status, file after
    (NOPASSWD_ALL, False, None, "bumblebee", ON_EN, SETTING_BUMBLEBEE, 0, "default = bumblebee"),
    # The root instance's own warning comes through with its other output.
    (NOPASSWD_ALL, False, None, "bumblebee", OFF_DIS,
     OWN_UNIT_WARNING * 2 + SETTING_BUMBLEBEE, 0, "default = bumblebee"),
    (PASSWORD_ALL, True, rs.PASSWORD, "bumblebee", ON_EN, NOTICE + SETTING_BUMBLEBEE, 0,
     "default = bumblebee"),
    # sudo 1.9.14 and later run commands in a pty of their own by default.
    (PASSWORD_ALL + "\nDefaults use_pty", True, rs.PASSWORD, "bumblebee", OFF_DIS,
     OWN_UNIT_WARNING + NOTICE + OWN_UNIT_WARNING + SETTING_BUMBLEBEE, 0, "default = bumblebee"),
    (PASSWORD_ALL, True, "not-the-password", "bumblebee", ON_EN,
     NOTICE + error(f"Cannot set the default service: {WRONG_PASSWORD}"), 1, "default = optimus"),
    (PASSWORD_ALL, False, None, "bumblebee", ON_EN,
     NOTICE + error(f"Cannot set the default service: {NO_TERMINAL}"), 1, "default = optimus"),
    ("", True, rs.PASSWORD, "bumblebee", ON_EN,
     NOTICE + error(f"Cannot set the default service: {NOT_IN_SUDOERS}"), 1, "default = optimus"),
    (NOPASSWD_SYSTEMCTL, False, None, "bumblebee", ON_EN,
     NOTICE + error(f"Cannot set the default service: {NO_TERMINAL}"), 1, "default = optimus"),
    (NOPASSWD_ALL, False, None, "two words", ON_EN,
     error("Invalid value `two words`") + DEFAULT_USAGE, 1, "default = optimus"),
    (NOPASSWD_ALL, False, None, "$(id)'\"", ON_EN,
     error("Invalid value `$(id)'\"`") + DEFAULT_USAGE, 1, "default = optimus"),
]


def sudo_actions(group):
    arrange(group, kelpo=ON_EN)
    group.machine.write_config("default = optimus")
    for policy, tty, password, words, before, stdout, status, after, prompts in SUDO_CASES:
        group.machine.sudo_policy(policy)
        arrange(group, optimus_manager=before[0], bumblebeed=before[1])
        name = f"{' '.join(words)} with [{policy}], tty {tty}, password {password!r}"
        result = group.machine.kelpo(*words, tty=tty, password=password)
        group.expect_output(name, result, stdout, status)
        group.check(f"{name} (prompts)", result.prompts == prompts,
                    f"expected {prompts}, got {result.prompts}: {result.tty!r}")
        expect_states(group, name, optimus_manager=after[0], bumblebeed=after[1])


def sudo_default(group):
    arrange(group, optimus_manager=ON_EN, bumblebeed=OFF_DIS)
    for policy, tty, password, value, own, stdout, status, after in DEFAULT_CASES:
        group.machine.sudo_policy(policy)
        group.machine.write_config("default = optimus")
        arrange(group, kelpo=own)
        name = f"default {value!r} with [{policy}], tty {tty}, password {password!r}"
        result = group.machine.kelpo("default", value, tty=tty, password=password)
        group.expect_output(name, result, stdout, status)
        written = group.machine.read_config()
        group.check(f"{name} (file)", written == after, f"file holds {written!r}")


def sudo_secure_path(group):
    """sudo looks the re-run's bare name up in secure_path, not in the user's
    PATH: a kelpo found only through the user's PATH never runs as root."""
    machine = group.machine
    machine.sudo_policy(NOPASSWD_ALL + f'\nDefaults:{rs.USER} secure_path="/usr/sbin:/usr/bin:/sbin:/bin"')
    machine.write_config("default = optimus")
    arrange(group, kelpo=ON_EN)
    machine.must(f"mkdir -p /run/kelpo-elsewhere && cp {machine.work}/bin/kelpo /run/kelpo-elsewhere/kelpo")
    result = machine.run(["kelpo", "default", "bumblebee"], uid=rs.UID,
                         path="/run/kelpo-elsewhere:/usr/bin:/bin")
    group.expect_output("default through sudo, kelpo outside secure_path", result, "", 1)
    rs.log(f"sudo outside secure_path: {result.stderr!r}")
    written = machine.read_config()
    group.check("default through sudo, kelpo outside secure_path (file)",
                written == "default = optimus", f"file holds {written!r}")


CREATE_CASES = [
    # password answered, the error after the notice, exit status, file after,
    # prompts: a refused sudo is not asked again for the re-run.
    (rs.PASSWORD, "", 0, "default = optimus", 1),
    ("not-the-password", error(f"Cannot create /etc/default/kelpo: {WRONG_PASSWORD}"), 1, None,
     1),
]


def sudo_creates_config(group):
    """A normal user's status with no file: sudo's rights from "true" serve
    the re-run that writes the file."""
    group.machine.sudo_policy(PASSWORD_ALL)
    arrange(group, kelpo=ON_EN, optimus_manager=OFF_DIS, bumblebeed=ON_EN)
    for password, refusal, status, after, prompts in CREATE_CASES:
        group.machine.write_config(None)
        group.machine.sudo_policy(PASSWORD_ALL)
        name = f"status with no file, password {password!r}"
        result = group.machine.kelpo(tty=True, password=password)
        group.expect_output(name, result,
                            warning("Not found /etc/default/kelpo or default is not present on it")
                            + info("Creating default config") + NOTICE + refusal
                            + report(OFF_DIS, ON_EN), status)
        group.check(f"{name} (prompts)", result.prompts == prompts,
                    f"expected {prompts}, got {result.prompts}: {result.tty!r}")
        written = group.machine.read_config()
        group.check(f"{name} (file)", written == after, f"file holds {written!r}")


# ------------------------------------------- the packaged bumblebeed.service

def wait_for_restart_pending(group):
    """The packaged daemon finds no NVIDIA card and exits; Restart=always
    with RestartSec=60 then holds it in "activating (auto-restart)"."""
    group.machine.must("for i in $(seq 1200); do "
                       "[ \"$(systemctl show -P SubState bumblebeed)\" = auto-restart ] && exit 0; "
                       "sleep 0.05; done; exit 1")


def packaged_status(group, name, optimus, bumblebee_shown):
    """kelpo's report against the real unit's text, and that text read by the
    substring rules directly."""
    text = group.machine.run(["/usr/bin/systemctl", "status", "bumblebeed"], uid=rs.UID).text
    rs.log(f"{name}: systemctl status bumblebeed\n{text}")
    by_rules = ("inactive" not in text, "enabled;" in text)
    group.check(f"{name} (the rules on the real text)", by_rules == bumblebee_shown,
                f"{by_rules} from {text!r}")
    group.expect_output(name, group.machine.kelpo(), report(optimus, bumblebee_shown), 0)


def packaged_bumblebeed(group):
    machine = group.machine
    machine.sudo_policy(NOPASSWD_ALL)
    machine.write_config("default = optimus")
    arrange(group, kelpo=ON_EN, optimus_manager=ON_EN)
    unit = machine.root("systemctl cat bumblebeed").text
    group.check("the packaged unit is loaded", "ExecStart=/usr/sbin/bumblebeed" in unit, unit)
    # The packaged unit runs its daemon with CPUSchedulingPolicy=idle: on a
    # busy machine it gets hardly any CPU for as long as the machine stays
    # busy, and its failure, which the cases wait for, comes late. And it is
    # started again 60 s after it failed: a slow run of the cases would find
    # it running instead of waiting to restart. Neither the scheduling nor
    # the delay changes what systemd shows of the unit.
    machine.must("mkdir -p /run/systemd/system/bumblebeed.service.d && printf "
                 "'[Service]\\nCPUSchedulingPolicy=other\\nRestartSec=1h\\n' "
                 ">/run/systemd/system/bumblebeed.service.d/kelpo-realsys.conf && "
                 "systemctl daemon-reload")

    packaged_status(group, "packaged unit, installed", ON_EN, (False, False))

    machine.must("systemctl enable -q bumblebeed && systemctl start bumblebeed")
    wait_for_restart_pending(group)
    packaged_status(group, "packaged unit, daemon failed, restart pending", ON_EN, (True, True))
    group.expect_units("restart pending", {"bumblebeed": ("activating", "enabled")})

    group.expect_output("stop bumblebee, restart pending", machine.kelpo("stop", "bumblebee"), "", 0)
    group.expect_units("stop bumblebee, restart pending", {"bumblebeed": ("inactive", "enabled")})
    packaged_status(group, "packaged unit, stopped", ON_EN, (False, True))

    group.expect_output("use bumblebee, packaged unit", machine.kelpo("use", "bumblebee"), "", 0)
    wait_for_restart_pending(group)
    group.expect_units("use bumblebee, packaged unit", {
        "optimus-manager": ("inactive", "enabled"), "bumblebeed": ("activating", "enabled")})

    group.expect_output("use optimus, restart pending", machine.kelpo("use", "optimus"), "", 0)
    group.expect_units("use optimus, restart pending", {
        "optimus-manager": ("active", "enabled"), "bumblebeed": ("inactive", "enabled")})

    # run, from a stopped daemon: starting it returns at once. The program
    # waits for the daemon's failure: a stop that came while the daemon still
    # started (it goes on to fail, and the unit reads failed) would depend
    # on how fast the machine runs it.
    result = machine.kelpo("run", "sh", "-c",
                           "until [ \"$(systemctl show -P SubState bumblebeed)\" = auto-restart ]; "
                           "do sleep 0.05; done; systemctl is-active optimus-manager; exit 3")
    group.expect_output("run with the packaged unit", result,
                        info("Starting program") + "inactive\n" + info("Finished program"), 3)
    group.expect_units("run with the packaged unit", {
        "optimus-manager": ("active", "enabled"), "bumblebeed": ("inactive", "enabled")})


GROUPS = {
    "status": ([real_systemctl_texts, status_service_lines, own_unit_warning], False),
    "sudo": ([sudo_actions, sudo_default, sudo_secure_path, sudo_creates_config], False),
    "bumblebeed": ([packaged_bumblebeed], True),
    "actions": ([use_and_stop, inspector, run_with_primusrun, boot_unit], False),
}


if __name__ == "__main__":
    cases, packaged = GROUPS[sys.argv[2]]
    sys.exit(rs.main(cases, packaged))
