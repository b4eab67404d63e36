"""Topology-aware compilation: korvane's compile_circuit against qiskit.transpile with Sabre routing.

Random circuits of 10^3, 10^4 and 3*10^4 gates of {H, X, S, T, RZ, CNOT, CZ} on 16 and 50 qubits are compiled
at level 0 onto a linear device and a grid of the same size, native set {RX, RY, RZ, CNOT}:
  1. korvane.compiler.routing_compiler.compile_circuit,
  2. qiskit.transpile(..., coupling_map=<the same edges>, basis_gates=["rx", "ry", "rz", "cx"],
     layout_method="trivial", routing_method="sabre", optimization_level=0).
Both are warmed up and then take turns over rounds, each call after a full collection. Prints the minimum
times of the call alone and with a collection of the young objects it leaves (korvane's compile pauses the
collector, which defers that work to its caller), SWAP counts and depths, the time ratios korvane / Sabre
(minimum over minimum and median over median of the calls, and minimum with the collection; below 1: korvane
is faster) and, per device, the growth of each side's call time per 10x gates (from 10^3 to 10^4, and from
10^4 to 3*10^4 scaled to 10x). A 10-qubit instance is first checked against its input's unitary (through both
qubit mappings).
Goals: no slower than Sabre at every size; growth at most 12x per 10x gates.

Run from a developer build: PYTHONPATH=src python bench/circuit_compiler.py
"""

import gc
import math
import time

import numpy as np
from korvane.compiler.routing_compiler import compile_circuit
from korvane.compiler.topology import create_topology
from korvane.verification.equivalence import _circuit_to_matrix
from sidebyside import compare, machine, ratios

from korvane.core import GateType as G
from korvane.core import UnifiedCircuit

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


ROUNDS = 5
SIZES = (10**3, 10**4, 3 * 10**4)


def compile_both(n, count, kind):
    """{"korvane": (min s, median s, swaps, depth), "sabre": (...)} and the two times' ratios."""
    from qiskit import transpile

    specs = random_specs(n, count, seed=n * count)
    two_qubit = sum(len(q) == 2 for _, q, _ in specs)
    topology = create_topology(kind, n_qubits=n)
    c, qc, cmap = korvane_circuit(n, specs), qiskit_circuit(n, specs), coupling(topology)
    out, calls = {}, {"korvane": [], "sabre": []}

    def side(name, fn):
        # The call is timed alone too: the side's time also holds a collection of the young objects the call
        # left, which a collector paused inside the call defers to its caller.
        def run():
            start = time.perf_counter()
            out[name] = fn()
            calls[name].append(time.perf_counter() - start)
            gc.collect(0)

        return run

    times = compare(
        {
            "korvane": side(
                "korvane", lambda: compile_circuit(c, topology=topology, native_gates=set(NATIVE), optimization_level=0)
            ),
            "sabre": side(
                "sabre",
                lambda: transpile(
                    qc,
                    coupling_map=cmap,
                    basis_gates=["rx", "ry", "rz", "cx"],
                    layout_method="trivial",
                    routing_method="sabre",
                    optimization_level=0,
                    seed_transpiler=1,
                ),
            ),
        },
        ROUNDS,
        before=gc.collect,
    )
    call = {name: values[1:] for name, values in calls.items()}  # without the warm-up
    r, q = out["korvane"], out["sabre"]
    return (
        {
            "korvane": (min(call["korvane"]), min(times["korvane"]), r.swap_count, r.compiled_depth),
            "sabre": (
                min(call["sabre"]),
                min(times["sabre"]),
                (q.count_ops().get("cx", 0) - two_qubit) // 3,
                q.depth(),
            ),
        },
        ratios(call["korvane"], call["sabre"]),
        ratios(times["korvane"], times["sabre"]),
    )


def growth(seconds):
    """Time factors per 10x gates: 10^3 -> 10^4, and 10^4 -> 3*10^4 scaled to 10x."""
    return seconds[1] / seconds[0], (seconds[2] / seconds[1]) ** (1 / math.log10(SIZES[2] / SIZES[1]))


def main():
    print(f"{machine()}; {ROUNDS} rounds after a warm-up, sides taking turns")
    specs = random_specs(10, 10**3, seed=7)
    for kind in ("linear", "grid"):
        c = korvane_circuit(10, specs)
        r = compile_circuit(
            c, topology=create_topology(kind, n_qubits=10), native_gates=set(NATIVE), optimization_level=0
        )
        assert equivalent(c, r, 10), "compiled circuit differs from its input"
    print(
        f"{'qubits':>6} {'gates':>6} {'device':>7} | {'korvane s':>9} {'+gc s':>7} {'swaps':>6} {'depth':>6} | "
        f"{'sabre s':>8} {'+gc s':>7} {'swaps':>6} {'depth':>6} | {'k/s min':>7} {'k/s med':>7} {'+gc min':>7}"
    )
    worst, worst_gc, steepest = 0.0, 0.0, 0.0
    for n in (16, 50):
        for kind in ("linear", "grid"):
            mine, theirs = [], []
            for count in SIZES:
                row, (low, mid), (low_gc, _) = compile_both(n, count, kind)
                (t_k, g_k, s_k, d_k), (t_s, g_s, s_s, d_s) = row["korvane"], row["sabre"]
                mine.append(t_k)
                theirs.append(t_s)
                worst, worst_gc = max(worst, low), max(worst_gc, low_gc)
                print(
                    f"{n:>6} {count:>6} {kind:>7} | {t_k:>9.4f} {g_k:>7.4f} {s_k:>6} {d_k:>6} | {t_s:>8.4f} "
                    f"{g_s:>7.4f} {s_s:>6} {d_s:>6} | {low:>7.2f} {mid:>7.2f} {low_gc:>7.2f}"
                )
            g_k, g_s = growth(mine), growth(theirs)
            steepest = max(steepest, *g_k)
            print(
                f"{'':>22}growth per 10x gates: korvane {g_k[0]:.1f}x, {g_k[1]:.1f}x; "
                f"sabre {g_s[0]:.1f}x, {g_s[1]:.1f}x"
            )
    print(
        f"highest korvane / sabre (minimum times) {worst:.2f}, with the young collection {worst_gc:.2f} "
        f"(goal at most 1); steepest korvane growth {steepest:.1f}x per 10x gates (goal at most 12x)"
    )


if __name__ == "__main__":
    main()
