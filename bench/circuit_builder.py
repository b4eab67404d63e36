"""CircuitBuilder against Qiskit's QuantumCircuit: appending 10^5 gates (H, RX, RY, CNOT) one call at a time."""

import time

from qiskit import QuantumCircuit

from korvane.backends.backend_protocol import CircuitBuilder

N_QUBITS = 16
N_GATES = 100_000
REPEATS = 5


def build_korvane():
    b = CircuitBuilder(N_QUBITS)
    for i in range(N_GATES // 4):
        q = i % N_QUBITS
        b.h(q).rx(q, 0.1).ry(q, 0.2).cnot(q, (q + 1) % N_QUBITS)
    return b.build()


def build_qiskit():
    qc = QuantumCircuit(N_QUBITS)
    for i in range(N_GATES // 4):
        q = i % N_QUBITS
        qc.h(q)
        qc.rx(0.1, q)
        qc.ry(0.2, q)
        qc.cx(q, (q + 1) % N_QUBITS)
    return qc


def best_of(fn):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    assert len(build_korvane().gates) == len(build_qiskit().data) == N_GATES
    korvane = best_of(build_korvane)
    qiskit = best_of(build_qiskit)
    print(f"{N_GATES} gates on {N_QUBITS} qubits, best of {REPEATS}")
    print(f"korvane CircuitBuilder: {korvane * 1e3:8.1f} ms  ({korvane / N_GATES * 1e9:6.0f} ns/gate)")
    print(f"qiskit QuantumCircuit:  {qiskit * 1e3:8.1f} ms  ({qiskit / N_GATES * 1e9:6.0f} ns/gate)")
    print(f"ratio korvane/qiskit:   {korvane / qiskit:8.2f}")


if __name__ == "__main__":
    main()
