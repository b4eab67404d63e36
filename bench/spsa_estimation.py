"""SPSA estimator: (1) the two executions overlap: a backend whose executions each sleep 50 ms should give about
50 ms per estimate, not 100 ms; (2) library overhead per estimate on an instant backend against the same SPSA
step written in plain Python/NumPy (same draws, same two awaited executions through asyncio.gather). In (2) both
run once to warm up, then take turns over rounds of N estimates each on a fresh event loop; prints minimum and
median times per estimate and the ratios korvane / NumPy (below 1 = korvane faster).

Run from a developer build: PYTHONPATH=src python bench/spsa_estimation.py [--repeats N]
"""

import argparse
import asyncio
import time

import numpy as np
from korvane.ml.spsa_estimation import SPSAEstimation
from sidebyside import compare, machine

P, ROUNDS = 20, 5


class Backend:
    def __init__(self, delay=0.0):
        self.delay = delay

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        if self.delay:
            await asyncio.sleep(self.delay)
        return circuit


def loss(v):
    return float(v @ v)


async def reference_step(backend, theta, k):
    c_k, a_k = 0.1 / k**0.101, 0.01 / k**0.602
    delta = np.random.choice([-1, 1], size=len(theta))
    plus, minus = theta + c_k * delta, theta - c_k * delta
    rp, rm = await asyncio.gather(backend.execute_circuit(plus, shots=1000), backend.execute_circuit(minus, shots=1000))
    lp, lm = loss(rp), loss(rm)
    return (lp - lm) / (2 * c_k) * delta, (lp + lm) / 2, a_k


async def overlapped(theta):
    slow = SPSAEstimation(Backend(delay=0.05))
    start = time.perf_counter()
    for _ in range(5):
        await slow.estimate_gradient(lambda p: p, loss, theta)
    print(f"two 50 ms executions: {(time.perf_counter() - start) / 5 * 1000:.1f} ms per estimate")


def main(repeats):
    theta = np.linspace(-1, 1, P)
    print(machine())
    asyncio.run(overlapped(theta))

    backend = Backend()
    est = SPSAEstimation(backend)

    async def ours():
        for _ in range(repeats):
            await est.estimate_gradient(lambda p: p, loss, theta)

    async def reference():
        for k in range(1, repeats + 1):
            await reference_step(backend, theta, k)

    times = compare(
        {"korvane": lambda: asyncio.run(ours()), "numpy": lambda: asyncio.run(reference())},
        ROUNDS,
        before=lambda: np.random.seed(0),
    )
    print(
        times.line(
            f"instant backend, P={P}, {repeats} estimates per run, {ROUNDS} rounds, per estimate",
            unit=1e6 / repeats,
            suffix="us",
        )
    )


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=2000)
    main(parser.parse_args().repeats)
