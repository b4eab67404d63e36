"""The native simulation core against qsim, Lightning, Aer, Cirq and Qiskit, and against the memory limit.

Sections (all by default; name some to run only those, e.g. `python bench/native_engine.py scaling tiles`):

  scaling     seeded random circuits of n qubits and 20*n gates (H, RX, RZ, CNOT) for n = 12 ... --max-qubits,
              on 1 and all threads: korvane's engine, qsim (qsimcirq, single precision), lightning.qubit and
              Aer (double precision, fusion on). Each peer's state is checked against korvane's.
  gates       single gates on 24 qubits in place, and blocks of gates, per gate against the in-place streaming
              limit (np.multiply(x, 1.0, out=x); on several threads, one slice per thread).
  copies      the seeded 20-, 22- and 24-qubit circuits against qsim on 1 and 4 threads, beside one pass's piece
              copies (gather and scatter, no operations) as a fraction of np.copyto's bandwidth, for random blocks
              and for the block on the first qubits (the shortest runs); the processor's instruction set.
  passes      one pass of two cheap gates whose block bits make the piece copies straight or permuted.
  expectation native Pauli expectations on an existing 20-qubit array against np.vdot of the same array, with
              NumPy's BLAS held to the same thread count.
  grouped     Pauli terms sharing X masks in one expectations call against one call per term, one thread, at
              16, 20 and 24 qubits: twenty Z strings, and twenty mixed strings on four X masks.
  tiles       the seeded 20- and 24-qubit circuits with the blocks' register tiles on and off (operations
              applied one at a time to each cached piece), on 1 and all threads.
  legacy      the earlier comparisons: Cirq's Simulator and Qiskit's Statevector at 20 qubits, unitaries of a
              10-qubit circuit against cirq.unitary and Qiskit's Operator.

Times are minima over several rounds in which korvane and its peers take turns, so that a slow spell of a shared
machine hits all of them; each line prints korvane's time, the peer's, and their ratio (below 1: korvane is
faster). korvane's engine is driven through the test extension korvane._testing.native_engine.
"""

import argparse
import concurrent.futures
import os
import time

import korvane._testing.native_engine as ne
import numpy as np
import threadpoolctl
from sidebyside import compare, machine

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
    import cirq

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
    import qiskit

    qc = qiskit.QuantumCircuit(c.n_qubits)
    for g in c.gates:
        if g.gate_type == GateType.CNOT:
            qc.cx(*g.targets)
        elif g.gate_type == GateType.H:
            qc.h(*g.targets)
        else:
            (qc.rx if g.gate_type == GateType.RX else qc.rz)(g.parameters["angle"], *g.targets)
    return qc.reverse_bits()  # qubit 0 most significant, as in korvane and Cirq


def to_tape(c):
    import pennylane as qml

    ops = []
    for g in c.gates:
        if g.gate_type == GateType.CNOT:
            ops.append(qml.CNOT(wires=g.targets))
        elif g.gate_type == GateType.H:
            ops.append(qml.Hadamard(wires=g.targets[0]))
        else:
            rot = qml.RX if g.gate_type == GateType.RX else qml.RZ
            ops.append(rot(g.parameters["angle"], wires=g.targets[0]))
    return qml.tape.QuantumScript(ops, [qml.state()])  # wire 0 most significant


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def rotate_all(fns, rounds):
    """Every time of each function over `rounds` rounds, the start of each round rotating through them."""
    times = [[] for _ in fns]
    for r in range(rounds):
        for k in range(len(fns)):
            j = (r + k) % len(fns)
            times[j].append(timed(fns[j])[0])
    return times


def rotate(fns, rounds):
    """Minimum time of each function over `rounds` rotating rounds."""
    return [min(t) for t in rotate_all(fns, rounds)]


def fmt_ms(t):
    return f"{t * 1e3:10.2f}"


def same_state(a, b, tol):
    return abs(abs(np.vdot(a, b)) ** 2 - 1) < tol


# ---------------------------------------------------------------- scaling


class Peers:
    """The peer engines, built once per circuit and thread count; None where the package is missing."""

    def __init__(self, c, threads, names=("qsim", "lightning", "aer")):
        self.runs = {}
        try:
            if "qsim" not in names:
                raise ImportError
            import qsimcirq

            sim = qsimcirq.QSimSimulator(qsimcirq.QSimOptions(cpu_threads=threads))
            cq = to_cirq(c)
            self.runs["qsim"] = (lambda: sim.simulate(cq).final_state_vector, 1e-4)  # single precision
        except ImportError:
            pass
        try:
            if "lightning" not in names:
                raise ImportError
            import pennylane as qml

            dev = qml.device("lightning.qubit", wires=c.n_qubits)
            tape = to_tape(c)
            self.runs["lightning"] = (lambda: np.asarray(dev.execute(tape)), 1e-9)
        except ImportError:
            pass
        try:
            if "aer" not in names:
                raise ImportError
            import qiskit
            import qiskit_aer

            aer = qiskit_aer.AerSimulator(
                method="statevector", precision="double", max_parallel_threads=threads, fusion_enable=True
            )
            qc = to_qiskit(c)
            qc.save_statevector()
            tqc = qiskit.transpile(qc, aer)
            # Aer numbers qubit 0 from the least significant bit; the circuit was reversed to match korvane.
            self.runs["aer"] = (lambda: np.asarray(aer.run(tqc).result().get_statevector()), 1e-9)
        except ImportError:
            pass


def scaling(args):
    sizes = [n for n in (12, 16, 20, 22, 24, 26) if n <= args.max_qubits]
    names = ["qsim", "lightning", "aer"]
    print(
        f"scaling: random circuits of n qubits and 20 n gates, ms (best of {args.rounds} rotating rounds; "
        f"fewer from 22 qubits); ratio = korvane / peer"
    )
    print(f"{'qubits':>6} {'threads':>7} {'korvane':>10} " + " ".join(f"{p:>10} {'ratio':>6}" for p in names))
    os.environ["OMP_NUM_THREADS"] = str(THREADS)
    for n in sizes:
        c = random_circuit(n, 20 * n, seed=7)
        for threads in sorted({1, THREADS}):
            peers = Peers(c, threads)
            ours = lambda: ne.simulate_core(c, threads=threads, threshold=THRESHOLD)
            reference = ours()
            for name, (run, tol) in peers.runs.items():
                assert same_state(run(), reference, tol), f"{name} disagrees at {n} qubits"
            fns = [ours] + [peers.runs[p][0] for p in names if p in peers.runs]
            rounds = args.rounds if n < 22 else max(1, args.rounds // 3)
            times = rotate(fns, rounds)
            row = f"{n:>6} {threads:>7} {fmt_ms(times[0])} "
            k = 1
            for p in names:
                if p in peers.runs:
                    row += f"{fmt_ms(times[k])} {times[0] / times[k]:6.2f} "
                    k += 1
                else:
                    row += f"{'-':>10} {'-':>6} "
            print(row, flush=True)


# ---------------------------------------------------------------- gates


def in_place_limit(state, threads):
    """np.multiply(x, 1.0, out=x) over the state, in one slice per thread."""
    if threads == 1:
        return lambda: np.multiply(state, 1.0, out=state)
    slices = np.array_split(state, threads)
    pool = concurrent.futures.ThreadPoolExecutor(threads)
    return lambda: list(pool.map(lambda s: np.multiply(s, 1.0, out=s), slices))


def gates(args):
    n = 24
    state = np.zeros(2**n, dtype=np.complex128)
    state[0] = 1.0
    rng = np.random.default_rng(5)
    five = [int(q) for q in rng.choice(n, 5, replace=False)]
    twelve = [int(q) for q in rng.choice(n, 12, replace=False)]

    def block(qubits, count):
        out = []
        for k in range(count):
            if k % 3 == 2:
                a, b = rng.choice(qubits, 2, replace=False)
                out.append(("CNOT", [int(a), int(b)], [], 0.0))
            else:
                out.append((["H", "RX", "RZ"][k % 3 + (k // 3) % 2], [int(rng.choice(qubits))], [], 0.7))
        return out

    rows = [
        ("H on qubit 12", [("H", [12], [], 0.0)]),
        ("H on qubit 0 (top bit)", [("H", [0], [], 0.0)]),
        ("H on qubit 23 (bit 0)", [("H", [23], [], 0.0)]),
        ("RX on qubit 12", [("RX", [12], [], 0.3)]),
        ("RZ on qubit 12", [("RZ", [12], [], 0.3)]),
        ("CNOT 3 -> 17", [("CNOT", [3, 17], [], 0.0)]),
        ("CNOT 20 -> 2", [("CNOT", [20, 2], [], 0.0)]),
        ("8 gates on 5 qubits (one block)", block(five, 8)),
        ("32 gates on 5 qubits (one block)", block(five, 32)),
        ("32 gates on 12 qubits", block(twelve, 32)),
    ]
    print(
        f"gates: 24 qubits ({state.nbytes >> 20} MiB) in place, ms per gate; ratio = per gate / in-place "
        f"streaming pass at the same thread count"
    )
    for threads in sorted({1, THREADS}):
        limit = in_place_limit(state, threads)
        for what, gs in rows:
            ours, lim = rotate(
                [lambda: ne.apply_in_place(state, gs, threads=threads, threshold=THRESHOLD), limit], args.rounds
            )
            per = ours / len(gs)
            print(
                f"   {threads} thr  {what:<36} {fmt_ms(per)}   limit {fmt_ms(lim)}   ratio {per / lim:6.2f}", flush=True
            )


# ---------------------------------------------------------------- passes


def passes(args):
    n = 20
    state = np.zeros(2**n, dtype=np.complex128)
    state[0] = 1.0
    print("passes: one blocked pass of two cheap gates at 20 qubits, ms; ratio = permuted copy / straight copy")
    cases = [
        ("bits {0, n-1}", (n - 1, 0)),
        ("bits {1, n-1}", (n - 2, 0)),
        ("bits {0, 1}", (n - 1, n - 2)),
        ("bits {0, 2}", (n - 1, n - 3)),
    ]
    for threads in sorted({1, THREADS}):

        def pass_on(qs):
            g = [("RZ", [qs[0]], [], 0.3), ("RX", [qs[1]], [], 0.2)]
            return lambda: ne.apply_in_place(state, g, threads=threads, threshold=THRESHOLD)

        straight = pass_on((0, 1))  # block bits n-1 and n-2: the copies are straight
        for what, qs in cases:
            a, b = rotate([pass_on(qs), straight], args.rounds * 2)
            print(f"   {threads} thr  {what:<16} {fmt_ms(a)}   straight {fmt_ms(b)}   ratio {a / b:6.2f}", flush=True)


# ---------------------------------------------------------------- copies


def copy_limit(src, dst, threads):
    """np.copyto(dst, src), in one slice per thread."""
    if threads == 1:
        return lambda: np.copyto(dst, src)
    pairs = list(zip(np.array_split(dst, threads), np.array_split(src, threads)))
    pool = concurrent.futures.ThreadPoolExecutor(threads)
    return lambda: list(pool.map(lambda p: np.copyto(*p), pairs))


def copies(args):
    print(
        f"copies: {machine()}; seeded random circuits against qsim (ratio = korvane / qsim), and one "
        f"pass's piece copies for blocks of the most qubits a pass takes (fraction = np.copyto of the state / "
        f"the copies: the copies' share of a plain copy's bandwidth); min and median over rotating rounds"
    )
    for n in (20, 22, 24):
        c = random_circuit(n, 20 * n, seed=7)
        state = np.zeros(2**n, dtype=np.complex128)
        state[0] = 1.0
        dst = np.empty_like(state)
        for threads in (1, 4):
            # The engine's pieces: 2^14 amplitudes, fewer where the threads need more pieces; 3 pad bits.
            local_bits = min(14, n - int(np.ceil(np.log2(4 * threads))))
            rng = np.random.default_rng(11)
            blocks = [[int(q) for q in rng.choice(n, local_bits - 3, replace=False)] for _ in range(4)]
            peers = Peers(c, threads, names=("qsim",))
            ours = lambda: ne.simulate_core(c, threads=threads, threshold=THRESHOLD)
            pieces = lambda: [ne.copy_pieces(state, b, threads=threads, threshold=THRESHOLD) for b in blocks]
            # The block on the first qubits (the highest bits): the pads are the lowest bits, the shortest runs.
            top = lambda: ne.copy_pieces(state, list(range(local_bits - 3)), threads=threads, threshold=THRESHOLD)
            limit = copy_limit(state, dst, threads)
            plain = lambda: [limit() for _ in blocks]
            fns = [ours, pieces, plain, top] + ([peers.runs["qsim"][0]] if "qsim" in peers.runs else [])
            for fn in fns:
                fn()
            times = rotate_all(fns, args.rounds if n < 22 else max(2, args.rounds // 2))
            lo, mid = [min(t) for t in times], [float(np.median(t)) for t in times]
            row = f"   {n} qubits, {threads} thr  korvane {fmt_ms(lo[0])}"
            if len(fns) == 5:
                row += f"   qsim {fmt_ms(lo[4])}   ratio min {lo[0] / lo[4]:5.2f} median {mid[0] / mid[4]:5.2f}"
            row += (
                f"   copies {fmt_ms(lo[1] / len(blocks))}   np.copyto {fmt_ms(lo[2] / len(blocks))}   "
                f"fraction min {lo[2] / lo[1]:5.2f} median {mid[2] / mid[1]:5.2f}   first qubits' block min "
                f"{lo[2] / len(blocks) / lo[3]:5.2f} median {mid[2] / len(blocks) / mid[3]:5.2f}"
            )
            print(row, flush=True)


# ---------------------------------------------------------------- tiles


def tiles(args):
    print(
        "tiles: seeded random circuits of n qubits and 20 n gates, ms; ratio = register tiles / one operation at a time"
    )
    for n in (20, 24):
        gates = list(ne.read_core(random_circuit(n, 20 * n, seed=7))[1])
        for threads in sorted({1, THREADS}):
            run = lambda on: lambda: ne.simulate(n, gates, threads=threads, threshold=THRESHOLD, tiles=on)
            on, off = rotate([run(True), run(False)], args.rounds if n < 22 else max(1, args.rounds // 3))
            print(
                f"   {n} qubits, {threads} thr  tiles {fmt_ms(on)}   one at a time {fmt_ms(off)}   "
                f"ratio {on / off:6.2f}",
                flush=True,
            )


# ---------------------------------------------------------------- expectation


def expectation(args):
    n = 20
    rng = np.random.default_rng(2)
    psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    psi /= np.linalg.norm(psi)
    print("expectation: Pauli expectations on an existing 20-qubit array, ms; ratio = native / np.vdot(psi, psi)")
    terms = {"Z on qubit 0": ["Z" + "I" * (n - 1)], "X on every qubit": ["X" * n], "XYZ pattern": [("XYZ" * n)[:n]]}
    zs = ["".join(rng.choice(list("IZ"), n)) for _ in range(20)]
    for threads in sorted({1, THREADS}):
        vdot = lambda: np.vdot(psi, psi)
        for what, ts in terms.items():
            # np.vdot on as many threads; each side's rounds apart, after a pause: BLAS threads spin for a while
            # after a call, and would take the processors from korvane's workers right after it.
            with threadpoolctl.threadpool_limits(threads, user_api="blas"):
                ref = rotate([vdot], args.rounds * 2)[0]
                time.sleep(0.5)
                ours = rotate(
                    [lambda: ne.expectations(psi, ts, threads=threads, threshold=THRESHOLD)], args.rounds * 2
                )[0]
            print(f"   {threads} thr  {what:<28} {fmt_ms(ours)}   np.vdot {fmt_ms(ref)}   ratio {ours / ref:6.2f}")
        one_pass, apart = rotate(
            [
                lambda: ne.expectations(psi, zs, threads=threads, threshold=THRESHOLD),
                lambda: [ne.expectations(psi, [z], threads=threads, threshold=THRESHOLD) for z in zs],
            ],
            args.rounds,
        )
        print(
            f"   {threads} thr  20 Z strings in one pass      {fmt_ms(one_pass)}   one by one {fmt_ms(apart)}   "
            f"ratio {one_pass / apart:6.2f}",
            flush=True,
        )


# ---------------------------------------------------------------- grouped


def grouped(args):
    print(machine())
    print(
        "grouped: one expectations call for all terms against one call per term, 1 thread, ms (minimum / median "
        "of alternating rounds); ratio = grouped / one call per term; 'per mask' = grouped / (one single-term "
        "call x the number of X masks)"
    )
    for n in (16, 20, 24):
        rng = np.random.default_rng(3)
        psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
        psi /= np.linalg.norm(psi)
        zs = ["".join(rng.choice(list("IZ"), n)) for _ in range(20)]
        # Five strings on each of four X masks of three qubits, X or Y on each (an even count of Y, so that the
        # engine's groups, by mask and Y parity, are the four masks).
        masks = [rng.choice(n, 3, replace=False) for _ in range(4)]
        mixed = []
        for k in range(20):
            chars = rng.choice(list("IZ"), n)
            chars[masks[k % 4]] = list(["XXX", "XYY", "YXY", "YYX"][k % 4])
            mixed.append("".join(chars))
        rounds = args.rounds if n < 24 else max(2, args.rounds // 2)
        for what, ts, masks_used in (("20 Z strings", zs, 1), ("20 strings, 4 X masks", mixed, 4)):
            t = compare(
                {
                    "grouped": lambda: ne.expectations(psi, ts, threads=1),
                    "per term": lambda: [ne.expectations(psi, [p], threads=1) for p in ts],
                    "one term": lambda: ne.expectations(psi, ts[:1], threads=1),
                },
                rounds=rounds,
            )
            per_mask = [t.min(0) / (masks_used * t.min(2)), t.median(0) / (masks_used * t.median(2))]
            print(
                f"   {n} qubits  {what:<22} grouped {fmt_ms(t.min(0))} / {fmt_ms(t.median(0))}   per term "
                f"{fmt_ms(t.min(1))} / {fmt_ms(t.median(1))}   ratio min {t.ratios(1)[0]:5.2f} median "
                f"{t.ratios(1)[1]:5.2f}   per mask min {per_mask[0]:5.2f} median {per_mask[1]:5.2f}",
                flush=True,
            )


# ---------------------------------------------------------------- legacy


def legacy(args):
    import cirq
    import korvane.verification.equivalence as eq
    import qiskit.quantum_info as qi

    c = random_circuit(20, 400, seed=7)
    cq, qc = to_cirq(c), to_qiskit(c)
    print("legacy: 20 qubits, 400 gates against Cirq and Qiskit; unitary of 10 qubits, 200 gates")
    ours, reference = timed(lambda: ne.simulate_core(c))
    ours = min(ours, rotate([lambda: ne.simulate_core(c)], 3)[0])
    theirs, cirq_state = timed(lambda: cirq.Simulator(dtype=np.complex128).simulate(cq).final_state_vector)
    np.testing.assert_allclose(cirq_state, reference, atol=1e-9)
    print(f"   cirq.Simulator          korvane {fmt_ms(ours)}   peer {fmt_ms(theirs)}   ratio {ours / theirs:6.3f}")
    theirs, qiskit_state = timed(lambda: qi.Statevector(qc).data)
    np.testing.assert_allclose(qiskit_state, reference, atol=1e-9)
    print(f"   qiskit Statevector      korvane {fmt_ms(ours)}   peer {fmt_ms(theirs)}   ratio {ours / theirs:6.3f}")
    u10 = random_circuit(10, 200, seed=8)
    ours, u = timed(lambda: eq._circuit_to_matrix(u10))
    theirs, cu = timed(lambda: cirq.unitary(to_cirq(u10)))
    np.testing.assert_allclose(cu, u, atol=1e-9)
    print(f"   cirq.unitary            korvane {fmt_ms(ours)}   peer {fmt_ms(theirs)}   ratio {ours / theirs:6.3f}")
    theirs, qu = timed(lambda: qi.Operator(to_qiskit(u10)).data)
    np.testing.assert_allclose(qu, u, atol=1e-9)
    print(f"   qiskit Operator         korvane {fmt_ms(ours)}   peer {fmt_ms(theirs)}   ratio {ours / theirs:6.3f}")


SECTIONS = {
    "scaling": scaling,
    "copies": copies,
    "gates": gates,
    "passes": passes,
    "tiles": tiles,
    "expectation": expectation,
    "grouped": grouped,
    "legacy": legacy,
}

if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("sections", nargs="*", help=" ".join(SECTIONS))
    parser.add_argument("--max-qubits", type=int, default=22, help="largest scaling size (26 takes minutes)")
    parser.add_argument("--rounds", type=int, default=5, help="rotating rounds per comparison")
    args = parser.parse_args()
    unknown = set(args.sections) - set(SECTIONS)
    if unknown:
        parser.error(f"unknown sections: {' '.join(sorted(unknown))}")
    for name in args.sections or SECTIONS:
        SECTIONS[name](args)
