"""EncodingLayer: normalization against scikit-learn, the epsilon, padding and cutting, settings and refusals."""

import inspect
import warnings

import numpy as np
import pytest
from korvane.layers.classical_minimal.encoding_block import EncodingLayer

POWER_WARNING = "target_dim=100 is not a power of 2. This may not align with qubit requirements."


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
    assert list(inspect.signature(EncodingLayer).parameters) == [
        "target_dim",
        "normalization",
        "padding_value",
        "kwargs",
    ]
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
