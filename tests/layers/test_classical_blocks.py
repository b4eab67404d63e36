"""EncodingLayer and DecodingLayer: normalization against scikit-learn, padding and cutting, scaling, the drawn
weights against NumPy's own draw, and the weight life cycle."""

import inspect
import warnings

import numpy as np
import pytest

from korvane.layers.classical_minimal.decoding_block import DecodingLayer
from korvane.layers.classical_minimal.encoding_block import EncodingLayer

POWER_WARNING = "target_dim=100 is not a power of 2. This may not align with qubit requirements."


# ---------------------------------------------------------------- encoding


@pytest.mark.parametrize("target, warns", [(256, False), (100, True), (1, False), (0, False), (-4, False)])
def test_power_of_two_warning(target, warns):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        EncodingLayer(target)
    assert [(w.category, str(w.message)) for w in caught] == ([(UserWarning, POWER_WARNING)] if warns else [])


@pytest.mark.parametrize("normalization, norm", [("l2", "l2"), ("l1", "l1")])
def test_normalization_matches_sklearn(normalization, norm):
    preprocessing = pytest.importorskip("sklearn.preprocessing")
    x = np.random.randn(6, 8)
    x[2] = 0.0
    out = EncodingLayer(8, normalization)(x)
    np.testing.assert_allclose(out, preprocessing.normalize(x, norm=norm), atol=1e-8)
    assert not out[2].any()


def test_norm_has_the_epsilon_on_every_row():
    row = np.array([[3.0, 4.0]])
    assert EncodingLayer(2)(row).tolist() == [[3 / (5 + 1e-8), 4 / (5 + 1e-8)]]
    assert EncodingLayer(2, "l1")(row).tolist() == [[3 / (7 + 1e-8), 4 / (7 + 1e-8)]]


def test_padding_and_cutting():
    x = np.random.randn(2, 3)
    padded = EncodingLayer(4)(x)
    assert padded.shape == (2, 4) and padded[:, 3].tolist() == [0.0, 0.0]
    wide = np.random.randn(2, 6)
    cut = EncodingLayer(4)(wide)
    assert cut.shape == (2, 4) and np.all(np.linalg.norm(cut, axis=1) < 1)
    np.testing.assert_array_equal(cut, (wide / (np.linalg.norm(wide, axis=1, keepdims=True) + 1e-8))[:, :4])
    ints = np.array([[1, 2], [3, 4]])
    assert EncodingLayer(4, "none", 0.5)(ints).tolist() == [[1, 2, 0, 0], [3, 4, 0, 0]]
    assert EncodingLayer(2, "none")(ints) is ints
    view = EncodingLayer(1, "none")(ints)
    assert np.shares_memory(view, ints) and view.tolist() == [[1], [3]]
    assert EncodingLayer(4, "none", 1)(np.zeros((1, 2))).tolist() == [[0.0, 0.0, 1.0, 1.0]]


def test_encoding_configuration_and_refusals():
    layer = EncodingLayer(8, "l1", 1, anything=True)
    assert layer.get_config() == {"target_dim": 8, "normalization": "l1", "padding_value": 1.0}
    assert EncodingLayer(8.9).target_dim == 8
    assert list(inspect.signature(EncodingLayer).parameters) == ["target_dim", "normalization", "padding_value",
                                                                 "kwargs"]
    with pytest.raises(ValueError, match="^Unknown normalization: L2$"):
        EncodingLayer(4, "L2")(np.ones((1, 2)))
    with pytest.raises(ValueError, match="^target_dim must be non-negative, got -4$"):
        EncodingLayer(-4)(np.ones((1, 6)))
    with pytest.raises(ValueError):
        EncodingLayer(4)(np.ones(3))
    for args in (("8",), (8, None), (8, "l2", "x")):
        with pytest.raises(TypeError):
            EncodingLayer(*args)
    with pytest.raises(TypeError):
        EncodingLayer(8, "l2", 0.0, 1)
    layer.target_dim, layer.normalization = 2, "none"
    assert layer(np.ones((1, 3))).shape == (1, 2)


# ---------------------------------------------------------------- decoding


@pytest.mark.parametrize("scaling, x, expected", [
    ("expectation", [[-1.0, 0.0, 1.0]], [[0.0, 0.5, 1.0]]),
    ("expectation", [[3.0, -3.0]], [[2.0, -1.0]]),
    ("probability", [[-0.2, 0.5, 1.3]], [[0.0, 0.5, 1.0]]),
    ("none", [[-7.0, 7.0]], [[-7.0, 7.0]]),
])
def test_scaling_only(scaling, x, expected):
    layer = DecodingLayer(scaling=scaling)
    assert layer(np.array(x)).tolist() == expected and layer.get_weights() is None and layer._initialized is True


def test_weights_are_drawn_once_from_numpy():
    np.random.seed(12)
    layer = DecodingLayer(output_dim=10)
    assert layer._initialized is False and layer.get_weights() is None
    x = np.random.rand(32, 8) * 2 - 1
    out = layer(x)
    np.random.seed(12)
    np.random.rand(32, 8)
    expected = np.random.randn(8, 10) * np.sqrt(2.0 / 18)
    np.testing.assert_array_equal(layer.get_weights(), expected)
    np.testing.assert_array_equal(out, np.dot((x + 1.0) / 2.0, expected))
    assert out.shape == (32, 10)
    weights = layer.get_weights()
    with pytest.raises(ValueError, match="not aligned"):
        layer(np.zeros((32, 6)))
    assert layer.get_weights() is weights


def test_weight_spread_is_glorot_normal():
    np.random.seed(0)
    entries = []
    for _ in range(200):
        layer = DecodingLayer(10)
        layer(np.zeros((2, 8)))
        entries.append(layer.get_weights())
    entries = np.concatenate(entries).ravel()
    target = np.sqrt(2 / 18)
    # the sample spread of N normal entries has a relative standard error of 1 / sqrt(2N)
    assert abs(entries.std() / target - 1) < 5 / np.sqrt(2 * entries.size)
    assert abs(entries.mean()) < 5 * target / np.sqrt(entries.size)


def test_set_weights():
    with pytest.raises(ValueError, match="^Cannot set weights when output_dim is None$"):
        DecodingLayer().set_weights(np.ones((4, 10)))
    layer = DecodingLayer(output_dim=10)
    with pytest.raises(ValueError) as info:
        layer.set_weights(np.ones((4, 5)))
    assert str(info.value) == "Expected weights shape (*, 10), got (4, 5)"
    assert layer.get_weights() is None and layer._initialized is False
    weights = np.ones((4, 10), dtype=np.float32)
    layer.set_weights(weights)
    state = np.random.get_state()[1].copy()
    out = layer(np.zeros((3, 4)))
    assert layer.get_weights() is weights and np.array_equal(np.random.get_state()[1], state)
    assert out.tolist() == [[2.0] * 10] * 3
    weights[0, 0] = 5.0
    assert layer(np.array([[1.0, -1, -1, -1]]))[0, 0] == 5.0


def test_decoding_edge_cases():
    assert DecodingLayer(output_dim=0)(np.ones((5, 3))).shape == (5, 0)
    layer = DecodingLayer(10, "Expectation")
    with pytest.raises(ValueError, match="^Unknown scaling: Expectation$"):
        layer(np.ones((2, 3)))
    assert layer.get_weights().shape == (3, 10)
    with pytest.raises(ValueError, match="^output_dim must be non-negative, got -3$"):
        DecodingLayer(-3)
    zero = DecodingLayer(0)
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        zero(np.ones((2, 0)))
    assert zero.get_weights() is None and zero._initialized is False
    assert DecodingLayer(10, "none").get_config() == {"output_dim": 10, "scaling": "none"}
    assert DecodingLayer(7.9).output_dim == 7
    with pytest.raises(TypeError, match="Argument 'output_dim'"):
        DecodingLayer("10")
    with pytest.raises(TypeError, match="Argument 'scaling'"):
        DecodingLayer(10, None)
    with pytest.raises(TypeError, match="Argument 'input_dim'"):
        DecodingLayer(10)._initialize_projection(None)
