"""End-to-end tables of the NVIDIA GPU's whole chip on today's laptop
(runtime power management, no bbswitch): the chip is off only when the GPU's
own function is suspended in D3cold (or, without power_state, when every
function is suspended); `status` and `bar` say so, and while it is up who
uses it; `nvidia off` lets every function sleep, `nvidia on` wakes the GPU's
own, each storing a udev rule in the same root line (said before it) when
the stored one differs, or asking nothing when all is already so; what keeps
the chip up is named. On a laptop with bbswitch
none of it shows. No row wakes the GPU."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Case, error, info, systemctl  # noqa: E402
from test_config import STRACE  # noqa: E402
from test_power import BEFORE as BBSWITCH_BEFORE, off_steps  # noqa: E402
from test_status import NOT_INSTALLED, OWN, QUERIES, UNKNOWN, report  # noqa: E402
from test_today import (BEFORE, RULE_FILE, RULE_NAME, SEARCH, STORED_NOT_INSTALLED,  # noqa: E402
                        STORING, NoWakes, power_step, rule_text, today)

setUpModule = lab.require_root

TURN_ON = info("Turning on the NVIDIA GPU")
TURN_OFF = info("Turning off the NVIDIA GPU")
NOTICE = lab.PRIVILEGE_NOTICE
STILL_ON = "NVIDIA GPU is still on"
ADDRESSES = [f"0000:02:00.{n}" for n in range(4)]
KINDS = ["VGA controller", "audio function", "USB controller", "USB-C controller"]
GPU = lab.TODAY_GPU
# A function woken in a row stays awake for the run: no suspend races the
# program.
SLOW = 60000
XORG = "0 Xorg /dev/nvidia0 /dev/dri/card1"
# The laptop's PIDs (tests/laptop/README.md): 1 lab_enter, 2 lab-gpu, then
# the holders in the order given, then the program.
FIRST_HOLDER = 3
STATUS_JOURNAL = [OWN, systemctl("user", "status", "optimus-manager"),
                  systemctl("user", "status", "bumblebeed")]
# `off` asks root for the holders when the chip stays up.
HOLDER_SEARCH = ["1000 sudo -n true", f"1000 sudo {SEARCH}"]
RULE_OFF, RULE_ON = rule_text("auto"), rule_text("on")
# A monitor on the NVIDIA GPU's HDMI port, and the laptop's panel on the Intel GPU.
HDMI = {"HDMI-A-1": "connected", "DP-1": "disconnected"}
EDP = {"eDP-1": "connected"}


def key(n, name):
    """The machine key of function N's power file NAME."""
    return f"gpu_{name}" if n == 0 else f"gpu_f{n}_{name}"


def up(*functions, delay=SLOW):
    """Machine keys: those functions active, their delay `delay`."""
    keys = {}
    for n in functions:
        keys[key(n, "runtime_status")] = "active"
        keys[key(n, "autosuspend_delay_ms")] = delay
    return keys


def awake(*functions):
    """Machine keys: those functions active before the run, as a holder, a
    USB device or power/control `on` keeps them (the lab wakes them anyway)."""
    return {key(n, "runtime_status"): "active" for n in functions}


def stored(text, mode=0o644):
    """The machine's /etc/udev/rules.d holding kelpo's rule: before a run, or
    after one that wrote it (crash-safe, 0644)."""
    return {"udev_rules": {RULE_NAME: text}, "udev_rules_modes": {RULE_NAME: mode}}


def status_out(word):
    return report(om=NOT_INSTALLED, bb=NOT_INSTALLED, gpu=word.encode(),
                  default=STORED_NOT_INSTALLED, mode=UNKNOWN, startup=UNKNOWN)


def bar(word, tooltip):
    return (json.dumps({"text": f"NVIDIA {word}", "alt": word, "class": word,
                        "tooltip": tooltip}) + "\n").encode()


# The laptop's time counters by default: each function awake 24 s of a boot
# ten minutes ago, which the few seconds of a run do not move from 4%; the
# chip was on at least that long (longer, if they were not awake together).
AWAKE = "Awake since boot: at least 4% of the time"


def tooltip(*functions, kept_up=None, used_by=None, rule=None):
    """The runtime tooltip; each function as "STATUS D-STATE CONTROL", e.g.
    "suspended D3hot auto" ("-" for the D-state: no power_state file). The
    driver's video memory is off while the GPU's own function is suspended."""
    lines = ["NVIDIA GPU 0000:02:00.0"]
    for n, text in enumerate(functions):
        status, state, control = text.split()
        shown = status if state == "-" else f"{status} ({state})"
        lines.append(f"{ADDRESSES[n]} {KINDS[n]}: {shown}, power/control {control}")
    lines.append(AWAKE)
    if kept_up is not None:
        lines.append(f"Kept up by the {KINDS[kept_up]} at {ADDRESSES[kept_up]}")
    if used_by is not None:
        lines.append(f"Used by: {used_by}")
    memory = "Off" if functions[0].startswith("suspended") else "Active"
    lines += ["Runtime D3 status: Enabled (fine-grained)", f"Video Memory: {memory}",
              "Driver: nvidia"]
    if rule is not None:
        lines.append(rule)
    return "\n".join(lines)


ALL_OFF = tooltip(*["suspended D3cold auto"] * 4)


def still_on(users):
    return error(f"{STILL_ON}: used by {users}")


def never_sleeps(function, delay):
    return info(f"The kernel never puts this GPU to sleep while /sys/bus/pci/devices/"
                f"{ADDRESSES[function]}/power/autosuspend_delay_ms is {delay}")


def cannot_store(reason):
    return error(f"Cannot write {RULE_FILE}: {reason}")


# mktemp's own words (coreutils, C.UTF-8) where /etc/udev/rules.d is read-only.
READ_ONLY = ("/usr/bin/mktemp: failed to create file via template "
             f"\u2018/etc/udev/rules.d/.{RULE_NAME}.XXXXXX\u2019: Read-only file system")


def traced(args):
    """A command line that runs kelpo under strace and then says how often it
    opened /proc itself: a walk of the processes must open /proc to find their
    PIDs, so 0 means no holder was looked for."""
    return ["bash", "-c", " ".join(STRACE) + " -e trace=openat -o trace kelpo " + args +
            "; echo \"opens of /proc: $(grep -c -F '\"/proc\", ' trace)\""]


class WholeGpu(NoWakes):

    def test_status_and_bar_read_the_chip(self):
        rows = [
            # (name, machine changes, word, functions as the tooltip shows them, kept up by)
            ("every function suspended: D3cold, off", {}, "off",
             ["suspended D3cold auto"] * 4, None),
            ("function 0 suspended in D3hot, the audio function active: on", up(1), "on",
             ["suspended D3hot auto", "active D0 auto", "suspended D3hot auto",
              "suspended D3hot auto"], 1),
            ("function 0 suspended in D3hot, the USB controller active: on", up(2), "on",
             ["suspended D3hot auto", "suspended D3hot auto", "active D0 auto",
              "suspended D3hot auto"], 2),
            ("function 0 suspended in D3hot, the USB-C controller active: on", up(3), "on",
             ["suspended D3hot auto"] * 3 + ["active D0 auto"], 3),
            ("function 0 active, its siblings suspended in D3hot: on", up(0), "on",
             ["active D0 auto"] + ["suspended D3hot auto"] * 3, 0),
            ("function 0 suspended, a sibling suspending: not yet D3cold, on",
             {key(2, "runtime_status"): "suspending"}, "on",
             ["suspended D3hot auto", "suspended D3hot auto", "suspending D0 auto",
              "suspended D3hot auto"], None),
            ("no power_state, every function suspended: off",
             {"gpu_power_state_file": False}, "off", ["suspended - auto"] * 4, None),
            ("no power_state, function 0 suspended, the audio function active: on",
             {"gpu_power_state_file": False, **up(1)}, "on",
             ["suspended - auto", "active - auto", "suspended - auto", "suspended - auto"], 1),
            ("no power_state, function 0 suspended, a sibling suspending: off",
             {"gpu_power_state_file": False, key(3, "runtime_status"): "suspending"}, "off",
             ["suspended - auto"] * 3 + ["suspending - auto"], None),
        ]
        cases = []
        for name, changes, word, functions, kept_up in rows:
            cases += [
                Case(f"status, {name}", ["status"], status_out(word), 0, STATUS_JOURNAL,
                     machine=today(**changes)),
                Case(f"bar, {name}", ["bar"], bar(word, tooltip(*functions, kept_up=kept_up)),
                     0, [], machine=today(**changes)),
            ]
        self.check(cases)

    def test_who_uses_the_chip(self):
        pipewire_first, xorg_first = f"pipewire ({FIRST_HOLDER})", f"Xorg ({FIRST_HOLDER})"
        pipewire_second = f"pipewire ({FIRST_HOLDER + 1})"
        usb = "Logitech USB Receiver"
        # Xorg holds function 0's nodes, pipewire the audio function's, the
        # USB device the USB controller.
        both = {"holders": [XORG, lab.SOUND_SERVER], **awake(0, 1)}
        xorg = {"holders": [XORG], **awake(0)}
        pipewire_usb = {"holders": [lab.SOUND_SERVER], "gpu_usb": usb, **awake(1, 2)}
        both_up = ["active D0 auto", "active D0 auto", "suspended D3hot auto",
                   "suspended D3hot auto"]
        audio_up = ["suspended D3hot auto", "active D0 auto", "suspended D3hot auto",
                    "suspended D3hot auto"]
        self.check([
            # As the user: the user's own processes alone; root's display
            # server is not the user's to see.
            Case("status as the user: the sound server, not root's Xorg", ["status"],
                 status_out(f"on (used by {pipewire_second})"), 0, STATUS_JOURNAL,
                 machine=today(**both)),
            Case("bar as the user: the same", ["bar"],
                 bar("on", tooltip(*both_up, kept_up=0, used_by=pipewire_second)), 0, [],
                 machine=today(**both)),
            Case("bar as root: every holder", ["bar"],
                 bar("on", tooltip(*both_up, kept_up=0,
                                   used_by=f"{xorg_first}, {pipewire_second}")), 0, [],
                 user="root", machine=today(**both)),
            Case("status as the user, root's Xorg alone: on, no one named", ["status"],
                 status_out("on"), 0, STATUS_JOURNAL, machine=today(**xorg)),
            Case("bar as the user, root's Xorg alone: no Used by line", ["bar"],
                 bar("on", tooltip("active D0 auto", *["suspended D3hot auto"] * 3,
                                   kept_up=0)), 0, [], machine=today(**xorg)),
            Case("bar as root, root's Xorg alone: named", ["bar"],
                 bar("on", tooltip("active D0 auto", *["suspended D3hot auto"] * 3,
                                   kept_up=0, used_by=xorg_first)), 0, [], user="root",
                 machine=today(**xorg)),
            Case("status: the sound server, then a USB device on the GPU's port", ["status"],
                 status_out(f"on (used by {pipewire_first}, USB device {usb})"), 0,
                 STATUS_JOURNAL, machine=today(**pipewire_usb)),
            Case("bar: the same", ["bar"],
                 bar("on", tooltip("suspended D3hot auto", "active D0 auto", "active D0 auto",
                                   "suspended D3hot auto", kept_up=1,
                                   used_by=f"{pipewire_first}, USB device {usb}")), 0, [],
                 machine=today(**pipewire_usb)),
            # A connected monitor keeps the chip on: asleep before the run,
            # the GPU's own function is awake after it.
            Case("status: a display on the GPU's HDMI, no process", ["status"],
                 status_out("on (used by a display on HDMI-A-1)"), 0, STATUS_JOURNAL,
                 machine=today(gpu_connectors=HDMI), after=awake(0)),
            Case("bar: the same", ["bar"],
                 bar("on", tooltip("active D0 auto", *["suspended D3hot auto"] * 3, kept_up=0,
                                   used_by="a display on HDMI-A-1")), 0, [],
                 machine=today(gpu_connectors=HDMI, **awake(0))),
            Case("status: a display on the Intel GPU's eDP alone: off", ["status"],
                 status_out("off"), 0, STATUS_JOURNAL, machine=today(intel_connectors=EDP)),
            # status and bar name holders only: a function kept up by its
            # delay is the bar's `Kept up by` line.
            Case("status, the USB-C controller up by its delay: on, no one named", ["status"],
                 status_out("on"), 0, STATUS_JOURNAL, machine=today(**up(3, delay=-1))),
            # Nothing scanned while the chip is off: counted under strace,
            # kelpo's opens of /proc (found holders could not show, as a
            # holder wakes the chip). The row with the chip up shows that
            # the count sees a walk.
            Case("bar as the user, the chip off: /proc not opened", ["bar"],
                 bar("off", ALL_OFF) + b"opens of /proc: 0\n", 0, [],
                 command=traced("bar"), machine=today()),
            Case("bar as root, the chip off: /proc not opened", ["bar"],
                 bar("off", ALL_OFF) + b"opens of /proc: 0\n", 0, [], user="root",
                 command=traced("bar"), machine=today()),
            Case("status, the chip off: /proc not opened", ["status"],
                 status_out("off") + b"opens of /proc: 0\n", 0, STATUS_JOURNAL,
                 command=traced("status"), machine=today()),
            Case("bar, the chip up: /proc walked", ["bar"],
                 bar("on", tooltip(*audio_up, kept_up=1, used_by=pipewire_first)) +
                 b"opens of /proc: 1\n", 0, [], command=traced("bar"),
                 machine=today(holders=[lab.SOUND_SERVER], **awake(1))),
        ])

    def test_nvidia_off_names_what_keeps_the_chip_up(self):
        off = BEFORE + power_step("auto")
        # No rule is stored before: each row stores it.
        turning_off = TURN_OFF + STORING
        usb = "Logitech USB Receiver"
        self.check([
            Case("the sound server holds the audio function: pipewire named", ["nvidia", "off"],
                 turning_off + still_on(f"pipewire ({FIRST_HOLDER})"), 1, off + HOLDER_SEARCH,
                 machine=today(holders=[lab.SOUND_SERVER], **awake(1)), after=stored(RULE_OFF)),
            Case("root's display server and the sound server: both, by the root search",
                 ["nvidia", "off"],
                 turning_off + still_on(f"Xorg ({FIRST_HOLDER}), pipewire ({FIRST_HOLDER + 1})"),
                 1, off + HOLDER_SEARCH,
                 machine=today(holders=[XORG, lab.SOUND_SERVER], **awake(0, 1)),
                 after=stored(RULE_OFF)),
            Case("a USB device on the GPU's USB-C port: named by its product", ["nvidia", "off"],
                 turning_off + still_on(f"USB device {usb}"), 1, off + HOLDER_SEARCH,
                 machine=today(gpu_usb=usb, **awake(2)), after=stored(RULE_OFF)),
            # `off` writes auto everywhere: a negative delay is what keeps a
            # sibling up with nothing holding it.
            Case("the USB-C controller up by a negative delay, no holder: the function named",
                 ["nvidia", "off"],
                 turning_off + still_on(f"the USB-C controller at {ADDRESSES[3]}") +
                 never_sleeps(3, -1), 1, off + HOLDER_SEARCH, machine=today(**up(3, delay=-1)),
                 after=stored(RULE_OFF)),
            Case("the audio function up by a negative delay, no sound server: named",
                 ["nvidia", "off"],
                 turning_off + still_on(f"the audio function at {ADDRESSES[1]}") +
                 never_sleeps(1, -7), 1, off + HOLDER_SEARCH, machine=today(**up(1, delay=-7)),
                 after=stored(RULE_OFF)),
            # A function stuck in error never suspends again: it holds the chip.
            Case("the USB controller stuck in error: named", ["nvidia", "off"],
                 turning_off + still_on(f"the USB controller at {ADDRESSES[2]}"), 1,
                 off + HOLDER_SEARCH, machine=today(**{key(2, "runtime_status"): "error"}),
                 after=stored(RULE_OFF)),
            Case("the same with the sound server: the server named, not the function",
                 ["nvidia", "off"], turning_off + still_on(f"pipewire ({FIRST_HOLDER})"), 1,
                 off + HOLDER_SEARCH, machine=today(holders=[lab.SOUND_SERVER], **up(1, delay=-1)),
                 after=stored(RULE_OFF)),
            # A display on the GPU's HDMI keeps the chip on with no process
            # holding it; one on the Intel GPU's eDP is none of its business.
            Case("a display on the GPU's HDMI: named by its connector", ["nvidia", "off"],
                 turning_off + still_on("a display on HDMI-A-1"), 1, off + HOLDER_SEARCH,
                 machine=today(gpu_connectors=HDMI, **awake(0)), after=stored(RULE_OFF)),
            Case("the display and the sound server: the server, then the display",
                 ["nvidia", "off"],
                 turning_off + still_on(f"pipewire ({FIRST_HOLDER}), a display on HDMI-A-1"), 1,
                 off + HOLDER_SEARCH,
                 machine=today(holders=[lab.SOUND_SERVER], gpu_connectors=HDMI, **awake(0, 1)),
                 after=stored(RULE_OFF)),
            Case("function 0 on, a display on the Intel GPU's eDP alone: the GPU sleeps",
                 ["nvidia", "off"], TURN_OFF, 0, BEFORE + power_step("auto", rule=False),
                 machine=today(gpu_control="on", intel_connectors=EDP, **stored(RULE_OFF)),
                 after={"gpu_control": "auto"}),
            Case("function 0's delay -5: the delay named", ["nvidia", "off"],
                 turning_off + error(STILL_ON) +
                 info(f"The kernel never puts this GPU to sleep while {GPU}"
                      "/power/autosuspend_delay_ms is -5"), 1,
                 off + HOLDER_SEARCH, machine=today(**up(0, delay=-5)), after=stored(RULE_OFF)),
        ])

    def test_nvidia_off_on_auto(self):
        off, on = power_step("auto"), power_step("on")
        asleep = {key(n, "runtime_status"): "suspended" for n in range(4)}
        self.check([
            # No password for nothing: every power/control auto, the chip
            # in D3cold and the rule stored.
            Case("off, all already so: no sudo, no notice", ["nvidia", "off"], TURN_OFF, 0,
                 BEFORE, sudo="password", machine=today(**stored(RULE_OFF))),
            # The rule stored already: the line writes the controls alone.
            Case("off, idle, function 0's control on: one root line", ["nvidia", "off"],
                 TURN_OFF + NOTICE, 0, BEFORE + power_step("auto", rule=False), sudo="password",
                 machine=today(gpu_control="on", **stored(RULE_OFF)),
                 after={"gpu_control": "auto", "sudo": "cached"}),
            Case("off, idle, the USB controller's control on: auto for it too",
                 ["nvidia", "off"], TURN_OFF, 0, BEFORE + power_step("auto", rule=False),
                 machine=today(gpu_f2_control="on", **stored(RULE_OFF)),
                 after={"gpu_f2_control": "auto"}),
            # Only the rule is not as asked: the line stores it, and says so
            # before the password that it may ask.
            Case("off, all so but no rule stored: the line stores it", ["nvidia", "off"],
                 TURN_OFF + STORING, 0, BEFORE + off, machine=today(), after=stored(RULE_OFF)),
            Case("off, all so but no rule stored, password: the rule's line, then the notice",
                 ["nvidia", "off"], TURN_OFF + STORING + NOTICE, 0, BEFORE + off,
                 sudo="password", machine=today(),
                 after={"sudo": "cached", **stored(RULE_OFF)}),
            Case("off, all so but the stored rule says on: stored anew", ["nvidia", "off"],
                 TURN_OFF + STORING, 0, BEFORE + off, machine=today(**stored(RULE_ON)),
                 after=stored(RULE_OFF)),
            Case("off, the rule stored 0600, unreadable to the user: stored anew, 0644",
                 ["nvidia", "off"], TURN_OFF + STORING, 0, BEFORE + off,
                 machine=today(**stored(RULE_OFF, 0o600)), after=stored(RULE_OFF)),
            Case("on: function 0 alone; its siblings keep auto and sleep in D3hot",
                 ["nvidia", "on"], TURN_ON + STORING, 0, BEFORE + on, machine=today(),
                 after={"gpu_control": "on", "gpu_runtime_status": "active", **stored(RULE_ON)}),
            Case("on, from D3hot (the audio function up)", ["nvidia", "on"], TURN_ON + STORING, 0,
                 BEFORE + on, machine=today(**up(1)),
                 after={"gpu_control": "on", "gpu_runtime_status": "active", **stored(RULE_ON)}),
            Case("on, all already so: no sudo, no notice", ["nvidia", "on"], TURN_ON, 0, BEFORE,
                 sudo="password", machine=today(gpu_control="on", **up(0), **stored(RULE_ON))),
            # The read-back: the line succeeds, yet function 0 never wakes.
            Case("on, function 0 held at error (a GPU that does not wake): still off",
                 ["nvidia", "on"], TURN_ON + STORING + error("NVIDIA GPU is still off"), 1,
                 BEFORE + on,
                 machine=today(gpu_runtime_status="error"),
                 after={"gpu_control": "on", **stored(RULE_ON)}),
            # auto reads the chip: function 0 suspended in D3hot is on.
            Case("auto, function 0 suspended in D3hot (the audio function kept on): off",
                 ["nvidia", "auto"], TURN_OFF + STORING, 0, BEFORE + off,
                 machine=today(gpu_f1_control="on", gpu_f1_runtime_status="active"),
                 after={**asleep, "gpu_f1_control": "auto", **stored(RULE_OFF)}),
            Case("auto, no power_state, function 0 suspended, the audio function kept on: off",
                 ["nvidia", "auto"], TURN_OFF + STORING, 0, BEFORE + off,
                 machine=today(gpu_power_state_file=False, gpu_f1_control="on",
                               gpu_f1_runtime_status="active"),
                 after={**asleep, "gpu_f1_control": "auto", **stored(RULE_OFF)}),
            Case("auto, D3cold: on", ["nvidia", "auto"], TURN_ON + STORING, 0, BEFORE + on,
                 machine=today(),
                 after={"gpu_control": "on", "gpu_runtime_status": "active", **stored(RULE_ON)}),
        ])

    def test_stored_rule(self):
        ro = {"udev_rules_dir": "ro"}
        self.check([
            # The rule cannot be stored: said, the controls still written, and
            # the chip's state still reported.
            Case("off, /etc/udev/rules.d read-only: the rule's error; the GPU sleeps",
                 ["nvidia", "off"], TURN_OFF + STORING + cannot_store(READ_ONLY), 1,
                 BEFORE + power_step("auto"), machine=today(gpu_control="on", **ro),
                 after={"gpu_control": "auto"}),
            Case("off, read-only, the sound server: the rule's error, then who holds it",
                 ["nvidia", "off"],
                 TURN_OFF + STORING + cannot_store(READ_ONLY) +
                 still_on(f"pipewire ({FIRST_HOLDER})"), 1,
                 BEFORE + power_step("auto") + HOLDER_SEARCH,
                 machine=today(holders=[lab.SOUND_SERVER], **awake(1), **ro)),
            Case("on, read-only: the rule's error; the GPU on", ["nvidia", "on"],
                 TURN_ON + STORING + cannot_store(READ_ONLY), 1, BEFORE + power_step("on"),
                 machine=today(**ro), after={"gpu_control": "on", "gpu_runtime_status": "active"}),
            Case("on, read-only, a GPU that does not wake: both errors", ["nvidia", "on"],
                 TURN_ON + STORING + cannot_store(READ_ONLY) + error("NVIDIA GPU is still off"), 1,
                 BEFORE + power_step("on"), machine=today(gpu_runtime_status="error", **ro),
                 after={"gpu_control": "on"}),
            # The bar compares the stored rule with the running controls.
            Case("bar, stored auto, function 0 set on by hand: both named", ["bar"],
                 bar("on", tooltip("active D0 on", *["suspended D3hot auto"] * 3, kept_up=0,
                                   rule="Stored rule: auto (running: on, auto, auto, auto)")),
                 0, [], machine=today(gpu_control="on", **awake(0), **stored(RULE_OFF))),
            Case("bar, stored on, every control auto: both named", ["bar"],
                 bar("off", tooltip(*["suspended D3cold auto"] * 4,
                                    rule="Stored rule: on, auto, auto, auto (running: auto)")),
                 0, [], machine=today(**stored(RULE_ON))),
            Case("bar, stored as running: no line", ["bar"], bar("off", ALL_OFF), 0, [],
                 machine=today(**stored(RULE_OFF))),
            Case("bar, nothing stored: no line", ["bar"],
                 bar("on", tooltip("active D0 on", *["suspended D3hot auto"] * 3, kept_up=0)),
                 0, [], machine=today(gpu_control="on", **awake(0))),
        ])

    def test_rule_at_the_next_boot(self):
        # The rule each command stored, applied by a boot (`lab reboot`):
        # every function's power/control as the rule says; then the chip
        # sleeps or stays up by itself, and the same command asks nothing.
        off_run, on_run = self.check([
            Case("off stores auto for every class", ["nvidia", "off"], TURN_OFF + STORING, 0,
                 BEFORE + power_step("auto"), machine=today(gpu_control="on"),
                 after={"gpu_control": "auto", **stored(RULE_OFF)}),
            Case("on stores on for the GPU's class, auto for the others", ["nvidia", "on"],
                 TURN_ON + STORING, 0, BEFORE + power_step("on"), machine=today(),
                 after={"gpu_control": "on", "gpu_runtime_status": "active",
                        **stored(RULE_ON)}),
        ])
        controls = [key(n, "control") for n in range(4)]
        boots = {}
        for name, run in (("off", off_run), ("on", on_run), ("none", None)):
            rules = {} if run is None else run.after["udev_rules"]
            boots[name] = lab.rebooted(today(udev_rules=rules))
        with self.subTest("the controls after each boot"):
            # A key left out is as before the boot: auto.
            self.assertEqual({name: [boots[name].get(k, "auto") for k in controls]
                              for name in boots},
                             {"off": ["auto"] * 4, "on": ["on", "auto", "auto", "auto"],
                              "none": ["on"] * 4})
        # A boot leaves every function active: wait for those the rule lets
        # sleep, at most 5 s, on power_state, which the kernel sets after
        # runtime_status (reading either wakes nothing).
        def after_boot(asleep, state, commands):
            wait = " && ".join(f"[[ $(<{GPU[:-1]}{n}/power_state) == {state} ]]" for n in asleep)
            return ["bash", "-c", f"for _ in {{1..100}}; do {wait} && break; sleep 0.05; done; "
                    + commands]

        self.check([
            Case("after off's rule: the chip off by itself, off asks nothing", ["bar"],
                 bar("off", ALL_OFF) + TURN_OFF, 0, BEFORE, sudo="password",
                 command=after_boot(range(4), "D3cold", "kelpo bar; kelpo nvidia off"),
                 machine=boots["off"], after={key(n, "runtime_status"): "suspended"
                                              for n in range(4)}),
            Case("after on's rule: the GPU up, its siblings asleep, on asks nothing", ["bar"],
                 bar("on", tooltip("active D0 on", *["suspended D3hot auto"] * 3, kept_up=0)) +
                 TURN_ON, 0, BEFORE, sudo="password",
                 command=after_boot(range(1, 4), "D3hot", "kelpo bar; kelpo nvidia on"),
                 machine=boots["on"], after={key(n, "runtime_status"): "suspended"
                                             for n in range(1, 4)}),
            Case("no rule stored: every function on after a boot", ["bar"],
                 bar("on", tooltip(*["active D0 on"] * 4, kept_up=0)), 0, [],
                 machine=boots["none"]),
        ])

    def test_bbswitch_laptop_unchanged(self):
        # bbswitch is the judge where it is loaded, even with the GPU's
        # functions in sysfs, a sound server holding one and a stored rule:
        # no holders, no rule, no power/control.
        machine = {"bbswitch": lab.BBSWITCH_ON, "modules": lab.NVIDIA_MODULES,
                   "nvidia_gpu": "0000:02:00.0", "gpu_functions": [0, 1, 2, 3],
                   "holders": [lab.SOUND_SERVER], **awake(1), **stored(RULE_ON)}
        self.check([
            Case("status: bbswitch's word alone", ["status"], report(gpu=b"on"), 0,
                 [OWN] + QUERIES, machine=machine),
            Case("bar: bbswitch's line alone", ["bar"], bar("on", "bbswitch: 0000:01:00.0 ON"), 0,
                 [], machine=machine),
            Case("nvidia off: the modules, then bbswitch", ["nvidia", "off"], TURN_OFF, 0,
                 BBSWITCH_BEFORE + off_steps(), machine=machine,
                 after={"bbswitch": lab.BBSWITCH_OFF, "modules": []}),
        ])


if __name__ == "__main__":
    lab.main()
