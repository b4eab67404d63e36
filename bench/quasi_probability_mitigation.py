"""Probabilistic error cancellation: korvane's ProbabilisticErrorCanceller against a plain Python/NumPy
transcription of what Mitiq's execute_with_pec does.

One seeded random circuit of 4 qubits and 40 gates (H, RX, RY, RZ, CNOT, CZ); the executor is the density-matrix
hook korvane._testing.native_engine.noisy_density with depolarizing noise of rate 0.01 after every gate (the
one-qubit channel on one-qubit gates, the two-qubit channel on two-qubit ones: exactly the noise the
decomposition inverts), returning <Z> of qubit 0. Both sides draw 2,000 samples. The reference builds each gate's
representation (the ideal gate and the Pauli-corrected ones, with the quasi-probabilities of the inverse
channel), then for every sample and every gate draws one operation with rng.choice(len(ops), p=p), as Mitiq's
OperationRepresentation.sample does, appends its gates one by one to a new circuit, runs the executor and
averages norm * sign * value. Mitiq itself pins numpy < 2.3 and cirq-core < 1.7 and cannot be installed beside
the project's pins.

Printed per side: the whole call, the time inside the executor, the time outside it (the overhead), the
executor calls and the error against the noiseless value; then the ratios of the overheads (korvane over the
reference; below 1: korvane is faster). Both run once to warm up, then take turns over rounds; prints minima and
medians.
"""

import itertools
import math
import statistics
import time

import korvane._testing.native_engine as ne
import numpy as np
from noise_limit_extrapolation import random_circuit  # the ZNE benchmark's circuit: bench/ is the script's path
from sidebyside import compare, machine, ratios

from korvane.core import GateType, UnifiedCircuit
from korvane.mitigation import ProbabilisticErrorCanceller

ROUNDS = 8
SAMPLES = 2000
RATE = 0.01
PAULI = {
    "I": np.eye(2),
    "X": np.array([[0, 1], [1, 0]], complex),
    "Y": np.array([[0, -1j], [1j, 0]]),
    "Z": np.diag([1.0 + 0j, -1.0]),
}
PAULI_GATE = {"X": GateType.X, "Y": GateType.Y, "Z": GateType.Z}
TWO_QUBIT = (GateType.CNOT, GateType.CZ)  # the two-qubit gates random_circuit makes


class Depolarizing:
    def __init__(self, rate):
        self.one = [math.sqrt(1 - rate) * PAULI["I"]] + [math.sqrt(rate / 3) * PAULI[a] for a in "XYZ"]
        self.two = [math.sqrt(1 - rate) * np.eye(4)] + [
            math.sqrt(rate / 15) * np.kron(PAULI[a], PAULI[b])
            for a, b in itertools.product("IXYZ", repeat=2)
            if a + b != "II"
        ]
        if rate == 0:
            self.one, self.two = [], []

    def get_kraus_operators(self, gate_type):
        return self.two if gate_type in TWO_QUBIT else self.one


class TimedExecutor:
    def __init__(self, model, n):
        self.model = model
        self.z0 = np.array([1.0 if not (i >> (n - 1)) & 1 else -1.0 for i in range(2**n)])
        self.seconds = 0.0
        self.calls = 0

    def __call__(self, circuit):
        t = time.perf_counter()
        value = float(np.real(np.diag(ne.noisy_density(circuit, self.model)) @ self.z0))
        self.seconds += time.perf_counter() - t
        self.calls += 1
        return value


def representation(gate, rate):
    """(operations, distribution, signs, norm): each operation a list of (gate type, targets, parameters)."""
    k = len(gate.targets)
    d = 4**k
    ideal = (gate.gate_type, list(gate.targets), dict(gate.parameters))
    ops, coeffs = [[ideal]], [(d - 1 - rate) / (d - 1 - d * rate)]
    for letters in itertools.product("IXYZ", repeat=k):
        if set(letters) == {"I"}:
            continue
        ops.append([(PAULI_GATE[a], [gate.targets[q]], {}) for q, a in enumerate(letters) if a != "I"] + [ideal])
        coeffs.append(-rate / (d - 1 - d * rate))
    coeffs = np.array(coeffs)
    norm = float(np.sum(np.abs(coeffs)))
    return ops, np.abs(coeffs) / norm, np.sign(coeffs), norm


def reference_pec(circuit, executor, rate, samples, seed):
    rng = np.random.RandomState(seed)
    reps = [representation(g, rate) for g in circuit.gates]
    estimates = []
    for _ in range(samples):
        sample = UnifiedCircuit(n_qubits=circuit.n_qubits)
        sign, norm = 1.0, 1.0
        for ops, dist, signs, gate_norm in reps:
            idx = rng.choice(len(ops), p=dist)
            for gate_type, targets, parameters in ops[idx]:
                sample.add_gate(gate_type, targets=list(targets), parameters=dict(parameters))
            sign *= signs[idx]
            norm *= gate_norm
        estimates.append(norm * sign * executor(sample))
    return float(np.average(estimates))


def main():
    n = 4
    circuit = random_circuit(n, 40, seed=4)
    ideal = TimedExecutor(Depolarizing(0.0), n)(circuit)
    raw = TimedExecutor(Depolarizing(RATE), n)(circuit)
    noise = {"type": "depolarizing", "single_qubit_error_rate": RATE, "two_qubit_error_rate": RATE}
    runs = {"korvane": [], "reference": []}  # (overhead, total, calls, error) per run, the warm-up first

    def side(name, mitigate):
        def run():
            executor = TimedExecutor(Depolarizing(RATE), n)
            seed = len(runs[name])
            t = time.perf_counter()
            value = mitigate(executor, seed)
            total = time.perf_counter() - t
            runs[name].append((total - executor.seconds, total, executor.calls, abs(value - ideal)))

        return run

    def korvane(executor, seed):
        canceller = ProbabilisticErrorCanceller(noise, max_overhead=100.0, n_samples=SAMPLES, seed=seed)
        return canceller.mitigate_circuit(circuit, executor).mitigated_value

    compare(
        {
            "korvane": side("korvane", korvane),
            "reference": side("reference", lambda ex, seed: reference_pec(circuit, ex, RATE, SAMPLES, seed=seed)),
        },
        ROUNDS,
    )
    print(f"{machine()}; {ROUNDS} rounds after a warm-up")
    print(f"noiseless <Z0> {ideal:.6f}, unmitigated error {abs(raw - ideal):.2e}, {SAMPLES} samples")
    print(
        f"{'side':<10} {'total ms':>9} {'executor ms':>12} {'overhead ms min / median':>25} {'calls':>6} {'error':>10}"
    )
    for name, rows in runs.items():
        overhead, total, calls, error = min(rows[1:])
        median = statistics.median(r[0] for r in rows[1:])
        print(
            f"{name:<10} {total * 1e3:>9.2f} {(total - overhead) * 1e3:>12.2f} {overhead * 1e3:>12.3f} / "
            f"{median * 1e3:>10.3f} {calls:>6} {error:>10.2e}"
        )
    lo, mid = ratios([r[0] for r in runs["korvane"][1:]], [r[0] for r in runs["reference"][1:]])
    print(f"overhead ratio korvane/reference: min {lo:.3f} median {mid:.3f}")


if __name__ == "__main__":
    main()
