"""Readout-error mitigation on qsim counts with simulated readout flips, and the bit-order conversion it needs.

Backends write qubit 0 as the first character of a bitstring; MeasurementErrorMitigator reads qubit 0 as the
last character (bit q of a state index is qubit q). Reverse every key on the way in, and read its results
by state index with that order.
"""

import numpy as np
from korvane.backends.qsim_simulator import QsimBackend
from korvane.mitigation.readout_correction import MeasurementErrorMitigator

from korvane.core import GateType, UnifiedCircuit

FLIP = [0.05, 0.10]  # readout error of qubit 0 and qubit 1
qsim = QsimBackend()
rng = np.random.default_rng(0)


def noisy_counts(circuit: UnifiedCircuit, shots: int = 20000) -> dict:
    """qsim's samples with each qubit's reading flipped at its rate; keys with qubit 0 first, as backends write."""
    samples = np.asarray(qsim.execute(circuit, shots=shots).samples)  # one row per shot, column q is qubit q
    flipped = samples ^ (rng.random(samples.shape) < FLIP)
    keys, counts = np.unique(["".join(map(str, row)) for row in flipped], return_counts=True)
    return dict(zip(keys.tolist(), counts.tolist()))


def for_mitigator(counts: dict) -> dict:
    """Backend keys (qubit 0 first) -> the mitigator's keys (qubit 0 last)."""
    return {key[::-1]: n for key, n in counts.items()}


def main() -> None:
    mitigator = MeasurementErrorMitigator(n_qubits=2)  # tensored: two calibration runs per qubit
    mitigator.calibrate(lambda circuit: for_mitigator(noisy_counts(circuit)))

    circuit = UnifiedCircuit(n_qubits=2)
    circuit.add_gate(GateType.X, targets=[0])  # the state with qubit 0 = 1, qubit 1 = 0: backend key "10"
    result = mitigator.mitigate_counts(for_mitigator(noisy_counts(circuit)))
    # Index i of the result has qubit q as bit 2^q: qubit 0 = 1, qubit 1 = 0 is index 1.
    print("raw:", result.raw_probabilities.round(3), "mitigated:", result.mitigated_probabilities.round(3))
    assert result.mitigated_probabilities[1] > 0.98 > result.raw_probabilities[1]


if __name__ == "__main__":
    main()
