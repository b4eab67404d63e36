"""The Keras base circuit layer (exact expectations, adjoint gradients) against PennyLane QNodes, and
QuantumDense on it."""

import warnings

import numpy as np
import pytest

tf = pytest.importorskip("tensorflow")
keras = tf.keras
qml = pytest.importorskip("pennylane")

from korvane.tensorflow.dense_circuit_layer import QuantumDense  # noqa: E402
from korvane.tensorflow.variational_layer import QuantumLayer  # noqa: E402

from builders.ring_circuit import apply_ring_layer  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def pennylane_layer(n, layers, device, diff_method):
    """The same gates as a QNode (interface "tf"): RY encoding, RY/RZ layers with a CNOT ring."""
    dev = qml.device(device, wires=n)

    @qml.qnode(dev, interface="tf", diff_method=diff_method)
    def circuit(x, w):
        return apply_ring_layer(qml, n, layers, x, w)

    return circuit


def fitted(x, n):
    x = np.asarray(x, np.float64)[:, :n]
    return np.pad(x, [(0, 0), (0, n - x.shape[1])])


def pennylane_run(n, layers, x, w, device, diff_method, cotangents, full):
    """PennyLane's outputs over the broadcast batch of fitted rows, its vector-Jacobian products for the given
    cotangents (to the fitted inputs and the weights) and, when `full`, its whole Jacobians."""
    circuit = pennylane_layer(n, layers, device, diff_method)
    xr = tf.Variable(fitted(x, n))
    wr = tf.Variable(np.asarray(w, np.float64))
    with tf.GradientTape(persistent=True) as tape, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        y = tf.transpose(tf.stack(circuit(xr, wr)))
        projections = [tf.reduce_sum(y * v) for v in cotangents]
    vjps = [[g.numpy() for g in tape.gradient(p, [xr, wr])] for p in projections]
    jac = [tape.jacobian(y, v, experimental_use_pfor=False).numpy() for v in (xr, wr)] if full else None
    return y.numpy(), vjps, jac


def layer_run(layer, x, cotangents, compiled, full):
    def run(x):
        with tf.GradientTape(persistent=True) as tape:
            tape.watch(x)
            y = layer(x)
            projections = [tf.reduce_sum(y * v) for v in cotangents]
        vjps = [tape.gradient(p, [x, layer.circuit_weights]) for p in projections]
        jac = [tape.jacobian(y, v, experimental_use_pfor=False) for v in (x, layer.circuit_weights)] if full else []
        return y, vjps, jac

    if compiled:
        run = tf.function(run, input_signature=[tf.TensorSpec([None, None], tf.float32)])
    y, vjps, jac = run(tf.constant(x, tf.float32))
    return y.numpy(), [[g.numpy() for g in v] for v in vjps], [j.numpy() for j in jac] or None


# Lightning through the TensorFlow interface takes about a second per row and cotangent: one row there.
@pytest.mark.parametrize(
    "n, layers, width, rows, device, diff_method, compiled, full",
    [
        (1, 1, 1, 3, "default.qubit", "backprop", False, False),
        (2, 2, 3, 3, "default.qubit", "backprop", False, True),
        (3, 2, 3, 3, "default.qubit", "backprop", True, False),
        (3, 2, 2, 1, "lightning.qubit", "adjoint", False, False),
        (4, 3, 4, 1, "lightning.qubit", "adjoint", True, False),
    ],
)
def test_outputs_and_gradients_match_pennylane(n, layers, width, rows, device, diff_method, compiled, full):
    rng = np.random.default_rng(n)
    x = rng.uniform(-2, 2, (rows, width)).astype(np.float32)
    layer = QuantumLayer(n_qubits=n, n_layers=layers)
    layer.build((None, width))
    w = rng.uniform(-np.pi, np.pi, (layers, n, 2)).astype(np.float32)
    layer.circuit_weights.assign(w)
    cotangents = [rng.normal(size=(rows, 3 * n)).astype(np.float32) for _ in range(2 if rows > 1 else 1)]
    y, vjps, jac = layer_run(layer, x, cotangents, compiled, full)
    ref_y, ref_vjps, ref_jac = pennylane_run(n, layers, x, w, device, diff_method, cotangents, full)
    assert y.dtype == np.float32 and y.shape == (rows, 3 * n)
    np.testing.assert_allclose(y, ref_y, atol=1e-6)
    # Gradients to the raw inputs: the fitted columns carry PennyLane's, dropped columns none.
    k = min(width, n)
    for (dx, dw), (ref_dx, ref_dw) in zip(vjps, ref_vjps):
        np.testing.assert_allclose(dw, ref_dw, atol=1e-5)
        np.testing.assert_allclose(dx[:, :k], ref_dx[:, :k], atol=1e-5)
        np.testing.assert_array_equal(dx[:, k:], 0.0)
    if full:
        np.testing.assert_allclose(jac[0][..., :k], ref_jac[0][..., :k], atol=1e-5)
        np.testing.assert_allclose(jac[1], ref_jac[1], atol=1e-5)


def test_model_fit_trains_weights_and_reaches_earlier_layers():
    tf.random.set_seed(0)
    rng = np.random.default_rng(0)
    x = rng.uniform(-1, 1, (32, 3)).astype(np.float32)
    y = np.cos(x.sum(axis=1, keepdims=True)).astype(np.float32)
    model = keras.Sequential(
        [keras.Input((3,)), keras.layers.Dense(2), QuantumDense(n_qubits=2, use_bias=True), keras.layers.Dense(1)]
    )
    model.compile(keras.optimizers.Adam(0.05), "mse")
    before = [w.numpy().copy() for w in model.weights]
    history = model.fit(x, y, epochs=8, batch_size=16, verbose=0)
    assert history.history["loss"][-1] < 0.7 * history.history["loss"][0]
    assert all(not np.array_equal(b, w.numpy()) for b, w in zip(before, model.weights))


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(n_qubits=0), (ValueError, "n_qubits must be between 1 and 16, got 0")),
        (dict(n_qubits=17), (ValueError, "n_qubits must be between 1 and 16, got 17")),
        (dict(n_qubits=2, n_layers=-1), (ValueError, "n_layers must be non-negative, got -1")),
        (dict(n_qubits=2, backend="qsim"), (ValueError, "backend must be 'simulator' .*, got 'qsim'")),
        (dict(n_qubits="2"), (TypeError, "Argument 'n_qubits' has incorrect type")),
        (dict(n_qubits=2, backend=None), (TypeError, "Argument 'backend' has incorrect type")),
    ],
)
def test_constructor_refuses_bad_settings(kwargs, error):
    with pytest.raises(error[0], match=error[1]):
        QuantumLayer(**kwargs)


def test_weights_config_and_empty_batch():
    keras.utils.set_random_seed(3)
    layer = QuantumLayer(n_qubits=3.9, n_layers=2, shots=10, name="base")
    out = layer(tf.zeros((0, 5)))
    assert out.shape == (0, 9) and out.dtype == tf.float32
    (w,) = layer.trainable_weights
    assert layer.circuit_weights is w and w.name == "circuit_weights" and w.dtype == "float32"
    assert w.shape == (2, 3, 2) and np.all((w.numpy() >= -np.pi) & (w.numpy() < np.pi))
    config = layer.get_config()
    assert {k: config[k] for k in ("n_qubits", "n_layers", "backend", "shots")} == dict(
        n_qubits=3, n_layers=2, backend="simulator", shots=10
    )
    again = QuantumLayer.from_config(config)
    assert (again.n_qubits, again.n_layers, again.shots, again.name) == (3, 2, 10, "base")
    assert layer.compute_output_shape((None, 5)) == (None, 9)


def test_dense_bias_comes_before_the_activation():
    # Without variational layers <Z_q> = cos(x_q): x = 2 pi / 3 gives -0.5.
    layer = QuantumDense(n_qubits=2, n_layers=0, activation="relu", use_bias=True)
    x = tf.constant([[2 * np.pi / 3, 0.0]], tf.float32)
    assert np.all(layer(x).numpy()[0, :2] == [0.0, 1.0])
    assert [w.name for w in layer.weights] == ["circuit_weights", "bias"] and layer.bias.shape == (6,)
    layer.bias.assign(np.ones(6, np.float32))
    np.testing.assert_allclose(layer(x).numpy()[0, :2], [0.5, 2.0], atol=1e-6)


def test_dense_settings_weights_and_config():
    plain = QuantumDense(n_qubits=4.0)
    assert (plain.units, plain.output_dim, plain.use_bias, plain.bias) == (12, 12, False, None)
    plain(tf.zeros((1, 4)))
    assert plain.bias is None and [w.name for w in plain.weights] == ["circuit_weights"]
    assert QuantumDense.__init__.__defaults__ == (2, None, False, "simulator", 1024)
    assert QuantumDense.units.__doc__ == "Output units (for Dense compatibility)."
    biased = QuantumDense(n_qubits=4, use_bias=1)
    assert biased.use_bias is True
    biased.build((None, 4))
    biased.circuit_weights.assign(plain.circuit_weights)
    x = tf.constant(np.linspace(-1, 1, 8).reshape(2, 4), tf.float32)
    np.testing.assert_array_equal(biased(x).numpy(), plain(x).numpy())
    bias = biased.bias
    assert bias.name == "bias" and bias.dtype == "float32" and bias.trainable and np.all(bias.numpy() == 0)
    config = biased.get_config()
    assert config["activation"] == "linear" and config["use_bias"] is True and config["n_qubits"] == 4
    rebuilt = QuantumDense.from_config(config)
    assert (rebuilt.units, rebuilt.use_bias, rebuilt.activation) == (12, True, keras.activations.linear)
    with pytest.raises(TypeError, match="Argument 'n_qubits' has incorrect type"):
        QuantumDense(n_qubits="4")


@pytest.mark.parametrize("training", [None, True])
def test_dense_passes_training_to_the_base(monkeypatch, training):
    seen = []
    original = QuantumLayer.call

    def spy(self, inputs, training=None):
        seen.append(training)
        return original(self, inputs, training=training)

    monkeypatch.setattr(QuantumLayer, "call", spy)
    layer = QuantumDense(n_qubits=1, n_layers=0)
    layer.build((None, 1))
    layer.call(tf.zeros((1, 1)), training=training) if training else layer.call(tf.zeros((1, 1)))
    assert seen == [training]
