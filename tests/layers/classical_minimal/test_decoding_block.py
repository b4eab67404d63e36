"""DecodingLayer: scaling, the drawn weights against NumPy's own draw and their spread, the weight life cycle."""

import numpy as np
import pytest
from korvane.layers.classical_minimal.decoding_block import DecodingLayer


@pytest.mark.parametrize(
    "scaling, x, expected",
    [
        ("expectation", [[-1.0, 0.0, 1.0]], [[0.0, 0.5, 1.0]]),
        ("expectation", [[3.0, -3.0]], [[2.0, -1.0]]),
        ("probability", [[-0.2, 0.5, 1.3]], [[0.0, 0.5, 1.0]]),
        ("none", [[-7.0, 7.0]], [[-7.0, 7.0]]),
    ],
)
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
