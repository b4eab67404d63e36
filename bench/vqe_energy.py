"""One VQE energy: a 3-layer hardware-efficient ansatz and a 100-term random Pauli Hamiltonian at n = 12, 16
and 20 qubits. korvane's VQE._compute_expectation (the factory builds the circuit, _simulate_circuit runs
it, every term is evaluated) against Qiskit's Statevector with SparsePauliOp.expectation_value on the same
circuit (built beforehand, not timed) and PennyLane's lightning.qubit with qml.expval of the same
Hamiltonian. Energies must agree to 1e-10.
"""
import time

import numpy as np

from korvane.algorithms.vqe import VQE, create_hardware_efficient_ansatz

LAYERS = 3
TERMS = 100


def best_time(fn, repeat):
    best, out = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def hamiltonian(rng, n):
    return [(float(rng.normal()), "".join(rng.choice(list("IXYZ"), size=n))) for _ in range(TERMS)]


def main():
    from qiskit.quantum_info import SparsePauliOp, Statevector

    try:
        import pennylane as qml
    except ImportError:
        qml = None
    print(f"{LAYERS}-layer hardware-efficient ansatz, {TERMS} random Pauli terms (best of several runs)")
    for n in (12, 16, 20):
        rng = np.random.default_rng(n)
        terms = hamiltonian(rng, n)
        factory = create_hardware_efficient_ansatz(n, LAYERS)
        params = rng.uniform(0, 2 * np.pi, 2 * n * LAYERS)
        vqe = VQE(terms, factory)
        repeat = 5 if n < 20 else 3

        ours, energy = best_time(lambda: vqe._compute_expectation(params), repeat)

        qc = factory(params).to_qiskit()
        op = SparsePauliOp([t[::-1] for _, t in terms], [c for c, _ in terms])
        theirs, qiskit_energy = best_time(lambda: float(np.real(Statevector(qc).expectation_value(op))), repeat)
        assert abs(energy - qiskit_energy) < 1e-10, (n, energy, qiskit_energy)
        line = f"n={n}: korvane {ours * 1e3:.2f} ms, Qiskit {theirs * 1e3:.2f} ms ({theirs / ours:.1f}x)"

        if qml is not None:
            dev = qml.device("lightning.qubit", wires=n)
            letters = {"X": qml.PauliX, "Y": qml.PauliY, "Z": qml.PauliZ}
            obs = []
            for _, t in terms:
                factors = [letters[ch](k) for k, ch in enumerate(t) if ch != "I"]
                obs.append(qml.prod(*factors) if len(factors) > 1 else factors[0] if factors else qml.Identity(0))
            h = qml.Hamiltonian([c for c, _ in terms], obs)

            @qml.qnode(dev)
            def circuit(p):
                i = 0
                for _ in range(LAYERS):
                    for q in range(n):
                        qml.RY(p[i], wires=q)
                        qml.RZ(p[i + 1], wires=q)
                        i += 2
                    for q in range(n - 1):
                        qml.CNOT(wires=[q, q + 1])
                return qml.expval(h)

            circuit(params)  # warm the device and the tape construction
            lightning, pl_energy = best_time(lambda: float(circuit(params)), repeat)
            assert abs(energy - pl_energy) < 1e-10, (n, energy, pl_energy)
            line += f", lightning.qubit {lightning * 1e3:.2f} ms ({lightning / ours:.1f}x)"
        print(line)


if __name__ == "__main__":
    main()
