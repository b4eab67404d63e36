"""`to_cirq()` and `to_qiskit()` against building the same circuit directly through Cirq and Qiskit.

The circuit: a seeded random 16-qubit circuit of 10^4 gates (H, X, RX/RZ pairs, CNOT). The direct builds
read the same gate list as plain tuples and call the libraries' own API in a Python loop: Cirq both by
`Circuit.append` per operation and by one `cirq.Circuit(operations)`, Qiskit by its gate methods. All warmed,
then alternating over rounds; each line prints minimum / median times and the ratios korvane / peer (below 1:
korvane is faster). Every build is
checked to give the same circuit as korvane's. A last line compares the cumulative `-X importtime` of
`korvane.core` (which loads neither library) with that of `cirq`, each the best of three fresh interpreters.

Run from the repository root after tools/dev-build:  PYTHONPATH=src python bench/framework_bridges.py
"""

import random
import subprocess
import sys

import cirq
from qiskit import QuantumCircuit
from sidebyside import compare, machine

from korvane.core import GateType, UnifiedCircuit

N_QUBITS, N_GATES, SEED = 16, 10_000, 7


def random_gates():
    rng = random.Random(SEED)
    gates = []
    while len(gates) < N_GATES:
        r = rng.random()
        q = rng.randrange(N_QUBITS)
        if r < 0.25:
            gates.append(("h", q))
        elif r < 0.45:
            gates.append(("x", q))
        elif r < 0.75:
            gates.append(("rx", q, rng.uniform(-3, 3)))
            gates.append(("rz", q, rng.uniform(-3, 3)))
        else:
            gates.append(("cx", q, rng.choice([p for p in range(N_QUBITS) if p != q])))
    return gates[:N_GATES]


def korvane_circuit(gates):
    kinds = {"h": GateType.H, "x": GateType.X, "rx": GateType.RX, "rz": GateType.RZ, "cx": GateType.CNOT}
    c = UnifiedCircuit(n_qubits=N_QUBITS)
    for g in gates:
        if g[0] in ("rx", "rz"):
            c.add_gate(kinds[g[0]], targets=[g[1]], parameters={"angle": g[2]})
        else:
            c.add_gate(kinds[g[0]], targets=list(g[1:]))
    return c


def cirq_operations(gates):
    q = cirq.LineQubit.range(N_QUBITS)
    ops = []
    for g in gates:
        k = g[0]
        if k == "h":
            ops.append(cirq.H(q[g[1]]))
        elif k == "x":
            ops.append(cirq.X(q[g[1]]))
        elif k == "rx":
            ops.append(cirq.rx(g[2])(q[g[1]]))
        elif k == "rz":
            ops.append(cirq.rz(g[2])(q[g[1]]))
        else:
            ops.append(cirq.CNOT(q[g[1]], q[g[2]]))
    return ops


def cirq_by_append(gates):
    c = cirq.Circuit()
    for op in cirq_operations(gates):
        c.append(op)
    return c


def cirq_at_once(gates):
    return cirq.Circuit(cirq_operations(gates))


def qiskit_direct(gates):
    qc = QuantumCircuit(N_QUBITS)
    h, x, rx, rz, cx = qc.h, qc.x, qc.rx, qc.rz, qc.cx
    for g in gates:
        k = g[0]
        if k == "h":
            h(g[1])
        elif k == "x":
            x(g[1])
        elif k == "rx":
            rx(g[2], g[1])
        elif k == "rz":
            rz(g[2], g[1])
        else:
            cx(g[1], g[2])
    return qc


def import_seconds(module, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        run = subprocess.run(
            [sys.executable, "-X", "importtime", "-c", f"import {module}"], capture_output=True, text=True, check=True
        )
        rows = [line.split("|") for line in run.stderr.splitlines() if line.startswith("import time:")]
        best = min(best, next(int(r[1]) for r in rows if r[2].strip() == module) * 1e-6)
    return best


def main():
    gates = random_gates()
    circuit = korvane_circuit(gates)
    assert circuit.to_cirq() == cirq_by_append(gates) == cirq_at_once(gates)
    assert circuit.to_qiskit() == qiskit_direct(gates)

    print(machine())
    print(
        f"{N_QUBITS} qubits, {N_GATES} gates (H, X, RX/RZ pairs, CNOT), ms (minimum / median of 7 alternating "
        "rounds); ratio = korvane / peer"
    )
    print(
        compare(
            {
                "to_cirq()": circuit.to_cirq,
                "cirq append loop": lambda: cirq_by_append(gates),
                "cirq.Circuit(ops)": lambda: cirq_at_once(gates),
            },
            rounds=7,
        ).line()
    )
    print(
        compare(
            {"to_qiskit()": circuit.to_qiskit, "qiskit gate methods": lambda: qiskit_direct(gates)}, rounds=7
        ).line()
    )
    korvane_import, cirq_import = import_seconds("korvane.core"), import_seconds("cirq")
    print(
        f"import korvane.core {korvane_import * 1e3:.0f} ms, import cirq {cirq_import * 1e3:.0f} ms, "
        f"ratio {korvane_import / cirq_import:.2f}"
    )


if __name__ == "__main__":
    main()
