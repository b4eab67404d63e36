"""Data pipeline: normalisation against scikit-learn, batching, aggregation against SciPy, stage wiring."""

import numpy as np
import pytest
from korvane.workflows.data_flow import (
    BatchProcessor,
    DataPipeline,
    QuantumDataEncoder,
    ResultAggregator,
    create_data_flow,
)
from scipy import stats
from sklearn.preprocessing import MinMaxScaler, StandardScaler

from korvane.workflows import data_flow


def identity(x):
    return x


# ------------------------------------------------------------------ encoder


@pytest.mark.parametrize("mode, scaler", [("minmax", MinMaxScaler), ("standard", StandardScaler)])
def test_normalisation_matches_scikit_learn(mode, scaler):
    rng = np.random.default_rng(7)
    train = rng.normal(3.0, 2.0, size=(40, 5))
    test = rng.normal(3.0, 4.0, size=(9, 5))  # beyond the fitted range: no clipping either side
    enc = QuantumDataEncoder(identity, mode)
    enc.fit(train)
    reference = scaler().fit(train)
    np.testing.assert_allclose(enc.normalize(test), reference.transform(test), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize(
    "mode, train, data, expected, stats_after",
    [
        ("minmax", [[1, 10], [3, 10], [5, 10]], [3, 10], [0.5, 0.0], {"_min": [1, 10], "_max": [5, 10]}),
        ("minmax", [[0], [10]], [[20]], [[2.0]], {}),
        ("minmax", [[0], [10]], [[-5]], [[-0.5]], {}),
        ("standard", [[1, 2], [3, 2]], [[1, 2], [3, 2]], [[-1, 0], [1, 0]], {"_mean": [2, 2], "_std": [1, 0]}),
    ],
)
def test_normalisation_goldens(mode, train, data, expected, stats_after):
    enc = QuantumDataEncoder(identity, normalization=mode)
    enc.fit(np.array(train, dtype=float))
    out = enc.normalize(np.array(data, dtype=float))
    np.testing.assert_array_equal(out, expected)
    for name, value in stats_after.items():  # zero ranges are replaced in a copy only
        np.testing.assert_array_equal(getattr(enc, name), value)


@pytest.mark.parametrize(
    "mode, fit",
    [
        ("minmax", False),
        ("standard", False),
        ("none", True),
        ("MinMax", True),
        ("standard ", True),
    ],
)
def test_normalize_returns_the_same_object(mode, fit):
    enc = QuantumDataEncoder(identity, mode)
    if fit:
        enc.fit(np.arange(6.0).reshape(3, 2))
    data = np.array([1.0, 2.0])
    assert enc.normalize(data) is data


def test_fit_under_one_mode_leaves_the_other_unfitted():
    enc = QuantumDataEncoder(identity)
    enc.fit(np.array([[1.0], [3.0]]))
    enc.normalization = "standard"
    data = np.array([2.0])
    assert enc.normalize(data) is data
    enc.fit(np.array([[1.0], [3.0]]))
    np.testing.assert_array_equal(enc.normalize(data), [0.0])
    np.testing.assert_array_equal(enc._min, [1.0])


def test_fit_errors_follow_numpy():
    enc = QuantumDataEncoder(identity)
    enc.fit(np.array([[1.0], [2.0]]))
    with pytest.raises(ValueError):
        enc.fit(np.empty((0, 1)))
    np.testing.assert_array_equal(enc._min, [1.0])
    flat = QuantumDataEncoder(identity)
    flat.fit(np.array([1.0, 2.0, 3.0]))
    with pytest.raises(TypeError):
        flat.normalize(np.array([2.0]))


def test_encode_goes_through_normalize_and_call_through_encode():
    seen = []

    class Halving(QuantumDataEncoder):
        def normalize(self, data):
            return data / 2

    enc = Halving(lambda x: seen.append(x) or "circuit", "none")
    assert enc(np.array([4.0])) == "circuit"
    np.testing.assert_array_equal(seen, [[2.0]])

    class Loud(QuantumDataEncoder):
        def encode(self, data):
            return ("encoded", data)

    assert Loud(identity)(3) == ("encoded", 3)


@pytest.mark.parametrize(
    "kwargs, name, got",
    [
        ({"normalization": None}, "normalization", "NoneType"),
        ({"normalization": 1}, "normalization", "int"),
    ],
)
def test_encoder_argument_types(kwargs, name, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got {got}\)$"):
        QuantumDataEncoder(identity, **kwargs)


def test_str_subclass_is_refused():
    class Mode(str):
        pass

    with pytest.raises(TypeError, match="expected str, got Mode"):
        QuantumDataEncoder(identity, Mode("minmax"))
    with pytest.raises(TypeError, match="expected str, got Mode"):
        ResultAggregator(Mode("mean"))


# ------------------------------------------------------------------ batching


class Recording(BatchProcessor):
    def __init__(self, fn, batch_size=32):
        super().__init__(fn, batch_size)
        self.batches = []

    def process_batch(self, data):
        self.batches.append(len(data))
        return super().process_batch(data)


@pytest.mark.parametrize(
    "n, size, batches",
    [
        (70, 32, [32, 32, 6]),
        (70, 70, [70]),
        (70, 1000, [70]),
        (64, 32, [32, 32]),
        (0, 32, []),
        (5, 10**30, [5]),
    ],
)
def test_batches(n, size, batches):
    p = Recording(lambda x: x * 10, size)
    out = p.process_dataset(np.arange(n))
    assert p.batches == batches
    assert out == [10 * i for i in range(n)]
    assert isinstance(out, list)


def test_batches_of_lists_and_array_rows():
    rows = []
    p = BatchProcessor(lambda row: rows.append(row) or float(row.sum()), 2)
    assert p(np.arange(6.0).reshape(3, 2)) == [1.0, 5.0, 9.0]
    assert all(r.shape == (2,) for r in rows)
    assert BatchProcessor(str, 2)(("a", "b", "c")) == ["a", "b", "c"]


@pytest.mark.parametrize("given, stored", [(10.7, 10), (np.int64(5), 5), (True, 1), (-2.9, -2)])
def test_batch_size_conversion(given, stored):
    size = BatchProcessor(identity, given).batch_size
    assert size == stored and type(size) is int


@pytest.mark.parametrize("given, got", [("32", "str"), (None, "NoneType")])
def test_batch_size_type(given, got):
    with pytest.raises(TypeError, match=rf"^Argument 'batch_size' has incorrect type \(expected int, got {got}\)$"):
        BatchProcessor(identity, given)
    with pytest.raises(TypeError, match="'batch_size'"):
        create_data_flow(batch_size=given)


@pytest.mark.parametrize("size", [-1, -3, -32])
@pytest.mark.parametrize("dataset", [[], [1, 2, 3], np.arange(40)])
def test_negative_batch_size_raises_before_any_call(size, dataset):
    calls = []
    p = Recording(calls.append, size)
    with pytest.raises(ValueError, match=rf"^batch_size must be a positive integer, got {size}$"):
        p.process_dataset(dataset)
    assert calls == [] and p.batches == []


def test_batch_size_checked_at_call_time():
    p = BatchProcessor(identity)
    p.batch_size = 0
    with pytest.raises(ValueError, match="must not be zero"):
        p.process_dataset([])
    p.batch_size = -3
    with pytest.raises(ValueError, match="got -3"):
        p([1])
    p.batch_size = 2.0
    with pytest.raises(TypeError):
        p([1])


def test_call_accepts_only_a_list_or_none():
    class Gives(BatchProcessor):
        def process_dataset(self, dataset):
            return dataset

    assert Gives(identity)(None) is None
    assert Gives(identity)([1]) == [1]
    with pytest.raises(TypeError, match="tuple"):
        Gives(identity)((1,))


def test_processing_error_propagates():
    def fail(x):
        raise KeyError(x)

    with pytest.raises(KeyError):
        BatchProcessor(fail)([1, 2])


# ------------------------------------------------------------------ aggregation


@pytest.mark.parametrize(
    "method, results, expected",
    [
        ("mean", [[1, 2], [3, 4]], [2, 3]),
        ("sum", [[1, 2], [3, 4]], [4, 6]),
        ("max", [[1, 2], [3, 4]], [3, 4]),
        ("vote", [[1, 2], [1, 3], [2, 3]], [1, 3]),
        ("vote", [[1], [2]], [1]),
        ("mean", [1.0, 2.0, 4.5], 2.5),
    ],
)
def test_aggregation_table(method, results, expected):
    out = ResultAggregator(method)([np.array(r) for r in results])
    np.testing.assert_array_equal(out, expected)


def test_vote_matches_scipy_mode():
    rng = np.random.default_rng(3)
    results = list(rng.integers(0, 4, size=(25, 6)))
    np.testing.assert_array_equal(
        ResultAggregator("vote").aggregate(results), stats.mode(np.array(results), axis=0, keepdims=False).mode
    )


def test_vote_imports_mode_at_call_time(monkeypatch):
    import scipy.stats

    monkeypatch.setattr(scipy.stats, "mode", lambda a, axis, keepdims: ("modal", "counts"))
    assert ResultAggregator("vote")([np.array([1])]) == "modal"


@pytest.mark.parametrize("method", ["mean", "sum", "max", "vote", "median"])
def test_empty_results(method):
    out = ResultAggregator(method).aggregate([])
    assert out.dtype == np.float64 and out.shape == (0,)


@pytest.mark.parametrize("method", ["median", "Mean", ""])
def test_unknown_method(method):
    with pytest.raises(ValueError, match=rf"^Unknown aggregation method: {method}$"):
        ResultAggregator(method)([np.array([1.0])])


@pytest.mark.parametrize(
    "results, got", [((np.array([1.0]),), "tuple"), (np.array([[1.0]]), "numpy.ndarray"), (None, "NoneType")]
)
def test_results_must_be_a_list(results, got):
    agg = ResultAggregator()
    for call in (agg, agg.aggregate):
        with pytest.raises(TypeError, match=rf"^Argument 'results' has incorrect type \(expected list, got {got}\)$"):
            call(results)


# ------------------------------------------------------------------ pipeline


def test_pipeline_without_stages_returns_its_input():
    data = object()
    assert DataPipeline().run(data) is data
    assert DataPipeline()(data) is data


def test_stage_order():
    log = []

    def stage(name):
        def run(x):
            log.append((name, x))
            return f"{name}({x})"

        return run

    p = DataPipeline(stage("enc"), stage("proc"), stage("agg"))
    assert p([1, 2]) == "agg(proc(['enc(1)', 'enc(2)']))"
    assert [n for n, _ in log] == ["enc", "enc", "proc", "agg"]
    log.clear()
    assert DataPipeline(processor=stage("proc"))([1]) == "proc([1])"
    assert DataPipeline(encoder=stage("enc"), aggregator=stage("agg"))([1]) == "agg(['enc(1)'])"


def test_factory_pipeline_only_aggregates_by_default():
    p = create_data_flow()
    assert (p.encoder, p.processor, type(p.aggregator)) == (None, None, ResultAggregator)
    np.testing.assert_array_equal(p.run([np.array([1.0, 3.0]), np.array([3.0, 5.0])]), [2.0, 4.0])
    with pytest.raises(TypeError, match=r"expected list, got numpy.ndarray\)"):
        p.run(np.ones((2, 2)))


def test_factory_pipeline_fitted_and_unfitted():
    data = np.array([[0.0, 10.0], [5.0, 20.0], [10.0, 30.0]])
    p = create_data_flow(lambda row: row.copy(), lambda row: row * 2, "sum", batch_size=2)
    assert (p.encoder.normalization, p.processor.batch_size, p.aggregator.aggregation_method) == ("minmax", 2, "sum")
    np.testing.assert_array_equal(p(data), [30.0, 120.0])  # raw rows: the encoder is unfitted
    p.encoder.fit(data)
    np.testing.assert_array_equal(p(data), [3.0, 3.0])


def test_factory_uses_the_module_classes(monkeypatch):
    class Agg(ResultAggregator):
        pass

    monkeypatch.setattr(data_flow, "ResultAggregator", Agg)
    assert type(create_data_flow().aggregator) is Agg


def test_module_names():
    from korvane.ml.classical_encoder import QuantumDataEncoder as MLEncoder

    from korvane.core import UnifiedCircuit

    assert data_flow.UnifiedCircuit is UnifiedCircuit and data_flow.np is np
    assert QuantumDataEncoder is not MLEncoder
