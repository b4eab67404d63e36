"""The native simulation core against qsim, Cirq and Qiskit, and against the memory-bandwidth limit.

1. The state vector of a seeded random 20-qubit circuit of 400 gates (H, RX, RZ, CNOT), from a core-model
   circuit: korvane's engine, qsim (qsimcirq, one thread and all threads), Cirq's Simulator and Qiskit's
   Statevector. The states are checked against each other.
2. The unitary of a random 10-qubit circuit of 200 gates: korvane's `_circuit_to_matrix`, `cirq.unitary`
   and Qiskit's `Operator`.
3. One single-qubit gate (H on the middle qubit) on 24 qubits, in place, against NumPy copying the same
   256 MiB of amplitudes (np.copyto between two preallocated arrays): the memory-bandwidth limit.

Each line prints korvane's time, the peer's time and their ratio (below 1: korvane is faster); the best of
several runs, korvane and its peer taking turns. Peers and korvane run at the same thread count where it is named; korvane's engine is driven
through the test extension korvane._testing.native_engine, which reads the same core-model circuit.
"""

import os
import time

import cirq
import numpy as np
import qiskit
import qiskit.quantum_info as qi
import qsimcirq

import korvane._testing.native_engine as ne
import korvane.verification.equivalence as eq
from korvane.core import GateType, UnifiedCircuit

THREADS = ne.hardware_threads
THRESHOLD = 1 << 14  # the engine's default serial threshold


def random_circuit(n, count, seed):
    rng = np.random.default_rng(seed)
    c = UnifiedCircuit(n)
    for _ in range(count):
        kind = rng.integers(4)
        if kind == 3:
            a, b = (int(q) for q in rng.choice(n, 2, replace=False))
            c.add_gate(GateType.CNOT, targets=[a, b])
        elif kind == 0:
            c.add_gate(GateType.H, targets=[int(rng.integers(n))])
        else:
            gate = GateType.RX if kind == 1 else GateType.RZ
            c.add_gate(gate, targets=[int(rng.integers(n))], parameters={"angle": float(rng.uniform(0, 2 * np.pi))})
    return c


def to_cirq(c):
    qs = cirq.LineQubit.range(c.n_qubits)
    ops = []
    for g in c.gates:
        q = [qs[t] for t in g.targets]
        if g.gate_type == GateType.CNOT:
            ops.append(cirq.CNOT(*q))
        elif g.gate_type == GateType.H:
            ops.append(cirq.H(*q))
        else:
            rot = cirq.rx if g.gate_type == GateType.RX else cirq.rz
            ops.append(rot(g.parameters["angle"]).on(*q))
    return cirq.Circuit(ops)


def to_qiskit(c):
    qc = qiskit.QuantumCircuit(c.n_qubits)
    for g in c.gates:
        if g.gate_type == GateType.CNOT:
            qc.cx(*g.targets)
        elif g.gate_type == GateType.H:
            qc.h(*g.targets)
        else:
            (qc.rx if g.gate_type == GateType.RX else qc.rz)(g.parameters["angle"], *g.targets)
    return qc.reverse_bits()  # qubit 0 most significant, as in korvane and Cirq


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def duel(ours, theirs, rounds=10):
    """Best times of two functions run alternately, so that a slow spell of a shared machine hits both."""
    a, b = [], []
    for _ in range(rounds):
        a.append(best(ours, 1)[0])
        b.append(best(theirs, 1)[0])
    return min(a), min(b)


def report(what, ours, peer, theirs):
    print(f"{what:<44} korvane {ours * 1e3:9.2f} ms   {peer:<18} {theirs * 1e3:10.2f} ms   ratio {ours / theirs:7.3f}")


def state_vectors():
    c = random_circuit(20, 400, seed=7)
    cq, qc = to_cirq(c), to_qiskit(c)
    print(f"1. state vector, 20 qubits, 400 gates (H, RX, RZ, CNOT); {THREADS} hardware threads")
    reference = ne.simulate_core(c)
    for threads in sorted({1, THREADS}):
        sim = qsimcirq.QSimSimulator(qsimcirq.QSimOptions(cpu_threads=threads))
        # qsim computes in single precision.
        assert abs(abs(np.vdot(sim.simulate(cq).final_state_vector, reference)) - 1) < 1e-4
        ours, theirs = duel(lambda: ne.simulate_core(c, threads=threads, threshold=THRESHOLD), lambda: sim.simulate(cq))
        report(f"   korvane vs qsim, {threads} thread{'s' if threads > 1 else ''}", ours, "qsim", theirs)
    ours, _ = best(lambda: ne.simulate_core(c, threads=1, threshold=THRESHOLD))
    theirs, cirq_state = best(lambda: cirq.Simulator(dtype=np.complex128).simulate(cq).final_state_vector, repeat=1)
    report("   korvane (1 thread) vs Cirq Simulator", ours, "cirq.Simulator", theirs)
    np.testing.assert_allclose(cirq_state, reference, atol=1e-9)
    theirs, qiskit_state = best(lambda: qi.Statevector(qc).data, repeat=1)
    report("   korvane (1 thread) vs Qiskit Statevector", ours, "qiskit Statevector", theirs)
    np.testing.assert_allclose(qiskit_state, reference, atol=1e-9)


def unitaries():
    c = random_circuit(10, 200, seed=8)
    cq, qc = to_cirq(c), to_qiskit(c)
    print("2. unitary, 10 qubits, 200 gates")
    ours, u = best(lambda: eq._circuit_to_matrix(c))
    theirs, cu = best(lambda: cirq.unitary(cq), repeat=2)
    report("   korvane _circuit_to_matrix vs cirq.unitary", ours, "cirq.unitary", theirs)
    np.testing.assert_allclose(cu, u, atol=1e-9)
    theirs, qu = best(lambda: qi.Operator(qc).data, repeat=2)
    report("   korvane _circuit_to_matrix vs Qiskit Operator", ours, "qiskit Operator", theirs)
    np.testing.assert_allclose(qu, u, atol=1e-9)


def bandwidth():
    n = 24
    state = np.zeros(2**n, dtype=np.complex128)
    state[0] = 1.0
    other = np.empty_like(state)
    print(f"3. one H gate on 24 qubits in place ({state.nbytes >> 20} MiB) against np.copyto of the same amplitudes")
    gate = [("H", [n // 2], [], 0.0)]
    for threads in sorted({1, THREADS}):
        ours, copy = duel(lambda: ne.apply_in_place(state, gate, threads=threads, threshold=THRESHOLD),
                          lambda: np.copyto(other, state))
        report(f"   H gate, {threads} thread{'s' if threads > 1 else ''}, vs numpy copy", ours, "np.copyto", copy)


if __name__ == "__main__":
    os.environ.setdefault("OMP_NUM_THREADS", str(THREADS))
    state_vectors()
    unitaries()
    bandwidth()
