"""QuantumPooling: pooled values against NumPy reshape reductions, dtypes, construction and refusals."""

import numpy as np
import pytest
from korvane.layers.quantum_core.qubit_pooling import QuantumPooling


@pytest.mark.parametrize(
    "aggregation, expected", [("mean", [0.5, 2.5, 4.5, 6.5]), ("max", [1, 3, 5, 7]), ("sum", [1, 5, 9, 13])]
)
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
    assert (
        layer.pool_size,
        layer.pooling_type,
        layer.aggregation,
        layer.backend,
        layer.backend_instance,
        layer.output_qubits,
        layer.executor,
    ) == (2, "measurement", "mean", "ionq", None, 4, None)
    assert list(layer.get_config()) == [
        "n_qubits",
        "pool_size",
        "pooling_type",
        "aggregation",
        "backend",
        "output_qubits",
    ]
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
