"""korvane.data.preprocessing: the preprocessor against scikit-learn's scalers, and the data splitter."""

import logging
import sys

import numpy as np
import pytest
from korvane.data.preprocessing import DataSplitter, NormalizationMethod, QuantumPreprocessor

LOGGER = "korvane.data.preprocessing"


@pytest.fixture
def data():
    """Random columns of different scales, one constant column and a few outliers."""
    rs = np.random.RandomState(3)
    x = rs.randn(200, 5) * [1.0, 10.0, 0.1, 1.0, 3.0] + [0.0, 5.0, -2.0, 0.0, 1.0]
    x[:, 3] = 5.0
    x[::37, 0] = 40.0
    return x


# ------------------------------------------------------------------------------- QuantumPreprocessor


@pytest.mark.parametrize("layout", ["c", "fortran", "float32"])
@pytest.mark.parametrize(
    "method, reference",
    [
        ("minmax", lambda p: p.MinMaxScaler()),
        ("zscore", lambda p: p.StandardScaler()),
        ("robust", lambda p: p.RobustScaler()),
        ("l1", lambda p: p.Normalizer("l1")),
        ("l2", lambda p: p.Normalizer("l2")),
    ],
)
def test_methods_match_scikit_learn(data, method, reference, layout):
    sk = pytest.importorskip("sklearn.preprocessing")
    x = {"c": data, "fortran": np.asfortranarray(data), "float32": data.astype(np.float32)}[layout]
    ours = QuantumPreprocessor(method=method).fit_transform(x)
    expected = reference(sk).fit_transform(x.astype(np.float64))
    tol = 1e-12 if layout != "float32" else 1e-5
    np.testing.assert_allclose(ours, expected, rtol=tol, atol=tol)
    assert ours.shape == x.shape and ours is not x


@pytest.mark.parametrize("low, high", [(-1.0, 1.0), (2.0, 5.0)])
def test_minmax_range_matches_scikit_learn(data, low, high):
    sk = pytest.importorskip("sklearn.preprocessing")
    ours = QuantumPreprocessor("minmax", feature_range=(low, high)).fit_transform(data)
    expected = sk.MinMaxScaler(feature_range=(low, high)).fit_transform(data)
    np.testing.assert_allclose(ours, expected, rtol=1e-12, atol=1e-12)


def test_native_statistics_equal_numpy(data):
    """The C++ passes give NumPy's own statistics and transforms bit for bit."""
    p = QuantumPreprocessor("robust").fit(data)
    np.testing.assert_array_equal(p._params["median"], np.median(data, axis=0))
    q75, q25 = np.percentile(data, [75, 25], axis=0)
    iqr = q75 - q25
    np.testing.assert_array_equal(p._params["iqr"], np.where(iqr == 0, 1.0, iqr))
    z = QuantumPreprocessor("zscore").fit(data)
    std = data.std(axis=0)
    np.testing.assert_array_equal(z._params["mean"], data.mean(axis=0))
    np.testing.assert_array_equal(z._params["std"], np.where(std == 0, 1.0, std))
    np.testing.assert_array_equal(z.transform(data), (data - z._params["mean"]) / z._params["std"])
    norms = np.linalg.norm(data, axis=1, keepdims=True)
    np.testing.assert_array_equal(QuantumPreprocessor("l2").transform(data), data / norms)
    odd = np.random.RandomState(0).randn(7, 3)
    r = QuantumPreprocessor("robust").fit(odd)
    np.testing.assert_array_equal(r._params["median"], np.median(odd, axis=0))


@pytest.mark.parametrize("rows", [3, 7, 11, 5, 200])
def test_robust_quartiles_equal_numpy_at_interpolation_midpoints(rows):
    # (rows - 1) / 4 ends in .5 for 3, 7 and 11 rows: both quartiles interpolate halfway between order
    # statistics far enough apart that NumPy's two lerp forms often differ in the last bit; 5 and 200 rows
    # land on a sample and on a quarter.
    x = np.random.default_rng(rows).normal(size=(rows, 256))
    p = QuantumPreprocessor("robust").fit(x)
    q75, q25 = np.percentile(x, [75, 25], axis=0)
    np.testing.assert_array_equal(p._params["iqr"], q75 - q25)
    np.testing.assert_array_equal(p._params["median"], np.median(x, axis=0))


def test_minmax_keys_constant_column_and_reversed_range(data):
    p = QuantumPreprocessor("minmax", feature_range=(1, 0)).fit(data)
    assert list(p._params) == ["min", "max", "range"] and p.feature_range == (1.0, 0.0)
    out = p.transform(data)
    lo, hi = data.min(axis=0), data.max(axis=0)
    expected = (data - lo) / np.where(hi - lo == 0, 1.0, hi - lo) * (0.0 - 1.0) + 1.0
    np.testing.assert_array_equal(out, expected)
    assert out[:, 3].tolist() == [1.0] * len(data)  # the constant column maps to the low end
    assert out[:, 1].min() == 0.0 and out[:, 1].max() == 1.0


def test_second_fit_overwrites_and_keeps_keys(data):
    p = QuantumPreprocessor("minmax").fit(data)
    p.method = NormalizationMethod.ZSCORE
    p.fit(data * 2)
    assert list(p._params) == ["min", "max", "range", "mean", "std"]
    np.testing.assert_array_equal(p._params["mean"], (data * 2).mean(axis=0))


def test_nan_column_statistics_stay_nan(data):
    data[4, 2] = np.nan
    for method, key in [("minmax", "range"), ("zscore", "std"), ("robust", "iqr")]:
        p = QuantumPreprocessor(method).fit(data)
        assert np.isnan(p._params[key][2]) and not np.isnan(p._params[key][1])


def test_zscore_clipping_stays_within_three(data):
    p = QuantumPreprocessor("zscore", clip_outliers=True).fit(data)
    out = p.transform(data)
    assert out.min() >= -3.0 - 1e-12 and out.max() <= 3.0 + 1e-12
    assert np.abs(p.transform(data * 50)).max() <= 3.0 + 1e-12


def test_percentile_clipping_uses_the_incoming_array(data):
    p = QuantumPreprocessor("minmax", clip_outliers=True).fit(data)
    lo, hi = np.percentile(data, [1, 99], axis=0)
    np.testing.assert_array_equal(p._clip_outliers(data), np.clip(data, lo, hi))
    single = data[:1] * 100
    np.testing.assert_array_equal(p._clip_outliers(single), single)  # one sample is never clipped


@pytest.mark.parametrize("method", ["minmax", "zscore", "robust"])
@pytest.mark.parametrize("clip", [False, True])
def test_transform_before_fit(data, method, clip):
    with pytest.raises(RuntimeError, match="^Preprocessor must be fitted before transform$"):
        QuantumPreprocessor(method, clip_outliers=clip).transform(data)
    with pytest.raises(KeyError):
        getattr(QuantumPreprocessor(method), f"_normalize_{method}")(data)


@pytest.mark.parametrize("method", ["l1", "l2"])
def test_row_norms_unfitted_and_zero_rows(method):
    x = np.array([[0.0, 0.0], [3.0, -4.0]])
    p = QuantumPreprocessor(method)
    out = p.transform(x)
    assert out[0].tolist() == [0.0, 0.0]
    assert np.abs(out[1]).sum() == pytest.approx(1.0) if method == "l1" else np.hypot(*out[1]) == 1.0
    p.fit(x)
    assert p._fitted is True and p._params == {}


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"method": NormalizationMethod.ZSCORE}, TypeError, "method"),
        ({"method": None}, TypeError, "method"),
        ({"method": "MinMax"}, ValueError, "'MinMax' is not a valid NormalizationMethod"),
        ({"feature_range": (0, 1, 2)}, TypeError, "feature_range"),
        ({"feature_range": 1.0}, TypeError, "feature_range"),
        ({"feature_range": ("0", 1)}, TypeError, "feature_range"),
        ({"outlier_std": "0.1"}, TypeError, "outlier_std"),
    ],
)
def test_constructor_refusals(kwargs, error, message):
    with pytest.raises(error, match=message):
        QuantumPreprocessor(**kwargs)


def test_constructor_conversions_and_log(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        p = QuantumPreprocessor(feature_range=[0, 1], clip_outliers=0, outlier_std=2)
    assert caplog.messages == ["Initialized QuantumPreprocessor: minmax, range=(0.0, 1.0), clip_outliers=False"]
    assert p.method is NormalizationMethod.MINMAX and p.feature_range == (0.0, 1.0)
    assert p.clip_outliers is False and p.outlier_std == 2.0 and type(p.outlier_std) is float
    assert NormalizationMethod.MINMAX != "minmax"
    assert [m.value for m in NormalizationMethod] == ["minmax", "zscore", "l1", "l2", "robust"]


def test_fit_errors_and_log(data, caplog):
    p = QuantumPreprocessor("zscore")
    with pytest.raises(ValueError, match=r"^Data must be 2D, got shape \(5,\)$"):
        p.fit(np.ones(5))
    assert p._fitted is False and p._params == {}
    with caplog.at_level(logging.INFO, logger=LOGGER):
        p.fit(data[:100, :4])
    assert caplog.messages == ["Fitted preprocessor on data with shape (100, 4)"]
    p.method = "minmax"
    with pytest.raises(ValueError, match="^Unsupported method: minmax$"):
        p.transform(data)


def test_shortcuts(data, caplog):
    std = data.std(axis=0)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        np.testing.assert_array_equal(
            QuantumPreprocessor.standardize(data), (data - data.mean(axis=0)) / np.where(std == 0, 1, std)
        )
        assert caplog.messages == []
        np.testing.assert_array_equal(QuantumPreprocessor.normalize(data), QuantumPreprocessor().fit_transform(data))
    assert len(caplog.messages) == 4
    with pytest.raises(TypeError, match="method"):
        QuantumPreprocessor.normalize(data, NormalizationMethod.L2)
    assert QuantumPreprocessor.validate_for_quantum(data, 3) == (True, "Data is valid for quantum encoding")
    assert QuantumPreprocessor.validate_for_quantum(data, 2, "angle")[0] is False
    with pytest.raises(TypeError, match="encoding"):
        member = sys.modules["korvane.data.adapters"].EncodingType.ANGLE
        QuantumPreprocessor.validate_for_quantum(data, 3, encoding=member)
    out = QuantumPreprocessor.reduce_dimensions(np.random.RandomState(0).rand(10, 16), 4.9, "pool")
    assert out.shape == (10, 4)
    with pytest.raises(TypeError, match="target_dim"):
        QuantumPreprocessor.reduce_dimensions(data, None)


def test_adapters_imported_only_by_the_shortcuts():
    import subprocess

    code = (
        "import sys, numpy as np; import korvane.data.preprocessing as p;"
        "print('korvane.data.adapters' in sys.modules);"
        "p.QuantumPreprocessor.validate_for_quantum(np.ones((1, 2)), 1);"
        "print('korvane.data.adapters' in sys.modules)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["False", "True"]


# ---------------------------------------------------------------------------------------- DataSplitter


def sizes(parts):
    return {name: len(x) for name, (x, y) in parts.items()}


@pytest.mark.parametrize(
    "n, ratio, expected",
    [
        (10, None, {"train": 7, "val": 1, "test": 2}),
        (7, None, {"train": 4, "val": 1, "test": 2}),
        (101, None, {"train": 70, "val": 15, "test": 16}),
        (0, None, {"train": 0, "val": 0, "test": 0}),
        (100, {}, {"train": 70, "val": 15, "test": 15}),
        (100, {"train": 0.995}, {"train": 100}),
        (100, {"train": 0.8, "test": 0.2}, {"train": 80, "test": 20}),
        (100, {"test": 0.2, "train": 0.8}, {"train": 100, "test": 0}),
        (100, {"train": 0.7, "val": 0.15, "test": 0.1, "holdout": 0.05}, {"train": 70, "val": 15, "test": 10}),
    ],
)
def test_split_sizes(n, ratio, expected):
    parts = DataSplitter(split_ratio=ratio).split(np.arange(n * 2).reshape(n, 2), np.arange(n))
    assert sizes(parts) == expected and list(parts) == list(expected)


def test_split_order_is_numpy_permutation_and_copies(caplog):
    x, y = np.arange(20).reshape(10, 2), np.arange(10)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        parts = DataSplitter(random_seed=42).split(x, y)
    assert caplog.messages == [
        "Initialized DataSplitter: {'train': 0.7, 'val': 0.15, 'test': 0.15}, shuffle=True, stratify=False",
        "Split 10 samples into: train=7, val=1, test=2",
    ]
    order = np.concatenate([parts[k][1] for k in ("train", "val", "test")])
    assert order.tolist() == np.random.RandomState(42).permutation(10).tolist() == [8, 1, 5, 0, 7, 2, 9, 4, 3, 6]
    np.testing.assert_array_equal(parts["train"][0], x[order[:7]])
    parts["train"][0][:] = -1
    assert x.min() == 0
    again = DataSplitter(random_seed=42).split(x, y)
    assert [again[k][1].tolist() for k in again] == [[8, 1, 5, 0, 7, 2, 9], [4], [3, 6]]
    assert DataSplitter(random_seed=7).split(x, y)["train"][1].tolist() != again["train"][1].tolist()


@pytest.mark.parametrize("stratify", [False, True])
def test_split_unshuffled_keeps_input_order(stratify):
    parts = DataSplitter(shuffle=False, stratify=stratify).split(np.arange(100), np.arange(100) % 3)
    assert [parts[k][0].tolist() for k in parts] == [list(range(70)), list(range(70, 85)), list(range(85, 100))]


def replay_stratified(y, seed):
    """The documented recipe: one shuffle per class, keys (k + 0.5) / n_c, a stable sort."""
    rng = np.random.RandomState(seed)
    groups, keys = [], []
    for cls in np.unique(y):
        idx = np.where(y == cls)[0]
        rng.shuffle(idx)
        groups.append(idx)
        keys.append((np.arange(len(idx)) + 0.5) / len(idx))
    return np.concatenate(groups)[np.argsort(np.concatenate(keys), kind="stable")]


@pytest.mark.parametrize(
    "counts, table",
    [
        ([50, 50], {"train": [35, 35], "val": [8, 7], "test": [7, 8]}),
        ([90, 10], {"train": [63, 7], "val": [14, 1], "test": [13, 2]}),
        ([60, 30, 10], {"train": [42, 21, 7], "val": [9, 5, 1], "test": [9, 4, 2]}),
    ],
)
@pytest.mark.parametrize("shuffled_labels", [False, True])
def test_stratified_split_keeps_every_class(counts, table, shuffled_labels):
    y = np.repeat(np.arange(len(counts)), counts)
    if shuffled_labels:
        y = np.random.RandomState(1).permutation(y)
    n = len(y)
    splitter = DataSplitter(stratify=True, random_seed=5)
    parts = splitter.split(np.arange(n), y)
    assert sizes(parts) == {"train": 70, "val": 15, "test": 15}
    order = np.concatenate([parts[k][0] for k in parts])
    np.testing.assert_array_equal(order, replay_stratified(y, 5))
    assert sorted(order.tolist()) == list(range(n))
    for name, (x_part, y_part) in parts.items():
        got = np.bincount(y_part, minlength=len(counts))
        if not shuffled_labels:
            assert got.tolist() == table[name]
        for c, n_c in enumerate(counts):
            share = len(y_part) * n_c / n
            assert abs(got[c] - share) < 1.5
            if share >= 1.5:
                assert got[c] > 0
    again = splitter.split(np.arange(n), y)
    assert all(np.array_equal(again[k][0], parts[k][0]) for k in parts)


def test_stratified_errors():
    splitter = DataSplitter(stratify=True)
    with pytest.raises(ValueError, match="one-dimensional labels"):
        splitter.split(np.arange(4), np.zeros((4, 2)))
    with pytest.raises(ValueError):
        splitter.split(np.arange(0), np.arange(0))


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"split_ratio": {"train": 0.5, "val": 0.3}}, ValueError, "^Split ratios must sum to 1.0, got 0.8$"),
        ({"split_ratio": {"train": float("nan")}}, ValueError, "got nan"),
        ({"split_ratio": __import__("collections").OrderedDict(train=1.0)}, TypeError, "split_ratio"),
        ({"random_seed": None}, TypeError, "random_seed"),
    ],
)
def test_splitter_refusals(kwargs, error, message):
    with pytest.raises(error, match=message):
        DataSplitter(**kwargs)


@pytest.mark.parametrize(
    "total, accepted",
    [
        (0.99, True),
        (1.01, True),
        (np.nextafter(0.99, 0.0), False),
        (np.nextafter(1.01, 2.0), False),
    ],
)
def test_split_ratio_tolerance_ends(total, accepted):
    ratios = {"train": float(total)}
    if accepted:
        assert DataSplitter(split_ratio=ratios).split_ratio is ratios
    else:
        with pytest.raises(ValueError, match=f"^Split ratios must sum to 1.0, got {float(total)!r}$"):
            DataSplitter(split_ratio=ratios)


def test_split_length_mismatch_and_kept_ratio():
    with pytest.raises(ValueError, match="^x_data and y_data must have same length: 10 vs 9$"):
        DataSplitter().split(np.arange(10), np.arange(9))
    ratio = {"train": 0.5, "test": 0.5}
    s = DataSplitter(split_ratio=ratio, random_seed=3.9)
    assert s.split_ratio is ratio and s.random_seed == 3
    assert sizes(DataSplitter.train_val_test_split(np.arange(10), np.arange(10), ratio)) == {"train": 5, "test": 5}


def test_k_fold(caplog):
    x, y = np.arange(103) * 10, np.arange(103)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        folds = DataSplitter.k_fold_split(x, y, n_splits=5)
    assert caplog.messages == ["Created 5-fold split with ~20 samples per fold"]
    assert [len(v[0]) for t, v in folds] == [20, 20, 20, 20, 23]
    assert [len(t[0]) for t, v in folds] == [83, 83, 83, 83, 80]
    perm = np.random.RandomState(42).permutation(103)
    np.testing.assert_array_equal(folds[1][1][1], perm[20:40])
    np.testing.assert_array_equal(folds[1][0][1], np.concatenate([perm[:20], perm[40:]]))
    assert sorted(np.concatenate([v[1] for t, v in folds]).tolist()) == list(range(103))
    folds[0][1][0][:] = -1
    assert x.min() == 0
    plain = DataSplitter.k_fold_split(x, y, n_splits=5, shuffle=False)
    assert plain[0][1][1].tolist() == list(range(20))
    tiny = DataSplitter.k_fold_split(np.arange(3), np.arange(3), n_splits=5)
    assert [len(v[0]) for t, v in tiny] == [0, 0, 0, 0, 3] and [len(t[0]) for t, v in tiny] == [3, 3, 3, 3, 0]
    with pytest.raises(ValueError, match="n_splits must be at least 1"):
        DataSplitter.k_fold_split(x, y, n_splits=0)


def test_time_series(caplog):
    x, y = np.arange(100), np.arange(100)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        windows = DataSplitter.time_series_split(x, y)
    assert caplog.messages == ["Created 5 time-series splits with validation size 16"]
    assert [(t[0][-1], v[0][0], v[0][-1]) for t, v in windows] == [
        (15, 16, 31),
        (31, 32, 47),
        (47, 48, 63),
        (63, 64, 79),
        (79, 80, 95),
    ]
    windows[0][1][0][0] = -7
    assert x[16] == -7  # windows are views
    assert all(len(t[0]) == 0 and len(v[0]) == 0 for t, v in DataSplitter.time_series_split(x[:5], y[:5]))
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert DataSplitter.time_series_split(x, y, n_splits=0) == []
    assert caplog.messages == ["Created 0 time-series splits with validation size 100"]
    with pytest.raises(ValueError, match="n_splits must not be negative"):
        DataSplitter.time_series_split(x, y, n_splits=-1)
