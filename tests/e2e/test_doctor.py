"""End-to-end tables of `kelpo doctor` in the simulated laptop: each setting
that keeps the NVIDIA GPU awake or breaks a system sleep, named with its
file and line, most costly first; exit 1 with a finding, 0 on a laptop ready
for sleep; and, in every row, nothing that wakes the GPU or asks for root:
no sudo, no nvidia-smi, no lspci, no read of the driver's information file
or a function's config (the journal's `wake` lines)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import ESC, error, systemctl  # noqa: E402

setUpModule = lab.require_root

TODAY, TODAY_OPTIMUS = lab.TODAY, lab.TODAY_OPTIMUS
HEAD = ESC + b"[1;37m"
RESET = ESC + b"[0m"
GPU_LINE = (HEAD + b"NVIDIA GPU 0000:02:00.0 (10de:2191), driver 535.183.01, proprietary "
            b"kernel modules" + RESET + b"\n")
ALL_WELL = (ESC + b"[1;32m==>" + RESET +
            b" Nothing keeps the NVIDIA GPU awake, and a system sleep is ready\n")
WARNING = ESC + b"[1;33mWarning:" + RESET + b" "
NOTE = ESC + b"[1;36m==>" + RESET + b" "
SLEEP_UNITS = ["nvidia-suspend", "nvidia-resume", "nvidia-hibernate"]
PRESERVE = ("DynamicPowerManagement: 3\nPreserveVideoMemoryAllocations: 1\n"
            "EnableS0ixPowerManagement: 0\nTemporaryFilePath: \"/var/tmp\"\n")
UDEV_ON = ('ACTION=="add|bind", SUBSYSTEM=="pci", ATTR{vendor}=="0x10de", '
           'ATTR{class}=="0x030000", TEST=="power/control", ATTR{power/control}="on"\n')
PROFILE = lab.TODAY_MISCONFIGURED["files"]["/etc/profile.d/optimus-manager.sh"]


def heads(stdout):
    """The report's first line and each finding's first line."""
    return [line for line in stdout.split(b"\n")
            if line.startswith((HEAD, WARNING, NOTE, ESC + b"[1;32m", ESC + b"[1;31m"))]


def warnings(*whats):
    return [WARNING + w.encode() for w in whats]


def journal_for(user="user", optimus=False, units=False):
    uid = 0 if user == "root" else 1000
    lines = [systemctl(user, "status", "kelpo")]
    if optimus:
        lines.append(f"{uid} optimus-manager --print-mode")
    if units:
        lines += [systemctl(user, "status", unit) for unit in SLEEP_UNITS]
    return lines


class Doctor(unittest.TestCase):
    maxDiff = None

    def check(self, rows):
        """rows: (name, machine, user, expected heads after the GPU line (or
        the whole heads when the first is not the GPU line), status,
        journal)."""
        results = lab.run_many([dict(args=["doctor"], machine=machine, user=user)
                                for _, machine, user, *_ in rows])
        for (name, _, user, expected, status, journal), r in zip(rows, results):
            with self.subTest(name):
                got = heads(r.stdout)
                if expected is None:
                    # The row's own test reads the findings.
                    self.assertTrue(got and got[1:] and got[1].startswith(WARNING))
                elif expected and not expected[0].startswith((HEAD, ESC + b"[1;31m")):
                    self.assertEqual(got[0] + b"\n", GPU_LINE)
                    got = got[1:]
                if expected is not None:
                    self.assertEqual(got, expected)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.status, status)
                self.assertEqual(r.journal, journal)
                # Nothing woke the GPU, nothing asked for root.
                self.assertFalse([line for line in r.journal
                                  if " wake " in line or "nvidia-smi" in line
                                  or "lspci" in line or "sudo" in line])
                self.assertEqual(r.after, r.before)
        return results

    def test_runtime_d3_status(self):
        def d3(status):
            return {**TODAY, "gpu_d3": status}
        self.check([
            ("fine-grained: all is well", TODAY, "user", [ALL_WELL[:-1]], 0, journal_for()),
            ("coarse-grained", d3("Enabled (coarse-grained)"), "user",
             warnings("Runtime D3 is coarse-grained (NVreg_DynamicPowerManagement=0x01)"), 1,
             journal_for()),
            ("disabled by default", d3("Disabled by default"), "user",
             warnings("Runtime D3 is disabled by default: the driver powers this GPU down only "
                      "when told to (Turing and older notebook GPUs)"), 1, journal_for()),
            ("not supported", d3("Not supported"), "user",
             warnings("Runtime D3 is not supported: the platform (no ACPI power resources), "
                      "the kernel or the GPU (older than Turing) cannot power it down"), 1,
             journal_for()),
            ("the driver still starting", d3("?"), "user",
             [NOTE + b"The driver has not finished starting (Runtime D3 status: ?)"], 0,
             journal_for()),
            ("the driver not loaded", {**TODAY, "gpu_driver": None}, "user",
             [HEAD + b"NVIDIA GPU 0000:02:00.0 (10de:2191), NVIDIA driver not loaded" + RESET,
              NOTE + b"The NVIDIA driver is not loaded for the GPU at 0000:02:00.0"], 0,
             journal_for()),
        ])

    def test_disabled_names_where_the_option_is_set(self):
        disabled = {**TODAY, "gpu_d3": "Disabled"}
        self.check([
            ("in /etc/modprobe.d, hiding a same-named /usr/lib file",
             {**disabled, "files": {
                 "/etc/modprobe.d/nvidia.conf":
                     "# mine\noptions nvidia NVreg_DynamicPowerManagement=0x00\n",
                 "/usr/lib/modprobe.d/nvidia.conf":
                     "options nvidia NVreg_DynamicPowerManagement=0x02\n"}}, "user",
             warnings("Runtime D3 is disabled: NVreg_DynamicPowerManagement=0 at "
                      "/etc/modprobe.d/nvidia.conf:2"), 1, journal_for()),
            ("in /usr/lib/modprobe.d, hidden by a same-named /etc file that does not say it",
             {**disabled, "files": {
                 "/etc/modprobe.d/nvidia.conf": "blacklist nouveau\n",
                 "/usr/lib/modprobe.d/nvidia.conf":
                     "options nvidia NVreg_DynamicPowerManagement=0\n"}}, "user",
             warnings("Runtime D3 is disabled: NVreg_DynamicPowerManagement=0 is set where "
                      "kelpo cannot see it"), 1, journal_for()),
            ("in /usr/lib/modprobe.d under its own name",
             {**disabled, "files": {
                 "/usr/lib/modprobe.d/nvidia-pm.conf":
                     "options nvidia NVreg_DynamicPowerManagement=0\n"}}, "user",
             warnings("Runtime D3 is disabled: NVreg_DynamicPowerManagement=0 at "
                      "/usr/lib/modprobe.d/nvidia-pm.conf:1"), 1, journal_for()),
            ("on the kernel command line",
             {**disabled, "cmdline": "BOOT_IMAGE=/vmlinuz-linux rw quiet "
                                     "nvidia.NVreg_DynamicPowerManagement=0x00\n"}, "user",
             warnings("Runtime D3 is disabled: NVreg_DynamicPowerManagement=0 at the kernel "
                      "command line (/proc/cmdline)"), 1, journal_for()),
            ("an unreadable modprobe.d file is said with its reason",
             {**disabled, "files": {"/etc/modprobe.d/secret.conf":
                                    "options nvidia NVreg_DynamicPowerManagement=0\n"},
              "files_modes": {"/etc/modprobe.d/secret.conf": 0o600}}, "user",
             warnings("Runtime D3 is disabled: NVreg_DynamicPowerManagement=0 is set where "
                      "kelpo cannot see it") +
             [NOTE + b"Cannot read /etc/modprobe.d/secret.conf: Permission denied (os error 13)"],
             1, journal_for()),
            ("as root the same file is read",
             {**disabled, "files": {"/etc/modprobe.d/secret.conf":
                                    "options nvidia NVreg_DynamicPowerManagement=0\n"},
              "files_modes": {"/etc/modprobe.d/secret.conf": 0o600}}, "root",
             warnings("Runtime D3 is disabled: NVreg_DynamicPowerManagement=0 at "
                      "/etc/modprobe.d/secret.conf:1"), 1, journal_for("root")),
        ])

    def test_what_keeps_it_awake(self):
        self.check([
            ("power/control on, with the udev rule that sets it",
             {**TODAY, "gpu_control": "on", "gpu_runtime_status": "active",
              "gpu_autosuspend_delay_ms": 60000, "udev_rules": {"80-gpu-on.rules": UDEV_ON}},
             "user", warnings("power/control is on for the VGA controller at 0000:02:00.0"), 1,
             journal_for()),
            ("a display on the NVIDIA GPU's HDMI",
             {**TODAY, "gpu_connectors": {"DP-1": "disconnected", "HDMI-A-1": "connected"},
              "gpu_runtime_status": "active"},
             "user", warnings("A display is connected to the NVIDIA GPU on HDMI-A-1"), 1,
             journal_for()),
            ("a display on the Intel GPU's eDP is not a finding",
             {**TODAY, "gpu_connectors": {"HDMI-A-1": "disconnected"},
              "intel_connectors": {"eDP-1": "connected"}}, "user", [ALL_WELL[:-1]], 0,
             journal_for()),
            ("the offload variables from optimus-manager's profile.d file",
             {**TODAY, "files": {"/etc/profile.d/optimus-manager.sh": PROFILE}}, "user",
             warnings("The offload variables are set for every program: "
                      "/etc/profile.d/optimus-manager.sh:3 (__NV_PRIME_RENDER_OFFLOAD=1); "
                      "/etc/profile.d/optimus-manager.sh:4 (__GLX_VENDOR_LIBRARY_NAME=nvidia); "
                      "/etc/profile.d/optimus-manager.sh:5 (__VK_LAYER_NV_optimus=NVIDIA_only)"),
             1, journal_for()),
            ("the offload variables in kelpo's own environment",
             {**TODAY, "env": {"__NV_PRIME_RENDER_OFFLOAD": "1",
                               "__GLX_VENDOR_LIBRARY_NAME": "nvidia"}}, "user",
             warnings("The offload variables are set for every program: kelpo's own "
                      "environment, inherited from the session (__NV_PRIME_RENDER_OFFLOAD=1, "
                      "__GLX_VENDOR_LIBRARY_NAME=nvidia)"), 1, journal_for()),
            ("nvidia-persistenced with UVM persistence",
             {**TODAY, "daemons": [lab.PERSISTENCED_UVM]}, "user",
             None, 1, journal_for()),
            ("nvidia-persistenced without it",
             {**TODAY, "daemons": ["0 nvidia-persistenced --user nvidia-persistenced"]}, "user",
             [ALL_WELL[:-1]], 0, journal_for()),
            ("optimus-manager in nvidia mode",
             {**TODAY_OPTIMUS, "optimus_mode": "nvidia"}, "user",
             warnings("optimus-manager runs in nvidia mode: the NVIDIA GPU drives the whole "
                      "session"), 1, journal_for(optimus=True)),
            ("optimus-manager in hybrid with dynamic_power_management=no",
             {**TODAY_OPTIMUS, "gpu_d3": "Disabled by default",
              "optimus_conf": "[optimus]\nswitching=none\n\n[nvidia]\n"
                              "dynamic_power_management=no\n"}, "user",
             warnings("optimus-manager loads the driver without runtime D3: "
                      "dynamic_power_management=no at "
                      "/etc/optimus-manager/optimus-manager.conf:5"), 1,
             journal_for(optimus=True)),
            ("Bumblebee with PMMethod=none and bbswitch on with nothing on the GPU",
             {"bbswitch": lab.BBSWITCH_ON,
              "files": {"/etc/bumblebee/bumblebee.conf":
                        "[bumblebeed]\nKeepUnusedXServer=false\n[driver-nvidia]\nPMMethod=none\n"}},
             "user",
             [HEAD + b"NVIDIA GPU, bbswitch ON, NVIDIA driver not loaded" + RESET] +
             warnings("bbswitch has the NVIDIA GPU on with no process of yours on it",
                      "Bumblebee never turns the GPU off: PMMethod=none at "
                      "/etc/bumblebee/bumblebee.conf:4"), 1, journal_for(optimus=True)),
            ("no NVIDIA GPU at all", {**TODAY, "nvidia_gpu": None}, "user",
             [error("No NVIDIA GPU found: neither bbswitch nor an NVIDIA display controller in "
                    "/sys/bus/pci/devices")[:-1]], 1, journal_for()),
        ])

    def test_ready_for_a_system_sleep(self):
        units = {unit: "inactive enabled" for unit in SLEEP_UNITS}
        self.check([
            ("preservation with the units, saved to a disk: ready",
             {**TODAY, "gpu_params": PRESERVE, "units": units}, "user", [ALL_WELL[:-1]], 0,
             journal_for(units=True)),
            ("preservation without the units",
             {**TODAY, "gpu_params": PRESERVE}, "user",
             warnings("NVreg_PreserveVideoMemoryAllocations=1 without the driver's sleep units: "
                      "nvidia-suspend.service, nvidia-resume.service, nvidia-hibernate.service "
                      "are not enabled"), 1, journal_for(units=True)),
            ("the kernel's notifiers and the units both",
             {**TODAY, "gpu_params": PRESERVE + "UseKernelSuspendNotifiers: 1\n",
              "units": units}, "user",
             warnings("The driver saves the video memory itself "
                      "(NVreg_UseKernelSuspendNotifiers=1) and nvidia-suspend.service, "
                      "nvidia-resume.service, nvidia-hibernate.service are enabled too"), 1,
             journal_for(units=True)),
            ("a Wayland session without preservation",
             {**TODAY, "env": {"XDG_SESSION_TYPE": "wayland"}}, "user",
             warnings("A Wayland session without NVreg_PreserveVideoMemoryAllocations=1"), 1,
             journal_for()),
            ("the saved memory on /tmp, a tmpfs",
             {**TODAY, "gpu_params": PRESERVE.replace('"/var/tmp"', '""'), "units": units},
             "user", None, 1, journal_for(units=True)),
            ("s2idle without S0ix",
             {**TODAY, "mem_sleep": "[s2idle] deep\n"}, "user",
             warnings("The system suspends to s2idle (/sys/power/mem_sleep) without "
                      "NVreg_EnableS0ixPowerManagement=1"), 1, journal_for()),
        ])

    def test_misconfigured_laptop_most_costly_first(self):
        results = self.check([
            ("several at once", lab.TODAY_MISCONFIGURED, "user", None, 1,
             journal_for(units=True)),
        ])
        got = heads(results[0].stdout)
        self.assertEqual(got[0] + b"\n", GPU_LINE)
        firsts = [line[len(WARNING):].split(b":")[0] for line in got[1:]]
        self.assertTrue(firsts[-1].startswith(b"The video memory is saved at each sleep to /tmp, "
                                              b"a tmpfs with "))
        self.assertEqual(firsts[:-1], [
            b"NVreg_PreserveVideoMemoryAllocations=1 without the driver's sleep units",
            b"Runtime D3 is disabled",
            b"A display is connected to the NVIDIA GPU on HDMI-A-1",
            b"The offload variables are set for every program",
            b"nvidia-persistenced (3) runs with --uvm-persistence-mode"])


class DisplayAsHolder(unittest.TestCase):
    """`status` and `bar` name a display on the NVIDIA GPU beside the other
    holders; one on the Intel GPU is none of the NVIDIA GPU's."""
    maxDiff = None

    def test_status_and_bar(self):
        awake = {**TODAY, "gpu_runtime_status": "active", "gpu_autosuspend_delay_ms": 60000}
        hdmi = {**awake, "gpu_connectors": {"HDMI-A-1": "connected", "DP-1": "disconnected"}}
        edp = {**awake, "intel_connectors": {"eDP-1": "connected"}}
        rows = [("status, a display on HDMI", ["status"], hdmi,
                 b"on (used by a display on HDMI-A-1)\n"),
                ("status, with a holder too", ["status"],
                 {**hdmi, "holders": [lab.SOUND_SERVER]},
                 None),
                ("status, the display on the Intel GPU's eDP", ["status"], edp, b"on\n"),
                ("bar, a display on HDMI", ["bar"], hdmi, b"Used by: a display on HDMI-A-1"),
                ("bar, the display on the Intel GPU's eDP", ["bar"], edp, None)]
        results = lab.run_many([dict(args=args, machine=machine) for _, args, machine, _ in rows])
        for (name, args, _, expected), r in zip(rows, results):
            with self.subTest(name):
                self.assertEqual(r.status, 0)
                self.assertFalse([line for line in r.journal if " wake " in line])
                if args == ["status"]:
                    line = [x for x in r.stdout.split(b"\n") if b"NVIDIA GPU" in x][0]
                    if expected is None:
                        self.assertTrue(line.endswith(b"on (used by pipewire (3), a display on "
                                                      b"HDMI-A-1)"), line)
                    else:
                        self.assertTrue(line.endswith(b" " + expected[:-1]), line)
                elif expected is None:
                    self.assertNotIn(b"display", r.stdout)
                else:
                    self.assertIn(expected.replace(b"\n", b""), r.stdout)


if __name__ == "__main__":
    lab.main()
