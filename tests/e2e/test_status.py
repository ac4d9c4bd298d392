"""End-to-end table of the status report: the six lines byte for byte, the
colours of the service states, the values as each back end gives them, and a
missing setting announced and created before the report."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Case, error, info, systemctl, warning  # noqa: E402

setUpModule = lab.require_root

ESC = b"\x1b"
RESET = ESC + b"[0m"
NOTICE = lab.PRIVILEGE_NOTICE
OWN = systemctl("user", "status", "kelpo")
QUERIES = [systemctl("user", "status", "optimus-manager"),
           systemctl("user", "status", "optimus-manager"),
           systemctl("user", "status", "bumblebeed"), systemctl("user", "status", "bumblebeed"),
           "1000 optimus-manager --print-mode", "1000 optimus-manager --print-startup"]
MISSING = (warning("Not found /etc/default/kelpo or default is not present on it") +
           info("Creating default config"))


def line(label, value):
    return ESC + b"[1;37m" + label.ljust(16).encode() + b" :" + RESET + b" " + value + b"\n"


NOT_INSTALLED = ESC + b"[31mnot installed" + RESET
UNKNOWN = b"unknown"


def service(active, enabled=None):
    """A unit's state as the report writes it; `active` may be the whole
    text already (NOT_INSTALLED, UNKNOWN)."""
    if isinstance(active, bytes):
        return active
    first = ESC + b"[32mactive  " if active else ESC + b"[31minactive"
    second = ESC + b"[1;33m(enabled) " if enabled else ESC + b"[33m(disabled)"
    return first + RESET + b" " + second + RESET


def report(om=(True, True), bb=(False, False), gpu=b"off", default=b"optimus", mode=b"intel",
           startup=b"intel"):
    def unit(state):
        return service(state) if isinstance(state, bytes) else service(*state)

    return (line("Optimus", unit(om)) + line("Bumblebee", unit(bb)) +
            line("NVIDIA GPU", gpu) + line("Default service", default) +
            line("Optimus mode", mode) + line("Optimus startup", startup))


def recreated(runs=True, name="kelpo"):
    """The journal of a missing setting: the sudo for "true", then the tool's
    own re-run, which runs itself again through sudo as root."""
    return ([OWN, "1000 sudo -n true", "1000 sudo true", OWN, "1000 sudo -n true",
             f"1000 sudo {name} default optimus"] +
            ([systemctl("root", "status", "kelpo")] if runs else []))


class Report(lab.Table):
    def test_the_six_lines(self):
        J = [OWN] + QUERIES
        self.check([
            Case("bare invocation on the default machine", [], report(), 0, J),
            Case("status: the same report", ["status"], report(), 0, J),
            Case("active and disabled, inactive and enabled", ["status"],
                 report(om=(True, False), bb=(False, True)), 0, J,
                 machine={"units": {"optimus-manager": "active disabled",
                                    "bumblebeed": "inactive enabled"}}),
            Case("inactive and enabled, active and enabled; GPU on; nvidia modes",
                 ["status"],
                 report(om=(False, True), bb=(True, True), gpu=b"on", mode=b"nvidia",
                        startup=b"nvidia"), 0, J,
                 machine={"units": {"optimus-manager": "inactive enabled",
                                    "bumblebeed": "active enabled"},
                          "bbswitch": "0000:01:00.0 ON\n", "optimus_mode": "nvidia",
                          "optimus_startup": "nvidia"}),
            Case("failed unit reads active; a unit systemd does not know: not installed",
                 ["status"], report(om=(True, True), bb=NOT_INSTALLED), 0, J[:4] + J[5:],
                 machine={"units": {"optimus-manager": "failed enabled", "bumblebeed": None}}),
            Case("no bbswitch: unknown", ["status"], report(gpu=b"unknown"), 0, J,
                 machine={"bbswitch": None}),
            Case("odd bbswitch: unknown", ["status"], report(gpu=b"unknown"), 0, J,
                 machine={"bbswitch": "0000:01:00.0 ON\n0000:02:00.0 ON\n"}),
            Case("optimus-manager's client missing: its modes unknown", ["status"],
                 report(mode=UNKNOWN, startup=UNKNOWN), 0, J[:5],
                 machine={"missing": ["optimus-manager"], "optimus_mode": "nvidia",
                          "optimus_startup": "nvidia"}),
            Case("hybrid mode reads hybrid", ["status"], report(mode=b"hybrid", startup=b"nvidia"),
                 0, J, machine={"optimus_mode": "hybrid", "optimus_startup": "nvidia"}),
        ])

    def test_the_modes_of_the_current_client(self):
        # optimus-manager-git of 2026: "Current mode: integrated", state lines
        # beside the mode line, and a kernel parameter over the startup mode.
        J = [OWN] + QUERIES

        def current(name, expected, **machine):
            return Case(f"current client: {name}", ["status"], expected, 0, J,
                        machine={"optimus_client": "current", "optimus_mode": "integrated",
                                 "optimus_startup": "integrated", **machine})

        self.check([
            current("integrated reads intel", report()),
            current("nvidia and startup nvidia", report(mode=b"nvidia", startup=b"nvidia"),
                    optimus_mode="nvidia", optimus_startup="nvidia"),
            current("a switch to nvidia pending for the next login: said after intel",
                    report(mode=b"intel (nvidia at next login)"), optimus_pending="nvidia"),
            current("a switch away from nvidia pending: integrated written as intel",
                    report(mode=b"nvidia (intel at next login)"),
                    optimus_mode="nvidia", optimus_pending="integrated"),
            current("daemon stopped: No state file, the mode unknown, the package default",
                    report(om=(False, True), mode=UNKNOWN, startup=b"nvidia"),
                    optimus_mode="nvidia", optimus_startup="integrated",
                    units={"optimus-manager": "inactive enabled"}),
            current("kernel parameter nvidia over startup integrated", report(startup=b"nvidia"),
                    optimus_kernel="nvidia"),
            current("kernel parameter integrated over startup nvidia", report(),
                    optimus_startup="nvidia", optimus_kernel="integrated"),
            current("hybrid, and a startup mode shown as it stands",
                    report(mode=b"hybrid", startup=b"auto_nvdisplay"), optimus_mode="hybrid",
                    optimus_startup="auto_nvdisplay"),
            # A failed client's answer without a mode line tells nothing, even
            # where its error names a card.
            current("GPU setup failed, naming nvidia: unknown",
                    report(mode=UNKNOWN),
                    optimus_fault='GPU setup failed: Wrong active card: "integrated" vs "nvidia"\n'
                                  "Log at: /var/log/optimus-manager/switch/switch-4.log"),
            current("failed to start: unknown", report(mode=UNKNOWN),
                    optimus_fault="Failed to start: optimus-manager.service\n"
                                  "Log at /var/log/optimus-manager/daemon/daemon-1.log"),
            current("post-start hook did not run: unknown", report(mode=UNKNOWN),
                    optimus_fault="GPU setup failed: Xorg post-start hook did not run\n"
                                  "Log at: /var/log/optimus-manager/switch/switch-2.log"),
            current("pre-start hook failed: unknown", report(mode=UNKNOWN),
                    optimus_fault="GPU setup failed: Xorg pre-start hook failed\n"
                                  "Log at: /var/log/optimus-manager/switch/switch-3.log"),
        ])

    def test_machines_without_a_back_end(self):
        # Today's usual laptop has no Bumblebee; some have no optimus-manager.
        no_bumblebee = {"units": {"bumblebeed": None}, "missing": ["primusrun"],
                        "bbswitch": None}
        no_optimus = {"units": {"optimus-manager": None}, "missing": ["optimus-manager"]}
        om, bb = QUERIES[:2], QUERIES[2:4]
        modes = QUERIES[4:]
        # The stored optimus, its unit not there to start.
        optimus_missing = b"optimus (not installed)"
        self.check([
            Case("no Bumblebee: bumblebeed not installed, the GPU unknown", ["status"],
                 report(bb=NOT_INSTALLED, gpu=UNKNOWN), 0, [OWN, *om, bb[0], *modes],
                 machine=no_bumblebee),
            Case("no optimus-manager: not installed, its modes unknown, the default marked",
                 ["status"],
                 report(om=NOT_INSTALLED, default=optimus_missing, mode=UNKNOWN,
                        startup=UNKNOWN), 0,
                 [OWN, om[0], *bb], machine=no_optimus),
            Case("neither: the stored default marked", ["status"],
                 report(om=NOT_INSTALLED, bb=NOT_INSTALLED, gpu=UNKNOWN,
                        default=optimus_missing, mode=UNKNOWN, startup=UNKNOWN), 0,
                 [OWN, om[0], bb[0]],
                 machine={**no_bumblebee, **no_optimus,
                          "units": {"bumblebeed": None, "optimus-manager": None},
                          "missing": ["primusrun", "optimus-manager"]}),
            Case("systemctl gives no answer about a unit: unknown", ["status"],
                 report(om=UNKNOWN), 0, [OWN, om[0], *bb, *modes],
                 machine={"unit_faults": {"optimus-manager": "status"}}),
        ])

    def test_the_startup_mode_the_next_boot_uses(self):
        # Today's client answers --print-startup from a copy of its file taken
        # when its daemon started; the file itself says what the next boot does.
        J = [OWN] + QUERIES

        def conf(mode_line):
            return f"[optimus]\nswitching=none\n{mode_line}\n\n[intel]\ndriver=modesetting\n"

        def current(name, startup, **machine):
            return Case(f"current client: {name}", ["status"], report(startup=startup), 0, J,
                        machine={"optimus_client": "current", "optimus_mode": "integrated",
                                 "optimus_startup": "nvidia", **machine})

        self.check([
            current("the file edited to integrated after the daemon started", b"intel",
                    optimus_conf=conf("startup_mode=integrated")),
            current("spaces around =, capitals in the key", b"hybrid",
                    optimus_conf=conf("Startup_Mode = hybrid")),
            current("auto_nvdisplay as it stands", b"auto_nvdisplay",
                    optimus_conf=conf("startup_mode=auto_nvdisplay")),
            current("commented out: the client's answer", b"nvidia",
                    optimus_conf=conf("#startup_mode=integrated")),
            current("no file: the client's answer", b"nvidia"),
            current("a kernel parameter wins over the file", b"nvidia",
                    optimus_conf=conf("startup_mode=integrated"), optimus_kernel="nvidia"),
            # The legacy client keeps its own startup mode: the file is not read.
            Case("legacy client: its own answer", ["status"], report(startup=b"intel"), 0, J,
                 machine={"optimus_conf": conf("startup_mode=nvidia")}),
        ])

    def test_the_stored_default(self):
        J = [OWN] + QUERIES

        def stored(name, conf, shown):
            return Case(name, ["status"], report(default=shown), 0, J,
                        machine={"default_conf": conf})

        self.check([
            stored("bumblebee", b"default = bumblebee", b"bumblebee"),
            stored("a hand-written word, unchanged", b"default = nvidia", b"nvidia"),
            stored("an empty value: the line ends after the space", b"default =", b""),
            stored("bytes that are not UTF-8 show as U+FFFD", b"default = opt\xffimus",
                   "opt\ufffdimus".encode()),
        ])

    def test_a_missing_setting_is_created_first(self):
        created = {"default_conf": b"default = optimus"}
        queries = QUERIES
        self.check([
            Case("no file, sudo cached: warning, notice, re-run, then the report",
                 ["status"], MISSING + report(), 0, recreated() + queries,
                 machine={"default_conf": None}, after=created),
            Case("no file, password: the privilege notice before the re-run", ["status"],
                 MISSING + NOTICE + report(), 0, recreated() + queries, sudo="password",
                 machine={"default_conf": None}, after={**created, "sudo": "cached"}),
            Case("no file, sudo refused: the error with sudo's line, no re-run; the report, "
                 "exit 1", [],
                 MISSING + NOTICE +
                 error("Cannot create /etc/default/kelpo: sudo: 3 incorrect password attempts") +
                 report(), 1, [OWN, "1000 sudo -n true", "1000 sudo true", "1000 sudo -n true"] +
                 queries, sudo="refused", machine={"default_conf": None}),
            Case("empty file: created", ["status"], MISSING + report(), 0,
                 recreated() + queries, machine={"default_conf": b""}, after=created),
            Case("no default line: replaced", ["status"], MISSING + report(), 0,
                 recreated() + queries, machine={"default_conf": b"# kelpo\nfoo = bar\n"},
                 after=created),
            Case("invocation name with spaces: quoted as one word", ["status"],
                 MISSING + report(), 0, recreated(name="'./my kelpo'") + queries,
                 argv0="./my kelpo", machine={"default_conf": None}, after=created),
            Case("no /etc/default: the re-run fails, the error says why; exit 1", ["status"],
                 MISSING + error("Cannot create /etc/default/kelpo: kelpo: cannot open "
                                 "/etc/default/kelpo: No such file or directory (os error 2)") +
                 report(), 1, recreated() + queries,
                 machine={"etc_default": "missing"}),
            Case("read-only /etc/default: the old file stays, the error; exit 1", ["status"],
                 MISSING + error("Cannot create /etc/default/kelpo: kelpo: cannot open "
                                 "/etc/default/kelpo: Read-only file system (os error 30)") +
                 report(), 1, recreated() + queries,
                 machine={"etc_default": "ro", "default_conf": b"Default = bumblebee"}),
            Case("a file the user cannot read is kept: a warning, optimus for now",
                 ["status"],
                 warning("Cannot read /etc/default/kelpo, using optimus for now") + report(),
                 0, [OWN] + queries,
                 machine={"default_conf": b"default = bumblebee", "default_conf_mode": 0o600},
                 conf_mode=0o600),
        ])


if __name__ == "__main__":
    lab.main()
