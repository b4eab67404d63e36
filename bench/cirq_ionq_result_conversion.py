"""CirqIonQBackend._convert_result on a 10^6 x 20 measurement array against cirq's own histogram.

The peer is what a Python adapter would write: `cirq.Result.histogram(key="result")`, then one
bitstring key (qubit 0 leftmost) and one frequency per outcome.
"""

import time

import cirq
import numpy as np

from korvane.backends.cirq_ionq_bridge import CirqIonQBackend

ROWS, QUBITS, REPEATS = 1_000_000, 20, 3


class Measured:
    def __init__(self, rows):
        self.measurements = {"result": rows}


def best_of(fn):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def main():
    rows = np.random.default_rng(1).integers(0, 2, size=(ROWS, QUBITS), dtype=np.int8)
    # Few distinct outcomes, as a real circuit gives: keep 12 of the 20 qubits random.
    rows[:, 12:] = 0
    backend = CirqIonQBackend("bench")
    result = cirq.ResultDict(params=cirq.ParamResolver({}), measurements={"result": rows})

    def cirq_histogram():
        histogram = result.histogram(key="result")
        counts = {format(k, f"0{QUBITS}b"): v for k, v in histogram.items()}
        return counts, {k: v / ROWS for k, v in counts.items()}

    korvane, out = best_of(lambda: backend._convert_result(Measured(rows), ROWS, None))
    peer, (counts, _) = best_of(cirq_histogram)
    assert out.counts == counts
    print(f"{ROWS} shots x {QUBITS} qubits, {len(counts)} distinct outcomes, best of {REPEATS}")
    print(f"korvane _convert_result:         {korvane * 1e3:8.1f} ms")
    print(f"cirq histogram + formatting:     {peer * 1e3:8.1f} ms")
    print(f"ratio korvane/cirq:              {korvane / peer:8.2f}")


if __name__ == "__main__":
    main()
