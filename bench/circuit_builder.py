"""CircuitBuilder against Qiskit's QuantumCircuit: appending 10^5 gates (H, RX, RY, CNOT) one call at a time.

Both warmed, then alternating over rounds; prints minimum / median and the ratios korvane / Qiskit."""

from korvane.backends.backend_protocol import CircuitBuilder
from qiskit import QuantumCircuit
from sidebyside import compare, machine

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


def main():
    assert len(build_korvane().gates) == len(build_qiskit().data) == N_GATES
    t = compare({"korvane": build_korvane, "qiskit": build_qiskit}, rounds=REPEATS)
    print(machine())
    print(f"{N_GATES} gates on {N_QUBITS} qubits, ms (minimum / median of {REPEATS} alternating rounds)")
    print(t.line())


if __name__ == "__main__":
    main()
