"""QuantumReadout: class check, angles, both readouts against scipy.special.softmax, refusals."""

import asyncio

import numpy as np
import pytest
import scipy.special
from korvane.layers.quantum_core.measurement_readout import QuantumReadout


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize(
    "n_qubits, n_classes, message",
    [
        (3, 8, None),
        (1, 2, None),
        (3, 9, "Need 4 qubits for 9 classes, got 3"),
        (3, 10, "Need 4 qubits for 10 classes, got 3"),
        (-1, 1, "Need 0 qubits for 1 classes, got -1"),
        (0, 1, None),
    ],
)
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
    assert QuantumReadout(4, 10).get_config() == {
        "n_qubits": 4,
        "n_classes": 10,
        "readout_type": "computational",
        "backend": "ionq",
    }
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
    return np.array(
        [[row[c] * np.cos(theta[c]) + np.sin(theta[c]) if c < len(row) else 0.0 for c in range(k)] for row in x]
    )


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
    strided = np.asfortranarray(np.random.randn(5, 2 * width).astype(np.float32))[:, ::2]
    np.testing.assert_allclose(
        layer(strided), scipy.special.softmax(reference_scores(layer, strided), axis=1), rtol=1e-6
    )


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
    np.testing.assert_allclose(layer._compute_logits(np.array([5.0, 2.0, 7.0, 1.0])), [1.0, 2.0, 1.0, 1.0], atol=1e-15)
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


@pytest.mark.parametrize(
    "layer, message",
    [
        (lambda: QuantumReadout(2, 2, "Z"), "Unknown readout type: Z"),
        (lambda: QuantumReadout(0, 1), "computational readout needs n_qubits >= 1, got 0"),
        (lambda: QuantumReadout(2, 0), "readout needs n_classes >= 1, got 0"),
        (lambda: QuantumReadout(2, -2, "expectation"), "readout needs n_classes >= 1, got -2"),
    ],
)
def test_readout_refusals_at_the_call(layer, message):
    with pytest.raises(ValueError) as info:
        layer()(np.ones((2, 3)))
    assert str(info.value) == message


def test_zero_qubit_expectation_readout_works():
    np.testing.assert_allclose(QuantumReadout(0, 1, "expectation")(np.ones((2, 3))), np.ones((2, 1)))
