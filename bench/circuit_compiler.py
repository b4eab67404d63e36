"""Topology-aware compilation: korvane's compile_circuit against qiskit.transpile.

Random circuits of 10, 20 and 50 qubits with 10^3 and 10^4 gates of {H, X, S, T, RZ, CNOT, CZ} are compiled
at level 0 onto a linear device and a grid of the same size, native set {RX, RY, RZ, CNOT}:
  1. korvane.compiler.routing_compiler.compile_circuit,
  2. qiskit.transpile(..., coupling_map=<the same edges>, basis_gates=["rx", "ry", "rz", "cx"],
     layout_method="trivial", routing_method="basic", optimization_level=0),
  3. the same with routing_method="sabre".
Prints time, SWAP count and depth of each, and the time ratios; at 10 qubits and 10^3 gates korvane's
result is checked against the input's unitary (through both qubit mappings).
Goals: at least 10x faster than basic routing, and no slower than Sabre at every size.

Run from a developer build: PYTHONPATH=src python bench/circuit_compiler.py
"""

import time

import numpy as np

from korvane.compiler.routing_compiler import compile_circuit
from korvane.compiler.topology import create_topology
from korvane.core import GateType as G, UnifiedCircuit
from korvane.verification.equivalence import _circuit_to_matrix

ONE = [G.H, G.X, G.S, G.T, G.RZ]
NATIVE = {G.RX, G.RY, G.RZ, G.CNOT}


def random_specs(n_qubits, n_gates, seed):
    rng = np.random.default_rng(seed)
    specs = []
    for _ in range(n_gates):
        if rng.random() < 0.3:
            a, b = rng.choice(n_qubits, 2, replace=False)
            specs.append((G.CNOT if rng.random() < 0.5 else G.CZ, [int(a), int(b)], None))
        else:
            t = ONE[rng.integers(len(ONE))]
            specs.append((t, [int(rng.integers(n_qubits))], float(rng.uniform(-3, 3)) if t == G.RZ else None))
    return specs


def korvane_circuit(n, specs):
    c = UnifiedCircuit(n_qubits=n)
    for t, q, a in specs:
        c.add_gate(t, targets=q, parameters=None if a is None else {"angle": a})
    return c


def qiskit_circuit(n, specs):
    from qiskit import QuantumCircuit

    qc = QuantumCircuit(n)
    ops = {G.H: qc.h, G.X: qc.x, G.S: qc.s, G.T: qc.t, G.CNOT: qc.cx, G.CZ: qc.cz}
    for t, q, a in specs:
        if t == G.RZ:
            qc.rz(a, *q)
        else:
            ops[t](*q)
    return qc


def coupling(topology):
    from qiskit.transpiler import CouplingMap

    edges = [[a, b] for a in range(topology.n_qubits) for b in topology.get_neighbors(a)]
    return CouplingMap(couplinglist=edges)


def permutation(mapping, n):
    index = np.arange(2**n)
    y = np.zeros(2**n, dtype=np.int64)
    for logical, physical in mapping.items():
        y |= ((index >> (n - 1 - logical)) & 1) << (n - 1 - physical)
    p = np.zeros((2**n, 2**n))
    p[y, index] = 1
    return p


def equivalent(source, result, n):
    v = _circuit_to_matrix(result.compiled_circuit) @ permutation(result.initial_mapping, n)
    u = permutation(result.final_mapping, n) @ _circuit_to_matrix(source)
    k = np.unravel_index(np.argmax(np.abs(u)), u.shape)
    return np.allclose(v * (u[k] / v[k]), u, atol=1e-8)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def main():
    from qiskit import transpile

    print(f"{'qubits':>6} {'gates':>6} {'device':>7} | {'korvane s':>9} {'swaps':>6} {'depth':>6} | "
          f"{'basic s':>8} {'swaps':>6} {'depth':>6} | {'sabre s':>8} {'swaps':>6} {'depth':>6} | "
          f"{'basic/k':>7} {'sabre/k':>7}")
    worst_basic, worst_sabre = float("inf"), float("inf")
    for n in (10, 20, 50):
        for count in (10**3, 10**4):
            specs = random_specs(n, count, seed=n * count)
            two_qubit = sum(len(q) == 2 for _, q, _ in specs)
            for kind in ("linear", "grid"):
                topology = create_topology(kind, n_qubits=n)
                c = korvane_circuit(n, specs)
                compile_circuit(c, topology=topology, native_gates=set(NATIVE), optimization_level=0)  # warm-up
                t_k, r = timed(lambda: compile_circuit(c, topology=topology, native_gates=set(NATIVE),
                                                       optimization_level=0))
                if n == 10 and count == 10**3:
                    assert equivalent(c, r, n), "compiled circuit differs from its input"
                qc, cmap = qiskit_circuit(n, specs), coupling(topology)
                row = []
                for method in ("basic", "sabre"):
                    t_q, out = timed(lambda: transpile(
                        qc, coupling_map=cmap, basis_gates=["rx", "ry", "rz", "cx"], layout_method="trivial",
                        routing_method=method, optimization_level=0, seed_transpiler=1))
                    swaps = (out.count_ops().get("cx", 0) - two_qubit) // 3
                    row.append((t_q, swaps, out.depth()))
                (t_b, s_b, d_b), (t_s, s_s, d_s) = row
                worst_basic, worst_sabre = min(worst_basic, t_b / t_k), min(worst_sabre, t_s / t_k)
                print(f"{n:>6} {count:>6} {kind:>7} | {t_k:>9.4f} {r.swap_count:>6} {r.compiled_depth:>6} | "
                      f"{t_b:>8.4f} {s_b:>6} {d_b:>6} | {t_s:>8.4f} {s_s:>6} {d_s:>6} | "
                      f"{t_b / t_k:>7.1f} {t_s / t_k:>7.1f}")
    print(f"lowest ratios: basic / korvane {worst_basic:.1f}x (goal 10x), sabre / korvane {worst_sabre:.1f}x (goal 1x)")


if __name__ == "__main__":
    main()
