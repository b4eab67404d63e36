"""Symbolic parameters, binding, and conversion to and from Cirq and Qiskit."""

import cirq
import numpy as np
from qiskit import QuantumCircuit
from qiskit.quantum_info import Operator

from korvane.core import GateType, Parameter, UnifiedCircuit


def main() -> None:
    circuit = UnifiedCircuit(n_qubits=2)
    circuit.add_gate(GateType.H, targets=[0])
    circuit.add_gate(GateType.RZ, targets=[1], parameters={"angle": Parameter(name="theta")})
    circuit.add_gate(GateType.CNOT, targets=[0, 1])  # targets list controls first: [control, target]
    print("parameters:", circuit.get_parameter_names())
    bound = circuit.bind_parameters({"theta": 0.4})  # a new circuit; `circuit` keeps its symbol

    # To Cirq and Qiskit: the same unitary (Qiskit numbers its qubits from the other end).
    cirq_unitary = cirq.unitary(bound.to_cirq())
    qiskit_unitary = Operator(bound.to_qiskit().reverse_bits()).data
    assert np.allclose(cirq_unitary, qiskit_unitary)

    # Back from either library: a core circuit with the same gates.
    qc = QuantumCircuit(2)
    qc.h(0)
    qc.cx(0, 1)
    qc.ry(0.25, 1)
    from_qiskit = UnifiedCircuit.from_qiskit(qc)
    from_cirq = UnifiedCircuit.from_cirq(from_qiskit.to_cirq())
    print([(g.gate_type.name, g.targets) for g in from_cirq.gates])
    assert np.allclose(cirq.unitary(from_cirq.to_cirq()), Operator(qc.reverse_bits()).data)


if __name__ == "__main__":
    main()
