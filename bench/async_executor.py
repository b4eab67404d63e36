"""AsyncQuantumExecutor against the same records sent straight to one SimulatorClient.

10,000 distinct 4-qubit feature-extractor records (depth 3, full entanglement, random input rows) go
  1. through AsyncQuantumExecutor(backend="simulator", batch_size=1000, cache_size=20000),
  2. straight to one SimulatorClient in batches of 1,000 with asyncio.gather,
  3. through the same executor again, every one a cache hit,
and the cache keys alone are timed as hashlib over str(record). The executor's own overhead per circuit is
its time minus the direct time, its worker's 10 ms turns and the keys' time.
One untimed round warms every path, then the rounds time each of them in turn, the order rotating.
Goals: own overhead under 20 us per circuit; the cached pass within 1.25x of the keys' time.

Run from a developer build: PYTHONPATH=src python bench/async_executor.py
"""

import asyncio
import dataclasses
import hashlib
import statistics
import time

import numpy as np
from korvane.runtime.service_client import SimulatorClient
from sidebyside import machine

from korvane.runtime import AsyncQuantumExecutor

N, BATCH, REPEATS = 10_000, 1000, 5


@dataclasses.dataclass
class QuantumCircuit:
    n_qubits: int
    gates: list
    parameters: dict
    measurement_bases: list


def records(n_qubits=4, depth=3, count=N, seed=0):
    rng = np.random.default_rng(seed)
    gates = [{"type": "encoding", "method": "amplitude", "qubits": list(range(n_qubits))}]
    params = {}
    for layer in range(depth):
        for q in range(n_qubits):
            for kind in ("y", "z"):
                name = f"theta_{layer}_{q}_{kind}"
                params[name] = float(rng.normal() * 0.1)
                gates.append({"type": "R" + kind.upper(), "qubit": q, "param": name})
        gates += [{"type": "CNOT", "control": i, "target": j} for i in range(n_qubits) for j in range(i + 1, n_qubits)]
    rows = rng.normal(size=(count, 2**n_qubits))
    rows /= np.linalg.norm(rows, axis=1, keepdims=True) + 1e-8
    return [QuantumCircuit(n_qubits, list(gates), {**params, "data": row}, ["Z", "X", "Y"]) for row in rows]


class TurnCounter:
    """Wraps asyncio.sleep (which the executor reads at each use) and counts the worker's turns."""

    def __init__(self):
        self.calls = 0
        self.real = asyncio.sleep

    async def __call__(self, seconds, *args):
        self.calls += 1
        return await self.real(seconds, *args)


async def executor_passes(recs):
    turns = TurnCounter()
    asyncio.sleep = turns
    try:
        ex = AsyncQuantumExecutor(backend="simulator", batch_size=BATCH, cache_size=20000)
        start = time.perf_counter()
        first = await ex.submit_batch(recs)
        t_miss = time.perf_counter() - start
        n_turns = turns.calls
        start = time.perf_counter()
        again = await ex.submit_batch(recs)
        t_hit = time.perf_counter() - start
        await ex.shutdown()
    finally:
        asyncio.sleep = turns.real
    stats = ex.get_stats()
    assert stats["total_completed"] == len(recs) and stats["cache_hits"] == len(recs)
    assert all(a is b for a, b in zip(first, again))
    return t_miss, t_hit, n_turns, first


async def direct_pass(recs):
    client = SimulatorClient()
    start = time.perf_counter()
    jobs = await asyncio.gather(*(client.submit_batch(recs[i : i + BATCH]) for i in range(0, len(recs), BATCH)))
    results = []
    for job in jobs:
        assert await client.get_status(job) == "completed"
        results += await client.get_results(job)
    return time.perf_counter() - start, results


def keys_pass(recs):
    start = time.perf_counter()
    keys = [hashlib.sha256(str(r).encode("utf-8")).hexdigest()[:16] for r in recs]
    return time.perf_counter() - start, keys


class KnownText(QuantumCircuit):
    """The same record with its text computed once: shows the executor's overhead without str()'s noise."""

    def __str__(self):
        return self.text


def with_known_text(recs):
    out = []
    for r in recs:
        k = KnownText(r.n_qubits, r.gates, r.parameters, r.measurement_bases)
        k.text = str(r)
        out.append(k)
    return out


def measure(recs):
    best, overheads, ratios = {}, [], []
    for r in range(REPEATS + 1):
        # The keys are timed just before and just after the executor, and averaged; the direct pass goes first
        # in every other round.
        if r % 2:
            t_direct, direct = asyncio.run(direct_pass(recs))
        t_before, keys = keys_pass(recs)
        t_miss, t_hit, n_turns, via_executor = asyncio.run(executor_passes(recs))
        t_after, _ = keys_pass(recs)
        t_keys = (t_before + t_after) / 2
        if r % 2 == 0:
            t_direct, direct = asyncio.run(direct_pass(recs))
        if r == 0:
            continue  # warm-up
        assert len(set(keys)) == len(recs)
        for a, b in zip(via_executor, direct):
            for basis in a["expectations"]:
                np.testing.assert_allclose(a["expectations"][basis], b["expectations"][basis], atol=1e-12)
        for name, value in [("miss", t_miss), ("hit", t_hit), ("direct", t_direct), ("keys", t_keys)]:
            best[name] = min(best.get(name, value), value)
        best["turns"] = n_turns
        # Per round, so that the keys' time is taken beside the executor's own: str() alone varies by more
        # than the overhead between rounds on a shared machine.
        overheads.append((t_miss - t_direct - n_turns * 0.01 - t_keys) / N)
        ratios.append(t_hit / t_keys)
    best["overhead"], best["ratio"] = statistics.median(overheads), statistics.median(ratios)
    return best


def report(title, best, goals=True):
    rate = lambda t: f"{N / t:12,.0f} circuits/s"  # noqa: E731
    print(title)
    print(
        f"  executor, all misses   {best['miss'] * 1e3:9.1f} ms {rate(best['miss'])}"
        f"   ({best['turns']} worker turns of 10 ms)"
    )
    print(f"  direct SimulatorClient {best['direct'] * 1e3:9.1f} ms {rate(best['direct'])}")
    print(f"  executor, all hits     {best['hit'] * 1e3:9.1f} ms {rate(best['hit'])}")
    print(f"  keys alone (hashlib)   {best['keys'] * 1e3:9.1f} ms {rate(best['keys'])}")
    print(
        f"  executor's own overhead: {best['overhead'] * 1e6:.2f} us per circuit, median of the rounds"
        + (" (goal < 20)" if goals else "")
    )
    print(
        f"  cached pass / keys alone: {best['ratio']:.2f}x, median of the rounds" + (" (goal <= 1.25)" if goals else "")
    )


def main():
    recs = records()
    print(
        f"{machine()}; {N} distinct 4-qubit records, batches of {BATCH}; times are the best of {REPEATS} rounds "
        "after a warm-up"
    )
    report("records as the feature extractor makes them:", measure(recs))
    report(
        "the same records with their text computed once (str() out of the picture):",
        measure(with_known_text(recs)),
        goals=False,
    )


if __name__ == "__main__":
    main()
