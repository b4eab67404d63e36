"""Fock-space matrices of fermionic operators from explicit Jordan-Wigner ladder matrices: mode j is the
Kronecker factor j from the left (as QubitOperator.to_matrix orders qubits), occupied as |1>."""

import numpy as np


def kron_all(factors):
    m = np.eye(1)
    for f in factors:
        m = np.kron(m, f)
    return m


def ladder_matrices(modes):
    """Annihilators a_j = Z...Z (|0><1|)_j I...I on `modes` qubits."""
    z, lower = np.diag([1.0, -1.0]), np.array([[0, 1], [0, 0]])
    return [kron_all([z] * j + [lower] + [np.eye(2)] * (modes - j - 1)) for j in range(modes)]


def fock_matrix(op, modes):
    """The matrix of a FermionOperator: each term's factors multiplied in written order."""
    a = ladder_matrices(modes)
    m = np.zeros((2**modes, 2**modes), dtype=complex)
    for key, c in op.terms.items():
        t = np.eye(2**modes)
        for mode, action in key:
            t = t @ (a[mode].conj().T if action else a[mode])
        m += c * t
    return m
