"""Execution monitoring: the records, the monitor's aggregates and windows, percentiles against NumPy to the
bit, queries, time series under a frozen clock, the JSON file against Python's writer, and the report."""

import collections
import dataclasses
import datetime as dt
import inspect
import json
import logging
import math
import os

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from korvane.monitoring.execution_telemetry import (
    BackendMetrics,
    CostMetrics,
    ExecutionMetrics,
    MetricsSummary,
    PerformanceMonitor,
    create_execution_telemetry,
)

from korvane.monitoring import execution_telemetry as et

LOGGER = "korvane.monitoring.execution_telemetry"
T0 = dt.datetime(2024, 5, 1, 12, 0, 0)
REAL_DATETIME = dt.datetime


@pytest.fixture(autouse=True)
def logs(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return caplog


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


class Clock:
    """datetime.datetime with `now` answering a settable time (plain datetime values)."""

    def __init__(self, start):
        self.time = start

    def advance(self, seconds):
        self.time = self.time + dt.timedelta(seconds=seconds)

    def set(self, value):
        self.time = value


@pytest.fixture
def clock(monkeypatch):
    c = Clock(T0)

    class Frozen(REAL_DATETIME):
        @classmethod
        def now(cls, tz=None):
            return c.time

    monkeypatch.setattr(dt, "datetime", Frozen)
    return c


def report(monitor, name="sim", time=1.0, **kw):
    monitor.record_execution(
        name, kw.pop("qubits", 4), kw.pop("gates", 10), kw.pop("depth", 3), kw.pop("shots", 1000), time, **kw
    )


def metric(t, success=True, shots=100, cost=0.5, queue=0.25, at=T0):
    return ExecutionMetrics("sim", 2, 5, 3, shots, t, queue_time=queue, cost=cost, success=success, timestamp=at)


# ---------------------------------------------------------------- records


def test_records_are_dataclasses_with_their_fields_and_defaults():
    assert [f.name for f in dataclasses.fields(ExecutionMetrics)] == [
        "backend_name",
        "circuit_qubits",
        "circuit_gates",
        "circuit_depth",
        "shots",
        "execution_time",
        "queue_time",
        "cost",
        "success",
        "error_message",
        "timestamp",
        "metadata",
    ]
    assert str(inspect.signature(MetricsSummary)).startswith("(total_backends: int, total_executions: int")
    b = BackendMetrics("q")
    assert (b.success_rate, b.min_execution_time, b.max_execution_time, b.throughput) == (1.0, math.inf, 0.0, 0.0)
    assert b.first_execution is None and b.last_execution is None
    c1, c2 = CostMetrics("q"), CostMetrics("q")
    assert c1.cost_by_shots is not c2.cost_by_shots and c1.cost_over_time is not c2.cost_over_time
    assert c1.cost_by_circuit_size[7] == 0.0 and dict(c1.cost_by_circuit_size) == {7: 0.0}
    e1, e2 = ExecutionMetrics("a", 1, 1, 1, 1, 0.1), ExecutionMetrics("a", 1, 1, 1, 1, 0.1)
    assert e1.metadata is not e2.metadata and isinstance(e1.timestamp, REAL_DATETIME)
    assert e1 != e2 or e1.timestamp == e2.timestamp


def test_timestamp_default_reads_the_patched_clock(clock):
    assert ExecutionMetrics("a", 1, 1, 1, 1, 0.1).timestamp == T0
    clock.advance(5)
    assert ExecutionMetrics("a", 1, 1, 1, 1, 0.1).timestamp == T0 + dt.timedelta(seconds=5)


def test_module_datetime_replaced_freezes_too(monkeypatch):
    class Frozen(REAL_DATETIME):
        @classmethod
        def now(cls, tz=None):
            return T0

    monkeypatch.setattr(et, "datetime", Frozen)
    assert PerformanceMonitor().start_time == T0


@pytest.mark.parametrize("micro, text", [(0, "2024-05-01T12:00:00"), (1500, "2024-05-01T12:00:00.001500")])
def test_execution_to_dict_deep_copies_and_writes_iso_time(micro, text):
    nested = {"inner": {"x": [1, 2]}}
    r = ExecutionMetrics("a", 3, 4, 5, 6, 0.5, metadata=nested, timestamp=T0.replace(microsecond=micro))
    d = r.to_dict()
    assert list(d) == [f.name for f in dataclasses.fields(r)]
    assert d["timestamp"] == text and d["execution_time"] == 0.5
    d["metadata"]["inner"]["x"].append(3)
    assert nested == {"inner": {"x": [1, 2]}}
    r.timestamp = None
    with pytest.raises(AttributeError):
        r.to_dict()


# Each row: reports folded in order as (execution_time, success, seconds after T0), then expected fields.
UPDATE_CASES = [
    (
        "one success",
        [(2.5, True, 0)],
        dict(
            total_executions=1,
            min_execution_time=2.5,
            max_execution_time=2.5,
            avg_execution_time=2.5,
            success_rate=1.0,
            throughput=0.0,
            first_execution=T0,
            last_execution=T0,
        ),
    ),
    (
        "then a failure 2 s later",
        [(2.5, True, 0), (4.0, False, 2)],
        dict(
            total_executions=2,
            failed_executions=1,
            successful_executions=1,
            success_rate=0.5,
            max_execution_time=4.0,
            min_execution_time=2.5,
            avg_execution_time=3.25,
            throughput=1.0,
            total_shots=200,
            total_cost=1.0,
            total_queue_time=0.5,
            avg_queue_time=0.25,
            avg_cost_per_execution=0.5,
            last_execution=T0 + dt.timedelta(seconds=2),
        ),
    ),
    (
        "earlier timestamp keeps throughput",
        [(1.0, True, 10), (1.0, True, 12), (1.0, True, 5)],
        dict(
            total_executions=3,
            throughput=1.0,
            first_execution=T0 + dt.timedelta(seconds=10),
            last_execution=T0 + dt.timedelta(seconds=5),
        ),
    ),
    ("equal timestamps", [(1.0, True, 0), (3.0, True, 0)], dict(throughput=0.0, avg_execution_time=2.0)),
    (
        "NaN never replaces an extreme",
        [(1.0, True, 0), (math.nan, True, 1)],
        dict(min_execution_time=1.0, max_execution_time=1.0),
    ),
]


@pytest.mark.parametrize("label, steps, expected", UPDATE_CASES, ids=[c[0] for c in UPDATE_CASES])
def test_backend_update(label, steps, expected):
    b = BackendMetrics("sim")
    for t, ok, offset in steps:
        assert b.update(metric(t, ok, at=T0 + dt.timedelta(seconds=offset))) is None
    for field, value in expected.items():
        assert getattr(b, field) == value, field


def test_update_keeps_the_steps_before_a_failure():
    b = BackendMetrics("sim")

    class Partial:
        success = True
        shots = 10
        cost = "free"  # cannot be added to a float

    with pytest.raises(TypeError):
        b.update(Partial())
    assert (b.total_executions, b.successful_executions, b.total_shots, b.total_cost) == (1, 1, 10, 0.0)


def test_add_cost():
    c = CostMetrics("q")
    t1, t2 = T0, T0 + dt.timedelta(seconds=1)
    c.add_cost(0.5, 3, 1000, t1)
    c.add_cost(0.25, 3, 500, t2)
    assert c.total_cost == 0.75 and c.cost_by_circuit_size == {3: 0.75}
    assert c.cost_by_shots == {1000: 0.5, 500: 0.25} and c.cost_over_time == [(t1, 0.5), (t2, 0.25)]
    c.add_cost(1.0, 4.9, True, t2)
    assert c.cost_by_circuit_size[4] == 1.0 and c.cost_by_shots[1] == 1.0
    before = dataclasses.replace(
        c,
        cost_by_circuit_size=dict(c.cost_by_circuit_size),
        cost_by_shots=dict(c.cost_by_shots),
        cost_over_time=list(c.cost_over_time),
    )
    with pytest.raises(TypeError, match="Argument 'shots' has incorrect type \\(expected int, got str\\)"):
        c.add_cost(1.0, 2, "many", t1)
    with pytest.raises(TypeError):
        c.add_cost("1.0", 2, 3, t1)
    assert c == before


def test_summary_to_dict():
    b = BackendMetrics("x")
    s = MetricsSummary(1, 0, 0, 0, 0.0, 0, 0.0, 0.0, 0.0, {"x": b}, T0, T0 + dt.timedelta(hours=1))
    d = s.to_dict()
    assert list(d) == [
        "total_backends",
        "total_executions",
        "total_successful",
        "total_failed",
        "total_cost",
        "total_shots",
        "overall_success_rate",
        "avg_execution_time",
        "total_execution_time",
        "start_time",
        "end_time",
        "backends",
    ]
    assert d["start_time"] == "2024-05-01T12:00:00" and d["end_time"] == "2024-05-01T13:00:00"
    assert d["backends"]["x"] == dataclasses.asdict(b) and d["backends"]["x"]["min_execution_time"] == math.inf
    b.update(metric(1.0, at=T0))
    assert s.to_dict()["backends"]["x"]["first_execution"] == "2024-05-01T12:00:00"
    assert MetricsSummary(0, 0, 0, 0, 0.0, 0, 0.0, 0.0, 0.0, {}, T0, T0).to_dict()["backends"] == {}


# ---------------------------------------------------------------- the monitor


def test_constructor_state_and_checks(caplog):
    m = PerformanceMonitor(2.9, 1)
    assert (m.history_size, m.enable_detailed_logging, m.total_executions) == (2, True, 0)
    assert type(m.execution_history) is collections.defaultdict and m.backend_metrics == {}
    window = m.execution_history["x"]
    assert type(window) is collections.deque and window.maxlen == 2
    assert messages(caplog) == ["PerformanceMonitor initialized (history_size=2)"]
    with pytest.raises(ValueError, match="history_size must be non-negative, got -1"):
        PerformanceMonitor(-1)
    with pytest.raises(TypeError, match="Argument 'history_size' has incorrect type \\(expected int, got str\\)"):
        PerformanceMonitor("10")
    m2 = create_execution_telemetry(history_size=5.5)
    assert type(m2) is PerformanceMonitor and m2.history_size == 5 and m2.enable_detailed_logging is False


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.record_execution(b"sim", 1, 1, 1, 1, 0.1), "Argument 'backend_name' has incorrect type"),
        (lambda m: m.record_execution("sim", "4", 1, 1, 1, 0.1), "Argument 'circuit_qubits' has incorrect type"),
        (lambda m: m.record_execution("sim", 1, 1, 1, 1, "fast"), "Argument 'execution_time' has incorrect type"),
        (
            lambda m: m.record_execution("sim", 1, 1, 1, 1, 0.1, metadata=collections.OrderedDict()),
            "Argument 'metadata' has incorrect type",
        ),
        (lambda m: m.get_summary(("sim",)), "Argument 'backend_names' has incorrect type"),
        (lambda m: m.get_throughput_over_time(None), "Argument 'backend_name' has incorrect type"),
        (lambda m: m.export_to_json(3), r"Argument 'filepath' has incorrect type \(expected str, bytes or os.PathLike"),
        (lambda m: m.print_summary(("sim",)), "Argument 'backend_names' has incorrect type"),
    ],
)
def test_argument_types_refused_before_any_change(call, message):
    m = PerformanceMonitor()
    with pytest.raises(TypeError, match=message):
        call(m)
    assert m.backend_metrics == {} and m.total_executions == 0 and not m.execution_history


def test_record_execution_builds_the_record_and_folds_it(clock, caplog):
    m = PerformanceMonitor(enable_detailed_logging=True)
    meta = {"job": 7}
    m.record_execution("sim1", 4.7, 10, 3, 1000, 0.5, cost=0.01, success=1, metadata=meta)
    r = m.get_execution_history("sim1")[0]
    assert (r.circuit_qubits, r.success, r.timestamp, r.cost) == (4, True, T0, 0.01)
    assert r.metadata is meta
    report(m, "sim1", 0.25, success=False, metadata={})
    assert m.execution_history["sim1"][1].metadata == {} and m.latency_history["sim1"][1] == 0.25
    b = m.get_backend_metrics("sim1")
    assert (b.total_executions, b.failed_executions, b.total_cost) == (2, 1, 0.01)
    c = m.get_cost_metrics("sim1")
    assert c.cost_over_time == [(T0, 0.01)] and c.cost_by_circuit_size == {4: 0.01}
    assert messages(caplog)[1:] == [
        "[sim1] SUCCESS - qubits=4, gates=10, shots=1000, time=0.500s, cost=$0.0100",
        "[sim1] FAILED - qubits=4, gates=10, shots=1000, time=0.250s, cost=$0.0000",
    ]
    m.enable_detailed_logging = False
    report(m, "sim1")
    assert len(messages(caplog)) == 3 and m.total_executions == 3


@pytest.mark.parametrize("cost", [0.0, -2.0, math.nan])
def test_cost_not_above_zero_skips_the_cost_record(cost):
    m = PerformanceMonitor()
    report(m, cost=cost)
    c = m.get_cost_metrics("sim")
    assert c == CostMetrics("sim")
    assert m.get_backend_metrics("sim").total_cost == cost or math.isnan(cost)


# ---------------------------------------------------------------- percentiles


def percentiles(m, name="sim"):
    b = m.get_backend_metrics(name)
    return b.p50_execution_time, b.p95_execution_time, b.p99_execution_time


@pytest.mark.parametrize("n", [1, 2, 3, 4, 7, 10000])
def test_percentiles_equal_numpy_bit_for_bit(n):
    values = np.random.default_rng(n).exponential(0.3, n).tolist()
    m = PerformanceMonitor()
    for v in values:
        report(m, time=v)
    got = percentiles(m)
    assert got == tuple(np.percentile(values, q) for q in (50, 95, 99))
    assert all(type(p) is np.float64 for p in got)


def test_latencies_one_to_four_are_numpy_values():
    m = PerformanceMonitor()
    for t in (1.0, 2.0, 3.0, 4.0):
        report(m, time=t)
    assert percentiles(m) == (2.5, 3.8499999999999996, 3.9699999999999998)


latency = st.one_of(st.floats(0.0, 10.0), st.sampled_from([0.5, 1.0, 2.0, 0.0]), st.just(math.inf))


@settings(max_examples=60, deadline=None)
@given(st.integers(1, 6), st.lists(st.tuples(st.sampled_from("ab"), latency), min_size=1, max_size=40))
def test_percentiles_follow_random_streams_with_eviction(size, stream):
    m = PerformanceMonitor(size)
    windows = collections.defaultdict(lambda: collections.deque(maxlen=size))
    with np.errstate(invalid="ignore"):
        for name, t in stream:
            report(m, name, t)
            windows[name].append(t)
            expected = [np.percentile(list(windows[name]), q) for q in (50, 95, 99)]
            got = percentiles(m, name)
            assert [np.float64(g).tobytes() for g in got] == [np.float64(e).tobytes() for e in expected]


def test_window_of_three_and_of_zero():
    m = PerformanceMonitor(3)
    for t in (9.0, 8.0, 1.0, 2.0, 3.0):
        report(m, time=t)
    assert [r.execution_time for r in m.get_execution_history("sim")] == [3.0, 2.0, 1.0]
    assert percentiles(m) == tuple(np.percentile([1.0, 2.0, 3.0], q) for q in (50, 95, 99))
    assert m.get_backend_metrics("sim").total_executions == 5
    z = PerformanceMonitor(0)
    report(z, time=4.0, success=False)
    report(z, time=5.0)
    assert z.get_execution_history("sim") == [] and percentiles(z) == (0.0, 0.0, 0.0)
    assert z.get_backend_metrics("sim").total_executions == 2


def test_window_changed_by_the_caller_is_read_again():
    m = PerformanceMonitor(5)
    for t in (1.0, 2.0, 3.0):
        report(m, time=t)
    m.latency_history["sim"].append(50.0)  # the caller's own edit
    m.latency_history["sim"][0] = 7
    report(m, time=4.0)
    window = list(m.latency_history["sim"])
    assert window == [7, 2.0, 3.0, 50.0, 4.0]
    assert percentiles(m) == tuple(np.percentile(window, q) for q in (50, 95, 99))
    m.latency_history["sim"] = collections.deque([1.0, 9.0])
    m._update_percentiles("sim")
    assert percentiles(m) == (5.0, np.percentile([1.0, 9.0], 95), np.percentile([1.0, 9.0], 99))


def test_percentile_hook_found_by_attribute_lookup():
    calls = []

    class Mine(PerformanceMonitor):
        def _update_percentiles(self, backend_name):
            calls.append(backend_name)

    m = Mine()
    report(m, "q", 2.0)
    assert calls == ["q"] and percentiles(m, "q") == (0.0, 0.0, 0.0)
    m2 = PerformanceMonitor()
    m2._update_percentiles("never")  # empty window: nothing to set
    assert "never" in m2.latency_history and m2.backend_metrics == {}


# ---------------------------------------------------------------- queries


def test_summary_over_backends():
    m = PerformanceMonitor()
    for t, ok in ((1.0, True), (2.0, True), (3.0, False)):
        report(m, "a", t, success=ok)
    report(m, "b", 6.0, success=False)
    s = m.get_summary()
    assert (s.total_backends, s.total_executions, s.total_successful, s.total_failed) == (2, 4, 2, 2)
    assert (s.overall_success_rate, s.total_execution_time, s.avg_execution_time) == (0.5, 12.0, 3.0)
    assert s.backends == m.backend_metrics and s.backends is not m.backend_metrics
    assert s.backends["a"] is m.backend_metrics["a"]
    twice = m.get_summary(["b", "a", "b", "zz"])
    assert list(twice.backends) == ["b", "a"] and twice.total_backends == 2 and twice.total_executions == 4
    for names in ([], None):
        assert m.get_summary(names).total_backends == 2


def test_summary_of_nothing(clock):
    m = PerformanceMonitor()
    clock.advance(3)
    for s in (m.get_summary(), m.get_summary(["ghost"])):
        assert (s.total_backends, s.total_executions, s.total_shots, s.total_cost) == (0, 0, 0, 0.0)
        assert (s.overall_success_rate, s.avg_execution_time, s.backends) == (0.0, 0.0, {})
        assert (s.start_time, s.end_time) == (T0, T0 + dt.timedelta(seconds=3))


@pytest.mark.parametrize(
    "limit, expected",
    [
        (None, [5, 4, 3, 2, 1]),
        (0, [5, 4, 3, 2, 1]),
        (2, [5, 4]),
        (-1, [5, 4, 3, 2]),
        (9, [5, 4, 3, 2, 1]),
        (2.7, [5, 4]),
    ],
)
def test_history_limits(limit, expected):
    m = PerformanceMonitor()
    for t in range(1, 6):
        report(m, time=float(t))
    assert [r.execution_time for r in m.get_execution_history("sim", limit)] == expected


def test_unknown_names_create_nothing():
    m = PerformanceMonitor()
    assert m.get_backend_metrics("x") is None and m.get_cost_metrics("x") is None
    assert m.get_execution_history("x") == [] and m.get_throughput_over_time("x") == []
    assert m.get_cost_over_time("x") == []
    assert not m.execution_history and not m.latency_history and m.backend_metrics == m.cost_metrics == {}


def test_reset_forms(clock, caplog):
    m = PerformanceMonitor()
    report(m, "a")
    report(m, "b")
    m.reset("a")
    assert list(m.backend_metrics) == ["b"] and "a" not in m.latency_history and m.total_executions == 2
    m.reset("ghost")
    report(m, "a", 3.0)
    assert list(m.backend_metrics) == ["b", "a"] and percentiles(m, "a") == (3.0, 3.0, 3.0)
    for everything in (None, ""):
        clock.advance(60)
        m.reset(everything)
        assert m.total_executions == 0 and m.start_time == clock.time
        assert not (m.backend_metrics or m.cost_metrics or m.execution_history or m.latency_history)
        report(m, "a", 1.0)
    assert messages(caplog)[1:] == [
        "Reset metrics for backend: a",
        "Reset metrics for backend: ghost",
        "Reset all metrics",
        "Reset all metrics",
    ]


def test_cost_series_order(clock):
    m = PerformanceMonitor()
    t = {k: T0 + dt.timedelta(seconds=k) for k in range(10)}
    for name, at, cost in (("a", 5, 1.0), ("b", 1, 2.0), ("a", 2, 4.0), ("b", 5, 8.0), ("a", 0, 0.0)):
        clock.set(t[at])
        report(m, name, cost=cost)
    assert m.get_cost_over_time("a") == [(t[5], 1.0), (t[2], 5.0)]  # recording order
    merged = [(t[1], 2.0), (t[2], 6.0), (t[5], 7.0), (t[5], 15.0)]  # sorted, a's 5 s before b's
    assert m.get_cost_over_time() == merged and m.get_cost_over_time("") == merged


# ---------------------------------------------------------------- throughput


def throughput_after(clock, offsets, window=60, plain=True):
    m = PerformanceMonitor()
    for s in offsets:
        clock.set(T0 + dt.timedelta(seconds=s))
        if not plain:  # a datetime subclass is counted by comparisons, not offsets
            clock.set(Sub.fromtimestamp(clock.time.timestamp()))
        report(m)
    return m.get_throughput_over_time("sim", window)


class Sub(REAL_DATETIME):
    pass


@pytest.mark.parametrize("plain", [True, False])
@pytest.mark.parametrize(
    "offsets, window, expected",
    [
        ([0], 60, [(0, 1 / 60)]),
        ([0, 30, 125], 60, [(0, 2 / 60), (60, 0.0), (120, 1 / 60)]),
        ([0, 60], 60, [(0, 1 / 60), (60, 1 / 60)]),  # a window's end counts in the next
        (
            [0, 100, 200, 300, 400, 500, 600],
            300,
            [
                (0, 3 / 300),
                (60, 3 / 300),
                (120, 3 / 300),
                (180, 3 / 300),
                (240, 3 / 300),
                (300, 3 / 300),
                (360, 3 / 300),
                (420, 2 / 300),
                (480, 2 / 300),
                (540, 1 / 300),
                (600, 1 / 300),
            ],
        ),  # 300 s in five
        ([0, 5, 30, 59, 61], 10, [(0, 2 / 10), (60, 1 / 10)]),  # 30 s and 59 s fall in a gap
        ([0, 30, 125], 0, [(0, 0), (60, 0), (120, 0)]),
        ([0, 30], -5, [(0, 0)]),
        ([100, 0], 60, []),  # the clock was set back
    ],
)
def test_throughput_over_time(clock, plain, offsets, window, expected):
    got = throughput_after(clock, offsets, window, plain)
    assert [((t - got[0][0]).total_seconds(), v) for t, v in got] == [(float(s), v) for s, v in expected]
    if window <= 0:
        assert all(type(v) is int for _, v in got)
    else:
        assert all(type(v) is float for _, v in got)


# ---------------------------------------------------------------- export


def expected_document(m, history):
    doc = m.get_summary().to_dict()
    if history:
        doc["history"] = {k: [r.to_dict() for r in w] for k, w in m.execution_history.items()}
    return json.dumps(doc, indent=2)


@pytest.mark.parametrize("history", [False, True])
def test_export_matches_pythons_writer(tmp_path, clock, caplog, history):
    m = PerformanceMonitor()
    report(m, "caf\u00e9", 1.5, cost=0.25, metadata={"note": "\u00fc", "n": [1, {"x": None}]})
    clock.advance(1.5)
    report(m, "sim", math.inf, success=False)
    m.backend_metrics["idle"] = BackendMetrics("idle")
    path = tmp_path / "metrics.json"
    m.export_to_json(str(path), history)
    text = path.read_bytes().decode("ascii")
    assert text == expected_document(m, history)
    doc = json.loads(text)
    assert ("history" in doc) is history and list(doc)[:12] == list(m.get_summary().to_dict())
    assert doc["backends"]["idle"]["min_execution_time"] == math.inf and '"min_execution_time": Infinity' in text
    assert messages(caplog)[-1] == f"Metrics exported to {path}"
    assert [p.name for p in tmp_path.iterdir()] == ["metrics.json"]


def test_export_of_an_empty_monitor_with_history(tmp_path):
    path = tmp_path / "m.json"
    PerformanceMonitor().export_to_json(str(path), include_history=1)
    doc = json.loads(path.read_text())
    assert doc["history"] == {} and doc["backends"] == {} and len(doc) == 13


def test_failed_export_leaves_the_previous_file(tmp_path, caplog):
    m = PerformanceMonitor()
    report(m)
    path = tmp_path / "m.json"
    m.export_to_json(str(path), True)
    before = path.read_bytes()
    m.execution_history["sim"][0].metadata["handle"] = object()
    with pytest.raises(TypeError, match="not JSON serializable"):
        m.export_to_json(str(path), include_history=True)
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["m.json"]
    assert sum(msg.startswith("Metrics exported") for msg in messages(caplog)) == 1
    with pytest.raises(FileNotFoundError):
        m.export_to_json(str(tmp_path / "missing" / "m.json"))


# ---------------------------------------------------------------- report

HEAVY, LIGHT = "=" * 80, "-" * 80


def test_report_of_two_backends(clock, capsys):
    m = PerformanceMonitor()
    report(m, "sim", 0.5, cost=0.01, shots=12000)
    clock.advance(2)
    report(m, "sim", 1.5, success=False, shots=500)
    report(m, "qpu", 2.0, cost=1.25)
    clock.set(T0.replace(second=30, microsecond=250))
    m.print_summary()
    p_sim = [np.percentile([0.5, 1.5], q) for q in (50, 95, 99)]
    assert capsys.readouterr().out.split("\n") == [
        "",
        HEAVY,
        "PERFORMANCE SUMMARY",
        HEAVY,
        "Time Period: 2024-05-01 12:00:00 to 2024-05-01 12:00:30.000250",
        "Total Backends: 2",
        "Total Executions: 3",
        "  Successful: 2",
        "  Failed: 1",
        "Success Rate: 66.67%",
        "Total Cost: $1.2600",
        "Total Shots: 13,500",
        "Avg Execution Time: 1.333s",
        "Total Execution Time: 4.00s",
        "",
        LIGHT,
        "PER-BACKEND METRICS",
        LIGHT,
        "",
        "sim:",
        "  Executions: 2",
        "  Success Rate: 50.00%",
        "  Throughput: 1.00 exec/s",
        "  Avg Execution Time: 1.000s",
        f"  P50/P95/P99: 1.000s / {p_sim[1]:.3f}s / {p_sim[2]:.3f}s",
        "  Total Cost: $0.0100",
        "  Avg Cost: $0.005000",
        "",
        "qpu:",
        "  Executions: 1",
        "  Success Rate: 100.00%",
        "  Throughput: 0.00 exec/s",
        "  Avg Execution Time: 2.000s",
        "  P50/P95/P99: 2.000s / 2.000s / 2.000s",
        "  Total Cost: $1.2500",
        "  Avg Cost: $1.250000",
        "",
        HEAVY,
        "",
        "",
    ]


def test_report_of_an_empty_monitor(clock, capsys):
    PerformanceMonitor().print_summary(["ghost"])
    lines = capsys.readouterr().out.split("\n")
    assert lines[:4] == ["", HEAVY, "PERFORMANCE SUMMARY", HEAVY]
    assert lines[4:14] == [
        "Time Period: 2024-05-01 12:00:00 to 2024-05-01 12:00:00",
        "Total Backends: 0",
        "Total Executions: 0",
        "  Successful: 0",
        "  Failed: 0",
        "Success Rate: 0.00%",
        "Total Cost: $0.0000",
        "Total Shots: 0",
        "Avg Execution Time: 0.000s",
        "Total Execution Time: 0.00s",
    ]
    assert lines[14:] == ["", LIGHT, "PER-BACKEND METRICS", LIGHT, "", HEAVY, "", ""]
