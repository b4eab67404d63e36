"""Zero-noise extrapolation: korvane's ZeroNoiseExtrapolator against a NumPy transcription of what Mitiq's
execute_with_zne does with unit folding and Richardson (Lagrange) extrapolation.

One seeded random circuit of 4 qubits and 40 gates (H, RX, RY, RZ, CNOT, CZ); the executor is the density-matrix
hook korvane._testing.native_engine.noisy_density with depolarizing noise of rate 0.01 on each qubit of every
gate, returning <Z> of qubit 0. Both sides use factors [1, 3, 5] and the same executor. The reference folds
every gate G into G (G^-1 G)^n with new inverse gates (as Mitiq builds new operations), runs the executor on
each folded circuit and extrapolates by the Lagrange polynomial through the points at zero; like Mitiq's folding
functions it starts each scale factor from a deep copy of the input circuit. Mitiq itself pins
numpy < 2.3 and cirq-core < 1.7 and cannot be installed beside the project's pins.

Printed per side: the whole call, the time inside the executor, the time outside it (the overhead), and the
error against the noiseless value; then the ratio of the overheads (korvane over the reference; below 1:
korvane is faster). Both run once to warm up, then take turns over rounds; prints minima and medians.
"""

import copy
import math
import statistics
import time

import korvane._testing.native_engine as ne
import numpy as np
from sidebyside import compare, machine, ratios

from korvane.core import Gate, GateType, UnifiedCircuit
from korvane.mitigation import create_zne_mitigator

ROUNDS = 20
FACTORS = [1, 3, 5]
PAULI = [np.eye(2), np.array([[0, 1], [1, 0]]), np.array([[0, -1j], [1j, 0]]), np.diag([1.0, -1.0])]


class Depolarizing:
    def __init__(self, rate):
        self.ops = [math.sqrt(1 - rate) * PAULI[0]] + [math.sqrt(rate / 3) * p for p in PAULI[1:]] if rate else []

    def get_kraus_operators(self, gate_type):
        return self.ops


def random_circuit(n, count, seed):
    rng = np.random.default_rng(seed)
    c = UnifiedCircuit(n_qubits=n)
    for _ in range(count):
        kind = rng.integers(6)
        if kind < 2:
            a, b = (int(q) for q in rng.choice(n, 2, replace=False))
            c.add_gate([GateType.CNOT, GateType.CZ][kind], targets=[a, b])
        elif kind == 2:
            c.add_gate(GateType.H, targets=[int(rng.integers(n))])
        else:
            c.add_gate(
                [GateType.RX, GateType.RY, GateType.RZ][kind - 3],
                targets=[int(rng.integers(n))],
                parameters={"angle": float(rng.uniform(-np.pi, np.pi))},
            )
    return c


class TimedExecutor:
    def __init__(self, model, n):
        self.model = model
        self.z0 = np.diag([1.0 if not (i >> (n - 1)) & 1 else -1.0 for i in range(2**n)])
        self.seconds = 0.0

    def __call__(self, circuit):
        t = time.perf_counter()
        value = float(np.real(np.sum(np.diag(ne.noisy_density(circuit, self.model)) * np.diag(self.z0))))
        self.seconds += time.perf_counter() - t
        return value


SELF_INVERSE = {GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.CNOT, GateType.CZ, GateType.SWAP}


def reference_zne(circuit, executor, factors):
    """Mitiq's steps on a core circuit: per scale factor a deep copy of the input, every gate followed by n
    pairs of a new inverse and a copy of the gate, the executor on the result, then Richardson's (Lagrange's)
    value at zero."""
    values = []
    for factor in factors:
        folds = (factor - 1) // 2
        base = copy.deepcopy(circuit)
        folded = UnifiedCircuit(n_qubits=base.n_qubits)
        for g in base.gates:
            folded.gates.append(g)
            for _ in range(folds):
                if g.gate_type in SELF_INVERSE:
                    inverse = Gate(gate_type=g.gate_type, targets=list(g.targets), controls=g.controls)
                else:
                    inverse = Gate(
                        gate_type=g.gate_type,
                        targets=list(g.targets),
                        controls=g.controls,
                        parameters={"angle": -g.parameters["angle"]},
                    )
                folded.gates.append(inverse)
                folded.gates.append(copy.copy(g))
        values.append(executor(folded))
    x = np.array(factors, float)
    weights = [np.prod([x[j] / (x[j] - x[i]) for j in range(len(x)) if j != i]) for i in range(len(x))]
    return float(np.dot(weights, values))


def main():
    n = 4
    circuit = random_circuit(n, 40, seed=4)
    ideal = TimedExecutor(Depolarizing(0.0), n)(circuit)
    mitigator = create_zne_mitigator(FACTORS, "richardson")
    runs = {"korvane": [], "reference": []}  # (overhead, total, error) per run, the warm-up first

    def side(name, mitigate):
        def run():
            executor = TimedExecutor(Depolarizing(0.01), n)
            t = time.perf_counter()
            value = mitigate(executor)
            total = time.perf_counter() - t
            runs[name].append((total - executor.seconds, total, abs(value - ideal)))

        return run

    compare(
        {
            "korvane": side("korvane", lambda ex: mitigator.mitigate(circuit, ex).mitigated_value),
            "reference": side("reference", lambda ex: reference_zne(circuit, ex, FACTORS)),
        },
        ROUNDS,
    )
    raw = TimedExecutor(Depolarizing(0.01), n)(circuit)
    print(f"{machine()}; {ROUNDS} rounds after a warm-up")
    print(f"noiseless <Z0> {ideal:.6f}, unmitigated error {abs(raw - ideal):.2e}")
    print(f"{'side':<10} {'total ms':>9} {'executor ms':>12} {'overhead ms min / median':>25} {'error':>10}")
    for name, rows in runs.items():
        overhead, total, error = min(rows[1:])
        median = statistics.median(r[0] for r in rows[1:])
        print(
            f"{name:<10} {total * 1e3:>9.3f} {(total - overhead) * 1e3:>12.3f} {overhead * 1e3:>12.4f} / "
            f"{median * 1e3:>10.4f} {error:>10.2e}"
        )
    lo, mid = ratios([r[0] for r in runs["korvane"][1:]], [r[0] for r in runs["reference"][1:]])
    print(f"overhead ratio korvane/reference: min {lo:.3f} median {mid:.3f}")
    assert min(runs["korvane"][1:])[2] <= min(runs["reference"][1:])[2] + 1e-12


if __name__ == "__main__":
    main()
