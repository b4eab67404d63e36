"""Circuit records in the form the quantum feature extractor hands to the runtime's clients.

`QuantumCircuit` is a dataclass with `n_qubits`, `gates` (gate dictionaries), `parameters` (named angles and,
once bound, the input amplitudes under "data") and `measurement_bases`. The gates are an "encoding" marker
first, then "RY"/"RZ" rotations naming their angle under "param" and "CNOT" gates.
"""

import dataclasses

import numpy as np


@dataclasses.dataclass
class QuantumCircuit:
    n_qubits: int
    gates: list
    parameters: dict
    measurement_bases: list


def encoding(n):
    return {"type": "encoding", "method": "amplitude", "qubits": list(range(n))}


def ry(q, name):
    return {"type": "RY", "qubit": q, "param": name}


def rz(q, name):
    return {"type": "RZ", "qubit": q, "param": name}


def cnot(c, t):
    return {"type": "CNOT", "control": c, "target": t}


def variational(n, depth, rng, entanglement="full", bases=("Z", "X", "Y")):
    """The extractor's layered circuit with random angles: RY, RZ on every qubit, then CNOTs, per layer."""
    gates, params = [encoding(n)], {}
    for layer in range(depth):
        for q in range(n):
            for kind, make in (("y", ry), ("z", rz)):
                name = f"theta_{layer}_{q}_{kind}"
                params[name] = float(rng.normal() * 0.8)
                gates.append(make(q, name))
        if entanglement == "full":
            gates += [cnot(i, j) for i in range(n) for j in range(i + 1, n)]
        elif entanglement == "circular" and n > 1:
            gates += [cnot(i, (i + 1) % n) for i in range(n)]
    return QuantumCircuit(n, gates, params, list(bases))


def bind(record, data):
    """A new record holding `data` under "data", as the extractor binds one input row."""
    return QuantumCircuit(
        record.n_qubits, list(record.gates), {**record.parameters, "data": data}, record.measurement_bases
    )


def random_gates(n, count, rng):
    """`count` random RY/RZ/CNOT gates on n qubits with their angles, as (gates, parameters)."""
    gates, params = [], {}
    for i in range(count):
        kind = rng.choice(["RY", "RZ", "CNOT"] if n > 1 else ["RY", "RZ"])
        if kind == "CNOT":
            c, t = (int(q) for q in rng.choice(n, size=2, replace=False))
            gates.append(cnot(c, t))
        else:
            name = f"a{i}"
            params[name] = float(rng.uniform(-np.pi, np.pi))
            gates.append({"type": kind, "qubit": int(rng.integers(n)), "param": name})
    return gates, params
