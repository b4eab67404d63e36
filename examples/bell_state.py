"""Run a Bell state on the qsim simulator: measurement counts and the exact state vector."""

from korvane.backends.qsim_simulator import QsimBackend

from korvane.core import GateType, UnifiedCircuit


def bell() -> UnifiedCircuit:
    circuit = UnifiedCircuit(n_qubits=2)
    circuit.add_gate(GateType.H, targets=[0])
    circuit.add_gate(GateType.CNOT, targets=[0, 1])
    return circuit


def main() -> None:
    backend = QsimBackend()
    circuit = bell()
    result = backend.execute(circuit, shots=1000)
    print("counts:", dict(sorted(result.counts.items())))  # about 500 each of "00" and "11"
    state = backend.get_state_vector(circuit)
    print("state vector:", state.round(4))  # (|00> + |11>) / sqrt(2)


if __name__ == "__main__":
    main()
