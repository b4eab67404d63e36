"""Shared helpers for the simulator backend tests: a table of core circuits over every gate type and their
reference states, offered as the `circuits` fixture."""

import types

import numpy as np
import pytest

ONE_QUBIT = ["H", "X", "Y", "Z", "S", "T", "SX", "RX", "RY", "RZ", "GPI", "GPI2"]
TWO_QUBIT = ["CNOT", "CZ", "SWAP", "MS"]
ARITY = {**{g: 1 for g in ONE_QUBIT}, **{g: 2 for g in TWO_QUBIT}, "TOFFOLI": 3}
PARAMETER = {"RX": "angle", "RY": "angle", "RZ": "angle", "MS": "angle", "GPI": "phi", "GPI2": "phi"}


def random_gates(rng, n, count):
    """(name, targets, controls, param) over every gate type the register fits, a fifth with controls."""
    names = [g for g in ARITY if ARITY[g] <= n]
    gates = []
    for _ in range(count):
        name = names[rng.integers(len(names))]
        k = ARITY[name]
        n_controls = int(rng.integers(1, min(2, n - k) + 1)) if n > k and rng.random() < 0.2 else 0
        qubits = [int(q) for q in rng.permutation(n)[: k + n_controls]]
        param = float(rng.uniform(-np.pi, np.pi)) if name in PARAMETER else 0.0
        gates.append((name, qubits[:k], qubits[k:], param))
    return gates


def table():
    """(id, n_qubits, gates): each gate type alone and under a control, idle qubits, and seeded random
    circuits up to 10 qubits."""
    cases = []
    for name, k in ARITY.items():
        targets = list(range(1, k + 1))
        cases.append((name, k + 2, [("H", [q], [], 0.0) for q in range(k + 2)] + [(name, targets, [], 0.7)]))
        cases.append(
            (
                f"C-{name}",
                k + 2,
                [("H", [q], [], 0.0) for q in range(k + 2)] + [("RY", [0], [], 1.1), (name, targets, [0], 0.7)],
            )
        )
    cases.append(("idle qubit 1 of 3", 3, [("X", [0], [], 0.0), ("X", [2], [], 0.0)]))
    cases.append(("GHZ-4", 4, [("H", [0], [], 0.0)] + [("CNOT", [q, q + 1], [], 0.0) for q in range(3)]))
    rng = np.random.default_rng(20240611)
    for n in (1, 2, 3, 5, 7, 10):
        cases.append((f"random {n} qubits", n, random_gates(rng, n, 12 * n)))
    return cases


def core(n, gates):
    from korvane.core import GateType, UnifiedCircuit

    c = UnifiedCircuit(n)
    for name, targets, controls, param in gates:
        parameters = {PARAMETER[name]: param} if name in PARAMETER else None
        c.add_gate(GateType[name], targets, parameters, controls=controls or None)
    return c


def reference_state(n, gates):
    """The state the native engine computes from the same gates, in double precision, qubit 0 the most
    significant bit."""
    from korvane._testing import native_engine

    return native_engine.simulate(n, gates)


def aligned(state, reference):
    """`state` times the global phase that best matches it to `reference`."""
    overlap = np.vdot(state, reference)
    return state * (overlap / abs(overlap))


def z0(state):
    """<Z> on qubit 0 (the top index bit) from the probabilities."""
    p = np.abs(state) ** 2
    return float(p[: len(p) // 2].sum() - p[len(p) // 2 :].sum())


def assert_counts_match(counts, probabilities, shots, sigmas=5.0):
    """Counts agree with exact probabilities within `sigmas` binomial standard deviations per outcome, and no
    impossible outcome occurs."""
    for index, p in enumerate(probabilities):
        n = len(probabilities).bit_length() - 1
        seen = counts.get(format(index, f"0{n}b") if n else "", 0)
        if p < 1e-12:
            assert seen == 0, (index, seen)
        else:
            bound = sigmas * np.sqrt(shots * p * (1 - p)) + 1
            assert abs(seen - shots * p) <= bound, (index, seen, shots * p)


@pytest.fixture(scope="session")
def circuits():
    return types.SimpleNamespace(
        table=table(),
        core=core,
        reference_state=reference_state,
        aligned=aligned,
        z0=z0,
        assert_counts_match=assert_counts_match,
        random_gates=random_gates,
    )
