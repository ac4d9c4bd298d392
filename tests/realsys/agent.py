"""Runs inside the test machine and carries out the harness's commands, one
JSON request per line on stdin, one JSON report per line on stdout. Starting
it once saves entering the namespaces for every command.

Every command gets a session of its own, so it can never reach the terminal
of whoever started the tests. With "tty" it gets a fresh pty as its
controlling terminal (stdin too): sudo prompts there, and every prompt is
answered with "password". stdout and stderr stay pipes, so the tool's output
is seen byte for byte."""
import base64
import fcntl
import json
import os
import select
import signal
import sys
import termios
import time


def start(request, out_w, err_w, slave, closing):
    pid = os.fork()
    if pid:
        return pid
    try:
        os.setsid()
        if slave is not None:
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            os.dup2(slave, 0)
        else:
            os.dup2(os.open("/dev/null", os.O_RDONLY), 0)
        os.dup2(out_w, 1)
        os.dup2(err_w, 2)
        for fd in closing:
            if fd is not None and fd > 2:
                os.close(fd)
        uid = request.get("uid", 0)
        if uid:
            os.setgroups([])
            os.setgid(request["gid"])
            os.setuid(uid)
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.execvpe(request["argv"][0], request["argv"], request["env"])
    except BaseException as error:  # noqa: BLE001 - anything before exec
        os.write(2, f"agent: {error}\n".encode())
    os._exit(127)


def run(request):
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    master = slave = None
    if request.get("tty"):
        master, slave = os.openpty()
    pid = start(request, out_w, err_w, slave, (out_r, out_w, err_r, err_w, master, slave))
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
    deadline = time.monotonic() + request.get("limit", 30)
    timed_out = False
    status = None
    while open_fds:
        left = deadline - time.monotonic()
        if left <= 0:
            timed_out = True
            os.kill(pid, signal.SIGKILL)
            break
        ready, _, _ = select.select(list(open_fds), [], [], min(left, 0.2))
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
                # sudo's prompt ends with ": " and waits: answer each new one.
                text = bytes(streams[master])
                while True:
                    at = text.find(b"assword", answered_upto)
                    end = text.find(b": ", at) if at >= 0 else -1
                    if end < 0:
                        break
                    answered_upto = end + 2
                    prompts += 1
                    if request.get("password") is not None:
                        os.write(master, request["password"].encode() + b"\n")
        # The pty stays open while anything holds it: stop once the command
        # has ended and its pipes are drained.
        if out_r not in open_fds and err_r not in open_fds:
            done, waited = os.waitpid(pid, os.WNOHANG)
            if done:
                status = waited
                break
    if status is None:
        _, status = os.waitpid(pid, 0)
    for fd in streams:
        os.close(fd)
    return {
        "status": os.waitstatus_to_exitcode(status),
        "timed_out": timed_out,
        "stdout": base64.b64encode(bytes(streams[out_r])).decode(),
        "stderr": bytes(streams[err_r]).decode("utf-8", "replace"),
        "tty": bytes(streams.get(master, b"")).decode("utf-8", "replace"),
        "prompts": prompts,
    }


def main():
    for line in sys.stdin:
        print(json.dumps(run(json.loads(line))), flush=True)


if __name__ == "__main__":
    main()
