"""Fan-out of 2,000 circuit dicts over 4 fake async backends with 5 ms latency: korvane's FanoutExecutor against
a hand-written asyncio.gather with the same partitioning and order restore.

Two backend shapes: one `execute_batch(circuits, shots)` call per partition (one 5 ms sleep each), and one
`execute_circuit(circuit, shots)` call per circuit (2,000 concurrent 5 ms sleeps). Each form runs once to warm up,
then --repeats rounds on a fresh event loop each, the two forms taking turns. Prints minimum and median wall times,
korvane's ratios over the hand-written form (below 1 = korvane faster) and its overhead per circuit (minimum over
minimum), and checks that both give the same output in circuit order.
Goal: within 5 % of the hand-written wall time, with under 10 us of overhead per circuit.

Run from a developer build: PYTHONPATH=src python bench/fanout_executor.py [--repeats N]
"""

import argparse
import asyncio

from korvane.ml.fanout_executor import BackendConfig, FanoutExecutor
from sidebyside import compare, machine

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


def on_fresh_loop(make_coro, out, key):
    def run():
        loop = asyncio.new_event_loop()
        try:
            out[key] = loop.run_until_complete(make_coro())
        finally:
            loop.close()

    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=30)
    repeats = parser.parse_args().repeats
    circuits = [{"id": i, "qubits": 4, "circuit": [{"gate": "h", "target": 0}]} for i in range(N_CIRCUITS)]
    print(
        f"{machine()}; {N_CIRCUITS} circuits over {N_BACKENDS} backends, {LATENCY * 1e3:.0f} ms latency, "
        f"{repeats} rounds after a warm-up (min / median)"
    )
    for label, backend_class in (("execute_batch", BatchBackend), ("execute_circuit", CircuitBackend)):
        backends = [backend_class() for _ in range(N_BACKENDS)]
        executor = FanoutExecutor([BackendConfig(b, f"b{j}") for j, b in enumerate(backends)])
        out = {}
        times = compare(
            {
                "korvane": on_fresh_loop(lambda: korvane(executor, circuits, SHOTS), out, "korvane"),
                "hand-written": on_fresh_loop(lambda: hand_written(backends, circuits, SHOTS), out, "base"),
            },
            repeats,
        )
        assert out["korvane"] == out["base"] and [r["id"] for r in out["korvane"]] == list(range(N_CIRCUITS))
        overhead = (times.min(0) - times.min(1)) / N_CIRCUITS
        print(times.line(label) + f"   overhead {overhead * 1e6:.2f} us/circuit")


if __name__ == "__main__":
    main()
