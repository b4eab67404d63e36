"""korvane.data.loaders: records, the re-split rule and the adapter registry."""

import abc
import dataclasses
import logging

import numpy as np
import pytest
from korvane.data.loaders import (
    Dataset,
    DatasetConfig,
    DatasetLoader,
    DatasetSource,
    LocalFilesSourceAdapter,
    SourceAdapter,
)

from korvane.data import loaders

LOGGER = "korvane.data.loaders"


# ------------------------------------------------------------------ records


def test_source_is_a_plain_enum():
    assert [m.value for m in DatasetSource] == ["keras", "huggingface", "backend_api", "local_files"]
    assert DatasetSource.__doc__ == "Supported dataset sources."
    assert str(DatasetSource.KERAS) == "DatasetSource.KERAS"
    assert repr(DatasetSource.KERAS) == "<DatasetSource.KERAS: 'keras'>"
    assert DatasetSource.KERAS != "keras" and not isinstance("keras", DatasetSource)


def test_config_is_a_dataclass_with_validation():
    names = [(f.name, f.default) for f in dataclasses.fields(DatasetConfig)]
    assert [n for n, _ in names] == ["name", "source", "source_params", "preprocessing", "split_config", "cache_dir"]
    a = DatasetConfig("m", DatasetSource.KERAS)
    b = DatasetConfig("m", DatasetSource.KERAS)
    assert a == b and a.source_params == {} and a.source_params is not b.source_params
    assert DatasetConfig("m", DatasetSource.KERAS, None).source_params == {}
    assert repr(a) == (
        "DatasetConfig(name='m', source=<DatasetSource.KERAS: 'keras'>, source_params={}, "
        "preprocessing=None, split_config=None, cache_dir=None)"
    )
    assert DatasetConfig(" ", DatasetSource.KERAS).name == " "


@pytest.mark.parametrize(
    "split, message",
    [
        ({"train": 0.7, "val": 0.15, "test": 0.15}, None),
        ({"train": 0.8, "val": 0.1, "test": 0.1}, None),
        ({"x": 0.995}, None),
        ({}, None),
        ({"a": 1}, None),
        ({"train": 0.7, "val": 0.15}, "Split ratios must sum to 1.0, got 0.85"),
        ({"a": 1, "b": 1}, "Split ratios must sum to 1.0, got 2"),
        ({"x": 0.99}, None),  # both ends of the tolerance are inside, the next floats outside
        ({"x": 1.01}, None),
        ({"x": float(np.nextafter(0.99, 0.0))}, "Split ratios must sum to 1.0, got 0.9899999999999999"),
        ({"x": float(np.nextafter(1.01, 2.0))}, "Split ratios must sum to 1.0, got 1.0100000000000002"),
    ],
)
def test_split_ratio_table(split, message):
    if message is None:
        assert DatasetConfig("m", DatasetSource.KERAS, split_config=split).split_config == split
    else:
        with pytest.raises(ValueError) as e:
            DatasetConfig("m", DatasetSource.KERAS, split_config=split)
        assert str(e.value) == message


@pytest.mark.parametrize(
    "name, source, message",
    [
        ("", DatasetSource.KERAS, "Dataset name cannot be empty"),
        (None, "keras", "Dataset name cannot be empty"),
        ("m", "keras", "Invalid source type: keras"),
    ],
)
def test_config_errors(name, source, message):
    with pytest.raises(ValueError) as e:
        DatasetConfig(name, source)
    assert str(e.value) == message


def toy():
    return Dataset("toy", np.zeros((8, 4)), np.arange(8) % 3, x_test=np.ones((2, 4)), y_test=np.array([0, 1]))


def test_dataset_repr_and_properties():
    d = toy()
    assert repr(d) == "Dataset(name='toy', samples=10, classes=3, input_shape=(4,), splits=(train=8, test=2))"
    assert (d.num_samples, d.num_classes, d.input_shape, d.num_features) == (10, 3, (4,), 4)
    flat = Dataset("f", np.arange(5), np.arange(5))
    assert (flat.input_shape, flat.num_features) == ((), 1)
    assert repr(flat).endswith("splits=(train=5))")
    images = Dataset("i", np.zeros((3, 28, 28), np.uint8), np.arange(3))
    assert (images.input_shape, images.num_features) == ((28, 28), 784)
    one_hot = Dataset("h", np.zeros((4, 2)), np.eye(3)[[0, 1, 2, 1]])
    assert one_hot.num_classes == 2


def test_dataset_holds_arrays_and_metadata_by_reference():
    x, y = np.zeros((3, 2)), np.arange(3)
    meta = {"k": 1}
    d = Dataset("d", x, y, metadata=meta)
    assert d.get_split("train")[0] is x and d.metadata is meta
    empty = {}
    assert Dataset("d", x, y, metadata=empty).metadata is not empty


def test_split_presence():
    x, y = np.zeros((3, 2)), np.arange(3)
    only_x = Dataset("d", x, y, x_val=np.zeros((2, 2)))
    assert only_x.has_split("val") and only_x.get_split("val")[1] is None
    assert only_x.num_samples == 5 and only_x.num_classes == 3
    only_y = Dataset("d", x, y, y_val=np.array([7, 8]))
    assert not only_y.has_split("val") and only_y.num_samples == 3 and only_y.num_classes == 5
    with pytest.raises(ValueError, match="^Validation split not available$"):
        only_y.get_split("val")
    with pytest.raises(ValueError, match="^Test split not available$"):
        only_y.get_split("test")
    with pytest.raises(ValueError) as e:
        only_y.get_split("Train")
    assert str(e.value) == "Invalid split: Train. Must be 'train', 'val', or 'test'"
    assert [only_x.has_split(s) for s in ("train", "val", "test", "validation")] == [True, True, False, False]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (
            {"x_train": np.zeros(100), "y_train": np.zeros(99)},
            "Training data and labels must have same length: 100 vs 99",
        ),
        ({"x_val": np.zeros(2), "y_val": np.zeros(3)}, "Validation data and labels must have same length: 2 vs 3"),
        ({"x_test": np.zeros(4), "y_test": np.zeros(1)}, "Test data and labels must have same length: 4 vs 1"),
    ],
)
def test_dataset_length_checks(kwargs, message):
    args = {"x_train": np.zeros(3), "y_train": np.zeros(3), **kwargs}
    with pytest.raises(ValueError) as e:
        Dataset("d", **args)
    assert str(e.value) == message


def test_dataset_argument_types():
    with pytest.raises(TypeError, match="'name'"):
        Dataset(1, np.zeros(1), np.zeros(1))
    with pytest.raises(TypeError, match="'metadata'"):
        Dataset("d", np.zeros(1), np.zeros(1), metadata=[])
    with pytest.raises(TypeError):
        Dataset("d", None, np.zeros(1))
    with pytest.raises(TypeError, match="'split'"):
        toy().has_split(None)


# ------------------------------------------------------------------ re-split


def split_sizes(n, split):
    x = np.arange(n)
    r = LocalFilesSourceAdapter()._apply_split_config(x, x * 10, split)
    return tuple(None if a is None else len(a) for a in r[0::2]), r


@pytest.mark.parametrize(
    "n, split, sizes",
    [
        (10, {"train": 0.7, "val": 0.15, "test": 0.15}, (7, 1, 2)),
        (100, {"train": 0.7, "val": 0.15, "test": 0.15}, (70, 15, 15)),
        (7, {"train": 0.7}, (4, None, 3)),
        (10, {"train": 0.7, "val": 0.3}, (7, 3, None)),
        (10, {"train": 0.8}, (8, None, 2)),
        (3, {"train": 0.7, "val": 0.15}, (2, 0, 1)),
        (10, {"train": 0.5, "val": 0.2, "test": 0.9}, (5, 2, 3)),
        (10, {}, (7, None, 3)),
    ],
)
def test_resplit_sizes(n, split, sizes):
    got, r = split_sizes(n, split)
    assert got == sizes
    for x, y in zip(r[0::2], r[1::2]):
        if x is not None:
            np.testing.assert_array_equal(y, x * 10)


def test_resplit_order_matches_numpy_and_leaves_global_state():
    np.random.seed(123)
    before = np.random.get_state()[1].copy()
    x = np.arange(10)
    r = SourceAdapter._apply_split_config(None, x, np.arange(10) * 10, {"train": 0.7, "val": 0.15})
    order = np.random.RandomState(42).permutation(10)
    np.testing.assert_array_equal(np.concatenate([r[0], r[2], r[4]]), order)
    np.testing.assert_array_equal(order, [8, 1, 5, 0, 7, 2, 9, 4, 3, 6])
    np.testing.assert_array_equal(r[1], r[0] * 10)
    np.testing.assert_array_equal(np.random.get_state()[1], before)
    other = SourceAdapter._apply_split_config(None, x, x, {"train": 0.7}, random_seed=7.9)
    np.testing.assert_array_equal(other[0], np.random.RandomState(7).permutation(10)[:7])


def test_resplit_without_config_or_shuffle():
    x, y = np.arange(10), np.arange(10)
    r = SourceAdapter._apply_split_config(None, x, y, None, True)
    assert r[0] is x and r[1] is y and r[2:] == (None,) * 4
    r = SourceAdapter._apply_split_config(None, x, y, {"train": 0.6}, shuffle=False)
    np.testing.assert_array_equal(r[0], np.arange(6))
    assert np.shares_memory(r[0], x)
    with pytest.raises(TypeError, match="'split_config'"):
        SourceAdapter._apply_split_config(None, x, y, [0.5])
    with pytest.raises(TypeError, match="'random_seed'"):
        SourceAdapter._apply_split_config(None, x, y, {}, True, "42")


# ------------------------------------------------------------------ SourceAdapter


def test_source_adapter_is_abstract():
    assert SourceAdapter.__bases__ == (abc.ABC,)
    with pytest.raises(TypeError):
        SourceAdapter()

    class Half(SourceAdapter):
        def load(self, config, cache_dir=None):
            return None

    with pytest.raises(TypeError):
        Half()

    class Full(Half):
        def list_datasets(self):
            return super().list_datasets()

    assert Full().list_datasets() is None
    assert SourceAdapter.load(Full(), None) is None


# ------------------------------------------------------------------ registry


class Recording(SourceAdapter):
    def __init__(self, result=None, error=None, listing=()):
        self.calls, self.result, self.error, self.listing = [], result, error, listing

    def load(self, config, cache_dir=None):
        self.calls.append((config, cache_dir))
        if self.error:
            raise self.error
        return self.result

    def list_datasets(self):
        if isinstance(self.listing, Exception):
            raise self.listing
        return list(self.listing)


@pytest.fixture
def registry():
    """An empty adapter table, restored afterwards."""
    saved = dict(DatasetLoader._adapters)
    DatasetLoader._adapters.clear()
    yield DatasetLoader
    DatasetLoader._adapters.clear()
    DatasetLoader._adapters.update(saved)


def test_registration_order(registry, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    for s in (DatasetSource.KERAS, DatasetSource.HUGGINGFACE, DatasetSource.LOCAL_FILES):
        registry.register_adapter(s, Recording())
    replacement = Recording()
    registry.register_adapter(DatasetSource.KERAS, replacement)
    assert registry.get_registered_sources() == [
        DatasetSource.KERAS,
        DatasetSource.HUGGINGFACE,
        DatasetSource.LOCAL_FILES,
    ]
    assert registry._adapters[DatasetSource.KERAS] is replacement
    caplog.clear()
    registry.unregister_adapter(DatasetSource.KERAS)
    registry.unregister_adapter(DatasetSource.KERAS)
    assert caplog.messages == ["Unregistered adapter for source: keras"]
    registry.register_adapter(DatasetSource.KERAS, replacement)
    sources = registry.get_registered_sources()
    assert sources[-1] is DatasetSource.KERAS
    sources.clear()
    assert len(registry.get_registered_sources()) == 3
    assert caplog.messages[-1] == "Registered adapter for source: keras"

    class Sub(DatasetLoader):
        pass

    assert Sub._adapters is DatasetLoader._adapters


def test_load_unregistered_source(registry, caplog):
    registry.register_adapter(DatasetSource.HUGGINGFACE, Recording())
    registry.register_adapter(DatasetSource.LOCAL_FILES, Recording())
    caplog.set_level(logging.INFO, LOGGER)
    caplog.clear()
    with pytest.raises(ValueError) as e:
        registry.load(DatasetConfig("m", DatasetSource.KERAS))
    assert str(e.value) == (
        "No adapter registered for source: DatasetSource.KERAS. Available sources: "
        "[<DatasetSource.HUGGINGFACE: 'huggingface'>, <DatasetSource.LOCAL_FILES: 'local_files'>]"
    )
    assert caplog.messages == []
    registry._adapters.clear()
    with pytest.raises(ValueError, match=r"Available sources: \[\]$"):
        registry.load(DatasetConfig("m", DatasetSource.KERAS))


def test_load_logs_and_returns(registry, caplog):
    d = toy()
    registry.register_adapter(DatasetSource.KERAS, Recording(result=d))
    caplog.set_level(logging.INFO, LOGGER)
    assert registry.load(DatasetConfig("mnist", DatasetSource.KERAS)) is d
    assert caplog.messages[-2:] == [
        "Loading dataset 'mnist' from source: keras",
        "Successfully loaded dataset: " + repr(d),
    ]


@pytest.mark.parametrize(
    "error, cause",
    [
        (ValueError("bad thing"), ValueError),
        (RuntimeError("bad thing"), RuntimeError),
        (FileNotFoundError("bad thing"), FileNotFoundError),
    ],
)
def test_load_wraps_adapter_errors(registry, caplog, error, cause):
    registry.register_adapter(DatasetSource.KERAS, Recording(error=error))
    caplog.set_level(logging.INFO, LOGGER)
    with pytest.raises(RuntimeError) as e:
        registry.load(DatasetConfig("m", DatasetSource.KERAS))
    assert str(e.value) == "Failed to load dataset from keras: bad thing"
    assert type(e.value.__cause__) is cause and e.value.__cause__ is error
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == ["Failed to load dataset: bad thing"]


def test_load_wraps_a_failing_success_line(registry):
    # Label arrays whose trailing shapes differ cannot be joined to count the classes.
    bad = Dataset("b", np.zeros(2), np.zeros((2, 3)), x_val=np.zeros(1), y_val=np.zeros((1, 2)))
    registry.register_adapter(DatasetSource.KERAS, Recording(result=bad))
    with pytest.raises(RuntimeError, match="^Failed to load dataset from keras: ") as e:
        registry.load(DatasetConfig("m", DatasetSource.KERAS))
    assert isinstance(e.value.__cause__, ValueError)


def test_keyboard_interrupt_is_not_wrapped(registry):
    registry.register_adapter(DatasetSource.KERAS, Recording(error=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        registry.load(DatasetConfig("m", DatasetSource.KERAS))


@pytest.mark.parametrize(
    "call_dir, config_dir, passed",
    [
        ((), "cfg", "cfg"),
        ((None,), "cfg", "cfg"),
        (("",), "cfg", "cfg"),
        (("",), None, None),
        (("d",), "cfg", "d"),
    ],
)
def test_cache_dir_fallback(registry, call_dir, config_dir, passed):
    adapter = Recording(result=toy())
    registry.register_adapter(DatasetSource.KERAS, adapter)
    config = DatasetConfig("m", DatasetSource.KERAS, cache_dir=config_dir)
    registry.load(config, *call_dir)
    assert adapter.calls == [(config, passed)]


def test_load_cache_dir_type(registry):
    registry.register_adapter(DatasetSource.KERAS, Recording(result=toy()))
    with pytest.raises(TypeError, match="'cache_dir'"):
        registry.load(DatasetConfig("m", DatasetSource.KERAS), 5)


def test_list_available_datasets(registry, caplog):
    failing = Recording(listing=OSError("down"))
    registry.register_adapter(DatasetSource.KERAS, failing)
    registry.register_adapter(DatasetSource.HUGGINGFACE, Recording(listing=[{"name": "a"}]))
    registry.register_adapter(DatasetSource.BACKEND_API, Recording())
    registry.register_adapter(DatasetSource.LOCAL_FILES, LocalFilesSourceAdapter())
    caplog.set_level(logging.INFO, LOGGER)
    caplog.clear()
    listed = registry.list_available_datasets()
    assert listed == {"keras": [], "huggingface": [{"name": "a"}], "backend_api": [], "local_files": []}
    assert list(listed) == ["keras", "huggingface", "backend_api", "local_files"]
    assert caplog.messages == ["Failed to list datasets from keras: down"]
    with pytest.raises(OSError, match="^down$"):
        registry.list_available_datasets(DatasetSource.KERAS)
    assert registry.list_available_datasets(DatasetSource.HUGGINGFACE) == {"huggingface": [{"name": "a"}]}
    with pytest.raises(ValueError) as e:
        registry.list_available_datasets("keras")
    assert str(e.value) == "No adapter registered for source: keras"
    registry._adapters.clear()
    assert registry.list_available_datasets() == {}


def test_module_flags_and_aliases():
    for flag, alias in [
        ("PANDAS_AVAILABLE", "pd"),
        ("H5PY_AVAILABLE", "h5py"),
        ("PARQUET_AVAILABLE", "pq"),
        ("PIL_AVAILABLE", "Image"),
        ("HF_AVAILABLE", "hf_load_dataset"),
    ]:
        value = getattr(loaders, flag)
        assert type(value) is bool
        assert hasattr(loaders, alias) is value
    assert loaders.MAX_ARCHIVE_BYTES == 8 << 30
