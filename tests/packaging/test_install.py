"""A staged install (DESTDIR) from the build yields exactly the expected tree.

Run by CTest with KELPO_BUILD_DIR set to a configured and built tree.
"""

import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

from packaging_common import (COPIED_FROM_SOURCE, INSTALLED_FILES, SOURCE_DIR, expected_tree,
                              require_program, tree, unit_settings)

BUILD_DIR = Path(os.environ["KELPO_BUILD_DIR"])

# The prefix given at install time; the unit must name the binary below it.
PREFIXES = ["/usr", "/opt/kelpo-staged"]


def staged_install(prefix: str, destdir: Path) -> None:
    subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", prefix],
                   env={**os.environ, "DESTDIR": str(destdir)}, check=True,
                   stdout=subprocess.DEVNULL)


class StagedInstall(unittest.TestCase):
    def test_tree_and_contents(self):
        for prefix in PREFIXES:
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory() as temp:
                destdir = Path(temp)
                staged_install(prefix, destdir)
                # Exactly these entries: nothing missing, nothing extra, nothing
                # outside the prefix, and the modes a package should carry.
                self.assertEqual(tree(destdir), expected_tree(prefix, INSTALLED_FILES))
                root = destdir / prefix.strip("/")
                for installed, source in COPIED_FROM_SOURCE.items():
                    self.assertEqual((root / installed).read_bytes(),
                                     (SOURCE_DIR / source).read_bytes(), installed)
                self.assertEqual((root / "bin/kelpo").read_bytes()[:4], b"\x7fELF")
                unit = unit_settings((root / "lib/systemd/system/kelpo.service").read_text())
                self.assertEqual(unit[("Service", "ExecStart")], [f"{prefix}/bin/kelpo inspector"])

    def test_unit(self):
        with tempfile.TemporaryDirectory() as temp:
            destdir = Path(temp)
            staged_install("/usr", destdir)
            path = destdir / "usr/lib/systemd/system/kelpo.service"
            text = path.read_text()
            unit = unit_settings(text)
            self.assertEqual(unit[("Service", "Type")], ["oneshot"])
            # Settled before anything that depends on which service is enabled.
            before = " ".join(unit.get(("Unit", "Before"), [])).split()
            for other in ["display-manager.service", "optimus-manager.service",
                          "bumblebeed.service"]:
                self.assertIn(other, before)
            # Enabling it is all a user does, and it runs on every kind of boot.
            self.assertEqual(unit[("Install", "WantedBy")], ["multi-user.target"])
            # It only touches unit files and /etc: waiting for the network would
            # hold the display manager back for nothing.
            for key in ["After", "Wants", "Requires"]:
                self.assertNotIn("network", " ".join(unit.get(("Unit", key), [])))

            # systemd's own reading of the unit, with the staged binary in the
            # place of the installed one so that ExecStart can be checked too.
            analyze = require_program("systemd-analyze", "systemd")
            checked = destdir / "kelpo.service"
            checked.write_text(text.replace("ExecStart=/usr/bin/kelpo",
                                            f"ExecStart={destdir}/usr/bin/kelpo"))
            verify = subprocess.run([analyze, "verify", "--man=no", str(checked)],
                                    capture_output=True, text=True)
            self.assertEqual((verify.returncode, verify.stdout + verify.stderr), (0, ""))


# How the unit directory follows pkg-config's answer: (what the stand-in
# pkg-config prints, given our prefix; the directory expected, relative to it).
PKG_CONFIG_ANSWERS = [
    ("$prefix/lib/units-from-pc", "lib/units-from-pc"),
    # An answer outside the prefix would install outside it: not taken.
    ("/usr/lib/units-from-pc", "lib/systemd/system"),
    # No systemd.pc.
    (None, "lib/systemd/system"),
]


class UnitDirectory(unittest.TestCase):
    def test_pkg_config_answers(self):
        for answer, expected in PKG_CONFIG_ANSWERS:
            with self.subTest(answer=answer), tempfile.TemporaryDirectory() as temp:
                fake = Path(temp) / "pkg-config"
                if answer is None:
                    fake.write_text("#!/bin/sh\nexit 1\n")
                else:
                    fake.write_text("#!/bin/sh\nfor a; do case $a in --define-variable=prefix=*)"
                                    " prefix=${a#--define-variable=prefix=};; esac; done\n"
                                    f'echo "{answer}"\n')
                fake.chmod(0o755)
                build = Path(temp) / "build"
                subprocess.run(["cmake", "-S", str(SOURCE_DIR), "-B", str(build), "-G", "Ninja",
                                "-DKELPO_TESTS=OFF", "-DCMAKE_INSTALL_PREFIX=/opt/kelpo",
                                f"-DPKG_CONFIG_EXECUTABLE={fake}"],
                               check=True, stdout=subprocess.DEVNULL)
                cache = (build / "CMakeCache.txt").read_text()
                self.assertEqual(re.findall(r"^KELPO_SYSTEMD_UNIT_DIR:STRING=(.*)$", cache, re.M),
                                 [expected])


if __name__ == "__main__":
    unittest.main()
