"""QuantumLayer.build_circuit against the same circuit built as a Qiskit QuantumCircuit and as a PennyLane
tape: 10^4 builds of an 8-qubit, depth-4 layer with "full" entanglement (224 gates each). All warmed, then
alternating over rounds; seconds, minimum / median, and the ratios korvane / peer."""

import numpy as np
import pennylane as qml
from korvane.ml.variational_layer import QuantumLayer
from qiskit import QuantumCircuit
from sidebyside import compare, machine

N_QUBITS = 8
DEPTH = 4
BUILDS = 10_000
PAIRS = [(i, j) for i in range(N_QUBITS) for j in range(i + 1, N_QUBITS)]

layer = QuantumLayer(N_QUBITS, DEPTH, None, entanglement="full")
x = np.random.default_rng(1).uniform(-1, 1, N_QUBITS)


def build_korvane():
    for _ in range(BUILDS):
        layer.build_circuit(x)


def build_qiskit():
    p = layer.parameters
    for _ in range(BUILDS):
        qc = QuantumCircuit(N_QUBITS, N_QUBITS)
        for i in range(N_QUBITS):
            qc.ry(x[i] * np.pi, i)
        for l in range(DEPTH):
            for q in range(N_QUBITS):
                k = 3 * (l * N_QUBITS + q)
                qc.rx(p[k], q)
                qc.ry(p[k + 1], q)
                qc.rz(p[k + 2], q)
            for c, t in PAIRS:
                qc.cx(c, t)
        qc.measure(range(N_QUBITS), range(N_QUBITS))


def build_pennylane():
    p = layer.parameters
    for _ in range(BUILDS):
        ops = [qml.RY(x[i] * np.pi, wires=i) for i in range(N_QUBITS)]
        for l in range(DEPTH):
            for q in range(N_QUBITS):
                k = 3 * (l * N_QUBITS + q)
                ops += [qml.RX(p[k], wires=q), qml.RY(p[k + 1], wires=q), qml.RZ(p[k + 2], wires=q)]
            ops += [qml.CNOT(wires=[c, t]) for c, t in PAIRS]
        qml.tape.QuantumScript(ops, [qml.sample(wires=range(N_QUBITS))])


def main():
    gates = len(layer.build_circuit(x).gates)
    print(machine())
    print(f"{BUILDS} builds of {N_QUBITS} qubits, depth {DEPTH}, full entanglement ({gates} gates)")
    t = compare({"korvane": build_korvane, "qiskit": build_qiskit, "pennylane": build_pennylane}, rounds=2)
    print(t.line(unit=1, suffix="s"))


if __name__ == "__main__":
    main()
