"""AsyncMetricsWriter: a real daemon thread writing buffered rows to one Parquet file, read back by pyarrow."""

import decimal
import errno
import os
import subprocess
import sys
import threading
import time
import types
from collections.abc import Mapping

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

from korvane.storage.parquet_flusher import AsyncMetricsWriter  # noqa: E402
from korvane.storage.ring_queue import AsyncBuffer  # noqa: E402

from korvane.storage import parquet_flusher  # noqa: E402

WARNING = "\u26a0\ufe0f  "


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


def drain_and_stop(buffer, writer):
    wait_for(lambda: len(buffer) == 0)
    writer.stop()
    assert not writer.is_alive()


@pytest.fixture
def path(tmp_path):
    return tmp_path / "runs" / "a" / "metrics.parquet"


def test_thread_and_constructor(path):
    b = AsyncBuffer()
    w = AsyncMetricsWriter(b, str(path), flush_interval=2.9, flush_seconds=3)
    assert isinstance(w, threading.Thread) and w.daemon and w.name == "AsyncMetricsWriter"
    assert path.parent.is_dir() and not path.exists()  # made even if never started
    assert (w.buffer, w.output_path, w.flush_interval, w.flush_seconds) == (b, path, 2, 3.0)
    assert type(w.flush_seconds) is float and w.rows == [] and not w._stop_event.is_set()
    assert w.stats() == {"rows_written": 0, "flushes": 0, "errors": 0, "pending_rows": 0, "output_path": str(path)}
    with pytest.raises(TypeError, match="Argument 'flush_interval' has incorrect type"):
        AsyncMetricsWriter(b, path, flush_interval="100")
    with pytest.raises(TypeError, match="Argument 'flush_seconds' has incorrect type"):
        AsyncMetricsWriter(b, path, flush_seconds="1")
    with pytest.raises(RuntimeError):  # stop() of a thread never started: the join refuses
        w.stop()
    assert w._stop_event.is_set()


def test_four_producers_every_accepted_row_written(path, capsys):
    buffer = AsyncBuffer()
    writer = AsyncMetricsWriter(buffer, path, flush_interval=500)
    writer.start()
    producers = [
        threading.Thread(
            target=lambda p=p: [buffer.push({"producer": p, "step": i, "loss": i / 7}) for i in range(2500)]
        )
        for p in range(4)
    ]
    for t in producers:
        t.start()
    for t in producers:
        t.join()
    drain_and_stop(buffer, writer)
    s, table = buffer.stats(), pq.read_table(path)
    assert s["pushed"] + s["dropped"] == 10000
    assert table.num_rows == s["pushed"] == writer.rows_written
    assert pq.ParquetFile(path).metadata.row_group(0).column(0).compression == "GZIP"
    assert table.column_names == ["producer", "step", "loss"]
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "\U0001f4dd AsyncMetricsWriter started: " + str(path)
    assert lines[-1] == (
        f"\u2713 AsyncMetricsWriter stopped: {writer.rows_written} rows written, {writer.flushes} flushes"
    )
    assert sorted(os.listdir(path.parent)) == ["metrics.parquet"]


def test_exactly_flush_interval_rows_trigger_a_flush(path):
    buffer = AsyncBuffer()
    writer = AsyncMetricsWriter(buffer, path, flush_interval=3, flush_seconds=3600)
    writer.start()
    buffer.push({"x": 1})
    buffer.push({"x": 2})
    time.sleep(0.7)
    assert writer.flushes == 0 and writer.stats()["pending_rows"] == 2 and not path.exists()
    buffer.push({"x": 3})
    wait_for(lambda: writer.flushes == 1)
    assert pq.read_table(path).column("x").to_pylist() == [1, 2, 3]
    writer.stop()


def test_exactly_flush_seconds_trigger_a_flush(path, monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(parquet_flusher, "time", types.SimpleNamespace(time=lambda: now[0], sleep=time.sleep))
    buffer = AsyncBuffer()
    writer = AsyncMetricsWriter(buffer, path, flush_interval=100, flush_seconds=5.0)
    assert writer._last_flush == 1000.0
    writer.start()
    now[0] = 1004.75
    buffer.push({"x": 1})
    time.sleep(0.7)
    assert writer.flushes == 0
    now[0] = 1005.0  # exactly flush_seconds after construction
    wait_for(lambda: writer.flushes == 1)
    assert writer._last_flush == 1005.0
    writer.stop()


def test_earlier_file_extended_and_new_columns_null(path):
    path.parent.mkdir(parents=True)
    pd.DataFrame({"step": [0, 1], "loss": [0.5, 0.25]}).to_parquet(path, index=False)
    buffer = AsyncBuffer()
    writer = AsyncMetricsWriter(buffer, path, flush_interval=2)
    writer.start()
    buffer.push({"step": 2, "loss": 0.125})
    buffer.push({"step": 3, "acc": 0.9})
    drain_and_stop(buffer, writer)
    table = pq.read_table(path).to_pydict()
    assert table["step"] == [0, 1, 2, 3]
    assert table["loss"][:3] == [0.5, 0.25, 0.125] and table["loss"][3] is None
    assert table["acc"][:3] == [None, None, None] and table["acc"][3] == 0.9
    assert writer.rows_written == 2


def test_stop_writes_pending_rows_but_not_the_buffer(path, capsys):
    class ScriptedBuffer:
        """Hands out three rows, then asks the writer to stop while five rows still wait."""

        def __init__(self):
            self.items = [{"x": i} for i in range(8)]

        def pop(self, timeout=None):
            if len(self.items) > 5:
                return self.items.pop(0)
            writer._stop_event.set()
            return None

    buffer = ScriptedBuffer()
    writer = AsyncMetricsWriter(buffer, path, flush_interval=100)
    writer.start()
    writer.join(5)
    assert pq.read_table(path).column("x").to_pylist() == [0, 1, 2]
    assert len(buffer.items) == 5  # never taken
    assert capsys.readouterr().out.splitlines()[-1] == "\u2713 AsyncMetricsWriter stopped: 3 rows written, 1 flushes"


def test_failed_write_keeps_the_previous_file(path, monkeypatch, capsys):
    buffer = AsyncBuffer()
    writer = AsyncMetricsWriter(buffer, path, flush_interval=2, flush_seconds=3600)
    writer.start()
    buffer.push({"x": 1})
    buffer.push({"x": 2})
    wait_for(lambda: writer.flushes == 1)
    real = pd.DataFrame.to_parquet

    def partial_write(self, target, *args, **kwargs):
        target.write(b"PAR1 half a table")
        raise OSError("disk full")

    monkeypatch.setattr(pd.DataFrame, "to_parquet", partial_write)
    buffer.push({"x": 3})
    buffer.push({"x": 4})
    wait_for(lambda: writer.errors >= 1)
    assert pq.read_table(path).column("x").to_pylist() == [1, 2]
    assert sorted(os.listdir(path.parent)) == ["metrics.parquet"]
    assert WARNING + "Error writing metrics: disk full" in capsys.readouterr().out
    assert writer.flushes == 1 and writer.stats()["pending_rows"] == 2  # the rows stay pending
    monkeypatch.setattr(pd.DataFrame, "to_parquet", real)
    wait_for(lambda: writer.flushes == 2)  # the next attempt succeeds
    writer.stop()
    assert pq.read_table(path).column("x").to_pylist() == [1, 2, 3, 4]


def test_pending_rows_capped_while_flushes_fail(path, monkeypatch, capsys):
    def failing_frame(rows):
        raise ValueError("cannot build")

    monkeypatch.setattr(parquet_flusher, "pd", types.SimpleNamespace(DataFrame=failing_frame))
    buffer = AsyncBuffer(maxsize=20000)
    for i in range(10050):
        buffer.push({"x": i})
    writer = AsyncMetricsWriter(buffer, path, flush_interval=1)  # cap max(10000, 100 * 1)
    writer.start()
    wait_for(lambda: writer.stats()["pending_rows"] == 10000, timeout=60)
    time.sleep(0.6)
    assert len(buffer) == 50 and writer.stats()["pending_rows"] == 10000
    monkeypatch.setattr(parquet_flusher, "pd", pd)
    writer.flush_interval = 10**6  # the rest goes in the final flush
    drain_and_stop(buffer, writer)
    assert pq.read_table(path).num_rows == 10050
    out = capsys.readouterr().out
    assert out.count(WARNING + "AsyncMetricsWriter: pending rows at cap, not taking rows until a flush succeeds") == 1
    assert WARNING + "Error writing metrics: cannot build" in out


def test_failing_pop_counts_errors(path, capsys):
    class Broken:
        def pop(self, timeout=None):
            raise RuntimeError("gone")

    writer = AsyncMetricsWriter(Broken(), path)
    writer.start()
    wait_for(lambda: writer.errors >= 2)
    writer.stop()
    assert WARNING + "AsyncMetricsWriter error: gone" in capsys.readouterr().out
    assert not path.exists()


def test_stop_before_start(path, capsys):
    writer = AsyncMetricsWriter(AsyncBuffer(), path)
    writer._stop_event.set()
    writer.start()
    writer.join(5)
    assert capsys.readouterr().out.splitlines()[-1] == "\u2713 AsyncMetricsWriter stopped: 0 rows written, 0 flushes"


def test_interpreter_exit_with_a_running_writer(path):
    """A writer never stopped is stopped at exit: the process ends cleanly with its pending rows written."""
    import subprocess
    import sys

    script = (
        "import time\n"
        "from korvane.storage.ring_queue import AsyncBuffer\n"
        "from korvane.storage.parquet_flusher import AsyncMetricsWriter\n"
        "b = AsyncBuffer()\n"
        f"w = AsyncMetricsWriter(b, {str(path)!r}, flush_interval=1000)\n"
        "w.start()\n"
        "for i in range(10): b.push({'x': i})\n"
        "while len(b): time.sleep(0.01)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert pq.read_table(path).num_rows == 10


def test_a_name_that_is_not_utf8_is_written_under_exactly_that_name(tmp_path, capsys):
    path = tmp_path / os.fsdecode(b"metrics\xff.parquet")  # valid for open(), not UTF-8
    buffer = AsyncBuffer()
    writer = AsyncMetricsWriter(buffer, str(path), flush_interval=2)  # the second flush reads the file back
    writer.start()
    for i in range(4):
        buffer.push({"x": i})
    drain_and_stop(buffer, writer)
    assert os.listdir(os.fsencode(tmp_path)) == [b"metrics\xff.parquet"]
    assert pq.read_table(pa.OSFile(os.fsencode(path))).column("x").to_pylist() == [0, 1, 2, 3]
    assert writer.stats() == {"rows_written": 4, "flushes": 2, "errors": 0, "pending_rows": 0, "output_path": str(path)}
    assert capsys.readouterr().out.splitlines()[-1] == "\u2713 AsyncMetricsWriter stopped: 4 rows written, 2 flushes"


def frame_with_a_text_that_is_not_utf8(rows):
    raise ValueError("cannot encode the column 'loss\udcff'")


def disk_full(*args, **kwargs):
    raise OSError(errno.ENOSPC, "No space left on device")


# fault: (installs the fault, the flush error line's text)
FLUSH_FAULTS = {
    "encoder error": (
        lambda writer, mp: mp.setattr(
            parquet_flusher, "pd", types.SimpleNamespace(DataFrame=frame_with_a_text_that_is_not_utf8)
        ),
        "cannot encode the column 'loss\\udcff'",
    ),
    "file-system error": (
        lambda writer, mp: mp.setattr(pd.DataFrame, "to_parquet", disk_full),
        "[Errno 28] No space left on device",
    ),
    "path error": (
        lambda writer, mp: mp.setattr(writer, "output_path", writer.output_path.parent / "m\0.parquet"),
        "embedded null byte",
    ),
}


@pytest.mark.parametrize("fault", FLUSH_FAULTS)
def test_a_failed_flush_keeps_the_thread_and_the_rows(path, monkeypatch, capsys, fault):
    install, message = FLUSH_FAULTS[fault]
    buffer = AsyncBuffer()
    writer = AsyncMetricsWriter(buffer, path, flush_interval=2, flush_seconds=3600)
    install(writer, monkeypatch)
    writer.start()
    buffer.push({"x": 1})
    buffer.push({"x": 2})
    wait_for(lambda: writer.errors >= 1)
    assert writer.is_alive() and writer.stats()["pending_rows"] == 2 and writer.flushes == 0
    assert WARNING + "Error writing metrics: " + message in capsys.readouterr().out.splitlines()
    monkeypatch.undo()
    drain_and_stop(buffer, writer)  # the rows wait for the next flush
    assert pq.read_table(path).column("x").to_pylist() == [1, 2] and writer.rows == []


class CountingPandas:
    """This module's pandas, counting the tables built: one per attempted write."""

    def __init__(self):
        self.tables = 0

    def DataFrame(self, rows):
        self.tables += 1
        return pd.DataFrame(rows)

    def __getattr__(self, name):
        return getattr(pd, name)


def second_write_fails(path, monkeypatch):
    real, writes = pd.DataFrame.to_parquet, []

    def to_parquet(self, *args, **kwargs):
        writes.append(1)
        if len(writes) == 2:
            disk_full()
        return real(self, *args, **kwargs)

    monkeypatch.setattr(pd.DataFrame, "to_parquet", to_parquet)


def unreadable_file(path, monkeypatch):
    path.parent.mkdir(parents=True)
    path.write_bytes(b"not parquet")


# case: (pending values of column "a", fault, values in the file after, values left pending, tables built)
# A row that fails alone stays; blocks around it are written in order. An OSError, or a file that does not
# read back, fails the file rather than a row and ends the attempts.
SPLITS = {
    "a bad row alone stays": ([1, "x", 2], None, [1, 2], ["x"], 5),
    "blocks around a bad row": ([1, 2, "x", 3, 4], None, [1, 2, 3, 4], ["x"], 5),
    "an OSError ends the splitting": ([1, 2, "x", 3], second_write_fails, None, [1, 2, "x", 3], 2),
    "a file that does not read back": ([1, "x"], unreadable_file, None, [1, "x"], 1),
}


@pytest.mark.parametrize("case", SPLITS)
def test_a_failed_final_flush_writes_what_it_can(path, monkeypatch, capsys, case):
    values, fault, written, left, tables = SPLITS[case]
    counting = CountingPandas()
    monkeypatch.setattr(parquet_flusher, "pd", counting)
    if fault:
        fault(path, monkeypatch)
    before = path.read_bytes() if path.exists() else None
    writer = AsyncMetricsWriter(AsyncBuffer(), path)
    writer.rows.extend({"a": v} for v in values)
    writer._stop_event.set()  # the loop is skipped: only the final flush runs
    writer.start()
    writer.join(10)
    if written is None:  # the file is as it was
        assert (path.read_bytes() if path.exists() else None) == before
    else:
        assert pq.read_table(path).column("a").to_pylist() == written
    assert writer.rows == [{"a": v} for v in left] and counting.tables == tables
    assert (writer.rows_written, writer.errors) == (len(values) - len(left), 1)  # one failed flush, printed once
    assert capsys.readouterr().out.count("Error writing metrics") == 1


def test_a_failed_final_flush_of_one_row_is_not_retried(path, monkeypatch):
    """A single row that the file refuses stays pending after the one failed attempt, with no empty write."""
    path.parent.mkdir(parents=True)
    pd.DataFrame({"a": [0]}).to_parquet(path)
    counting = CountingPandas()
    monkeypatch.setattr(parquet_flusher, "pd", counting)
    writer = AsyncMetricsWriter(AsyncBuffer(), path)
    writer.rows.append({"a": "x"})
    writer._stop_event.set()  # only the final flush runs
    writer.start()
    writer.join(10)
    assert pq.read_table(path).column("a").to_pylist() == [0] and writer.rows == [{"a": "x"}]
    assert (counting.tables, writer.flushes, writer.errors) == (1, 0, 1)


# Left running, the writer makes its final flush (a failing one, retried in parts) from its exit hook, just
# before the interpreter finalizes. The audit hook records every open of the file for reading through Python:
# Arrow's threads release such a file object's buffers after the read, which aborts the process when it
# happens during finalization.
EXIT_SCRIPT = """
import atexit, sys, time
from korvane.storage.ring_queue import AsyncBuffer
from korvane.storage.parquet_flusher import AsyncMetricsWriter
path = sys.argv[1]
reads = []
sys.addaudithook(lambda event, args: reads.append(args[1]) if event == "open" and args[0] == path
                 and args[1] in ("r", "rb") else None)
atexit.register(lambda: print("python file reads:", reads))  # runs after the writer's exit hook
b = AsyncBuffer()
w = AsyncMetricsWriter(b, path, flush_interval=1000, flush_seconds=3600)
w.start()
for row in [{"a": 1}, {"a": 2}, {"a": "x"}]:
    b.push(row)
while len(b):
    time.sleep(0.01)
"""


def test_final_flush_at_exit_ends_the_process_cleanly(path):
    path.parent.mkdir(parents=True)
    pd.DataFrame({"a": [0]}).to_parquet(path, index=False)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(
        [sys.executable, "-c", EXIT_SCRIPT, str(path)], env=env, capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-2:] == [
        "\u2713 AsyncMetricsWriter stopped: 2 rows written, 2 flushes",
        "python file reads: []",
    ]
    assert pq.read_table(path).column("a").to_pylist() == [0, 1, 2]


# A value Arrow's conversion cannot take, or that would crash it, never reaches a table: the row is refused
# as it is taken, with a TypeError naming the key, and the rows around it are written.
REFUSED_VALUES = {
    "a nested list": ([[1, 2], [3]], "got a list holding list"),
    "a mapping": ({"x": 1}, "got dict"),
    "a tuple holding an object": ((1, object()), "got a tuple holding object"),
    "a 2-D array": (np.zeros((2, 2)), "got an array of 2 dimensions and dtype kind 'f'"),
    "an object array": (np.array([None, 1], dtype=object), "got an array of 1 dimensions and dtype kind 'O'"),
    "a set": ({1, 2}, "got set"),
    "bytes": (b"ab", "got bytes"),
    "a complex number": (1j, "got complex"),
    "a list holding a complex number": ([np.complex128(1)], "got a list holding complex128"),
}


@pytest.mark.parametrize("case", REFUSED_VALUES)
def test_a_row_holding_a_value_that_is_no_metric_is_refused_by_key(path, capsys, case):
    value, message = REFUSED_VALUES[case]
    buffer = AsyncBuffer()
    writer = AsyncMetricsWriter(buffer, path, flush_interval=2, flush_seconds=3600)
    writer.start()
    for row in [{"step": 0}, {"step": 1, "bad": value}, {"step": 2}]:
        buffer.push(row)
    drain_and_stop(buffer, writer)
    assert pq.read_table(path).column("step").to_pylist() == [0, 2]
    assert (writer.rows_written, writer.errors, writer.rows) == (2, 1, [])
    out = capsys.readouterr().out.splitlines()
    assert [line for line in out if "error" in line] == [
        WARNING + "AsyncMetricsWriter error: TypeError: the metric 'bad' must be a number, text, a truth value, "
        "None or a flat sequence of them, " + message
    ]


class RowView(Mapping):
    """A read-only row: a Mapping that is no dict."""

    def __init__(self, row):
        self._row = row

    def __getitem__(self, key):
        return self._row[key]

    def __iter__(self):
        return iter(self._row)

    def __len__(self):
        return len(self._row)


@pytest.mark.parametrize("row_type", [RowView, types.MappingProxyType])
def test_a_row_that_is_a_mapping_but_no_dict_is_written(path, row_type):
    buffer = AsyncBuffer()
    writer = AsyncMetricsWriter(buffer, path, flush_interval=2, flush_seconds=3600)
    writer.start()
    for step in range(2):
        buffer.push(row_type({"step": step, "loss": 0.5 * step}))
    drain_and_stop(buffer, writer)
    assert (writer.rows_written, writer.errors) == (2, 0)
    assert pq.read_table(path).to_pydict() == {"step": [0, 1], "loss": [0.0, 0.5]}


def test_every_kind_of_metric_value_is_written(path):
    rows = [
        {"i": 1, "f": 0.5, "s": "a", "b": True, "n": None, "l": [1.0, 2.5], "t": (1, None)},
        {
            "i": np.int64(2),
            "f": np.float32(1.5),
            "s": np.str_("b"),
            "b": np.bool_(False),
            "a": np.arange(3),
            "d": decimal.Decimal("0.25"),
        },
    ]
    buffer = AsyncBuffer()
    writer = AsyncMetricsWriter(buffer, path, flush_interval=2, flush_seconds=3600)
    writer.start()
    for row in rows:
        buffer.push(row)
    drain_and_stop(buffer, writer)
    assert writer.errors == 0
    table = pq.read_table(path).to_pydict()
    assert (table["i"], table["f"], table["s"], table["b"]) == ([1, 2], [0.5, 1.5], ["a", "b"], [True, False])
    assert (table["l"], table["t"], table["a"]) == ([[1.0, 2.5], None], [[1.0, None], None], [None, [0, 1, 2]])
    assert table["d"] == [None, decimal.Decimal("0.25")]


DEEP_ROW_SCRIPT = """
import sys, time
from korvane.storage.ring_queue import AsyncBuffer
from korvane.storage.parquet_flusher import AsyncMetricsWriter
deep = []
for _ in range(50000):
    deep = [deep]
b = AsyncBuffer()
w = AsyncMetricsWriter(b, sys.argv[1], flush_interval=1)
w.start()
for row in [{"a": 1}, {"a": 2, "deep": deep}, {"a": 3}]:
    b.push(row)
while len(b):
    time.sleep(0.01)
w.stop()
print(w.stats()["rows_written"], w.stats()["errors"])
"""


def test_a_deeply_nested_value_is_refused_not_a_crash(path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(
        [sys.executable, "-c", DEEP_ROW_SCRIPT, str(path)], env=env, capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert "TypeError: the metric 'deep' must be a number" in done.stdout
    assert done.stdout.splitlines()[-1] == "2 1"
    assert pq.read_table(path).column("a").to_pylist() == [1, 3]


# Two writers on one file, each flushing often: every flush must add its rows to what the other has written.
SHARED_FILE_SCRIPT = """
import sys, time
from korvane.storage.ring_queue import AsyncBuffer
from korvane.storage.parquet_flusher import AsyncMetricsWriter
b = AsyncBuffer(maxsize=0)
w = AsyncMetricsWriter(b, sys.argv[1], flush_interval=4, flush_seconds=0.0)
print("ready", flush=True)
sys.stdin.readline()
w.start()
for i in range(100):
    b.push({"writer": sys.argv[2], "i": i})
    time.sleep(0.001)
while len(b):
    time.sleep(0.01)
w.stop()
print(w.stats()["rows_written"], w.stats()["errors"])
"""


def rows_by_writer(path):
    table = pq.read_table(path).to_pydict()
    out = {}
    for who, i in zip(table["writer"], table["i"]):
        out.setdefault(who, []).append(i)
    return out


def test_two_writers_in_one_process_share_a_file(path):
    buffers = [AsyncBuffer(maxsize=0) for _ in range(2)]
    writers = [AsyncMetricsWriter(b, path, flush_interval=4, flush_seconds=0.0) for b in buffers]
    for w in writers:
        w.start()
    for i in range(100):
        for name, b in zip("ab", buffers):
            b.push({"writer": name, "i": i})
    for b, w in zip(buffers, writers):
        drain_and_stop(b, w)
    assert [(w.rows_written, w.errors) for w in writers] == [(100, 0), (100, 0)]
    assert rows_by_writer(path) == {"a": list(range(100)), "b": list(range(100))}


def test_two_writer_processes_share_a_file(path):
    path.parent.mkdir(parents=True)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    children = [
        subprocess.Popen(
            [sys.executable, "-c", SHARED_FILE_SCRIPT, str(path), name],
            env=env,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for name in "ab"
    ]
    try:
        for child in children:
            assert child.stdout.readline() == "ready\n"
        for child in children:  # both start together
            child.stdin.write("\n")
            child.stdin.flush()
        results = [child.communicate(timeout=60) for child in children]
    finally:
        for child in children:
            child.kill()
    for child, (out, err) in zip(children, results):
        assert child.returncode == 0, err
        assert out.splitlines()[-1] == "100 0"
    assert rows_by_writer(path) == {"a": list(range(100)), "b": list(range(100))}
