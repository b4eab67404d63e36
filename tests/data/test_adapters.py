"""korvane.data.adapters: encoding adapter, dimension reducer and image adapter."""

import builtins
import logging

import numpy as np
import pytest
from korvane.data.adapters import DimensionReducer, EncodingType, QuantumDataAdapter, QuantumImageAdapter

LOGGER = "korvane.data.adapters"


# -------------------------------------------------------------------------------- QuantumDataAdapter


@pytest.mark.parametrize(
    "n, encoding, expected",
    [
        (3, "amplitude", 8),
        (3, "angle", 3),
        (3, "basis", 3),
        (3, EncodingType.BASIS, 3),
        (2.9, "angle", 2),
        (70, "amplitude", 2**70),
    ],
)
def test_max_features(n, encoding, expected):
    adapter = QuantumDataAdapter(n, encoding)
    assert adapter.max_features == expected and type(adapter.max_features) is int


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((3, "AMPLITUDE"), ValueError, "'AMPLITUDE' is not a valid EncodingType"),
        ((3, None), ValueError, "^Unsupported encoding: None$"),
        ((0, "angle"), ValueError, "n_qubits must be at least 1, got 0"),
        (("3", "angle"), TypeError, "n_qubits"),
    ],
)
def test_adapter_refusals(args, error, message):
    with pytest.raises(error, match=message):
        QuantumDataAdapter(*args)


def test_enumeration_is_plain():
    assert EncodingType.ANGLE != "angle" and EncodingType("angle") is EncodingType.ANGLE
    assert [m.name for m in EncodingType] == ["AMPLITUDE", "ANGLE", "BASIS"]


@pytest.mark.parametrize(
    "encoding, row, expected",
    [
        ("angle", [5, 5, 5], [0, 0, 0]),
        ("basis", [5, 5, 5], [0, 0, 0]),
        ("amplitude", [5, 5, 5], [1 / np.sqrt(3)] * 3),
        ("angle", [1, 2, 3], [0, np.pi, 2 * np.pi]),
        ("basis", [1, 2, 3], [0, 0.5, 1]),
        ("amplitude", [0, 0, 0], [0, 0, 0]),
        ("angle", [0, 0, 0], [0, 0, 0]),
    ],
)
def test_normalize_rows(encoding, row, expected):
    out = QuantumDataAdapter(3, encoding)._normalize(np.array([row]))
    np.testing.assert_allclose(out[0], expected, atol=1e-15)


def test_prepare_widths(caplog):
    x = np.arange(30, dtype=float).reshape(3, 10) + 1
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        cut = QuantumDataAdapter(4, "angle", normalize=False).prepare(x)
    assert caplog.messages[1:] == [
        "Data has 10 features but target is 4. Consider using DimensionReducer first.",
        "Prepared 3 samples for quantum encoding",
    ]
    assert np.shares_memory(cut, x) and cut.tolist() == x[:, :4].tolist()
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        padded = QuantumDataAdapter(2, "amplitude").prepare(x[:, :3])
    assert caplog.messages == [
        "Initialized QuantumDataAdapter: 2 qubits, amplitude encoding, max 4 features",
        "Padded data from 3 to 4 features",
    ]
    np.testing.assert_allclose(np.linalg.norm(padded, axis=1), 1.0)
    assert QuantumDataAdapter(4, "angle").prepare(np.array([[2, 4]])).tolist() == [[np.pi, 2 * np.pi, 0, 0]]
    wide = QuantumDataAdapter(3, "amplitude")
    assert wide.prepare(x, target_dim=16).shape == (3, 16)
    assert wide.validate(wide.prepare(x, 16)) == (
        False,
        "Data has 16 features but encoding supports max 8 for 3 qubits",
    )
    np.testing.assert_array_equal(wide.prepare(x, target_dim=0), wide.prepare(x))
    same = x[:, :8].copy()
    assert QuantumDataAdapter(3, normalize=False).prepare(same) is same
    f32 = QuantumDataAdapter(3, normalize=False).prepare(x[:, :2].astype(np.float32))
    assert f32.dtype == np.float64
    with pytest.raises(ValueError, match=r"^Data must be 2D \(n_samples, n_features\), got shape \(5,\)$"):
        wide.prepare(np.ones(5))


def test_prepare_calls_overrides():
    class Doubling(QuantumDataAdapter):
        def _apply_encoding_transform(self, data):
            return data * 2

    assert Doubling(1, "angle", normalize=False).prepare(np.array([[3.0]])).tolist() == [[6.0]]
    x = np.ones((1, 2))
    assert QuantumDataAdapter(1)._apply_encoding_transform(x) is x


@pytest.mark.parametrize(
    "data, expected",
    [
        (np.zeros((2, 2, 2)), (False, "Data must be 2D, got 3D")),
        (np.full((2, 5), np.nan), (False, "Data has 5 features but encoding supports max 2 for 2 qubits")),
        (np.array([[np.nan, np.inf]]), (False, "Data contains NaN values")),
        (np.array([[1.0, -np.inf]]), (False, "Data contains infinite values")),
        (np.zeros((0, 2)), (True, "Data is valid for quantum encoding")),
    ],
)
def test_validate_order(data, expected):
    assert QuantumDataAdapter(2, "angle").validate(data) == expected


# ---------------------------------------------------------------------------------- DimensionReducer


def test_reducer_construction(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        r = DimensionReducer()
    assert caplog.messages == ["Initialized DimensionReducer: pca, target_dim=8"]
    assert (r.method, r.target_dim, r.kwargs, r._fitted, r._components) == ("pca", 8, {}, False, None)
    assert DimensionReducer.SUPPORTED_METHODS == ["pca", "autoencoder", "pool", "random"]
    supported = r"\['pca', 'autoencoder', 'pool', 'random'\]"
    with pytest.raises(ValueError, match=rf"^Unsupported method: svd\. Supported: {supported}$"):
        DimensionReducer("svd")
    for bad in (0, -3):
        with pytest.raises(ValueError, match="target_dim must be at least 1"):
            DimensionReducer("pool", bad)
    with pytest.raises(TypeError, match="method"):
        DimensionReducer(None)
    with pytest.raises(RuntimeError, match="^Reducer must be fitted before transform$"):
        DimensionReducer("pool").transform(np.ones((2, 4)))


def test_pca_equals_scikit_learn(caplog):
    decomposition = pytest.importorskip("sklearn.decomposition")
    x = np.random.RandomState(0).randn(40, 20) @ np.random.RandomState(1).randn(20, 20)
    r = DimensionReducer("pca", 8, whiten=True, random_state=0)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        out = r.fit_transform(x)
    ref = decomposition.PCA(n_components=8, whiten=True, random_state=0).fit(x)
    np.testing.assert_array_equal(out, ref.transform(x))
    assert isinstance(r._components, decomposition.PCA)
    assert caplog.messages == [
        f"PCA: Reduced to 8 components (explained variance: {ref.explained_variance_ratio_.sum():.2%})",
        "Fitted pca reducer on 40 samples",
    ]
    with pytest.raises(TypeError, match="n_components"):
        DimensionReducer("pca", 4, n_components=3).fit(x)


def test_no_reduction_path_needs_no_scikit_learn(monkeypatch, caplog):
    real_import = builtins.__import__

    def no_sklearn(name, *args, **kwargs):
        if name.startswith("sklearn"):
            raise ImportError("no sklearn")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_sklearn)
    x = np.ones((5, 8))
    r = DimensionReducer("pca", 8)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert r.fit_transform(x) is x
    assert caplog.messages == ["Data already has 8 features, less than target 8"]
    with pytest.raises(ImportError, match="^scikit-learn is required for PCA. Install with: pip install scikit-learn$"):
        DimensionReducer("pca", 2).fit(x)


def test_random_projection():
    x = np.random.RandomState(2).rand(6, 20)
    r = DimensionReducer("random", 4)
    out = r.fit(x).transform(x)
    m = np.random.RandomState(42).randn(20, 4)
    m /= np.linalg.norm(m, axis=0)
    np.testing.assert_array_equal(r._components, m)
    np.testing.assert_allclose(out, x @ m, rtol=1e-14)
    np.testing.assert_array_equal(DimensionReducer("random", 4).fit_transform(x), out)
    assert not np.allclose(DimensionReducer("random", 4, random_state=7).fit(x)._components, m)


def test_failing_fit_keeps_previous_state():
    x = np.random.RandomState(2).rand(6, 20)
    r = DimensionReducer("random", 4).fit(x)
    before = r._components
    r.kwargs["random_state"] = "not a seed"
    with pytest.raises((TypeError, ValueError)):
        r.fit(x)
    assert r._components is before and r._fitted is True
    a = DimensionReducer("autoencoder", 4)
    with pytest.raises(NotImplementedError, match="Use 'pca' or 'random' method instead"):
        a.fit(x)
    assert a._fitted is False
    a.fit(x[:, :4])
    with pytest.raises(NotImplementedError, match="^Autoencoder reduction not yet implemented$"):
        a.transform(x)


def reference_pool(images, target_dim):
    n, side = images.shape[0], images.shape[1]
    p = max(1, side // int(np.sqrt(target_dim)))
    k = side // p
    cells = images[:, : k * p, : k * p].reshape(n, k, p, k, p).mean(axis=(2, 4)).reshape(n, -1)
    if cells.shape[1] >= target_dim:
        return cells[:, :target_dim]
    return np.concatenate([cells, np.zeros((n, target_dim - cells.shape[1]))], axis=1)


@pytest.mark.parametrize(
    "side, target_dim, zeros",
    [(28, 8, 4), (8, 16, 0), (10, 9, 0), (10, 16, 0), (28, 256, 0), (2, 16, 12)],
)
def test_pooling_table(side, target_dim, zeros):
    images = np.random.RandomState(side).rand(3, side, side).astype(np.float32)
    out = DimensionReducer("pool", target_dim).fit_transform(images.reshape(3, -1))
    assert out.shape == (3, target_dim) and out.dtype == np.float64
    np.testing.assert_allclose(out, reference_pool(images.astype(np.float64), target_dim), rtol=1e-12)
    assert (out[:, target_dim - zeros :] == 0).all() if zeros else True


def test_pooling_errors():
    r = DimensionReducer("pool", 4).fit(np.ones((2, 30)))
    square = r"^Pooling requires square images\. Got 30 features \(not a perfect square\)$"
    with pytest.raises(ValueError, match=square):
        r.transform(np.ones((2, 30)))
    with pytest.raises(ValueError, match="pool_size must be at least 1"):
        r._average_pool(np.ones((1, 4, 4)), 0)


# ------------------------------------------------------------------------------- QuantumImageAdapter


@pytest.fixture
def images():
    return np.random.RandomState(4).randint(0, 256, size=(5, 28, 28)).astype(np.uint8)


@pytest.mark.parametrize(
    "resize_to, width, dtype",
    [
        ((16, 16), 256, np.float64),
        ((14, 14), 196, np.float64),
        ((3, 3), 9, np.float64),
        ((10, 20), 200, np.float32),
        ((32, 32), 1024, np.float64),
        ((28, 28), 784, np.float32),
        (None, 784, np.float32),
        ((), 784, np.float32),
    ],
)
def test_image_resizing(images, resize_to, width, dtype):
    before = images.copy()
    out = QuantumImageAdapter(8, resize_to=resize_to).transform(images)
    assert out.shape == (5, width) and out.dtype == dtype
    np.testing.assert_array_equal(images, before)  # the caller's batch is untouched
    scaled = images.astype(np.float32) / np.float32(255.0)
    if resize_to in ((16, 16), (14, 14), (3, 3)):
        k = resize_to[0]
        p = 28 // k
        ref = scaled[:, : k * p, : k * p].astype(np.float64).reshape(5, k, p, k, p).mean(axis=(2, 4)).reshape(5, -1)
        np.testing.assert_allclose(out, ref, rtol=1e-12)
    elif resize_to == (32, 32):
        np.testing.assert_array_equal(out[:, :784], scaled.reshape(5, -1))
        assert (out[:, 784:] == 0).all()
    else:
        np.testing.assert_array_equal(out, scaled.reshape(5, -1)[:, :width])


def test_non_square_images_pool_as_square():
    imgs = np.random.RandomState(0).rand(2, 8, 32)
    out = QuantumImageAdapter(4, resize_to=(8, 8)).transform(imgs)
    ref = imgs.reshape(2, 16, 16).astype(np.float32).astype(np.float64).reshape(2, 8, 2, 8, 2).mean(axis=(2, 4))
    np.testing.assert_allclose(out, ref.reshape(2, -1), rtol=1e-6)
    assert QuantumImageAdapter(4, resize_to=(8, 32)).target_pixels == 256


@pytest.mark.parametrize(
    "shape, grayscale, width",
    [
        ((2, 4, 4, 3), True, 16),
        ((2, 4, 4, 3), False, 48),
        ((2, 4, 4, 1), True, 16),
        ((2, 4, 4, 1), False, 16),
        ((2, 4, 4), True, 16),
        ((2, 4, 4), False, 16),
    ],
)
def test_channels(shape, grayscale, width):
    batch = np.random.RandomState(0).rand(*shape) * 0.5
    out = QuantumImageAdapter(4, grayscale=grayscale).flatten_and_normalize(batch)
    assert out.shape == (2, width) and out.dtype == np.float32
    expected = batch.mean(axis=-1) if grayscale and len(shape) == 4 else batch
    np.testing.assert_array_equal(out, expected.reshape(2, -1).astype(np.float32))


@pytest.mark.parametrize("peak, scaled", [(1.0, False), (1.5, True), (0.0, False)])
def test_scaling_rule(peak, scaled):
    batch = np.array([[[0.5, peak]]])
    out = QuantumImageAdapter(1).flatten_and_normalize(batch)
    expected = np.array([[0.5, peak]], dtype=np.float32)
    np.testing.assert_array_equal(out, expected / np.float32(255.0) if scaled else expected)


def test_image_adapter_construction(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        a = QuantumImageAdapter(8, resize_to=(16, 16))
    assert caplog.messages == ["Initialized QuantumImageAdapter: 8 qubits, resize_to=(16, 16), grayscale=True"]
    assert a.target_pixels == 256 and a.extractor is None
    assert QuantumImageAdapter(3).target_pixels == 8
    assert QuantumImageAdapter(4, feature_extraction="random").extractor is None
    with pytest.raises(ValueError, match="resize_to"):
        QuantumImageAdapter(4, resize_to=(16,))
    with pytest.raises(TypeError, match="resize_to"):
        QuantumImageAdapter(4, resize_to=[16, 16])
    with pytest.raises(TypeError, match="feature_extraction"):
        QuantumImageAdapter(4, feature_extraction=1)
    with pytest.raises(ValueError, match="n_qubits"):
        QuantumImageAdapter(0)


def test_extractor_fitted_once(images):
    pytest.importorskip("sklearn")
    adapter = QuantumImageAdapter(4, resize_to=(16, 16), feature_extraction="pca")
    assert adapter.extractor.target_dim == 16
    first = adapter.transform(np.concatenate([images] * 4))
    fitted = adapter.extractor._components
    second = adapter.transform(images[::-1])
    assert first.shape == (20, 16) and second.shape == (5, 16)
    assert adapter.extractor._components is fitted
    pool = QuantumImageAdapter(4, feature_extraction="pool").transform(images)
    ref = (images.astype(np.float32) / np.float32(255)).astype(np.float64).reshape(5, 4, 7, 4, 7).mean(axis=(2, 4))
    np.testing.assert_allclose(pool, ref.reshape(5, -1), rtol=1e-12)


def test_extract_features(images):
    adapter = QuantumImageAdapter(4, feature_extraction="pool")
    with pytest.raises(ValueError, match="^Unsupported feature extraction: random$"):
        adapter.extract_features(images, "random")
    with pytest.raises(TypeError, match="method"):
        adapter.extract_features(images, None)
    out = adapter.extract_features(images, "pool")
    assert out.shape == (5, 16) and adapter.extractor._fitted is False


def test_direct_pooling_window_outside_image():
    adapter = QuantumImageAdapter(2)
    with pytest.raises(ValueError, match="exceed the image"):
        adapter._average_pool_2d(np.ones((1, 28, 28)), 8, 4)
    out = adapter._average_pool_2d(np.arange(16.0).reshape(1, 4, 4), 2.7, 2)
    assert out.tolist() == [[[2.5, 4.5], [10.5, 12.5]]]
    with pytest.raises(ValueError):
        adapter.resize_for_qubits(np.ones((2, 2, 2)))
