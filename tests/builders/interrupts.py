"""Ctrl-C from outside the interpreter, for timing how soon a long native call stops, and load that keeps
every core busy while it is tried.

A thread of the process under test could not send the signal on time: it needs the GIL, which a native call
may hold throughout. A shell started beside the call sleeps, writes the time, and sends SIGINT."""

import contextlib
import os
import signal
import subprocess
import sys
import tempfile
import time


def seconds_to_stop(run, delay, announced=False):
    """Runs `run()` with SIGINT sent to this process `delay` seconds in. With `announced`, `run` is called as
    `run(started)` and the delay counts from its first call of `started()`, made where the work is known to
    run (from inside the native call itself, say), so the signal lands in the work however loaded the machine
    is. Returns the seconds from the signal to the KeyboardInterrupt that ended the call, or None when the
    call returned first."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    with tempfile.NamedTemporaryFile("r") as stamp:
        # The sender waits for its input to close: at once, or at started().
        sender = subprocess.Popen(
            ["sh", "-c", f'read _; sleep {delay:.3f}; date +%s.%N > "$1"; kill -INT {os.getpid()}', "sh", stamp.name],
            stdin=subprocess.PIPE,
        )
        started = sender.stdin.close
        if not announced:
            started()
        try:
            try:
                run(started) if announced else run()
            finally:
                started()  # a call that never announced: the signal still comes, and is taken below
        except KeyboardInterrupt:
            stopped = time.time()
            sender.wait()
            return stopped - float(stamp.read())
        try:  # the signal still comes: take it here
            sender.wait()
            time.sleep(0.1)
        except KeyboardInterrupt:
            pass
        return None


_BUSY = """
import os, sys, time
end = time.monotonic() + float(sys.argv[1])
for _ in range(int(sys.argv[2]) - 1):
    if os.fork() == 0:
        break
while time.monotonic() < end:
    pass
"""


@contextlib.contextmanager
def busy_cores(seconds, cores=None):
    """Keeps every core (or `cores` of them) busy for at most `seconds`, or until the block ends: one helper
    process that forks a spinning loop per core, its whole group killed on the way out."""
    helper = subprocess.Popen(
        [sys.executable, "-c", _BUSY, str(seconds), str(cores or os.cpu_count() or 2)], start_new_session=True
    )
    try:
        yield
    finally:
        try:
            os.killpg(helper.pid, signal.SIGKILL)
        except ProcessLookupError:  # the loops had ended
            pass
        helper.wait()
