"""The Arch package recipe, without makepkg: the PKGBUILD is sourced in bash
and its build(), check() and package() run as makepkg runs them (errexit, in
$srcdir), with the checkout standing where makepkg would have cloned it and a
temporary $pkgdir. The package's file list must be exactly the expected one.
check() passes too as an unprivileged build user whose PATH starts with a
directory it may not search, as makepkg's build user has after `su`."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from packaging_common import (INSTALLED_FILES, SOURCE_DIR, expected_tree, require_program, tree,
                              unit_settings)

RECIPE = SOURCE_DIR / "packaging/arch"

# What makepkg does with the functions, reduced to what matters here. The
# variables are printed first, one "name=value" a line, arrays joined by "|".
MAKEPKG = r'''
set -eE
source "$startdir/PKGBUILD"
for name in pkgname pkgver pkgrel arch license depends optdepends makedepends install source; do
    declare -n value=$name
    (IFS='|'; echo "$name=${value[*]}")
done
for step in build check package; do
    echo "== $step" >&2
    (cd "$srcdir" && "$step")
done
'''


# check() alone, as makepkg runs it.
CHECK = r'''
set -eE
source "$startdir/PKGBUILD"
cd "$srcdir" && check
'''
# The build user: no account of its own, no groups.
BUILD_USER = 65534


class Pkgbuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        bash = require_program("bash", "bash")
        cls.temp = tempfile.TemporaryDirectory()
        root = Path(cls.temp.name)
        cls.srcdir, cls.pkgdir = root / "src", root / "pkg"
        cls.srcdir.mkdir()
        cls.pkgdir.mkdir()
        # makepkg clones the source into $srcdir/$pkgname.
        (cls.srcdir / "kelpo").symlink_to(SOURCE_DIR)
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": str(root), "LANG": "C.UTF-8",
               "startdir": str(RECIPE), "srcdir": str(cls.srcdir), "pkgdir": str(cls.pkgdir)}
        cls.done = subprocess.run([bash, "--norc", "--noprofile", "-c", MAKEPKG], env=env,
                                  capture_output=True, text=True, stdin=subprocess.DEVNULL)
        cls.variables = dict(line.split("=", 1) for line in cls.done.stdout.splitlines()
                             if re.match(r"^[a-z]+=", line))

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def test_functions_ran(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr[-4000:])
        # check() ran the unit tests, not an empty step.
        self.assertIn("[  PASSED  ]", self.done.stdout + self.done.stderr)
        cache = (self.srcdir / "build/CMakeCache.txt").read_text()
        self.assertIn("CMAKE_BUILD_TYPE:STRING=Release", cache)

    def test_check_as_a_user_whose_path_has_a_locked_directory_first(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr[-4000:])
        if os.geteuid() != 0:
            self.skipTest("becoming the build user needs root")
        root = Path(self.temp.name)
        # The build tree, not the directory it sits in, is the user's to read.
        for directory in (root, self.srcdir):
            directory.chmod(0o755)
        # root's own, mode 0700, as /root/bin in root's PATH kept by `su`.
        locked = root / "locked"
        locked.mkdir(mode=0o700)
        # The recipe as makepkg's build user reads it, wherever the checkout
        # lies (a clone in /root is root's alone).
        startdir = root / "recipe"
        startdir.mkdir(mode=0o755)
        shutil.copy(RECIPE / "PKGBUILD", startdir / "PKGBUILD")
        (startdir / "PKGBUILD").chmod(0o644)
        env = {"PATH": f"{locked}:/usr/local/bin:/usr/bin:/bin", "HOME": "/nonexistent",
               "LANG": "C.UTF-8", "startdir": str(startdir), "srcdir": str(self.srcdir)}
        done = subprocess.run([shutil.which("setpriv"), f"--reuid={BUILD_USER}",
                               f"--regid={BUILD_USER}", "--clear-groups", "--",
                               shutil.which("bash"), "--norc", "--noprofile", "-c", CHECK],
                              env=env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, (done.stdout + done.stderr)[-4000:])
        self.assertIn("[  PASSED  ]", done.stdout)

    def test_package_contents(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr[-4000:])
        files = {**INSTALLED_FILES, "share/licenses/kelpo/LICENSE": 0o644}
        self.assertEqual(tree(self.pkgdir), expected_tree("/usr", files))
        unit = unit_settings((self.pkgdir / "usr/lib/systemd/system/kelpo.service").read_text())
        self.assertEqual(unit[("Service", "ExecStart")], ["/usr/bin/kelpo inspector"])

    def test_variables(self):
        version = re.search(r"project\(kelpo VERSION ([0-9.]+)",
                            (SOURCE_DIR / "CMakeLists.txt").read_text()).group(1)
        expected = {"pkgname": "kelpo", "pkgver": version, "license": "MIT",
                    "install": "kelpo.install",
                    # The checkout that holds the recipe, whatever its path.
                    "source": f"kelpo::git+file://{SOURCE_DIR}"}
        self.assertEqual({name: self.variables.get(name) for name in expected}, expected)
        # Only what every command may run: optimus-manager-git conflicts with
        # bumblebee, so depending on both would make the package uninstallable.
        self.assertEqual(sorted(self.variables["depends"].split("|")),
                         sorted(["glibc", "gcc-libs", "bash", "systemd", "sudo", "gawk",
                                 "coreutils", "kmod", "pacman"]))
        optional = dict(entry.split(": ", 1) for entry in self.variables["optdepends"].split("|"))
        self.assertEqual(sorted(optional), ["bbswitch", "bumblebee", "optimus-manager", "primus"])
        for name, reason in optional.items():
            self.assertRegex(reason, r"\w", name)
        self.assertTrue((RECIPE / self.variables["install"]).is_file())

    def test_install_script_says_enable(self):
        done = subprocess.run(["bash", "-c", 'set -e; source "$1"; post_install', "bash",
                               str(RECIPE / "kelpo.install")],
                              capture_output=True, text=True, check=True)
        self.assertRegex(done.stdout, r"(?m)^\s*systemctl enable kelpo\s*$")


if __name__ == "__main__":
    unittest.main()
