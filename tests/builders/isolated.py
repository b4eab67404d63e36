"""Running a snippet in its own interpreter under a time-out and an address-space cap, so that a hang or a
runaway allocation fails the case that caused it, not the test session."""

import dataclasses
import importlib.util
import os
import signal
import subprocess
import sys
import textwrap

# The child imports the same korvane build as this process (src/ or an installed tree).
_KORVANE_ROOT = os.path.dirname(list(importlib.util.find_spec("korvane").submodule_search_locations)[0])
_TESTS_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Ctrl-C's own handler, installed afresh: a test command started with SIGINT ignored (a background job,
# nohup, some CI runners) would pass the ignoring on, and Python then installs no handler of its own.
_HANDLER = """
import signal as _signal
_signal.signal(_signal.SIGINT, _signal.default_int_handler)
del _signal
"""

_CAP = """
import resource as _resource
with open("/proc/self/statm") as _f:
    _used = int(_f.read().split()[0]) * _resource.getpagesize()
_resource.setrlimit(_resource.RLIMIT_AS, (_used + {memory}, _resource.RLIM_INFINITY))
del _resource, _f, _used
"""


@dataclasses.dataclass
class Outcome:
    returncode: int | None  # None when the time-out killed the child
    stdout: str
    stderr: str

    @property
    def timed_out(self):
        return self.returncode is None

    def describe(self):
        """A short account for assertion messages."""
        state = "timed out" if self.timed_out else f"exit {self.returncode}"
        return f"{state}; stdout: {self.stdout[-1500:]!r}; stderr: {self.stderr[-1500:]!r}"


def run_isolated(code, timeout, memory, setup=""):
    """Runs `setup`, then `code` with the address space capped at what is in use after `setup` plus
    `memory` bytes (RLIMIT_AS), in a new interpreter and process group. Past `timeout` seconds the whole
    group is killed and the Outcome's returncode is None. Both snippets are dedented; `tests/` and the
    korvane build are on the child's path; SIGINT raises KeyboardInterrupt in the child whatever this
    process does with it."""
    script = _HANDLER + textwrap.dedent(setup) + "\n" + _CAP.format(memory=int(memory)) + "\n" + textwrap.dedent(code)
    path = os.pathsep.join(p for p in (_KORVANE_ROOT, _TESTS_ROOT, os.environ.get("PYTHONPATH")) if p)
    env = dict(os.environ, PYTHONPATH=path)
    child = subprocess.Popen(
        [sys.executable, "-c", script],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
        start_new_session=True,
    )
    try:
        out, err = child.communicate(timeout=timeout)
        return Outcome(child.returncode, out, err)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        return Outcome(None, out, err)
