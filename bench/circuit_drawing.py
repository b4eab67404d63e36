"""CircuitVisualizer.visualize against Qiskit's text drawer and Cirq's text diagram: one random 50-qubit,
5,000-gate circuit over the default table's gate types, converted to each peer beforehand (Qiskit's text
drawer and Cirq's diagram at their defaults). Every side runs once to warm up, then the sides take turns over
rounds; prints minimum and median times and korvane's ratios (below 1 = korvane faster)."""

import random

from korvane.visualization.circuit_drawing import CircuitVisualizer
from sidebyside import compare, machine

from korvane.core import GateType, UnifiedCircuit

N_QUBITS = 50
N_GATES = 5_000
SEED = 2024
ROUNDS = 3

ONE = [GateType.H, GateType.X, GateType.Y, GateType.Z, GateType.S, GateType.T]
ROTATIONS = [GateType.RX, GateType.RY, GateType.RZ]
TWO = [GateType.CNOT, GateType.CZ, GateType.SWAP]


def random_circuit():
    rng = random.Random(SEED)
    c = UnifiedCircuit(N_QUBITS)
    kinds = ONE + ROTATIONS + TWO
    for _ in range(N_GATES):
        kind = rng.choice(kinds)
        if kind in TWO:
            c.add_gate(kind, rng.sample(range(N_QUBITS), 2))
        elif kind in ROTATIONS:
            c.add_gate(kind, [rng.randrange(N_QUBITS)], {"angle": rng.uniform(-3, 3)})
        else:
            c.add_gate(kind, [rng.randrange(N_QUBITS)])
    return c


def main():
    circuit = random_circuit()
    qiskit_circuit = circuit.to_qiskit()
    cirq_circuit = circuit.to_cirq()
    visualizer = CircuitVisualizer()

    out = {}
    times = compare(
        {
            "korvane": lambda: out.__setitem__("korvane", visualizer.visualize(circuit)),
            "qiskit": lambda: out.__setitem__("qiskit", str(qiskit_circuit.draw(output="text"))),
            "cirq": lambda: out.__setitem__("cirq", cirq_circuit.to_text_diagram()),
        },
        ROUNDS,
    )
    print(f"{machine()}; {N_GATES} gates on {N_QUBITS} qubits; {ROUNDS} rounds after a warm-up (min / median)")
    print(times.line("draw"))
    print("chars: " + ", ".join(f"{name} {len(text)}" for name, text in out.items()))


if __name__ == "__main__":
    main()
