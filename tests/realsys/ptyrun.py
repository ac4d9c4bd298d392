"""Runs one command inside the test machine and reports, as JSON on stdout,
its exit status, its exact stdout bytes, its stderr and what appeared on its
terminal. The command always gets a session of its own, so it can never reach
the terminal of whoever started the tests. With --tty it gets a fresh pty as
its controlling terminal (stdin too): sudo prompts there, and every prompt is
answered with --password. stdout and stderr stay pipes, so the tool's output
is seen byte for byte."""
import argparse
import base64
import fcntl
import json
import os
import select
import signal
import sys
import termios
import time

parser = argparse.ArgumentParser()
parser.add_argument("--uid", type=int, default=0)
parser.add_argument("--gid", type=int, default=0)
parser.add_argument("--tty", action="store_true")
parser.add_argument("--password")
parser.add_argument("--limit", type=float, default=30.0)
parser.add_argument("command", nargs=argparse.REMAINDER)
options = parser.parse_args()
command = options.command[1:] if options.command[:1] == ["--"] else options.command

out_r, out_w = os.pipe()
err_r, err_w = os.pipe()
master = slave = None
if options.tty:
    master, slave = os.openpty()

pid = os.fork()
if pid == 0:
    try:
        os.setsid()
        if slave is not None:
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            os.dup2(slave, 0)
        else:
            null = os.open("/dev/null", os.O_RDONLY)
            os.dup2(null, 0)
        os.dup2(out_w, 1)
        os.dup2(err_w, 2)
        for fd in (out_r, out_w, err_r, err_w, master, slave):
            if fd is not None and fd > 2:
                os.close(fd)
        if options.uid != 0:
            os.setgroups([])
            os.setgid(options.gid)
            os.setuid(options.uid)
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.execvp(command[0], command)
    except BaseException as error:  # noqa: BLE001 - report anything before exec
        os.write(2, f"ptyrun: {error}\n".encode())
    os._exit(127)

os.close(out_w)
os.close(err_w)
if slave is not None:
    os.close(slave)

streams = {out_r: bytearray(), err_r: bytearray()}
if master is not None:
    streams[master] = bytearray()
open_fds = set(streams)
prompts = 0
answered_upto = 0
deadline = time.monotonic() + options.limit
timed_out = False
status = None
while open_fds:
    left = deadline - time.monotonic()
    if left <= 0:
        timed_out = True
        os.kill(pid, signal.SIGKILL)
        break
    ready, _, _ = select.select(list(open_fds), [], [], min(left, 0.5))
    for fd in ready:
        try:
            data = os.read(fd, 65536)
        except OSError:  # a pty whose last user has gone reads as EIO
            data = b""
        if not data:
            open_fds.discard(fd)
            continue
        streams[fd] += data
        if fd == master:
            # sudo's prompt ends with ": " and waits; answer each new one.
            text = bytes(streams[master])
            while True:
                at = text.find(b"assword", answered_upto)
                if at < 0:
                    break
                end = text.find(b": ", at)
                if end < 0:
                    break
                answered_upto = end + 2
                prompts += 1
                if options.password is not None:
                    os.write(master, options.password.encode() + b"\n")
    # The tty stays open while any descendant holds it; stop once the
    # command itself has ended and its pipes are drained.
    if master in open_fds and out_r not in open_fds and err_r not in open_fds:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
else:
    status = None
if status is None or timed_out:
    _, status = os.waitpid(pid, 0)
code = os.waitstatus_to_exitcode(status)
json.dump({
    "status": code,
    "timed_out": timed_out,
    "stdout": base64.b64encode(bytes(streams[out_r])).decode(),
    "stderr": bytes(streams[err_r]).decode("utf-8", "replace"),
    "tty": bytes(streams.get(master, b"")).decode("utf-8", "replace"),
    "prompts": prompts,
}, sys.stdout)
