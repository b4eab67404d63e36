"""Training performance tracking: records, statistics against NumPy, the save rule, the JSON files byte for
byte against Python's own writer, crash-safe replacement of those files, and the analyses."""

import collections
import dataclasses
import inspect
import json
import logging
import math
import os
import pathlib
import time

import numpy as np
import pytest
from korvane.ml.timing_ledger import BatchMetrics, EpochMetrics, TimingLedger

LOGGER = "korvane.ml.timing_ledger"
FILES = ("batch_metrics.json", "epoch_metrics.json", "statistics.json")


@pytest.fixture(autouse=True)
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


@pytest.fixture
def clock(monkeypatch):
    """time.time patched to a settable value (seconds)."""
    now = [1000.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    return now


def batch(ledger, loss=0.5, n_circuits=24, time_ms=100.0, idx=0, epoch=0, **kw):
    ledger.log_batch(idx, epoch, loss, 0.05, n_circuits, time_ms, 0.01, **kw)


def python_json(obj):
    """What Python's own writer puts in the file."""
    import io

    buf = io.StringIO()
    json.dump(obj, buf, indent=2)
    return buf.getvalue()


def expected_files(ledger, stats):
    return {
        "batch_metrics.json": python_json([dataclasses.asdict(r) for r in ledger.batch_metrics]),
        "epoch_metrics.json": python_json([dataclasses.asdict(r) for r in ledger.epoch_metrics]),
        "statistics.json": python_json(stats),
    }


def read_files(directory):
    return {name: (directory / name).read_text() for name in FILES}


def leftovers(directory):
    return sorted(p.name for p in directory.iterdir() if p.name not in FILES)


# ------------------------------------------------------------------ records


def test_records_are_dataclasses_in_field_order():
    assert [f.name for f in dataclasses.fields(BatchMetrics)] == [
        "batch_idx",
        "epoch",
        "loss",
        "gradient_norm",
        "n_circuits",
        "time_ms",
        "learning_rate",
        "timestamp",
        "cache_hit_rate",
        "method_used",
        "param_variance",
    ]
    assert [f.name for f in dataclasses.fields(EpochMetrics)] == [
        "epoch",
        "avg_loss",
        "min_loss",
        "max_loss",
        "total_time_ms",
        "total_circuits",
        "avg_gradient_norm",
        "timestamp",
        "cache_hit_rate",
    ]
    b = BatchMetrics(1, 2, 0.5, 0.1, 3, 4.0, 0.01, 9.0)
    assert (b.cache_hit_rate, b.method_used, b.param_variance) == (None, None, None)
    assert b == BatchMetrics(
        batch_idx=1, epoch=2, loss=0.5, gradient_norm=0.1, n_circuits=3, time_ms=4.0, learning_rate=0.01, timestamp=9.0
    )
    assert repr(EpochMetrics(1, 0.5, 0.4, 0.6, 10.0, 3, 0.1, 9.0)) == (
        "EpochMetrics(epoch=1, avg_loss=0.5, min_loss=0.4, max_loss=0.6, total_time_ms=10.0, total_circuits=3, "
        "avg_gradient_norm=0.1, timestamp=9.0, cache_hit_rate=None)"
    )
    with pytest.raises(TypeError):
        EpochMetrics(1, 0.5)
    assert str(inspect.signature(TimingLedger)) == "(log_dir=None, save_interval=10)"
    assert str(inspect.signature(TimingLedger.log_batch)) == (
        "(self, batch_idx, epoch, loss, gradient_norm, n_circuits, time_ms, learning_rate, cache_stats=None, "
        "method_used=None)"
    )


# ------------------------------------------------------------- construction


def test_new_ledger_state_and_directory(tmp_path, clock, logs, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ledger = TimingLedger("runs//a/./b/", save_interval=2.9)
    assert ledger.log_dir == pathlib.Path("runs/a/b") and (tmp_path / "runs/a/b").is_dir()
    assert ledger.save_interval == 2 and type(ledger.save_interval) is int
    assert list(vars(ledger)) == [
        "log_dir",
        "save_interval",
        "batch_metrics",
        "epoch_metrics",
        "total_circuits_executed",
        "total_time_ms",
        "start_time",
        "current_epoch_batches",
    ]
    assert (ledger.batch_metrics, ledger.epoch_metrics, ledger.current_epoch_batches) == ([], [], [])
    assert (ledger.total_circuits_executed, ledger.total_time_ms, ledger.start_time) == (0, 0.0, 1000.0)
    assert messages(logs, logging.INFO) == ["Performance metrics will be saved to: runs/a/b"]
    assert ledger.get_statistics() == {}
    TimingLedger("runs/a/b")  # an existing directory is fine


@pytest.mark.parametrize("log_dir", [None, ""])
def test_no_directory_means_no_files(tmp_path, monkeypatch, logs, log_dir):
    monkeypatch.chdir(tmp_path)
    ledger = TimingLedger(log_dir, save_interval=1)
    batch(ledger)
    ledger.log_epoch(0)
    assert ledger.log_dir is None and list(tmp_path.iterdir()) == []
    assert not any(m.startswith("Performance metrics") for m in messages(logs))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"log_dir": 3}, "Argument 'log_dir' has incorrect type (expected str, bytes or os.PathLike, got int)"),
        ({"log_dir": ["x"]}, "Argument 'log_dir' has incorrect type (expected str, bytes or os.PathLike, got list)"),
        ({"save_interval": "10"}, "Argument 'save_interval' has incorrect type (expected int, got str)"),
        ({"save_interval": None}, "Argument 'save_interval' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_constructor_argument_types(kwargs, message):
    with pytest.raises(TypeError) as err:
        TimingLedger(**kwargs)
    assert str(err.value) == message


def test_directory_creation_error_reaches_the_caller(tmp_path):
    (tmp_path / "taken").write_text("")
    with pytest.raises(FileExistsError):
        TimingLedger(str(tmp_path / "taken"))
    with pytest.raises(NotADirectoryError):
        TimingLedger(str(tmp_path / "taken" / "sub"))


# ------------------------------------------------------------- log_batch


def test_batch_record_totals_and_line(clock, logs):
    ledger = TimingLedger()
    clock[0] = 1234.5
    ledger.log_batch(3, 1, 0.123456, 0.05, 24, 150.256, 0.01, {"hit_rate": 0.75, "misses": 3}, "parameter_shift")
    ledger.log_batch(np.int64(4), 1.9, np.float32(0.5), 1, 48.7, 200, np.float64(0.02))
    first, second = ledger.batch_metrics
    assert first == BatchMetrics(3, 1, 0.123456, 0.05, 24, 150.256, 0.01, 1234.5, 0.75, "parameter_shift", None)
    assert second == BatchMetrics(4, 1, 0.5, 1.0, 48, 200.0, 0.02, 1234.5)
    assert [
        type(getattr(second, f))
        for f in ("batch_idx", "epoch", "loss", "gradient_norm", "n_circuits", "time_ms", "learning_rate")
    ] == [int, int, float, float, int, float, float]
    assert ledger.current_epoch_batches[0] is first and ledger.current_epoch_batches[1] is second
    assert ledger.total_circuits_executed == 72 and ledger.total_time_ms == 350.256
    assert messages(logs, logging.DEBUG) == [
        "Batch 3 epoch 1: loss=0.1235, ||∇||=0.0500, circuits=24, time=150.26ms",
        "Batch 4 epoch 1: loss=0.5000, ||∇||=1.0000, circuits=48, time=200.00ms",
    ]


@pytest.mark.parametrize(
    "cache_stats, rate",
    [
        ({"hit_rate": 0.75}, 0.75),
        ({"misses": 1}, None),
        ({}, None),
        (None, None),
        ({"hit_rate": None}, None),
    ],
)
def test_hit_rate_from_cache_stats(cache_stats, rate):
    ledger = TimingLedger()
    batch(ledger, cache_stats=cache_stats)
    assert ledger.batch_metrics[0].cache_hit_rate == rate


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("1", 0, 0.5, 0.1, 1, 1.0, 0.1), {}, "Argument 'batch_idx' has incorrect type (expected int, got str)"),
        ((1, None, 0.5, 0.1, 1, 1.0, 0.1), {}, "Argument 'epoch' has incorrect type (expected int, got NoneType)"),
        ((1, 0, "a", 0.1, 1, 1.0, 0.1), {}, "Argument 'loss' has incorrect type (expected float, got str)"),
        (
            (1, 0, 0.5, 0.1, 1, 1.0, None),
            {},
            "Argument 'learning_rate' has incorrect type (expected float, got NoneType)",
        ),
        (
            (1, 0, 0.5, 0.1, 1, 1.0, 0.1),
            {"cache_stats": collections.OrderedDict(hit_rate=1.0)},
            "Argument 'cache_stats' has incorrect type (expected dict, got collections.OrderedDict)",
        ),
        (
            (1, 0, 0.5, 0.1, 1, 1.0, 0.1),
            {"method_used": 3},
            "Argument 'method_used' has incorrect type (expected str, got int)",
        ),
    ],
)
def test_refused_batch_records_nothing(args, kwargs, message):
    ledger = TimingLedger()
    with pytest.raises(TypeError) as err:
        ledger.log_batch(*args, **kwargs)
    assert str(err.value) == message
    assert ledger.batch_metrics == [] and ledger.total_circuits_executed == 0


class CountingSaves(TimingLedger):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.saved_after = []

    def _save_metrics(self):
        self.saved_after.append((len(self.batch_metrics), len(self.epoch_metrics)))


@pytest.mark.parametrize("interval", [1, 3, -3, 4, 2.5, 100])
def test_save_rule_counts_all_batches(interval):
    ledger = CountingSaves()
    ledger.save_interval = interval  # read at every call
    for i in range(12):
        batch(ledger, idx=i % 5)
    assert ledger.saved_after == [(n, 0) for n in range(1, 13) if n % interval == 0]


def test_zero_interval_raises_after_recording(logs):
    ledger = CountingSaves(save_interval=0)
    with pytest.raises(ZeroDivisionError, match="^integer modulo by zero$"):
        batch(ledger, n_circuits=5)
    assert len(ledger.batch_metrics) == 1 and ledger.total_circuits_executed == 5
    assert ledger.saved_after == [] and messages(logs, logging.DEBUG) == []


def test_save_line_comes_before_the_batch_line(tmp_path, logs):
    ledger = TimingLedger(str(tmp_path), save_interval=1)
    batch(ledger, idx=7)
    assert messages(logs, logging.DEBUG) == [
        f"Saved metrics to {tmp_path}",
        "Batch 7 epoch 0: loss=0.5000, ||∇||=0.0500, circuits=24, time=100.00ms",
    ]


# ------------------------------------------------------------- log_epoch


def test_epoch_aggregates_against_numpy(clock, logs):
    ledger = TimingLedger()
    losses, norms, times, circuits = [0.9, 0.5, 0.7], [0.3, 0.1, 0.2], [100.1, 200.2, 300.3], [10, 20, 30]
    for i, values in enumerate(zip(losses, norms, circuits, times)):
        ledger.log_batch(i, 2, *values, 0.01, {"hit_rate": [0.5, None, 0.7][i]})
    clock[0] = 2000.0
    ledger.log_epoch(3)  # the argument names the epoch, whatever the batches say
    (record,) = ledger.epoch_metrics
    assert record == EpochMetrics(
        3,
        np.mean(losses),
        np.min(losses),
        np.max(losses),
        np.sum(times),
        60,
        np.mean(norms),
        2000.0,
        np.mean([0.5, 0.7]),
    )
    assert record.cache_hit_rate == 0.6
    assert [type(v) for v in (record.avg_loss, record.min_loss, record.total_time_ms, record.avg_gradient_norm)] == [
        np.float64
    ] * 4
    assert type(record.total_circuits) is int
    assert ledger.current_epoch_batches == [] and len(ledger.batch_metrics) == 3
    assert messages(logs, logging.INFO)[-1] == "Epoch 3 completed: avg_loss=0.7000, time=0.60s, circuits=60"


def test_epoch_line_and_empty_epochs(logs):
    ledger = CountingSaves()
    ledger.log_epoch(1)
    for time_ms, loss in ((12000.0, 0.43214), (350.0, 0.43214)):
        ledger.log_batch(0, 2, loss, 0.1, 480, time_ms, 0.1)
    ledger.log_epoch(2)
    ledger.log_epoch(2)
    assert messages(logs, logging.INFO) == ["Epoch 2 completed: avg_loss=0.4321, time=12.35s, circuits=960"]
    assert messages(logs, logging.WARNING) == ["No batches recorded for epoch 1", "No batches recorded for epoch 2"]
    assert len(ledger.epoch_metrics) == 1 and ledger.saved_after == [(2, 1)]
    assert ledger.epoch_metrics[0].cache_hit_rate is None


# ------------------------------------------------------------- statistics


def test_statistics_against_numpy(clock):
    ledger = TimingLedger()
    losses, times, circuits = [0.9, 0.5, 0.7], [100.0, 200.0, 0.5], [24, 48, 7]
    for loss, t, c in zip(losses, times, circuits):
        batch(ledger, loss=loss, time_ms=t, n_circuits=c, cache_stats={"hit_rate": 0.25})
    ledger.log_epoch(0)
    clock[0] = 1004.0
    stats = ledger.get_statistics()
    expected = {
        "total_batches": 3,
        "total_epochs": 1,
        "total_circuits": 79,
        "total_time_ms": 300.5,
        "total_runtime_s": 4.0,
        "final_loss": 0.7,
        "min_loss": 0.5,
        "max_loss": 0.9,
        "avg_loss": np.mean(losses),
        "avg_batch_time_ms": np.mean(times),
        "total_batch_time_s": np.sum(times) / 1000,
        "avg_circuits_per_batch": np.mean(circuits),
        "circuits_per_second": 79 / 4.0,
        "ms_per_circuit": 300.5 / 79,
        "avg_cache_hit_rate": 0.25,
    }
    assert stats == expected and list(stats) == list(expected)
    assert [
        type(stats[k])
        for k in (
            "min_loss",
            "max_loss",
            "avg_loss",
            "avg_batch_time_ms",
            "total_batch_time_s",
            "avg_circuits_per_batch",
        )
    ] == [np.float64] * 6
    assert stats is not ledger.get_statistics()


def test_statistics_of_two_batch_times(clock):
    ledger = TimingLedger()
    batch(ledger, time_ms=100.0)
    batch(ledger, time_ms=200.0)
    stats = ledger.get_statistics()
    assert (stats["avg_batch_time_ms"], stats["total_batch_time_s"], stats["total_time_ms"]) == (150.0, 0.3, 300.0)
    assert "avg_cache_hit_rate" not in stats


def test_statistics_zero_denominators(clock):
    ledger = TimingLedger()
    batch(ledger, n_circuits=0)
    stats = ledger.get_statistics()  # runtime 0
    assert stats["ms_per_circuit"] == 0 and type(stats["ms_per_circuit"]) is int
    assert stats["circuits_per_second"] == 0 and type(stats["circuits_per_second"]) is int
    clock[0] += 2.0
    assert ledger.get_statistics()["circuits_per_second"] == 0.0
    assert type(ledger.get_statistics()["circuits_per_second"]) is float


def test_reset_keeps_lists_and_settings(tmp_path, clock, logs):
    ledger = TimingLedger(str(tmp_path), save_interval=1)
    lists = (ledger.batch_metrics, ledger.epoch_metrics, ledger.current_epoch_batches)
    batch(ledger)
    ledger.log_epoch(0)
    before = read_files(tmp_path)
    clock[0] = 5000.0
    ledger.reset()
    assert (ledger.batch_metrics, ledger.epoch_metrics, ledger.current_epoch_batches) == ([], [], [])
    assert all(
        a is b for a, b in zip(lists, (ledger.batch_metrics, ledger.epoch_metrics, ledger.current_epoch_batches))
    )
    assert (ledger.total_circuits_executed, ledger.total_time_ms, ledger.start_time) == (0, 0.0, 5000.0)
    assert ledger.log_dir == tmp_path and ledger.save_interval == 1
    assert messages(logs, logging.INFO)[-1] == "Reset performance tracker"
    assert read_files(tmp_path) == before
    assert ledger.get_statistics() == {} and repr(ledger) == "TimingLedger(batches=0, epochs=0, circuits=0, time=0.0s)"


# ------------------------------------------------------------- JSON files


def test_new_ledger_files(tmp_path):
    ledger = TimingLedger(str(tmp_path))
    ledger._save_metrics()
    assert read_files(tmp_path) == {"batch_metrics.json": "[]", "epoch_metrics.json": "[]", "statistics.json": "{}"}
    assert leftovers(tmp_path) == []


def test_files_match_pythons_writer_through_three_epochs(tmp_path, clock):
    class Recording(TimingLedger):
        saves = []

        def _save_metrics(self):
            Recording.saves.append((len(self.batch_metrics), len(self.epoch_metrics)))
            super()._save_metrics()

    ledger = Recording(str(tmp_path))
    for epoch, size in enumerate((10, 10, 5)):
        for i in range(size):
            clock[0] += 0.25
            batch(
                ledger,
                loss=1.0 / (i + 1),
                time_ms=10.0 * i + 0.1,
                idx=i,
                epoch=epoch,
                n_circuits=i,
                method_used=["ps", "fd", "caf\u00e9 \U0001f600"][epoch],
                cache_stats={"hit_rate": 0.5 * i} if i % 3 else None,
            )
        ledger.log_epoch(epoch)
    assert Recording.saves == [(10, 0), (10, 1), (20, 1), (20, 2), (25, 3)]
    stats = ledger.get_statistics()
    files = read_files(tmp_path)
    assert files == expected_files(ledger, stats)
    assert len(json.loads(files["batch_metrics.json"])) == 25 and len(json.loads(files["epoch_metrics.json"])) == 3
    assert "\\u00e9 \\ud83d\\ude00" in files["batch_metrics.json"]
    first = json.loads(files["batch_metrics.json"])[0]
    assert list(first) == [f.name for f in dataclasses.fields(BatchMetrics)]
    assert first["cache_hit_rate"] is None and first["param_variance"] is None
    assert leftovers(tmp_path) == []


def test_special_floats_are_bare_tokens(tmp_path, clock):
    ledger = TimingLedger(str(tmp_path), save_interval=3)
    batch(ledger, loss=math.nan, time_ms=math.inf)
    batch(ledger, loss=-math.inf, time_ms=1e-05, n_circuits=10**20)
    batch(ledger, loss=1e16, time_ms=12.0)
    files = read_files(tmp_path)
    assert files == expected_files(ledger, ledger.get_statistics())
    assert "NaN" in files["batch_metrics.json"] and "-Infinity" in files["batch_metrics.json"]
    assert '"n_circuits": 100000000000000000000' in files["batch_metrics.json"]


def test_unwritable_hit_rate_fails_the_save_and_keeps_previous_files(tmp_path, logs):
    ledger = TimingLedger(str(tmp_path), save_interval=1)
    batch(ledger, cache_stats={"hit_rate": 0.5})
    before = read_files(tmp_path)
    batch(ledger, cache_stats={"hit_rate": np.float32(0.5)})  # json cannot write float32
    errors = messages(logs, logging.ERROR)
    assert errors == ["Error saving metrics: Object of type float32 is not JSON serializable"]
    assert read_files(tmp_path) == before and leftovers(tmp_path) == []
    assert len(ledger.batch_metrics) == 2


def test_removed_directory_is_logged_not_raised(tmp_path, logs):
    directory = tmp_path / "logs"
    ledger = TimingLedger(str(directory), save_interval=1)
    directory.rmdir()
    batch(ledger)
    assert messages(logs, logging.ERROR) == [
        f"Error saving metrics: [Errno 2] No such file or directory: '{directory / 'batch_metrics.json'}'"
    ]
    assert len(ledger.batch_metrics) == 1


def test_failing_statistics_keeps_the_first_save(tmp_path, logs):
    class Flaky(TimingLedger):
        calls = 0

        def get_statistics(self):
            Flaky.calls += 1
            if Flaky.calls == 2:
                raise RuntimeError("statistics unavailable")
            return super().get_statistics()

    ledger = Flaky(str(tmp_path), save_interval=1)
    batch(ledger)
    first = read_files(tmp_path)
    batch(ledger)
    assert messages(logs, logging.ERROR) == ["Error saving metrics: statistics unavailable"]
    assert read_files(tmp_path) == first and json.loads(first["statistics.json"])["total_batches"] == 1
    assert leftovers(tmp_path) == []
    batch(ledger)  # the next save writes the whole history again
    assert len(json.loads((tmp_path / "batch_metrics.json").read_text())) == 3


@pytest.mark.parametrize("failing_file", [0, 1, 2])
def test_writer_failing_half_way_leaves_every_file_parseable(tmp_path, monkeypatch, logs, failing_file):
    ledger = TimingLedger(str(tmp_path), save_interval=100)
    batch(ledger)
    ledger.log_epoch(0)
    previous = read_files(tmp_path)
    real_dump, calls = json.dump, []

    def half_dump(obj, fp, **kwargs):
        calls.append(1)
        if len(calls) - 1 == failing_file:
            text = python_json(obj)
            fp.write(text[: len(text) // 2])
            raise OSError(28, "No space left on device")
        real_dump(obj, fp, **kwargs)

    monkeypatch.setattr(json, "dump", half_dump)
    batch(ledger)
    ledger.log_epoch(1)
    assert messages(logs, logging.ERROR) == ["Error saving metrics: [Errno 28] No space left on device"]
    files = read_files(tmp_path)
    for i, name in enumerate(FILES):
        json.loads(files[name])
        assert (files[name] == previous[name]) == (i >= failing_file)
    assert leftovers(tmp_path) == []


def test_interrupt_during_a_save_propagates_and_cleans_up(tmp_path, monkeypatch):
    ledger = TimingLedger(str(tmp_path), save_interval=1)

    def interrupted(obj, fp, **kwargs):
        fp.write("[")
        raise KeyboardInterrupt

    monkeypatch.setattr(json, "dump", interrupted)
    with pytest.raises(KeyboardInterrupt):
        batch(ledger)
    assert list(tmp_path.iterdir()) == []


def test_files_are_written_with_ordinary_permissions(tmp_path):
    old = os.umask(0o022)
    try:
        TimingLedger(str(tmp_path))._save_metrics()
    finally:
        os.umask(old)
    assert {oct((tmp_path / n).stat().st_mode & 0o777) for n in FILES} == {"0o644"}


# ------------------------------------------------------------- analyses


def test_empty_ledger_analyses():
    ledger = TimingLedger()
    assert ledger.estimate_speedup() == {} and ledger.identify_bottlenecks() == {}
    assert ledger.get_convergence_data() == {
        "batch_losses": [],
        "batch_times": [],
        "batch_circuits": [],
        "gradient_norms": [],
        "epoch_avg_losses": [],
        "epoch_times": [],
    }


@pytest.mark.parametrize("baseline", [96, 96.9, np.int64(96)])
def test_speedup_example(baseline):
    ledger = TimingLedger()
    batch(ledger, n_circuits=24, time_ms=100.0)
    batch(ledger, n_circuits=48, time_ms=200.0)
    result = ledger.estimate_speedup(baseline)
    assert result == {
        "circuit_reduction_factor": 2.6666666666666665,
        "estimated_time_speedup": 2.6666666666666665,
        "avg_circuits_actual": 36.0,
        "avg_circuits_baseline": 96,
        "circuits_saved_per_batch": 60.0,
    }
    assert type(result["avg_circuits_baseline"]) is int
    assert all(type(result[k]) is np.float64 for k in result if k != "avg_circuits_baseline")
    assert ledger.estimate_speedup(baseline_circuits_per_batch=12)["circuits_saved_per_batch"] == -24.0
    assert ledger.estimate_speedup(12)["circuit_reduction_factor"] == 1 / 3
    with pytest.raises(
        TypeError,
        match="^Argument 'baseline_circuits_per_batch' has incorrect type "
        r"\(expected int, got str\)$",
    ):
        ledger.estimate_speedup("96")


@pytest.mark.parametrize(
    "time_ms, baseline, factor, speedup",
    [
        (10.0, 96, math.inf, math.inf),
        (0.0, 96, math.inf, math.nan),
        (10.0, -5, -math.inf, -math.inf),
        (10.0, 0, math.nan, math.nan),
    ],
)
def test_speedup_without_circuits(time_ms, baseline, factor, speedup):
    ledger = TimingLedger()
    batch(ledger, n_circuits=0, time_ms=time_ms)
    with np.errstate(all="raise"):  # NumPy's float64 result, no floating-point error
        result = ledger.estimate_speedup(baseline)
    np.testing.assert_equal([result["circuit_reduction_factor"], result["estimated_time_speedup"]], [factor, speedup])
    assert result["avg_circuits_actual"] == 0.0 and result["circuits_saved_per_batch"] == baseline


def test_convergence_series():
    ledger = TimingLedger()
    for i in range(3):
        ledger.log_batch(i, 0, 1.0 - i / 10, i / 100, i * 4, 10.0 + i, 0.1)
    ledger.log_epoch(0)
    batch(ledger, loss=0.2, time_ms=5.0, n_circuits=1)
    ledger.log_epoch(1)
    data = ledger.get_convergence_data()
    assert data == {
        "batch_losses": [1.0, 0.9, 0.8, 0.2],
        "batch_times": [10.0, 11.0, 12.0, 5.0],
        "batch_circuits": [0, 4, 8, 1],
        "gradient_norms": [0.0, 0.01, 0.02, 0.05],
        "epoch_avg_losses": [np.mean([1.0, 0.9, 0.8]), 0.2],
        "epoch_times": [33.0, 5.0],
    }
    data["batch_losses"].clear()
    assert len(ledger.get_convergence_data()["batch_losses"]) == 4


def test_slowest_batch_is_reported_by_position():
    ledger = TimingLedger()
    for epoch in range(2):
        for i in range(10):
            ledger.log_batch(i, epoch, 0.5, 0.1, 10, 500.0 if (epoch, i) == (1, 4) else 10.0 + i, 0.1)
    report = ledger.identify_bottlenecks()
    assert ledger.batch_metrics[14].batch_idx == 4
    assert [e["batch_idx"] for e in report["slowest_batches"]] == [14, 9, 19, 8, 18]  # equal times: earlier first
    assert report["slowest_batches"][0] == {
        "batch_idx": 14,
        "time_ms": 500.0,
        "circuits": 10,
        "efficiency_ms_per_circuit": 50.0,
    }
    per_circuit = [b.time_ms / 10 for b in ledger.batch_metrics]
    assert (report["avg_ms_per_circuit"], report["max_ms_per_circuit"], report["min_ms_per_circuit"]) == (
        np.mean(per_circuit),
        np.max(per_circuit),
        np.min(per_circuit),
    )


def test_batches_without_circuits_count_as_zero():
    ledger = TimingLedger()
    for t, c in ((30.0, 0), (20.0, 4), (10.0, 5)):
        batch(ledger, time_ms=t, n_circuits=c)
    report = ledger.identify_bottlenecks()
    assert [e["batch_idx"] for e in report["slowest_batches"]] == [0, 1, 2]
    assert report["slowest_batches"][0]["efficiency_ms_per_circuit"] == 0
    assert type(report["slowest_batches"][0]["efficiency_ms_per_circuit"]) is int
    assert report["min_ms_per_circuit"] == 0 and report["avg_ms_per_circuit"] == np.mean([0, 5.0, 2.0])

    ledger.reset()
    batch(ledger, n_circuits=0)
    batch(ledger, n_circuits=0)
    report = ledger.identify_bottlenecks()
    assert [report[k] for k in ("avg_ms_per_circuit", "max_ms_per_circuit", "min_ms_per_circuit")] == [0, 0, 0]


@pytest.mark.parametrize(
    "times",
    [
        [5.0, math.nan, 7.0, 1.0, math.nan, 9.0, 3.0],
        [math.nan, 2.0, 2.0, math.nan, 8.0, 1.0, 8.0, 0.5, 4.0, math.nan, 6.0],
        [math.nan] * 3,
        [1.0, -0.0, 0.0, 2.0, 2.0, -1.0, 0.0],
    ],
)
def test_ranking_matches_pythons_sort(times):
    ledger = TimingLedger()
    for t in times:
        batch(ledger, time_ms=t)
    expected = [i for i, _ in sorted(enumerate(times), key=lambda x: x[1], reverse=True)[:5]]
    assert [e["batch_idx"] for e in ledger.identify_bottlenecks()["slowest_batches"]] == expected


def test_text_form(clock):
    ledger = TimingLedger()
    for c in (24, 24, 24):
        batch(ledger, n_circuits=c)
    ledger.log_epoch(0)
    clock[0] += 9.87
    assert repr(ledger) == str(ledger) == "TimingLedger(batches=3, epochs=1, circuits=72, time=9.9s)"

    class Partial(TimingLedger):
        def get_statistics(self):
            return {"total_circuits": 5}

    assert repr(Partial()) == "TimingLedger(batches=0, epochs=0, circuits=5, time=0.0s)"

    class Broken(TimingLedger):
        def get_statistics(self):
            raise LookupError("no statistics")

    with pytest.raises(LookupError, match="no statistics"):
        repr(Broken())


def test_directory_with_a_null_byte_is_refused_not_truncated(tmp_path, logs):
    ledger = TimingLedger(str(tmp_path), save_interval=1)
    ledger.log_dir = pathlib.PurePosixPath(str(tmp_path / "sub\0"))
    batch(ledger)
    assert messages(logs, logging.ERROR) == ["Error saving metrics: embedded null byte"]
    assert list(tmp_path.iterdir()) == []
