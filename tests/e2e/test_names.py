"""End-to-end table of names that others choose: the names of the processes
holding the NVIDIA GPU (another user's and the user's own), a USB device's
product and optimus-manager's reason lines reach the terminal with their
control characters, C1 controls, bytes that are not UTF-8 and backslashes
written out, and `bar`'s tooltip as markup text that a bar shows as it is;
printable UTF-8 stays as it is."""

import json
import os
import sys
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Case, error, info  # noqa: E402
from test_optimus import CURRENT, DISPLAY_MANAGER, OWN, QUERY, failed, switch_steps  # noqa: E402
from test_today import BEFORE, STORING, power_step  # noqa: E402
from test_whole_gpu import (FIRST_HOLDER, HOLDER_SEARCH, RULE_OFF, STATUS_JOURNAL,  # noqa: E402
                            STILL_ON, TURN_OFF, awake, status_out, stored, tooltip)

setUpModule = lab.require_root

# Another user's program sets the window's title and clears the screen; the
# user's own hides what follows and sends a C1 CSI, a byte that is not UTF-8
# and a backslash; a third is named in accents, CJK and an emoji (15 bytes,
# the most a name keeps). The USB device adds & and < for the bar.
OTHER = b"\x1b]2;PWN\x07\x1b[2J"
OWN_NAME = b"\x1b[8m\xc2\x9b2J\xff\\"
PRINTABLE = "café显卡🎮".encode()
PRODUCT = b"AT&T <Modem> \x1b[2J\xc2\x9b\xff\\"
OTHER_SHOWN = rb"\x1b]2;PWN\x07\x1b[2J"
OWN_SHOWN = rb"\x1b[8m\xc2\x9b2J\xff\\"
PRODUCT_SHOWN = rb"AT&T <Modem> \x1b[2J\xc2\x9b\xff\\"
HOLDERS = [f"1001 {lab.escaped_name(OTHER)} /dev/nvidia0 /dev/dri/card1",
           f"1000 {lab.escaped_name(OWN_NAME)} /dev/snd/controlC1",
           f"1000 {lab.escaped_name(PRINTABLE)} /dev/dri/renderD129"]
# Functions 0 and 1 held, function 2 kept up by the USB device.
UP = ["active D0 auto"] * 3 + ["suspended D3hot auto"]


def names(*shown):
    """The users as kelpo shows them, holders by PID in the order of HOLDERS
    (None: a holder not seen), then the USB device."""
    parts = [name + f" ({FIRST_HOLDER + n})".encode() for n, name in enumerate(shown)
             if name is not None]
    return b", ".join(parts + [b"USB device " + PRODUCT_SHOWN])


def markup(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def bar_line(used_by):
    """bar's JSON line: the tooltip as markup text, the rest as UTF-8."""
    shown = markup(tooltip(*UP, kept_up=0, used_by=used_by.decode()))
    return (json.dumps({"text": "NVIDIA on", "alt": "on", "class": "on", "tooltip": shown},
                       ensure_ascii=False) + "\n").encode()


class Names(lab.Table):
    def test_holders_and_a_usb_device(self):
        # As the user, status and bar see the user's own processes alone;
        # bar as root and the root search of `nvidia off` see every one.
        seen_by_user = names(None, OWN_SHOWN, PRINTABLE)
        seen_by_root = names(OTHER_SHOWN, OWN_SHOWN, PRINTABLE)
        machine = lab.changed(lab.TODAY, holders=HOLDERS, gpu_usb=lab.escaped_name(PRODUCT),
                              **awake(0, 1, 2))
        (r,) = self.check([
            Case("status, bar as the user and as root, nvidia off", [],
                 status_out("on (used by " + seen_by_user.decode() + ")") +
                 bar_line(seen_by_user) + bar_line(seen_by_root) + TURN_OFF + STORING +
                 error(f"{STILL_ON}: used by ".encode() + seen_by_root), 1,
                 STATUS_JOURNAL + ["1000 sudo kelpo bar"] + BEFORE + power_step("auto") +
                 HOLDER_SEARCH,
                 command=["bash", "-c", "kelpo status; kelpo bar; sudo kelpo bar; "
                                        "kelpo nvidia off"],
                 machine=machine, after=stored(RULE_OFF)),
        ])
        # The bar's lines parse, and their tooltips read, as Pango reads its
        # markup, as the names shown on the terminal.
        bars = [line for line in r.stdout.splitlines() if line.startswith(b"{")]
        self.assertEqual(len(bars), 2, r.stdout)
        for line, used_by in zip(bars, (seen_by_user, seen_by_root)):
            shown = json.loads(line)["tooltip"]
            text = ElementTree.fromstring(f"<markup>{shown}</markup>").text
            self.assertEqual([shown for shown in text.splitlines() if shown.startswith("Used by")],
                             ["Used by: " + used_by.decode()])

    def test_an_optimus_manager_reason_line(self):
        self.check([
            Case("a fatal state whose lines hold escape sequences: shown, not obeyed",
                 ["switch", "nvidia"],
                 info("Switching to nvidia") +
                 failed(r"GPU setup failed: \x1b]2;PWN\x07\x1b[2J\\") +
                 info(r"Log at: \x1b[8m/var/log/optimus-manager/switch/switch-1.log"), 1,
                 [OWN] + DISPLAY_MANAGER + QUERY + switch_steps("nvidia"),
                 machine={**CURRENT, "optimus_fault":
                          "GPU setup failed: \x1b]2;PWN\x07\x1b[2J\\\n"
                          "Log at: \x1b[8m/var/log/optimus-manager/switch/switch-1.log"}),
        ])


if __name__ == "__main__":
    lab.main()
