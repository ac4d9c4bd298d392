"""A real systemd 252 as PID 1 of private namespaces, a real sudo, and the
real kelpo binary run inside them. Nothing of the host is changed: every file
that systemd or sudo reads or writes is a tmpfs or a bind mount inside the
test's own mount namespace, and teardown runs on every exit path."""
import base64
import hashlib
import json
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
SKIP = 77
PREFIX = "kelpo-realsys-"
# Bounds the agent inside, and so every command it runs.
AGENT_LIMIT = 290

USER = "kelpotest"
UID = 1000
GID = 1000
PASSWORD = "kelpo-Test-pw1"
# Its SHA-512 crypt form, made once (Python 3.13 has no crypt module).
PASSWORD_HASH = "$6$kelporealsys$wloA/uPWWRi7F7tNL9tchhI/pu/0C91DDFjXKAUuPNVmsMIOY.eJaLU4bin/hSiyX8JBQtC4MKpFr3VyucCFT1"

ESC = "\x1b"
NOTICE = f"{ESC}[32m==>{ESC}[0m Privilege scalation needed\n"
OWN_UNIT_WARNING = f"{ESC}[1;33mWarning:{ESC}[0m Potential risk, kelpo service is not enabled!\n"


def info(text):
    return f"{ESC}[1;36m==>{ESC}[0m {text}\n"


def error(text):
    return f"{ESC}[1;31mError:{ESC}[0m {text}\n"


def warning(text):
    return f"{ESC}[1;33mWarning:{ESC}[0m {text}\n"


def service_state(active, enabled):
    first = f"{ESC}[32mactive  {ESC}[0m" if active else f"{ESC}[31minactive{ESC}[0m"
    second = f"{ESC}[1;33m(enabled) {ESC}[0m" if enabled else f"{ESC}[33m(disabled){ESC}[0m"
    return f"{first} {second}"


def status_line(label, value):
    return f"{ESC}[1;37m{label:<16} :{ESC}[0m {value}\n"


def log(text):
    """Shown with REALSYS_VERBOSE=1: what the real programs printed."""
    if os.environ.get("REALSYS_VERBOSE"):
        print(text, flush=True)


class Failure(Exception):
    pass


# ---------------------------------------------------------------- host guard

def _cgroup_roots():
    roots = []
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields = line.split()
            fstype = fields[fields.index("-") + 1]
            if fstype in ("cgroup", "cgroup2"):
                roots.append(fields[4])
    return roots


def unified_root():
    if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
        return "/sys/fs/cgroup"
    if os.path.exists("/sys/fs/cgroup/unified/cgroup.controllers"):
        return "/sys/fs/cgroup/unified"
    return None


def _cgroup_dirs():
    found = set()
    for root in _cgroup_roots():
        for path, dirs, _ in os.walk(root):
            for name in dirs:
                found.add(os.path.join(path, name))
    return found


def _etc_digest():
    """Every path under /etc with its mode, owner and content hash."""
    seen = {}
    for path, dirs, files in os.walk("/etc"):
        for name in dirs + files:
            full = os.path.join(path, name)
            try:
                meta = os.lstat(full)
                if stat.S_ISLNK(meta.st_mode):
                    content = os.readlink(full)
                elif stat.S_ISREG(meta.st_mode):
                    with open(full, "rb") as handle:
                        content = hashlib.sha256(handle.read()).hexdigest()
                else:
                    content = ""
            except FileNotFoundError:
                continue
            seen[full] = (meta.st_mode, meta.st_uid, meta.st_gid, content)
    return seen


def _mount_points():
    with open("/proc/self/mountinfo") as mounts:
        return sorted(line.split()[4] for line in mounts)


def _host_units():
    # Only a host booted with systemd has units we could disturb.
    if not os.path.isdir("/run/systemd/system"):
        return None
    result = subprocess.run(
        ["timeout", "20", "systemctl", "list-units", "--all", "--plain", "--no-legend",
         "optimus-manager.service", "bumblebeed.service", "gdm.service", "kelpo.service",
         "dbus.service"], capture_output=True, text=True, check=False)
    return result.stdout


class HostGuard:
    """What the host looks like before the tier; compared after teardown."""

    def __init__(self):
        self.etc = _etc_digest()
        self.cgroups = _cgroup_dirs()
        self.mounts = _mount_points()
        self.units = _host_units()

    def problems(self, namespaces, own_cgroup):
        found = []
        etc = _etc_digest()
        if etc != self.etc:
            changed = sorted(p for p in set(etc) | set(self.etc) if etc.get(p) != self.etc.get(p))
            found.append(f"the host's /etc changed: {changed[:20]}")
        # Other runs, of this tier too, may make cgroups meanwhile: only our
        # own, or systemd's kind of names outside any run's cgroup, count.
        new = sorted(_cgroup_dirs() - self.cgroups)
        systemd_kind = re.compile(r"\.(slice|scope|service|socket|mount|swap)$")
        leaked = [d for d in new if (own_cgroup and d.startswith(own_cgroup))
                  or (PREFIX not in d and systemd_kind.search(d))]
        if own_cgroup and os.path.exists(own_cgroup):
            leaked.insert(0, own_cgroup)
        if leaked:
            found.append(f"cgroups left behind: {leaked}")
        if _mount_points() != self.mounts:
            found.append("the host's mount table changed")
        if _host_units() != self.units:
            found.append("the host's units changed")
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                ns = os.stat(f"/proc/{pid}/ns/pid").st_ino
            except OSError:
                continue
            if ns in namespaces:
                found.append(f"process {pid} of the test's namespaces still runs")
        return found


def _owner_gone(name):
    owner = name[len(PREFIX):].split("-")[0]
    return owner.isdigit() and not os.path.exists(f"/proc/{owner}")


def remove_stale_runs():
    """A run killed with SIGKILL cannot clean up: its cgroup and work
    directory are removed by the next run once no process of it is left."""
    temp = tempfile.gettempdir()
    for name in os.listdir(temp):
        if name.startswith(PREFIX) and _owner_gone(name):
            shutil.rmtree(os.path.join(temp, name), ignore_errors=True)
    root = unified_root()
    if root is None:
        return
    for name in os.listdir(root):
        if name.startswith(PREFIX) and _owner_gone(name):
            kill_cgroup(os.path.join(root, name))


def kill_cgroup(path):
    if not os.path.isdir(path):
        return
    if os.path.exists(os.path.join(path, "cgroup.kill")):
        with open(os.path.join(path, "cgroup.kill"), "w") as handle:
            handle.write("1")
    deadline = time.monotonic() + 10
    for sub, _, _ in os.walk(path, topdown=False):
        while True:
            with open(os.path.join(sub, "cgroup.procs")) as handle:
                pids = [int(p) for p in handle.read().split()]
            if not pids:
                break
            if time.monotonic() > deadline:
                raise Failure(f"processes {pids} stay in {sub}")
            for pid in pids:  # kernels without cgroup.kill
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)
        deadline_rm = time.monotonic() + 5
        while True:
            try:
                os.rmdir(sub)
                break
            except OSError:
                if time.monotonic() > deadline_rm:
                    raise
                time.sleep(0.05)


# ------------------------------------------------------------- unit files

TARGETS = ["sysinit", "basic", "sockets", "paths", "timers", "slices", "multi-user",
           "graphical", "shutdown", "local-fs", "local-fs-pre", "swap", "umount"]

STAND_IN = """[Unit]
Description=Harmless stand-in for {name}

[Service]
ExecStart=/bin/sleep infinity

[Install]
WantedBy=multi-user.target
"""

DBUS_SOCKET = """[Unit]
Description=D-Bus System Message Bus Socket

[Socket]
ListenStream=/run/dbus/system_bus_socket
"""

DBUS_SERVICE = """[Unit]
Description=D-Bus System Message Bus
Requires=dbus.socket

[Service]
Type=notify
NotifyAccess=main
ExecStart=/usr/bin/dbus-daemon --system --address=systemd: --nofork --nopidfile --systemd-activation --syslog-only
"""

SERVICES = ["optimus-manager", "bumblebeed", "gdm", "kelpo"]

PACKAGED_BUMBLEBEED = "/lib/systemd/system/bumblebeed.service"


# ----------------------------------------------------------------- machine

class Result:
    def __init__(self, raw):
        self.status = raw["status"]
        self.stdout = base64.b64decode(raw["stdout"])
        self.stderr = raw["stderr"]
        self.tty = raw["tty"]
        self.prompts = raw["prompts"]
        self.timed_out = raw["timed_out"]

    @property
    def text(self):
        return self.stdout.decode("utf-8", "replace")


class Machine:
    """One booted systemd with the test units, sudo and kelpo."""

    def __init__(self, kelpo, packaged_bumblebeed=False):
        self.kelpo_path = kelpo
        self.packaged_bumblebeed = packaged_bumblebeed
        self.work = None
        self.cgroup = None
        self.launcher = None
        self.pid = None
        self.namespaces = set()
        self.console_master = None
        self.console_log = b""
        self.reader = None
        self.agent = None

    # -- setup

    def _write(self, relative, text, mode=0o644):
        path = os.path.join(self.work, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as handle:
            handle.write(text)
        os.chmod(path, mode)

    def _prepare(self):
        self.work = tempfile.mkdtemp(prefix=f"{PREFIX}{os.getpid()}-")
        os.chmod(self.work, 0o755)
        for target in TARGETS:
            self._write(f"units/{target}.target", f"[Unit]\nDescription={target}\n")
        # The bus lets a normal user's systemctl reach systemd.
        self._write("units/multi-user.target", "[Unit]\nDescription=multi-user\nWants=dbus.socket\n")
        self._write("units/dbus.socket", DBUS_SOCKET)
        self._write("units/dbus.service", DBUS_SERVICE)
        for name in SERVICES:
            self._write(f"units/{name}.service", STAND_IN.format(name=name))
        if self.packaged_bumblebeed:
            shutil.copy(PACKAGED_BUMBLEBEED, os.path.join(self.work, "units/bumblebeed.service"))
        os.makedirs(os.path.join(self.work, "bin"))
        shutil.copy(self.kelpo_path, os.path.join(self.work, "bin/kelpo"))
        os.chmod(os.path.join(self.work, "bin/kelpo"), 0o755)
        shutil.copy(os.path.join(HERE, "agent.py"), os.path.join(self.work, "agent.py"))
        self._write("etc/machine-id", "6b656c706f7265616c73797374657374\n", 0o444)

        # Accounts: the host's names (dbus needs messagebus), with every
        # password locked, plus the test user; the host's hashes are never read.
        passwd, group = [], []
        with open("/etc/passwd") as handle:
            for line in handle:
                fields = line.rstrip("\n").split(":")
                if len(fields) >= 7 and fields[2] != str(UID) and fields[0] != USER:
                    passwd.append(fields)
        with open("/etc/group") as handle:
            for line in handle:
                fields = line.rstrip("\n").split(":")
                if len(fields) >= 4 and fields[2] != str(GID) and fields[0] != USER:
                    group.append(fields)
        passwd.append([USER, "x", str(UID), str(GID), "", "/tmp", "/bin/bash"])
        group.append([USER, "x", str(GID), ""])
        self._write("etc/passwd", "".join(":".join(f) + "\n" for f in passwd))
        self._write("etc/group", "".join(":".join(f) + "\n" for f in group))
        shadow = [f"{f[0]}:!*:19000:0:99999:7:::" for f in passwd if f[0] != USER]
        shadow.append(f"{USER}:{PASSWORD_HASH}:19000:0:99999:7:::")
        self._write("etc/shadow", "\n".join(shadow) + "\n", 0o640)
        self._write("etc/gshadow", "".join(f"{f[0]}:!*::\n" for f in group), 0o640)
        self._write("etc/sudoers", SUDOERS.format(path=self.path), 0o440)

    @property
    def path(self):
        return f"{self.work}/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

    def boot(self):
        remove_stale_runs()
        self._prepare()
        root = unified_root()
        if root is None:
            raise Failure("no cgroup2 hierarchy on this host")
        self.cgroup = os.path.join(root, f"{PREFIX}{os.getpid()}")
        os.mkdir(self.cgroup)
        os.mkdir(os.path.join(self.cgroup, "payload"))
        os.mkdir(os.path.join(self.cgroup, "exec"))

        master, slave = os.openpty()
        self.console_master = master
        console = os.ttyname(slave)
        self.reader = threading.Thread(target=self._read_console, daemon=True)
        self.reader.start()

        script = (f'echo $$ > {self.cgroup}/payload/cgroup.procs && exec unshare -m -p -f -n -C -u -i '
                  f'--mount-proc --propagation private --kill-child=SIGKILL '
                  f'{HERE}/inside.sh {self.work} {console}')
        # A file, not a pipe: nobody reads while the machine runs.
        launcher_log = os.path.join(self.work, "launcher.log")
        with open(launcher_log, "wb") as log_file:
            self.launcher = subprocess.Popen(
                ["setpriv", "--pdeathsig", "SIGKILL", "--", "bash", "-c", script],
                stdin=subprocess.DEVNULL, stdout=log_file, stderr=log_file,
                start_new_session=True)
        os.close(slave)
        own_ns = os.stat("/proc/self/ns/pid").st_ino
        deadline = time.monotonic() + 15
        while self.pid is None:
            if self.launcher.poll() is not None:
                with open(launcher_log, "rb") as handle:
                    said = handle.read().decode("utf-8", "replace")
                raise Failure(f"the launcher ended: {said}"
                              f"\nconsole:\n{self.console_text()}")
            if time.monotonic() > deadline:
                raise Failure("systemd did not start")
            try:
                with open(f"/proc/{self.launcher.pid}/task/{self.launcher.pid}/children") as handle:
                    children = handle.read().split()
                for child in children:
                    with open(f"/proc/{child}/comm") as handle:
                        comm = handle.read().strip()
                    ns = os.stat(f"/proc/{child}/ns/pid").st_ino
                    if comm == "systemd" and ns != own_ns:
                        self.pid = int(child)
                        self.namespaces.add(ns)
            except OSError:
                pass
            time.sleep(0.02)
        self._start_agent()
        self.wait_running()

    def _read_console(self):
        while True:
            try:
                data = os.read(self.console_master, 65536)
            except OSError:
                return
            if not data:
                return
            self.console_log += data

    def console_text(self):
        return self.console_log.decode("utf-8", "replace")

    def wait_running(self):
        deadline = time.monotonic() + 20
        state = ""
        while time.monotonic() < deadline:
            state = self.root("systemctl is-system-running").text.strip()
            if state in ("running", "degraded"):
                return
            time.sleep(0.1)
        raise Failure(f"systemd is {state!r}\nconsole:\n{self.console_text()}")

    # -- running commands inside

    def _ours(self):
        try:
            return os.stat(f"/proc/{self.pid}/ns/pid").st_ino in self.namespaces
        except OSError:
            return False

    def _start_agent(self):
        inner = ["nsenter", "-t", str(self.pid), "-m", "-p", "-n", "-u", "-i", "-C", "-r", "-w",
                 "--", "timeout", "-s", "KILL", str(AGENT_LIMIT),
                 "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", PYTHON, f"{self.work}/agent.py"]
        script = f'echo $$ > {self.cgroup}/exec/cgroup.procs && exec "$@"'
        self.agent = subprocess.Popen(
            ["setpriv", "--pdeathsig", "SIGKILL", "--", "bash", "-c", script, "bash"] + inner,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True)

    def run(self, argv, uid=0, tty=False, password=None, limit=30.0, path=None):
        """Runs argv inside the machine as uid; returns a Result."""
        if not self._ours():
            raise Failure("the test's systemd is gone")
        home, user = ("/tmp", USER) if uid else ("/root", "root")
        request = {
            "argv": list(argv), "uid": uid, "gid": GID if uid else 0, "tty": tty,
            "password": password, "limit": limit,
            "env": {"PATH": path or self.path, "HOME": home, "USER": user, "LOGNAME": user,
                    "LANG": "C.UTF-8", "TERM": "dumb"},
        }
        self.agent.stdin.write((json.dumps(request) + "\n").encode())
        self.agent.stdin.flush()
        ready, _, _ = select.select([self.agent.stdout], [], [], limit + 10)
        line = self.agent.stdout.readline() if ready else b""
        if not line:
            raise Failure(f"{argv}: the agent did not answer")
        result = Result(json.loads(line))
        if result.timed_out:
            raise Failure(f"{argv} ran out of time")
        return result

    def root(self, script, limit=30.0):
        return self.run(["bash", "-c", script], limit=limit)

    def must(self, script):
        result = self.root(script)
        if result.status != 0:
            raise Failure(f"setup failed: {script}\n{result.text}{result.stderr}")
        return result.text

    def kelpo(self, *words, uid=UID, tty=False, password=None):
        return self.run(["kelpo", *words], uid=uid, tty=tty, password=password)

    # -- unit and file helpers

    def unit_states(self, units):
        """{unit: (`systemctl is-active`, `systemctl is-enabled`)}."""
        script = "; ".join(f"systemctl is-active {u}; echo /; systemctl is-enabled {u}; echo //"
                           for u in units)
        answers = self.root(script).text.split("//\n")
        states = {}
        for unit, answer in zip(units, answers):
            active, enabled = answer.split("/\n")
            states[unit] = (active.strip(), enabled.strip())
        return states

    def set_units(self, states):
        """Brings units to {unit: (active, enabled)}; None: not installed.
        Enabling makes systemd reload, so only a change is made."""
        units = "/usr/lib/systemd/system"
        stash = "/run/kelpo-realsys-stash"
        lines = [f"mkdir -p {stash}"]
        for unit, state in states.items():
            if state is None:
                lines.append(f"if [ -e {units}/{unit}.service ]; then systemctl disable -q --now {unit}; "
                             f"mv {units}/{unit}.service {stash}/; systemctl daemon-reload; fi; "
                             f"systemctl reset-failed {unit} 2>/dev/null || true")
                continue
            active, enabled = state if state != "failed" else (True, False)
            lines.append(f"if [ -e {stash}/{unit}.service ]; then mv {stash}/{unit}.service {units}/; "
                         "systemctl daemon-reload; fi")
            is_enabled = f'[ "$(systemctl is-enabled {unit})" = enabled ]'
            lines.append(f"{is_enabled} || systemctl enable -q {unit}" if enabled
                         else f"! {is_enabled} || systemctl disable -q {unit}")
            lines.append(f"systemctl {'start' if active else 'stop'} {unit}")
            if state == "failed":
                # A crash of the main process, as an ended daemon would show.
                lines.append(f"systemctl kill -s KILL {unit}; for i in $(seq 100); do "
                             f"systemctl -q is-failed {unit} && break; sleep 0.05; done; "
                             f"systemctl -q is-failed {unit}")
        self.must("set -e; " + "\n".join(lines))

    def write_config(self, text):
        if text is None:
            self.must("rm -f /etc/default/kelpo")
        else:
            self.must(f"printf %s {shell_quote(text)} > /etc/default/kelpo")

    def read_config(self):
        result = self.root("cat /etc/default/kelpo")
        return result.text if result.status == 0 else None

    def sudo_policy(self, text):
        """Puts the test user's rights in place and forgets cached ones."""
        self.must("rm -rf /etc/sudoers.d/* /run/sudo/ts /var/lib/sudo/*")
        if text:
            self.must(f"printf '%s\\n' {shell_quote(text)} > /etc/sudoers.d/kelpotest && "
                      "chmod 440 /etc/sudoers.d/kelpotest && visudo -cq")

    # -- teardown

    def teardown(self):
        problems = []
        if self.pid is not None:
            if self._ours():
                os.kill(self.pid, signal.SIGKILL)
            else:
                problems.append("systemd's PID no longer ours: not killed")
        if self.agent is not None:
            self.agent.stdin.close()
            try:
                self.agent.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.agent.pid, signal.SIGKILL)
                self.agent.wait(timeout=10)
            self.agent.stdout.close()
        if self.launcher is not None:
            try:
                self.launcher.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.launcher.pid, signal.SIGKILL)
                self.launcher.wait(timeout=10)
        if self.cgroup is not None:
            kill_cgroup(self.cgroup)
        if self.console_master is not None:
            os.close(self.console_master)
            self.console_master = None
        if self.work is not None:
            shutil.rmtree(self.work, ignore_errors=True)
        return problems


SUDOERS = """Defaults env_reset
Defaults secure_path="{path}"
Defaults passwd_tries=1
Defaults lecture=never
Defaults !mail_badpass
root ALL=(ALL:ALL) ALL
@includedir /etc/sudoers.d
"""


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


# --------------------------------------------------------------- the runner

class Group:
    """Boots one machine for a group of cases and checks the host around it."""

    def __init__(self, kelpo, packaged_bumblebeed=False):
        self.machine = Machine(kelpo, packaged_bumblebeed)
        self.failures = []
        self.passed = 0

    def check(self, name, condition, details=""):
        if condition:
            self.passed += 1
        else:
            self.failures.append(f"{name}: {details}")
            print(f"FAIL {name}\n{details}", flush=True)

    def expect_output(self, name, result, stdout, status):
        self.check(f"{name} (stdout)", result.text == stdout,
                   f"expected {stdout!r}\n     got {result.text!r}\nstderr: {result.stderr!r}")
        self.check(f"{name} (exit status)", result.status == status,
                   f"expected {status}, got {result.status}")

    def expect_units(self, name, states):
        found = self.machine.unit_states(list(states))
        for unit, wanted in states.items():
            got = found[unit]
            self.check(f"{name} ({unit})", got == wanted, f"expected {wanted}, got {got}")


NEEDED = [
    # path, the Debian package that brings it
    ("/lib/systemd/systemd", "systemd"),
    ("/usr/bin/dbus-daemon", "dbus"),
    ("/usr/bin/sudo", "sudo"),
    ("/usr/bin/primusrun", "primus"),
    (PACKAGED_BUMBLEBEED, "bumblebee"),
    ("/usr/bin/unshare", "util-linux"),
    ("/usr/bin/nsenter", "util-linux"),
    ("/usr/bin/setpriv", "util-linux"),
]


def main(cases, packaged_bumblebeed=False):
    """Runs the case functions of one group against one booted machine."""
    if os.getuid() != 0:
        print("SKIP: the realsys tests need root, for their private namespaces.")
        return SKIP
    missing = [package for path, package in NEEDED if not os.path.exists(path)]
    if missing:
        # A machine without them would pass nothing real: fail, and say why.
        print(f"FAIL: install {' '.join(sorted(set(missing)))} (as .ci/run does)")
        return 1
    kelpo = sys.argv[1]
    guard = HostGuard()
    group = Group(kelpo, packaged_bumblebeed)
    previous = {sig: signal.getsignal(sig) for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)}

    def interrupted(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    for sig in previous:
        signal.signal(sig, interrupted)
    problems = []
    try:
        group.machine.boot()
        for case in cases:
            case(group)
    except (Failure, KeyboardInterrupt) as exc:
        group.failures.append(f"aborted: {exc}")
        print(f"ABORT {exc}", flush=True)
    finally:
        problems = group.machine.teardown()
        problems += guard.problems(group.machine.namespaces, group.machine.cgroup)
    for problem in problems:
        group.failures.append(f"host: {problem}")
        print(f"FAIL host: {problem}", flush=True)
    if os.environ.get("REALSYS_VERBOSE"):
        print(group.machine.console_text())
    print(f"{group.passed} passed, {len(group.failures)} failed")
    return 1 if group.failures else 0
