"""SimulatorClient: the cost of reading every single-qubit X, Y and Z expectation over the cost of the state.

One 20-qubit feature-extractor record (amplitude encoding, three layers of RY and RZ on every qubit with a
ring of CNOTs) is submitted to korvane.runtime.service_client.SimulatorClient with measurement bases
["X", "Y", "Z"] and with none (the state alone), the two taking turns over rounds after a warm-up. Prints the
minimum times and the ratio three bases / state (minimum over minimum and median over median).
Goal: at most 1.5.

Run from a developer build: PYTHONPATH=src python bench/simulator_client.py
"""

import asyncio
import dataclasses

import numpy as np
from side_by_side import instruction_set, ratios, take_turns

from korvane.runtime.service_client import SimulatorClient

N_QUBITS, DEPTH, ROUNDS = 20, 3, 7


@dataclasses.dataclass
class QuantumCircuit:
    n_qubits: int
    gates: list
    parameters: dict
    measurement_bases: list


def record(bases, seed=0):
    rng = np.random.default_rng(seed)
    gates = [{"type": "encoding", "method": "amplitude", "qubits": list(range(N_QUBITS))}]
    params = {"data": rng.normal(size=2**N_QUBITS)}
    for layer in range(DEPTH):
        for q in range(N_QUBITS):
            for kind in ("Y", "Z"):
                name = f"theta_{layer}_{q}_{kind}"
                params[name] = float(rng.normal())
                gates.append({"type": "R" + kind, "qubit": q, "param": name})
        gates += [{"type": "CNOT", "control": q, "target": (q + 1) % N_QUBITS} for q in range(N_QUBITS)]
    return QuantumCircuit(N_QUBITS, gates, params, list(bases))


def runner(client, rec):
    async def go():
        return await client.get_results(await client.submit_batch([rec]))

    return lambda: asyncio.run(go())


def main():
    client = SimulatorClient()
    print(f"instruction set: {instruction_set()}; {ROUNDS} rounds after a warm-up, sides taking turns")
    times = take_turns({"bases": runner(client, record(["X", "Y", "Z"])), "state": runner(client, record([]))},
                       ROUNDS)
    low, mid = ratios(times["bases"], times["state"])
    print(f"{N_QUBITS} qubits: X, Y, Z {min(times['bases']) * 1e3:.1f} ms, state {min(times['state']) * 1e3:.1f} ms; "
          f"ratio {low:.2f} (minimum), {mid:.2f} (median); goal at most 1.5")


if __name__ == "__main__":
    main()
