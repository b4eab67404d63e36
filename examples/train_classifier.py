"""Train a two-qubit QuantumLayer classifier on qsim with parameter-shift gradients; prints the loss per epoch."""

import asyncio

import numpy as np
from korvane.backends.qsim_simulator import QsimBackend
from korvane.ml.parameter_shift_engine import QuantumParameterShiftEngine
from korvane.ml.variational_layer import QuantumLayer

# Two classes of points in [-1, 1]^2, labelled +1 and -1; the prediction is <Z_0> of the layer's circuit.
X = np.array([[0.8, 0.6], [0.7, 0.9], [0.9, 0.4], [-0.8, -0.5], [-0.6, -0.9], [-0.9, -0.3]])
Y = np.array([1.0, 1.0, 1.0, -1.0, -1.0, -1.0])


def z0(result):
    """<Z_0> from counts (qubit 0 is the leftmost character)."""
    return sum(c * (1 if key[0] == "0" else -1) for key, c in result.counts.items()) / result.total_shots


async def train(epochs=6, learning_rate=0.3):
    np.random.seed(1)
    backend = QsimBackend()
    layer = QuantumLayer(2, 2, backend, entanglement="linear")
    engine = QuantumParameterShiftEngine(backend)
    for epoch in range(epochs):
        loss, gradient = 0.0, np.zeros(layer.n_parameters)
        theta = layer.parameters.copy()
        for x, y in zip(X, Y):

            def builder(p, x=x):
                layer.parameters = p
                return layer.build_circuit(x)

            result = await engine.compute_gradients(builder, z0, theta)
            error = result.function_value - y  # d/dtheta (f - y)^2 = 2 (f - y) df/dtheta
            loss += error**2 / len(X)
            gradient += 2 * error * result.gradients / len(X)
        layer.parameters = theta - learning_rate * gradient
        print(f"epoch {epoch + 1}: loss {loss:.4f}")


if __name__ == "__main__":
    asyncio.run(train())
