"""Algorithm templates, state tomography, entanglement measures and circuit drawing."""

import numpy as np
from bell_state import bell
from korvane.backends.qsim_simulator import QsimBackend
from korvane.entanglement.measures import concurrence, entropy_of_entanglement, negativity
from korvane.templates.grover import grover_search
from korvane.templates.qft import qft
from korvane.tomography.density_tomography import StateTomoGraphy, generate_measurement_bases
from korvane.visualization.circuit_drawing import visualize_circuit

from korvane.core import GateType, UnifiedCircuit

qsim = QsimBackend()


def probabilities_in_basis(circuit: UnifiedCircuit, word: str, shots: int = 4000) -> np.ndarray:
    """Outcome probabilities after rotating each qubit into its basis letter (H for X, RX(pi/2) for Y),
    indexed with qubit 0 as the most significant bit, as the tomography reads them."""
    c = circuit.copy()
    for qubit, letter in enumerate(word):
        if letter == "X":
            c.add_gate(GateType.H, targets=[qubit])
        elif letter == "Y":
            c.add_gate(GateType.RX, targets=[qubit], parameters={"angle": np.pi / 2})
    counts = qsim.execute(c, shots=shots).counts  # key character 0 is qubit 0
    p = np.zeros(2**circuit.n_qubits)
    for key, n in counts.items():
        p[int(key, 2)] = n / shots
    return p


def main() -> None:
    search = grover_search(3, ["101"])  # marked bitstrings, character 0 is qubit 0
    counts = qsim.execute(search, shots=1000).counts
    print("Grover:", max(counts, key=counts.get), f"{max(counts.values()) / 1000:.2f}")
    print("QFT on 3 qubits:", len(qft(3).gates), "gates")

    tomography = StateTomoGraphy(2)
    for word in generate_measurement_bases(2):  # the 9 words ZZ, ZX, ..., YY
        tomography.add_measurement(word, probabilities_in_basis(bell(), word))
    target = np.array([1, 0, 0, 1]) / np.sqrt(2)
    fidelity = tomography.fidelity(np.outer(target, target.conj()))
    print(f"tomography: fidelity with the Bell state {fidelity:.3f}")
    assert fidelity > 0.95

    state = np.asarray(qsim.get_state_vector(bell()), dtype=complex)
    rho = np.outer(state, state.conj())  # the measures take density matrices (a state vector where noted)
    print(
        f"concurrence {concurrence(rho):.3f}, negativity {negativity(rho):.3f}, "
        f"entanglement entropy {entropy_of_entanglement(state):.3f} bits"
    )
    print(visualize_circuit(bell()))


if __name__ == "__main__":
    main()
