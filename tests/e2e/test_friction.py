"""End-to-end tables of kelpo on the three laptops (Bumblebee with bbswitch;
today's without either service; today's with optimus-manager-git): what the
boot unit's `inspector` does, when the own-unit warning shows, the default
line, `default` of a service that is not installed, which steps ask sudo's
password (none where nothing would change, none where a service is missing),
the next-login message of a switch, and what `run` says when its program
cannot start or is killed."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Case, error, info, privileged, systemctl, warning  # noqa: E402
from test_status import MISSING, NOT_INSTALLED, UNKNOWN, recreated, report  # noqa: E402

setUpModule = lab.require_root

BUMBLEBEE = {}
TODAY, TODAY_OPTIMUS = lab.TODAY, lab.TODAY_OPTIMUS
LAPTOPS = {"Bumblebee": BUMBLEBEE, "today": TODAY, "today with optimus-manager": TODAY_OPTIMUS}
OWN = systemctl("user", "status", "kelpo")
ROOT_OWN = systemctl("root", "status", "kelpo")
OWN_WARNING = warning("Potential risk, kelpo service is not enabled!")
NOTICE = lab.PRIVILEGE_NOTICE
NOTHING_TO_ENABLE = info("Neither optimus-manager nor bumblebeed is installed: "
                         "no service to enable")
KELPO_DISABLED = {"units": {"kelpo": "inactive disabled"}}
BLACK = info("If your screen keeps black, switch across ttys")
STARTING = info("Starting program")
FINISHED = info("Finished program")
CLIENT_STATUS = [systemctl("user", "status", "bumblebeed"),
                 systemctl("user", "status", "optimus-manager")]


def status_of(user, *units):
    return [systemctl(user, "status", unit) for unit in units]


def switched(mode, pending=None):
    """A switch's output on a machine whose steps all change nothing: with
    today's client, which switches at the next login (`pending`, the mode it
    then switches to), or with the legacy one (None), which switches the
    session at once and so gives the black-screen hint."""
    if pending is None:
        return BLACK + info(f"Switching to {mode}")
    return (info(f"Switching to {mode}") +
            info(f"optimus-manager switches to {pending} at the next login"))


class BootUnit(lab.Table):
    """kelpo.service runs `inspector` as root at every boot; the warning
    about that unit shows only where it has a service to look after."""

    def test_inspector_as_root_on_each_laptop(self):
        conf = {"default_conf": b"default = bumblebee"}
        self.check([
            Case("Bumblebee: warns, finds both as stored", ["inspector"], OWN_WARNING, 0,
                 [ROOT_OWN] + status_of("root", "bumblebeed", "optimus-manager"), user="root",
                 machine=lab.changed(BUMBLEBEE, **KELPO_DISABLED)),
            Case("today: nothing to enable, no warning", ["inspector"], NOTHING_TO_ENABLE, 0,
                 [ROOT_OWN], user="root", machine=lab.changed(TODAY, **KELPO_DISABLED)),
            # Nothing is created for services that are not there.
            Case("today without a setting: none created", ["inspector"], NOTHING_TO_ENABLE, 0,
                 [ROOT_OWN], user="root",
                 machine=lab.changed(TODAY, default_conf=None, **KELPO_DISABLED)),
            Case("today with optimus-manager: warns, optimus already enabled", ["inspector"],
                 OWN_WARNING, 0, [ROOT_OWN] + status_of("root", "bumblebeed", "optimus-manager"),
                 user="root", machine=lab.changed(TODAY_OPTIMUS, **KELPO_DISABLED)),
            # optimus-manager stays enabled: disabling it would leave no
            # service at boot.
            Case("today with optimus-manager, bumblebee stored: the failure", ["inspector"],
                 error("Cannot enable bumblebeed: it is not installed"), 1, [ROOT_OWN],
                 user="root", machine=lab.changed(TODAY_OPTIMUS, **conf)),
            Case("Bumblebee, bumblebeed removed, bumblebee stored: the failure", ["inspector"],
                 error("Cannot enable bumblebeed: it is not installed"), 1, [ROOT_OWN],
                 user="root", machine={"units": {"bumblebeed": None}, **conf}),
        ])

    def test_own_unit_warning_on_each_laptop(self):
        rows = [(name, laptop, user) for name, laptop in LAPTOPS.items()
                for user in ("user", "root")]
        results = lab.run_many([
            dict(args=["default", "optimus"] if user == "root" else ["status"], user=user,
                 machine=lab.changed(laptop, **KELPO_DISABLED)) for _, laptop, user in rows])
        for (name, laptop, user), r in zip(rows, results):
            with self.subTest(name, user=user):
                # The query of kelpo's unit stays; only the warning depends.
                self.assertEqual(r.journal[0], systemctl(user, "status", "kelpo"))
                self.assertEqual(r.stdout.startswith(OWN_WARNING), laptop is not TODAY, r.stdout)


class DefaultLine(lab.Table):
    def test_line_four_by_setting_and_units(self):
        today_status = [OWN] + status_of("user", "optimus-manager", "bumblebeed")
        optimus_status = ([OWN] + status_of("user", "optimus-manager", "optimus-manager",
                                            "bumblebeed") +
                          ["1000 optimus-manager --print-mode", "1000 optimus-manager --print-startup"])

        def today(default):
            return report(om=NOT_INSTALLED, bb=NOT_INSTALLED, default=default, mode=UNKNOWN,
                          startup=UNKNOWN)

        def with_optimus(default):
            return report(bb=NOT_INSTALLED, default=default, mode=b"hybrid", startup=b"hybrid")

        self.check([
            # No setting and no service: nothing created, no password asked.
            Case("today, no setting: none", ["status"], today(b"none"), 0, today_status,
                 sudo="password", machine=lab.changed(TODAY, default_conf=None)),
            Case("today, optimus stored", ["status"], today(b"optimus (not installed)"), 0,
                 today_status, machine=TODAY),
            Case("today, bumblebee stored", ["status"], today(b"bumblebee (not installed)"), 0,
                 today_status, machine=lab.changed(TODAY, default_conf=b"default = bumblebee")),
            Case("with optimus-manager, optimus stored", ["status"], with_optimus(b"optimus"), 0,
                 optimus_status, machine=TODAY_OPTIMUS),
            Case("with optimus-manager, bumblebee stored", ["status"],
                 with_optimus(b"bumblebee (not installed)"), 0, optimus_status,
                 machine=lab.changed(TODAY_OPTIMUS, default_conf=b"default = bumblebee")),
            # A service installed: a missing setting is created as it always was.
            Case("with optimus-manager, no setting: created", ["status"],
                 MISSING + with_optimus(b"optimus"), 0,
                 recreated() + optimus_status[1:],
                 machine=lab.changed(TODAY_OPTIMUS, default_conf=None),
                 after={"default_conf": b"default = optimus"}),
            Case("Bumblebee, bumblebee stored: installed", ["status"],
                 report(default=b"bumblebee"), 0,
                 [OWN] + status_of("user", "optimus-manager", "optimus-manager", "bumblebeed",
                                   "bumblebeed") +
                 ["1000 optimus-manager --print-mode", "1000 optimus-manager --print-startup"],
                 machine={"default_conf": b"default = bumblebee"}),
            Case("Bumblebee, optimus-manager removed, optimus stored", ["status"],
                 report(om=NOT_INSTALLED, default=b"optimus (not installed)"), 0,
                 [OWN] + status_of("user", "optimus-manager", "bumblebeed", "bumblebeed") +
                 ["1000 optimus-manager --print-mode", "1000 optimus-manager --print-startup"],
                 machine={"units": {"optimus-manager": None}}),
        ])

    def test_default_of_a_service_not_installed(self):
        def stored(value, unit):
            return (info(f"Setting {value} as default service") +
                    warning(f"{unit} is not installed: {value} becomes the default service "
                            "once it is"))

        self.check([
            Case("today with optimus-manager, bumblebee as the user", ["default", "bumblebee"],
                 stored("bumblebee", "bumblebeed"), 0,
                 [OWN, "1000 sudo -n true", "1000 sudo kelpo default bumblebee", ROOT_OWN],
                 machine=TODAY_OPTIMUS, after={"default_conf": b"default = bumblebee"}),
            Case("today, optimus as root", ["default", "optimus"],
                 stored("optimus", "optimus-manager"), 0, [ROOT_OWN], user="root",
                 machine=lab.changed(TODAY, default_conf=b"default = bumblebee"),
                 after={"default_conf": b"default = optimus"}),
            Case("Bumblebee, bumblebee as root: installed, no warning", ["default", "bumblebee"],
                 info("Setting bumblebee as default service"), 0, [ROOT_OWN], user="root",
                 after={"default_conf": b"default = bumblebee"}),
        ])


class NoPasswordForNothing(lab.Table):
    """With sudo asking for a password, the journal shows which steps ran
    through sudo: none where nothing would change."""

    def test_unit_steps(self):
        check = lab.DISPLAY_MANAGER_CHECK
        query = ["1000 optimus-manager --print-mode"]
        switch = [OWN] + check + query + CLIENT_STATUS
        self.check([
            Case("today with optimus-manager: switch nvidia", ["switch", "nvidia"],
                 switched("nvidia", "nvidia"), 0,
                 switch + ["1000 optimus-manager --switch nvidia --no-confirm",
                           "1000 optimus-manager --print-mode"],
                 sudo="password", machine=TODAY_OPTIMUS, after={"optimus_pending": "nvidia"}),
            # The client asked first: in hybrid already, nothing to switch.
            Case("today with optimus-manager: switch hybrid in hybrid", ["switch", "hybrid"],
                 info("optimus-manager is already in hybrid mode"), 0, [OWN] + check + query,
                 sudo="password", machine=TODAY_OPTIMUS),
            Case("Bumblebee: use optimus, already in use", ["use", "optimus"], b"", 0,
                 [OWN] + status_of("user", "bumblebeed", "optimus-manager"), sudo="password"),
            Case("Bumblebee: stop bumblebee, already stopped", ["stop", "bumblebee"], b"", 0,
                 [OWN] + status_of("user", "bumblebeed"), sudo="password"),
            Case("today: stop optimus, not installed", ["stop", "optimus"], b"", 0,
                 [OWN] + status_of("user", "optimus-manager"), sudo="password", machine=TODAY),
            # The steps that change something still ask, once.
            Case("Bumblebee: use bumblebee asks once", ["use", "bumblebee"], NOTICE, 0,
                 [OWN, systemctl("user", "status", "optimus-manager")] +
                 privileged("user", "/usr/bin/systemctl stop optimus-manager") +
                 [systemctl("user", "status", "bumblebeed")] +
                 privileged("user", "/usr/bin/systemctl start bumblebeed"),
                 sudo="password",
                 after={"sudo": "cached", "units": {"optimus-manager": "inactive enabled",
                                                    "bumblebeed": "active disabled"}}),
        ])

    def test_nothing_but_the_error_where_the_service_is_missing(self):
        # A step that can only fail is not taken, nor any before it.
        check = lab.DISPLAY_MANAGER_CHECK
        no_optimus = error("optimus-manager is not installed: it comes with the package "
                           "optimus-manager")
        no_bumblebee = error("bumblebeed is not installed: it comes with the package bumblebee")
        self.check([
            Case("today: switch nvidia", ["switch", "nvidia"], no_optimus, 1, [OWN] + check,
                 sudo="password", machine=TODAY),
            Case("today: switch auto", ["switch", "auto"], no_optimus, 1, [OWN] + check,
                 sudo="password", machine=TODAY),
            Case("today: startup intel", ["startup", "intel"], no_optimus, 1, [OWN],
                 sudo="password", machine=TODAY),
            Case("today: use optimus", ["use", "optimus"], no_optimus, 1, [OWN],
                 sudo="password", machine=TODAY),
            Case("today with optimus-manager: use bumblebee, optimus-manager left running",
                 ["use", "bumblebee"], no_bumblebee, 1, [OWN], sudo="password",
                 machine=TODAY_OPTIMUS),
        ])

    def test_gpu_power_already_as_asked(self):
        # bbswitch reads OFF only with the driver out: nothing to unload or write.
        before = [OWN, *lab.ALREADY_NVIDIA_CHECK]
        self.check([
            Case("Bumblebee: nvidia off, bbswitch OFF", ["nvidia", "off"],
                 info("Turning off the NVIDIA GPU"), 0, before, sudo="password"),
            Case("Bumblebee: nvidia on, bbswitch ON", ["nvidia", "on"],
                 info("Turning on the NVIDIA GPU"), 0, before, sudo="password",
                 machine={"bbswitch": lab.BBSWITCH_ON, "modules": lab.NVIDIA_MODULES}),
        ])

    def test_a_sudo_that_expires_between_two_steps(self):
        # The start of bumblebeed is refused: run stops there instead of
        # asking again for each step that would put the machine back.
        start = "/usr/bin/systemctl start bumblebeed"
        self.check([
            Case("run: refused at the start of bumblebeed", ["run", "glxgears"],
                 NOTICE + error("Cannot start bumblebeed: " + lab.SUDO_SAYS["refused"]), 1,
                 [OWN] + lab.ALREADY_NVIDIA_CHECK +
                 status_of("user", "bumblebeed", "optimus-manager") +
                 privileged("user", "/usr/bin/systemctl stop optimus-manager") +
                 [systemctl("user", "status", "bumblebeed")] + lab.refused(start),
                 sudo="expires 1",
                 after={"sudo": "refused", "units": {"optimus-manager": "inactive enabled"}}),
        ])


class NextLogin(lab.Table):
    def test_switch_waiting_for_the_next_login(self):
        check = lab.DISPLAY_MANAGER_CHECK
        switch = [OWN] + check + ["1000 optimus-manager --print-mode"] + CLIENT_STATUS
        pending = lab.changed(TODAY_OPTIMUS, optimus_pending="nvidia")
        self.check([
            Case("switch intel", ["switch", "intel"], switched("intel", "intel"), 0,
                 switch + ["1000 optimus-manager --switch intel --no-confirm",
                           "1000 optimus-manager --print-mode"],
                 machine=TODAY_OPTIMUS, after={"optimus_pending": "integrated"}),
            # auto turns from the mode the next login brings.
            Case("switch auto, nvidia pending: intel", ["switch", "auto"],
                 switched("intel", "intel"), 0,
                 [OWN] + check + ["1000 optimus-manager --print-mode"] + CLIENT_STATUS +
                 ["1000 optimus-manager --switch intel --no-confirm",
                  "1000 optimus-manager --print-mode"],
                 machine=pending, after={"optimus_pending": "integrated"}),
            Case("switch auto, nothing pending: nvidia", ["switch", "auto"],
                 switched("nvidia", "nvidia"), 0,
                 [OWN] + check + ["1000 optimus-manager --print-mode"] + CLIENT_STATUS +
                 ["1000 optimus-manager --switch nvidia --no-confirm",
                  "1000 optimus-manager --print-mode"],
                 machine=TODAY_OPTIMUS, after={"optimus_pending": "nvidia"}),
            # The client of 2020 switches at once: no such message.
            Case("Bumblebee's legacy client: no message", ["switch", "nvidia"],
                 switched("nvidia"), 0,
                 switch +
                 ["1000 optimus-manager --switch nvidia --no-confirm",
                  "1000 optimus-manager --print-mode"],
                 after={"optimus_mode": "nvidia"}),
        ])


class RunSaysWhy(lab.Table):
    def test_program_not_started_or_killed(self):
        before = [OWN, systemctl("user", "status", "optimus-manager")]
        self.check([
            Case("no such program", ["run", "nosuchprogram", "-x"],
                 STARTING + error("Failed to start the command!") +
                 info("nosuchprogram: No such file or directory"), 127, before, machine=TODAY),
            Case("killed by SIGINT", ["run", "bash", "-c", "kill -INT $$"],
                 STARTING + error("Program was terminated by signal SIGINT!") + FINISHED, 130,
                 before, machine=TODAY),
            Case("killed by SIGTERM", ["run", "bash", "-c", "kill -TERM $$"],
                 STARTING + error("Program was terminated by signal SIGTERM!") + FINISHED, 143,
                 before, machine=TODAY),
        ])


if __name__ == "__main__":
    lab.main()
