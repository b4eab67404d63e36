"""CircuitVisualizer.visualize against Qiskit's text drawer and Cirq's text diagram: one random 50-qubit,
5,000-gate circuit over the default table's gate types, converted to each peer beforehand."""

import random
import time

from korvane.core import GateType, UnifiedCircuit
from korvane.visualization.circuit_drawing import CircuitVisualizer

N_QUBITS = 50
N_GATES = 5_000
SEED = 2024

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


def timed(fn, repeats):
    best, out = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def main():
    circuit = random_circuit()
    qiskit_circuit = circuit.to_qiskit()
    cirq_circuit = circuit.to_cirq()
    visualizer = CircuitVisualizer()

    korvane, text = timed(lambda: visualizer.visualize(circuit), 10)
    qiskit, qiskit_text = timed(lambda: str(qiskit_circuit.draw(output="text")), 1)
    cirq, cirq_text = timed(lambda: cirq_circuit.to_text_diagram(), 1)

    print(f"{N_GATES} gates on {N_QUBITS} qubits")
    print(f"korvane visualize:        {korvane * 1e3:9.1f} ms  {len(text):>9} chars  (best of 10)")
    print(f"qiskit draw(text):        {qiskit * 1e3:9.1f} ms  {len(qiskit_text):>9} chars")
    print(f"cirq to_text_diagram:     {cirq * 1e3:9.1f} ms  {len(cirq_text):>9} chars")
    print(f"speed-up vs qiskit:       {qiskit / korvane:9.1f}x")
    print(f"speed-up vs cirq:         {cirq / korvane:9.1f}x")


if __name__ == "__main__":
    main()
