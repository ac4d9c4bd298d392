"""End-to-end table of the three checks made before the tool acts: the
display manager before `switch`, optimus-manager already in nvidia mode
before `nvidia` and `run`, and the tool's own unit on every invocation that
passes the root rule."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Case, error, info, privileged, systemctl, warning  # noqa: E402

setUpModule = lab.require_root

ESC = b"\x1b"
OWN = systemctl("user", "status", "kelpo")
PLAIN_GDM = error("Looks like you're using gdm, optimus-manager currently depends on gdm-prime "
                  "(tweaked version of gdm available on the AUR).")
WAYLAND = error("gdm is currently using Wayland, disable it in /etc/gdm/custom.conf "
                "(WaylandEnable=false)")
INVALID = (error("Invalid value `bogus`") + ESC + b"[1;37mUsage:" + ESC + b"[0m kelpo " + ESC +
           b"[32mswitch" + ESC + b"[0m " + ESC + b"[33m<nvidia|intel|hybrid|auto>" + ESC + b"[0m\n")
ALREADY = error("Already using nvidia with optimus!")
OWN_UNIT_WARNING = warning("Potential risk, kelpo service is not enabled!")


class DisplayManager(lab.Table):
    def test_gdm_package_and_wayland_lines(self):
        checked = [OWN, "1000 pacman -Qq gdm", systemctl("user", "status", "gdm")]

        def dm(name, output, status, package="gdm-prime", conf=None, journal=None,
               args=("switch", "bogus"), **machine):
            machine.setdefault("packages", {"gdm": package})
            if conf is not None:
                machine["custom_conf"] = conf
            return Case(name, list(args), output, status,
                        checked if journal is None else journal, machine=machine)

        self.check([
            dm("gdm-prime, Wayland off: passes on to the value", INVALID, 1),
            dm("plain gdm: refused before the value", PLAIN_GDM, 1, package="gdm"),
            dm("plain gdm and a commented Wayland line: both errors, in order, and no "
               "switch", PLAIN_GDM + WAYLAND, 1, package="gdm",
               conf="[daemon]\n#WaylandEnable=false\n", args=("switch", "nvidia")),
            dm("plain gdm and two Wayland lines", PLAIN_GDM + WAYLAND * 2, 1, package="gdm",
               conf="#WaylandEnable=false\nWaylandEnable=true\n", args=("switch", "intel")),
            dm("Wayland on", WAYLAND, 1, conf="[daemon]\nWaylandEnable=true\n",
               args=("switch", "auto")),
            dm("Wayland off with a trailing comment", WAYLAND, 1,
               conf="WaylandEnable=false # Xorg\n"),
            dm("the last line without a line end counts", WAYLAND, 1,
               conf="[daemon]\nWaylandEnable=true"),
            dm("indented and with CR LF: trimmed, passes", INVALID, 1,
               conf="[daemon]\r\n \t WaylandEnable=false \r\n"),
            dm("case matters: waylandenable=true and WaylandEnable=True pass", INVALID, 1,
               conf="waylandenable=true\nWaylandEnable=True\n"),
            dm("no custom.conf: no Wayland problem", INVALID, 1, conf=None,
               custom_conf=None),
            dm("plain gdm, no custom.conf", PLAIN_GDM, 1, package="gdm", custom_conf=None),
            dm("package name with white space around it: trimmed", INVALID, 1,
               package=" gdm-prime\t"),
            dm("gdm-prime-git is not gdm-prime", PLAIN_GDM, 1, package="gdm-prime-git"),
            dm("GDM-PRIME is not gdm-prime", PLAIN_GDM, 1, package="GDM-PRIME"),
            dm("gdm not installed: nothing else looked at", INVALID, 1,
               conf="WaylandEnable=true\n", packages={"gdm": None},
               journal=[OWN, "1000 pacman -Qq gdm"]),
            dm("plain gdm, unit not enabled: nothing printed", INVALID, 1, package="gdm",
               conf="WaylandEnable=true\n", units={"gdm": "active disabled"}),
            dm("plain gdm, unit not installed: nothing printed", INVALID, 1, package="gdm",
               units={"gdm": None}),
            dm("plain gdm, unit failed but enabled: checked", PLAIN_GDM, 1, package="gdm",
               units={"gdm": "failed enabled"}),
        ])


class AlreadyNvidia(lab.Table):
    def test_refusal_by_optimus_manager_state(self):
        status = systemctl("user", "status", "optimus-manager")
        query = "1000 optimus-manager --print-mode"
        tee = privileged("user", "/usr/bin/tee /proc/acpi/bbswitch")
        turn_on = info("Turning on the NVIDIA GPU")
        nvidia = {"optimus_mode": "nvidia"}
        cases = []
        for args in (["nvidia", "on"], ["nvidia", "off"], ["nvidia", "auto"],
                     ["run", "true"], ["run", "bash", "-c", "touch /tmp/ran"]):
            cases.append(Case(f"{' '.join(args)}: refused while in nvidia mode", args,
                              ALREADY, 1, [OWN, status, query], machine=nvidia))
        cases += [
            Case("failed unit counts as active: refused", ["nvidia", "on"], ALREADY, 1,
                 [OWN, status, query],
                 machine={**nvidia, "units": {"optimus-manager": "failed enabled"}}),
            Case("unit not installed counts as active: refused", ["run", "true"], ALREADY, 1,
                 [OWN, status, query],
                 machine={**nvidia, "units": {"optimus-manager": None}}),
            Case("inactive: no mode query, goes on", ["nvidia", "on"], turn_on, 0,
                 [OWN, status] + tee,
                 machine={**nvidia, "units": {"optimus-manager": "inactive enabled"}},
                 after={"bbswitch": "0000:01:00.0 ON\n"}),
            Case("hybrid mode: goes on", ["nvidia", "on"], turn_on, 0, [OWN, status, query] + tee,
                 machine={"optimus_mode": "hybrid"}, after={"bbswitch": "0000:01:00.0 ON\n"}),
            Case("client missing: reads intel, goes on", ["nvidia", "on"], turn_on, 0,
                 [OWN, status] + tee, machine={**nvidia, "missing": ["optimus-manager"]},
                 after={"bbswitch": "0000:01:00.0 ON\n"}),
            Case("current client in nvidia mode: refused", ["run", "true"], ALREADY, 1,
                 [OWN, status, query], machine={"optimus_client": "current", **nvidia}),
            Case("current client, a switch to nvidia pending: goes on", ["nvidia", "on"],
                 turn_on, 0, [OWN, status, query] + tee,
                 machine={"optimus_client": "current", "optimus_mode": "integrated",
                          "optimus_pending": "nvidia"},
                 after={"bbswitch": "0000:01:00.0 ON\n"}),
        ]
        self.check(cases)


class OwnUnit(lab.Table):
    def test_warning_first_on_every_invocation_past_the_root_rule(self):
        # Each command runs on the default machine (own unit enabled) and with
        # the unit in other states; a state that is not enabled must add the
        # warning in front and change nothing else.
        commands = [
            ("user", []), ("user", ["status"]), ("user", ["help", "x"]), ("user", ["bogus"]),
            ("user", ["nvidia"]), ("user", ["nvidia", "on"]), ("user", ["run"]),
            ("user", ["run", "true"]), ("user", ["switch"]), ("user", ["switch", "bogus"]),
            ("user", ["startup", "intel"]), ("user", ["default"]),
            ("user", ["use", "bumblebee"]), ("user", ["stop", "optimus"]),
            ("user", ["inspector"]), ("root", ["inspector"]), ("root", ["default", "optimus"]),
            # The normal user's default re-runs the tool, whose own warning
            # comes back in the captured output.
            ("user", ["default", "bumblebee"]),
        ]
        states = {"inactive disabled": 1, None: 1, "failed enabled": 0}
        calls = []
        for user, args in commands:
            calls.append(dict(args=args, user=user, sudo="cached"))
            for state in states:
                calls.append(dict(args=args, user=user, sudo="cached",
                                  machine={"units": {"kelpo": state}}))
        results = lab.run_many(calls)
        step = 1 + len(states)
        for i, (user, args) in enumerate(commands):
            base = results[i * step]
            with self.subTest(user=user, args=args):
                self.assertEqual(base.journal[0], systemctl(user, "status", "kelpo"))
                self.assertFalse(base.stdout.startswith(OWN_UNIT_WARNING))
            for state, r in zip(states, results[i * step + 1:(i + 1) * step]):
                with self.subTest(user=user, args=args, kelpo=state):
                    twice = 2 if args == ["default", "bumblebee"] and user == "user" else 1
                    self.assertEqual(r.stdout,
                                     OWN_UNIT_WARNING * (states[state] * twice) + base.stdout)
                    self.assertEqual(r.stderr, base.stderr)
                    self.assertEqual(r.status, base.status)
                    self.assertEqual(r.journal, base.journal)
                    self.assertEqual(r.after, lab.changed(base.after, units={"kelpo": state}))

    def test_no_warning_when_the_root_rule_refuses(self):
        disabled = {"units": {"kelpo": "inactive disabled"}}
        only = error("Only `inspector`, `default`, `bar`, `watch` and `doctor` commands can be run as root!")
        self.check([
            Case("bare, as root", [], error("Don't run this script as root!"), 1, [],
                 user="root", machine=disabled),
            Case("status, as root", ["status"], only, 1, [], user="root", machine=disabled),
            Case("nvidia on, as root", ["nvidia", "on"], only, 1, [], user="root",
                 machine=disabled),
            Case("run, as root", ["run", "true"], only, 1, [], user="root", machine=disabled),
        ])


if __name__ == "__main__":
    lab.main()
