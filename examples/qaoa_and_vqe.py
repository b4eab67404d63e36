"""QAOA for MaxCut on a triangle, and VQE on the H2 preset's complete qubit Hamiltonian."""

import numpy as np
from korvane.algorithms.qaoa import QAOA, create_maxcut_hamiltonian
from korvane.algorithms.vqe import VQE, create_hardware_efficient_ansatz
from korvane.chemistry.hamiltonian import create_h2_hamiltonian, jordan_wigner_transform_full


def pauli_list(operator, n_qubits: int) -> list:
    """A QubitOperator as VQE's [(coefficient, pauli_string)], character k acting on qubit k."""
    terms = []
    for key, coefficient in operator.terms.items():
        letters = ["I"] * n_qubits
        for qubit, letter in key:
            letters[qubit] = letter
        assert abs(complex(coefficient).imag) < 1e-12  # a Hermitian operator has real Pauli coefficients
        terms.append((complex(coefficient).real, "".join(letters)))
    return terms


def main() -> None:
    np.random.seed(3)
    # MaxCut: one term (0.5, "ZZ" on the edge) per edge; the cost of an assignment is |E|/2 - cut edges.
    qaoa = QAOA(create_maxcut_hamiltonian([(0, 1), (1, 2), (0, 2)]), n_layers=2)
    cut = qaoa.run(n_shots=500)  # the built-in simulator; pass backend= for another
    print(f"QAOA: best bitstring {cut.optimal_solution} (qubit 0 first), cost {cut.optimal_cost:.3f}")

    # The presets' to_qubit_operator() is the reduced mapping (no two-body terms); the complete
    # Jordan-Wigner transformation of the fermionic operator gives the molecule's qubit Hamiltonian.
    molecule = create_h2_hamiltonian()
    complete = jordan_wigner_transform_full(molecule.to_fermion_operator())
    exact = np.linalg.eigvalsh(complete.to_matrix(molecule.n_qubits))[0]
    vqe = VQE(pauli_list(complete, molecule.n_qubits), create_hardware_efficient_ansatz(2, 2), max_iterations=400)
    found = vqe.run()
    print(
        f"VQE: {found.eigenvalue:.4f} (exact ground energy {exact:.4f}, reduced mapping "
        f"{np.linalg.eigvalsh(molecule.to_qubit_operator().to_matrix(2))[0]:.4f})"
    )
    assert abs(found.eigenvalue - exact) < 1e-2


if __name__ == "__main__":
    main()
