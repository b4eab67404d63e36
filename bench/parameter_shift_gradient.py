"""Parameter-shift gradient of a 6-qubit, 3-layer QuantumLayer circuit (54 parameters): korvane on qsim against
PennyLane's parameter-shift gradient on lightning.qubit, both at 1,000 shots per execution.

Loss: <Z_0> of the layer's circuit ("linear" entanglement, input [0.1, ..., 0.6]). The analytic reference is
PennyLane's exact gradient on default.qubit. Prints time per gradient and each one's largest deviation from
the analytic gradient; with sigma(<Z>) <= 1/sqrt(1000) per execution, each entry has sigma <= 1/sqrt(2000),
so a largest deviation over 54 entries under about 4 sigma (0.09) is within statistical bounds.
Both run once to warm up, then take turns over rounds; prints minimum and median times and the ratios korvane /
PennyLane (below 1 = korvane faster). PennyLane's setting: diff_method="parameter-shift", its default shifts.
Goal: faster than PennyLane at equal shots, both within statistical bounds.

Run from a developer build: PYTHONPATH=src python bench/parameter_shift_gradient.py [--rounds N]
"""

import argparse
import asyncio
import math

import numpy as np
from korvane.backends.qsim_simulator import QsimBackend
from korvane.ml.parameter_shift_engine import QuantumParameterShiftEngine
from korvane.ml.variational_layer import QuantumLayer
from sidebyside import compare, machine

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
    parser.add_argument("--rounds", type=int, default=5)
    rounds = parser.parse_args().rounds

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
    device = qml.device("lightning.qubit", wires=N)
    sampled = qml.set_shots(
        qml.QNode(lambda p: pennylane_circuit(qml, p), device, diff_method="parameter-shift"), SHOTS
    )
    grad = qml.grad(sampled)
    out = {}
    times = compare(
        {
            "korvane": lambda: out.__setitem__(
                "k", asyncio.run(engine.compute_gradients(builder, z0, theta)).gradients
            ),
            "pennylane": lambda: out.__setitem__("p", np.array(grad(pnp.array(theta, requires_grad=True)))),
        },
        rounds,
    )

    bound = 4 / math.sqrt(2 * SHOTS)
    print(machine())
    print(
        f"54 parameters, {SHOTS} shots per execution, {2 * 54 + 1} executions per korvane gradient; "
        f"{rounds} rounds after a warm-up (min / median per gradient)"
    )
    print(times.line("gradient"))
    print(
        f"max |g - analytic|: korvane qsim {np.max(np.abs(out['k'] - analytic)):.4f}, "
        f"PennyLane lightning.qubit {np.max(np.abs(out['p'] - analytic)):.4f}; "
        f"statistical bound (4 sigma) {bound:.4f}"
    )


if __name__ == "__main__":
    main()
