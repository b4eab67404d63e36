"""Gradients of <Z> after RY(theta) on qsim: parameter shift, finite differences and SPSA, and their shots."""

import asyncio

import numpy as np
from korvane.backends.qsim_simulator import QsimBackend
from korvane.ml.parameter_shift_engine import FiniteDifferenceGradient, QuantumParameterShiftEngine
from korvane.ml.spsa_estimation import SPSAEstimation

from korvane.core import GateType, UnifiedCircuit


class WithShots:
    """Runs every circuit with a fixed shot count. The parameter-shift and finite-difference estimators call
    execute_circuit(circuit) without one, so they get the backend's default (1000 on qsim) unless wrapped."""

    def __init__(self, backend, shots):
        self.backend, self.shots = backend, shots

    def execute_circuit(self, circuit, **options):
        return self.backend.execute_circuit(circuit, shots=self.shots)


def builder(theta) -> UnifiedCircuit:
    circuit = UnifiedCircuit(n_qubits=1)
    circuit.add_gate(GateType.RY, targets=[0], parameters={"angle": float(theta[0])})
    return circuit


def z_expectation(result) -> float:
    """<Z_0> from counts: character 0 of a key is qubit 0."""
    return sum(n * (1 if key[0] == "0" else -1) for key, n in result.counts.items()) / result.total_shots


async def gradients(theta: np.ndarray) -> None:
    qsim = QsimBackend()
    exact = -np.sin(theta[0])  # d/dtheta cos(theta)
    shift = await QuantumParameterShiftEngine(WithShots(qsim, 20000)).compute_gradients(builder, z_expectation, theta)
    # Forward differences need a step far above the shot noise: epsilon 0.05 at 200000 shots.
    forward = await FiniteDifferenceGradient(WithShots(qsim, 200000), epsilon=0.05).compute_gradients(
        builder, z_expectation, theta
    )
    # SPSA takes its shot count per call; one estimate is a random direction's slope, so average a few.
    spsa = SPSAEstimation(qsim, c_initial=0.2)
    estimates = [
        (await spsa.estimate_gradient(builder, z_expectation, theta, shots=20000)).gradients[0] for _ in range(4)
    ]
    print(
        f"exact {exact:.3f}  parameter shift {shift.gradients[0]:.3f} ({shift.n_circuit_executions} runs)  "
        f"forward difference {forward.gradients[0]:.3f}  SPSA {np.mean(estimates):.3f}"
    )
    assert abs(shift.gradients[0] - exact) < 0.05 and abs(forward.gradients[0] - exact) < 0.1


if __name__ == "__main__":
    np.random.seed(0)
    asyncio.run(gradients(np.array([0.7])))
