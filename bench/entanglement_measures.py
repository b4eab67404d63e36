"""Entanglement measures: korvane against Qiskit's quantum_info and NumPy, in one process.

1. partial_trace, partial_transpose and negativity on random 8- and 10-qubit density matrices (splits 16 x 16
   and 32 x 32), beside qiskit.quantum_info.partial_trace / negativity and NumPy's reshape-and-transpose
   (rho.reshape(dA, dB, dA, dB).transpose(2, 1, 0, 3).reshape(d, d)). Qiskit's negativity needs seconds at 8
   qubits and about a minute at 10; --peer-negativity-qubits 8 leaves out the 10-qubit run.
2. concurrence and entanglement_of_formation on 10^4 random two-qubit density matrices, beside Qiskit's.
Results agree to 1e-10; prints time per call and the ratio peer / korvane.
Goals: ahead of both peers on every operation; concurrence at least 10x faster per call than Qiskit's.

Run from a developer build: PYTHONPATH=src python bench/entanglement_measures.py [--peer-negativity-qubits N]
"""

import argparse
import time

import numpy as np
import qiskit.quantum_info as qi

from korvane.entanglement import measures

TOLERANCE = 1e-10


def random_density(rng, d):
    g = rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))
    rho = g @ g.conj().T
    return rho / np.trace(rho).real


def timed(fn, repeats):
    fn()  # first-call setup outside the timing
    start = time.perf_counter()
    for _ in range(repeats):
        out = fn()
    return (time.perf_counter() - start) / repeats, out


def row(name, ours, peer, peer_name):
    print(f"  {name:<28} korvane {ours * 1e3:10.4f} ms   {peer_name} {peer * 1e3:10.4f} ms   ratio {peer / ours:8.1f}x")


def matrices(args):
    rng = np.random.default_rng(2024)
    for n in (8, 10):
        d, da = 2**n, 2 ** (n // 2)
        rho = random_density(rng, d)
        print(f"{n} qubits ({da} x {da})")
        repeats = 20 if n == 8 else 5
        t_ours, ours = timed(lambda: measures.partial_trace(rho, da, da), repeats)
        t_peer, peer = timed(lambda: qi.partial_trace(qi.DensityMatrix(rho), range(n // 2)).data, repeats)
        assert np.max(np.abs(ours - peer)) < TOLERANCE
        row("partial_trace", t_ours, t_peer, "qiskit")
        t_ours, ours = timed(lambda: measures.partial_transpose(rho, da, da), repeats)
        t_peer, peer = timed(lambda: rho.reshape(da, da, da, da).transpose(2, 1, 0, 3).reshape(d, d), repeats)
        assert np.max(np.abs(ours - peer)) < TOLERANCE
        row("partial_transpose", t_ours, t_peer, "numpy ")
        t_ours, ours = timed(lambda: measures.negativity(rho), 3 if n == 8 else 1)
        if n <= args.peer_negativity_qubits:
            start = time.perf_counter()
            peer = qi.negativity(qi.DensityMatrix(rho), list(range(n // 2, n)))
            t_peer = time.perf_counter() - start
            assert abs(ours - peer) < TOLERANCE
            row("negativity", t_ours, t_peer, "qiskit")
        else:
            print(f"  {'negativity':<28} korvane {t_ours * 1e3:10.4f} ms   (qiskit left out)")


def two_qubit(count):
    rng = np.random.default_rng(7)
    states = [random_density(rng, 4) for _ in range(count)]
    print(f"two-qubit states ({count})")
    for name, ours_fn, peer_fn in [
        ("concurrence", measures.concurrence, qi.concurrence),
        ("entanglement_of_formation", measures.entanglement_of_formation, qi.entanglement_of_formation),
    ]:
        ours_fn(states[0]), peer_fn(states[0])
        start = time.perf_counter()
        ours = [ours_fn(s) for s in states]
        t_ours = (time.perf_counter() - start) / count
        start = time.perf_counter()
        peer = [peer_fn(s) for s in states]
        t_peer = (time.perf_counter() - start) / count
        assert max(abs(a - b) for a, b in zip(ours, peer)) < TOLERANCE
        print(f"  {name:<28} korvane {t_ours * 1e6:10.2f} us   qiskit {t_peer * 1e6:10.2f} us   "
              f"ratio {t_peer / t_ours:8.1f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer-negativity-qubits", type=int, default=10)
    parser.add_argument("--states", type=int, default=10**4)
    args = parser.parse_args()
    matrices(args)
    two_qubit(args.states)


if __name__ == "__main__":
    main()
