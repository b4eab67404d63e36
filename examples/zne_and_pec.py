"""Zero-noise extrapolation and probabilistic error cancellation around a density-matrix executor."""

import numpy as np
from korvane.mitigation.noise_limit_extrapolation import ExtrapolationMethod, ZeroNoiseExtrapolator
from korvane.mitigation.quasi_probability_mitigation import ProbabilisticErrorCanceller
from korvane.noise.noise_channels import DepolarizingNoise, NoiseParameters
from noisy_simulation import density_matrix, expectation_z

from korvane.core import GateType, UnifiedCircuit

RATE = 0.03
model = DepolarizingNoise(NoiseParameters(error_rate=RATE))


def noisy_z(circuit: UnifiedCircuit) -> float:
    """The expectation executor both methods call: <Z_0> under the depolarizing model."""
    return expectation_z(density_matrix(circuit, model), [0])


def ideal_z(circuit: UnifiedCircuit) -> float:
    return expectation_z(density_matrix(circuit, DepolarizingNoise(NoiseParameters(error_rate=0.0))), [0])


def circuit() -> UnifiedCircuit:
    # Single-qubit gates only, so that the one-qubit depolarizing channel is the whole noise.
    c = UnifiedCircuit(n_qubits=1)
    for _ in range(2):
        c.add_gate(GateType.H, targets=[0])
        c.add_gate(GateType.X, targets=[0])
    c.add_gate(GateType.RY, targets=[0], parameters={"angle": np.pi / 3})
    return c


def main() -> None:
    c = circuit()
    zne = ZeroNoiseExtrapolator(noise_factors=[1.0, 3.0, 5.0], extrapolation_method=ExtrapolationMethod.RICHARDSON)
    z = zne.mitigate(c, noisy_z)
    # PEC's noise model is a dict: "single_qubit_error_rate" for one-qubit gates, "two_qubit_error_rate" for
    # gates on two or three qubits (a depolarizing rate each); any other key is ignored.
    pec = ProbabilisticErrorCanceller(
        noise_model={"single_qubit_error_rate": RATE, "two_qubit_error_rate": 0.0}, n_samples=400, seed=1
    )
    p = pec.mitigate(c, noisy_z)
    ideal = ideal_z(c)
    print(
        f"ideal {ideal:.4f}  noisy {z.raw_values[0]:.4f}  ZNE {z.mitigated_value:.4f}  "
        f"PEC {p.mitigated_value:.4f} (overhead {p.sampling_overhead:.2f})"
    )
    assert abs(z.mitigated_value - ideal) < abs(z.raw_values[0] - ideal)


if __name__ == "__main__":
    main()
