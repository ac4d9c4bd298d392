"""The first steps of scripts/try and scripts/test on a newcomer's machine:
root through sudo (or a line saying what to run without it), the Debian
packages of their sections installed when missing, the verdict line of a
test run whose phases fail, and a checkout left to its user.

Each case runs a copy of the scripts in a throw-away checkout, with fakes of
dpkg-query, apt-get, sudo and cmake first on PATH; nothing is installed or
built. The fake cmake fails, so every run stops at its first build."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, field

from packaging_common import SOURCE_DIR

USER = 1000
SCRIPTS = ["try", "test", "setup.sh", "debian-packages"]

# Each fake writes one line with its argv to $FAKE_LOG.
FAKES = {
    # Answers as dpkg-query -W -f='${db:Status-Abbrev}|${Package}\n' does:
    # $FAKE_DPKG lists NAME=STATUS exceptions ("rc", or "none": dpkg has never
    # heard of it); any other package is installed.
    "dpkg-query": r'''#!/bin/bash
echo "dpkg-query $*" >>"$FAKE_LOG"
declare -A status=()
for pair in $FAKE_DPKG; do status[${pair%%=*}]=${pair#*=}; done
shift 2
for name; do
  case ${status[$name]:-ii} in
    none) echo "dpkg-query: no packages found matching $name" >&2 ;;
    *) printf '%-3s|%s\n' "${status[$name]:-ii}" "$name" ;;
  esac
done
''',
    # Fails the verb named by $FAKE_APT_FAILS, with a message of its own.
    "apt-get": r'''#!/bin/bash
echo "apt-get $* (DEBIAN_FRONTEND=$DEBIAN_FRONTEND)" >>"$FAKE_LOG"
if [[ " $* " == *" ${FAKE_APT_FAILS:-none} "* ]]; then
  echo "E: Unable to locate package nothing-of-the-sort"
  exit 100
fi
echo "apt says a lot"
''',
    "sudo": '#!/bin/bash\necho "sudo $*" >>"$FAKE_LOG"\n',
    # For scripts/lint, which looks for them first and lists the files with
    # git: none here.
    "clang-tidy": '#!/bin/bash\necho "clang-tidy $*" >>"$FAKE_LOG"\n',
    "clang-format": '#!/bin/bash\necho "clang-format $*" >>"$FAKE_LOG"\n',
    "git": '#!/bin/bash\necho "git $*" >>"$FAKE_LOG"\n',
    # Leaves a file in the build tree, as root, then fails.
    "cmake": r'''#!/bin/bash
echo "cmake $*" >>"$FAKE_LOG"
mkdir -p build/default && : >build/default/made-here
exit 1
''',
}

BUILDING = "try: building kelpo in build/default ...\n"
BUILD_FAILED = "try: the build failed\n"


def listed(section):
    """The packages of the list's `section:` lines, in their order."""
    text = (SOURCE_DIR / "scripts/debian-packages").read_text()
    return " ".join(word for line in text.splitlines() if line.startswith(section + ":")
                    for word in line.split()[1:])


TRY_PACKAGES = listed("try")
TEST_PACKAGES = listed("test")


def install(*packages):
    return ["apt-get update -q (DEBIAN_FRONTEND=noninteractive)",
            "apt-get install -y -q --no-install-recommends "
            f"{' '.join(packages)} (DEBIAN_FRONTEND=noninteractive)"]


DPKG_TRY = "dpkg-query -W -f=${db:Status-Abbrev}|${Package}\\n " + TRY_PACKAGES
DPKG_BOTH = DPKG_TRY + " " + TEST_PACKAGES


@dataclass
class Case:
    name: str
    script: str
    args: list
    stdout: str  # a regular expression when it starts with ^
    stderr: str  # the same
    status: int
    log: list
    user: str = "root"  # or "user", uid 1000; "user, no sudo": sudo off PATH
    env: dict = field(default_factory=dict)
    made: list = field(default_factory=list)  # files root makes in the checkout before
    owners: list = field(default_factory=list)  # (path in the checkout, its uid after)
    checkout_uid: int = 0
    # True: stdout is a pipe whose reader has gone, and the script starts
    # with SIGPIPE ignored; its status is then the signal's, e.g. -13
    reader_gone: bool = False
    scripts: list = field(default_factory=lambda: SCRIPTS)


def run(case, top):
    checkout = os.path.join(top, "checkout")
    os.makedirs(os.path.join(checkout, "scripts"))
    for name in case.scripts:
        shutil.copy2(SOURCE_DIR / "scripts" / name, os.path.join(checkout, "scripts", name))
    fakes = os.path.join(top, "fakes")
    os.mkdir(fakes)
    for name, text in FAKES.items():
        if name == "sudo" and case.user == "user, no sudo":
            continue
        with open(os.path.join(fakes, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(fakes, name), 0o755)
    for path in case.made:
        full = os.path.join(checkout, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        open(full, "w").close()
    os.chown(checkout, case.checkout_uid, case.checkout_uid)
    log = os.path.join(top, "log")
    open(log, "w").close()
    os.chmod(log, 0o666)
    for directory in (top, fakes):
        os.chmod(directory, 0o755)
    if case.user == "root":
        path = f"{fakes}:/usr/sbin:/usr/bin:/sbin:/bin"
        prefix = []
    else:
        # The user's PATH holds the fakes and only the programs the scripts
        # start before they turn to sudo, so that no real sudo is found.
        tools = os.path.join(top, "tools")
        os.mkdir(tools)
        for tool in ("bash", "dirname", "env"):
            os.symlink(shutil.which(tool), os.path.join(tools, tool))
        os.chmod(tools, 0o755)
        path = f"{fakes}:{tools}"
        prefix = [shutil.which("setpriv"), f"--reuid={USER}", f"--regid={USER}", "--clear-groups", "--"]
    # The logs a script keeps when it fails land in the throw-away directory.
    scratch = os.path.join(top, "tmp")
    os.mkdir(scratch)
    os.chmod(scratch, 0o1777)
    env = {"PATH": path, "FAKE_LOG": log, "LANG": "C.UTF-8", "TMPDIR": scratch, **case.env}
    script = os.path.join(checkout, "scripts", case.script)
    if case.reader_gone:
        # Python ignores SIGPIPE, and without restore_signals so does the
        # script.
        reader, writer = os.pipe()
        os.close(reader)
        try:
            done = subprocess.run(prefix + [script, *case.args], env=env, stdout=writer,
                                  stderr=subprocess.PIPE, text=True,
                                  stdin=subprocess.DEVNULL, timeout=60, restore_signals=False)
        finally:
            os.close(writer)
        done.stdout = ""
    else:
        done = subprocess.run(prefix + [script, *case.args], env=env, capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=60)
    with open(log) as f:
        calls = f.read().splitlines()
    owners = [(path, os.lstat(os.path.join(checkout, path)).st_uid) for path, _ in case.owners]
    return done, calls, owners, checkout


class Scripts(unittest.TestCase):
    maxDiff = None

    def check(self, cases):
        for case in cases:
            with self.subTest(case.name), tempfile.TemporaryDirectory() as top:
                done, calls, owners, checkout = run(case, top)
                for got, wanted in ((done.stdout, case.stdout), (done.stderr, case.stderr)):
                    if wanted.startswith("^"):
                        self.assertRegex(got, re.compile(wanted.replace("TOP", re.escape(top)), re.S))
                    else:
                        self.assertEqual(got, wanted.replace("CHECKOUT", checkout))
                self.assertEqual(done.returncode, case.status)
                self.assertEqual(calls, [line.replace("CHECKOUT", checkout)
                                         for line in case.log])
                self.assertEqual(owners, case.owners)

    def test_root_through_sudo(self):
        self.check([
            Case("try as a user: again through sudo, with its words", "try",
                 ["use", "a b"], "", "", 0, ["sudo -- CHECKOUT/scripts/try use a b"],
                 user="user"),
            Case("test as a user: again through sudo", "test", [], "", "", 0,
                 ["sudo -- CHECKOUT/scripts/test"], user="user"),
            Case("try as a user without sudo: what to run as root, in one line", "try",
                 ["use", "a b"], "",
                 "try: needs root, and sudo is not installed; as root run: "
                 "su -c 'CHECKOUT/scripts/try use a\\ b'\n", 1, [], user="user, no sudo"),
            Case("test as a user without sudo", "test", [], "",
                 "test: needs root, and sudo is not installed; as root run: "
                 "su -c 'CHECKOUT/scripts/test'\n", 1, [], user="user, no sudo"),
        ])

    def test_try_help(self):
        # The usage's parts in their order, each word apart from the next by
        # any white space, as the text may be wrapped anew. (check() reads
        # the word TOP in a pattern as the scratch directory.)
        parts = ["Usage: scripts/try [--laptop", "] [COMMAND [ARGS...]]\n",
                 "runs `kelpo COMMAND ARGS...`", "opens a shell", "password, which is `lab`",
                 "--help prints this help", "--laptop", "default ", "today ",
                 "today-optimus ", "today-audio ", "today-poller ", "today-misconfigured ",
                 "re-runs itself through sudo"]
        usage = "^" + ".*".join(r"\s+".join(map(re.escape, part.split(" ")))
                                for part in parts) + ".*\n$"
        self.check([
            Case("--help as a user: the usage, without sudo", "try", ["--help"], usage, "", 0,
                 [], user="user"),
            Case("-h as root: nothing installed, nothing built", "try", ["-h"], usage, "", 0,
                 []),
            Case("--help after the laptop", "try", ["--laptop", "today", "--help"], usage, "",
                 0, []),
            Case("--help after a command is the command's", "try", ["run", "glxgears", "--help"],
                 BUILDING, BUILD_FAILED, 1, [DPKG_TRY, "cmake --preset default"]),
        ])

    def test_try_options_after_the_command(self):
        # They would reach kelpo, which ignores words it does not take, and
        # the laptop would quietly be the default one: nothing runs, and the
        # error shows the right order.
        def wrong(order):
            return f"try: its options go before the command: scripts/try {order}\n"

        self.check([
            Case("--laptop after the command, as a user: no sudo", "try",
                 ["status", "--laptop", "today"], "", wrong("--laptop today status"), 2, [],
                 user="user"),
            Case("--laptop= after run's program, with one before the command", "try",
                 ["--laptop", "today", "run", "glxgears", "-info", "--laptop=today-audio"], "",
                 wrong("--laptop today --laptop=today-audio run glxgears -info"), 2, []),
            Case("--help after a command", "try", ["status", "--help"], "",
                 wrong("--help status"), 2, []),
            Case("-h where run's program goes", "try", ["run", "-h"], "", wrong("-h run"), 2,
                 []),
            Case("--laptop without its value, after the command", "try", ["status", "--laptop"],
                 "", wrong("--laptop LAPTOP status"), 2, []),
        ])

    def test_a_reader_that_has_gone(self):
        # Started with SIGPIPE ignored, a script would print a write error
        # at each line and go on; it ends as at a terminal instead, quietly,
        # at its first write.
        self.check([
            Case("try --help as a user", "try", ["--help"], "", "", -13, [], user="user",
                 reader_gone=True),
            Case("try's help as root", "try", ["-h"], "", "", -13, [], reader_gone=True),
            Case("test: nothing run past its first line", "test", [], "", "", -13,
                 [DPKG_BOTH], reader_gone=True),
            Case("lint: nothing run past its first line", "lint", [], "", "", -13,
                 ["git ls-files -co --exclude-standard src/*.cc",
                  "git ls-files -co --exclude-standard fuzz/*.cc tests/hostile/*.cc",
                  "git ls-files -co --exclude-standard src/*.cc src/*.h fuzz/*.cc fuzz/*.h "
                  "tests/hostile/*.cc bench/*.c"], reader_gone=True, scripts=["lint", "setup.sh"]),
        ])

    def test_packages(self):
        self.check([
            Case("try, nothing missing: straight to the build", "try", ["status"], BUILDING,
                 BUILD_FAILED, 1, [DPKG_TRY, "cmake --preset default"]),
            Case("try: only its own section's missing packages, announced in one line", "try",
                 ["status"],
                 "try: installing the missing Debian packages: cmake g++ gawk\n" + BUILDING,
                 BUILD_FAILED, 1,
                 [DPKG_TRY, *install("cmake", "g++", "gawk"), "cmake --preset default"],
                 env={"FAKE_DPKG": "cmake=none g++=rc gawk=none python3=none clang=none"}),
            Case("test: both sections' missing packages, in the list's order", "test", [],
                 "^test: installing the missing Debian packages: g\\+\\+ python3 sudo\n",
                 "^.*", 1, [DPKG_BOTH, *install("g++", "python3", "sudo"),
                         "cmake --workflow --preset test", "cmake --workflow --preset asan"],
                 env={"FAKE_DPKG": "sudo=none g++=none python3=none"}),
            Case("apt-get fails: its output and the log's path, and nothing more", "try",
                 ["status"], "try: installing the missing Debian packages: cmake\n",
                 "^apt says a lot\nE: Unable to locate package nothing-of-the-sort\n"
                 "try: apt-get failed; its whole output is in TOP/tmp/kelpo-apt-[A-Za-z0-9]+\\.log"
                 "\n$", 1, [DPKG_TRY, *install("cmake")],
                 env={"FAKE_DPKG": "cmake=none", "FAKE_APT_FAILS": "install"}),
        ])

    def test_verdict(self):
        # Both CTest phases fail to build and lint is missing from this
        # checkout: three failures, and the verdict is the last line.
        self.check([
            Case("phases that fail are counted, and the run fails", "test", [],
                 "^=== tests: cmake --workflow --preset test\n"
                 "=== tests \\(asan\\): cmake --workflow --preset asan\n"
                 "=== lint: scripts/lint\n\n"
                 "tests +0 passed, 1 failed +[0-9]+s\n"
                 "tests \\(asan\\) +0 passed, 1 failed +[0-9]+s\n"
                 "lint +0 passed, 1 failed +[0-9]+s\n"
                 "0 passed, 3 failed\n$", "^.*scripts/lint: No such file or directory\n$", 1,
                 [DPKG_BOTH, "cmake --workflow --preset test", "cmake --workflow --preset asan"]),
        ])

    def test_checkout_left_to_its_user(self):
        # The build's file is made by the fake cmake, the others before the run.
        made = ["tests/__pycache__/x.pyc", ".git/index"]
        self.check([
            Case("run through sudo: what root made goes to the sudo user", "try", ["status"],
                 BUILDING, BUILD_FAILED, 1, [DPKG_TRY, "cmake --preset default"],
                 env={"SUDO_UID": str(USER), "SUDO_GID": str(USER)}, made=made,
                 owners=[("build/default/made-here", USER), ("build/default", USER),
                         ("tests/__pycache__/x.pyc", USER), (".git/index", 0)]),
            Case("run through su in a user's checkout: to the checkout's owner", "test", [],
                 "^=== tests", "^.*", 1,
                 [DPKG_BOTH, "cmake --workflow --preset test", "cmake --workflow --preset asan"],
                 made=made, checkout_uid=USER,
                 owners=[("build/default/made-here", USER), ("tests/__pycache__/x.pyc", USER),
                         (".git/index", 0)]),
            Case("root's own checkout stays root's", "try", ["status"], BUILDING,
                 BUILD_FAILED, 1, [DPKG_TRY, "cmake --preset default"], made=made,
                 owners=[("build/default/made-here", 0), ("tests/__pycache__/x.pyc", 0)]),
        ])


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("the script tests run the scripts as root and as uid 1000; skipped")
        sys.exit(77)
    unittest.main()
