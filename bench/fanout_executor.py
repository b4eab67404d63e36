"""Fan-out of 2,000 circuit dicts over 4 fake async backends with 5 ms latency: korvane's FanoutExecutor against
a hand-written asyncio.gather with the same partitioning and order restore.

Two backend shapes: one `execute_batch(circuits, shots)` call per partition (one 5 ms sleep each), and one
`execute_circuit(circuit, shots)` call per circuit (2,000 concurrent 5 ms sleeps). Each variant runs
--repeats times on a fresh event loop, the two forms taking turns; the best wall time counts. Prints wall times, korvane's overhead per
circuit over the hand-written form and the ratio, and checks that both give the same output in circuit order.
Goal: within 5 % of the hand-written wall time, with under 10 us of overhead per circuit.

Run from a developer build: PYTHONPATH=src python bench/fanout_executor.py [--repeats N]
"""

import argparse
import asyncio
import time

from korvane.ml.fanout_executor import BackendConfig, FanoutExecutor

N_CIRCUITS, N_BACKENDS, LATENCY, SHOTS = 2000, 4, 0.005, 100


class BatchBackend:
    async def execute_batch(self, circuits, shots):
        await asyncio.sleep(LATENCY)
        return [{"id": c["id"], "shots": shots} for c in circuits]


class CircuitBackend:
    async def execute_circuit(self, circuit, shots):
        await asyncio.sleep(LATENCY)
        return {"id": circuit["id"], "shots": shots}


async def hand_written(backends, circuits, shots):
    """Deal circuits in turn, one gather over the backends, put every result back at its circuit's position."""
    k, n = len(backends), len(circuits)
    parts = [circuits[j::k] for j in range(k)]

    async def one(backend, part):
        if hasattr(backend, "execute_batch"):
            return await backend.execute_batch(part, shots)
        return await asyncio.gather(*[backend.execute_circuit(c, shots) for c in part])

    batches = await asyncio.gather(*[one(b, p) for b, p in zip(backends, parts) if p])
    out = [None] * n
    for j, results in enumerate(batches):
        out[j::k] = results
    return out


async def korvane(executor, circuits, shots):
    return await executor.execute_distributed(circuits, shots)


def timed(make_coro):
    loop = asyncio.new_event_loop()
    try:
        start = time.perf_counter()
        result = loop.run_until_complete(make_coro())
        return time.perf_counter() - start, result
    finally:
        loop.close()


def best_of(repeats, *makers):
    """Best wall time of each maker, the runs interleaved so that load changes hit all of them alike."""
    best, results = [float("inf")] * len(makers), [None] * len(makers)
    for _ in range(repeats):
        for i, make in enumerate(makers):
            t, results[i] = timed(make)
            best[i] = min(best[i], t)
    return best, results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=30)
    repeats = parser.parse_args().repeats
    circuits = [{"id": i, "qubits": 4, "circuit": [{"gate": "h", "target": 0}]} for i in range(N_CIRCUITS)]
    print(f"{N_CIRCUITS} circuits over {N_BACKENDS} backends, {LATENCY * 1e3:.0f} ms latency, best of {repeats}")
    print(f"{'shape':<16}{'hand-written':>14}{'korvane':>12}{'ratio':>8}{'overhead/circuit':>19}")
    for label, backend_class in (("execute_batch", BatchBackend), ("execute_circuit", CircuitBackend)):
        backends = [backend_class() for _ in range(N_BACKENDS)]
        executor = FanoutExecutor([BackendConfig(b, f"b{j}") for j, b in enumerate(backends)])
        (base_time, ours_time), (base_out, ours_out) = best_of(
            repeats, lambda: hand_written(backends, circuits, SHOTS), lambda: korvane(executor, circuits, SHOTS))
        assert ours_out == base_out and [r["id"] for r in ours_out] == list(range(N_CIRCUITS))
        overhead = (ours_time - base_time) / N_CIRCUITS
        print(f"{label:<16}{base_time * 1e3:>12.2f}ms{ours_time * 1e3:>10.2f}ms{ours_time / base_time:>8.3f}"
              f"{overhead * 1e6:>16.2f} us")


if __name__ == "__main__":
    main()
