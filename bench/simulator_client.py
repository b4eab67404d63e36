"""SimulatorClient: the cost of reading every single-qubit X, Y and Z expectation over the cost of the state.

One 20-qubit feature-extractor record (amplitude encoding of a random row, three layers of RY and RZ on every
qubit with a ring of CNOTs) is submitted to korvane.runtime.service_client.SimulatorClient with measurement
bases ["X", "Y", "Z"] and with none (the state alone), the two taking turns over rounds after a warm-up.
Prints the minimum times and the ratio three bases / state (minimum over minimum and median over median).
Goal: at most 1.5.

Run from a developer build: PYTHONPATH=src python bench/simulator_client.py
"""

import asyncio
import dataclasses
import os
import sys

import numpy as np
from sidebyside import compare, machine, ratios

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

from korvane.runtime.service_client import SimulatorClient  # noqa: E402

from builders.feature_records import bind, variational  # noqa: E402

N_QUBITS, DEPTH, ROUNDS = 20, 3, 7


def runner(client, rec):
    async def go():
        return await client.get_results(await client.submit_batch([rec]))

    return lambda: asyncio.run(go())


def main():
    rng = np.random.default_rng(0)
    rec = bind(variational(N_QUBITS, DEPTH, rng, entanglement="circular"), rng.normal(size=2**N_QUBITS))
    client = SimulatorClient()
    print(f"{machine()}; {ROUNDS} rounds after a warm-up, sides taking turns")
    times = compare(
        {
            "bases": runner(client, dataclasses.replace(rec, measurement_bases=["X", "Y", "Z"])),
            "state": runner(client, dataclasses.replace(rec, measurement_bases=[])),
        },
        ROUNDS,
    )
    low, mid = ratios(times["bases"], times["state"])
    print(
        f"{N_QUBITS} qubits: X, Y, Z {min(times['bases']) * 1e3:.1f} ms, state {min(times['state']) * 1e3:.1f} ms; "
        f"ratio {low:.2f} (minimum), {mid:.2f} (median); goal at most 1.5"
    )


if __name__ == "__main__":
    main()
