"""The README's example `kelpo run glxgears -info` in the simulated laptop:
its glxgears names the NVIDIA GPU only under primusrun with bumblebeed
active, or under PRIME render offload with the nvidia driver bound, the
Intel GPU otherwise, and kelpo's `run` brings both about. On the NVIDIA GPU
it draws for its 5 s: under offload the GPU is awake after it, and under
primusrun bbswitch is back as it was."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Case, info, systemctl  # noqa: E402

setUpModule = lab.require_root

NVIDIA = ("GL_RENDERER   = NVIDIA GeForce GTX 1050/PCIe/SSE2\n"
          "GL_VERSION    = 4.6.0 NVIDIA 535.183.01\n"
          "GL_VENDOR     = NVIDIA Corporation\n")
# Today's laptops: a Turing GPU, which the driver powers down at runtime.
TURING = NVIDIA.replace("GTX 1050", "GTX 1660 Ti")
INTEL = ("GL_RENDERER   = Mesa Intel(R) UHD Graphics 630 (CFL GT2)\n"
         "GL_VERSION    = 4.6 (Compatibility Profile) Mesa 22.3.6\n"
         "GL_VENDOR     = Intel\n")
FRAMES = "300 frames in 5.0 seconds = 59.999 FPS\n"
BUMBLEBEED_ACTIVE = {"units": {"bumblebeed": "active disabled"}}
OFFLOAD = "__NV_PRIME_RENDER_OFFLOAD=1 __GLX_VENDOR_LIBRARY_NAME=nvidia glxgears -info"
# Today's laptop whose GPU, once woken, stays awake for the rest of the run.
SLOW_TODAY = {**lab.TODAY, "gpu_autosuspend_delay_ms": 60000}
WOKEN = {"gpu_runtime_status": "active"}


class Glxgears(unittest.TestCase):
    maxDiff = None

    def test_renderer(self):
        # name, shell line run as the user, machine, stdout, journal[, changes
        # to the machine after]
        rows = [
            ("alone: Intel", "glxgears -info", {}, INTEL + FRAMES, ["1000 glxgears -info"]),
            ("under primusrun, bumblebeed inactive: Intel", "primusrun glxgears -info", {},
             INTEL + FRAMES, ["1000 primusrun glxgears -info", "1000 glxgears -info"]),
            ("bumblebeed active, not under primusrun: Intel", "glxgears -info",
             BUMBLEBEED_ACTIVE, INTEL + FRAMES, ["1000 glxgears -info"]),
            ("under primusrun, bumblebeed active: NVIDIA", "primusrun glxgears -info",
             BUMBLEBEED_ACTIVE, NVIDIA + FRAMES,
             ["1000 primusrun glxgears -info", "1000 glxgears -info"]),
            ("under primusrun, bumblebeed failed: Intel", "primusrun glxgears -info",
             {"units": {"bumblebeed": "failed enabled"}}, INTEL + FRAMES,
             ["1000 primusrun glxgears -info", "1000 glxgears -info"]),
            ("under primusrun, Bumblebee not installed: Intel", "primusrun glxgears -info",
             {"units": {"bumblebeed": None}}, INTEL + FRAMES,
             ["1000 primusrun glxgears -info", "1000 glxgears -info"]),
            ("without -info: no renderer", "primusrun glxgears -fullscreen", BUMBLEBEED_ACTIVE,
             FRAMES, ["1000 primusrun glxgears -fullscreen", "1000 glxgears -fullscreen"]),
            ("-info among other words: once", "glxgears -fullscreen -info -info", {},
             INTEL + FRAMES, ["1000 glxgears -fullscreen -info -info"]),
            ("render offload, the nvidia driver bound: NVIDIA, the GPU woken", OFFLOAD,
             SLOW_TODAY, TURING + FRAMES, ["1000 glxgears -info"], WOKEN),
            ("render offload, a 3D controller: NVIDIA, the GPU woken", OFFLOAD,
             {**SLOW_TODAY, "gpu_class": "0x030200"}, TURING + FRAMES, ["1000 glxgears -info"],
             WOKEN),
            # On the Intel GPU the NVIDIA GPU is left asleep.
            ("render offload, no driver bound: Intel", OFFLOAD,
             {**SLOW_TODAY, "gpu_driver": None}, INTEL + FRAMES, ["1000 glxgears -info"]),
            ("render offload, no NVIDIA GPU: Intel", OFFLOAD, {}, INTEL + FRAMES,
             ["1000 glxgears -info"]),
            ("the offload switch without the vendor library: Intel",
             "__NV_PRIME_RENDER_OFFLOAD=1 glxgears -info", SLOW_TODAY, INTEL + FRAMES,
             ["1000 glxgears -info"]),
            ("the vendor library without the offload switch: Intel",
             "__GLX_VENDOR_LIBRARY_NAME=nvidia glxgears -info", SLOW_TODAY, INTEL + FRAMES,
             ["1000 glxgears -info"]),
        ]
        results = lab.run_many([dict(command=["bash", "-c", row[1]], machine=row[2])
                                for row in rows])
        for (name, _, _, stdout, journal, *after), r in zip(rows, results):
            with self.subTest(name):
                self.assertEqual(r.stdout.decode(), stdout)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.status, 0)
                self.assertEqual(r.journal, journal)
                self.assertEqual(r.after, lab.changed(r.before, **(after[0] if after else {})))


def unit_step(verb, unit):
    return lab.unit_step("user", verb, unit)


RUN_JOURNAL = [systemctl("user", "status", "kelpo"), *lab.ALREADY_NVIDIA_CHECK,
               systemctl("user", "status", "bumblebeed"), *unit_step("stop", "optimus-manager"),
               *unit_step("start", "bumblebeed"),
               "1000 primusrun glxgears -info", "1000 glxgears -info",
               *unit_step("stop", "bumblebeed"), *unit_step("start", "optimus-manager")]


class Run(lab.Table):
    def test_readme_shows_this_renderer(self):
        with open(os.path.join(lab.HERE, "..", "..", "README.md")) as f:
            shown = [line + "\n" for line in f.read().splitlines()
                     if line.startswith("GL_RENDERER")]
        self.assertEqual(shown, NVIDIA.splitlines(keepends=True)[:1])

    def test_readme_example(self):
        started, finished = info("Starting program"), info("Finished program")
        self.check([
            Case("kelpo run glxgears -info: the NVIDIA GPU draws", ["run", "glxgears", "-info"],
                 started + NVIDIA.encode() + FRAMES.encode() + finished, 0, RUN_JOURNAL),
            Case("asked for a password: the notice first, the same run",
                 ["run", "glxgears", "-info"],
                 lab.PRIVILEGE_NOTICE + started + NVIDIA.encode() + FRAMES.encode() + finished,
                 0, RUN_JOURNAL, sudo="password", after={"sudo": "cached"}),
        ])


class WhileItDraws(unittest.TestCase):
    maxDiff = None

    def test_status_and_bar_say_on_while_glxgears_draws_through_primusrun(self):
        # `kelpo run glxgears -forever` on the Bumblebee laptop: once its GL
        # lines are out, bumblebeed has the card on, and status and bar say
        # so; glxgears ended by SIGTERM, the card is off again, and run ends
        # as the program did, the units put back.
        script = ("kelpo run glxgears -info -forever >out & run=$!; "
                  "until grep -q GL_VENDOR out 2>/dev/null; do "
                  "kill -0 $run 2>/dev/null || exit 99; sleep 0.05; done; "
                  "kelpo status | grep 'NVIDIA GPU'; kelpo bar; "
                  "for p in /proc/[0-9]*; do [[ $(<$p/comm) == glxgears ]] && "
                  "kill -TERM ${p#/proc/}; done 2>/dev/null; "
                  "wait $run; echo \"run $?\"; kelpo status | grep 'NVIDIA GPU'; "
                  "grep -v 'frames in' out")
        r = lab.run(command=["bash", "-c", script], sudo="cached")

        def gpu_line(word):
            return b"\x1b[1;37mNVIDIA GPU       :\x1b[0m " + word + b"\n"

        def bar(word):
            return (json.dumps({"text": f"NVIDIA {word}", "alt": word, "class": word,
                                "tooltip": f"bbswitch: 0000:01:00.0 {word.upper()}"}) +
                    "\n").encode()

        self.assertEqual(r.stdout, gpu_line(b"on") + bar("on") + b"run 143\n" +
                         gpu_line(b"off") + info("Starting program") + NVIDIA.encode() +
                         lab.error("Program was terminated by signal SIGTERM!") +
                         info("Finished program"))
        self.assertEqual((r.status, r.stderr), (0, b""))
        self.assertEqual(r.after, r.before)


if __name__ == "__main__":
    lab.main()
