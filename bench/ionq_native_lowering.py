"""IonQNativeLowering.compile_circuit_v4_1 against Cirq's own IonQ compilation (AriaNativeGateset).

Random 10-qubit circuits of 200 standard gates (H, X, Y, Z, RX, RY, RZ, CNOT, CZ, SWAP), the same circuit as
IonQ JSON for korvane and as a Cirq circuit for `cirq.optimize_for_target_gateset` (Cirq's own setting:
AriaNativeGateset with its defaults). Both sides run once to warm up, then take turns over rounds, each from
a collected heap; prints minimum and median times per circuit and the ratios korvane / cirq (below 1 =
korvane faster), native gate counts and MS counts of both, and checks both results against the source unitary
on the gates of each circuit that stay within qubits 0-5.
"""

import gc

import cirq
import cirq_ionq
import numpy as np
from korvane.ml.ionq_native_lowering import IonQNativeLowering
from sidebyside import compare, machine, ratios

N_QUBITS = 10
N_GATES = 200
N_CIRCUITS = 3  # Cirq takes most of a second per circuit
ROUNDS = 5
SLICE = 6
KINDS = ["h", "x", "y", "z", "rx", "ry", "rz", "cnot", "cz", "swap"]


def random_gates(rng):
    gates = []
    for _ in range(N_GATES):
        kind = KINDS[rng.integers(len(KINDS))]
        a, b = (int(q) for q in rng.choice(N_QUBITS, 2, replace=False))
        if kind in ("cnot", "cz"):
            gates.append({"gate": kind, "control": a, "target": b})
        elif kind == "swap":
            gates.append({"gate": kind, "targets": [a, b]})
        elif kind.startswith("r"):
            gates.append({"gate": kind, "target": a, "rotation": float(rng.uniform(-np.pi, np.pi))})
        else:
            gates.append({"gate": kind, "target": a})
    return gates


def qubits_of(g):
    return g["targets"] if "targets" in g else [g[k] for k in ("control", "target") if k in g]


def to_cirq(gates, q):
    fixed = {"h": cirq.H, "x": cirq.X, "y": cirq.Y, "z": cirq.Z, "cnot": cirq.CNOT, "cz": cirq.CZ, "swap": cirq.SWAP}
    turn = {"rx": cirq.rx, "ry": cirq.ry, "rz": cirq.rz}
    ops = []
    for g in gates:
        gate = turn[g["gate"]](g["rotation"]) if g["gate"] in turn else fixed[g["gate"]]
        ops.append(gate.on(*(q[i] for i in qubits_of(g))))
    return cirq.Circuit(ops)


def ionq_ops(native, q):
    ops = []
    for g in native:
        if g["gate"] == "ms":
            p0, p1 = (p / (2 * np.pi) for p in g["phases"])
            ops.append(
                cirq_ionq.MSGate(phi0=p0, phi1=p1, theta=g["angle"] / (2 * np.pi)).on(*(q[i] for i in g["targets"]))
            )
        else:
            cls = cirq_ionq.GPIGate if g["gate"] == "gpi" else cirq_ionq.GPI2Gate
            ops.append(cls(phi=g["phase"] / (2 * np.pi)).on(q[g["target"]]))
    return ops


def korvane_counts(native):
    return len(native), sum(g["gate"] == "ms" for g in native)


def cirq_counts(circuit):
    ops = [
        op
        for op in circuit.all_operations()
        if isinstance(op.gate, (cirq_ionq.GPIGate, cirq_ionq.GPI2Gate, cirq_ionq.MSGate))
    ]
    return len(ops), sum(isinstance(op.gate, cirq_ionq.MSGate) for op in ops)


def unitary(ops, q):
    return cirq.Circuit(ops).unitary(qubit_order=q, qubits_that_should_be_present=q)


def check_slice(lowering, gates):
    part = [g for g in gates if all(i < SLICE for i in qubits_of(g))]
    q = cirq.LineQubit.range(SLICE)
    source = unitary(to_cirq(part, q).all_operations(), q)
    native = lowering.compile_circuit_v4_1({"qubits": SLICE, "circuit": part})["circuit"]
    theirs = cirq.optimize_for_target_gateset(to_cirq(part, q), gateset=cirq_ionq.AriaNativeGateset())
    ok_k = cirq.allclose_up_to_global_phase(unitary(ionq_ops(native, q), q), source, atol=1e-8)
    ok_c = cirq.allclose_up_to_global_phase(unitary(theirs.all_operations(), q), source, atol=1e-6)
    return len(part), ok_k, ok_c


def main():
    rng = np.random.default_rng(2024)
    q = cirq.LineQubit.range(N_QUBITS)
    lowering = IonQNativeLowering()
    gateset = cirq_ionq.AriaNativeGateset()
    k_runs, c_runs = [0.0] * ROUNDS, [0.0] * ROUNDS
    k_total = c_total = k_ms = c_ms = 0
    print(machine())
    print(
        f"{N_CIRCUITS} circuits of {N_GATES} gates on {N_QUBITS} qubits; {ROUNDS} rounds after a warm-up (min / median)"
    )
    for i in range(N_CIRCUITS):
        gates = random_gates(rng)
        circuit = {"qubits": N_QUBITS, "circuit": gates}
        source = to_cirq(gates, q)
        out = {}
        times = compare(
            {
                "korvane": lambda: out.__setitem__("k", lowering.compile_circuit_v4_1(circuit)["circuit"]),
                "cirq": lambda: out.__setitem__("c", cirq.optimize_for_target_gateset(source, gateset=gateset)),
            },
            ROUNDS,
            before=gc.collect,
        )
        (kn, km), (cn, cm) = korvane_counts(out["k"]), cirq_counts(out["c"])
        size, ok_k, ok_c = check_slice(lowering, gates)
        print(times.line(f"circuit {i}"))
        print(
            f"  korvane {kn:4d} natives, {km:3d} MS | cirq {cn:4d} natives, {cm:3d} MS | {SLICE}-qubit slice of "
            f"{size} gates: korvane {'ok' if ok_k else 'WRONG'}, cirq {'ok' if ok_c else 'WRONG'}"
        )
        k_runs = [a + b for a, b in zip(k_runs, times["korvane"])]
        c_runs = [a + b for a, b in zip(c_runs, times["cirq"])]
        k_total, c_total, k_ms, c_ms = k_total + kn, c_total + cn, k_ms + km, c_ms + cm
    print(
        f"korvane compile_circuit_v4_1:        {min(k_runs) / N_CIRCUITS * 1e3:8.3f} ms per circuit (min), "
        f"{k_total / N_CIRCUITS:7.1f} natives, {k_ms / N_CIRCUITS:5.1f} MS"
    )
    print(
        f"cirq optimize_for_target_gateset:    {min(c_runs) / N_CIRCUITS * 1e3:8.3f} ms per circuit (min), "
        f"{c_total / N_CIRCUITS:7.1f} natives, {c_ms / N_CIRCUITS:5.1f} MS"
    )
    lo, mid = ratios(k_runs, c_runs)
    print(f"ratio korvane / cirq, all circuits:  min {lo:.2g} median {mid:.2g}")


if __name__ == "__main__":
    main()
