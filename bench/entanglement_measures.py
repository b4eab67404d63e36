"""Entanglement measures: korvane against Qiskit's quantum_info and NumPy, in one process.

1. partial_trace, partial_transpose and negativity on random 8- and 10-qubit density matrices (splits 16 x 16
   and 32 x 32), beside qiskit.quantum_info.partial_trace / negativity and NumPy's reshape-and-transpose
   (rho.reshape(dA, dB, dA, dB).transpose(2, 1, 0, 3).reshape(d, d)); --peer-negativity-qubits 8 leaves out
   Qiskit's 10-qubit negativity.
2. concurrence and entanglement_of_formation on 10^4 random two-qubit density matrices, beside Qiskit's, each
   timed over the whole list.
NumPy's BLAS (under Qiskit and NumPy) is held to one thread, as korvane's Eigen runs on one: on a shared, loaded
machine BLAS's spinning workers made one 8-qubit Qiskit negativity take 13 s instead of milliseconds. Both sides are warmed, then take turns over
rounds; each line prints korvane's and the peer's minimum / median and the ratios korvane / peer (below 1
korvane is faster). Results must agree to 1e-10; where korvane and Qiskit differ by more, a 50-digit mpmath
value of that state (its concurrence, and the formation from it) decides, and the bench says which side is off (it stops only when korvane is).
Goals: ahead of both peers on every operation; concurrence at least 10x faster per call than Qiskit's.

Run from a developer build: PYTHONPATH=src python bench/entanglement_measures.py [--rounds 3]
"""

import argparse

import mpmath
import numpy as np
import qiskit.quantum_info as qi
import threadpoolctl
from sidebyside import compare, machine

from korvane.entanglement import measures

TOLERANCE = 1e-10


def random_density(rng, d):
    g = rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))
    rho = g @ g.conj().T
    return rho / np.trace(rho).real


def exact_concurrence(rho, digits=50):
    """Wootters' concurrence in mpmath: the eigenvalues of sqrt(sqrt(rho) rho~ sqrt(rho)), rho~ the spin flip."""
    with mpmath.workdps(digits):
        r = mpmath.matrix([[mpmath.mpc(complex(v)) for v in row] for row in rho])
        e, q = mpmath.eighe(r)
        root = q * mpmath.diag([mpmath.sqrt(max(v, 0)) for v in e]) * q.H
        yy = mpmath.matrix([[0, 0, 0, -1], [0, 0, 1, 0], [0, 1, 0, 0], [-1, 0, 0, 0]])
        flipped = yy * r.conjugate() * yy
        m = root * flipped * root
        lam = sorted((mpmath.sqrt(max(mpmath.re(v), 0)) for v in mpmath.eighe((m + m.H) / 2)[0]), reverse=True)
        return float(max(0, lam[0] - lam[1] - lam[2] - lam[3]))


def exact_formation(rho, digits=50):
    """The entanglement of formation from the 50-digit concurrence: h((1 + sqrt(1 - C^2)) / 2) in bits."""
    with mpmath.workdps(digits):
        c = mpmath.mpf(exact_concurrence(rho, digits))
        p = (1 + mpmath.sqrt(1 - c * c)) / 2
        return float(-sum(v * mpmath.log(v, 2) for v in (p, 1 - p) if v > 0))


def row(name, t, unit=1e3, suffix="ms"):
    print(f"  {name:<28} " + t.line(unit=unit, suffix=suffix), flush=True)


def matrices(args):
    rng = np.random.default_rng(2024)
    for n in (8, 10):
        d, da = 2**n, 2 ** (n // 2)
        rho = random_density(rng, d)
        print(f"{n} qubits ({da} x {da})")
        ours, peer = measures.partial_trace(rho, da, da), qi.partial_trace(qi.DensityMatrix(rho), range(n // 2)).data
        assert np.max(np.abs(ours - peer)) < TOLERANCE
        row(
            "partial_trace",
            compare(
                {
                    "korvane": lambda: measures.partial_trace(rho, da, da),
                    "qiskit": lambda: qi.partial_trace(qi.DensityMatrix(rho), range(n // 2)),
                },
                rounds=args.rounds * 3,
            ),
        )
        transpose = lambda: rho.reshape(da, da, da, da).transpose(2, 1, 0, 3).reshape(d, d)
        assert np.max(np.abs(measures.partial_transpose(rho, da, da) - transpose())) < TOLERANCE
        row(
            "partial_transpose",
            compare(
                {"korvane": lambda: measures.partial_transpose(rho, da, da), "numpy": transpose}, rounds=args.rounds * 3
            ),
        )
        if n <= args.peer_negativity_qubits:
            peer = lambda: qi.negativity(qi.DensityMatrix(rho), list(range(n // 2, n)))
            assert abs(measures.negativity(rho) - peer()) < TOLERANCE
            row(
                "negativity", compare({"korvane": lambda: measures.negativity(rho), "qiskit": peer}, rounds=args.rounds)
            )
        else:
            row(
                "negativity (qiskit left out)",
                compare({"korvane": lambda: measures.negativity(rho)}, rounds=args.rounds),
            )


def two_qubit(args):
    rng = np.random.default_rng(7)
    states = [random_density(rng, 4) for _ in range(args.states)]
    print(f"two-qubit states ({args.states}), per call")
    for name, ours_fn, peer_fn, exact_fn in [
        ("concurrence", measures.concurrence, qi.concurrence, exact_concurrence),
        (
            "entanglement_of_formation",
            measures.entanglement_of_formation,
            qi.entanglement_of_formation,
            exact_formation,
        ),
    ]:
        ours = [ours_fn(s) for s in states]
        peer = [peer_fn(s) for s in states]
        for k in (k for k, (a, b) in enumerate(zip(ours, peer)) if abs(a - b) >= TOLERANCE):
            exact = exact_fn(states[k])
            off = "korvane" if abs(ours[k] - exact) >= TOLERANCE else "qiskit"
            print(
                f"  {name} of state {k}: korvane differs from the 50-digit value by {abs(ours[k] - exact):.1e}, "
                f"qiskit by {abs(peer[k] - exact):.1e}: {off} is off"
            )
            assert off == "qiskit", f"korvane's {name} is off"
        t = compare(
            {"korvane": lambda: [ours_fn(s) for s in states], "qiskit": lambda: [peer_fn(s) for s in states]},
            rounds=args.rounds,
        )
        row(name, t, unit=1e6 / len(states), suffix="us")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer-negativity-qubits", type=int, default=10)
    parser.add_argument("--states", type=int, default=10**4)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    threadpoolctl.threadpool_limits(1, user_api="blas")
    print(machine())
    matrices(args)
    two_qubit(args)


if __name__ == "__main__":
    main()
