"""Ctrl-C from outside the interpreter, for timing how soon a long native call stops.

A thread of the process under test could not send the signal on time: it needs the GIL, which a native call
may hold throughout. A shell started beside the call sleeps, writes the time, and sends SIGINT."""

import os
import signal
import subprocess
import tempfile
import time


def seconds_to_stop(run, delay):
    """Runs `run()` with SIGINT sent to this process `delay` seconds in. Returns the seconds from the signal
    to the KeyboardInterrupt that ended the call, or None when the call returned first."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    with tempfile.NamedTemporaryFile("r") as stamp:
        sender = subprocess.Popen(
            ["sh", "-c", f'sleep {delay:.3f}; date +%s.%N > "$1"; kill -INT {os.getpid()}', "sh", stamp.name])
        try:
            run()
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
