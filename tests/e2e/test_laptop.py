"""The simulated laptop's own table: its fakes answer as the real programs do,
and a run leaves the host alone. Every later table trusts these answers."""

import json
import os
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402

setUpModule = lab.require_root

STATUS_ACTIVE = (
    "● bumblebeed.service - Bumblebee C Daemon\n"
    "     Loaded: loaded (/usr/lib/systemd/system/bumblebeed.service; enabled; preset: disabled)\n"
    "     Active: active (running) since Tue 2026-12-15 03:18:15 UTC; 5min ago\n"
    "   Main PID: 612 (bumblebeed)\n"
    "      Tasks: 1 (limit: 18982)\n"
    "     Memory: 1.1M\n"
    "        CPU: 12ms\n"
    "     CGroup: /system.slice/bumblebeed.service\n"
    "             └─612 /usr/bin/bumblebeed\n")
STATUS_INACTIVE = (
    "○ optimus-manager.service - Optimus Manager Commands Daemon\n"
    "     Loaded: loaded (/usr/lib/systemd/system/optimus-manager.service; disabled; "
    "preset: disabled)\n"
    "     Active: inactive (dead)\n")
STATUS_FAILED = (
    "× gdm.service - GNOME Display Manager\n"
    "     Loaded: loaded (/usr/lib/systemd/system/gdm.service; enabled; preset: disabled)\n"
    "     Active: failed (Result: exit-code) since Tue 2026-12-15 03:18:15 UTC; 5min ago\n"
    "    Process: 612 ExecStart=/usr/bin/gdm (code=exited, status=1/FAILURE)\n"
    "   Main PID: 612 (code=exited, status=1/FAILURE)\n"
    "        CPU: 12ms\n")
NVIDIA_MODULES = lab.NVIDIA_MODULES
CURRENT = {"optimus_client": "current", "optimus_mode": "integrated",
           "optimus_startup": "integrated"}
# What the current client's helpers print on stderr during a switch.
WHICH_NOISE = "".join(f"which: no {tool} in (/usr/local/sbin:/usr/local/bin:/usr/bin)\n"
                      for tool in ("sv", "rc-status", "s6-svstat"))
SWITCH_NOISE = (WHICH_NOISE +
                "".join(f"/bin/sh: line 1: {tool}: command not found\n"
                        for tool in ("awesome-client", "bspc", "herbstclient", "i3-msg")) +
                "pkill: only one pattern can be provided\n"
                "Try `pkill --help' for more information.\n"
                "/bin/sh: line 1: openbox: command not found\n"
                "/bin/sh: line 1: qtile: command not found\n")
POST_START_FAULT = ("GPU setup failed: Xorg post-start hook did not run\n"
                    "Log at: /var/log/optimus-manager/switch/switch-20261215T091730.log")
# Today's usual laptop and its NVIDIA GPU.
TODAY = lab.TODAY
GPU = lab.TODAY_GPU
GPU_PROC = "/proc/driver/nvidia/gpus/0000:02:00.0"
CONTROL = f"{GPU}/power/control"
TEE_CONTROL = f"/usr/bin/tee {CONTROL}"
# Shell functions for the rows: st prints runtime_status, power_state and the
# driver's Video Memory; asleep waits (10 s at most) for the GPU to suspend.
GPU_SHELL = (f'st() {{ echo "$(<{GPU}/power/runtime_status) $(<{GPU}/power_state) '
             f'$(sed -n "s/^Video Memory: *//p" {GPU_PROC}/power)"; }}; '
             f'asleep() {{ for i in $(seq 500); do '
             f'[[ $(<{GPU}/power/runtime_status) == suspended ]] && return; sleep 0.02; '
             f'done; }}; ')
AWAKE = "active D0 Active\n"
ASLEEP = "suspended D3cold Off\n"
# fs prints each function's number, runtime_status and power_state;
# wait_for F STATUS waits (10 s at most) for function F's runtime_status.
FUNCTIONS_SHELL = (f'fs() {{ for f in 0 1 2 3; do d={GPU[:-1]}$f; '
                   f'echo "$f $(<$d/power/runtime_status) $(<$d/power_state)"; done; }}; '
                   f'wait_for() {{ for i in $(seq 500); do '
                   f'[[ $(<{GPU[:-1]}$1/power/runtime_status) == "$2" ]] && return; sleep 0.02; '
                   f'done; }}; ')
ALL_ASLEEP = "".join(f"{n} suspended D3cold\n" for n in range(4))
# The processes of the run's own mount namespace, by name: the lab, the
# kernel rule's process (lab-gpu) when there is an NVIDIA GPU, the program.
# Only root sees the namespaces of others' processes.
NAMESPACE_PROCESSES = ('names=(); for p in /proc/[0-9]*; do '
                       'if [[ $p/ns/mnt -ef /proc/$$/ns/mnt ]]; then '
                       'read -r name <$p/comm; names+=("$name"); fi; done; '
                       'printf "%s\\n" "${names[@]}" | sort; ')
# The unit files in systemd's unit directories, each name once.
UNIT_FILES = ('for d in /etc/systemd/system /run/systemd/system /usr/local/lib/systemd/system '
              '/usr/lib/systemd/system /lib/systemd/system; do [[ -d $d ]] && ls -A $d; done '
              '| sort -u; ')
LAYOUT = ('cd /sys/bus/pci/devices; for d in *; do echo "$d $(<$d/vendor) $(<$d/class)" '
          '"$(readlink $d/driver)" $(ls $d/drm 2>/dev/null); done; echo "/proc/driver:" '
          '$(ls -A /proc/driver); ')
NVIDIA_SMI = (
    "Tue Dec 15 09:17:30 2026       \n"
    "+---------------------------------------------------------------------------------------+\n"
    "| NVIDIA-SMI 535.183.01             Driver Version: 535.183.01   CUDA Version: 12.2     |\n"
    "|-----------------------------------------+----------------------+----------------------+\n"
    "| GPU  Name                 Persistence-M | Bus-Id        Disp.A | Volatile Uncorr. ECC |\n"
    "| Fan  Temp   Perf          Pwr:Usage/Cap |         Memory-Usage | GPU-Util  Compute M. |\n"
    "|                                         |                      |               MIG M. |\n"
    "|=========================================+======================+======================|\n"
    "|   0  NVIDIA GeForce GTX 1660 Ti     Off | 00000000:02:00.0 Off |                  N/A |\n"
    "| N/A   41C    P8              N/A / ERR! |      4MiB /  6144MiB |      0%      Default |\n"
    "|                                         |                      |                  N/A |\n"
    "+-----------------------------------------+----------------------+----------------------+\n"
    "                                                                                         \n"
    "+---------------------------------------------------------------------------------------+\n"
    "| Processes:                                                                            |\n"
    "|  GPU   GI   CI        PID   Type   Process name                            GPU Memory |\n"
    "|        ID   ID                                                             Usage      |\n"
    "|=======================================================================================|\n"
    "|  No running processes found                                                           |\n"
    "+---------------------------------------------------------------------------------------+\n")
NVIDIA_SMI_FAILS = ("NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA "
                    "driver. Make sure that the latest NVIDIA driver is installed and running."
                    "\n\n")
LSPCI_INTEL = ("00:02.0 VGA compatible controller: Intel Corporation CoffeeLake-H GT2 "
               "[UHD Graphics 630]\n")
# Watches in the laptop, as a program following the GPU would: inotify
# IN_OPEN on the nodes given (no open of them), and on each open the
# processes that hold one of them from /proc/PID/fd, and those whose fds it
# cannot read; function 0's runtime_status sampled every 20 ms, each wake's
# chip state taken on its second sample (the lab writes the files one by
# one). Ends after SECONDS, or once it saw OPENS opens of the first node
# and SLEEPS suspends and the GPU is asleep. Prints JSON: opens (node,
# holders, unreadable: each [comm, pid, uid, session]), wakes (runtime_status
# and power_state of every function) and sleeps, and its own session.
#   python3 -c WATCH_OPENS SECONDS OPENS SLEEPS NODE...
WATCH_OPENS = r"""
import ctypes, json, os, select, sys, time
seconds, opens_wanted, sleeps_wanted = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
nodes = sys.argv[4:]
libc = ctypes.CDLL(None, use_errno=True)
notes = libc.inotify_init1(os.O_NONBLOCK)
IN_OPEN = 0x20
names = {libc.inotify_add_watch(notes, node.encode(), IN_OPEN): node for node in nodes}
assert -1 not in names, "cannot watch"
GPU = "/sys/bus/pci/devices/0000:02:00."


def line(path):
    with open(path) as f:
        return f.readline().strip()


def process(pid):
    try:
        status = dict(l.split(":", 1) for l in open(f"/proc/{pid}/status"))
        session = int(line(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()[3])
        return [line(f"/proc/{pid}/comm"), int(pid), int(status["Uid"].split()[0]), session]
    except (OSError, ValueError, IndexError):
        return None


def openers():
    holders, unreadable = [], []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except PermissionError:
            unreadable.append(process(pid))
            continue
        except OSError:
            continue
        targets = set()
        for fd in fds:
            try:
                targets.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
            except OSError:
                pass
        if targets & set(nodes):
            holders.append(process(pid))
    return holders, unreadable


def chip():
    return ([line(f"{GPU}{n}/power/runtime_status") for n in range(4)] +
            [line(f"{GPU}{n}/power_state") for n in range(4)])


report = {"opens": [], "wakes": [], "sleeps": 0, "session": os.getsid(0)}
end = time.monotonic() + seconds
awake_samples = 0 if chip()[0] == "suspended" else 2
while time.monotonic() < end:
    select.select([notes], [], [], 0.02)
    try:
        data = os.read(notes, 4096)
    except BlockingIOError:
        data = b""
    at = 0
    while at < len(data):
        wd = int.from_bytes(data[at:at + 4], "little", signed=True)
        at += 16 + int.from_bytes(data[at + 12:at + 16], "little")
        holders, unreadable = openers()
        report["opens"].append({"node": names[wd], "holders": holders,
                                "unreadable": unreadable})
    state = chip()
    if state[0] == "suspended":
        if awake_samples:
            report["sleeps"] += 1
        awake_samples = 0
    else:
        awake_samples += 1
        if awake_samples == 2:
            report["wakes"].append(state)
    if (sum(o["node"] == nodes[0] for o in report["opens"]) >= opens_wanted and
            report["sleeps"] >= sleeps_wanted and not awake_samples):
        break
print(json.dumps(report))
"""
GPU_NODES = ["/dev/nvidiactl", "/dev/nvidia0", "/dev/nvidia-modeset", "/dev/dri/card1",
             "/dev/dri/renderD129", "/dev/snd/controlC1", "/dev/snd/pcmC1D3p",
             "/dev/snd/pcmC1D7p", "/dev/snd/hwC1D0"]
# argparse's usage of the current client, as it wraps it.
CURRENT_USAGE = ("usage: optimus-manager [-h] [--switch MODE] [--no-confirm] [--status]\n"
                 "                       [--print-mode] [--print-next-mode] [--print-startup]\n"
                 "                       [-v] [--temp-config PATH] [--unset-temp-config]\n"
                 "                       [--cleanup]")


def processes():
    """The host's processes, as (pid, comm)."""
    found = []
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit():
                # Names others chose need not be UTF-8.
                with open(f"/proc/{pid}/comm", errors="replace") as f:
                    found.append((int(pid), f.read().strip()))
        except OSError:
            pass
    return found


def pid_namespace(pid):
    """The PID namespace of host process `pid`, as readlink shows
    /proc/PID/ns/pid; None when it has ended."""
    try:
        return os.readlink(f"/proc/{pid}/ns/pid")
    except OSError:
        return None


def in_pid_namespace(namespace):
    """The host's processes in PID namespace `namespace`, as (pid, comm)."""
    return [(pid, name) for pid, name in processes() if pid_namespace(pid) == namespace]


@dataclass
class Case:
    name: str
    script: str
    stdout: str
    stderr: str
    status: int
    journal: list
    user: str = "root"
    machine: dict = field(default_factory=dict)
    after: dict = field(default_factory=dict)


class Fakes(unittest.TestCase):
    maxDiff = None

    def check(self, cases):
        results = lab.run_many([dict(command=["bash", "-c", case.script], user=case.user,
                                     machine=case.machine) for case in cases])
        for case, r in zip(cases, results):
            with self.subTest(case.name):
                self.assertEqual(r.stdout.decode(), case.stdout)
                self.assertEqual(r.stderr.decode(), case.stderr)
                self.assertEqual(r.status, case.status)
                self.assertEqual(r.journal, case.journal)
                self.assertEqual(r.after, lab.changed(r.before, **case.after))

    def test_systemctl(self):
        sc = "/usr/bin/systemctl"
        self.check([
            Case("status, active", f"{sc} status bumblebeed", STATUS_ACTIVE, "", 0,
                 [f"1000 {sc} status bumblebeed"], user="user",
                 machine={"units": {"bumblebeed": "active enabled"}}),
            Case("status, inactive: exit 3", f"{sc} status optimus-manager", STATUS_INACTIVE,
                 "", 3, [f"0 {sc} status optimus-manager"],
                 machine={"units": {"optimus-manager": "inactive disabled"}}),
            Case("status, failed: exit 3", f"{sc} status gdm", STATUS_FAILED, "", 3,
                 [f"0 {sc} status gdm"], machine={"units": {"gdm": "failed enabled"}}),
            Case("status, unknown unit: exit 4", f"{sc} status kelpo", "",
                 "Unit kelpo.service could not be found.\n", 4, [f"1000 {sc} status kelpo"],
                 user="user", machine={"units": {"kelpo": None}}),
            Case("start as root", f"{sc} start bumblebeed", "", "", 0,
                 [f"0 {sc} start bumblebeed"],
                 after={"units": {"bumblebeed": "active disabled"}}),
            Case("stop as root", f"{sc} stop optimus-manager", "", "", 0,
                 [f"0 {sc} stop optimus-manager"],
                 after={"units": {"optimus-manager": "inactive enabled"}}),
            Case("start as the user: access denied", f"{sc} start bumblebeed", "",
                 "Failed to start bumblebeed.service: Access denied\n"
                 "See system logs and 'systemctl status bumblebeed.service' for details.\n", 4,
                 [f"1000 {sc} start bumblebeed"], user="user"),
            Case("enable as root", f"{sc} enable bumblebeed", "",
                 "Created symlink /etc/systemd/system/multi-user.target.wants/bumblebeed.service"
                 " → /usr/lib/systemd/system/bumblebeed.service.\n", 0,
                 [f"0 {sc} enable bumblebeed"],
                 after={"units": {"bumblebeed": "inactive enabled"}}),
            Case("enable an enabled unit: quiet", f"{sc} enable optimus-manager", "", "", 0,
                 [f"0 {sc} enable optimus-manager"]),
            Case("disable as root", f"{sc} disable optimus-manager", "",
                 'Removed "/etc/systemd/system/multi-user.target.wants/optimus-manager.service".'
                 "\n", 0, [f"0 {sc} disable optimus-manager"],
                 after={"units": {"optimus-manager": "active disabled"}}),
            Case("disable as the user", f"{sc} disable optimus-manager", "",
                 "Failed to disable unit: Access denied\n", 1,
                 [f"1000 {sc} disable optimus-manager"], user="user"),
            Case("start an unknown unit: exit 5", f"{sc} start kelpo", "",
                 "Failed to start kelpo.service: Unit kelpo.service not found.\n", 5,
                 [f"0 {sc} start kelpo"], machine={"units": {"kelpo": None}}),
            Case("start an unknown unit as the user: access denied first", f"{sc} start kelpo", "",
                 "Failed to start kelpo.service: Access denied\n"
                 "See system logs and 'systemctl status kelpo.service' for details.\n", 4,
                 [f"1000 {sc} start kelpo"], user="user", machine={"units": {"kelpo": None}}),
        ])

    def test_systemctl_faults(self):
        # A listed verb fails and leaves the unit, and the daemon's state, as
        # they were; the other verbs still work.
        sc = "/usr/bin/systemctl"
        wants = "/etc/systemd/system/multi-user.target.wants"
        self.check([
            Case("start fails: the unit and the daemon's state stay",
                 f"{sc} start optimus-manager", "",
                 "Job for optimus-manager.service failed because the control process exited "
                 "with error code.\n"
                 'See "systemctl status optimus-manager.service" and '
                 '"journalctl -xeu optimus-manager.service" for details.\n', 1,
                 [f"0 {sc} start optimus-manager"],
                 machine={**CURRENT, "units": {"optimus-manager": "inactive enabled"},
                          "unit_faults": {"optimus-manager": "start"}}),
            Case("stop fails: still active", f"{sc} stop bumblebeed", "",
                 "Failed to stop bumblebeed.service: Connection timed out\n", 1,
                 [f"0 {sc} stop bumblebeed"],
                 machine={"units": {"bumblebeed": "active enabled"},
                          "unit_faults": {"bumblebeed": "stop"}}),
            Case("enable fails, the second verb listed: read-only file system",
                 f"{sc} enable bumblebeed", "",
                 f"Failed to enable unit: File {wants}/bumblebeed.service: "
                 "Read-only file system\n", 1, [f"0 {sc} enable bumblebeed"],
                 machine={"unit_faults": {"bumblebeed": "start enable"}}),
            Case("disable of gdm fails on its display-manager link", f"{sc} disable gdm", "",
                 "Failed to disable unit: File /etc/systemd/system/display-manager.service: "
                 "Read-only file system\n", 1, [f"0 {sc} disable gdm"],
                 machine={"unit_faults": {"gdm": "disable"}}),
            Case("status fails for the user too: no answer", f"{sc} status gdm", "",
                 "Failed to get properties: Connection timed out\n", 1,
                 [f"1000 {sc} status gdm"], user="user",
                 machine={"unit_faults": {"gdm": "status"}}),
            Case("a verb not listed works", f"{sc} start bumblebeed", "", "", 0,
                 [f"0 {sc} start bumblebeed"],
                 machine={"unit_faults": {"bumblebeed": "stop enable disable status"}},
                 after={"units": {"bumblebeed": "active disabled"}}),
            Case("the user is denied before the fault", f"{sc} stop optimus-manager", "",
                 "Failed to stop optimus-manager.service: Access denied\n"
                 "See system logs and 'systemctl status optimus-manager.service' for details.\n",
                 4, [f"1000 {sc} stop optimus-manager"], user="user",
                 machine={"unit_faults": {"optimus-manager": "stop"}}),
            Case("an unknown unit is not found before the fault", f"{sc} enable kelpo", "",
                 "Failed to enable unit: Unit file kelpo.service does not exist.\n", 1,
                 [f"0 {sc} enable kelpo"],
                 machine={"units": {"kelpo": None}, "unit_faults": {"kelpo": "enable"}}),
        ])

    def test_sudo(self):
        script = "sudo -n true; echo probe $?; sudo id -u; echo run $?"
        self.check([
            Case("cached", script, "probe 0\n0\nrun 0\n", "", 0,
                 ["1000 sudo -n true", "1000 sudo id -u"], user="user",
                 machine={"sudo": "cached"}),
            Case("password: asked once, then cached", script + "; sudo -n true; echo again $?",
                 "probe 1\n0\nrun 0\nagain 0\n", "sudo: a password is required\n", 0,
                 ["1000 sudo -n true", "1000 sudo id -u", "1000 sudo -n true"], user="user",
                 machine={"sudo": "password"}, after={"sudo": "cached"}),
            Case("refused: the command never runs", script, "probe 1\nrun 1\n",
                 "sudo: a password is required\nsudo: 3 incorrect password attempts\n", 0,
                 ["1000 sudo -n true", "1000 sudo id -u"], user="user",
                 machine={"sudo": "refused"}),
            Case("no rights", script, "probe 1\nrun 1\n",
                 "sudo: a password is required\nlab is not in the sudoers file.\n", 0,
                 ["1000 sudo -n true", "1000 sudo id -u"], user="user",
                 machine={"sudo": "norights"}),
            Case("root needs no password", "sudo id -u", "0\n", "", 0, ["0 sudo id -u"],
                 machine={"sudo": "refused"}),
            Case("arguments stay words; the environment is kept",
                 "X=kept sudo bash -c 'echo \"$X\" \"$1\"' - 'a b'", "kept a b\n", "", 0,
                 ["1000 sudo bash -c 'echo \"$X\" \"$1\"' - 'a b'"], user="user",
                 machine={"sudo": "cached"}),
            Case("sudo missing: no such command, not even the host's", "sudo true", "",
                 "bash: line 1: sudo: command not found\n", 127, [], user="user",
                 machine={"missing": ["sudo"]}),
        ])

    def test_sudo_forgets_and_expires(self):
        probe = "sudo -n true; echo probe $?; "
        asked = "sudo: a password is required\n"
        self.check([
            Case("-k with a command asks anew and caches nothing; -k alone forgets",
                 "sudo -k id -u; " + probe + "sudo id -u; " + probe + "sudo -k; echo k $?; " +
                 probe, "0\nprobe 1\n0\nprobe 0\nk 0\nprobe 1\n", asked * 2, 0,
                 ["1000 sudo -k id -u", "1000 sudo -n true", "1000 sudo id -u",
                  "1000 sudo -n true", "1000 sudo -k", "1000 sudo -n true"], user="user",
                 machine={"sudo": "password"}),
            Case("-k when cached from the start: a password is needed", "sudo -k; " + probe,
                 "probe 1\n", asked, 0, ["1000 sudo -k", "1000 sudo -n true"], user="user",
                 machine={"sudo": "cached"}, after={"sudo": "password"}),
            Case("expires 1: the probe is not counted, one run, then refused",
                 (probe + "sudo id -u; echo run $?; ") * 2,
                 "probe 0\n0\nrun 0\nprobe 1\nrun 1\n",
                 asked + "sudo: 3 incorrect password attempts\n", 0,
                 ["1000 sudo -n true", "1000 sudo id -u"] * 2, user="user",
                 machine={"sudo": "expires 1"}, after={"sudo": "refused"}),
            Case("expires 2 password: -n with a command counts, -k ends it, the password "
                 "is asked and cached", "sudo -n id -u; cat $LAB_STATE/sudo; sudo -k; " +
                 probe + "sudo id -u", "0\nexpires 1 password\nprobe 1\n0\n", asked, 0,
                 ["1000 sudo -n id -u", "1000 sudo -k", "1000 sudo -n true", "1000 sudo id -u"],
                 user="user", machine={"sudo": "expires 2 password"}, after={"sudo": "cached"}),
            Case("root: -k alone does nothing", "sudo -k; echo k $?; sudo id -u", "k 0\n0\n", "",
                 0, ["0 sudo -k", "0 sudo id -u"], machine={"sudo": "expires 1"}),
        ])

    def test_gpu_power(self):
        on = "0000:01:00.0 ON\n"
        off = "0000:01:00.0 OFF\n"
        tee = "/usr/bin/tee /proc/acpi/bbswitch"
        rm = "/usr/bin/rmmod"
        self.check([
            Case("ON as root", f"{tee} <<< ON", "ON\n", "", 0, [f"0 {tee}"],
                 after={"bbswitch": on}),
            Case("OFF as root", f"{tee} <<< OFF", "OFF\n", "", 0, [f"0 {tee}"],
                 machine={"bbswitch": on}, after={"bbswitch": off}),
            Case("OFF while nvidia is loaded: stays ON, write succeeds", f"{tee} <<< OFF",
                 "OFF\n", "", 0, [f"0 {tee}"], machine={"bbswitch": on, "modules": ["nvidia"]}),
            Case("as the user: permission denied", f"{tee} <<< ON", "ON\n",
                 "/usr/bin/tee: /proc/acpi/bbswitch: Permission denied\n", 1,
                 [f"1000 {tee}"], user="user"),
            Case("no bbswitch module", f"{tee} <<< ON; cat /proc/acpi/bbswitch", "ON\n",
                 "/usr/bin/tee: /proc/acpi/bbswitch: No such file or directory\n"
                 "cat: /proc/acpi/bbswitch: No such file or directory\n", 1, [f"0 {tee}"],
                 machine={"bbswitch": None}),
            Case("odd contents are read as they are",
                 "cat /proc/acpi/bbswitch | awk '{ printf $2 }'", "ONOFF", "", 0, [],
                 user="user", machine={"bbswitch": "0000:01:00.0 ON\n0000:02:00.0 OFF\n"}),
            Case("other uses go to the real tee", "echo hi | tee /tmp/x; cat /tmp/x",
                 "hi\nhi\n", "", 0, [], after={"tmp_left": ["x"]}),
            Case("rmmod in dependency order",
                 f"{rm} nvidia_uvm && {rm} nvidia_modeset && {rm} nvidia", "", "", 0,
                 [f"0 {rm} nvidia_uvm", f"0 {rm} nvidia_modeset", f"0 {rm} nvidia"],
                 machine={"modules": NVIDIA_MODULES}, after={"modules": []}),
            Case("rmmod nvidia in use", f"{rm} nvidia", "",
                 "rmmod: ERROR: Module nvidia is in use by: nvidia_modeset nvidia_uvm\n", 1,
                 [f"0 {rm} nvidia"], machine={"modules": NVIDIA_MODULES}),
            Case("rmmod of a module not loaded", f"{rm} nvidia_uvm", "",
                 "rmmod: ERROR: Module nvidia_uvm is not currently loaded\n", 1,
                 [f"0 {rm} nvidia_uvm"]),
            Case("rmmod as the user", f"{rm} nvidia_uvm", "",
                 "rmmod: ERROR: could not remove module nvidia_uvm: Operation not permitted\n",
                 1, [f"1000 {rm} nvidia_uvm"], user="user", machine={"modules": NVIDIA_MODULES}),
            Case("rmmod nvidia_modeset held by nvidia_drm", f"{rm} nvidia_modeset", "",
                 "rmmod: ERROR: Module nvidia_modeset is in use by: nvidia_drm\n", 1,
                 [f"0 {rm} nvidia_modeset"],
                 machine={"modules": ["nvidia", "nvidia_drm", "nvidia_modeset"]}),
            Case("rmmod of a module a program holds", f"{rm} nvidia_drm", "",
                 "rmmod: ERROR: Module nvidia_drm is in use\n", 1, [f"0 {rm} nvidia_drm"],
                 machine={"modules": ["nvidia_drm"], "modules_in_use": ["nvidia_drm"]}),
        ])

    def test_optimus_manager_pacman_primusrun(self):
        not_running = ("ERROR: the optimus-manager service is not running. Please enable and "
                       "start it with :\n\nsudo systemctl enable optimus-manager\n"
                       "sudo systemctl start optimus-manager\n\n")
        self.check([
            Case("print modes", "optimus-manager --print-mode; optimus-manager --print-startup",
                 "Current GPU mode : nvidia\nGPU at startup : intel\n", "", 0,
                 ["1000 optimus-manager --print-mode", "1000 optimus-manager --print-startup"],
                 user="user", machine={"optimus_mode": "nvidia"}),
            Case("switch with the daemon running",
                 "optimus-manager --switch nvidia --no-confirm", "", "", 0,
                 ["1000 optimus-manager --switch nvidia --no-confirm"], user="user",
                 after={"optimus_mode": "nvidia"}),
            Case("set startup without the daemon", "optimus-manager --set-startup nvidia",
                 not_running, "", 1, ["1000 optimus-manager --set-startup nvidia"],
                 user="user", machine={"units": {"optimus-manager": "inactive enabled"}}),
            Case("optimus-manager missing", "optimus-manager --print-mode", "",
                 "bash: line 1: optimus-manager: command not found\n", 127, [], user="user",
                 machine={"missing": ["optimus-manager"]}),
            Case("current client: state and mode lines",
                 "optimus-manager --print-mode; optimus-manager --print-startup",
                 "GPU switch pending for next login: integrated -> nvidia\n"
                 "Current mode: integrated\nStartup mode: auto\n"
                 "Startup mode overriden by kernel parameter: nvidia\n", "", 0,
                 ["1000 optimus-manager --print-mode", "1000 optimus-manager --print-startup"],
                 user="user", machine={**CURRENT, "optimus_pending": "nvidia",
                                       "optimus_startup": "auto", "optimus_kernel": "nvidia"}),
            Case("current client, daemon stopped: No state file, the package's startup mode",
                 "optimus-manager --print-mode; echo $?; optimus-manager --print-startup; "
                 "optimus-manager --switch nvidia --no-confirm; echo $?; optimus-manager; "
                 "echo $?",
                 "No state file\n1\nNo state file\nStartup mode: nvidia\nNo state file\n1\n"
                 "No state file\n1\n", "", 0,
                 ["1000 optimus-manager --print-mode", "1000 optimus-manager --print-startup",
                  "1000 optimus-manager --switch nvidia --no-confirm", "1000 optimus-manager"],
                 user="user",
                 machine={**CURRENT, "units": {"optimus-manager": "inactive enabled"}}),
            Case("current client: intel is integrated, pending for the next login",
                 "optimus-manager --switch intel --no-confirm",
                 "/usr/bin/systemctl\nSwitching to mode : integrated\n", SWITCH_NOISE, 0,
                 ["1000 optimus-manager --switch intel --no-confirm"], user="user",
                 machine=CURRENT, after={"optimus_pending": "integrated"}),
            Case("current client: a refused switch", "optimus-manager --switch nvidia",
                 "/usr/bin/systemctl\nNot properly installed: gdm-prime\n", WHICH_NOISE, 1,
                 ["1000 optimus-manager --switch nvidia"], user="user",
                 machine={**CURRENT, "optimus_refuse": "Not properly installed: gdm-prime"}),
            Case("current client: no --set-startup", "optimus-manager --set-startup nvidia", "",
                 f"{CURRENT_USAGE}\noptimus-manager: error: unrecognized arguments: "
                 "--set-startup nvidia\n", 2, ["1000 optimus-manager --set-startup nvidia"],
                 user="user", machine=CURRENT),
            Case("pacman: the provider of gdm", "pacman -Qq gdm", "gdm-prime\n", "", 0,
                 ["1000 pacman -Qq gdm"], user="user"),
            Case("pacman: gdm not installed", "pacman -Qq gdm", "",
                 "error: package 'gdm' was not found\n", 1, ["1000 pacman -Qq gdm"],
                 user="user", machine={"packages": {"gdm": None}}),
            Case("primusrun runs its words in its place",
                 "primusrun bash -c 'echo \"$1\"; exit 3' - 'a b'", "a b\n", "", 3,
                 ["1000 primusrun bash -c 'echo \"$1\"; exit 3' - 'a b'"], user="user"),
            Case("primusrun missing", "primusrun true", "",
                 "bash: line 1: primusrun: command not found\n", 127, [], user="user",
                 machine={"missing": ["primusrun"]}),
            Case("a fake of /usr/bin missing", "/usr/bin/systemctl status kelpo", "",
                 "bash: line 1: /usr/bin/systemctl: No such file or directory\n", 127, [],
                 user="user", machine={"missing": ["systemctl"]}),
        ])

    def test_current_client_and_its_daemon(self):
        # The current client's state lives with its daemon: a fault answers
        # every question, the unit's stop takes the state away, and a start
        # inside a running session leaves the X post-start hook unrun.
        sc = "/usr/bin/systemctl"
        om = "optimus-manager"
        failed_start = ("Failed to start: optimus-manager.service\n"
                        "Log at /var/log/optimus-manager/daemon/daemon-20261215T080000.log")
        self.check([
            Case("a fault of two lines: all of them, before the startup mode",
                 f"{om} --print-mode; echo $?; {om} --switch nvidia --no-confirm; echo $?; "
                 f"{om} --print-startup",
                 f"{failed_start}\n1\n{failed_start}\n1\n{failed_start}\n"
                 "Startup mode: integrated\n", "", 0,
                 [f"1000 {om} --print-mode", f"1000 {om} --switch nvidia --no-confirm",
                  f"1000 {om} --print-startup"], user="user",
                 machine={**CURRENT, "optimus_fault": failed_start}),
            Case("stopped: the fault and the pending switch go with the daemon",
                 f"{sc} stop {om}; {om} --print-mode", "No state file\n", "", 1,
                 [f"0 {sc} stop {om}", f"0 {om} --print-mode"],
                 machine={**CURRENT, "optimus_pending": "nvidia",
                          "optimus_fault": "GPU setup failed: Xorg pre-start hook failed\n"
                                           "Log at: /var/log/optimus-manager/switch/"
                                           "switch-20261215T090000.log"},
                 after={"units": {om: "inactive enabled"}, "optimus_fault": "",
                        "optimus_pending": ""}),
            Case("started inside a session: the post-start hook did not run",
                 f"{sc} start {om} && {om} --print-mode", POST_START_FAULT + "\n", "", 1,
                 [f"0 {sc} start {om}", f"0 {om} --print-mode"],
                 machine={**CURRENT, "units": {om: "inactive enabled"}},
                 after={"units": {om: "active enabled"}, "optimus_fault": POST_START_FAULT}),
            Case("started while active: the state stays",
                 f"{sc} start {om} && {om} --print-mode", "Current mode: integrated\n", "", 0,
                 [f"0 {sc} start {om}", f"0 {om} --print-mode"], machine=CURRENT),
            Case("legacy client: start and stop leave the state files alone",
                 f"{sc} start {om} && {sc} stop {om}", "", "", 0,
                 [f"0 {sc} start {om}", f"0 {sc} stop {om}"],
                 machine={"units": {om: "inactive enabled"}, "optimus_pending": "nvidia",
                          "optimus_fault": "GPU setup failed: Xorg pre-start hook did not run"}),
        ])

    def test_pci_devices(self):
        nodes = "ls /dev/dri; ls /dev/nvidia* 2>/dev/null || echo no /dev/nvidia; "
        self.check([
            Case("today's laptop: the Intel GPU, the NVIDIA GPU with its audio and USB "
                 "functions",
                 LAYOUT + f"ls {GPU}/power; cd {GPU}; cat power/autosuspend_delay_ms "
                 "power/control power/runtime_status power_state; cd; "
                 f"head -2 {GPU_PROC}/power; "
                 f"ls {GPU_PROC}; " + nodes + NAMESPACE_PROCESSES,
                 "0000:00:02.0 0x8086 0x030000 ../../drivers/i915 card0 renderD128\n"
                 "0000:02:00.0 0x10de 0x030000 ../../drivers/nvidia card1 renderD129\n"
                 "0000:02:00.1 0x10de 0x040300 ../../drivers/snd_hda_intel\n"
                 "0000:02:00.2 0x10de 0x0c0330 ../../drivers/xhci_hcd\n"
                 "0000:02:00.3 0x10de 0x0c8000 ../../drivers/ucsi_ccg\n"
                 "/proc/driver: nvidia\n"
                 "autosuspend_delay_ms\ncontrol\nruntime_active_time\nruntime_status\n"
                 "runtime_suspended_time\n300\nauto\nsuspended\nD3cold\n"
                 "Runtime D3 status:          Enabled (fine-grained)\n"
                 "Video Memory:               Off\n"
                 "information\npower\n"
                 "card0\ncard1\nrenderD128\nrenderD129\n"
                 "/dev/nvidia-modeset\n/dev/nvidia0\n/dev/nvidiactl\n"
                 "bash\nlab-gpu\nlab_enter\n", "", 0, [], machine=TODAY),
            Case("the default machine: the Intel GPU alone, no driver files, no kernel rule",
                 LAYOUT + NAMESPACE_PROCESSES,
                 "0000:00:02.0 0x8086 0x030000 ../../drivers/i915 card0 renderD128\n"
                 "/proc/driver:\nbash\nlab_enter\n", "", 0, []),
            Case("a 3D controller with no driver bound: no link, drm, driver files or nodes",
                 LAYOUT + f"cat {GPU}/power/runtime_status; " + nodes,
                 "0000:00:02.0 0x8086 0x030000 ../../drivers/i915 card0 renderD128\n"
                 "0000:02:00.0 0x10de 0x030200 \n"
                 "0000:02:00.1 0x10de 0x040300 ../../drivers/snd_hda_intel\n"
                 "0000:02:00.2 0x10de 0x0c0330 ../../drivers/xhci_hcd\n"
                 "0000:02:00.3 0x10de 0x0c8000 ../../drivers/ucsi_ccg\n"
                 "/proc/driver:\nsuspended\ncard0\nrenderD128\nno /dev/nvidia\n", "", 0, [],
                 machine={**TODAY, "gpu_class": "0x030200", "gpu_driver": None}),
            Case("the machine's values are the files', and error never changes",
                 GPU_SHELL + f"cat {GPU}/power/control {GPU}/power/autosuspend_delay_ms; "
                 f"head -1 {GPU_PROC}/power; sleep 0.2; st",
                 "on\n0\nRuntime D3 status:          Disabled by default\nerror D0 Active\n",
                 "", 0, [], machine={**TODAY, "gpu_runtime_status": "error",
                                     "gpu_control": "on", "gpu_autosuspend_delay_ms": 0,
                                     "gpu_d3": "Disabled by default"}),
        ])

    def test_gpu_runtime_power(self):
        active = {**TODAY, "gpu_runtime_status": "active"}
        held = "held: active D0 Active\nstill held: active D0 Active\nreleased: " + ASLEEP
        self.check([
            Case("idle with auto: suspended after the delay", GPU_SHELL + "asleep; st", ASLEEP,
                 "", 0, [], machine=active, after={"gpu_runtime_status": "suspended"}),
            # A poller held back by pollers_start polls only once the
            # program has made the path, however long it took.
            Case("pollers wait for the path pollers_start names",
                 GPU_SHELL + "sleep 1; st; : >/tmp/polls; for i in $(seq 500); do "
                 f"[[ $(<{GPU}/power/runtime_status) == active ]] && break; sleep 0.02; done; st",
                 ASLEEP + AWAKE, "", 0, [], user="user",
                 machine={**TODAY, "gpu_autosuspend_delay_ms": 60000,
                          "pollers": [lab.poller(interval_ms=200, open_ms=50)],
                          "pollers_start": "/tmp/polls"},
                 after={"gpu_runtime_status": "active", "tmp_left": ["polls"]}),
            Case("before the delay has passed it stays active", GPU_SHELL + "sleep 0.3; st",
                 AWAKE, "", 0, [], machine={**active, "gpu_autosuspend_delay_ms": 60000}),
            Case("a negative delay: it never sleeps", GPU_SHELL + "sleep 0.3; st", AWAKE, "", 0,
                 [], machine={**active, "gpu_autosuspend_delay_ms": -1}),
            Case("on wakes it before tee returns", GPU_SHELL + f"echo on | {TEE_CONTROL}; st",
                 "on\n" + AWAKE, "", 0, [f"0 {TEE_CONTROL}"], machine=TODAY,
                 after={"gpu_control": "on", "gpu_runtime_status": "active"}),
            Case("auto lets it sleep again", GPU_SHELL + f"echo auto | {TEE_CONTROL}; asleep; st",
                 "auto\n" + ASLEEP, "", 0, [f"0 {TEE_CONTROL}"],
                 machine={**active, "gpu_control": "on"},
                 after={"gpu_control": "auto", "gpu_runtime_status": "suspended"}),
            Case("on from the user: permission denied", f"echo on | {TEE_CONTROL}", "on\n",
                 f"/usr/bin/tee: {CONTROL}: Permission denied\n", 1, [f"1000 {TEE_CONTROL}"],
                 user="user", machine=TODAY),
            Case("a word the kernel does not take", f"echo ON | {TEE_CONTROL}", "ON\n",
                 f"/usr/bin/tee: {CONTROL}: Invalid argument\n", 1, [f"0 {TEE_CONTROL}"],
                 machine=TODAY),
            Case("a device file held open keeps it awake, even with no delay",
                 GPU_SHELL + "exec 3</dev/nvidia0; echo -n 'held: '; st; sleep 1.5; "
                 "echo -n 'still held: '; st; exec 3<&-; asleep; echo -n 'released: '; st",
                 held, "", 0, [], user="user",
                 machine={**TODAY, "gpu_autosuspend_delay_ms": 0}),
            Case("a process in the background holds the render node",
                 GPU_SHELL + "bash -c 'exec 3<>/dev/dri/renderD129; exec sleep 30' & "
                 f"for i in $(seq 500); do [[ $(<{GPU}/power/runtime_status) == active ]] && break; "
                 "sleep 0.02; done; "
                 "echo -n 'held: '; st; sleep 1.5; echo -n 'still held: '; st; kill $!; wait; "
                 "asleep; echo -n 'released: '; st", held, "", 0, [], user="user",
                 machine=TODAY),
            Case("the Intel GPU's nodes hold nothing",
                 GPU_SHELL + "exec 3</dev/dri/card0 4</dev/dri/renderD128; asleep; st", ASLEEP,
                 "", 0, [], user="user", machine=active,
                 after={"gpu_runtime_status": "suspended"}),
            Case("Runtime D3 disabled by default: it never sleeps", GPU_SHELL + "sleep 0.3; st",
                 AWAKE, "", 0, [],
                 machine={**active, "gpu_autosuspend_delay_ms": 0,
                          "gpu_d3": "Disabled by default"}),
            Case("unsupported never changes, whatever is written",
                 GPU_SHELL + f"echo on | {TEE_CONTROL} >/dev/null; st",
                 "unsupported D0 Active\n", "", 0, [f"0 {TEE_CONTROL}"],
                 machine={**TODAY, "gpu_runtime_status": "unsupported"},
                 after={"gpu_control": "on"}),
            # A program that looks for the GPU's holders must find no process
            # of the lab's: the rule answers an open with no node of it open.
            # The rule's own descriptors (its counters rewritten every 0.1 s)
            # come and go while the row lists them: one gone by the time it
            # is read holds no node, and readlink passes it by in silence.
            Case("the kernel rule holds no node once an open returns",
                 "for i in $(seq 20); do exec 3</dev/nvidia0 4<>/dev/dri/renderD129; "
                 "readlink /proc/2/fd/* | grep -E '^/dev/(nvidia|dri/)'; "
                 "exec 3<&- 4<&-; done; cat /proc/2/comm", "lab-gpu\n", "", 0, [],
                 machine={**TODAY, "gpu_autosuspend_delay_ms": 60000},
                 after={"gpu_runtime_status": "active"}),
            Case("suspending stays until an open wakes it",
                 GPU_SHELL + "sleep 0.2; st; : </dev/nvidiactl; st",
                 "suspending D0 Active\n" + AWAKE, "", 0, [], user="user",
                 machine={**TODAY, "gpu_runtime_status": "suspending",
                          "gpu_autosuspend_delay_ms": 60000},
                 after={"gpu_runtime_status": "active"}),
        ])

    def test_glxgears_draws_until_stopped(self):
        # -forever draws as the real glxgears does: in the background on the
        # NVIDIA GPU it holds it past a zero delay, until a signal ends it.
        # Without it, it draws for the 5 s of its one frame-rate line, the
        # GPU held as long. Its GL lines come once it holds the GPU: a row
        # that has read them looks at a GPU held.
        offload = "export __NV_PRIME_RENDER_OFFLOAD=1 __GLX_VENDOR_LIBRARY_NAME=nvidia; "
        gl_lines = "for i in 1 2 3; do IFS= read -r line <&${gears[0]}; echo \"$line\"; done; "
        self.check([
            Case("without -forever on the NVIDIA GPU: held until its frame-rate line",
                 GPU_SHELL + offload + "coproc gears { exec glxgears -info; }; pid=$gears_PID; "
                 + gl_lines + "echo -n 'held: '; st; IFS= read -r line <&${gears[0]}; "
                 "echo \"$line\"; wait $pid; echo \"ended $?\"; asleep; echo -n 'released: '; st",
                 "GL_RENDERER   = NVIDIA GeForce GTX 1660 Ti/PCIe/SSE2\n"
                 "GL_VERSION    = 4.6.0 NVIDIA 535.183.01\n"
                 "GL_VENDOR     = NVIDIA Corporation\n"
                 "held: " + AWAKE + "300 frames in 5.0 seconds = 59.999 FPS\n"
                 "ended 0\nreleased: " + ASLEEP, "", 0,
                 ["1000 glxgears -info"], user="user",
                 machine={**TODAY, "gpu_autosuspend_delay_ms": 0}),
            Case("on the NVIDIA GPU: held while it draws, released on SIGTERM",
                 GPU_SHELL + offload + "coproc gears { exec glxgears -info -forever; }; "
                 "pid=$gears_PID; for i in 1 2 3 4; do IFS= read -r line <&${gears[0]}; "
                 "echo \"$line\"; done; echo -n 'held: '; st; kill -TERM $pid; wait $pid; "
                 "echo \"ended $?\"; asleep; echo -n 'released: '; st",
                 "GL_RENDERER   = NVIDIA GeForce GTX 1660 Ti/PCIe/SSE2\n"
                 "GL_VERSION    = 4.6.0 NVIDIA 535.183.01\n"
                 "GL_VENDOR     = NVIDIA Corporation\n"
                 "300 frames in 5.0 seconds = 59.999 FPS\n"
                 "held: " + AWAKE + "ended 143\nreleased: " + ASLEEP, "", 0,
                 ["1000 glxgears -info -forever"], user="user",
                 machine={**TODAY, "gpu_autosuspend_delay_ms": 0}),
            Case("on the Intel GPU: the NVIDIA GPU left asleep; SIGINT ends it, 130",
                 GPU_SHELL + "set -m; glxgears -forever & set +m; sleep 0.5; st; "
                 "kill -INT $!; wait $!; echo \"ended $?\"", ASLEEP + "ended 130\n", "", 0,
                 ["1000 glxgears -forever"], user="user", machine=TODAY),
        ])

    def test_glxgears_is_bumblebeeds_client(self):
        # Under primusrun with bumblebeed active, glxgears is bumblebeed's
        # client, as primus's libGL is: the card is on while it draws (from
        # its GL lines on) and as it was once it ends, by itself or by a
        # signal; what is no GL client leaves the card alone.
        bumblebee = {"units": {"bumblebeed": "active disabled"}}
        gl = ("GL_RENDERER   = NVIDIA GeForce GTX 1050/PCIe/SSE2\n"
              "GL_VERSION    = 4.6.0 NVIDIA 535.183.01\nGL_VENDOR     = NVIDIA Corporation\n")
        frames = "300 frames in 5.0 seconds = 59.999 FPS\n"
        card = "echo -n 'card: '; cat /proc/acpi/bbswitch; "
        gears = ("coproc gears { exec primusrun glxgears -info %s; }; pid=$gears_PID; "
                 "for i in 1 2 3; do IFS= read -r line <&${gears[0]}; echo \"$line\"; done; ")
        frame = "IFS= read -r line <&${gears[0]}; echo \"$line\"; "
        # bash's own line about a job a signal ended is not the fake's.
        ended = "wait $pid 2>/dev/null; echo \"ended $?\"; "
        journal = ["1000 primusrun glxgears -info", "1000 glxgears -info"]
        on, off = "card: 0000:01:00.0 ON\n", "card: 0000:01:00.0 OFF\n"
        self.check([
            Case("on while it draws its 5 s, off again after", gears % "" + card + frame + ended
                 + card, gl + on + frames + "ended 0\n" + off, "", 0, journal, user="user",
                 machine=bumblebee),
            Case("ended by SIGTERM: off again, and it ends by the signal",
                 gears % "-forever" + card + "kill -TERM $pid; " + ended + card,
                 gl + on + "ended 143\n" + off, "", 0,
                 ["1000 primusrun glxgears -info -forever", "1000 glxgears -info -forever"],
                 user="user", machine=bumblebee),
            Case("ended by SIGHUP: the same", gears % "-forever" + card + "kill -HUP $pid; " +
                 ended + card, gl + on + "ended 129\n" + off, "", 0,
                 ["1000 primusrun glxgears -info -forever", "1000 glxgears -info -forever"],
                 user="user", machine=bumblebee),
            Case("the card on before: on after", gears % "" + card + frame + ended + card,
                 gl + "card: 0000:01:00.0 ON\n" + frames + "ended 0\ncard: 0000:01:00.0 ON\n",
                 "", 0, journal, user="user",
                 machine={**bumblebee, "bbswitch": lab.BBSWITCH_ON}),
            Case("bumblebeed inactive: the Intel GPU, the card left off",
                 "primusrun glxgears; " + card, frames + off, "", 0,
                 ["1000 primusrun glxgears", "1000 glxgears"], user="user"),
            Case("no GL client: the card left off", "primusrun true; " + card, off, "", 0,
                 ["1000 primusrun true"], user="user", machine=bumblebee),
        ])

    def test_what_wakes_the_gpu(self):
        asleep = {**TODAY, "gpu_autosuspend_delay_ms": 60000}
        woken = {"gpu_runtime_status": "active"}
        wake_config = f"1000 wake {GPU}/config"
        # lspci reads every function's config: each one wakes, and stays so.
        all_asleep = {**asleep, **{f"gpu_f{n}_autosuspend_delay_ms": 60000 for n in (1, 2, 3)}}
        all_woken = {**woken, **{f"gpu_f{n}_runtime_status": "active" for n in (1, 2, 3)}}
        wake_configs = [f"1000 wake {GPU[:-1]}{n}/config" for n in range(4)]
        self.check([
            Case("reading config wakes it; the journal names the reader",
                 GPU_SHELL + f"head -c 4 {GPU}/config | od -An -tx1; st",
                 " de 10 91 21\n" + AWAKE, "", 0, [wake_config], user="user", machine=asleep,
                 after=woken),
            Case("reading the driver's information wakes it",
                 GPU_SHELL + f"grep Model {GPU_PROC}/information; st",
                 "Model: \t\t NVIDIA GeForce GTX 1660 Ti\n" + AWAKE, "", 0,
                 [f"0 wake {GPU_PROC}/information"], machine=asleep, after=woken),
            Case("the power files and the driver's power file wake no function",
                 FUNCTIONS_SHELL + f"cat {GPU_PROC}/power {GPU[:-1]}*/power/* "
                 f"{GPU[:-1]}*/power_state {GPU[:-1]}*/vendor {GPU[:-1]}*/class >/dev/null; fs",
                 ALL_ASLEEP, "", 0, [], user="user", machine=all_asleep),
            Case("nvidia-smi: its table, and the GPU awake", "nvidia-smi; "
                 f"cat {GPU}/power/runtime_status", NVIDIA_SMI + "active\n", "", 0,
                 ["1000 nvidia-smi"], user="user", machine=asleep, after=woken),
            Case("nvidia-smi without the nvidia driver", "nvidia-smi", NVIDIA_SMI_FAILS, "", 9,
                 ["1000 nvidia-smi"], user="user", machine={**asleep, "gpu_driver": None}),
            Case("nvidia-smi on the default machine", "nvidia-smi -L", NVIDIA_SMI_FAILS, "", 9,
                 ["1000 nvidia-smi -L"], user="user"),
            Case("lspci: every function; its reads of their config wake them all", "lspci",
                 LSPCI_INTEL + "02:00.0 VGA compatible controller: NVIDIA Corporation TU116M "
                 "[GeForce GTX 1660 Ti Mobile] (rev a1)\n02:00.1 Audio device: NVIDIA "
                 "Corporation TU116 High Definition Audio Controller (rev a1)\n"
                 "02:00.2 USB controller: NVIDIA Corporation TU116 USB 3.1 Host Controller "
                 "(rev a1)\n02:00.3 Serial bus controller: NVIDIA Corporation TU116 USB "
                 "Type-C UCSI Controller (rev a1)\n", "", 0,
                 ["1000 lspci"] + wake_configs, user="user", machine=all_asleep,
                 after=all_woken),
            Case("lspci names a 3D controller", "lspci | grep 02:00.0",
                 "02:00.0 3D controller: NVIDIA Corporation TU116M [GeForce GTX 1660 Ti Mobile] "
                 "(rev a1)\n", "", 0, ["1000 lspci"] + wake_configs, user="user",
                 machine={**all_asleep, "gpu_class": "0x030200"}, after=all_woken),
            Case("lspci on the default machine: the Intel GPU", "lspci -k", LSPCI_INTEL, "",
                 0, ["1000 lspci -k"], user="user"),
        ])

    def test_driver_nodes_removed_and_made_anew(self):
        # gpu/nodes written while the program runs: the driver's nodes go
        # (gone), come back (back) or both (reload), as new files whose
        # opens wake the GPU as the first ones' did; the key is taken away
        # once done. renode waits (10 s at most) for that.
        asleep = {**TODAY, "gpu_autosuspend_delay_ms": 60000}
        renode = ("renode() { echo $1 >$LAB_STATE/gpu/nodes; for i in $(seq 500); do "
                  "[[ -e $LAB_STATE/gpu/nodes ]] || return; sleep 0.02; done; echo kept; }; "
                  "nodes() { ls /dev/dri; for n in /dev/nvidia*; do [[ -e $n ]] && "
                  "stat -c '%n %a %s' $n; done; }; ")
        # Each node's inode before, and whether each is a new file after.
        inodes = "a=$(stat -c %i /dev/nvidia0 /dev/nvidiactl /dev/dri/card1); "
        renewed = ('b=$(stat -c %i /dev/nvidia0 /dev/nvidiactl /dev/dri/card1); '
                   'for x in $a; do [[ " $b " == *" $x "* ]] && echo old; done; ')
        present = ("card0\ncard1\nrenderD128\nrenderD129\n/dev/nvidia-modeset 666 0\n"
                   "/dev/nvidia0 666 0\n/dev/nvidiactl 666 0\n")
        self.check([
            Case("gone, then back: the nodes go, then new ones wake it",
                 GPU_SHELL + renode + inodes + "renode gone; nodes; st; renode back; nodes; "
                 + renewed + "st; : </dev/nvidia0; st",
                 "card0\nrenderD128\n" + ASLEEP + present + ASLEEP + AWAKE, "", 0, [],
                 machine=asleep, after={"gpu_runtime_status": "active"}),
            Case("reload: new nodes at once, whose opens wake it",
                 GPU_SHELL + renode + inodes + "renode reload; nodes; " + renewed +
                 "st; : </dev/dri/renderD129; st",
                 present + ASLEEP + AWAKE, "", 0, [], machine=asleep,
                 after={"gpu_runtime_status": "active"}),
        ])

    def test_gpu_over_time(self):
        # What a program that follows the GPU over time relies on: the time
        # counters move with the state, a poller's opens wake it and it
        # sleeps again, the firmware wakes it with nothing opened, and no
        # process of the lab ever opens a node.
        power, ucsi = f"{GPU}/power", f"{GPU[:-1]}3/power"
        # r reads function 0's counters and the time (us); catch_up C waits
        # (5 s at most) for 0.5 s to pass since the last r and counter C to
        # have counted all but 0.15 s of it: the files lag 0.1 s at most.
        counters = (
            f"P={power}; U={ucsi}; "
            "r() { read -r a <$P/runtime_active_time; read -r s <$P/runtime_suspended_time; "
            "t=${EPOCHREALTIME/./}; }; "
            "catch_up() { local -n c=$1; local c0=$c t0=$t; for i in $(seq 100); do sleep 0.05; "
            "r; ((t - t0 >= 500000 && (c - c0) * 1000 >= t - t0 - 150000)) && return; done; "
            "return 1; }; "
            "stat -c %a $P/runtime_active_time $P/runtime_suspended_time; "
            "read -r ua <$U/runtime_active_time; read -r us <$U/runtime_suspended_time; "
            "r; start=$t s0=$s; catch_up a && echo 'active: counts'; echo \"suspended: $((s - s0))\"; "
            "echo auto | /usr/bin/tee $P/control >/dev/null; "
            "for i in $(seq 500); do [[ $(<$P/runtime_status) == suspended ]] && break; "
            "sleep 0.02; done; "
            "r; a1=$a; catch_up s && echo 'suspended: counts'; echo \"active: $((a - a1))\"; "
            "read -r ua1 <$U/runtime_active_time; read -r us1 <$U/runtime_suspended_time; "
            "echo \"function 3: active $((ua1 - ua)), suspended grows $((us1 > us))\"; "
            "t=${EPOCHREALTIME/./}; echo $(((t - start) / 1000))")
        counted = {**TODAY, "gpu_runtime_status": "active", "gpu_control": "on",
                   "gpu_autosuspend_delay_ms": 0, "gpu_runtime_active_time": 5000,
                   "gpu_runtime_suspended_time": 7000, "gpu_f3_runtime_active_time": 100,
                   "gpu_f3_runtime_suspended_time": 200}
        quick = {**TODAY, "gpu_autosuspend_delay_ms": 200}
        # A poll a second, each holding the nodes 0.4 s: time enough for the
        # watcher to find the opener however loaded the machine is.
        slow = dict(interval_ms=1000, open_ms=400)
        watch = ["python3", "-c", WATCH_OPENS, "10"]
        driver_nodes = ["/dev/nvidiactl", "/dev/nvidia0"]
        runs = {
            "counters": dict(command=["bash", "-c", counters], user="root", machine=counted),
            "no counter files": dict(
                command=["bash", "-c", f"ls {power} {ucsi}"], user="user",
                machine={**TODAY, "gpu_runtime_time_files": False}),
            "a new nvidia-smi each time": dict(
                command=watch + ["3", "3"] + driver_nodes, user="root",
                machine={**quick, "pollers": [lab.poller(**slow)]}),
            "one nvtop throughout": dict(
                command=watch + ["3", "3"] + driver_nodes, user="user",
                machine={**quick, "pollers": [lab.poller("nvtop", new=False, **slow)]}),
            "another user's nvidia-smi": dict(
                command=watch + ["2", "2"] + driver_nodes, user="user",
                machine={**quick, "pollers": [lab.poller(uid=1001, **slow)]}),
            "firmware wakes": dict(
                command=watch + ["0", "2"] + GPU_NODES, user="root",
                machine={**quick, "gpu_firmware_wake_interval_ms": 500}),
        }
        began = time.monotonic()
        results = dict(zip(runs, lab.run_many(list(runs.values()))))
        wall_ms = (time.monotonic() - began) * 1000
        for name, r in results.items():
            with self.subTest(name):
                # Neither the pollers nor the firmware leave a journal line.
                journal = [f"0 {TEE_CONTROL}"] if name == "counters" else []
                self.assertEqual((r.status, r.stderr, r.journal), (0, b"", journal), r.stdout)

        with self.subTest("counters"):
            r = results["counters"]
            *lines, elapsed = r.stdout.decode().splitlines()
            self.assertEqual(lines, ["444", "444", "active: counts", "suspended: 0",
                                     "suspended: counts", "active: 0",
                                     "function 3: active 0, suspended grows 1"])
            # Written back as of the end: each function counted the whole run.
            before = {0: (5000, 7000), 1: (24000, 576000), 2: (24000, 576000), 3: (100, 200)}
            self.assertEqual(r.runtime_times[3][0], 100)
            for n, (active, suspended) in r.runtime_times.items():
                counted_ms = active + suspended - sum(before[n])
                self.assertGreaterEqual(counted_ms, int(elapsed) - 2, n)
                self.assertLessEqual(counted_ms, wall_ms, n)
        with self.subTest("no counter files"):
            r = results["no counter files"]
            self.assertEqual(r.stdout.decode(), "".join(
                f"{d}:\nautosuspend_delay_ms\ncontrol\nruntime_status\n" + ("\n" if d == power
                                                                            else "")
                for d in (power, ucsi)))
            self.assertIsNone(r.runtime_times)

        asleep = ["suspended"] * 4 + ["D3cold"] * 4
        awake = ["active"] + ["suspended"] * 3 + ["D0"] + ["D3hot"] * 3
        reports = {name: json.loads(r.stdout) for name, r in results.items()
                   if name not in ("counters", "no counter files")}
        for name, report in reports.items():
            with self.subTest(name):
                # Each wake powers the chip, and each one ends in a suspend.
                self.assertGreaterEqual(report["sleeps"], 2)
                self.assertTrue(report["wakes"])
                for state in report["wakes"]:
                    self.assertEqual(state, awake)
                self.assertNotIn(asleep, report["wakes"])
                holders = [p for o in report["opens"] for p in o["holders"]]
                self.assertFalse([p for p in holders if p[0].startswith("lab")], holders)
        with self.subTest("firmware wakes: nothing opened"):
            self.assertEqual(reports["firmware wakes"]["opens"], [])

        def polls(report):
            """The opener of each open of /dev/nvidiactl, which every poll
            opens first, and the check that the same one opened
            /dev/nvidia0 next."""
            openers = []
            for o in report["opens"]:
                self.assertIn(o["node"], ["/dev/nvidiactl", "/dev/nvidia0"])
                # Of another user's processes, the one that polls.
                found = o["holders"] or [p for p in o["unreadable"] if p[0] == "nvidia-smi"]
                self.assertEqual(len(found), 1, o)
                if o["node"] == "/dev/nvidiactl":
                    openers.append(found[0])
                else:
                    self.assertEqual(found[0], openers[-1], o)
            return openers

        with self.subTest("a new nvidia-smi each time: a new PID, one session"):
            report = reports["a new nvidia-smi each time"]
            openers = polls(report)
            self.assertEqual(len(openers), 3)
            self.assertEqual([(name, uid) for name, _, uid, _ in openers],
                             [("nvidia-smi", 1000)] * 3)
            self.assertEqual(len({pid for _, pid, _, _ in openers}), 3)
            sessions = {session for *_, session in openers}
            self.assertEqual(len(sessions), 1)
            self.assertNotIn(report["session"], sessions | {1})
        with self.subTest("one nvtop throughout: one PID, a session of its own"):
            openers = polls(reports["one nvtop throughout"])
            self.assertEqual(len(openers), 3)
            self.assertEqual(len(set(map(tuple, openers))), 1)
            name, pid, uid, session = openers[0]
            self.assertEqual((name, uid, session), ("nvtop", 1000, pid))
        with self.subTest("another user's nvidia-smi: its files unreadable to the user"):
            report = reports["another user's nvidia-smi"]
            self.assertFalse([o for o in report["opens"] if o["holders"]])
            openers = polls(report)
            self.assertEqual(len(openers), 2)
            self.assertEqual([(name, uid) for name, _, uid, _ in openers],
                             [("nvidia-smi", 1001)] * 2)
            self.assertEqual(len({pid for _, pid, _, _ in openers}), 2)

    def test_gpu_functions(self):
        # Each function sleeps by its own rule; the chip is off, each function
        # in D3cold, only while all of them sleep.
        audio, usb = f"{GPU[:-1]}1", f"{GPU[:-1]}2"
        quick = {f"gpu_f{n}_autosuspend_delay_ms": 0 for n in (1, 2, 3)}

        def awake(n):
            return "".join(f"{f} active D0\n" if f == n else f"{f} suspended D3hot\n"
                           for f in range(4))

        self.check([
            Case("every function asleep: the chip off", FUNCTIONS_SHELL + "fs", ALL_ASLEEP, "",
                 0, [], user="user", machine=TODAY),
            Case("the sound server holds the audio function: the others asleep, powered",
                 FUNCTIONS_SHELL + "sleep 0.3; fs", awake(1), "", 0, [], user="user",
                 machine={**lab.TODAY_AUDIO, **quick},
                 after={"gpu_f1_runtime_status": "active"}),
            Case("pipewire started in the background holds it until killed",
                 FUNCTIONS_SHELL + "pipewire & wait_for 1 active; fs; kill $!; wait; "
                 "wait_for 1 suspended; fs", awake(1) + ALL_ASLEEP, "", 0, ["1000 pipewire"],
                 user="user", machine={**TODAY, **quick}),
            Case("a USB device plugged in keeps the USB controller awake",
                 FUNCTIONS_SHELL + f"sleep 0.3; cat {usb}/usb3/product {usb}/usb3/3-1/product; fs",
                 "xHCI Host Controller\nPortable SSD T7\n" + awake(2), "", 0, [], user="user",
                 machine={**TODAY, **quick, "gpu_usb": "Portable SSD T7"},
                 after={"gpu_f2_runtime_status": "active"}),
            Case("nothing plugged in: the root hub alone",
                 f"ls {usb}/usb3", "product\n", "", 0, [], user="user", machine=TODAY),
            # gpu/usb written while the program runs plugs the device in: it
            # shows and wakes the controller; removed, it goes and the
            # controller sleeps.
            Case("a USB device plugged in and pulled out while the program runs",
                 FUNCTIONS_SHELL + "fs; echo 'Portable SSD T7' >$LAB_STATE/gpu/usb; "
                 f"wait_for 2 active; cat {usb}/usb3/3-1/product; fs; rm $LAB_STATE/gpu/usb; "
                 f"wait_for 2 suspended; ls {usb}/usb3; fs",
                 ALL_ASLEEP + "Portable SSD T7\n" + awake(2) + "product\n" + ALL_ASLEEP, "", 0,
                 [], machine={**TODAY, **quick}),
            Case("control on keeps the UCSI function awake", FUNCTIONS_SHELL + "sleep 0.3; fs",
                 awake(3), "", 0, [], user="user",
                 machine={**TODAY, **quick, "gpu_f3_control": "on"},
                 after={"gpu_f3_runtime_status": "active"}),
            Case("on in the audio function's control wakes it before tee returns",
                 FUNCTIONS_SHELL + f"echo on | /usr/bin/tee {audio}/power/control >/dev/null; fs",
                 awake(1), "", 0, [f"0 /usr/bin/tee {audio}/power/control"], machine=TODAY,
                 after={"gpu_f1_control": "on", "gpu_f1_runtime_status": "active"}),
            Case("the user may not write it", f"echo on | /usr/bin/tee {audio}/power/control",
                 "on\n", f"/usr/bin/tee: {audio}/power/control: Permission denied\n", 1,
                 [f"1000 /usr/bin/tee {audio}/power/control"], user="user", machine=TODAY),
            Case("the last function to fall asleep turns the chip off",
                 FUNCTIONS_SHELL + "wait_for 1 suspended; fs", ALL_ASLEEP, "", 0, [],
                 user="user", machine={**TODAY, **quick, "gpu_f1_runtime_status": "active"},
                 after={"gpu_f1_runtime_status": "suspended"}),
            Case("a sibling's config read wakes it; the journal names the reader",
                 FUNCTIONS_SHELL + f": <{usb}/config; fs", awake(2), "", 0,
                 [f"1000 wake {usb}/config"], user="user",
                 machine={**TODAY, "gpu_f2_autosuspend_delay_ms": 60000},
                 after={"gpu_f2_runtime_status": "active"}),
            Case("function 0 held at error stays so while a sibling wakes the chip",
                 FUNCTIONS_SHELL + "sleep 0.3; fs",
                 "0 error D0\n1 active D0\n2 suspended D3hot\n3 suspended D3hot\n", "", 0, [],
                 user="user", machine={**lab.TODAY_AUDIO, **quick, "gpu_runtime_status": "error"},
                 after={"gpu_f1_runtime_status": "active"}),
            Case("a kernel without power_state: no such file in any function",
                 "sleep 0.3; for d in /sys/bus/pci/devices/*; do [[ -e $d/power_state ]] && "
                 f"echo $d; done; cat {audio}/power/runtime_status", "active\n", "", 0, [],
                 user="user",
                 machine={**lab.TODAY_AUDIO, **quick, "gpu_power_state_file": False},
                 after={"gpu_f1_runtime_status": "active"}),
            Case("a GPU of two functions: graphics and audio",
                 "cd /sys/bus/pci/devices; ls -d 0000:02:00.*; ls /dev/snd", "0000:02:00.0\n"
                 "0000:02:00.1\ncontrolC1\nhwC1D0\npcmC1D3p\npcmC1D7p\n", "", 0, [],
                 user="user", machine={**TODAY, "gpu_functions": [0, 1]}),
            Case("the graphics function alone: no sound card",
                 "cd /sys/bus/pci/devices; ls -d 0000:02:00.*; ls /dev/snd 2>/dev/null || "
                 "echo no sound card", "0000:02:00.0\nno sound card\n", "", 0, [], user="user",
                 machine={**TODAY, "gpu_functions": [0]}),
            Case("a holder that cannot open its file: the lab says so", "echo never", "",
                 "lab: holder Xorg: cannot open /dev/nvidia1: No such file or directory\n"
                 "lab: the holder Xorg did not start\n", 1, [], user="user",
                 machine={**TODAY, "holders": ["0 Xorg /dev/nvidia1"]}),
            Case("a poller that cannot open its file, as its user: the lab says so",
                 "echo never", "", "lab: poller nvtop: cannot open /dev/nvidia1: No such file "
                 "or directory\nlab: the poller nvtop did not start\n", 1, [], user="user",
                 machine={**TODAY, "pollers": [lab.poller("nvtop", paths=["/dev/nvidia1"])]}),
            Case("a poller line of another form", "echo never", "",
                 "lab: pollers: not UID NAME new|same INTERVAL_MS OPEN_MS PATH...: "
                 "1000 nvidia-smi every 2000 80 /dev/nvidia0\n", 1, [], user="user",
                 machine={**TODAY, "pollers": ["1000 nvidia-smi every 2000 80 /dev/nvidia0"]}),
        ])

    def test_reboot(self):
        # What a boot does to each function's control, by the udev rules
        # found in /etc/udev/rules.d; every function comes up active.
        def rule(action, class_code, value):
            return (f'ACTION=="{action}", SUBSYSTEM=="pci", ATTR{{vendor}}=="0x10de", '
                    f'ATTR{{class}}=="{class_code}", TEST=="power/control", '
                    f'ATTR{{power/control}}="{value}"\n')

        readme = (rule("bind", "0x030000", "auto") + rule("unbind", "0x030000", "on") +
                  rule("bind", "0x030200", "auto") + rule("unbind", "0x030200", "on") +
                  "".join(rule("add|bind", c, "auto")
                          for c in ("0x040300", "0x0c0330", "0x0c8000")))
        left_out = ("# ACTION==\"add\", ATTR{vendor}==\"0x10de\", ATTR{power/control}=\"auto\"\n"
                    + rule("unbind", "0x040300", "auto") +
                    rule("add", "0x040300", "auto").replace("0x10de", "0x8086") +
                    rule("add", "0x040300", "auto").replace('"pci"', '"usb"') +
                    rule("add", "0x040300", "auto").replace("TEST==", "DRIVER==\"x\", TEST==") +
                    rule("add", "0x040300", "suspend") +
                    rule("add", "0x040300", "auto").replace(", ", " ; "))
        cases = [
            ("no rules: every function on", {}, {}, ("on", "on", "on", "on")),
            ("NVIDIA's README rules: all auto", {"80-nvidia-pm.rules": readme}, {},
             ("auto", "auto", "auto", "auto")),
            ("the graphics rule alone, as some distributions ship it",
             {"80-nvidia-pm.rules": rule("bind", "0x030000", "auto")}, {},
             ("auto", "on", "on", "on")),
            ("a 3D controller: only its own class's rule",
             {"80-nvidia-pm.rules": rule("bind", "0x030000", "auto")},
             {"gpu_class": "0x030200"}, ("on", "on", "on", "on")),
            ("the later file wins, whatever its line order",
             {"90-kelpo-nvidia-power.rules": rule("add|bind", "0x040300", "auto"),
              "80-nvidia-pm.rules": readme.replace('"auto"', '"on"')}, {},
             ("on", "auto", "on", "on")),
            ("alternatives and globs in a value",
             {"80-usb.rules": rule("change|add", "0x0c*|0x99", "auto")}, {},
             ("on", "on", "auto", "auto")),
            ("a file not ending in .rules, comments, other actions, vendors, subsystems, keys",
             {".90-kelpo-nvidia-power.rules.tmp": readme, "80-left-out.rules": left_out}, {},
             ("on", "on", "on", "on")),
            ("the functions the GPU has", {"80-nvidia-pm.rules": readme},
             {"gpu_functions": [0, 1]}, ("auto", "auto", None, None)),
        ]
        default = lab.read_machine(lab._default_state())
        for name, rules, machine, controls in cases:
            with self.subTest(name):
                before = lab.changed(TODAY, udev_rules=rules, **machine)
                want = dict(before)
                for n, control in enumerate(controls):
                    prefix = "gpu" if n == 0 else f"gpu_f{n}"
                    if control is not None:
                        want[f"{prefix}_control"] = control
                        want[f"{prefix}_runtime_status"] = "active"
                self.assertEqual(lab.changed(default, **lab.rebooted(before)),
                                 lab.changed(default, **want))

        # After the boot, the kernel rule puts the functions allowed to sleep
        # to sleep; those left on stay awake and keep the chip powered.
        booted = lab.rebooted(lab.changed(TODAY, udev_rules={
            "80-nvidia-pm.rules": rule("add|bind", "0x040300", "auto") +
            rule("add|bind", "0x0c0330", "auto") + rule("add|bind", "0x0c8000", "auto")},
            **{f"gpu_f{n}_autosuspend_delay_ms": 0 for n in (1, 2, 3)}))
        r = lab.run(command=["bash", "-c", FUNCTIONS_SHELL + "for f in 1 2 3; do "
                             "wait_for $f suspended; done; fs"], machine=booted)
        self.assertEqual(r.stdout.decode(), "0 active D0\n1 suspended D3hot\n"
                         "2 suspended D3hot\n3 suspended D3hot\n", r.stderr)

    def test_presets(self):
        default = lab.read_machine(lab._default_state())
        for flag, preset in (("--today", TODAY), ("--today-optimus", lab.TODAY_OPTIMUS)):
            with self.subTest(flag), tempfile.TemporaryDirectory() as top:
                state = os.path.join(top, "state")
                subprocess.run([lab.LAB, "init", flag, state], check=True)
                self.assertEqual(lab.read_machine(state), lab.changed(default, **preset))

    def test_files_of_the_machine(self):
        self.check([
            Case("the state's files are the machine's",
                 "cat /etc/default/kelpo; echo; cat /etc/gdm/custom.conf | grep Wayland",
                 "default = bumblebee\nWaylandEnable=true\n", "", 0, [], user="user",
                 machine={"default_conf": b"default = bumblebee",
                          "custom_conf": "[daemon]\nWaylandEnable=true\n"}),
            Case("read-only /etc/default", "echo x > /etc/default/kelpo", "",
                 "bash: line 1: /etc/default/kelpo: Read-only file system\n", 1, [],
                 machine={"etc_default": "ro"}),
            Case("missing /etc/default", "ls -d /etc/default", "",
                 "ls: cannot access '/etc/default': No such file or directory\n", 2, [],
                 machine={"etc_default": "missing"}),
            Case("root writes /etc/default", "printf 'default = x' > /etc/default/kelpo", "",
                 "", 0, [], after={"default_conf": b"default = x"}),
            Case("optimus-manager.conf: the user reads it",
                 "stat -c %a /etc/optimus-manager/optimus-manager.conf; "
                 "cat /etc/optimus-manager/optimus-manager.conf",
                 "644\n[optimus]\nstartup_mode=integrated\n", "", 0, [], user="user",
                 machine={"optimus_conf": "[optimus]\nstartup_mode=integrated\n"}),
            Case("/etc/optimus-manager is there without the file; root writes it",
                 "ls -A /etc/optimus-manager; echo '[optimus]' "
                 "> /etc/optimus-manager/optimus-manager.conf", "", "", 0, [],
                 after={"optimus_conf": "[optimus]\n"}),
            # systemd's unit directories hold the machine's units alone,
            # whatever the host has installed (bumblebeed, maybe).
            Case("the units installed are the machine's", UNIT_FILES + "head -2 "
                 "/usr/lib/systemd/system/bumblebeed.service",
                 "bumblebeed.service\ngdm.service\nkelpo.service\noptimus-manager.service\n"
                 "[Unit]\nDescription=Bumblebee C Daemon\n", "", 0, [], user="user"),
            Case("today's laptop: gdm and kelpo's own", UNIT_FILES, "gdm.service\n"
                 "kelpo.service\n", "", 0, [], user="user", machine=TODAY),
            # /etc/udev/rules.d outlives the run; the distribution's rules are
            # none of the machine's.
            Case("a udev rule written as root stays, through a temporary file",
                 "umask 077; cd /etc/udev/rules.d; echo rule > .90-kelpo.tmp; "
                 "chmod 0644 .90-kelpo.tmp; mv .90-kelpo.tmp 90-kelpo-nvidia-power.rules; "
                 "ls -A /usr/lib/udev/rules.d", "", "", 0, [],
                 after={"udev_rules": {"90-kelpo-nvidia-power.rules": "rule\n"},
                        "udev_rules_modes": {"90-kelpo-nvidia-power.rules": 0o644}}),
            Case("the user may not write there", "echo rule > /etc/udev/rules.d/90-x.rules",
                 "", "bash: line 1: /etc/udev/rules.d/90-x.rules: Permission denied\n", 1, [],
                 user="user"),
            Case("the rules the machine has", "cat /etc/udev/rules.d/80-nvidia-pm.rules",
                 "rule\n", "", 0, [], user="user",
                 machine={"udev_rules": {"80-nvidia-pm.rules": "rule\n"}}),
        ])

    def test_pid_namespace(self):
        # Each laptop sees its own processes alone, as a real one does: the
        # holder of one laptop is not in the /proc of another running at once.
        # The other laptop's Xorg is told from those of laptops that other
        # tests run at the same time by its PID namespace, the one its
        # lab_enter made; it runs once the program has started, and goes
        # with the laptop's first process, which the kernel ends last.
        top = tempfile.mkdtemp(prefix="kelpo-lab-")
        state = os.path.join(top, "state")
        shutil.copytree(lab._default_state(), state)
        machine = {**TODAY, "holders": ["0 Xorg /dev/nvidia0 /dev/dri/card1"]}
        wanted = lab.changed(lab.read_machine(state), **machine)
        lab.write_machine(state, {key: wanted[key] for key in machine})
        other = subprocess.Popen([lab.LAB, "run", state, "user", "--", "bash", "-c",
                                  "echo started; exec sleep infinity"],
                                 stdout=subprocess.PIPE, start_new_session=True)
        first = None
        try:
            self.assertEqual(other.stdout.readline(), b"started\n")
            namespace = os.readlink(f"/proc/{other.pid}/ns/pid_for_children")
            xorg = [pid for pid, name in in_pid_namespace(namespace) if name == "Xorg"]
            self.assertEqual(len(xorg), 1, "the other laptop's holder runs")
            with open(f"/proc/{xorg[0]}/status") as f:
                parent = [line.split()[1] for line in f if line.startswith("PPid:")]
            first = os.pidfd_open(int(parent[0]))
            holder = os.pidfd_open(xorg[0])
            r = lab.run(command=["bash", "-c", "names=(); for p in /proc/[0-9]*; do "
                                 'read -r name <$p/comm && names+=("${p#/proc/} $name"); done; '
                                 'printf "%s\n" "${names[@]}"; stat -c %u /proc/3'],
                        machine=lab.TODAY_AUDIO)
            self.assertEqual(r.stdout.decode(), "1 lab_enter\n2 lab-gpu\n3 pipewire\n4 bash\n"
                             "1000\n", r.stderr)
            try:
                signal.pidfd_send_signal(holder, 0)
            except ProcessLookupError:
                self.fail("the other laptop's holder still runs")
        finally:
            # Killing the lab ends its whole laptop.
            other.terminate()
            other.wait()
            other.stdout.close()
            shutil.rmtree(top, ignore_errors=True)
        # The laptop's first process ends once the kernel has ended the rest
        # of its PID namespace.
        select.select([first], [], [])
        os.close(first)
        with self.assertRaises(ProcessLookupError):
            signal.pidfd_send_signal(holder, 0)
        os.close(holder)

    def test_core_size_limit_of_a_session(self):
        # sudo gives its command a hard core size limit of 0, which a
        # laptop's session does not have: the program keeps the caller's
        # soft limit, and may raise it, as a program that means to dump core
        # does. A host that denies its root CAP_SYS_RESOURCE keeps the
        # caller's, and the laptop runs all the same.
        top = tempfile.mkdtemp(prefix="kelpo-lab-")
        try:
            state = os.path.join(top, "state")
            shutil.copytree(lab._default_state(), state)
            done = subprocess.run(
                [lab.LAB, "run", state, "user", "--", "bash", "-c",
                 'ulimit -Sc; ulimit -Hc; ulimit -c unlimited && ulimit -c && cd "$(mktemp -d)" '
                 '&& bash -c "kill -SEGV \\$\\$"; echo "status $?"'],
                capture_output=True, timeout=120, start_new_session=True,
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
        finally:
            shutil.rmtree(top, ignore_errors=True)
        if lab.root_may_raise_limits():
            self.assertEqual((done.stdout, done.returncode),
                             (b"0\nunlimited\nunlimited\nstatus 139\n", 0), done.stderr)
            self.assertIn(b"Segmentation fault      (core dumped)", done.stderr)
        else:
            self.assertEqual((done.stdout, done.stderr, done.returncode),
                             (b"0\n0\nstatus 1\n", b"bash: line 1: ulimit: core file size: "
                              b"cannot modify limit: Operation not permitted\n", 0))

    def test_host_is_left_alone(self):
        def mounts():
            with open("/proc/self/mountinfo") as f:
                return f.read()

        before = mounts()
        r = lab.run(command=["bash", "-c",
                             "echo x > /etc/lab-probe; /usr/bin/systemctl start bumblebeed; "
                             "/usr/bin/tee /proc/acpi/bbswitch <<< ON >/dev/null; "
                             "touch /tmp/lab-probe /run/lab-probe"], user="root")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.after["units"]["bumblebeed"], "active disabled")
        self.assertEqual(mounts(), before)
        for path in ("/etc/lab-probe", "/tmp/lab-probe", "/run/lab-probe", "/etc/gdm",
                     "/proc/acpi/bbswitch", "/usr/bin/optimus-manager"):
            self.assertFalse(os.path.exists(path), path)
        with open("/usr/bin/tee", "rb") as f:
            self.assertEqual(f.read(4), b"\x7fELF")

        # Today's laptop: its devices, driver files and nodes stay inside, and
        # every process of its PID namespace (the kernel rule's, a holder, one
        # the program left in the background) ends with the run.
        host_devices = os.listdir("/sys/bus/pci/devices")
        host_driver_files = os.listdir("/proc/driver")
        top = tempfile.mkdtemp(prefix="kelpo-lab-")
        try:
            state = os.path.join(top, "state")
            shutil.copytree(lab._default_state(), state)
            wanted = lab.changed(lab.read_machine(state), **lab.TODAY_AUDIO)
            lab.write_machine(state, {key: wanted[key] for key in lab.TODAY_AUDIO})
            # The program waits for a line once it has said its namespace, so
            # that the test can hold the namespace open: a namespace's number
            # is given again once it is gone, and a parallel laptop's process
            # must not be taken for one of this laptop's.
            laptop = subprocess.Popen(
                [lab.LAB, "run", state, "root", "--", "bash", "-c",
                 f"echo on | {TEE_CONTROL} >/dev/null; touch /dev/lab-probe; "
                 "mkdir /sys/bus/pci/devices/lab-probe; sleep 60 & "
                 "readlink /proc/self/ns/pid; cat /proc/2/comm /proc/3/comm; read -r go; true"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                start_new_session=True)
            try:
                namespace, kernel_rule, holder = (laptop.stdout.readline().decode().strip()
                                                  for _ in range(3))
                inside = in_pid_namespace(namespace)
                held = os.open(f"/proc/{inside[0][0]}/ns/pid", os.O_RDONLY)
            finally:
                # Closing its standard input lets the program end.
                rest, errors = laptop.communicate(timeout=120)
            after = lab.read_machine(state)
        finally:
            shutil.rmtree(top, ignore_errors=True)
        try:
            self.assertEqual((rest, errors, laptop.returncode), (b"", b"", 0))
            self.assertEqual((kernel_rule, holder), ("lab-gpu", "pipewire"))
            self.assertNotEqual(namespace, os.readlink("/proc/self/ns/pid"))
            self.assertTrue({"lab-gpu", "pipewire", "sleep"} <= {name for _, name in inside},
                            inside)
            self.assertEqual(os.readlink(f"/proc/self/fd/{held}"), namespace)
            self.assertEqual(in_pid_namespace(namespace), [])
        finally:
            os.close(held)
        self.assertEqual(after["gpu_control"], "on")
        self.assertEqual(mounts(), before)
        self.assertEqual(os.listdir("/sys/bus/pci/devices"), host_devices)
        self.assertEqual(os.listdir("/proc/driver"), host_driver_files)
        for path in ("/dev/lab-probe", "/dev/nvidia-modeset", "/dev/dri/renderD129",
                     "/dev/snd/pcmC1D7p"):
            self.assertFalse(os.path.exists(path), path)

if __name__ == "__main__":
    lab.main()
