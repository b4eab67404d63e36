"""Parameter-shift gradient of a 6-qubit, 3-layer QuantumLayer circuit (54 parameters): korvane on qsim against
PennyLane's parameter-shift gradient on lightning.qubit, both at 1,000 shots per execution.

Loss: <Z_0> of the layer's circuit ("linear" entanglement, input [0.1, ..., 0.6]). The analytic reference is
PennyLane's exact gradient on default.qubit. Prints time per gradient and each one's largest deviation from
the analytic gradient; with sigma(<Z>) <= 1/sqrt(1000) per execution, each entry has sigma <= 1/sqrt(2000),
so a largest deviation over 54 entries under about 4 sigma (0.09) is within statistical bounds.
Goal: faster than PennyLane at equal shots, both within statistical bounds.

Run from a developer build: PYTHONPATH=src python bench/parameter_shift_gradient.py [--repeats N]
"""

import argparse
import asyncio
import math
import time

import numpy as np

from korvane.backends.qsim_simulator import QsimBackend
from korvane.ml.parameter_shift_engine import QuantumParameterShiftEngine
from korvane.ml.variational_layer import QuantumLayer

N, DEPTH, SHOTS = 6, 3, 1000
X = np.linspace(0.1, 0.6, N)


def z0(result):
    return sum(c * (1 if key[0] == "0" else -1) for key, c in result.counts.items()) / result.total_shots


def pennylane_circuit(qml, p):
    for i in range(N):
        qml.RY(np.pi * X[i], wires=i)
    for d in range(DEPTH):
        for q in range(N):
            k = 3 * (d * N + q)
            qml.RX(p[k], wires=q)
            qml.RY(p[k + 1], wires=q)
            qml.RZ(p[k + 2], wires=q)
        for q in range(N - 1):
            qml.CNOT(wires=[q, q + 1])
    return qml.expval(qml.PauliZ(0))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    repeats = parser.parse_args().repeats

    import pennylane as qml
    from pennylane import numpy as pnp

    np.random.seed(0)
    layer = QuantumLayer(N, DEPTH, QsimBackend())
    theta = layer.parameters.copy()
    assert len(theta) == 54

    exact = qml.QNode(lambda p: pennylane_circuit(qml, p), qml.device("default.qubit", wires=N))
    analytic = np.array(qml.grad(exact)(pnp.array(theta, requires_grad=True)))

    def builder(p):
        layer.parameters = p
        return layer.build_circuit(X)

    engine = QuantumParameterShiftEngine(layer.backend)
    asyncio.run(engine.compute_gradients(builder, z0, theta))  # warm-up
    start = time.perf_counter()
    for _ in range(repeats):
        ours = asyncio.run(engine.compute_gradients(builder, z0, theta)).gradients
    korvane_time = (time.perf_counter() - start) / repeats

    device = qml.device("lightning.qubit", wires=N)
    sampled = qml.set_shots(qml.QNode(lambda p: pennylane_circuit(qml, p), device, diff_method="parameter-shift"),
                            SHOTS)
    grad = qml.grad(sampled)
    grad(pnp.array(theta, requires_grad=True))  # warm-up
    start = time.perf_counter()
    for _ in range(repeats):
        theirs = np.array(grad(pnp.array(theta, requires_grad=True)))
    pennylane_time = (time.perf_counter() - start) / repeats

    bound = 4 / math.sqrt(2 * SHOTS)
    print(f"54 parameters, {SHOTS} shots per execution, {2 * 54 + 1} executions per korvane gradient")
    print(f"korvane qsim:             {korvane_time * 1000:8.1f} ms per gradient, "
          f"max |g - analytic| = {np.max(np.abs(ours - analytic)):.4f}")
    print(f"PennyLane lightning.qubit: {pennylane_time * 1000:8.1f} ms per gradient, "
          f"max |g - analytic| = {np.max(np.abs(theirs - analytic)):.4f}")
    print(f"speed-up {pennylane_time / korvane_time:.1f}x; statistical bound (4 sigma) {bound:.4f}")


if __name__ == "__main__":
    main()
