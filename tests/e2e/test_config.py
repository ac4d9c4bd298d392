"""End-to-end table of /etc/default/kelpo: hand-edited files as the reader
takes them (seen on the status report's default line), the bytes and mode
that `default` writes, its write failures (each system call of the write made
to fail in turn under strace), concurrent writers, and `inspector` acting on
the stored word."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Case, error, info, privileged, systemctl, warning  # noqa: E402
from test_status import MISSING, OWN, QUERIES, recreated, report  # noqa: E402

setUpModule = lab.require_root

NOTICE = lab.PRIVILEGE_NOTICE
UNREADABLE = warning("Cannot read /etc/default/kelpo, using optimus for now")


class Reader(lab.Table):
    def test_hand_edited_files(self):
        J = [OWN] + QUERIES

        def reads(name, conf, shown):
            return Case(name, ["status"], report(default=shown), 0, J,
                        machine={"default_conf": conf})

        def missing(name, conf):
            return Case(f"{name}: not the setting, the file is replaced", ["status"],
                        MISSING + report(), 0, recreated() + QUERIES,
                        machine={"default_conf": conf},
                        after={"default_conf": b"default = optimus"})

        self.check([
            reads("no spaces", b"default=bumblebee", b"bumblebee"),
            reads("spaces and tabs around key, = and value", b" \tdefault\t =  bumblebee \t\n",
                  b"bumblebee"),
            reads("CR LF", b"default = bumblebee\r\n", b"bumblebee"),
            reads("two default lines: the first wins",
                  b"default = bumblebee\r\ndefault = optimus\r\n", b"bumblebee"),
            reads("capital D and a bare word are skipped, a later line counts",
                  b"Default = optimus\ndefault\ndefault = bumblebee", b"bumblebee"),
            reads("a commented line is another key", b"#default = nvidia\ndefault = bumblebee",
                  b"bumblebee"),
            reads("a second = ends the value", b"default = bumblebee = optimus", b"bumblebee"),
            reads("nothing before the second =", b"default = = bumblebee", b""),
            reads("a space inside the value stays", b"default = bum blebee", b"bum blebee"),
            reads("Unicode spaces around key and value are trimmed",
                  "\u00a0default =\u00a0bumblebee\u2003\u3000".encode(), b"bumblebee"),
            reads("a zero-width space is no white space",
                  "default = \u200bbumblebee".encode(), "\u200bbumblebee".encode()),
            missing("capital D", b"Default = bumblebee"),
            missing("default with no =", b"default\n"),
            missing("default and a value with no =", b"default bumblebee"),
            missing("a byte order mark before the key", "\ufeffdefault = bumblebee".encode()),
        ])


class Writer(lab.Table):
    def test_default_as_root(self):
        J = [systemctl("root", "status", "kelpo")]
        setting = {word: info(f"Setting {word} as default service")
                   for word in ("optimus", "bumblebee")}
        self.check([
            Case("bumblebee, umask 022: 19 bytes, no line end, mode 0644",
                 ["default", "bumblebee"], setting["bumblebee"], 0, J, user="root",
                 umask=0o022, machine={"default_conf": None},
                 after={"default_conf": b"default = bumblebee"}, conf_mode=0o644),
            Case("umask 077: mode 0600", ["default", "optimus"], setting["optimus"], 0, J,
                 user="root", umask=0o077, machine={"default_conf": None},
                 after={"default_conf": b"default = optimus"}, conf_mode=0o600),
            Case("umask 0: mode 0666", ["default", "optimus"], setting["optimus"], 0, J,
                 user="root", umask=0, machine={"default_conf": None},
                 after={"default_conf": b"default = optimus"}, conf_mode=0o666),
            Case("over a longer hand-edited file: truncated, its mode kept",
                 ["default", "optimus"], setting["optimus"], 0, J, user="root", umask=0o022,
                 machine={"default_conf": b"default = bumblebee\n# by hand\nother = x\n",
                          "default_conf_mode": 0o640},
                 after={"default_conf": b"default = optimus"}, conf_mode=0o640),
            Case("over a file of root and group 1000: owner, group and mode kept",
                 ["default", "optimus"], setting["optimus"], 0, J, user="root", umask=0o077,
                 machine={"default_conf_mode": 0o640, "default_conf_owner": (0, 1000)},
                 conf_mode=0o640, conf_owner=(0, 1000)),
            Case("over a file of user 1000: owner kept, setgid bit kept",
                 ["default", "bumblebee"], setting["bumblebee"], 0, J, user="root",
                 machine={"default_conf_mode": 0o2750, "default_conf_owner": (1000, 1000)},
                 after={"default_conf": b"default = bumblebee"}, conf_mode=0o2750,
                 conf_owner=(1000, 1000)),
            Case("no /etc/default: status 101, the cause on stderr", ["default", "optimus"],
                 setting["optimus"], 101, J, user="root", machine={"etc_default": "missing"},
                 stderr=b"kelpo: cannot open /etc/default/kelpo: "
                        b"No such file or directory (os error 2)\n"),
            Case("user, through sudo: the file the user cannot read is rewritten",
                 ["default", "bumblebee"], setting["bumblebee"], 0,
                 [OWN, "1000 sudo -n true", "1000 sudo kelpo default bumblebee",
                  systemctl("root", "status", "kelpo")],
                 machine={"default_conf": b"default = optimus", "default_conf_mode": 0o600},
                 after={"default_conf": b"default = bumblebee"}, conf_mode=0o600),
        ])


# The file a failed write must leave alone: hand-edited, root's, readable by
# group 1000.
OLD = b"default = bumblebee\n# by hand\n"
FAULT_MACHINE = {"default_conf": OLD, "default_conf_mode": 0o640, "default_conf_owner": (0, 1000)}
TRACED = "openat,write,fchown,fchmod,fsync,close,rename,renameat,renameat2"
# strace, quiet about its own doings. A sanitized build's leak check cannot
# run under ptrace and would fail the run at its exit.
STRACE = ["strace", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0"]


def traced_call(trace, pattern):
    """The first call in strace's output that matches `pattern`, as
    (system call, N): it is the Nth call of that system call."""
    counts = {}
    for line in trace:
        called = re.match(r"(\w+)\(", line)
        if not called:
            continue
        counts[called.group(1)] = counts.get(called.group(1), 0) + 1
        if re.match(pattern, line):
            return called.group(1), counts[called.group(1)]
    return None


def cannot(what, reason):
    return f"kelpo: cannot {what}: {reason}\n".encode()


class WriteFaults(lab.Table):
    """Each system call that stores the setting fails in turn, made to fail by
    strace: the call to fail is found in a traced run of the same command, by
    what it acts on. Up to the rename the old file stays as it was, with its
    owner and mode, and no other file is left in /etc/default."""

    def test_each_failing_call(self):
        dry = lab.run(command=[*STRACE, "-y", "-e", f"trace={TRACED}",
                               "kelpo", "default", "optimus"],
                      user="root", machine=FAULT_MACHINE)
        self.assertEqual(dry.status, 0, dry.stderr)
        trace = dry.stderr.decode(errors="replace").splitlines()

        kept = {}
        replaced = {"default_conf": b"default = optimus"}
        new_file = r'[^"]*"/etc/default/[^"]*", O_WRONLY\|O_CREAT'
        on_file = r"\d+</etc/default/"
        rows = [
            # what fails, the call (a pattern on strace's line), the error, the
            # diagnostic, the machine after
            ("making the new file", rf"openat\({new_file}", "EDQUOT",
             cannot("open /etc/default/kelpo", "Disk quota exceeded (os error 122)"), kept),
            ("the write: a full file system", rf"write\({on_file}", "ENOSPC",
             cannot("write /etc/default/kelpo", "No space left on device (os error 28)"), kept),
            ("the owner", rf"fchown\({on_file}", "EPERM",
             cannot("set the owner of /etc/default/kelpo",
                    "Operation not permitted (os error 1)"), kept),
            ("the mode", rf"fchmod\({on_file}", "EPERM",
             cannot("set the mode of /etc/default/kelpo",
                    "Operation not permitted (os error 1)"), kept),
            ("the flush of the file", rf"fsync\({on_file}", "EIO",
             cannot("sync /etc/default/kelpo", "Input/output error (os error 5)"), kept),
            ("the close", rf"close\({on_file}", "EIO",
             cannot("write /etc/default/kelpo", "Input/output error (os error 5)"), kept),
            ("the rename", r'rename(at2?)?\(.*"/etc/default/', "EIO",
             cannot("replace /etc/default/kelpo", "Input/output error (os error 5)"), kept),
            # Past the rename the new file is in place; only whether it
            # survives a crash is unknown, and the tool says so.
            ("the flush of the directory, after the rename", r"fsync\(\d+</etc/default>\)",
             "EIO", cannot("sync the directory of /etc/default/kelpo",
                           "Input/output error (os error 5)"), replaced),
        ]
        cases = []
        for name, pattern, error_name, diagnostic, after in rows:
            call = traced_call(trace, pattern)
            if call is None:
                with self.subTest(name):
                    self.fail(f"no call matches {pattern!r} in the traced run:\n" +
                              "\n".join(trace))
                continue
            syscall, nth = call
            cases.append(Case(
                f"{name}: {syscall} call {nth} fails with {error_name}",
                [], info("Setting optimus as default service"), 101,
                [systemctl("root", "status", "kelpo")], user="root", machine=FAULT_MACHINE,
                command=[*STRACE, "-o", "/dev/null", "-e", f"trace={syscall}",
                         "-e", f"inject={syscall}:error={error_name}:when={nth}",
                         "kelpo", "default", "optimus"],
                stderr=diagnostic, after=after, conf_mode=0o640, conf_owner=(0, 1000)))
        self.check(cases)


    def test_a_link_into_another_directory_has_that_directory_synced(self):
        # The rename happens in the directory of the file the link leads to;
        # that directory is the one whose flush makes it last.
        setup = ("mkdir -m 0755 /etc/default/real && mv /etc/default/kelpo /etc/default/real/ "
                 "&& ln -s real/kelpo /etc/default/kelpo && exec \"$@\"")

        def traced(*strace_args):
            return lab.run(command=["bash", "-c", setup, "-", *STRACE, *strace_args,
                                    "kelpo", "default", "optimus"],
                           user="root", machine=FAULT_MACHINE)

        dry = traced("-y", "-e", "trace=fsync")
        self.assertEqual(dry.status, 0, dry.stderr)
        call = traced_call(dry.stderr.decode(errors="replace").splitlines(),
                           r"fsync\(\d+</etc/default/real>\)")
        self.assertIsNotNone(call, dry.stderr)
        r = traced("-o", "/dev/null", "-e", "trace=fsync",
                   "-e", f"inject=fsync:error=EIO:when={call[1]}")
        self.assertEqual(r.stdout, info("Setting optimus as default service"))
        self.assertEqual(r.stderr, cannot("sync the directory of /etc/default/kelpo",
                                          "Input/output error (os error 5)"))
        self.assertEqual(r.status, 101)


class ConcurrentWriters(lab.Table):
    def test_two_writers_at_once_leave_one_whole_value(self):
        rounds = 60
        # A reader goes on all the while; bash's read opens the file without
        # starting a process, so it reads often.
        script = r"""
            check() {
              case $2 in
                "default = optimus" | "default = bumblebee") ;;
                *) printf '%s: %q
' "$1" "$2" ;;
              esac
            }
            (
              while [ ! -e /tmp/done ]; do
                IFS= read -r -d '' value </etc/default/kelpo
                check read "$value"
              done
            ) &
            reader=$!
            for round in $(seq "$0"); do
              kelpo default optimus >/dev/null & first=$!
              kelpo default bumblebee >/dev/null & second=$!
              wait "$first" || echo "round $round: optimus failed"
              wait "$second" || echo "round $round: bumblebee failed"
              IFS= read -r -d '' value </etc/default/kelpo
              check "after round $round" "$value"
            done
            : >/tmp/done
            wait "$reader"
            rm /tmp/done
        """
        r = lab.run(command=["bash", "-c", script, str(rounds)], user="root",
                    machine={**FAULT_MACHINE, "default_conf": b"default = bumblebee"})
        self.assertEqual(r.stdout.decode(errors="replace"), "")
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.status, 0)
        self.assertEqual(r.journal, [systemctl("root", "status", "kelpo")] * (2 * rounds))
        self.assertIn(r.after["default_conf"], (b"default = optimus", b"default = bumblebee"))
        self.assertEqual(r.after["etc_default_others"], [])
        self.assertEqual((r.default_conf_mode, r.default_conf_owner), (0o640, (0, 1000)))


class Inspector(lab.Table):
    def test_stored_word_and_unit_states(self):
        status_om = "/usr/bin/systemctl status optimus-manager"
        status_bb = "/usr/bin/systemctl status bumblebeed"

        def conf(word):
            return {"default_conf": b"default = " + word}

        om_only = {"optimus-manager": "active enabled", "bumblebeed": "inactive disabled"}
        both = {"optimus-manager": "active enabled", "bumblebeed": "inactive enabled"}
        bumblebee_steps = [f"1000 {status_om}",
                           *privileged("user", "/usr/bin/systemctl disable optimus-manager"),
                           f"1000 {status_bb}",
                           *privileged("user", "/usr/bin/systemctl enable bumblebeed")]
        cases = [
            Case("bumblebee over optimus: the other disabled first, then the own enabled",
                 ["inspector"], b"", 0, [OWN] + bumblebee_steps,
                 machine={"units": om_only, **conf(b"bumblebee")},
                 after={"units": {"optimus-manager": "active disabled",
                                  "bumblebeed": "inactive enabled"}}),
            Case("bumblebee over optimus, password: one notice", ["inspector"], NOTICE, 0,
                 [OWN] + bumblebee_steps, sudo="password",
                 machine={"units": om_only, **conf(b"bumblebee")},
                 after={"units": {"optimus-manager": "active disabled",
                                  "bumblebeed": "inactive enabled"}, "sudo": "cached"}),
            Case("bumblebee over optimus, refused: one notice, sudo's line, no second ask",
                 ["inspector"],
                 NOTICE + error("Cannot disable optimus-manager: "
                                "sudo: 3 incorrect password attempts"), 1,
                 [OWN, f"1000 {status_om}",
                  *lab.refused("/usr/bin/systemctl disable optimus-manager")],
                 sudo="refused", machine={"units": om_only, **conf(b"bumblebee")}),
            Case("value with white space around it is the word", ["inspector"], b"", 0,
                 [OWN, f"1000 {status_om}",
                  *privileged("user", "/usr/bin/systemctl disable optimus-manager"),
                  f"1000 {status_bb}"],
                 machine={"units": both, "default_conf": b"default =\tbumblebee \r\n"},
                 after={"units": {"optimus-manager": "active disabled"}}),
            # Its unit file is looked for first: disabling the other would
            # leave no GPU service at boot.
            Case("bumblebeed not installed: the error, optimus-manager left enabled",
                 ["inspector"], error("Cannot enable bumblebeed: it is not installed"), 1,
                 [OWN], machine={"units": {"bumblebeed": None}, **conf(b"bumblebee")}),
            Case("systemctl says nothing of the other unit: no guess, no unit touched",
                 ["inspector"],
                 error("Cannot tell whether optimus-manager is enabled: "
                       "Failed to get properties: Connection timed out"), 1,
                 [OWN, f"1000 {status_om}"],
                 machine={"units": om_only, **conf(b"bumblebee"),
                          "unit_faults": {"optimus-manager": "status"}}),
            Case("the other unit cannot be disabled: the own is not enabled beside it",
                 ["inspector"],
                 error("Cannot disable optimus-manager: Failed to disable unit: File "
                       "/etc/systemd/system/multi-user.target.wants/optimus-manager.service: "
                       "Read-only file system"), 1,
                 [OWN, f"1000 {status_om}",
                  *privileged("user", "/usr/bin/systemctl disable optimus-manager")],
                 machine={"units": om_only, **conf(b"bumblebee"),
                          "unit_faults": {"optimus-manager": "disable"}}),
            Case("failed bumblebeed counts as enabled: disabled, not stopped", ["inspector"],
                 b"", 0,
                 [OWN, f"1000 {status_bb}",
                  *privileged("user", "/usr/bin/systemctl disable bumblebeed"),
                  f"1000 {status_om}"],
                 machine={"units": {"bumblebeed": "failed enabled"}},
                 after={"units": {"bumblebeed": "failed disabled"}}),
            Case("no file, as the user: created first, then optimus's steps", ["inspector"],
                 MISSING, 0,
                 recreated() + [f"1000 {status_bb}",
                                *privileged("user", "/usr/bin/systemctl disable bumblebeed"),
                                f"1000 {status_om}"],
                 machine={"units": both, "default_conf": None},
                 after={"units": {"bumblebeed": "inactive disabled"},
                        "default_conf": b"default = optimus"}),
            Case("file the user cannot read: kept, optimus for this run", ["inspector"],
                 UNREADABLE, 0,
                 [OWN, f"1000 {status_bb}",
                  *privileged("user", "/usr/bin/systemctl disable bumblebeed"),
                  f"1000 {status_om}"],
                 machine={"units": both, **conf(b"bumblebee"), "default_conf_mode": 0o600},
                 after={"units": {"bumblebeed": "inactive disabled"}}, conf_mode=0o600),
            Case("the same file as root: read, bumblebee's steps", ["inspector"], b"", 0,
                 [systemctl("root", "status", "kelpo"), f"0 {status_om}",
                  *privileged("root", "/usr/bin/systemctl disable optimus-manager"),
                  f"0 {status_bb}"],
                 user="root",
                 machine={"units": both, **conf(b"bumblebee"), "default_conf_mode": 0o600},
                 after={"units": {"optimus-manager": "active disabled"}}, conf_mode=0o600),
        ]
        for user in ("user", "root"):
            for word in (b"", b"Optimus", b"nvidia", b"optimus bumblebee"):
                cases.append(Case(
                    f"{user}: stored {word!r} touches no unit", ["inspector"],
                    error(b"Invalid default service `" + word + b"` in /etc/default/kelpo"), 1,
                    [systemctl(user, "status", "kelpo")], user=user,
                    machine={"units": both, **conf(word)}))
        self.check(cases)


if __name__ == "__main__":
    lab.main()
