"""One VQE energy: a 3-layer hardware-efficient ansatz and a 100-term random Pauli Hamiltonian at n = 12, 16
and 20 qubits. korvane's VQE._compute_expectation (the factory builds the circuit, _simulate_circuit runs
it, every term is evaluated) against Qiskit's Statevector with SparsePauliOp.expectation_value on the same
circuit (built beforehand, not timed) and PennyLane's lightning.qubit with qml.expval of the same
Hamiltonian. Energies must agree to 1e-10 (double precision on every side). Every peer at its defaults
(Qiskit's Statevector on one thread, lightning.qubit at its default thread count); all warmed, then taking turns
over rounds; prints minimum / median and the ratios korvane / peer.
"""

import numpy as np
from korvane.algorithms.vqe import VQE, create_hardware_efficient_ansatz
from sidebyside import compare, machine

LAYERS = 3
TERMS = 100


def hamiltonian(rng, n):
    return [(float(rng.normal()), "".join(rng.choice(list("IXYZ"), size=n))) for _ in range(TERMS)]


def main():
    from qiskit.quantum_info import SparsePauliOp, Statevector

    try:
        import pennylane as qml
    except ImportError:
        qml = None
    print(machine())
    print(
        f"{LAYERS}-layer hardware-efficient ansatz, {TERMS} random Pauli terms, ms (minimum / median of "
        "alternating rounds); ratio = korvane / peer"
    )
    for n in (12, 16, 20):
        rng = np.random.default_rng(n)
        terms = hamiltonian(rng, n)
        factory = create_hardware_efficient_ansatz(n, LAYERS)
        params = rng.uniform(0, 2 * np.pi, 2 * n * LAYERS)
        vqe = VQE(terms, factory)
        repeat = 5 if n < 20 else 3

        energy = vqe._compute_expectation(params)
        qc = factory(params).to_qiskit()
        op = SparsePauliOp([t[::-1] for _, t in terms], [c for c, _ in terms])
        sides = {
            "korvane": lambda: vqe._compute_expectation(params),
            "qiskit": lambda: float(np.real(Statevector(qc).expectation_value(op))),
        }
        assert abs(energy - sides["qiskit"]()) < 1e-10, n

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

            sides["lightning"] = lambda: float(circuit(params))
            assert abs(energy - sides["lightning"]()) < 1e-10, n
        print(f"n={n} " + compare(sides, rounds=repeat).line(), flush=True)


if __name__ == "__main__":
    main()
