"""Core circuit model against Qiskit's QuantumCircuit on the same 16-qubit, 10^4-gate parameterised circuit.

Both warmed, then alternating over rounds; each line prints korvane's and Qiskit's minimum / median and the
ratios (below 1: korvane is faster) for building the
circuit gate by gate, copying it, binding its 4,000 parameters, reading its depth and writing and reading its
text form (korvane JSON against OpenQASM 2). korvane's copy is deep (new gates, target lists and parameter
dicts); Qiskit's `copy()` shares its immutable gate objects, so its `copy.deepcopy` is shown as well.
"""

import copy

import numpy as np
from qiskit import QuantumCircuit, qasm2
from qiskit.circuit import Parameter as QiskitParameter
from sidebyside import compare, machine

from korvane.core import GateType, UnifiedCircuit

N_QUBITS, LAYERS = 16, 125  # 125 layers x (16 RY + 16 RZ + 15 CNOT + 33 H/X) = 10^4 gates


def build_korvane():
    c = UnifiedCircuit(n_qubits=N_QUBITS)
    for layer in range(LAYERS):
        c.add_parameterized_layer(GateType.RY, f"y{layer}")
        c.add_parameterized_layer(GateType.RZ, f"z{layer}")
        c.add_entangling_layer(GateType.CNOT, pattern="linear")
        for q in range(N_QUBITS):
            c.add_gate(GateType.H, targets=[q])
            c.add_gate(GateType.X, targets=[q])
        c.add_gate(GateType.H, targets=[0])
    return c


def build_qiskit():
    qc = QuantumCircuit(N_QUBITS)
    params = []
    for layer in range(LAYERS):
        for prefix, gate in (("y", qc.ry), ("z", qc.rz)):
            for q in range(N_QUBITS):
                p = QiskitParameter(f"{prefix}{layer}_{q}")
                params.append(p)
                gate(p, q)
        for q in range(N_QUBITS - 1):
            qc.cx(q, q + 1)
        for q in range(N_QUBITS):
            qc.h(q)
            qc.x(q)
        qc.h(0)
    return qc, params


def report(what, ours, theirs, number):
    """Both sides `number` times a run, warmed and alternating over five rounds; ms per call."""

    def repeated(fn):
        def run():
            for _ in range(number):
                fn()

        return run

    t = compare({"korvane": repeated(ours), "qiskit": repeated(theirs)}, rounds=5)
    print(f"{what:<30} " + t.line(unit=1e3 / number), flush=True)


def main():
    circuit = build_korvane()
    qc, qparams = build_qiskit()
    assert len(circuit.gates) == len(qc.data) == 10_000
    values = dict(zip(circuit.get_parameter_names(), np.random.default_rng(7).uniform(0, 6.28, 4000)))
    qvalues = dict(zip(qparams, values.values()))
    bound, qbound = circuit.bind_parameters(values), qc.assign_parameters(qvalues)
    text, qtext = bound.to_json(), qasm2.dumps(qbound)

    print(machine())
    print("ms per call (minimum / median of 5 alternating rounds); ratio = korvane / qiskit")
    report("build 10^4 gates", build_korvane, build_qiskit, 1)
    report("copy (qiskit: copy)", circuit.copy, qc.copy, 10)
    report("copy (qiskit: copy.deepcopy)", circuit.copy, lambda: copy.deepcopy(qc), 3)
    report("bind 4,000 parameters", lambda: circuit.bind_parameters(values), lambda: qc.assign_parameters(qvalues), 5)
    report("depth", lambda: circuit.depth, qc.depth, 20)
    report("write text (JSON / QASM 2)", bound.to_json, lambda: qasm2.dumps(qbound), 5)
    report("read text (JSON / QASM 2)", lambda: UnifiedCircuit.from_json(text), lambda: qasm2.loads(qtext), 3)
    assert circuit.depth == qc.depth()


if __name__ == "__main__":
    main()
