"""The circuit layer on the module-wide backend manager and the encoding layers of korvane.tensorflow.layers."""

import subprocess
import sys
import threading
import time

import numpy as np
import pytest

tf = pytest.importorskip("tensorflow")
keras = tf.keras
qml = pytest.importorskip("pennylane")

from korvane.backends.backend_protocol import ExecutionResult  # noqa: E402

from korvane.core import GateType  # noqa: E402
from korvane.tensorflow import layers as L  # noqa: E402


def stand_in_result(counts):
    return ExecutionResult(
        counts=counts, probabilities={k: v / 1000 for k, v in counts.items()}, total_shots=1000, metadata={}
    )


class ExecuteOnly:
    """A backend with only the synchronous shape."""

    def __init__(self):
        self.shots = []

    def execute(self, circuit, shots=1000):
        self.shots.append(shots)
        return stand_in_result({"01": 1000})


class Neither:
    pass


class CoroutineFails:
    """execute_circuit is a coroutine that raises AttributeError while running."""

    async def execute_circuit(self, circuit, shots=1000):
        return circuit.no_such_field


class CoroutineFailsWithFallback(CoroutineFails, ExecuteOnly):
    pass


def registered(name, backend):
    L.get_backend_hub().register_backend(name, backend)
    return backend


# ---------------------------------------------------------------- QuantumLayer


def test_defaults_build_and_one_call():
    layer = L.QuantumLayer(n_qubits=4)
    assert (layer.depth, layer.backend_name, layer.entanglement, layer.measurement, layer.input_encoding) == (
        2,
        "mock_ideal",
        "linear",
        ["Z"] * 4,
        "angle",
    )
    assert (layer.circuit_template, layer.n_parameters, layer.theta, layer.backend) == (None,) * 4
    mock = L.get_backend_hub().get_backend("mock_ideal")
    before = mock._execution_count
    out = layer(tf.constant(np.random.default_rng(0).uniform(size=(3, 4)), tf.float32))
    assert out.shape == (3, 4) and out.dtype == tf.float32 and np.all(np.abs(out.numpy()) <= 1)
    assert mock._execution_count == before + 3 and layer.backend is mock
    names = layer.circuit_template.get_parameter_names()
    assert sum(n.startswith("input_encoding") for n in names) == 4 and layer.n_parameters == 20
    theta = layer.theta
    assert theta.name == "quantum_parameters" and theta.dtype == "float32" and theta.shape == (20,)
    assert np.all((theta.numpy() >= -np.pi) & (theta.numpy() < np.pi))
    assert layer(tf.zeros((0, 4))).shape == (0, 4)
    assert layer.compute_output_shape((None, 8)) == (None, 4)


@pytest.mark.parametrize("depth, cnot_layers", [(0, 0), (1, 1), (2, 1), (3, 2), (4, 3)])
def test_template_layers_by_depth(depth, cnot_layers):
    layer = L.QuantumLayer(n_qubits=3, depth=depth)
    template = layer._build_circuit_template()
    kinds = [g.gate_type for g in template.gates]
    assert kinds.count(GateType.RY) == 3 * (depth + 1) and kinds.count(GateType.RZ) == 3 * depth
    assert kinds.count(GateType.CNOT) == 2 * cnot_layers  # the linear pattern on 3 qubits


@pytest.mark.parametrize(
    "measurement, stored", [("X", ["X"] * 4), (("Z", "X"), [("Z", "X")] * 4), (["Z", "X"], ["Z", "X"])]
)
def test_measurement_is_stored_as_given_or_repeated(measurement, stored):
    layer = L.QuantumLayer(n_qubits=4, measurement=measurement)
    assert layer.measurement == stored
    if isinstance(measurement, list):
        assert layer.measurement is measurement
    assert L.QuantumLayer.from_config(layer.get_config()).measurement == stored


@pytest.mark.parametrize(
    "kwargs, name, expected",
    [
        (dict(n_qubits="2"), "n_qubits", "int"),
        (dict(n_qubits=2, depth=None), "depth", "int"),
        (dict(n_qubits=2, backend=None), "backend", "str"),
        (dict(n_qubits=2, entanglement=type("S", (str,), {})("linear")), "entanglement", "str"),
        (dict(n_qubits=2, input_encoding=1), "input_encoding", "str"),
    ],
)
def test_argument_types(kwargs, name, expected):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type \\(expected {expected}"):
        L.QuantumLayer(**kwargs)


def test_binding_rows_weights_and_other_encodings():
    layer = L.QuantumLayer(n_qubits=3, depth=1)
    layer.build((None, 2))
    params = np.arange(9, dtype=np.float32) / 10
    (narrow,) = layer._prepare_circuits_numpy(np.array([[0.5, 0.25]]), params)
    angles = [g.parameters["angle"] for g in narrow.gates if g.gate_type in (GateType.RY, GateType.RZ)]
    assert angles[:2] == [0.5, 0.25] and angles[2].name == "input_encoding_2"
    assert angles[3:] == [float(np.float32(v)) for v in params[:6]]
    plain = L.QuantumLayer(n_qubits=2, depth=1, input_encoding="none")
    plain.build((None, 2))
    a, b = plain._prepare_circuits_numpy(np.array([[1.0, 2.0], [3.0, 4.0]]), np.array([0.1, 0.2, 0.3, 0.4]))
    assert [g.parameters for g in a.gates] == [g.parameters for g in b.gates]
    assert [g.gate_type for g in a.gates][:2] == [GateType.RY, GateType.RY]


def test_unknown_backend_and_empty_name():
    with pytest.raises(ValueError, match="Backend 'nowhere' not found. Available backends: mock_ideal"):
        L.QuantumLayer(n_qubits=2, backend="nowhere")(tf.zeros((1, 2)))
    layer = L.QuantumLayer(n_qubits=2, backend="")
    layer.build((None, 2))
    assert layer.backend is L.get_backend_hub().get_backend()


def test_qsim_backend_expectations_match_pennylane():
    from korvane.backends.qsim_simulator import QsimBackend

    registered("qsim", QsimBackend())
    layer = L.QuantumLayer(n_qubits=3, depth=2, backend="qsim")
    x = np.array([[0.3, -1.2, 2.0], [1.5, 0.1, -0.4]], np.float32)
    out = layer(tf.constant(x)).numpy()
    theta = layer.theta.numpy().astype(np.float64)
    dev = qml.device("default.qubit", wires=3)

    @qml.qnode(dev)
    def reference(row):
        for q in range(3):
            qml.RY(float(row[q]), q)
        for l in range(2):
            for q in range(3):
                qml.RY(theta[3 * (2 * l) + q], q)
            for q in range(3):
                qml.RZ(theta[3 * (2 * l + 1) + q], q)
            if l == 0:
                qml.CNOT([0, 1]), qml.CNOT([1, 2])
        return [qml.expval(qml.PauliZ(q)) for q in range(3)]

    for r in range(2):
        np.testing.assert_allclose(out[r], reference(x[r]), atol=4 / np.sqrt(1000))


def test_fallback_to_execute_and_the_error_without_either():
    stand_in = registered("execute_only", ExecuteOnly())
    np.testing.assert_array_equal(
        L.QuantumLayer(n_qubits=2, backend="execute_only")(tf.zeros((1, 2))).numpy(), [[1.0, -1.0]]
    )
    assert stand_in.shots == [1000]
    with_fallback = registered("coroutine_fallback", CoroutineFailsWithFallback())
    L.QuantumLayer(n_qubits=2, backend="coroutine_fallback")(tf.zeros((2, 2)))
    assert with_fallback.shots == [1000, 1000]
    for name, backend in [("neither", Neither()), ("coroutine_fails", CoroutineFails())]:
        registered(name, backend)
        layer = L.QuantumLayer(n_qubits=2, backend=name)
        layer.build((None, 2))
        circuits = layer._prepare_circuits_numpy(np.zeros((1, 2)), layer.theta.numpy())
        text = f"Backend {type(backend).__name__} has neither execute_circuit\\(\\) nor execute\\(\\) method"
        with pytest.raises(AttributeError, match=text) as caught:
            layer._execute_circuits_numpy(circuits)
        assert isinstance(caught.value.__cause__, AttributeError)
        assert "execute" in str(caught.value.__cause__)
        # Raised from the second failure, whose context is the first, as the same Python code chains them.
        assert caught.value.__context__ is caught.value.__cause__
        assert isinstance(caught.value.__cause__.__context__, AttributeError)
        # Through tf.py_function TensorFlow reports it as its own error with the same text.
        with pytest.raises(tf.errors.OpError, match=text):
            layer(tf.zeros((1, 2)))


@pytest.mark.parametrize(
    "result, measurement, error",
    [
        (stand_in_result({"010": 600, "111": 400}), "Z", None),
        ({"counts": {"010": 600, "111": 400}}, "Z", None),
        (stand_in_result({"01": 1000}), "Z", "counts key '01' has 2 bits, expected one per qubit \\(3\\)"),
        (
            stand_in_result({"010": 1000}),
            ["Z", "X"],
            "observable 'X' needs a basis change, which the circuit template does not contain",
        ),
        (stand_in_result({"010": 1000}), "Y", "observable 'Y' needs a basis change"),
    ],
)
def test_expectations_from_counts(result, measurement, error):
    layer = L.QuantumLayer(n_qubits=3, measurement=measurement)
    if error:
        with pytest.raises(ValueError, match=error):
            layer._compute_expectations(result)
        return
    # qubit 0 is the leftmost character: <Z0> = 1 - 2 * 0.4, <Z1> = -1, <Z2> = 0.2.
    np.testing.assert_allclose(layer._compute_expectations(result), [0.2, -1.0, 0.2])


def test_one_manager_even_for_concurrent_first_calls(monkeypatch):
    made = []

    def slow_hub():
        time.sleep(0.05)
        made.append(object())
        return made[-1]

    monkeypatch.setattr(L, "_global_backend_hub", None)
    monkeypatch.setattr(L, "create_default_backend_hub", slow_hub)
    seen = []
    threads = [threading.Thread(target=lambda: seen.append(L.get_backend_hub())) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(made) == 1 and all(h is made[0] for h in seen)


def test_config_round_trip():
    layer = L.QuantumLayer(n_qubits=3, depth=1, entanglement="circular", input_encoding="none", name="q")
    config = layer.get_config()
    assert [
        k for k in config if k in ("n_qubits", "depth", "backend", "entanglement", "measurement", "input_encoding")
    ] == ["n_qubits", "depth", "backend", "entanglement", "measurement", "input_encoding"]
    again = L.QuantumLayer.from_config(config)
    assert (again.n_qubits, again.depth, again.entanglement, again.input_encoding, again.name) == (
        3,
        1,
        "circular",
        "none",
        "q",
    )


# ---------------------------------------------------------------- encodings


@pytest.mark.parametrize(
    "n_qubits, rows, normalize",
    [
        (3, [[1.0, 2.0, 0.5, -1.0, 3.0]], True),
        (3, np.arange(20.0).reshape(2, 10), True),
        (2, [[3.0, 4.0, 0.0, 0.0]], True),
        (3, np.arange(16.0).reshape(2, 8), False),
        (2, [[0.0, 0.0]], True),
    ],
)
def test_amplitude_encoding_fits_then_normalises(n_qubits, rows, normalize):
    x = np.asarray(rows, np.float32)
    layer = L.AmplitudeEncoding(n_qubits=n_qubits, normalize=normalize)
    width = 2**n_qubits
    fitted = np.pad(x[:, :width], [(0, 0), (0, max(0, width - x.shape[1]))])
    expected = fitted / (np.linalg.norm(fitted, axis=1, keepdims=True) + 1e-08) if normalize else fitted
    np.testing.assert_allclose(layer(tf.constant(x)).numpy(), expected, rtol=1e-6)
    assert layer.n_features == width and layer.compute_output_shape((None, 5)) == (None, width)


def test_amplitude_encoding_matches_pennylane_embedding():
    x = np.random.default_rng(5).normal(size=(3, 6))
    out = L.AmplitudeEncoding(n_qubits=3)(tf.constant(x)).numpy()
    dev = qml.device("default.qubit", wires=3)

    @qml.qnode(dev)
    def state(row):
        qml.AmplitudeEmbedding(row, wires=range(3), normalize=True, pad_with=0.0)
        return qml.state()

    for r in range(3):
        np.testing.assert_allclose(out[r], state(x[r]).real, atol=1e-7)


@pytest.mark.parametrize(
    "rows, scaling, expected",
    [
        ([[0.1, 0.2]], np.pi, [[0.1 * np.pi, 0.2 * np.pi, 0.0, 0.0]]),
        ([[1, 2, 3, 4, 5, 6]], 1.0, [[1, 2, 3, 4]]),
        ([[1, 2, 3, 4]], 2, [[2, 4, 6, 8]]),
    ],
)
def test_angle_encoding_fits_then_scales(rows, scaling, expected):
    layer = L.AngleEncoding(4, scaling)
    assert isinstance(layer.scaling, float) and layer.get_config()["scaling"] == float(scaling)
    np.testing.assert_allclose(layer(tf.constant(rows, tf.float32)).numpy(), expected, rtol=1e-6)


@pytest.mark.parametrize("make", [lambda: L.AmplitudeEncoding(2), lambda: L.AngleEncoding(4)])
@pytest.mark.parametrize("width", [2, 4, 7])
def test_encodings_agree_eagerly_traced_with_unknown_width_and_in_fit(make, width):
    layer = make()
    x = tf.constant(np.random.default_rng(width).normal(size=(4, width)), tf.float32)
    eager = layer(x).numpy()
    traced = tf.function(layer.call, input_signature=[tf.TensorSpec([None, None], tf.float32)])
    np.testing.assert_array_equal(traced(x).numpy(), eager)
    model = keras.Sequential([keras.Input((width,)), layer, keras.layers.Dense(1)])
    model.compile("sgd", "mse")
    model.fit(x, tf.zeros((4, 1)), epochs=1, verbose=0)
    np.testing.assert_array_equal(keras.Model(model.inputs, model.layers[0].output).predict(x, verbose=0), eager)


def test_amplitude_encoding_passes_no_gradient_and_angle_encoding_does():
    x = tf.constant([[1.0, 2.0]])
    with tf.GradientTape(persistent=True) as tape:
        tape.watch(x)
        amplitude = tf.reduce_sum(L.AmplitudeEncoding(1)(x))
        angle = tf.reduce_sum(L.AngleEncoding(3)(x))
    assert tape.gradient(amplitude, x) is None
    np.testing.assert_allclose(tape.gradient(angle, x).numpy(), [[np.pi, np.pi]], rtol=1e-6)


def test_encoding_signatures_and_config():
    assert L.AmplitudeEncoding.__init__.__defaults__ == (True,)
    assert L.AngleEncoding.__init__.__defaults__ == (3.141592653589793,)
    assert L.AngleEncoding.__init__.__kwdefaults__ is None
    assert L.AmplitudeEncoding.call.__doc__ == "Encode classical data as quantum amplitudes"
    config = L.AmplitudeEncoding(n_qubits=3, normalize=0).get_config()
    assert config["n_qubits"] == 3 and config["normalize"] is False
    again = L.AmplitudeEncoding(**config)
    assert (again.n_features, again.normalize) == (8, False)


def test_keras_save_and_load_all_four_layers(tmp_path):
    from korvane.tensorflow.dense_circuit_layer import QuantumDense

    keras.utils.set_random_seed(1)
    inputs = keras.Input((3,))
    dense = QuantumDense(n_qubits=4, use_bias=True, activation="tanh")(L.AngleEncoding(4, 0.5)(inputs))
    circuit = L.QuantumLayer(n_qubits=2)(L.AmplitudeEncoding(1)(inputs))
    model = keras.Model(inputs, [dense, circuit])
    x = np.random.default_rng(2).normal(size=(5, 3)).astype(np.float32)
    before = model.predict(x, verbose=0)[0]
    path = tmp_path / "m.keras"
    model.save(path)
    loaded = keras.models.load_model(
        path,
        custom_objects={
            "QuantumDense": QuantumDense,
            "QuantumLayer": L.QuantumLayer,
            "AngleEncoding": L.AngleEncoding,
            "AmplitudeEncoding": L.AmplitudeEncoding,
        },
    )
    np.testing.assert_allclose(loaded.predict(x, verbose=0)[0], before, atol=1e-6)
    assert [type(l).__name__ for l in loaded.layers[1:]] == [type(l).__name__ for l in model.layers[1:]]
    for a, b in zip(model.weights, loaded.weights):
        np.testing.assert_array_equal(a.numpy(), b.numpy())


BLOCKED = """
import sys
sys.modules["tensorflow"] = None
from korvane.tensorflow import layers as L
assert L.HAS_TENSORFLOW is False and L.tf is None and L.keras is None
assert L.QuantumLayer.__bases__ == (object,)
for make, text in [
    (lambda: L.QuantumLayer(n_qubits=2),
     "TensorFlow is required for QuantumLayer. Install with: pip install tensorflow"),
    (lambda: L.AmplitudeEncoding(2), "TensorFlow is required. Install with: pip install tensorflow"),
    (lambda: L.AngleEncoding(2), "TensorFlow is required. Install with: pip install tensorflow"),
]:
    try:
        make()
    except ImportError as e:
        assert str(e) == text, str(e)
    else:
        raise AssertionError("constructed")
try:
    L.QuantumLayer(n_qubits="2")
except TypeError as e:
    assert "Argument 'n_qubits'" in str(e)
for module in ("tf_spsa", "dense_circuit_layer", "variational_layer"):
    try:
        __import__("korvane.tensorflow." + module)
    except ImportError:
        pass
    else:
        raise AssertionError(module + " imported")
print("ok")
"""


def test_without_tensorflow_the_module_imports_and_constructors_fail():
    import os

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", BLOCKED], capture_output=True, text=True, env=env, timeout=60)
    assert done.stdout.strip() == "ok", done.stderr


# Ten interrupted fits in one process, alternating the default graph execution and run_eagerly. Each run's
# SIGINT comes from a thread, a varied time after a varied training batch begins; the layer's work must let
# that thread run. Prints the fits interrupted, the runs after which the model trained and predicted, and the
# longest wait from the signal to the KeyboardInterrupt.
INTERRUPTED_FITS = """
    import gc, os, signal, threading, time
    import numpy as np

    class Interrupter(keras.callbacks.Callback):
        def __init__(self, batch, delay):
            super().__init__()
            self.batch, self.sent = batch, None
            self.timer = threading.Timer(delay, self.send)

        def send(self):
            self.sent = time.monotonic()
            os.kill(os.getpid(), signal.SIGINT)

        def on_train_batch_begin(self, batch, logs=None):
            if batch == self.batch and self.timer.ident is None:
                self.timer.start()

    rng = np.random.default_rng({seed})
    x = rng.uniform(-1, 1, (16, 2)).astype(np.float32)
    y = rng.uniform(-1, 1, (16, 1)).astype(np.float32)
    models = []
    for eager in (False, True):
        model = keras.Sequential([keras.Input((2,)), QuantumLayer(n_qubits=2, depth=1), keras.layers.Dense(1)])
        model.compile("adam", "mse", run_eagerly=eager)
        model.fit(x[:4], y[:4], epochs=1, verbose=0)  # traced before any interrupt
        models.append(model)
    waits, usable = [], 0
    for i in range(10):
        model = models[i % 2]
        # An interrupted fit's tf.data iterator, with its threads and their memory, lives on in the cycle of its
        # KeyboardInterrupt's traceback, and TensorFlow's traced functions are finalized by the collector, where
        # a KeyboardInterrupt is lost: both are collected here, before the signal may land.
        gc.collect()
        stop = Interrupter(int(rng.integers(4)), float(rng.uniform(0, 0.03)))
        try:
            try:
                model.fit(x, y, epochs=100, batch_size=4, verbose=0, callbacks=[stop])
            finally:
                if stop.timer.ident is not None:
                    stop.timer.join()
        except KeyboardInterrupt:
            waits.append(time.monotonic() - stop.sent)
        trained = len(model.fit(x[:4], y[:4], epochs=1, verbose=0).history["loss"]) == 1
        usable += trained and bool(np.isfinite(model.predict(x, verbose=0)).all())
    print(len(waits), usable, max(waits, default=-1.0))
"""


@pytest.mark.timeout(400)
def test_ctrl_c_in_keras_fit_interrupts_cleanly_and_training_goes_on():
    """Thirty interrupts of fit in three processes at once, with every core kept busy, with the default graph
    execution and run eagerly (where TensorFlow's py_function bridge aborts the process if KeyboardInterrupt
    reaches its own steps): each fit the signal ends, it ends with KeyboardInterrupt within 1 s, and the model
    then trains and predicts. At most two of the thirty signals may go unanswered: each circuit runs through
    asyncio.run, whose own SIGINT handling drops a signal landing in a narrow window (a tight loop of
    asyncio.run over a bare coroutine loses about one in 6,500); a fault of the layer's deferral loses far
    more."""
    from concurrent.futures import ThreadPoolExecutor

    from builders.interrupts import busy_cores
    from builders.isolated import run_isolated

    def interrupted_fits(seed):
        return run_isolated(
            INTERRUPTED_FITS.format(seed=seed),
            setup="""
            import tensorflow as tf
            keras = tf.keras
            from korvane.tensorflow.layers import QuantumLayer
        """,
            timeout=240,
            memory=8 << 30,
        )

    with busy_cores(240), ThreadPoolExecutor(3) as pool:
        outcomes = list(pool.map(interrupted_fits, range(3)))
    interrupted = 0
    for outcome in outcomes:
        assert outcome.returncode == 0, outcome.describe()
        count, usable, slowest = outcome.stdout.split()[-3:]
        assert int(usable) == 10 and float(slowest) < 1.0, outcome.describe()
        interrupted += int(count)
    assert interrupted >= 28, [outcome.describe() for outcome in outcomes]
