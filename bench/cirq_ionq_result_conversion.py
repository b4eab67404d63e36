"""CirqIonQBackend._convert_result on a 10^6 x 20 measurement array against cirq's own histogram.

The peer is what a Python adapter would write: `cirq.Result.histogram(key="result")`, then one
bitstring key (qubit 0 leftmost) and one frequency per outcome. Both warmed, then alternating over rounds;
prints minimum / median and the ratios korvane / cirq.
"""

import cirq
import numpy as np
from korvane.backends.cirq_ionq_bridge import CirqIonQBackend
from sidebyside import compare, machine

ROWS, QUBITS, REPEATS = 1_000_000, 20, 3


class Measured:
    def __init__(self, rows):
        self.measurements = {"result": rows}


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

    ours = lambda: backend._convert_result(Measured(rows), ROWS, None)
    counts = cirq_histogram()[0]
    assert ours().counts == counts
    t = compare({"korvane": ours, "cirq": cirq_histogram}, rounds=REPEATS)
    print(machine())
    print(
        f"{ROWS} shots x {QUBITS} qubits, {len(counts)} distinct outcomes, ms (minimum / median of {REPEATS} "
        "alternating rounds)"
    )
    print(t.line())


if __name__ == "__main__":
    main()
