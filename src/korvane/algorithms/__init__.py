"""Variational algorithms: QAOA and VQE over Pauli-sum Hamiltonians."""
