"""The numpy layers: readout, nonlinearity, pooling (against SciPy and NumPy references), and the blocking call
of the asynchronous core layers."""

import asyncio
import threading

import numpy as np
import pytest
import scipy.special

from korvane.layers.quantum_core.damping_activation import QuantumNonlinearity
from korvane.layers.quantum_core.feature_circuit_layer import QuantumFeatureExtractor
from korvane.layers.quantum_core.measurement_readout import QuantumReadout
from korvane.layers.quantum_core.qubit_pooling import QuantumPooling

SYNC_MESSAGE = "Cannot use synchronous call in async context. Use 'await layer.call_async(inputs)' instead."


def run(coro):
    return asyncio.run(coro)


# ---------------------------------------------------------------- readout


@pytest.mark.parametrize("n_qubits, n_classes, message", [
    (3, 8, None), (1, 2, None), (3, 9, "Need 4 qubits for 9 classes, got 3"),
    (3, 10, "Need 4 qubits for 10 classes, got 3"), (-1, 1, "Need 0 qubits for 1 classes, got -1"), (0, 1, None)])
def test_readout_class_check(n_qubits, n_classes, message):
    if message is None:
        assert len(QuantumReadout(n_qubits, n_classes).readout_params) == max(n_qubits, 0)
    else:
        with pytest.raises(ValueError) as info:
            QuantumReadout(n_qubits, n_classes)
        assert str(info.value) == message


def test_readout_construction_config_and_angles():
    np.random.seed(4)
    r = QuantumReadout(4.9, 10, backend="x", backend_instance=object(), extra=1)
    np.random.seed(4)
    assert r.readout_params == {f"readout_theta_{q}": 0.1 * np.random.randn() for q in range(4)}
    assert all(type(v) is float for v in r.readout_params.values()) and r.executor is None
    assert QuantumReadout(4, 10).get_config() == {"n_qubits": 4, "n_classes": 10, "readout_type": "computational",
                                                  "backend": "ionq"}
    spread = np.std([v for _ in range(300) for v in QuantumReadout(4, 2).readout_params.values()])
    assert 0.09 < spread < 0.11
    for kwargs in ({"readout_type": None}, {"n_classes": "2"}):
        with pytest.raises(TypeError, match="Argument"):
            QuantumReadout(**{"n_qubits": 2, "n_classes": 2, **kwargs})
    with pytest.raises(TypeError, match="Argument 'params'"):
        r.set_parameters([])


def reference_scores(layer, x):
    n, k = layer.n_qubits, layer.n_classes
    theta = [layer.readout_params.get(f"readout_theta_{c % n}", 0.0) for c in range(k)]
    return np.array([[row[c] * np.cos(theta[c]) + np.sin(theta[c]) if c < len(row) else 0.0 for c in range(k)]
                     for row in x])


@pytest.mark.parametrize("width", [2, 6, 40])
def test_computational_readout_matches_scipy(width):
    layer = QuantumReadout(3, 6)
    x = np.random.randn(5, width)
    out = layer(x)
    assert out.dtype == np.float32 and out.shape == (5, 6)
    np.testing.assert_allclose(out, scipy.special.softmax(reference_scores(layer, x), axis=1), rtol=1e-6)
    full = layer._compute_logits(x[0])
    assert full.shape == (8,) and full.dtype == np.float64
    np.testing.assert_allclose(full[:6], reference_scores(layer, x[:1])[0], rtol=1e-15)
    assert run(layer.call_async(x, training=True)).tolist() == out.tolist()


def test_readout_with_many_qubits_needs_no_huge_logits():
    layer = QuantumReadout(40, 3)
    x = np.random.randn(2, 5)
    np.testing.assert_allclose(layer(x), scipy.special.softmax(reference_scores(layer, x), axis=1), rtol=1e-6)


def test_readout_angles_shared_by_classes_and_missing_angles():
    layer = QuantumReadout(2, 4)
    layer.set_parameters({})
    x = np.array([[1.0, 2.0, 3.0]])
    np.testing.assert_allclose(layer(x), scipy.special.softmax([[1.0, 2.0, 3.0, 0.0]], axis=1), rtol=1e-6)
    params = {"readout_theta_0": np.pi / 2}
    layer.set_parameters(params)
    assert layer.readout_params is params
    np.testing.assert_allclose(layer._compute_logits(np.array([5.0, 2.0, 7.0, 1.0])), [1.0, 2.0, 1.0, 1.0],
                               atol=1e-15)
    params.clear()  # adopted by reference: every angle is 0 now
    low = layer(np.full((1, 2), -50.0))
    assert low[0, 2] + low[0, 3] > 0.999


def test_expectation_readout():
    layer = QuantumReadout(2, 3, "expectation")
    x32 = np.random.randn(4, 5).astype(np.float32)
    out = layer(x32)
    assert out.dtype == np.float32
    np.testing.assert_allclose(out, scipy.special.softmax(x32[:, :3], axis=1), rtol=1e-6)
    narrow = layer(np.array([[1, 2]]))
    assert narrow.dtype == np.float64
    np.testing.assert_allclose(narrow, scipy.special.softmax([[1.0, 2.0, 0.0]], axis=1))
    np.testing.assert_allclose(layer(np.zeros((2, 0))), np.full((2, 3), 1 / 3))
    assert layer(np.zeros((0, 4))).shape == (0, 3)


def test_softmax_is_stable_and_empty_batches():
    got = QuantumReadout(1, 2)._softmax(np.array([1000.0, 1001.0]))
    assert got.tolist() == [0.2689414213699951, 0.7310585786300049]
    np.testing.assert_allclose(got, scipy.special.softmax([1000.0, 1001.0]))
    empty = QuantumReadout(2, 3)(np.zeros((0, 4)))
    assert empty.shape == (0,) and empty.dtype == np.float32
    np.testing.assert_allclose(QuantumReadout(2, 4)(np.zeros((3, 0))), np.full((3, 4), 0.25), rtol=1e-6)


@pytest.mark.parametrize("layer, message", [
    (lambda: QuantumReadout(2, 2, "Z"), "Unknown readout type: Z"),
    (lambda: QuantumReadout(0, 1), "computational readout needs n_qubits >= 1, got 0"),
    (lambda: QuantumReadout(2, 0), "readout needs n_classes >= 1, got 0"),
    (lambda: QuantumReadout(2, -2, "expectation"), "readout needs n_classes >= 1, got -2"),
])
def test_readout_refusals_at_the_call(layer, message):
    with pytest.raises(ValueError) as info:
        layer()(np.ones((2, 3)))
    assert str(info.value) == message


def test_zero_qubit_expectation_readout_works():
    np.testing.assert_allclose(QuantumReadout(0, 1, "expectation")(np.ones((2, 3))), np.ones((2, 1)))


# ---------------------------------------------------------------- nonlinearity


@pytest.mark.parametrize("strength, x, expected", [
    (0.1, [[2.0, -2.0, 0.0]], [[1.8973665961010275, -0.2, 0.0]]),
    (0.0, [[2.0, -2.0]], [[2.0, -0.2]]),
    (1.0, [[2.0, -2.0]], [[0.0, -0.2]]),
    (3.0, [[2.0, -2.0]], [[0.0, -0.2]]),
    (-1.0, [[2.0, -2.0]], [[2.0, -0.2]]),
])
def test_amplitude_damping(strength, x, expected):
    out = QuantumNonlinearity(2, strength=strength)(np.array(x))
    assert out.tolist() == expected


def test_amplitude_damping_dtypes_and_shapes():
    layer = QuantumNonlinearity(2)
    ints = layer(np.array([[5, -5]]))
    assert ints.dtype == np.array([1]).dtype and ints.tolist() == [[4, 0]]
    nan = layer(np.array([[np.nan, 1.0]]))
    assert np.isnan(nan[0, 0])
    assert layer(np.zeros((0, 3))).shape == (0, 3)
    f32 = layer(np.array([[2.0, -2.0]], dtype=np.float32))
    assert f32.dtype == np.float32
    np.testing.assert_allclose(f32, [[1.8973666, -0.2]], rtol=1e-6)
    assert layer(np.ones((2, 2, 1))).shape == (2, 2, 1)
    with pytest.raises(ValueError, match="two-dimensional|batch_size"):
        layer(np.ones(3))
    with pytest.raises(ValueError, match="truth value"):
        layer(np.ones((2, 2, 2)))


def test_phase_damping_and_parametric():
    x = np.random.randn(3, 4)
    np.testing.assert_array_equal(QuantumNonlinearity(2, "phase_damping", 0.36)(x), x * np.sqrt(1 - 0.36))
    assert not QuantumNonlinearity(2, "phase_damping", 1.5)(x).any()
    np.testing.assert_array_equal(QuantumNonlinearity(2, "phase_damping", -1)(x, training=True), x)
    np.random.seed(8)
    noisy = QuantumNonlinearity(2, "phase_damping", 0.36)(x, training=True)
    np.random.seed(8)
    np.testing.assert_array_equal(noisy, x * np.sqrt(1 - 0.36) + np.random.randn(3, 4) * 0.36 * 0.1)
    for s in (0.0, 0.1, 2.0, -0.5):
        np.testing.assert_array_equal(QuantumNonlinearity(2, "parametric", s)(x), np.tanh(x * s))


def test_learnable_strength_and_config():
    layer = QuantumNonlinearity(4, learnable=1)
    assert layer.strength_param.dtype == np.float32 and layer.learnable is True
    np.testing.assert_array_equal(layer(np.array([[1.0]])), [[np.sqrt(1 - 0.10000000149011612)]])
    layer.set_strength(0.5)
    np.testing.assert_allclose(layer(np.array([[1.0]])), [[np.sqrt(0.5)]])
    assert layer.get_config()["strength"] == 0.1
    plain = QuantumNonlinearity(8)
    assert list(plain.get_config().items()) == [("n_qubits", 8), ("nonlinearity_type", "amplitude_damping"),
                                                ("strength", 0.1), ("learnable", False), ("backend", "ionq")]
    plain.set_strength(1)
    assert plain.get_config()["strength"] == 1.0 and not hasattr(plain, "strength_param")
    assert QuantumNonlinearity(4.9).n_qubits == 4 and plain.executor is None
    plain.learnable = True
    with pytest.raises(AttributeError):
        plain(np.ones((1, 1)))
    with pytest.raises(TypeError, match="Argument 'n_qubits'"):
        QuantumNonlinearity("4")
    with pytest.raises(TypeError, match="strength"):
        plain.set_strength("0.5")


@pytest.mark.parametrize("mode", ["relu", "Amplitude_Damping"])
def test_unknown_nonlinearity_fails_at_the_call(mode):
    layer = QuantumNonlinearity(2, mode)
    with pytest.raises(ValueError) as info:
        layer(np.ones((1, 1)))
    assert str(info.value) == f"Unknown nonlinearity type: {mode}"


# ---------------------------------------------------------------- pooling


@pytest.mark.parametrize("aggregation, expected", [("mean", [0.5, 2.5, 4.5, 6.5]), ("max", [1, 3, 5, 7]),
                                                   ("sum", [1, 5, 9, 13])])
@pytest.mark.parametrize("pooling_type", ["measurement", "partial_trace"])
def test_pooling_row(pooling_type, aggregation, expected):
    layer = QuantumPooling(8, pooling_type=pooling_type, aggregation=aggregation)
    assert layer(np.arange(8.0)[None]).tolist() == [expected]


@pytest.mark.parametrize("shape, pool", [((3, 10), 2), ((5, 12), 3), ((0, 7), 2), ((4, 0), 2), ((2, 8, 1), 2)])
def test_pooling_matches_reshape_mean(shape, pool):
    x = np.random.randn(*shape)
    out = QuantumPooling(pool * 2, pool)(x)
    if x.ndim == 2:
        np.testing.assert_array_equal(out, x.reshape(shape[0], shape[1] // pool, pool).mean(2))
        if x.size:
            np.testing.assert_array_equal(out, x.reshape(shape[0], -1, pool).mean(2))
    assert out.shape == (shape[0], shape[1] // pool) and not np.shares_memory(out, x)


def test_pooling_construction():
    layer = QuantumPooling(8, extra="dropped")
    assert (layer.pool_size, layer.pooling_type, layer.aggregation, layer.backend, layer.backend_instance,
            layer.output_qubits, layer.executor) == (2, "measurement", "mean", "ionq", None, 4, None)
    assert list(layer.get_config()) == ["n_qubits", "pool_size", "pooling_type", "aggregation", "backend",
                                        "output_qubits"]
    assert QuantumPooling(**layer.get_config()).get_config() == layer.get_config()
    assert QuantumPooling(0).output_qubits == 0 and not hasattr(layer, "extra")
    for n, p in [(8, 3), (2, 4)]:
        with pytest.raises(ValueError) as info:
            QuantumPooling(n, p)
        assert str(info.value) == f"n_qubits ({n}) must be divisible by pool_size ({p})"
    with pytest.raises(ZeroDivisionError):
        QuantumPooling(8, 0)
    with pytest.raises(TypeError, match="Argument 'aggregation'"):
        QuantumPooling(8, aggregation=None)


def test_pooling_dtypes_nan_and_failures():
    ints = np.arange(8)[None]
    assert QuantumPooling(8)(ints).dtype == np.float64
    assert QuantumPooling(8, aggregation="max")(ints).dtype == ints.dtype
    assert QuantumPooling(8, aggregation="sum")(np.arange(8, dtype=np.int8)[None]).dtype == np.int64
    for aggregation in ("mean", "max", "sum"):
        assert QuantumPooling(8, aggregation=aggregation)(np.ones((1, 8), np.float32)).dtype == np.float32
        assert np.isnan(QuantumPooling(8, aggregation=aggregation)(np.array([[np.nan, 1.0, 2.0, 3.0]]))[0, 0])
    with pytest.raises(ValueError, match="Unknown pooling type: MEASUREMENT"):
        QuantumPooling(8, pooling_type="MEASUREMENT")(np.ones((1, 8)))
    with pytest.raises(ValueError, match="Unknown aggregation: median"):
        QuantumPooling(8, aggregation="median")(np.ones((1, 8)))
    with pytest.raises(ValueError, match="reshape"):
        QuantumPooling(8, aggregation="median")(np.ones((3, 7)))
    with pytest.raises(AttributeError):
        QuantumPooling(8)([[1.0, 2.0]])


# ---------------------------------------------------------------- the blocking call

LAYERS = {
    "readout": lambda: QuantumReadout(2, 2),
    "nonlinearity": lambda: QuantumNonlinearity(2),
    "pooling": lambda: QuantumPooling(2),
    "feature extractor": lambda: QuantumFeatureExtractor(1, depth=1, backend="simulator"),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("make", LAYERS.values(), ids=LAYERS.keys())
async def test_blocking_call_refuses_a_running_loop(make):
    layer = make()
    loop = asyncio.get_running_loop()
    with pytest.raises(RuntimeError) as info:
        layer(np.ones((1, 2)))
    assert str(info.value) == SYNC_MESSAGE
    assert asyncio.get_event_loop() is loop and len(asyncio.all_tasks()) == 1


@pytest.mark.parametrize("make", LAYERS.values(), ids=LAYERS.keys())
def test_blocking_call_makes_one_loop_per_thread_and_keeps_it(make):
    seen = {}

    def worker():
        layer = make()
        first = layer(np.ones((1, 2)))
        loop = asyncio.get_event_loop()
        second = layer(np.ones((1, 2)))
        seen.update(first=first, second=second, loop=loop, again=asyncio.get_event_loop())
        loop.close()
        layer(np.ones((1, 2)))  # a closed loop is replaced
        seen["replaced"] = asyncio.get_event_loop()
        seen["replaced"].close()

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join(30)
    assert seen["loop"] is seen["again"] and not seen["replaced"] is seen["loop"]
    np.testing.assert_array_equal(seen["first"], seen["second"])


def test_blocking_call_passes_errors_through():
    def worker(box):
        try:
            QuantumReadout(2, 2, "bad")(np.ones((1, 2)))
        except ValueError as error:
            box.append(str(error))
        asyncio.get_event_loop().close()

    box = []
    thread = threading.Thread(target=worker, args=(box,))
    thread.start()
    thread.join(30)
    assert box == ["Unknown readout type: bad"]
