"""Observables the mitigation tests compare with: from the circuit's unitary and from Qiskit's state vector."""

import numpy as np
from korvane.verification.equivalence import _circuit_to_matrix


def weighted_z(circuit):
    """sum over qubits q of (q + 1) <Z_q> on |0...0>, from the circuit's unitary (qubit 0 the most significant)."""
    probabilities = np.abs(_circuit_to_matrix(circuit)[:, 0]) ** 2
    n = circuit.n_qubits
    index = np.arange(2**n)
    return float(sum((q + 1) * probabilities @ (1 - 2 * ((index >> (n - 1 - q)) & 1)) for q in range(n)))


def qiskit_weighted_z(qc):
    """The same observable on a Qiskit circuit, from Qiskit's own state vector."""
    from qiskit.quantum_info import Statevector

    state = Statevector(qc)
    return float(sum((q + 1) * (p[0] - p[1]) for q in range(qc.num_qubits) for p in [state.probabilities([q])]))
