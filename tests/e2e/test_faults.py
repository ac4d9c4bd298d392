"""End-to-end cross table: every command that changes the machine, under
every way one of its outside steps can fail. For each cell the command either
ends with exit status 0 and the machine in the state it was asked for, or it
says what failed (an `Error:` line naming it, or the diagnostic of the root
instance on stderr) and ends with a status other than 0. Either way no state
changes that the command did not ask for, except what the failed step itself
left (a unit the error names). A cell that ends with 0 and the change not
made is the fault this table is for."""

import os
import re
import sys
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402

setUpModule = lab.require_root

OPTIMUS = "optimus-manager"
BUMBLEBEE = "bumblebeed"
OM_RUNNING = {OPTIMUS: "active enabled", BUMBLEBEE: "inactive disabled"}
BB_RUNNING = {OPTIMUS: "inactive enabled", BUMBLEBEE: "active disabled"}
# Both running, as after a manual start of bumblebeed: a switch has
# bumblebeed to stop and finds optimus-manager running.
BOTH_RUNNING = {OPTIMUS: "active enabled", BUMBLEBEE: "active disabled"}
ON, OFF = lab.BBSWITCH_ON, lab.BBSWITCH_OFF


@dataclass
class Command:
    """A command, the outside steps it takes (see Fault.step), the machine it
    starts from, and the changes it asks for."""
    name: str
    args: list
    steps: set
    machine: dict = field(default_factory=dict)
    intended: dict = field(default_factory=dict)
    user: str = "user"


COMMANDS = [
    Command("switch nvidia", ["switch", "nvidia"], {OPTIMUS, BUMBLEBEE, "client"},
            {"units": BB_RUNNING},
            {"units": OM_RUNNING, "optimus_mode": "nvidia"}),
    Command("switch intel", ["switch", "intel"], {OPTIMUS, BUMBLEBEE, "client"},
            {"optimus_mode": "nvidia", "units": BOTH_RUNNING},
            {"units": OM_RUNNING, "optimus_mode": "intel"}),
    # Its unit steps have nothing to do: they ask systemctl status alone, so
    # a fault of sudo or of a start or stop must not keep it from switching.
    Command("switch auto", ["switch", "auto"], {OPTIMUS, BUMBLEBEE, "client"},
            {}, {"optimus_mode": "nvidia"}),
    Command("startup nvidia", ["startup", "nvidia"], {OPTIMUS, "client"},
            {"units": BB_RUNNING},
            {"optimus_startup": "nvidia"}),
    # A failed unit is started, and left running.
    Command("startup intel", ["startup", "intel"], {OPTIMUS, "client"},
            {"optimus_startup": "nvidia", "units": {OPTIMUS: "failed enabled"}},
            {"optimus_startup": "intel", "units": {OPTIMUS: "active enabled"}}),
    Command("nvidia on", ["nvidia", "on"], {OPTIMUS, "client", "gpu"},
            {}, {"bbswitch": ON}),
    Command("nvidia off", ["nvidia", "off"], {OPTIMUS, "client", "gpu"},
            {"bbswitch": ON, "modules": lab.NVIDIA_MODULES},
            {"bbswitch": OFF, "modules": []}),
    Command("nvidia auto", ["nvidia", "auto"], {OPTIMUS, "client", "gpu"},
            {"bbswitch": ON}, {"bbswitch": OFF}),
    # The units come back as they were.
    Command("run", ["run", "true"], {OPTIMUS, BUMBLEBEE, "client", "gpu", "primusrun"},
            {}, {}),
    Command("use optimus", ["use", "optimus"], {OPTIMUS, BUMBLEBEE},
            {"units": BB_RUNNING}, {"units": OM_RUNNING}),
    Command("use bumblebee", ["use", "bumblebee"], {OPTIMUS, BUMBLEBEE},
            {}, {"units": BB_RUNNING}),
    Command("stop optimus", ["stop", "optimus"], {OPTIMUS},
            {},
            {"units": {OPTIMUS: "inactive enabled"}}),
    Command("stop bumblebee", ["stop", "bumblebee"], {BUMBLEBEE},
            {"units": BB_RUNNING},
            {"units": {BUMBLEBEE: "inactive disabled"}}),
    Command("default bumblebee", ["default", "bumblebee"], {"conf"},
            {},
            {"default_conf": b"default = bumblebee"}),
    Command("default bumblebee as root", ["default", "bumblebee"], {"conf"},
            {},
            {"default_conf": b"default = bumblebee"}, user="root"),
    Command("inspector", ["inspector"], {OPTIMUS, BUMBLEBEE, "conf"},
            {"default_conf": b"default = bumblebee"},
            {"units": {OPTIMUS: "active disabled", BUMBLEBEE: "inactive enabled"}}),
    Command("inspector as root", ["inspector"], {OPTIMUS, BUMBLEBEE, "conf"},
            {"default_conf": b"default = bumblebee"},
            {"units": {OPTIMUS: "active disabled", BUMBLEBEE: "inactive enabled"}},
            user="root"),
    # A missing setting is created first.
    Command("inspector, no setting", ["inspector"], {OPTIMUS, BUMBLEBEE, "conf"},
            {"default_conf": None, "units": {BUMBLEBEE: "inactive enabled"}},
            {"default_conf": b"default = optimus",
             "units": {BUMBLEBEE: "inactive disabled"}}),
    Command("status, no setting", ["status"], {"conf"},
            {"default_conf": None},
            {"default_conf": b"default = optimus"}),
]


@dataclass
class Fault:
    """A fault of an outside step, and words of which an error must hold
    one to name it. `step`: the unit, "client" (optimus-manager's), "gpu"
    (bbswitch, rmmod, tee), "primusrun", "conf" (/etc/default/kelpo), or
    None for sudo, which every command of the normal user asks."""
    name: str
    step: str
    machine: dict
    names: tuple


def unit_faults():
    faults = []
    for unit in (OPTIMUS, BUMBLEBEE):
        faults.append(Fault(f"{unit} not installed", unit, {"units": {unit: None}}, (unit,)))
        for verb in ("start", "stop", "enable", "disable", "status"):
            faults.append(Fault(f"{unit}: {verb} fails", unit, {"unit_faults": {unit: verb}},
                                (unit,)))
    return faults


FAULTS = [
    Fault("sudo refuses the password", None, {"sudo": "refused"},
          ("sudo: 3 incorrect password attempts",)),
    Fault("sudo: user not allowed", None, {"sudo": "norights"}, ("sudoers",)),
    Fault("sudo missing", None, {"missing": ["sudo"]}, ("sudo: command not found",)),
    *unit_faults(),
    Fault("client missing", "client", {"missing": ["optimus-manager"]}, ("optimus-manager",)),
    Fault("client refuses", "client",
          {"optimus_client": "current",
           "optimus_refuse": "Unable to switch: Other users are logged in"},
          ("optimus-manager", "startup mode")),
    Fault("bbswitch missing", "gpu", {"bbswitch": None}, ("bbswitch",)),
    Fault("bbswitch refuses: a program holds the driver", "gpu",
          {"modules_in_use": ["nvidia"]}, ("NVIDIA GPU is still",)),
    Fault("rmmod missing", "gpu", {"missing": ["rmmod"]}, ("NVIDIA GPU is still",)),
    Fault("tee missing", "gpu", {"missing": ["tee"]}, ("NVIDIA GPU is still", "tee")),
    Fault("primusrun missing", "primusrun", {"missing": ["primusrun"]}, ("primusrun",)),
    Fault("/etc/default read-only", "conf", {"etc_default": "ro"}, ("/etc/default/kelpo",)),
    Fault("/etc/default missing", "conf", {"etc_default": "missing"},
          ("/etc/default/kelpo",)),
]

ERROR_LINE = re.compile(rb"^\x1b\[1;31mError:\x1b\[0m (.*)$", re.M)


def merged(base, changes):
    return lab.changed(base, **changes)


def units_named(errors):
    return {unit for unit in (OPTIMUS, BUMBLEBEE) if any(unit in e for e in errors)}


class Faults(lab.Table):
    def test_every_command_under_every_fault(self):
        cells = []
        for command in COMMANDS:
            for fault in FAULTS:
                # sudo is asked only by the normal user.
                if fault.step is None and command.user == "root":
                    continue
                if fault.step is not None and fault.step not in command.steps:
                    continue
                machine = dict(command.machine)
                for key, value in fault.machine.items():
                    if isinstance(value, dict) and isinstance(machine.get(key), dict):
                        machine[key] = {**machine[key], **value}
                    else:
                        machine[key] = value
                cells.append((command, fault, machine))
        results = lab.run_many([dict(args=command.args, machine=machine, user=command.user,
                                     sudo=machine.get("sudo", "cached"))
                                for command, fault, machine in cells])
        for (command, fault, machine), r in zip(cells, results):
            with self.subTest(f"{command.name} / {fault.name}"):
                self.check_cell(command, fault, r)

    def check_cell(self, command, fault, r):
        wanted = dict(command.intended)
        # A unit the fault took away is not asked back.
        if "units" in wanted:
            wanted["units"] = {unit: state for unit, state in wanted["units"].items()
                               if unit in r.before["units"]}
        intended = merged(r.before, wanted)
        # sudo's cache, and the state today's optimus-manager gives itself
        # when its daemon starts inside a running session, are no state a
        # command is for.
        own = ("sudo", "optimus_fault")
        after = {key: value for key, value in r.after.items() if key not in own}
        intended = {key: value for key, value in intended.items() if key not in own}
        errors = [line.decode(errors="replace") for line in ERROR_LINE.findall(r.stdout)]
        # The root instance of a user's `default` stops with its diagnostic.
        errors += [line for line in r.stderr.decode(errors="replace").splitlines()
                   if line.startswith("kelpo: ")]
        if r.status == 0:
            self.assertEqual(after, intended, "exit 0 and the change not made:\n" +
                             r.stdout.decode(errors="replace"))
        else:
            self.assertTrue(errors, f"exit {r.status} with no error said:\n" +
                            r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace"))
            self.assertTrue(any(word in e for e in errors for word in fault.names),
                            f"no error names the fault ({fault.names}): {errors}")
        # Nothing else changed, but what the failed step left behind.
        named = units_named(errors)
        for key, value in after.items():
            if key == "units":
                for unit, state in value.items():
                    if state not in (r.before["units"].get(unit), intended["units"].get(unit)):
                        self.assertIn(unit, named, f"{unit} changed to {state!r} unasked")
            elif key == "modules":
                # Unloading stops part way when a module is held.
                self.assertTrue(set(value) <= set(r.before["modules"]), value)
            elif value not in (r.before.get(key), intended.get(key)):
                self.fail(f"{key} changed to {value!r} unasked")


if __name__ == "__main__":
    lab.main()
