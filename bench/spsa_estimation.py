"""SPSA estimator: (1) the two executions overlap: a backend whose executions each sleep 50 ms should give about
50 ms per estimate, not 100 ms; (2) library overhead per estimate on an instant backend against the same SPSA
step written in plain Python/NumPy (same draws, same two awaited executions through asyncio.gather).

Run from a developer build: PYTHONPATH=src python bench/spsa_estimation.py [--repeats N]
"""

import argparse
import asyncio
import time

import numpy as np

from korvane.ml.spsa_estimation import SPSAEstimation

P = 20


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
    c_k, a_k = 0.1 / k ** 0.101, 0.01 / k ** 0.602
    delta = np.random.choice([-1, 1], size=len(theta))
    plus, minus = theta + c_k * delta, theta - c_k * delta
    rp, rm = await asyncio.gather(backend.execute_circuit(plus, shots=1000), backend.execute_circuit(minus, shots=1000))
    lp, lm = loss(rp), loss(rm)
    return (lp - lm) / (2 * c_k) * delta, (lp + lm) / 2, a_k


async def main(repeats):
    theta = np.linspace(-1, 1, P)
    slow = SPSAEstimation(Backend(delay=0.05))
    start = time.perf_counter()
    for _ in range(5):
        await slow.estimate_gradient(lambda p: p, loss, theta)
    print(f"two 50 ms executions: {(time.perf_counter() - start) / 5 * 1000:.1f} ms per estimate")

    backend = Backend()
    est = SPSAEstimation(backend)
    np.random.seed(0)
    start = time.perf_counter()
    for _ in range(repeats):
        await est.estimate_gradient(lambda p: p, loss, theta)
    ours = (time.perf_counter() - start) / repeats
    np.random.seed(0)
    start = time.perf_counter()
    for k in range(1, repeats + 1):
        await reference_step(backend, theta, k)
    ref = (time.perf_counter() - start) / repeats
    print(f"instant backend, P={P}: korvane {ours * 1e6:.1f} us, plain NumPy step {ref * 1e6:.1f} us per estimate")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=2000)
    asyncio.run(main(parser.parse_args().repeats))
