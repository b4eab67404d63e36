"""The directory lock the checkpoint manager's saves and the metrics writer's flushes take: a child forked
or started while it is held keeps no part of it, and its wait ends on Ctrl-C (the save or flush then
changes nothing) and runs other signals' handlers while it goes on waiting."""

import fcntl
import multiprocessing
import os
import queue
import signal
import subprocess
import sys
import threading
import time
import types

import numpy as np
import pytest

pytest.importorskip("zarr")
pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")

from korvane.storage.parquet_flusher import AsyncMetricsWriter  # noqa: E402
from korvane.storage.ring_queue import AsyncBuffer  # noqa: E402
from korvane.storage.snapshot_keeper import CheckpointManager  # noqa: E402

from korvane.storage import parquet_flusher  # noqa: E402

pytestmark = pytest.mark.timeout(120)


def fork_child():
    """A multiprocessing child forked at this moment, alive until killed; returned once it runs."""
    ctx = multiprocessing.get_context("fork")
    ready = ctx.Event()
    child = ctx.Process(target=_sleep_after, args=(ready,), daemon=True)
    child.start()
    assert ready.wait(10)
    return child.pid, child.kill


def _sleep_after(ready):
    ready.set()
    time.sleep(8)


def spawn_child():
    """A program started by fork and exec at this moment, with every inheritable descriptor left open."""
    child = subprocess.Popen(["sleep", "8"], close_fds=False)
    return child.pid, child.kill


def descriptors_of(pid, directory):
    """The descriptors of process `pid` that are open on `directory` itself."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == str(directory):
                found.append(int(fd))
        except FileNotFoundError:
            pass
    return found


class Save:
    """Checkpoint saves; the first calls `during()` with the lock held (converting a value)."""

    def __init__(self, tmp_path):
        self.manager = CheckpointManager(tmp_path / "ckpt", keep_last=0)
        self.directory = self.manager.checkpoint_dir.resolve()

    def first(self, during):
        class Value:
            def numpy(self):
                during()
                return np.arange(3.0)

        self.manager._save_sync(1, {"w": Value()}, None, None)

    def later(self):
        self.manager._save_sync(2, {"w": np.ones(3)}, None, None)
        assert self.manager.list_checkpoints() == [1, 2]


class Flush:
    """Metrics flushes of the writer's own pending rows; the first calls `during()` with the lock held
    (joining the rows to the file's)."""

    def __init__(self, tmp_path):
        self.writer = AsyncMetricsWriter(AsyncBuffer(), tmp_path / "runs" / "metrics.parquet")
        self.directory = (tmp_path / "runs").resolve()
        self.writer.rows.append({"i": 0})
        self.writer._flush()  # the file exists, so the next flush joins it

    def first(self, during):
        def concat(*args, **kwargs):
            during()
            return pd.concat(*args, **kwargs)

        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(
                parquet_flusher,
                "pd",
                types.SimpleNamespace(DataFrame=pd.DataFrame, concat=concat, read_parquet=pd.read_parquet),
            )
            self.writer.rows.append({"i": 1})
            self.writer._flush()

    def later(self):
        self.writer.rows.append({"i": 2})
        self.writer._flush()
        assert (self.writer.rows, self.writer.errors) == ([], 0)
        assert pd.read_parquet(self.writer.output_path)["i"].tolist() == [0, 1, 2]


# A child forked (a multiprocessing worker) or started (fork and exec, descriptors kept) while the lock is
# held, alive for seconds after: it holds no descriptor of the directory, and the holder's next save or
# flush takes the lock at once instead of waiting for the child to end.
@pytest.mark.parametrize("writer", [Save, Flush], ids=["checkpoint save", "metrics flush"])
@pytest.mark.parametrize("start_child", [fork_child, spawn_child], ids=["forked", "fork and exec"])
def test_a_child_started_while_the_lock_is_held_keeps_none_of_it(tmp_path, writer, start_child):
    w = writer(tmp_path)
    children = []
    w.first(lambda: children.append(start_child()))
    try:
        ((pid, _kill),) = children
        assert descriptors_of(pid, w.directory) == []
        start = time.monotonic()
        w.later()
        assert time.monotonic() - start < 2.0
    finally:
        for _, kill in children:
            kill()


# The lock is held by the test (flock on the directory) while a fresh interpreter saves or flushes there.
# The child prints "waiting" from the last Python call before its wait (the manager's checkpoint_dir, the
# parent of the writer's output path), installs its own handlers (the test command may have started with SIGINT ignored),
# and answers the test's signal: "stopped <time>" for Ctrl-C, after which nothing has been written (the
# writer's row still pending) and, once the test lets go of the lock, the same call succeeds; "handled" for SIGUSR1, whose wait goes on.
WAITER = r"""
import asyncio, os, pathlib, signal, sys, time
import numpy as np
from korvane.storage.parquet_flusher import AsyncMetricsWriter
from korvane.storage.ring_queue import AsyncBuffer
from korvane.storage.snapshot_keeper import CheckpointManager

directory, call = sys.argv[1], sys.argv[2]
out, sys.stdout = sys.stdout, sys.stderr  # the library's status lines go aside
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGUSR1, lambda *_: print("handled", file=out, flush=True))
armed = False

def say(word):  # once, from the call under test
    global armed
    if armed:
        armed = False
        print(word, file=out, flush=True)

class Manager(CheckpointManager):
    @property
    def checkpoint_dir(self):
        say("waiting")
        return self._dir

    @checkpoint_dir.setter
    def checkpoint_dir(self, value):
        self._dir = value

if call == "flush":
    class Path(type(pathlib.Path())):
        @property
        def parent(self):
            say("waiting")
            return super().parent

    writer = AsyncMetricsWriter(AsyncBuffer(), os.path.join(directory, "metrics.parquet"))
    writer.output_path = Path(writer.output_path)
    writer.rows.append({"i": 1})
    def run():
        writer._flush()
    def written():
        return (len(writer.rows), writer.errors, os.listdir(directory))
else:
    manager = Manager(directory, keep_last=0)
    def run():
        if call == "async save":
            asyncio.run(manager.save(1, {"w": np.ones(3)}))
        else:
            manager._save_sync(1, {"w": np.ones(3)}, None, None)
    def written():
        return (manager.list_checkpoints(), sorted(os.listdir(directory)))

before = written()
armed = True
try:
    run()
    print("done", written(), file=out, flush=True)
except KeyboardInterrupt:
    print("stopped", time.time(), file=out, flush=True)
    print("unchanged" if written() == before else f"changed {before} -> {written()}", file=out, flush=True)
    sys.stdin.readline()  # the lock is free now
    run()
    print("done", written(), file=out, flush=True)
"""


class held_lock:
    """flock on `directory` from this process, released by `release()` or at the end of the block."""

    def __init__(self, directory):
        self.fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def release(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


class Waiter:
    """The WAITER script running `call` on `directory`, its stdout read line by line by a thread."""

    def __init__(self, directory, call):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        self.process = subprocess.Popen(
            [sys.executable, "-c", WAITER, str(directory), call],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
            env=env,
        )
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(line.strip()) for line in self.process.stdout]).start()

    def read_line(self, timeout=20.0):
        """The next line, or "" when none comes within `timeout` seconds."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return ""

    def go_on(self):
        self.process.stdin.write("\n")
        self.process.stdin.flush()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()


def finished(line, call):
    """Whether `line` reports the call done whole: epoch 1 listed, or no row pending and no error."""
    return line.startswith("done ([1]," if "save" in call else "done (0, 0,")


@pytest.mark.parametrize("call", ["sync save", "async save", "flush"])
def test_ctrl_c_ends_the_wait_for_the_lock_and_nothing_is_written(tmp_path, call):
    directory = tmp_path / "d"
    directory.mkdir()
    with Waiter(directory, call) as child, held_lock(directory) as lock:
        assert child.read_line() == "waiting"
        sent = time.time()
        child.process.send_signal(signal.SIGINT)
        line = child.read_line()
        assert line.startswith("stopped"), line
        assert float(line.split()[1]) - sent < 1.0
        assert child.read_line() == "unchanged"
        lock.release()
        child.go_on()
        assert finished(child.read_line(), call)


@pytest.mark.parametrize("call", ["sync save", "flush"])
def test_a_signal_during_the_wait_runs_its_handler_and_the_wait_goes_on(tmp_path, call):
    directory = tmp_path / "d"
    directory.mkdir()
    with Waiter(directory, call) as child, held_lock(directory) as lock:
        assert child.read_line() == "waiting"
        child.process.send_signal(signal.SIGUSR1)
        assert child.read_line() == "handled"
        assert child.read_line(0.2) == ""  # still waiting
        lock.release()
        assert finished(child.read_line(), call)
