"""Children forked from a prepared parent, each sending JSON records back through a pipe: the
runner under tests/nomemory_gate.py and tools/checks/nomemory.py. Standard library only."""

import collections
import faulthandler
import json
import os
import select
import signal
import sys
import tempfile
import time
import traceback

# How a child ended: the records it sent, in order; why it ended badly ("hung for 60 s",
# "killed by signal 11 (SIGSEGV)", "exit status 3") or None; whether a signal ended it; and
# the lines of its stderr, less faulthandler's list of extension modules.
Ended = collections.namedtuple("Ended", "records death signalled stderr")


def send(out, record):
    """Sends one record from a child."""
    os.write(out, (json.dumps(record) + "\n").encode())


def fork(body, *args):
    """Runs body(out, *args) in a forked child, which sends its records to `out`. Its stderr
    goes to a file, with faulthandler on; an exception out of `body` is printed there and the
    child exits 3. Returns (pid, the read end of `out`, the stderr file), for collect()."""
    read, write = os.pipe()
    err = tempfile.TemporaryFile()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(read)
            os.dup2(err.fileno(), 2)
            faulthandler.enable()
            body(write, *args)
        except BaseException:
            traceback.print_exc()
            code = 3
        sys.stderr.flush()
        os._exit(code)
    os.close(write)
    return pid, read, err


def collect(pid, read, err, timeout=None):
    """Waits for the child that fork() made and says how it ended. One that has not closed its
    end of the pipe after `timeout` seconds is killed, as hung."""
    data, hung = b"", False
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        left = None if deadline is None else max(0.0, deadline - time.monotonic())
        ready, _, _ = select.select([read], [], [], left)
        if not ready:
            os.kill(pid, signal.SIGKILL)
            hung = True
            break
        chunk = os.read(read, 65536)
        if not chunk:
            break
        data += chunk
    os.close(read)
    _, status = os.waitpid(pid, 0)
    death = None
    if hung:
        death = f"hung for {timeout} s"
    elif os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        try:
            death = f"killed by signal {number} ({signal.Signals(number).name})"
        except ValueError:
            death = f"killed by signal {number}"
    elif os.WEXITSTATUS(status):
        death = f"exit status {os.WEXITSTATUS(status)}"
    err.seek(0)
    lines = [line.strip() for line in err.read().decode(errors="replace").splitlines()]
    err.close()
    lines = [line for line in lines if line and not line.startswith("Extension modules:")]
    # A record cut short by the child's end is not one.
    records = [json.loads(line) for line in data.split(b"\n")[:-1]]
    return Ended(records, death, not hung and os.WIFSIGNALED(status), lines)
