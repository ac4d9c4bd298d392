"""Runs the real kelpo in the simulated laptop (tests/laptop/lab) for the
end-to-end tests: a test states the machine before, the user and the
arguments, and gets back stdout, the exit status, the journal of outside
commands and the machine after.

A machine is a dict; `run` starts from the lab's default machine and applies
the keys it is given:

  units            {unit: "active enabled" | "inactive disabled" | "failed ..." |
                   "activating ..." (its daemon failed, waiting to be restarted)};
                   a unit left out is not installed
  unit_dirs        {unit: "/etc/systemd/system" | "/run/systemd/system"}: the
                   directory of that unit's file (an administrator's unit, a
                   runtime one); a unit left out has it in /usr/lib/systemd/system
  unit_faults      {unit: "start stop enable disable status"}: the systemctl
                   verbs that fail on that installed unit (as root; status for
                   anyone), leaving it as it was
  optimus_client   the optimus-manager client: "legacy" (of around 2020) or
                   "current" (optimus-manager-git of 2026)
  optimus_mode     optimus-manager's present mode, e.g. "intel" ("integrated"
                   for the current client)
  optimus_startup  its startup mode; for the current client the daemon's copy
                   of its configuration, so while the unit is not active the
                   client answers the package default, nvidia
  optimus_pending  (current client) the mode a switch asked for the next login
  optimus_kernel   (current client) the optimus-manager.startup= kernel parameter
  optimus_fault    (current client) the lines of a fatal state, e.g.
                   "Failed to start: optimus-manager.service"; systemctl
                   starting the unit when not active sets "GPU setup failed:
                   Xorg post-start hook did not run" and a "Log at: ..." line
                   (a start inside a running session); stopping it empties
                   this and optimus_pending
  optimus_refuse   (current client) the line with which --switch refuses
  bbswitch         text of /proc/acpi/bbswitch, None when the module is absent
  modules          loaded kernel modules, a list
  modules_in_use   modules a program holds open (rmmod refuses them), a list
  packages         {name: installed package that provides it}, for pacman -Qq
  default_conf     bytes of /etc/default/kelpo, None when absent
  default_conf_mode  permission bits to give that file before the run, e.g.
                   0o600 (root owns it); set only: a run's mode of the file
                   after is Result.default_conf_mode
  default_conf_owner  (uid, gid) to give that file before the run; set only,
                   read back as Result.default_conf_owner
  etc_default_others  (after a run) what /etc/default holds besides kelpo:
                   sorted paths below it, e.g. a file left half-written
  etc_default      "rw", "ro" (read-only bind) or "missing" (no /etc/default)
  custom_conf      text of /etc/gdm/custom.conf, None when absent
  optimus_conf     text of /etc/optimus-manager/optimus-manager.conf (mode
                   0644), None when absent (the default)
  sudo             "cached" | "password" | "refused" | "norights" |
                   "ask PASSWORD" (asks on the terminal) | "expires N [STATE]"
                   (cached for N more runs of a command, `sudo -n true` not
                   counted, then STATE, default "refused"). Read back as
                   the file's first line: a password once given, it is
                   "cached", and the state `sudo -k` brings back ("password"
                   or "ask PASSWORD") stays out of sight on its second line
  missing          fake programs left off PATH, the host's own copies hidden
                   too, e.g. ["primusrun"] or ["sudo"]: bash finds no such
                   command
  tmp_left         (after a run) what was left in the laptop's /tmp
  nvidia_gpu       the NVIDIA GPU's PCI address, e.g. "0000:02:00.0", None
                   (the default) for none: then /sys/bus/pci/devices holds the
                   Intel GPU (0000:00:02.0) alone. With one, the lab lays out
                   its sysfs files, its audio function (.1), the nvidia
                   driver's /proc/driver/nvidia/gpus/ADDRESS/power and
                   information, /dev/nvidia0, nvidiactl, nvidia-modeset and
                   /dev/dri/card0, card1, renderD128, renderD129, and plays the
                   kernel's runtime power management while the program runs
                   (tests/laptop/README.md)
  gpu_runtime_status  its power/runtime_status before and after: "suspended"
                   (the default), "active", "suspending", "resuming", "error",
                   "unsupported"
  gpu_control      its power/control, "auto" (the default) or "on"
  gpu_autosuspend_delay_ms  its idle time before it sleeps, an int (300);
                   negative: never
  gpu_d3           the driver's "Runtime D3 status", e.g. "Enabled
                   (fine-grained)" (the default), "Disabled by default",
                   "Not supported"; the GPU sleeps only when it starts with
                   Enabled
  gpu_driver       the driver bound to it, "nvidia" (the default) or None
                   (no driver link, no drm nodes, no /proc/driver/nvidia, no
                   /dev/nvidia*)
  gpu_class        its PCI class, "0x030000" (the default) or "0x030200"
  gpu_functions    the GPU's PCI functions, a list: [0, 1] (the default:
                   graphics and HD audio) or, on today's laptop, [0, 1, 2, 3]
                   (with the USB xHCI and USB Type-C UCSI functions); [0]: the
                   graphics function alone
  gpu_f1_runtime_status, gpu_f1_control, gpu_f1_autosuspend_delay_ms (and
                   gpu_f2_..., gpu_f3_...)  the power/ files of function 1
                   (2, 3) before and after, as gpu_runtime_status, ...:
                   "suspended", "auto", 300 by default. Function 1 is held
                   awake by a process with its sound card's /dev/snd nodes
                   open, function 2 by a USB device plugged in, function 3 by
                   nothing; the chip is off (every power_state D3cold) only
                   while every function is suspended, else a suspended one
                   reads D3hot
  gpu_usb          the product name of a USB device plugged into the GPU's
                   USB-C port (function 2's usb3/3-1/product), None (the
                   default): nothing plugged; \\xNN stands for a byte (not 00)
                   and \\\\ for a backslash (see escaped_name). A script run as
                   root plugs one in while it runs by writing
                   $LAB_STATE/gpu/usb, and pulls it out by removing it (the
                   machine after says what it left)
  gpu_power_state_file  False: a kernel without the power_state files
                   (True, the default: each function has one)
  gpu_runtime_active_time, gpu_runtime_suspended_time (and gpu_f1_..., ...)
                   set only: the kernel's time counters of function 0 (1, 2,
                   3) when the run starts, ms, ints: by default 24000 and
                   576000 (a boot ten minutes ago, the GPU awake for 24 s).
                   They go on counting while the run lasts (the files
                   power/runtime_active_time and runtime_suspended_time,
                   never more than 0.1 s behind), so a test reads them as
                   they were at its end in Result.runtime_times
  gpu_runtime_time_files  False: a kernel without those two files in any
                   function (True, the default)
  gpu_firmware_wake_interval_ms  the firmware has the driver wake function 0
                   this often (ms), with nothing opened; it sleeps again
                   after its delay. The first wake comes one interval after
                   the start. None (the default): never
  gpu_resume_ms    each resume of a function takes this long (ms), its
                   runtime_status `resuming` meanwhile; the open that woke
                   it returns after. None (the default): at once
  holders          processes the lab starts in the laptop before the program
                   and ends after it, a list of "UID NAME PATH...": each runs
                   as UID, named NAME (its comm; \\xNN and \\\\ as in
                   gpu_usb, up to 15 bytes), with the PATHs open, e.g.
                   SOUND_SERVER or "0 Xorg /dev/nvidia0 /dev/dri/card1"
  pollers          programs that open the GPU's nodes for a moment at an
                   interval, a list of "UID NAME new|same INTERVAL_MS OPEN_MS
                   PATH..." (made by `poller`): each poll opens every PATH
                   (waking its function, as any open does), holds them for
                   OPEN_MS and closes them; the first one INTERVAL_MS after
                   the start. `new`: each poll a new process named NAME (as a
                   script running nvidia-smi), started by a long-lived
                   `lab-poller`; `same`: one process NAME throughout (as
                   nvtop). They run as UID in a session of their own, leave
                   no journal line, and end with the run. None by default
  pollers_start    a path in the laptop, e.g. "/tmp/polls": the pollers count
                   their first interval from when the program creates it
                   (once what it follows them with is ready), not from the
                   start. None (the default): from the start
  crowd            a desktop's process table: (COUNT, FDS), COUNT ordinary
                   processes named desktop-N, a quarter root's and the rest
                   the user's, each holding FDS descriptors (/dev/null,
                   socket pairs, pipes), started before the program and ended
                   after it; None (the default): none. TODAY_DESKTOP has 400
                   of 50
  udev_rules       {name: text} of /etc/udev/rules.d, which outlives the run
                   (the files kelpo writes there land here); `reboot` and
                   `rebooted` apply them
  udev_rules_modes  {name: permission bits} of those files, e.g. 0o644 (set
                   after udev_rules)
  udev_rules_dir   "rw" (the default) or "ro": /etc/udev/rules.d bound
                   read-only, so that root cannot write a rule there

Set only (not read back), for `kelpo doctor` (tests/laptop/lab_settings.c):
  files            {absolute path: text} laid out in the laptop, the host's
                   modprobe.d, profile.d, environment(.d) and bumblebee files
                   hidden, e.g. {"/etc/modprobe.d/nvidia.conf": "options ..."}
  files_modes      {absolute path: permission bits} of those files
  cmdline          /proc/cmdline's text
  mem_sleep        /sys/power/mem_sleep's text ("s2idle [deep]" by default)
  gpu_params       /proc/driver/nvidia/params's text
  gpu_version      /proc/driver/nvidia/version's text
  gpu_connectors, intel_connectors  {connector: status} of the NVIDIA GPU's
                   card1 and the Intel GPU's card0, e.g. {"HDMI-A-1":
                   "connected"}; none by default
  env              {name: value} added to the program's environment
  daemons          processes started from the fakes before the program and
                   ended after it, a list of "UID PROGRAM ARGS...", e.g.
                   PERSISTENCED_UVM

Dict-valued keys (units, unit_faults, unit_dirs, packages, udev_rules, udev_rules_modes)
given to `run` or `changed` are merged into the default ones; a None value
removes the entry.
"""

import atexit
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

# Every laptop starts with the default actions of SIGINT and SIGQUIT, as a
# login session does, however the tests were started: a runner started in
# the background of a script ignores both, the lab passes that on, and a
# program cannot undo it (bash cannot even trap a signal ignored at its
# start), so a row that ends a program with SIGINT would wait for it for
# good. A handler, unlike SIG_IGN, does not pass through exec; this one
# leaves the runner as deaf to them as it was.
for _ignored in (signal.SIGINT, signal.SIGQUIT):
    if signal.getsignal(_ignored) is signal.SIG_IGN:
        signal.signal(_ignored, lambda number, frame: None)

HERE = os.path.dirname(os.path.abspath(__file__))
LAB = os.path.join(HERE, "..", "laptop", "lab")
USER_UID = 1000

ESC = b"\x1b"
ERROR = ESC + b"[1;31mError:" + ESC + b"[0m "
INFO = ESC + b"[1;36m==>" + ESC + b"[0m "
WARNING = ESC + b"[1;33mWarning:" + ESC + b"[0m "
PRIVILEGE_NOTICE = ESC + b"[32m==>" + ESC + b"[0m Privilege scalation needed\n"

NEEDS_ROOT = ("end-to-end tests need root (or sudo) for the private mount "
              "namespaces of the simulated laptop; skipped")


def _b(text):
    return text if isinstance(text, bytes) else text.encode()


def escaped_name(name):
    """A holder's name or a USB product (bytes) in the form the state dir
    gives it: printable ASCII but the backslash as it is, any other byte as
    \\xNN, a backslash as \\\\."""
    return "".join("\\\\" if byte == 0x5c else chr(byte) if 0x20 < byte < 0x7f
                   else f"\\x{byte:02x}" for byte in _b(name))


def error(text):
    return ERROR + _b(text) + b"\n"


def info(text):
    return INFO + _b(text) + b"\n"


def warning(text):
    return WARNING + _b(text) + b"\n"


def uid(user):
    return 0 if user == "root" else USER_UID


def privileged(user, line, runs=True):
    """Journal lines of one privileged command line: as root the line itself;
    as the normal user the sudo probe, sudo, and the line as root when sudo
    lets it run. `line` is the command's journal form without the uid."""
    if user == "root":
        return [f"0 {line}"]
    lines = [f"{USER_UID} sudo -n true", f"{USER_UID} sudo {line}"]
    if runs:
        lines.append(f"0 {line}")
    return lines


def refused(line):
    """Journal lines of a privileged command line that sudo refuses: the
    probe, sudo asking in vain, and the probe again that tells sudo's refusal
    from a failure of the line itself."""
    return privileged("user", line, runs=False) + [f"{USER_UID} sudo -n true"]


# sudo's own last words when it refuses, by the fake sudo's mode.
SUDO_SAYS = {"refused": "sudo: 3 incorrect password attempts",
             "norights": "lab is not in the sudoers file."}


def systemctl(user, verb, unit):
    return f"{uid(user)} /usr/bin/systemctl {verb} {unit}"


def unit_step(user, verb, unit, runs=True):
    """Journal lines of a start or stop of `unit` that has something to do:
    the caller's read-only `systemctl status`, then the privileged line (see
    `privileged`; runs=False: sudo did not let it run)."""
    return [systemctl(user, "status", unit),
            *privileged(user, f"/usr/bin/systemctl {verb} {unit}", runs)]


def unit_step_refused(verb, unit):
    """The same when sudo refuses the normal user (see `refused`)."""
    return [systemctl("user", "status", unit), *refused(f"/usr/bin/systemctl {verb} {unit}")]


def unit_step_skipped(user, unit):
    """Journal of a start of a running unit, or a stop of one that is
    inactive or not installed: the status query alone, nothing privileged."""
    return [systemctl(user, "status", unit)]


# Today's usual laptop: neither Bumblebee nor bbswitch nor optimus-manager,
# the NVIDIA GPU asleep under runtime power management, the nvidia driver
# bound (`lab init --today`); and the same with optimus-manager's current
# client in hybrid mode, its unit running, its startup mode hybrid as its
# configuration file says (`lab init --today-optimus`).
TODAY = {"bbswitch": None, "units": {"bumblebeed": None, "optimus-manager": None},
         "missing": ["primusrun", "optimus-manager"], "nvidia_gpu": "0000:02:00.0",
         "gpu_functions": [0, 1, 2, 3],
         "modules": ["nvidia", "nvidia_modeset", "nvidia_uvm", "nvidia_drm"]}
TODAY_OPTIMUS = {**TODAY, "units": {"bumblebeed": None, "optimus-manager": "active enabled"},
                 "missing": ["primusrun"], "optimus_client": "current",
                 "optimus_mode": "hybrid", "optimus_startup": "hybrid",
                 "optimus_conf": "[optimus]\nstartup_mode=hybrid\n"}
TODAY_GPU = "/sys/bus/pci/devices/0000:02:00.0"
# A sound server (PipeWire) holding the HDMI sound card of the GPU's audio
# function, as a holder line; and today's laptop with it running.
SOUND_SERVER = "1000 pipewire /dev/snd/controlC1 /dev/snd/pcmC1D3p"
TODAY_AUDIO = {**TODAY, "holders": [SOUND_SERVER]}


def poller(name="nvidia-smi", interval_ms=2000, open_ms=80, new=True, uid=USER_UID,
           paths=("/dev/nvidiactl", "/dev/nvidia0")):
    """A line of the machine key `pollers`: by default a status-bar script
    running nvidia-smi every 2 s, each run a new process that holds the
    driver's nodes for 80 ms; new=False: one process doing it throughout, as
    a monitor (e.g. name="nvtop") does."""
    return f"{uid} {name} {'new' if new else 'same'} {interval_ms} {open_ms} {' '.join(paths)}"


def _crowd(text):
    """The crowd's (COUNT, FDS), or None."""
    return tuple(int(word) for word in text.split()) if text else None


# Today's laptop with such a script: the GPU wakes every 2 s, for the
# autosuspend delay after each run.
TODAY_POLLER = {**TODAY, "pollers": [poller()]}
PERSISTENCED_UVM = "0 nvidia-persistenced --user nvidia-persistenced --uvm-persistence-mode"
# Today's laptop with several settings wrong at once: runtime D3 disabled in
# a modprobe.d file, a monitor on the NVIDIA GPU's HDMI port,
# optimus-manager-git's profile.d file exporting the offload variables,
# nvidia-persistenced with UVM persistence, video memory preserved without
# the sleep units and saved to /tmp, a tmpfs.
TODAY_MISCONFIGURED = {
    **TODAY, "gpu_d3": "Disabled",
    "files": {"/etc/modprobe.d/nvidia.conf":
              "blacklist nouveau\noptions nvidia NVreg_DynamicPowerManagement=0x00 "
              "NVreg_PreserveVideoMemoryAllocations=1\n",
              "/etc/profile.d/optimus-manager.sh":
              "# By default use the dGPU on Wayland for everything\n"
              "if [ \"$XDG_SESSION_TYPE\" = wayland ]; then\n"
              "    export __NV_PRIME_RENDER_OFFLOAD=1\n"
              "    export __GLX_VENDOR_LIBRARY_NAME=nvidia\n"
              "    export __VK_LAYER_NV_optimus=NVIDIA_only\n"
              "fi\n"},
    "gpu_params": "DynamicPowerManagement: 0\nPreserveVideoMemoryAllocations: 1\n"
                  "EnableS0ixPowerManagement: 0\nTemporaryFilePath: \"\"\n",
    "gpu_connectors": {"HDMI-A-1": "connected", "DP-1": "disconnected"},
    "intel_connectors": {"eDP-1": "connected"},
    # The monitor keeps the GPU's own function, and so the chip, on.
    "gpu_runtime_status": "active",
    "daemons": [PERSISTENCED_UVM]}

# Today's laptop at a desktop's scale: 400 processes of 50 descriptors each
# (20,000), and the status-bar script's nvidia-smi every 2 s.
TODAY_DESKTOP = {**TODAY_POLLER, "crowd": (400, 50)}

# The capability that lets root raise a hard resource limit.
_CAP_SYS_RESOURCE = 24


def root_may_raise_limits():
    """Whether this process (the lab's root) may raise a hard resource
    limit: some containers and VMs deny their root CAP_SYS_RESOURCE."""
    with open("/proc/self/status") as f:
        effective = next(int(line.split()[1], 16) for line in f if line.startswith("CapEff:"))
    return bool(effective >> _CAP_SYS_RESOURCE & 1)


def core_dumps():
    """Whether a program in the laptop may lift its core size limit and dump
    core, as on a laptop: the lab lifts the hard limit that sudo sets to 0,
    where this host lets its root do so."""
    return (resource.getrlimit(resource.RLIMIT_CORE)[1] == resource.RLIM_INFINITY
            or root_may_raise_limits())


# What the default machine shows and runs, shared by the tables.
BBSWITCH_ON = "0000:01:00.0 ON\n"
BBSWITCH_OFF = "0000:01:00.0 OFF\n"
NVIDIA_MODULES = ["nvidia", "nvidia_modeset", "nvidia_uvm"]
# check_already_nvidia with optimus-manager active in intel mode.
ALREADY_NVIDIA_CHECK = [systemctl("user", "status", "optimus-manager"),
                        "1000 optimus-manager --print-mode"]
# check_display_manager with gdm-prime enabled and Wayland off; the cat of
# custom.conf is no fake and leaves no line.
DISPLAY_MANAGER_CHECK = ["1000 pacman -Qq gdm", systemctl("user", "status", "gdm")]


_MERGED = ("units", "unit_faults", "unit_dirs", "packages", "udev_rules", "udev_rules_modes")
# Text state of the optimus-manager fake beside the two modes, one file each.
_OPTIMUS_TEXTS = ("client", "pending", "kernel", "fault", "refuse")
# The NVIDIA GPU's keys: file in the state's gpu/ dir, and whether None means
# no file.
_GPU = {"nvidia_gpu": ("address", True), "gpu_runtime_status": ("runtime_status", False),
        "gpu_control": ("control", False),
        "gpu_autosuspend_delay_ms": ("autosuspend_delay_ms", False),
        "gpu_d3": ("d3", False), "gpu_driver": ("driver", True), "gpu_class": ("class", False),
        **{f"gpu_f{n}_{name}": (f"f{n}/{name}", False) for n in (1, 2, 3)
           for name in ("runtime_status", "control", "autosuspend_delay_ms")},
        "gpu_usb": ("usb", True),
        "gpu_firmware_wake_interval_ms": ("firmware_wake_interval_ms", True),
        "gpu_resume_ms": ("resume_ms", True)}
# The kernel's time counters, set only: (function, file in the state's gpu/).
_GPU_TIMES = {f"gpu{'' if n == 0 else f'_f{n}'}_{name}": (n, name if n == 0 else f"f{n}/{name}")
              for n in range(4) for name in ("runtime_active_time", "runtime_suspended_time")}


def changed(machine, **changes):
    """A copy of `machine` with `changes` applied, merging dict-valued keys."""
    result = {key: (dict(value) if isinstance(value, dict) else
                    list(value) if isinstance(value, list) else value)
              for key, value in machine.items()}
    for key, value in changes.items():
        if key in _MERGED:
            merged = dict(result.get(key, {}))
            for name, item in value.items():
                if item is None:
                    merged.pop(name, None)
                else:
                    merged[name] = item
            result[key] = merged
        else:
            result[key] = value
    return result


def _read(path, binary=False):
    if not os.path.isfile(path):
        return None
    with open(path, "rb" if binary else "r") as f:
        return f.read()


def _write(path, content, mode=None):
    if content is None:
        if os.path.lexists(path):
            os.remove(path)
        return
    with open(path, "wb") as f:
        f.write(_b(content))
    if mode is not None:
        os.chmod(path, mode)


def _lines(text):
    return [] if not text else text.splitlines()


def _conf_mode(state):
    path = os.path.join(state, "etc-default", "kelpo")
    return os.stat(path).st_mode & 0o7777 if os.path.isfile(path) else None


def _conf_owner(state):
    path = os.path.join(state, "etc-default", "kelpo")
    if not os.path.isfile(path):
        return None
    info = os.stat(path)
    return (info.st_uid, info.st_gid)


def _others(directory):
    """Paths below `directory` other than its kelpo, sorted."""
    found = []
    for top, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.relpath(os.path.join(top, name), directory)
            if path != "kelpo":
                found.append(path)
    return sorted(found)


def _gpu_value(state, key):
    text = _read(os.path.join(state, "gpu", _GPU[key][0]))
    if text is None:
        return None
    text = text.strip()
    return int(text) if key.endswith("_ms") else text


def _runtime_times(state):
    """{function: (active ms, suspended ms)} of the NVIDIA GPU's functions;
    None without one, or without the files."""
    gpu = os.path.join(state, "gpu")
    if _read(os.path.join(gpu, "address")) is None or \
            os.path.exists(os.path.join(gpu, "no_runtime_times")):
        return None
    functions = {0, *(int(n) for n in _lines(_read(os.path.join(gpu, "functions"))))}
    times = {}
    for n in sorted(functions):
        at = gpu if n == 0 else os.path.join(gpu, f"f{n}")
        times[n] = tuple(int(_read(os.path.join(at, f"runtime_{name}_time"))) for name in
                         ("active", "suspended"))
    return times


def _udev_rules(state):
    d = os.path.join(state, "etc-udev-rules.d")
    names = sorted(os.listdir(d)) if os.path.isdir(d) else []
    return ({name: _read(os.path.join(d, name)) for name in names},
            {name: os.stat(os.path.join(d, name)).st_mode & 0o7777 for name in names})


def read_machine(state):
    def entries(sub):
        d = os.path.join(state, sub)
        return {name: _read(os.path.join(d, name)).strip()
                for name in sorted(os.listdir(d))}

    if os.path.isdir(os.path.join(state, "etc-default")):
        etc_default = "ro" if os.path.exists(os.path.join(state, "etc-default-ro")) else "rw"
        default_conf = _read(os.path.join(state, "etc-default", "kelpo"), binary=True)
    else:
        etc_default, default_conf = "missing", None
    others = _others(os.path.join(state, "etc-default"))
    return {
        "units": entries("units"),
        "unit_faults": entries("unit-faults"),
        "unit_dirs": entries("unit-dirs"),
        "optimus_mode": (_read(os.path.join(state, "optimus-mode")) or "").strip(),
        "optimus_startup": (_read(os.path.join(state, "optimus-startup")) or "").strip(),
        **{f"optimus_{key}": (_read(os.path.join(state, f"optimus-{key}")) or "").strip()
           for key in _OPTIMUS_TEXTS},
        "bbswitch": _read(os.path.join(state, "acpi", "bbswitch")),
        "modules": _lines(_read(os.path.join(state, "modules"))),
        "modules_in_use": _lines(_read(os.path.join(state, "modules-in-use"))),
        "packages": entries("packages"),
        "default_conf": default_conf,
        "etc_default": etc_default,
        "etc_default_others": others,
        "custom_conf": _read(os.path.join(state, "etc-gdm", "custom.conf")),
        "optimus_conf": _read(os.path.join(state, "etc-optimus-manager",
                                           "optimus-manager.conf")),
        "sudo": (_read(os.path.join(state, "sudo")) or "").partition("\n")[0].strip(),
        "missing": _lines(_read(os.path.join(state, "missing"))),
        "tmp_left": _lines(_read(os.path.join(state, "tmp-left"))),
        **{key: _gpu_value(state, key) for key in _GPU},
        "gpu_functions": [int(n) for n in _lines(_read(os.path.join(state, "gpu", "functions")))],
        "gpu_power_state_file": not os.path.exists(os.path.join(state, "gpu", "no_power_state")),
        "gpu_runtime_time_files": not os.path.exists(os.path.join(state, "gpu",
                                                                  "no_runtime_times")),
        "holders": _lines(_read(os.path.join(state, "holders"))),
        "pollers": _lines(_read(os.path.join(state, "pollers"))),
        "pollers_start": (_read(os.path.join(state, "pollers-start")) or "").strip() or None,
        "crowd": _crowd(_read(os.path.join(state, "crowd"))),
        "udev_rules": _udev_rules(state)[0],
        "udev_rules_modes": _udev_rules(state)[1],
        "udev_rules_dir": "ro" if os.path.exists(os.path.join(state, "etc-udev-rules-ro"))
                          else "rw",
    }


def write_machine(state, machine):
    """Writes the keys of `machine` into a state dir made by `lab init`."""
    # The file's owner and mode apply to the file's content written before
    # them, and the mode comes last: a chown clears the set-group-ID bit.
    last = {"default_conf_owner": 1, "default_conf_mode": 2, "udev_rules_modes": 1, "files_modes": 1}
    for key, value in sorted(machine.items(), key=lambda item: last.get(item[0], 0)):
        if key == "udev_rules":
            d = os.path.join(state, "etc-udev-rules.d")
            for name in os.listdir(d):
                os.remove(os.path.join(d, name))
            for name, text in value.items():
                _write(os.path.join(d, name), text, 0o644)
        elif key == "udev_rules_modes":
            for name, mode in value.items():
                os.chmod(os.path.join(state, "etc-udev-rules.d", name), mode)
        elif key in _MERGED:
            d = os.path.join(state, key.replace("_", "-"))
            for name in os.listdir(d):
                os.remove(os.path.join(d, name))
            for name, item in value.items():
                _write(os.path.join(d, name), item + "\n")
        elif key == "optimus_mode":
            _write(os.path.join(state, "optimus-mode"), value + "\n", 0o666)
        elif key == "optimus_startup":
            _write(os.path.join(state, "optimus-startup"), value + "\n", 0o666)
        elif key.startswith("optimus_") and key[len("optimus_"):] in _OPTIMUS_TEXTS:
            _write(os.path.join(state, key.replace("_", "-")), value + "\n" if value else "",
                   0o666)
        elif key == "modules_in_use":
            _write(os.path.join(state, "modules-in-use"), "".join(m + "\n" for m in value))
        elif key == "bbswitch":
            _write(os.path.join(state, "acpi", "bbswitch"), value)
        elif key == "modules":
            _write(os.path.join(state, "modules"), "".join(m + "\n" for m in value))
        elif key == "default_conf":
            d = os.path.join(state, "etc-default")
            if os.path.isdir(d):
                _write(os.path.join(d, "kelpo"), value)
        elif key == "default_conf_mode":
            path = os.path.join(state, "etc-default", "kelpo")
            if value is not None and os.path.isfile(path):
                os.chmod(path, value)
        elif key == "default_conf_owner":
            path = os.path.join(state, "etc-default", "kelpo")
            if value is not None and os.path.isfile(path):
                os.chown(path, *value)
        elif key == "etc_default":
            _write(os.path.join(state, "etc-default-ro"), "" if value == "ro" else None)
            if value == "missing":
                shutil.rmtree(os.path.join(state, "etc-default"))
        elif key == "custom_conf":
            _write(os.path.join(state, "etc-gdm", "custom.conf"), value)
        elif key == "optimus_conf":
            _write(os.path.join(state, "etc-optimus-manager", "optimus-manager.conf"), value,
                   0o644)
        elif key == "sudo":
            _write(os.path.join(state, "sudo"), value + "\n", 0o666)
        elif key == "missing":
            _write(os.path.join(state, "missing"), "".join(m + "\n" for m in value))
        elif key in _GPU:
            name, none_is_absent = _GPU[key]
            if value is None and not none_is_absent:
                raise ValueError(f"{key} takes a value")
            _write(os.path.join(state, "gpu", name), None if value is None else f"{value}\n")
        elif key == "gpu_functions":
            _write(os.path.join(state, "gpu", "functions"), "".join(f"{n}\n" for n in value))
        elif key == "gpu_power_state_file":
            _write(os.path.join(state, "gpu", "no_power_state"), None if value else "")
        elif key == "gpu_runtime_time_files":
            _write(os.path.join(state, "gpu", "no_runtime_times"), None if value else "")
        elif key in _GPU_TIMES:
            _write(os.path.join(state, "gpu", _GPU_TIMES[key][1]), f"{value}\n")
        elif key == "pollers_start":
            _write(os.path.join(state, "pollers-start"), f"{value}\n" if value else None)
        elif key == "crowd":
            _write(os.path.join(state, "crowd"), f"{value[0]} {value[1]}\n" if value else None)
        elif key in ("holders", "pollers"):
            _write(os.path.join(state, key), "".join(h + "\n" for h in value) or None)
        elif key == "files":
            shutil.rmtree(os.path.join(state, "files"), ignore_errors=True)
            for path, text in value.items():
                target = os.path.join(state, "files", path.lstrip("/"))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                _write(target, text, 0o644)
        elif key == "files_modes":
            for path, mode in value.items():
                os.chmod(os.path.join(state, "files", path.lstrip("/")), mode)
        elif key in ("cmdline", "mem_sleep"):
            _write(os.path.join(state, key), value)
        elif key in ("gpu_params", "gpu_version"):
            _write(os.path.join(state, "gpu", key[4:]), value)
        elif key in ("gpu_connectors", "intel_connectors"):
            path = (os.path.join(state, "gpu", "connectors") if key == "gpu_connectors"
                    else os.path.join(state, "intel-connectors"))
            _write(path, "".join(f"{name} {status}\n" for name, status in value.items()) or None)
        elif key == "env":
            _write(os.path.join(state, "env"),
                   "".join(f"{name}={text}\n" for name, text in value.items()) or None)
        elif key == "daemons":
            _write(os.path.join(state, "daemons"), "".join(d + "\n" for d in value) or None)
        elif key == "udev_rules_dir":
            _write(os.path.join(state, "etc-udev-rules-ro"), "" if value == "ro" else None)
        else:
            raise KeyError(f"unknown machine key {key!r}")


_template = None
_template_lock = threading.Lock()


def _default_state():
    """A state dir made once by `lab init`, copied for every run."""
    global _template
    with _template_lock:
        if _template is not None:
            return _template
        top = tempfile.mkdtemp(prefix="kelpo-lab-template-")
        atexit.register(shutil.rmtree, top, True)
        _template = os.path.join(top, "state")
        subprocess.run([LAB, "init", _template], check=True)
        return _template


@dataclass
class Result:
    stdout: bytes
    stderr: bytes
    status: int
    journal: list = field(default_factory=list)
    before: dict = field(default_factory=dict)
    after: dict = field(default_factory=dict)
    default_conf_mode: int = None  # after the run; None: no file
    default_conf_owner: tuple = None  # (uid, gid) after the run; None: no file
    # {function: (active ms, suspended ms)} after the run; None: no NVIDIA
    # GPU or no such files
    runtime_times: dict = None


def run(args=(), machine=None, user="user", sudo=None, argv0="kelpo", stdin=b"",
        command=None, umask=None):
    """Runs `argv0 args...` in a fresh simulated laptop.

    args: a list of str or bytes (a str is split at spaces); user: "root" or
    "user" (uid 1000); sudo: the user's sudo mode (a machine key too); argv0:
    the invocation name: "kelpo" is found on PATH, "./NAME" runs a symlink
    NAME to kelpo in the working directory (spaces allowed). command: a whole
    argv to run instead of kelpo, e.g. ["bash", "-c", "..."] for the lab's
    own tests. umask: the program's umask (default: the caller's)."""
    if isinstance(args, (str, bytes)):
        args = args.split()
    machine = dict(machine or {})
    if sudo is not None:
        machine["sudo"] = sudo
    link = []
    if command is not None:
        argv0, args = command[0], list(command[1:])
    elif argv0.startswith("./"):
        link = ["--link", argv0[2:]]
    elif argv0 != "kelpo":
        raise ValueError("argv0 is kelpo or ./NAME")
    top = tempfile.mkdtemp(prefix="kelpo-lab-")
    try:
        os.chmod(top, 0o755)
        state = os.path.join(top, "state")
        shutil.copytree(_default_state(), state)
        defaults = read_machine(state)
        wanted = changed(defaults, **machine)
        write_machine(state, {key: wanted[key] for key in machine})
        before = read_machine(state)
        env = None
        if umask is not None:
            env = dict(os.environ, LAB_UMASK=f"{umask:03o}")
        # A session of its own: a program that signals its process group (as
        # Ctrl-C at a terminal does) must not reach the test runner.
        done = subprocess.run([LAB, "run", state, user, *link, "--", argv0, *args],
                              input=stdin, capture_output=True, timeout=120, env=env,
                              start_new_session=True)
        journal = _lines(_read(os.path.join(state, "journal")))
        return Result(done.stdout, done.stderr, done.returncode, journal,
                      before, read_machine(state), _conf_mode(state), _conf_owner(state),
                      _runtime_times(state))
    finally:
        shutil.rmtree(top, ignore_errors=True)


def reboot(state_dir):
    """Boots the machine of a state dir made by `lab init` (`lab reboot`):
    every GPU function's power/control back to "on", then the rules of
    udev_rules applied, every function "active"."""
    subprocess.run([LAB, "reboot", state_dir], check=True)


def rebooted(machine):
    """`machine` (changes to the default one, as `run` takes them) after a
    reboot: the same with the keys the boot changed, to give to `run`."""
    top = tempfile.mkdtemp(prefix="kelpo-lab-")
    try:
        state = os.path.join(top, "state")
        shutil.copytree(_default_state(), state)
        wanted = changed(read_machine(state), **machine)
        write_machine(state, {key: wanted[key] for key in machine})
        before = read_machine(state)
        reboot(state)
        after = read_machine(state)
        return changed(machine, **{key: value for key, value in after.items()
                                   if value != before[key]})
    finally:
        shutil.rmtree(top, ignore_errors=True)


def run_many(calls, workers=None):
    """Runs several cases side by side, each in its own laptop: `calls` is a
    list of keyword dicts for `run`; the results come back in that order.
    workers: how many at once (default twice the CPUs), e.g. all of them
    for laptops that mostly wait, as a watch of a few seconds does."""
    workers = workers or max(2, 2 * (os.cpu_count() or 1))
    with ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(lambda kwargs: run(**kwargs), calls))


@dataclass
class Case:
    """One row of an end-to-end table: the machine before (changes to the
    default one), the user and the arguments; the exact stdout, stderr and
    exit status, the ordered journal, and the changes to the machine after.
    conf_mode and conf_owner, when given, are the mode and (uid, gid) of
    /etc/default/kelpo after."""
    name: str
    args: list
    stdout: bytes
    status: int
    journal: list
    user: str = "user"
    sudo: str = "cached"
    argv0: str = "kelpo"
    machine: dict = field(default_factory=dict)
    after: dict = field(default_factory=dict)
    stderr: bytes = b""
    stdin: bytes = b""
    umask: int = None
    conf_mode: int = None
    conf_owner: tuple = None
    command: list = None


class Table(unittest.TestCase):
    """Runs rows side by side and checks each one as a subtest."""
    maxDiff = None

    def check(self, cases):
        results = run_many([dict(args=case.args, machine=case.machine, user=case.user,
                                 sudo=case.sudo, argv0=case.argv0, stdin=case.stdin,
                                 umask=case.umask, command=case.command)
                            for case in cases])
        for case, r in zip(cases, results):
            with self.subTest(case.name):
                self.assertEqual(r.stdout, case.stdout)
                self.assertEqual(r.stderr, case.stderr)
                self.assertEqual(r.status, case.status)
                self.assertEqual(r.journal, case.journal)
                self.assertEqual(r.after, changed(r.before, **case.after))
                if case.conf_mode is not None:
                    self.assertEqual(oct(r.default_conf_mode or 0), oct(case.conf_mode))
                if case.conf_owner is not None:
                    self.assertEqual(r.default_conf_owner, case.conf_owner)
        return results


def require_root():
    """setUpModule of every end-to-end module."""
    if os.geteuid() != 0:
        raise unittest.SkipTest(NEEDS_ROOT)


def main():
    """Entry of every end-to-end module: exit status 77 (skipped) when not
    root, so that CTest shows the tests as skipped, not failed."""
    if os.geteuid() != 0:
        print(NEEDS_ROOT)
        sys.exit(77)
    unittest.main()
