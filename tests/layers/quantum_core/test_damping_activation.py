"""QuantumNonlinearity: the three modes, dtypes, the strength in force, refusals."""

import numpy as np
import pytest
from korvane.layers.quantum_core.damping_activation import QuantumNonlinearity


@pytest.mark.parametrize(
    "strength, x, expected",
    [
        (0.1, [[2.0, -2.0, 0.0]], [[1.8973665961010275, -0.2, 0.0]]),
        (0.0, [[2.0, -2.0]], [[2.0, -0.2]]),
        (1.0, [[2.0, -2.0]], [[0.0, -0.2]]),
        (3.0, [[2.0, -2.0]], [[0.0, -0.2]]),
        (-1.0, [[2.0, -2.0]], [[2.0, -0.2]]),
    ],
)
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
    assert list(plain.get_config().items()) == [
        ("n_qubits", 8),
        ("nonlinearity_type", "amplitude_damping"),
        ("strength", 0.1),
        ("learnable", False),
        ("backend", "ionq"),
    ]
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
def test_unknown_nonlinearity_is_refused_at_construction_and_at_the_call(mode):
    with pytest.raises(ValueError) as info:
        QuantumNonlinearity(2, mode)
    assert str(info.value) == (
        f"Unknown nonlinearity type: {mode}. Use 'amplitude_damping', 'phase_damping', or 'parametric'"
    )
    layer = QuantumNonlinearity(2)
    layer.nonlinearity_type = mode  # an attribute assigned later is matched at the call
    with pytest.raises(ValueError) as info:
        layer(np.ones((1, 1)))
    assert str(info.value) == f"Unknown nonlinearity type: {mode}"
