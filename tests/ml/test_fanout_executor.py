"""korvane.ml.fanout_executor: statistics records, pool ordering, and distributed execution on fake async
backends and on the mock backend."""

import asyncio
import dataclasses
import inspect
import logging
import time

import pytest
from korvane.backends.backend_hub import MockQuantumBackend
from korvane.backends.backend_protocol import CircuitBuilder
from korvane.ml.fanout_executor import BackendConfig, BackendStats, FanoutExecutor

LOGGER = "korvane.ml.fanout_executor"


class Batch:
    """A backend with execute_batch: echoes (tag, circuit) after `latency`; `fail` and `answer` inject faults."""

    def __init__(self, tag, latency=0.0, fail=None, answer=None):
        self.tag, self.latency, self.fail, self.answer = tag, latency, fail, answer
        self.calls, self.in_flight, self.most_in_flight = [], 0, 0

    async def execute_batch(self, circuits, shots):
        self.calls.append((list(circuits), shots))
        self.in_flight += 1
        Batch.running = getattr(Batch, "running", 0) + 1
        Batch.peak = max(getattr(Batch, "peak", 0), Batch.running)
        try:
            await asyncio.sleep(self.latency)
        finally:
            self.in_flight -= 1
            Batch.running -= 1
        if self.fail:
            raise self.fail
        if self.answer is not None:
            return self.answer(circuits)
        return [(self.tag, c) for c in circuits]


class PerCircuit:
    """A backend with execute_circuit only; circuits in `failing` raise, and cancellations are counted, each
    when its call has finished cleaning up for `cleanup` seconds."""

    def __init__(self, tag, latency=0.0, failing=(), slow=0.0, cleanup=0.0):
        self.tag, self.latency, self.failing, self.slow, self.cleanup = tag, latency, set(failing), slow, cleanup
        self.started, self.cancelled = [], 0

    async def execute_circuit(self, circuit, shots):
        self.started.append(circuit)
        try:
            if circuit in self.failing:
                await asyncio.sleep(self.latency)
                raise RuntimeError(f"{self.tag} failed on {circuit}")
            await asyncio.sleep(self.slow or self.latency)
        except asyncio.CancelledError:
            await asyncio.sleep(self.cleanup)
            self.cancelled += 1
            raise
        return (self.tag, circuit)


def run(coro):
    return asyncio.run(coro)


def executor(*backends, **configs):
    return FanoutExecutor([BackendConfig(b, b.tag, **configs) for b in backends])


# ---------------------------------------------------------------------------------------------- records


def test_records_defaults_and_docs():
    assert BackendStats.__doc__ == "Statistics for a backend" and BackendConfig.__doc__ == "Configuration for a backend"
    assert dataclasses.astuple(BackendStats()) == (0, 0.0, 0, 0.0, None, 1.0)
    assert [f.name for f in dataclasses.fields(BackendStats)] == [
        "total_circuits",
        "total_time_ms",
        "failures",
        "average_time_ms",
        "last_used",
        "availability",
    ]
    config = BackendConfig("backend", "a")
    assert (config.priority, config.max_circuits, config.enabled) == (0, 100, True)
    assert BackendStats.update.__doc__ == "Update statistics"


def test_one_update():
    stats = BackendStats()
    stats.update(12.5)
    assert (stats.total_circuits, stats.total_time_ms, stats.average_time_ms, stats.failures, stats.availability) == (
        1,
        12.5,
        12.5,
        0,
        1.0,
    )
    assert abs(stats.last_used - time.time()) < 60
    with pytest.raises(TypeError):
        stats.update("12")
    assert stats.total_circuits == 1


@pytest.mark.parametrize(
    "outcomes, availability",
    [
        ([False], 0.1),
        ([True] * 3 + [False], 0.75),
        ([True] * 3 + [False, True], 0.75),
        ([False] + [True] * 9, 0.1),
        ([False] + [True] * 9 + [False], 1 - 2 / 11),
        ([True] + [False] * 9, 0.1),
        ([True] * 9 + [False], 0.9),
        ([None], 0.1),
        ([True, 0], 0.5),
    ],
)
def test_availability_is_recomputed_only_on_failures(outcomes, availability):
    stats = BackendStats()
    for ok in outcomes:
        stats.update(1, ok)
    assert stats.availability == pytest.approx(availability, abs=1e-15)
    assert stats.failures == sum(1 for ok in outcomes if not ok) and stats.total_circuits == len(outcomes)


# ---------------------------------------------------------------------------------------------- pool


def test_construction(caplog):
    with pytest.raises(ValueError, match="^At least one backend must be provided$"):
        FanoutExecutor([])
    with pytest.raises(TypeError):
        FanoutExecutor((BackendConfig(None, "a"),))
    configs = [BackendConfig(None, "a"), BackendConfig(None, "b"), BackendConfig(None, "a", priority=3)]
    with caplog.at_level(logging.INFO, logger=LOGGER):
        ex = FanoutExecutor(configs)
    assert caplog.messages == ["Initialized fanout executor with 3 backends: ['a', 'b', 'a']"]
    assert ex.backends is configs and list(ex.backend_stats) == ["a", "b"]
    assert isinstance(ex.circuit_queue, asyncio.Queue) and ex.circuit_queue.empty()
    assert ex.get_statistics() == {
        "total_circuits_executed": 0,
        "total_time_ms": 0.0,
        "average_time_per_circuit_ms": 0.0,
        "backends": {
            n: {"total_circuits": 0, "average_time_ms": 0.0, "failures": 0, "availability": 1.0} for n in ("a", "b")
        },
    }
    assert len(ex._get_enabled_backends()) == 3  # shared names both appear


def test_enabled_order_by_priority_then_availability():
    configs = [
        BackendConfig(None, "p0"),
        BackendConfig(None, "p5-half", priority=5),
        BackendConfig(None, "p5", priority=5),
        BackendConfig(None, "off", priority=9, enabled=False),
    ]
    ex = FanoutExecutor(configs)
    ex.backend_stats["p5-half"].update(1, True)
    ex.backend_stats["p5-half"].update(1, False)
    assert [c.name for c in ex._get_enabled_backends()] == ["p5", "p5-half", "p0"]
    configs.append(BackendConfig(None, "late", priority=1))  # added after construction: gets a record on first read
    assert [c.name for c in ex._get_enabled_backends()] == ["p5", "p5-half", "late", "p0"]
    assert ex.backend_stats["late"] == BackendStats()


# ---------------------------------------------------------------------------------------------- ordering


def dealt(n, k):
    return [i for j in range(k) for i in range(j, n, k)]


@pytest.mark.parametrize(
    "n, k, failing", [(5, 2, ()), (5, 2, ("B",)), (2, 3, ()), (7, 3, ("B",)), (7, 3, ("A", "C")), (1, 2, ())]
)
@pytest.mark.parametrize("preserve_order", [True, False])
def test_results_stand_at_their_circuits_positions(n, k, failing, preserve_order):
    backends = [Batch(tag, 0.001, fail=RuntimeError(f"{tag} down") if tag in failing else None) for tag in "ABC"[:k]]
    ex = executor(*backends)
    circuits = [{"id": i} for i in range(n)]
    out = run(ex.execute_distributed(circuits, 100, preserve_order))
    expected = list(range(n)) if preserve_order else dealt(n, k)
    assert [c["id"] for _, c in out] == expected
    assert all(c is circuits[c["id"]] for _, c in out)  # the very objects, never copies
    assert all(tag not in failing for tag, _ in out)
    for b in backends:  # each backend got its dealt partition first (and retries after)
        j = "ABC".index(b.tag)
        if j < n:
            assert [c["id"] for c in b.calls[0][0]] == list(range(j, n, k)) and b.calls[0][1] == 100
        else:
            assert b.calls == []
    assert ex.total_circuits_executed == n


@pytest.mark.parametrize(
    "answer, error",
    [
        (lambda cs: [("X", c) for c in cs][:-1], "ValueError: Backend returned 2 results for 3 circuits"),
        (lambda cs: [("X", c) for c in cs] + [("X", None)], "ValueError: Backend returned 4 results for 3 circuits"),
        (lambda cs: None, "TypeError: Backend returned NoneType instead of a list of results"),
        (lambda cs: tuple(("X", c) for c in cs), "TypeError: Backend returned tuple instead of a list of results"),
    ],
)
def test_wrong_result_counts_fail_the_batch_and_are_retried(answer, error, caplog):
    faulty, healthy = Batch("F", answer=answer), Batch("H")
    ex = executor(faulty, healthy)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        out = run(ex.execute_distributed(list(range(6))))
    assert out == [("H", i) for i in range(6)]
    assert ex.backend_stats["F"].failures == 1 and ex.backend_stats["H"].total_circuits == 2
    assert f"Backend F failed: {error.split(': ', 1)[1]}" in caplog.messages
    assert any(m.startswith("Backend F failed after ") and m.endswith(error.split(": ", 1)[1]) for m in caplog.messages)


def test_failed_partition_log_and_statistics(caplog):
    a, b = Batch("A"), Batch("B", fail=RuntimeError("B is down"))
    ex = executor(a, b)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        out = run(ex.execute_distributed(list(range(5))))
    assert out == [("A", i) for i in range(5)]
    messages = [m for m in caplog.messages if not m.startswith("Using selector")]
    assert messages[0] == "Distributing 5 circuits across 2 backends (shots=1000)"
    assert messages[1] == "Partitioned 5 circuits: 3 to A, 2 to B"
    tail = [m.split(" in ")[0].split(" after ")[0] for m in messages[2:]]
    assert tail[:2] == ["Executing 3 circuits on A (partition 0)", "Executing 2 circuits on B (partition 1)"]
    assert tail[2:] == [
        "Backend A completed 3 circuits",
        "Backend B failed",
        "Backend B failed: B is down",
        "Retrying 2 circuits on fallback backend A",
        "Executing 2 circuits on A (partition -1)",
        "Backend A completed 2 circuits",
        "Distributed execution complete: 5 circuits, " + messages[-1].split(" circuits, ")[1],
    ]
    stats = ex.get_statistics()
    assert stats["backends"]["A"]["total_circuits"] == 2 and stats["backends"]["B"]["failures"] == 1
    assert stats["total_circuits_executed"] == 5 and stats["total_time_ms"] > 0


def test_refusals_and_exhausted_fallbacks(caplog):
    off = FanoutExecutor([BackendConfig(Batch("A"), "A", enabled=False)])
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert run(off.execute_distributed([])) == []
        assert caplog.messages == []
        with pytest.raises(RuntimeError, match="^No enabled backends available$"):
            run(off.execute_distributed([1]))
    assert caplog.messages == ["Distributing 1 circuits across 1 backends (shots=1000)"]
    assert off.get_statistics()["backends"]["A"]["total_circuits"] == 0

    alone = executor(Batch("A", fail=RuntimeError("down")))
    with pytest.raises(RuntimeError, match="^All backends failed to execute 5 circuits$"):
        run(alone.execute_distributed(list(range(5))))
    assert alone.total_circuits_executed == 0 and alone.backend_stats["A"].failures == 1

    # Neither a disabled backend nor another configuration of the failed name is a fallback.
    failing, namesake, disabled = Batch("A", fail=RuntimeError("x")), Batch("A2"), Batch("D")
    ex = FanoutExecutor(
        [BackendConfig(failing, "A"), BackendConfig(namesake, "A"), BackendConfig(disabled, "D", enabled=False)]
    )
    with pytest.raises(RuntimeError, match="All backends failed to execute 1 circuits"):
        run(ex._execute_with_fallback([1], 10, BackendConfig(None, "A")))
    assert namesake.calls == [] and disabled.calls == [] and failing.calls == []


def test_mock_backend_behind_an_adapter():
    class MockAdapter:
        """Circuit dicts {"qubits": n} as n-qubit GHZ circuits on the mock backend."""

        tag = "mock"

        def __init__(self):
            self.mock = MockQuantumBackend(max_qubits=10)

        async def execute_circuit(self, circuit, shots):
            builder = CircuitBuilder(circuit["qubits"]).h(0)
            for q in range(circuit["qubits"] - 1):
                builder = builder.cnot(q, q + 1)
            return await self.mock.execute_circuit(builder.measure_all().build(), shots)

    adapter = MockAdapter()
    run(adapter.mock.initialize())
    ex = FanoutExecutor([BackendConfig(adapter, "m1"), BackendConfig(Batch("echo"), "echo", priority=-1)])
    circuits = [{"qubits": 1 + i % 4} for i in range(9)]
    out = run(ex.execute_distributed(circuits, shots=64))
    for i, r in enumerate(out):
        if i % 2 == 0:
            assert r.total_shots == 64 and {len(k) for k in r.counts} == {circuits[i]["qubits"]}
        else:
            assert r == ("echo", circuits[i])


# ---------------------------------------------------------------------------------------------- concurrency


def test_batches_run_at_once_and_per_circuit_calls_too():
    Batch.running = Batch.peak = 0
    backends = [Batch(tag, 0.1) for tag in "ABCD"]
    out = run(executor(*backends).execute_distributed(list(range(8))))
    assert [c for _, c in out] == list(range(8))
    assert Batch.peak == 4  # all four batches were in flight together, so the call took about one latency

    each = PerCircuit("E", 0.01)
    started_before_first_end = []

    async def main():
        ex = executor(each)
        task = asyncio.ensure_future(ex.execute_distributed(list(range(5))))
        await asyncio.sleep(0.005)
        started_before_first_end.extend(each.started)
        return await task

    assert run(main()) == [("E", i) for i in range(5)]
    assert started_before_first_end == list(range(5))


@pytest.mark.parametrize("cleanup", [0.0, 0.05])
def test_one_failing_circuit_cancels_its_siblings_and_retries_the_partition(cleanup):
    flaky = PerCircuit("F", latency=0.01, failing={2}, slow=5.0, cleanup=cleanup)
    cancelled_at_call = []

    def answer(circuits):
        cancelled_at_call.append(flaky.cancelled)
        return [("H", c) for c in circuits]

    healthy = Batch("H", answer=answer)
    ex = FanoutExecutor([BackendConfig(flaky, "F", priority=1), BackendConfig(healthy, "H")])
    out = run(ex.execute_distributed(list(range(8))))
    assert out == [("H", i) for i in range(8)]
    assert flaky.started == [0, 2, 4, 6] and flaky.cancelled == 3
    assert healthy.calls[1][0] == [0, 2, 4, 6]  # the whole partition, also the circuits that were running
    assert cancelled_at_call[1] == 3  # the cancelled calls had all finished before the retry


def test_a_result_that_cannot_be_awaited_fails_the_batch_cleanly(recwarn):
    class Mixed:
        tag = "M"

        def __init__(self):
            self.started = []

        def execute_circuit(self, circuit, shots):
            if circuit == 2:
                return "not awaitable"

            async def run():
                self.started.append(circuit)
                return ("M", circuit)

            return run()

    mixed, healthy = Mixed(), Batch("H")
    ex = FanoutExecutor([BackendConfig(mixed, "M", priority=1), BackendConfig(healthy, "H")])
    assert run(ex.execute_distributed(list(range(6)))) == [("H", i) for i in range(6)]
    assert mixed.started == [] and ex.backend_stats["M"].failures == 1
    assert not [w for w in recwarn if "never" in str(w.message)]


def test_a_synchronous_batch_list_is_taken():
    class Sync:
        tag = "S"

        def execute_batch(self, circuits, shots):
            return [shots] * len(circuits)

    assert run(executor(Sync()).execute_distributed([1, 2, 3], shots=2.9)) == [2, 2, 2]


def test_non_exception_failures_propagate_unbooked():
    class Stop(BaseException):
        pass

    stopper, other = Batch("S", fail=Stop()), Batch("O")
    ex = executor(stopper, other)
    with pytest.raises(Stop):
        run(ex.execute_distributed(list(range(4))))
    assert ex.backend_stats["S"].total_circuits == 0 and ex.total_circuits_executed == 0


# ---------------------------------------------------------------------------------------------- interface


@pytest.mark.parametrize(
    "name", ["execute_distributed", "_execute_on_backend", "_backend_execute_batch", "_execute_with_fallback"]
)
def test_coroutine_methods_are_recognised(name):
    method = getattr(FanoutExecutor, name)
    assert inspect.iscoroutinefunction(method) and asyncio.iscoroutinefunction(method)


@pytest.mark.parametrize(
    "call",
    [
        lambda ex: ex.execute_distributed((1, 2)),
        lambda ex: ex.execute_distributed([1], "many"),
        lambda ex: ex._execute_on_backend(None, [1], 10, b"A", 0),
        lambda ex: ex._backend_execute_batch(None, (1,), 10),
        lambda ex: ex._execute_with_fallback([1], None, None),
    ],
)
def test_arguments_are_checked_at_the_call(call, recwarn):
    ex = executor(Batch("A"))
    with pytest.raises(TypeError):
        call(ex)
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


def test_reset_statistics():
    configs = [BackendConfig(Batch("A"), "A"), BackendConfig(Batch("B"), "B")]
    ex = FanoutExecutor(configs)
    run(ex.execute_distributed(list(range(4))))
    before = ex.backend_stats
    configs.append(BackendConfig(Batch("C"), "C"))
    ex.reset_statistics()
    fresh = FanoutExecutor(configs).get_statistics()
    assert ex.get_statistics() == fresh and list(fresh["backends"]) == ["A", "B", "C"]
    assert before["A"].total_circuits == 1  # the earlier records keep their values
    assert ex.reset_statistics() is None
