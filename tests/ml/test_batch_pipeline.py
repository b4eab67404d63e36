"""CircuitBatchManager: exact-list input, order, both call shapes, the concurrency bound."""

import asyncio

import pytest
from korvane.backends.backend_protocol import ExecutionResult
from korvane.ml.batch_pipeline import CircuitBatchManager


class SlowBackend:
    def __init__(self):
        self.calls, self.in_flight, self.peak = [], 0, 0

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        self.calls.append((circuit, shots, kwargs))
        self.in_flight += 1
        self.peak = max(self.peak, self.in_flight)
        await asyncio.sleep(0.01 * (5 - circuit))  # later circuits finish first
        self.in_flight -= 1
        if circuit == 99:
            raise RuntimeError("backend failed")
        return ExecutionResult(
            counts={"0": shots}, probabilities={"0": 1.0}, total_shots=shots, metadata={"c": circuit}
        )


@pytest.mark.parametrize("limit, peak", [(None, 5), (2, 2), (1, 1)])
def test_results_in_order_with_bound(limit, peak):
    backend = SlowBackend()
    manager = CircuitBatchManager(backend, limit)
    results = asyncio.run(manager.execute_batch(circuits=[0, 1, 2, 3, 4], shots=7, wait_for_results=True))
    assert type(results) is list and [r.metadata["c"] for r in results] == [0, 1, 2, 3, 4]
    assert backend.calls[0] == (0, 7, {}) and backend.peak == peak
    positional = asyncio.run(manager.execute_batch([1, 2], shots=3))
    assert [r.total_shots for r in positional] == [3, 3]


def test_empty_batch_and_argument_checks():
    backend = SlowBackend()
    manager = CircuitBatchManager(backend)
    assert asyncio.run(manager.execute_batch([])) == [] and backend.calls == []
    with pytest.raises(TypeError, match="circuits"):
        manager.execute_batch((1, 2))
    with pytest.raises(TypeError, match="shots"):
        manager.execute_batch([1], shots="many")
    with pytest.raises(ValueError, match="max_concurrency"):
        CircuitBatchManager(backend, 0)


def test_failures_propagate_and_tasks_when_not_waiting():
    backend = SlowBackend()
    with pytest.raises(RuntimeError, match="backend failed"):
        asyncio.run(CircuitBatchManager(backend, 2).execute_batch([1, 99]))

    async def scheduled():
        tasks = await CircuitBatchManager(backend).execute_batch([3, 4], wait_for_results=False)
        return [(await t).metadata["c"] for t in tasks]

    assert asyncio.run(scheduled()) == [3, 4]
