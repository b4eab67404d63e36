"""Readout mitigation: korvane's tensored calibration and mitigate_counts against a plain NumPy reference.

For n qubits (8 and 10; add 12 with --big) an exact counts executor with a known flip rate per qubit feeds the
tensored calibration; then mitigate_counts runs on random counts by "inversion" and by "least_squares". The NumPy
reference is what a user writes without a mitigation library: the single-qubit matrices from the same counts, an
np.kron loop, np.linalg.inv, and per call the counts read into a vector by int(key, 2), then inv @ raw or
np.linalg.lstsq, clipped and renormalised. Results must
agree to 1e-12 (both in double precision; the confusion matrices are well conditioned). Both sides run once to
warm up, then take turns over rounds; per-call times are means over the calls made (the NumPy least squares makes
fewer at large n). Prints minimum and median times and korvane's ratios over NumPy (below 1: korvane is faster).
NumPy's BLAS runs on one thread.
"""

import argparse
import os

# One thread on both sides (korvane's factorisations run on one), and no oversubscription on a shared machine.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402
from sidebyside import compare, machine  # noqa: E402

from korvane.mitigation import MeasurementErrorMitigator  # noqa: E402


def executor_for(rates):
    n = len(rates)

    def run(circuit):
        prepared = 0
        for g in circuit.gates:
            prepared ^= 1 << g.targets[0]
        p = np.ones(1)
        for q in reversed(range(n)):
            r = rates[q]
            p = np.kron(p, [1 - r, r] if not prepared >> q & 1 else [r, 1 - r])
        return {format(i, f"0{n}b"): v * 1e6 for i, v in enumerate(p)}

    return run


def reference_calibration(n, executor):
    from korvane.core import GateType, UnifiedCircuit

    singles = []
    for q in range(n):
        zero = executor(UnifiedCircuit(n_qubits=n))
        c = UnifiedCircuit(n_qubits=n)
        c.add_gate(GateType.X, targets=[q])
        one = executor(c)
        p00 = sum(v for k, v in zero.items() if k[-(q + 1)] == "0") / sum(zero.values())
        p01 = sum(v for k, v in one.items() if k[-(q + 1)] == "0") / sum(one.values())
        singles.append(np.array([[p00, p01], [1 - p00, 1 - p01]]))
    full = singles[0]
    for m in singles[1:]:
        full = np.kron(m, full)
    return full, np.linalg.inv(full), np.linalg.cond(full)


def probabilities(counts, d):
    p = np.zeros(d)
    for key, value in counts.items():
        p[int(key, 2)] += value
    return p / p.sum()


def corrected(x):
    x = np.maximum(x, 0)
    return x / x.sum()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--big", action="store_true", help="also n = 12")
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    print(f"{machine()}; {args.rounds} rounds after a warm-up (min / median)")
    for n in [8, 10] + ([12] if args.big else []):
        rng = np.random.default_rng(n)
        executor = executor_for(list(rng.uniform(0.01, 0.08, n)))
        out, m = {}, MeasurementErrorMitigator(n)
        times = compare(
            {
                "korvane": lambda: out.__setitem__("k", m.calibrate(executor)),
                "numpy": lambda: out.__setitem__("n", reference_calibration(n, executor)),
            },
            args.rounds,
        )
        confusion, inverse, _ = out["n"]
        diff = np.abs(out["k"].mitigation_matrix - inverse).max()
        print(times.line(f"{n:>3} calibration", unit=1, suffix="s") + f"   max |diff| {diff:.1e}")
        d = 2**n
        calls = args.calls if n < 12 else min(args.calls, 50)
        samples = [rng.multinomial(10000, rng.dirichlet(np.ones(d) * 0.3)) for _ in range(calls)]
        counts = [{format(i, f"0{n}b"): int(c) for i, c in enumerate(s) if c} for s in samples]
        for method in ("inversion", "least_squares"):
            if method == "least_squares":
                fresh = MeasurementErrorMitigator(n)
                fresh.calibrate(executor)
                first = compare({"first": lambda: fresh.mitigate_counts(counts[0], method)}, 1, warm=0).min(0)
                print(f"{n:>3} first least_squares    {first:>10.4f} s  (the factorisation is made on the first call)")
            ref_calls = len(counts) if method == "inversion" or n <= 8 else 20 if n == 10 else 2

            def korvane():
                out["mine"] = [m.mitigate_counts(c, method).mitigated_probabilities for c in counts]

            def numpy_side():
                if method == "inversion":
                    out["theirs"] = [corrected(inverse @ probabilities(c, d)) for c in counts[:ref_calls]]
                else:
                    out["theirs"] = [
                        corrected(np.linalg.lstsq(confusion, probabilities(c, d))[0]) for c in counts[:ref_calls]
                    ]

            times = compare({"korvane": korvane, "numpy": numpy_side}, args.rounds)
            times.runs = [[t / len(counts) for t in times.runs[0]], [t / ref_calls for t in times.runs[1]]]
            diff = max(np.abs(a - b).max() for a, b in zip(out["mine"], out["theirs"]))
            assert diff < 1e-12, diff
            print(times.line(f"{n:>3} {method} per call") + f"   max |diff| {diff:.1e}")


if __name__ == "__main__":
    main()
