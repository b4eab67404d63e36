"""Run a circuit under a noise model on Cirq's density-matrix simulator, with the model's own Kraus operators.

korvane's noise models describe noise (get_kraus_operators, to_dict) and tag circuits (apply_to_circuit); they
run nothing. The executor below applies each gate with its controls, then the model's channel for that gate
type on every qubit the gate acts on (its targets, then its controls): 2x2 operators on each of them, 4x4
operators on each neighbouring pair of them (the first the more significant factor).
The other examples import `density_matrix` and `expectation_z` from here.
"""

import cirq
import numpy as np
from bell_state import bell
from korvane.noise.noise_channels import DepolarizingNoise, NoiseParameters, create_device_noise_model

from korvane.core import UnifiedCircuit


def density_matrix(circuit: UnifiedCircuit, model) -> np.ndarray:
    """The final density matrix; qubit 0 is the most significant bit of a row index."""
    qubits = cirq.LineQubit.range(circuit.n_qubits)
    ops = []
    for gate in circuit.gates:
        controls = list(gate.controls or [])
        one = UnifiedCircuit(n_qubits=circuit.n_qubits)
        one.add_gate(gate.gate_type, targets=list(gate.targets), parameters=gate.parameters, controls=controls or None)
        ops.extend(one.to_cirq().all_operations())
        kraus = [np.asarray(k) for k in model.get_kraus_operators(gate.gate_type)]
        on = [qubits[q] for q in list(gate.targets) + controls]
        if kraus[0].shape == (4, 4):
            ops.extend(cirq.KrausChannel(kraus).on(a, b) for a, b in zip(on, on[1:]))
        else:
            ops.extend(cirq.KrausChannel(kraus).on(q) for q in on)
    program = cirq.Circuit(ops)
    return cirq.DensityMatrixSimulator().simulate(program, qubit_order=qubits).final_density_matrix


def expectation_z(rho: np.ndarray, qubits) -> float:
    """<Z...Z> on the given qubits (qubit 0 the most significant bit)."""
    n = int(np.log2(rho.shape[0]))
    signs = [(-1) ** sum((index >> (n - 1 - q)) & 1 for q in qubits) for index in range(2**n)]
    return float(np.real(np.sum(np.diag(rho) * signs)))


def main() -> None:
    for name, model in [
        ("depolarizing 2%", DepolarizingNoise(NoiseParameters(error_rate=0.02))),
        ("device preset 'rigetti'", create_device_noise_model("rigetti")),
    ]:
        rho = density_matrix(bell(), model)
        purity = float(np.real(np.trace(rho @ rho)))
        print(f"{name}: <ZZ> = {expectation_z(rho, [0, 1]):.4f}, purity {purity:.4f}")
        print("  tag written by apply_to_circuit:", model.apply_to_circuit(bell())._metadata["noise_model"]["type"])
        assert 0.5 < purity < 1


if __name__ == "__main__":
    main()
