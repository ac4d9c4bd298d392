"""End-to-end table of the spine: the root rule, dispatch and its messages,
help and usage texts, use/stop, the inspector's unit steps and the default
re-run through sudo. Every case checks stdout bytes, stderr, the exit status,
the ordered journal and the machine after."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Case, Table, error, info, warning, privileged, systemctl  # noqa: E402

setUpModule = lab.require_root

ESC = b"\x1b"
HEAD = ESC + b"[1;37m"
GREEN = ESC + b"[32m"
YELLOW = ESC + b"[33m"
RESET = ESC + b"[0m"
NOTICE = lab.PRIVILEGE_NOTICE

PATTERNS = {
    "nvidia": b"<on|off|auto>",
    "run": b"<cmd> [args..]",
    "switch": b"<nvidia|intel|hybrid|auto>",
    "startup": b"<nvidia|intel>",
    "default": b"<optimus|bumblebee>",
    "use": b"<optimus|bumblebee>",
    "stop": b"<optimus|bumblebee>",
    "watch": b"[seconds]",
}


def usage(command, name="kelpo"):
    return (HEAD + b"Usage:" + RESET + b" " + lab._b(name) + b" " + GREEN + command.encode() +
            RESET + b" " + YELLOW + PATTERNS[command] + RESET + b"\n")


def help_text(name="kelpo"):
    def row(word, gap, pattern, fill, description):
        return (b"  " + GREEN + word + RESET + b" " * gap + YELLOW + pattern + RESET +
                b" " * fill + description + b"\n")

    def bare_row(word, fill, description):
        return b"  " + GREEN + word + RESET + b" " * fill + description + b"\n"

    return (HEAD + b"Usage:" + RESET + b" " + lab._b(name) + b" [" + GREEN + b"command" + RESET +
            b"] [" + YELLOW + b"arg(s)" + RESET + b"]\n" +
            HEAD + b"Version:" + RESET + b" 2.1.0\n" +
            b"\n" +
            HEAD + b"Commands:" + RESET + b"\n" +
            row(b"nvidia", 2, b"<on|off|auto>", 15, b"Turn on/off NVIDIA GPU") +
            row(b"run", 5, b"<cmd> [args..]", 14, b"Run command on the NVIDIA GPU") +
            row(b"switch", 2, b"<nvidia|intel|hybrid|auto>", 2,
                b"Switch GPU using optimus-manager") +
            row(b"startup", 1, b"<nvidia|intel>", 14, b"Set startup GPU for optimus") +
            row(b"default", 1, b"<optimus|bumblebee>", 9, b"Set default service started at boot") +
            row(b"use", 5, b"<optimus|bumblebee>", 9,
                b"Use the specified service for this session") +
            row(b"stop", 4, b"<optimus|bumblebee>", 9, b"Stop using the specified service") +
            row(b"watch", 3, b"[seconds]", 19, b"Watch the NVIDIA GPU and name what wakes it") +
            b"\n" +
            bare_row(b"help", 32, b"Show this help") +
            bare_row(b"status", 30, b"Show the current status (default)") +
            bare_row(b"bar", 33, b"Show the NVIDIA GPU's power as a status-bar line") +
            bare_row(b"doctor", 30, b"Name the settings that keep the NVIDIA GPU awake"))


def own_unit(user="user"):
    return systemctl(user, "status", "kelpo")


ALREADY_NVIDIA = lab.ALREADY_NVIDIA_CHECK
DISPLAY_MANAGER = lab.DISPLAY_MANAGER_CHECK


class RootRule(Table):
    def test_root_may_run_only_inspector_and_default(self):
        only = error("Only `inspector`, `default`, `bar`, `watch` and `doctor` commands can be run as root!")
        cases = [Case("bare", [], error("Don't run this script as root!"), 1, [], user="root"),
                 # watch only reads: root passes the rule, to watch's own check of its value.
                 Case("watch 0", ["watch", "0"], error("Invalid value `0`") + usage("watch"), 1,
                      [own_unit("root")], user="root")]
        for args in (["status"], ["help"], ["nvidia", "on"], ["run", "true"],
                     ["switch", "nvidia"], ["startup", "intel"], ["use", "bumblebee"],
                     ["stop", "optimus"], ["bogus"], ["Default", "optimus"], ["inspector "],
                     [""]):
            cases.append(Case(" ".join(args) or "empty word", args, only, 1, [], user="root"))
        self.check(cases)


class HelpAndUnknown(Table):
    def test_help_and_unknown_commands(self):
        J = [own_unit()]
        self.check([
            Case("help", ["help"], help_text(), 0, J),
            Case("help ignores further words", ["help", "me", "now"], help_text(), 0, J),
            Case("help as ./kelpo", ["help"], help_text("./kelpo"), 0, J, argv0="./kelpo"),
            Case("help through a name with spaces", ["help"], help_text("./my kelpo"), 0, J,
                 argv0="./my kelpo"),
            # An unknown command fails, so that a typo in a script is seen.
            Case("capital HELP", ["HELP"], error("Invalid command `HELP`") + help_text(), 1, J),
            Case("option --help", ["--help"], error("Invalid command `--help`") + help_text(),
                 1, J),
            Case("unknown as ./kelpo", ["frobnicate", "x"],
                 error("Invalid command `frobnicate`") + help_text("./kelpo"), 1, J,
                 argv0="./kelpo"),
            Case("empty word", [""], error("Invalid command ``") + help_text(), 1, J),
            Case("word with spaces", ["use bumblebee"],
                 error("Invalid command `use bumblebee`") + help_text(), 1, J),
            Case("bytes that are not UTF-8", [b"st\xffatus"],
                 error(b"Invalid command `st\xffatus`") + help_text(), 1, J),
            Case("own unit not installed: warning first",
                 ["help"], warning("Potential risk, kelpo service is not enabled!") + help_text(),
                 0, J, machine={"units": {"kelpo": None}}),
        ])


class ValueChecks(Table):
    def test_missing_values(self):
        missing = error("Please provide a value!")
        J = [own_unit()]
        self.check([
            Case("nvidia", ["nvidia"], missing + usage("nvidia"), 1, J + ALREADY_NVIDIA),
            Case("switch: no display-manager check", ["switch"], missing + usage("switch"), 1, J),
            Case("startup", ["startup"], missing + usage("startup"), 1, J),
            Case("default: no sudo", ["default"], missing + usage("default"), 1, J),
            Case("default as root", ["default"], missing + usage("default"), 1,
                 [own_unit("root")], user="root"),
            Case("use", ["use"], missing + usage("use"), 1, J),
            Case("stop", ["stop"], missing + usage("stop"), 1, J),
            Case("stop as ./kelpo", ["stop"], missing + usage("stop", "./kelpo"), 1, J,
                 argv0="./kelpo"),
            Case("run without a program", ["run"],
                 error("Please provide a command to run!") + usage("run"), 1,
                 J + ALREADY_NVIDIA),
        ])

    def test_invalid_values(self):
        J = [own_unit()]

        def bad(command, value, journal=(), name="kelpo"):
            return Case(f"{command} {value!r}", [command, value],
                        error(b"Invalid value `" + lab._b(value) + b"`") + usage(command, name),
                        1, J + list(journal))

        self.check([
            bad("nvidia", "ON", ALREADY_NVIDIA),
            bad("nvidia", "toggle", ALREADY_NVIDIA),
            bad("switch", "integrated", DISPLAY_MANAGER),
            bad("switch", "NVIDIA", DISPLAY_MANAGER),
            bad("startup", "auto"),
            bad("startup", "Intel"),
            bad("use", "OPTIMUS"),
            bad("use", "nvidia"),
            bad("use", "optimus "),
            bad("stop", "auto"),
            bad("stop", b"bumblebee\xff"),
            bad("stop", ""),
            bad("watch", "0"),
            bad("watch", "-3"),
            bad("watch", "1.5"),
            bad("watch", "x"),
        ])

    def test_nvidia_refused_before_its_value_is_looked_at(self):
        machine = {"optimus_mode": "nvidia"}
        refusal = error("Already using nvidia with optimus!")
        J = [own_unit(), systemctl("user", "status", "optimus-manager"),
             "1000 optimus-manager --print-mode"]
        self.check([
            Case("nvidia, no value", ["nvidia"], refusal, 1, J, machine=machine),
            Case("nvidia, invalid value", ["nvidia", "bogus"], refusal, 1, J, machine=machine),
            Case("run, no program", ["run"], refusal, 1, J, machine=machine),
        ])

    def test_switch_with_an_accepted_value(self):
        # The one information message of the dispatch itself; the switch after
        # it belongs to the optimus-manager back end.
        self.check([
            Case("switch nvidia", ["switch", "nvidia"],
                 info("If your screen keeps black, switch across ttys") +
                 info("Switching to nvidia"), 0,
                 [own_unit(), *DISPLAY_MANAGER, "1000 optimus-manager --print-mode",
                  *lab.unit_step_skipped("user", "bumblebeed"),
                  *lab.unit_step_skipped("user", "optimus-manager"),
                  "1000 optimus-manager --switch nvidia --no-confirm",
                  "1000 optimus-manager --print-mode"],
                 after={"optimus_mode": "nvidia"}),
        ])


# The default machine: optimus-manager active and enabled, bumblebeed
# inactive and disabled.
OPTIMUS_RUNNING = {"optimus-manager": "active enabled", "bumblebeed": "inactive disabled"}
BUMBLEBEE_RUNNING = {"optimus-manager": "inactive enabled", "bumblebeed": "active disabled"}
NOTHING_RUNNING = {"optimus-manager": "inactive enabled", "bumblebeed": "inactive disabled"}


class UseAndStop(Table):
    def test_use_and_stop_by_sudo_mode(self):
        stop_om = lab.unit_step("user", "stop", "optimus-manager")
        start_bb = lab.unit_step("user", "start", "bumblebeed")
        stop_bb = lab.unit_step("user", "stop", "bumblebeed")
        start_om = lab.unit_step("user", "start", "optimus-manager")
        J = [own_unit()]
        cases = [
            Case("use bumblebee, sudo cached: no notice", ["use", "bumblebee"], b"", 0,
                 J + stop_om + start_bb, after={"units": BUMBLEBEE_RUNNING}),
            Case("use bumblebee, password: one notice, then cached", ["use", "bumblebee"],
                 NOTICE, 0, J + stop_om + start_bb,
                 sudo="password", after={"units": BUMBLEBEE_RUNNING, "sudo": "cached"}),
            Case("use optimus: bumblebeed stopped first", ["use", "optimus"], b"", 0,
                 J + stop_bb + start_om,
                 machine={"units": BUMBLEBEE_RUNNING}, after={"units": OPTIMUS_RUNNING}),
            # Each step asks systemctl first and finds nothing to change.
            Case("use optimus while it runs: neither step runs", ["use", "optimus"], b"",
                 0, J + lab.unit_step_skipped("user", "bumblebeed") +
                 lab.unit_step_skipped("user", "optimus-manager")),
            Case("stop optimus", ["stop", "optimus"], b"", 0, J + stop_om,
                 after={"units": NOTHING_RUNNING}),
            Case("stop bumblebee, password", ["stop", "bumblebee"], NOTICE, 0,
                 J + stop_bb, sudo="password",
                 machine={"units": BUMBLEBEE_RUNNING},
                 after={"units": NOTHING_RUNNING, "sudo": "cached"}),
            # Nothing to start: nothing is stopped either.
            Case("use bumblebee, bumblebeed not installed: one error, nothing stopped",
                 ["use", "bumblebee"],
                 error("bumblebeed is not installed: it comes with the package bumblebee"), 1,
                 J, machine={"units": {"bumblebeed": None}}),
            Case("use bumblebee, bumblebeed's start fails: the error, optimus-manager stopped",
                 ["use", "bumblebee"],
                 error('Cannot start bumblebeed: See "systemctl status bumblebeed.service" and '
                       '"journalctl -xeu bumblebeed.service" for details.'), 1,
                 J + stop_om + start_bb,
                 machine={"unit_faults": {"bumblebeed": "start"}},
                 after={"units": {"optimus-manager": "inactive enabled"}}),
            # A unit file an administrator wrote counts as the packaged one.
            Case("use bumblebee, bumblebeed's unit in /etc/systemd/system: used",
                 ["use", "bumblebee"], b"", 0, J + stop_om + start_bb,
                 machine={"unit_dirs": {"bumblebeed": "/etc/systemd/system"}},
                 after={"units": BUMBLEBEE_RUNNING}),
            # Active, not running: its daemon failed and waits to be
            # restarted, which the stop ends.
            Case("stop bumblebee, waiting to restart: stopped", ["stop", "bumblebee"], b"", 0,
                 J + stop_bb,
                 machine={"units": {"bumblebeed": "activating disabled"}},
                 after={"units": {"bumblebeed": "inactive disabled"}}),
            Case("use optimus, bumblebeed waiting to restart: stopped first", ["use", "optimus"],
                 b"", 0, J + stop_bb + lab.unit_step_skipped("user", "optimus-manager"),
                 machine={"units": {"bumblebeed": "activating disabled"}},
                 after={"units": {"bumblebeed": "inactive disabled"}}),
            Case("stop bumblebee, bumblebeed not installed: nothing to stop, done",
                 ["stop", "bumblebee"], b"", 0, J + lab.unit_step_skipped("user", "bumblebeed"),
                 machine={"units": {"bumblebeed": None}}),
        ]
        for mode in ("refused", "norights"):
            said = lab.SUDO_SAYS[mode]
            cases += [
                Case(f"use bumblebee, sudo {mode}: one notice, the error, no second ask",
                     ["use", "bumblebee"],
                     NOTICE + error(f"Cannot stop optimus-manager: {said}"), 1,
                     J + lab.unit_step_refused("stop", "optimus-manager"), sudo=mode),
                Case(f"stop optimus, sudo {mode}", ["stop", "optimus"],
                     NOTICE + error(f"Cannot stop optimus-manager: {said}"), 1,
                     J + lab.unit_step_refused("stop", "optimus-manager"), sudo=mode),
            ]
        self.check(cases)


class Inspector(Table):
    def test_unit_steps(self):
        def conf(word):
            return {"default_conf": b"default = " + word}

        both_enabled = {"optimus-manager": "active enabled", "bumblebeed": "inactive enabled"}
        none_enabled = {"optimus-manager": "active disabled", "bumblebeed": "inactive disabled"}
        status_om = "/usr/bin/systemctl status optimus-manager"
        status_bb = "/usr/bin/systemctl status bumblebeed"
        cases = []
        for user in ("root", "user"):
            u = lab.uid(user)
            cases += [
                Case(f"{user}: optimus stored, both enabled: bumblebeed disabled", ["inspector"],
                     b"", 0,
                     [own_unit(user), f"{u} {status_bb}",
                      *privileged(user, "/usr/bin/systemctl disable bumblebeed"),
                      f"{u} {status_om}"],
                     user=user, machine={"units": both_enabled, **conf(b"optimus")},
                     after={"units": {"bumblebeed": "inactive disabled"}}),
                Case(f"{user}: bumblebee stored, none enabled: bumblebeed enabled", ["inspector"],
                     b"", 0,
                     [own_unit(user), f"{u} {status_om}", f"{u} {status_bb}",
                      *privileged(user, "/usr/bin/systemctl enable bumblebeed")],
                     user=user, machine={"units": none_enabled, **conf(b"bumblebee")},
                     after={"units": {"bumblebeed": "inactive enabled"}}),
                Case(f"{user}: optimus stored and alone enabled: nothing to do", ["inspector"],
                     b"", 0, [own_unit(user), f"{u} {status_bb}", f"{u} {status_om}"],
                     user=user),
            ]
        cases += [
            Case("user, password: one notice before the one action", ["inspector"], NOTICE, 0,
                 [own_unit(), f"1000 {status_bb}",
                  *privileged("user", "/usr/bin/systemctl disable bumblebeed"),
                  f"1000 {status_om}"],
                 sudo="password", machine={"units": both_enabled},
                 after={"units": {"bumblebeed": "inactive disabled"}, "sudo": "cached"}),
            Case("user, refused: a notice, the error, nothing changes", ["inspector"],
                 NOTICE + error("Cannot enable bumblebeed: sudo: 3 incorrect password attempts"),
                 1,
                 [own_unit(), f"1000 {status_om}", f"1000 {status_bb}",
                  *lab.refused("/usr/bin/systemctl enable bumblebeed")],
                 sudo="refused", machine={"units": none_enabled, **conf(b"bumblebee")}),
            Case("root, stored word unknown: no unit touched", ["inspector"],
                 error("Invalid default service `nvidia` in /etc/default/kelpo"), 1,
                 [own_unit("root")], user="root", machine=conf(b"nvidia")),
            Case("root, no configuration: created through the tool's own re-run",
                 ["inspector"],
                 warning("Not found /etc/default/kelpo or default is not present on it") +
                 info("Creating default config"), 0,
                 [own_unit("root"), own_unit("root"), f"0 {status_bb}",
                  *privileged("root", "/usr/bin/systemctl disable bumblebeed"),
                  f"0 {status_om}"],
                 user="root", machine={"units": both_enabled, "default_conf": None},
                 after={"units": {"bumblebeed": "inactive disabled"},
                        "default_conf": b"default = optimus"}),
        ]
        self.check(cases)


# Words that would run a command, split into more words or read as an
# option if they reached a shell or sudo unquoted.
HOSTILE = ["x; touch /tmp/owned", "$(id)", "`id`", "a'b", "two words", "", "-n", "OPTIMUS",
           b"opt\xffimus"]


class DefaultCommand(Table):
    def test_as_root(self):
        J = [own_unit("root")]
        cases = [
            Case("bumblebee", ["default", "bumblebee"],
                 info("Setting bumblebee as default service"), 0, J, user="root",
                 after={"default_conf": b"default = bumblebee"}),
            Case("optimus over bumblebee: no old tail", ["default", "optimus"],
                 info("Setting optimus as default service"), 0, J, user="root",
                 machine={"default_conf": b"default = bumblebee"},
                 after={"default_conf": b"default = optimus"}),
            Case("no file yet", ["default", "bumblebee"],
                 info("Setting bumblebee as default service"), 0, J, user="root",
                 machine={"default_conf": None}, after={"default_conf": b"default = bumblebee"}),
            Case("read-only /etc/default: the write stops the tool", ["default", "bumblebee"],
                 info("Setting bumblebee as default service"), 101, J, user="root",
                 machine={"etc_default": "ro"},
                 stderr=b"kelpo: cannot open /etc/default/kelpo: "
                        b"Read-only file system (os error 30)\n"),
        ]
        for value in HOSTILE:
            cases.append(Case(f"invalid {value!r}", ["default", value],
                              error(b"Invalid value `" + lab._b(value) + b"`") +
                              usage("default"), 1, J, user="root"))
        self.check(cases)

    def test_as_normal_user(self):
        def rerun(arg, runs=True, name="kelpo"):
            return ([own_unit(), "1000 sudo -n true", f"1000 sudo {name} default {arg}"] +
                    ([own_unit("root")] if runs else []))

        setting = info("Setting bumblebee as default service")
        cases = [
            Case("cached", ["default", "bumblebee"], setting, 0, rerun("bumblebee"),
                 after={"default_conf": b"default = bumblebee"}),
            Case("password: notice, then the child's line", ["default", "bumblebee"],
                 NOTICE + setting, 0, rerun("bumblebee"), sudo="password",
                 after={"default_conf": b"default = bumblebee", "sudo": "cached"}),
            Case("as ./kelpo", ["default", "bumblebee"], setting, 0,
                 rerun("bumblebee", name="./kelpo"), argv0="./kelpo",
                 after={"default_conf": b"default = bumblebee"}),
            Case("through a name with spaces", ["default", "bumblebee"], setting, 0,
                 rerun("bumblebee", name="'./my kelpo'"), argv0="./my kelpo",
                 after={"default_conf": b"default = bumblebee"}),
            Case("invalid, through a name with spaces: the usage names it, no sudo",
                 ["default", "bogus"],
                 error("Invalid value `bogus`") + usage("default", "./my kelpo"), 1,
                 [own_unit()], argv0="./my kelpo"),
            Case("child stopped by a read-only /etc/default: failure, and why on stderr",
                 ["default", "optimus"],
                 info("Setting optimus as default service"), 1, rerun("optimus"),
                 machine={"etc_default": "ro", "default_conf": b"default = bumblebee"},
                 stderr=b"kelpo: cannot open /etc/default/kelpo: "
                        b"Read-only file system (os error 30)\n"),
        ]
        for mode in ("refused", "norights"):
            cases.append(Case(f"sudo {mode}: nothing from the child, sudo's own line",
                              ["default", "bumblebee"],
                              NOTICE + error(f"Cannot set the default service: "
                                             f"{lab.SUDO_SAYS[mode]}"), 1,
                              rerun("bumblebee", runs=False) + ["1000 sudo -n true"],
                              sudo=mode))
        # A word is checked before sudo, which would ask for a password:
        # nothing runs, nothing is created.
        for value in ["optimuss", *HOSTILE]:
            cases.append(Case(f"invalid {value!r}: no sudo, nothing run", ["default", value],
                              error(b"Invalid value `" + lab._b(value) + b"`") +
                              usage("default"), 1, [own_unit()], sudo="password",
                              machine={"default_conf": None}))
        # What the user can read says so already: nothing for root to write.
        cases += [
            Case("optimus over optimus: the line, no sudo, the file as it was",
                 ["default", "optimus"], info("Setting optimus as default service"), 0,
                 [own_unit()], sudo="password", conf_mode=0o644),
            Case("bumblebee over bumblebee, another layout: the same",
                 ["default", "bumblebee"], setting, 0, [own_unit()], sudo="password",
                 machine={"default_conf": b"# mine\n default=bumblebee \n"}),
            # Root's file that the user cannot read: root is asked.
            Case("optimus over optimus the user cannot read: written through sudo",
                 ["default", "optimus"], NOTICE + info("Setting optimus as default service"), 0,
                 rerun("optimus"), sudo="password",
                 machine={"default_conf_mode": 0o600},
                 after={"sudo": "cached"}),
        ]
        self.check(cases)


if __name__ == "__main__":
    lab.main()
