"""The IonQ batch manager against the local IonQ service (tests/fakes/ionq_service.py)."""

import dataclasses
import inspect
import logging

import pytest

from fakes.ionq_service import VALID_KEY, completed, failed, running

pytest.importorskip("aiohttp")
from korvane.ml.batch_orchestration_v34 import CircuitBatchManagerV34, PerformanceMetrics  # noqa: E402
from korvane.ml.ionq_parallel_submitter import BatchJobResult, IonQConcurrentClient, JobStatus  # noqa: E402

from korvane.ml import batch_orchestration_v34 as orch  # noqa: E402

LOGGER = "korvane.ml.batch_orchestration_v34"
ARROW = "\u2192"


def small_circuit(angle=0.5):
    return {
        "qubits": 3,
        "circuit": [
            {"gate": "h", "target": 0},
            {"gate": "ry", "target": 1, "rotation": angle},
            {"gate": "cnot", "control": 0, "target": 1},
        ],
    }


def lines(caplog, level=logging.INFO):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def local_manager(service, **kw):
    manager = CircuitBatchManagerV34(VALID_KEY, **kw)
    if manager.batch_client is not None:
        manager.batch_client.base_url = service.api_url
    return manager


class Stats:
    """A collaborator that reports the given statistics."""

    def __init__(self, stats):
        self.stats = stats

    def get_stats(self):
        return dict(self.stats)


def bare_manager(**kw):
    return CircuitBatchManagerV34("k", use_batch_api=False, use_native_gates=False, use_smart_caching=False, **kw)


# -- PerformanceMetrics ----------------------------------------------------------------------------------


def test_metrics_record_fields_and_defaults():
    fields = dataclasses.fields(PerformanceMetrics)
    assert [(f.name, f.default) for f in fields] == [
        ("total_circuits", 0),
        ("total_batches", 0),
        ("circuit_prep_time_ms", 0.0),
        ("compilation_time_ms", 0.0),
        ("submission_time_ms", 0.0),
        ("execution_time_ms", 0.0),
        ("total_time_ms", 0.0),
        ("cache_hits", 0),
        ("cache_misses", 0),
        ("gates_compiled", 0),
        ("gates_reduced", 0),
        ("api_calls_made", 0),
        ("api_calls_saved", 0),
    ]
    m = PerformanceMetrics()
    assert m == PerformanceMetrics() and (m.get_throughput(), m.get_avg_batch_time_ms()) == (0.0, 0.0)
    assert type(m.get_throughput()) is float
    assert PerformanceMetrics("x").total_circuits == "x"  # stored unchecked


@pytest.mark.parametrize(
    "batches, throughput, average",
    [
        ([(20, 4000.0)], 5.0, 4000.0),
        ([(10, 2000.0), (30, 6000.0)], 5.0, 4000.0),
        ([(3, 0.0)], 0.0, 0.0),
    ],
)
def test_metric_update_goldens(batches, throughput, average):
    manager = bare_manager()
    for n, total in batches:
        manager._update_metrics(n, 1.0, 2.0, 3.0, total)
    m = manager.metrics
    assert m.total_circuits == sum(n for n, _ in batches) and m.total_batches == len(batches)
    assert (m.circuit_prep_time_ms, m.submission_time_ms, m.execution_time_ms) == (
        1.0 * len(batches),
        2.0 * len(batches),
        3.0 * len(batches),
    )
    assert (m.get_throughput(), m.get_avg_batch_time_ms()) == (throughput, average)
    assert (m.cache_hits, m.cache_misses, m.api_calls_made, m.api_calls_saved) == (0, 0, 0, 0)
    assert m.compilation_time_ms == 0.0


class FailingComparison:
    def __gt__(self, other):
        raise ArithmeticError("compared")


@pytest.mark.parametrize(
    "field, method", [("total_time_ms", "get_throughput"), ("total_batches", "get_avg_batch_time_ms")]
)
def test_a_failing_comparison_of_a_metric_raises(field, method):
    with pytest.raises(ArithmeticError, match="compared"):
        getattr(PerformanceMetrics(**{field: FailingComparison()}), method)()


def test_metric_update_mirrors_collaborators_and_keeps_earlier_changes():
    manager = bare_manager()
    manager.execution_memo = Stats({"template_hits": 4, "template_misses": 2})
    manager.batch_client = Stats({"total_api_calls": 20})
    manager._update_metrics(20.9, 0, 0, 0, 4000)
    m = manager.metrics
    assert (m.total_circuits, m.cache_hits, m.cache_misses, m.api_calls_made, m.api_calls_saved) == (20, 4, 2, 20, 0)
    manager.batch_client = Stats({"api_calls_saved": 3})
    with pytest.raises(KeyError, match="total_api_calls"):
        manager._update_metrics(1, 0, 0, 0, 10)
    assert (m.total_circuits, m.total_batches, m.total_time_ms, m.api_calls_made) == (21, 2, 4010.0, 20)
    manager.execution_memo = Stats({"template_hits": 9})
    with pytest.raises(KeyError, match="template_misses"):
        manager._update_metrics(1, 0, 0, 0, 10)
    assert (m.cache_hits, m.cache_misses) == (9, 2)
    with pytest.raises(TypeError, match="Argument 'n_circuits' has incorrect type"):
        manager._update_metrics("1", 0, 0, 0, 10)
    assert m.total_batches == 3


# -- adaptive batch size ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "max_size, start, times, sizes, logged",
    [
        (
            50,
            50,
            [6000, 1000, 1000],
            [45, 45, 50],
            [f"Decreasing batch size 50 {ARROW} 45", f"Increasing batch size 45 {ARROW} 50"],
        ),
        (50, 50, [1000], [50], []),
        (50, 40, [2800.0], [40], []),
        (50, 40, [5200.0], [40], []),
        (50, 12, [6000, 6000], [10, 10], [f"Decreasing batch size 12 {ARROW} 10"]),
        (8, 8, [9000, 9000], [8, 8], []),
        (8, 8, [1000], [8], []),
    ],
)
def test_adaptive_rule(caplog, max_size, start, times, sizes, logged):
    caplog.set_level(logging.INFO, LOGGER)
    manager = bare_manager(max_batch_size=max_size)
    manager.current_batch_size = start
    seen = []
    for t in times:
        manager._adjust_batch_size(t, 10)
        seen.append(manager.current_batch_size)
    assert seen == sizes
    assert lines(caplog) == [f"Adaptive: {text}" for text in logged]


def test_history_keeps_the_last_five_as_floats():
    manager = bare_manager()
    for t in [100000, 4000, 4000, 4000, 4000, 4000]:
        manager._adjust_batch_size(t, 1)
    assert manager.batch_history == [4000.0] * 5 and type(manager.batch_history[0]) is float
    # The first five calls average above 5200 ms (50 -> 25); the sixth no longer sees the first time.
    assert manager.current_batch_size == 25


def test_recommended_size_follows_the_flag():
    manager = bare_manager()
    manager._adjust_batch_size(9000.0, 5)
    assert manager.current_batch_size == 45 and manager.get_recommended_batch_size() == 50
    manager.adaptive_batch_sizing = True
    assert manager.get_recommended_batch_size() == 45


# -- construction ----------------------------------------------------------------------------------------


def test_constructor_builds_collaborators_by_flag():
    manager = CircuitBatchManagerV34("key-1", connection_pool_size=3.7)
    assert list(vars(manager)) == [
        "api_key",
        "use_batch_api",
        "use_native_gates",
        "use_smart_caching",
        "adaptive_batch_sizing",
        "max_batch_size",
        "target",
        "batch_client",
        "native_compiler",
        "execution_memo",
        "metrics",
        "current_batch_size",
        "batch_history",
    ]
    assert type(manager.batch_client) is IonQConcurrentClient
    assert (manager.batch_client.api_key, manager.batch_client.max_connections) == ("key-1", 3)
    assert type(manager.native_compiler) is orch.IonQNativeLowering
    cache = manager.execution_memo
    assert type(cache) is orch.SmartCircuitCache and (cache.max_templates, cache.max_bound_circuits) == (100, 1000)
    assert (manager.max_batch_size, manager.current_batch_size, manager.batch_history, manager.target) == (
        50,
        50,
        [],
        "simulator",
    )
    assert manager.metrics == PerformanceMetrics()
    off = CircuitBatchManagerV34("k", 0, None, "", [1], max_batch_size=20.5, target="qpu.aria-1")
    assert (off.batch_client, off.native_compiler, off.execution_memo) == (None, None, None)
    assert (off.use_batch_api, off.use_native_gates, off.use_smart_caching, off.adaptive_batch_sizing) == (
        False,
        False,
        False,
        True,
    )
    assert (off.max_batch_size, off.current_batch_size, off.target) == (20, 20, "qpu.aria-1")
    assert "key-1" not in repr(manager)


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, name",
    [
        ((None,), {}, "api_key"),
        ((Text("k"),), {}, "api_key"),
        (("k",), {"target": Text("simulator")}, "target"),
        (("k",), {"connection_pool_size": "5"}, "connection_pool_size"),
        (("k",), {"max_batch_size": None}, "max_batch_size"),
    ],
)
def test_constructor_refuses(args, kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        CircuitBatchManagerV34(*args, **kwargs)


def test_execute_batch_checks_arguments_at_the_call():
    manager = bare_manager()
    assert inspect.iscoroutinefunction(CircuitBatchManagerV34.execute_batch)
    assert str(inspect.signature(CircuitBatchManagerV34.execute_batch)) == (
        "(self, circuits, shots=1000, compile_to_native=None, name_prefix='batch')"
    )

    class Circuits(list):
        pass

    for kwargs, name in [
        ({"compile_to_native": 1}, "compile_to_native"),
        ({"compile_to_native": 0}, "compile_to_native"),
        ({"circuits": Circuits()}, "circuits"),
        ({"shots": "9"}, "shots"),
        ({"name_prefix": None}, "name_prefix"),
    ]:
        call = {"circuits": [], **kwargs}
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            manager.execute_batch(**call)


# -- result conversion -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "record, expected",
    [
        (
            BatchJobResult("a", JobStatus.COMPLETED, {"0": 3}, None, 12.5),
            {"job_id": "a", "status": "completed", "measurements": {"0": 3}, "execution_time_ms": 12.5},
        ),
        (
            BatchJobResult("b", JobStatus.COMPLETED),
            {"job_id": "b", "status": "completed", "measurements": {}, "execution_time_ms": 0.0},
        ),
        (
            BatchJobResult("c", JobStatus.COMPLETED, {}, None, 0),
            {"job_id": "c", "status": "completed", "measurements": {}, "execution_time_ms": 0.0},
        ),
        (
            BatchJobResult("d", JobStatus.FAILED, error="Timeout after 120.0s"),
            {"job_id": "d", "status": "failed", "error": "Timeout after 120.0s", "measurements": {}},
        ),
        (
            BatchJobResult("e", JobStatus.CANCELED, {"1": 1}),
            {"job_id": "e", "status": "canceled", "error": None, "measurements": {}},
        ),
    ],
)
def test_result_dictionaries(record, expected):
    [result] = bare_manager()._convert_batch_results([record])
    assert result == expected and list(result) == list(expected)


# -- the pipeline ----------------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_submits_the_compiled_circuits_in_order(ionq_service, caplog):
    from korvane.ml.ionq_native_lowering import IonQNativeLowering

    caplog.set_level(logging.INFO, LOGGER)
    circuits = [small_circuit(0.1 * i) for i in range(6)]
    delays = [0.12, 0.0, 0.06, 0.0, 0.09, 0.03]
    ionq_service.plan(*[completed({format(i, "03b"): 1.0}, delay=d, pending=["started"]) for i, d in enumerate(delays)])
    async with local_manager(ionq_service) as manager:
        results = await manager.execute_batch(circuits, shots=100.7, name_prefix="run")
    reference = IonQNativeLowering(optimize_depth=True, optimize_fidelity=True)
    expected = [reference.compile_circuit(c) for c in circuits]
    bodies = {b["name"]: b for b in ionq_service.submissions}
    assert [bodies[f"run_{i}"]["input"] for i in range(6)] == expected
    assert all(b["shots"] == 100 for b in bodies.values())
    # Plans go to submissions in arrival order; each result carries its own job's histogram.
    assert [r["measurements"] for r in results] == [ionq_service.jobs[r["job_id"]].plan.probabilities for r in results]
    assert len({str(r["measurements"]) for r in results}) == 6
    assert [ionq_service.jobs[r["job_id"]].body["name"] for r in results] == [f"run_{i}" for i in range(6)]
    assert all(r["status"] == "completed" and r["execution_time_ms"] == 7 for r in results)
    stats = reference.get_stats()
    m = manager.metrics
    assert (m.gates_compiled, m.gates_reduced) == (stats["total_gates_compiled"], stats["total_gates_reduced"])
    assert (m.total_circuits, m.total_batches, m.api_calls_made, m.api_calls_saved) == (6, 1, 6, 0)
    assert m.total_time_ms >= m.submission_time_ms + m.execution_time_ms > 0
    log = lines(caplog)
    assert log[0] == "Executing batch of 6 circuits (v3.4 mode)"
    assert log[-1].startswith("Batch complete: 6 circuits in ") and log[-1].endswith(" circuits/sec)")


@pytest.mark.asyncio
async def test_compilation_choice(ionq_service):
    manager = local_manager(ionq_service)
    circuits = [small_circuit(), small_circuit(0.7)]
    await manager.execute_batch(circuits, compile_to_native=False)
    assert [b["input"] for b in sorted(ionq_service.submissions, key=lambda b: b["name"])] == circuits
    assert manager.metrics.gates_compiled == 0 and manager.metrics.circuit_prep_time_ms < 50
    await manager.execute_batch(circuits)
    await manager.execute_batch(circuits[:1])
    assert manager.metrics.gates_compiled == manager.native_compiler.get_stats()["total_gates_compiled"] > 0
    plain = local_manager(ionq_service, use_native_gates=False)
    ionq_service.requests.clear()
    await plain.execute_batch(circuits, compile_to_native=True)
    assert [b["input"] for b in sorted(ionq_service.submissions, key=lambda b: b["name"])] == circuits
    assert plain._compile_circuits_to_native(circuits) is circuits
    await manager.batch_client.close()
    await plain.batch_client.close()


@pytest.mark.asyncio
async def test_a_large_batch_is_never_split(ionq_service):
    async with local_manager(ionq_service, use_native_gates=False) as manager:
        results = await manager.execute_batch([small_circuit() for _ in range(120)])
    assert len(results) == 120 and len(ionq_service.submissions) == 120
    assert manager.current_batch_size == 50 and manager.batch_history == []
    assert manager.metrics.total_batches == 1 and manager.get_recommended_batch_size() == 50


@pytest.mark.asyncio
async def test_failed_and_timed_out_jobs_give_failed_dictionaries(ionq_service, monkeypatch):
    original = IonQConcurrentClient.get_results_parallel

    async def short(self, job_ids, polling_interval=0.2, timeout=120.0):
        return await original(self, job_ids, 0.01, 0.3)

    monkeypatch.setattr(IonQConcurrentClient, "get_results_parallel", short)
    ionq_service.plan_named(batch_0=failed("too wide"), batch_1=running(), batch_2=completed())
    async with local_manager(ionq_service, use_native_gates=False) as manager:
        results = await manager.execute_batch([small_circuit() for _ in range(3)])
    assert [(r["status"], r.get("error")) for r in results] == [
        ("failed", "too wide"),
        ("failed", "Timeout after 0.3s"),
        ("completed", None),
    ]
    assert "execution_time_ms" not in results[1] and results[1]["measurements"] == {}
    assert manager.metrics.total_circuits == 3


@pytest.mark.asyncio
async def test_a_failed_submission_raises_before_polling_and_records_nothing(ionq_service):
    ionq_service.fail_next("POST", "/jobs", 400, {"message": "bad circuit"})
    manager = local_manager(ionq_service, use_native_gates=False)
    manager.batch_client.retry_attempts = 1
    with pytest.raises(Exception) as info:
        await manager.execute_batch([small_circuit(), small_circuit()])
    assert getattr(info.value, "status", None) == 400
    assert len(info.value.created_job_ids) == 1 and ionq_service.requests_to("GET", "/jobs/.*") == []
    assert manager.metrics == PerformanceMetrics()
    await manager.batch_client.close()


@pytest.mark.asyncio
async def test_without_the_batch_api(ionq_service, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    manager = CircuitBatchManagerV34(VALID_KEY, use_batch_api=False, use_smart_caching=False)
    async with manager as entered:
        assert entered is manager
        with pytest.raises(NotImplementedError) as info:
            await manager.execute_batch([small_circuit()])
    assert str(info.value) == "Sequential submission not implemented in v3.4. Please enable use_batch_api=True"
    assert lines(caplog, logging.WARNING) == ["Using sequential submission (batch API disabled)"]
    assert dataclasses.replace(manager.metrics, gates_compiled=0, gates_reduced=0) == PerformanceMetrics()
    assert manager.metrics.gates_compiled == manager.native_compiler.get_stats()["total_gates_compiled"] > 0
    with pytest.raises(NotImplementedError, match="Sequential polling not implemented in v3.4"):
        await manager._poll_sequential([])
    assert ionq_service.requests == []


@pytest.mark.asyncio
async def test_empty_batch_and_reuse_after_the_context(ionq_service, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    manager = local_manager(ionq_service, adaptive_batch_sizing=True)
    async with manager:
        assert await manager.execute_batch([]) == []
    assert lines(caplog) == ["Executing batch of 0 circuits (v3.4 mode)"]
    assert manager.metrics == PerformanceMetrics() and manager.batch_history == [] and ionq_service.requests == []
    results = await manager.execute_batch([small_circuit()])  # after the context: a new session
    assert results[0]["status"] == "completed" and len(manager.batch_history) == 1
    await manager.batch_client.close()


@pytest.mark.asyncio
async def test_exception_inside_the_context_closes_the_session(ionq_service):
    manager = local_manager(ionq_service)
    with pytest.raises(LookupError):
        async with manager:
            raise LookupError("inside")
    assert manager.batch_client.session.closed


@pytest.mark.asyncio
async def test_no_more_than_the_pool_in_flight(ionq_service):
    ionq_service.delay = 0.05
    async with local_manager(ionq_service, connection_pool_size=4, use_native_gates=False) as manager:
        await manager.execute_batch([small_circuit() for _ in range(20)])
    assert ionq_service.max_in_flight == 4


# -- reports ---------------------------------------------------------------------------------------------


def test_statistics_of_a_new_manager():
    manager = CircuitBatchManagerV34("k")
    stats = manager.get_performance_stats()
    assert list(stats) == [
        "total_circuits",
        "total_batches",
        "total_time_s",
        "avg_batch_time_ms",
        "throughput_circuits_per_sec",
        "features_enabled",
        "execution_memo",
        "native_compiler",
        "batch_client",
    ]
    assert [stats[k] for k in list(stats)[:5]] == [0, 0, 0.0, 0.0, 0.0]
    assert stats["features_enabled"] == {
        "batch_api": True,
        "native_gates": True,
        "smart_caching": True,
        "adaptive_batch_sizing": False,
    }
    assert stats["native_compiler"] == manager.native_compiler.get_stats()
    assert stats["batch_client"] == manager.batch_client.get_stats()
    assert stats["execution_memo"] == manager.execution_memo.get_stats()
    again = manager.get_performance_stats()
    assert again == stats and again is not stats
    manager.adaptive_batch_sizing = True
    assert manager.get_performance_stats()["features_enabled"]["adaptive_batch_sizing"] is True
    bare = bare_manager().get_performance_stats()
    assert (bare["execution_memo"], bare["native_compiler"], bare["batch_client"]) == (None, None, None)


def test_full_report_of_a_new_manager(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    CircuitBatchManagerV34("k").log_performance_report()
    assert lines(caplog) == [
        "=" * 72,
        "CIRCUIT BATCH MANAGER V3.4 - PERFORMANCE REPORT",
        "=" * 72,
        "Execution Summary:",
        "  Total Circuits: 0",
        "  Total Batches: 0",
        "  Total Time: 0.0s",
        "  Avg Batch Time: 0ms",
        "  Avg Throughput: 0.00 circuits/sec",
        "Features Enabled:",
        "  Batch Api: True",
        "  Native Gates: True",
        "  Smart Caching: True",
        "  Adaptive Batch Sizing: False",
        "Circuit Cache:",
        "  Template Hit Rate: 0.0%",
        "  Bound Hit Rate: 0.0%",
        "  Time Saved: 0ms",
        "Native Gate Compiler:",
        "  Gates Compiled: 0",
        "  Gate Reduction: 0.0%",
        "Batch Client:",
        "  API Calls: 0",
        "  Circuits Submitted: 0",
        "  Avg Circuits/Call: 0.0",
        "=" * 72,
    ]


def test_report_after_a_batch_and_without_collaborators(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    manager = bare_manager()
    manager.batch_client = Stats(
        {"total_api_calls": 20, "total_circuits_submitted": 20, "api_calls_saved": 0, "avg_circuits_per_call": 1.0}
    )
    manager.execution_memo = Stats(
        {
            "template_hit_rate": 0.95,
            "bound_hit_rate": 1 / 3,
            "total_time_saved_ms": -3.4,
            "template_hits": 0,
            "template_misses": 0,
        }
    )
    manager._update_metrics(20, 0.0, 0.0, 0.0, 4000.0)
    manager.print_performance_report()
    assert lines(caplog, logging.WARNING) == [
        "print_performance_report() is deprecated, use log_performance_report() instead"
    ]
    report = lines(caplog)
    assert report[4:9] == [
        "  Total Circuits: 20",
        "  Total Batches: 1",
        "  Total Time: 4.0s",
        "  Avg Batch Time: 4000ms",
        "  Avg Throughput: 5.00 circuits/sec",
    ]
    assert report[14:18] == [
        "Circuit Cache:",
        "  Template Hit Rate: 95.0%",
        "  Bound Hit Rate: 33.3%",
        "  Time Saved: -3ms",
    ]
    assert report[18:22] == ["Batch Client:", "  API Calls: 20", "  Circuits Submitted: 20", "  Avg Circuits/Call: 1.0"]
    caplog.clear()
    bare_manager().log_performance_report()
    assert len(lines(caplog)) == 15 and not any(
        line.endswith(":") and not line.startswith(("Exec", "Feat")) for line in lines(caplog)
    )


# -- demonstration ---------------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_example_v3_4_execution(ionq_service, monkeypatch, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    keys = []

    class Local(CircuitBatchManagerV34):
        def __init__(self, api_key, **kw):
            keys.append(api_key)
            super().__init__(VALID_KEY, **kw)
            self.batch_client.base_url = ionq_service.api_url

    monkeypatch.setattr(orch, "CircuitBatchManagerV34", Local)
    monkeypatch.setenv("IONQ_API_KEY", "from-the-environment")
    assert await orch.example_v3_4_execution() is None
    assert keys == ["from-the-environment"] and len(ionq_service.submissions) == 20
    log = lines(caplog)
    first = log.index("Executing batch of 20 circuits (v3.4 mode)")
    assert log[first + 2].startswith("Completed 20 circuits in ") and log[first + 3] == "Expected v3.3.1 time: ~35s"
    assert log[first + 5].startswith("Speedup: ") and log[-1] == "=" * 72 and "  Total Circuits: 20" in log
    assert "from-the-environment" not in caplog.text and VALID_KEY not in caplog.text
    monkeypatch.delenv("IONQ_API_KEY")
    ionq_service.requests.clear()
    await orch.example_v3_4_execution()
    assert keys[1] not in ("", None, "from-the-environment")


def test_collaborator_classes_are_read_from_the_module(monkeypatch):
    from korvane.ml import ionq_native_lowering, structure_cache

    assert orch.IonQNativeLowering is ionq_native_lowering.IonQNativeLowering
    assert orch.SmartCircuitCache is structure_cache.SmartCircuitCache
    made = []

    class Compiler:
        def __init__(self, **kw):
            made.append(kw)

    monkeypatch.setattr(orch, "IonQNativeLowering", Compiler)
    manager = CircuitBatchManagerV34("k", use_batch_api=False, use_smart_caching=False)
    assert type(manager.native_compiler) is Compiler and made == [{"optimize_depth": True, "optimize_fidelity": True}]
