"""korvane.data.loaders: the Keras, HuggingFace and dataset-service adapters and the default registration."""

import itertools
import logging
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from korvane.data.loaders import (
    BackendAPISourceAdapter,
    DatasetConfig,
    DatasetLoader,
    DatasetSource,
    HuggingFaceSourceAdapter,
    KerasSourceAdapter,
)

from korvane.data import loaders, service_client

LOGGER = "korvane.data.loaders"
_module_ids = itertools.count()


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


# ------------------------------------------------------------------ Keras


@pytest.fixture
def keras_module(tmp_path, monkeypatch):
    """Writes a dataset module (8 training, 2 test samples by default) on sys.path and returns its name."""
    monkeypatch.syspath_prepend(str(tmp_path))

    def write(body=None):
        name = f"standin_keras_{next(_module_ids)}"
        body = (
            body
            or """
            import numpy as np
            def load_data():
                x = np.arange(30, dtype=np.float32).reshape(10, 3)
                y = np.arange(10)
                return (x[:8], y[:8]), (x[8:], y[8:])
            """
        )
        (tmp_path / f"{name}.py").write_text(textwrap.dedent(body))
        return name

    return write


def keras_config(module, split=None):
    return DatasetConfig("k", DatasetSource.KERAS, {"dataset_module": module}, split_config=split)


@pytest.mark.parametrize(
    "split, sizes, original",
    [
        (None, (8, None, 2), 8),
        ({"train": 0.7, "val": 0.15, "test": 0.15}, (7, 1, 2), 10),
        ({"train": 0.8, "test": 0.2}, (8, None, 2), 8),
    ],
)
def test_keras_split_table(keras_module, split, sizes, original):
    module = keras_module()
    d = KerasSourceAdapter().load(keras_config(module, split), "ignored")
    got = tuple(None if x is None else len(x) for x in (d.x_train, d.x_val, d.x_test))
    assert got == sizes
    assert d.metadata == {"source": "keras", "module": module, "original_train_size": original}
    pooled = np.concatenate([x for x in (d.x_train, d.x_val, d.x_test) if x is not None])
    assert sorted(pooled[:, 0]) == list(np.arange(0, 30, 3, dtype=np.float32))  # every sample once
    assert np.array_equal(d.x_train[:, 0] / 3, d.y_train)  # labels stay paired
    if split is None:
        assert np.array_equal(d.y_train, np.arange(8)) and d.x_train.dtype == np.float32


def test_keras_repeated_loads_are_identical(keras_module):
    config = keras_config(keras_module(), {"train": 0.7, "val": 0.15, "test": 0.15})
    a, b = KerasSourceAdapter().load(config), KerasSourceAdapter().load(config)
    for split in ("x_train", "y_train", "x_val", "y_val", "x_test", "y_test"):
        assert np.array_equal(getattr(a, split), getattr(b, split))


def test_keras_errors(keras_module):
    adapter = KerasSourceAdapter()
    for params in ({}, {"dataset_module": ""}):
        with pytest.raises(ValueError) as e:
            adapter.load(DatasetConfig("k", DatasetSource.KERAS, params))
        assert str(e.value) == (
            "dataset_module required in source_params. Example: 'tensorflow.keras.datasets.fashion_mnist'"
        )
    with pytest.raises(ImportError) as e:
        adapter.load(keras_config("no_such_module_anywhere"))
    assert str(e.value) == (
        "Failed to import no_such_module_anywhere. Make sure TensorFlow is installed: pip install tensorflow"
    )
    assert isinstance(e.value.__cause__, ModuleNotFoundError)

    no_loader = keras_module("X = 1\n")
    with pytest.raises(RuntimeError) as e:
        adapter.load(keras_config(no_loader))
    assert str(e.value) == f"Failed to load Keras dataset: module '{no_loader}' has no attribute 'load_data'"
    assert isinstance(e.value.__cause__, AttributeError)

    wrong = keras_module("def load_data():\n    return (1, 2, 3)\n")
    with pytest.raises(RuntimeError) as e:
        adapter.load(keras_config(wrong))
    assert str(e.value) == "Failed to load Keras dataset: too many values to unpack (expected 2)"

    other = keras_module("raise KeyError('boom')\n")  # not an ImportError: passes through
    with pytest.raises(KeyError):
        adapter.load(keras_config(other))

    with pytest.raises(RuntimeError) as e:
        DatasetLoader.load(DatasetConfig("k", DatasetSource.KERAS))
    assert str(e.value).startswith("Failed to load dataset from keras: dataset_module required")
    assert isinstance(e.value.__cause__, ValueError)


def test_keras_listing():
    listed = KerasSourceAdapter().list_datasets()
    assert [d["name"] for d in listed] == ["mnist", "fashion_mnist", "cifar10", "cifar100"]
    assert list(listed[0].items()) == [
        ("name", "mnist"),
        ("source", "keras"),
        ("module", "tensorflow.keras.datasets.mnist"),
        ("description", "MNIST handwritten digits (60k train, 10k test, 28x28 grayscale)"),
        ("num_classes", 10),
        ("input_shape", (28, 28)),
    ]
    assert listed[3]["num_classes"] == 100 and listed[2]["input_shape"] == (32, 32, 3)
    listed[0]["name"] = "changed"
    assert KerasSourceAdapter().list_datasets()[0]["name"] == "mnist"


def test_keras_supported_modules_import_with_tensorflow():
    pytest.importorskip("tensorflow")
    import importlib

    for entry in KerasSourceAdapter.SUPPORTED_DATASETS.values():
        assert callable(importlib.import_module(entry["module"]).load_data)  # load_data() itself downloads


# ------------------------------------------------------------------ HuggingFace

try:
    import datasets
except ImportError:  # the [data] extra is not installed
    datasets = None
needs_hf = pytest.mark.skipif(datasets is None, reason="the datasets library is not installed")


@pytest.fixture
def hf_offline(tmp_path, monkeypatch):
    """The library offline, with its home and cache under tmp_path."""
    for variable in ("HF_DATASETS_OFFLINE", "HF_HUB_OFFLINE"):
        monkeypatch.setenv(variable, "1")
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf-home"))
    monkeypatch.setattr(datasets.config, "HF_HUB_OFFLINE", True, raising=False)
    monkeypatch.setattr(datasets.config, "HF_DATASETS_OFFLINE", True, raising=False)
    datasets.disable_progress_bars()
    return tmp_path / "hf-cache"


def hf_config(name, split=None, **params):
    return DatasetConfig("h", DatasetSource.HUGGINGFACE, {"dataset_name": name, **params}, split_config=split)


def write_parquet(directory, splits, features=None):
    directory.mkdir()
    for split, columns in splits.items():
        datasets.Dataset.from_dict(columns, features=features).to_parquet(str(directory / f"{split}.parquet"))
    return str(directory)


@needs_hf
def test_hf_offline_parquet_matches_the_library(hf_offline, tmp_path):
    rng = np.random.RandomState(0)
    splits = {
        name: {"input": rng.rand(n, 3).tolist(), "label": list(range(n))}
        for name, n in (("train", 6), ("validation", 2), ("test", 3))
    }
    path = write_parquet(tmp_path / "tabular", splits)
    d = DatasetLoader.load(hf_config(path), str(hf_offline))
    reference = datasets.load_dataset(path, cache_dir=str(hf_offline))
    for split, (x, y) in {
        "train": (d.x_train, d.y_train),
        "validation": (d.x_val, d.y_val),
        "test": (d.x_test, d.y_test),
    }.items():
        assert np.allclose(x, np.array(reference[split]["input"])) and x.shape == (len(splits[split]["label"]), 3)
        assert np.array_equal(y, np.array(reference[split]["label"]))
    assert d.metadata == {
        "source": "huggingface",
        "dataset_name": path,
        "config_name": None,
        "revision": None,
        "splits": list(reference.keys()),
    }


@needs_hf
def test_hf_offline_images_are_stacked(hf_offline, tmp_path):
    from PIL import Image

    features = datasets.Features({"image": datasets.Image(), "label": datasets.Value("int64")})
    gray = [Image.fromarray(np.full((4, 5), 10 * i, np.uint8)) for i in range(4)]
    rgb = [Image.fromarray(np.full((4, 5, 3), i, np.uint8), "RGB") for i in range(2)]
    path = write_parquet(
        tmp_path / "images",
        {"train": {"image": gray[:3], "label": [0, 1, 2]}, "test": {"image": gray[3:], "label": [1]}},
        features,
    )
    d = HuggingFaceSourceAdapter().load(hf_config(path), str(hf_offline))
    assert d.x_train.shape == (3, 4, 5) and d.x_train.dtype == np.uint8 and d.x_test.shape == (1, 4, 5)
    reference = datasets.load_dataset(path, cache_dir=str(hf_offline))
    assert np.array_equal(d.x_train, np.stack([np.array(im) for im in reference["train"]["image"]]))
    colour = HuggingFaceSourceAdapter()._convert_data_column(
        datasets.Dataset.from_dict({"image": rgb}, features=datasets.Features({"image": datasets.Image()}))["image"]
    )
    assert colour.shape == (2, 4, 5, 3)
    with pytest.raises(ValueError):  # differing sizes are not stacked
        HuggingFaceSourceAdapter()._convert_data_column([gray[0], Image.new("L", (3, 3))])


def in_memory(**splits):
    return datasets.DatasetDict({name: datasets.Dataset.from_dict(columns) for name, columns in splits.items()})


@needs_hf
@pytest.mark.parametrize(
    "columns, found",
    [
        (("image", "label"), ("image", "label")),
        (("img", "image"), ("image", "image")),
        (("sentence1", "sentence2", "label", "idx"), ("sentence1", "label")),
        (("feature", "fine_label", "coarse_label"), ("feature", "coarse_label")),
        (("label",), (None, "label")),
    ],
)
def test_hf_column_detection(columns, found, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    hf = in_memory(other={c: [0] for c in ("x", "label")}, train={c: [1, 2] for c in columns})
    assert HuggingFaceSourceAdapter()._detect_columns(hf) == ("x", "label")  # only the first split counts
    hf = in_memory(train={c: [1, 2] for c in columns})
    assert HuggingFaceSourceAdapter()._detect_columns(hf) == found
    assert messages(caplog)[-1] == f"Detected columns: data='{found[0]}', label='{found[1]}'"


def columns(n, start=0):
    return {"input": [[i, i] for i in range(start, start + n)], "label": list(range(start, start + n))}


@needs_hf
@pytest.mark.parametrize(
    "splits, split, sizes",
    [
        ({"train": 8, "test": 2}, None, (8, None, 2)),
        ({"train": 8, "test": 2}, {"train": 0.7, "val": 0.15, "test": 0.15}, (7, 1, 2)),  # pooled and drawn again
        ({"train": 6, "validation": 2, "test": 2}, {"train": 0.5, "val": 0.5}, (6, 2, 2)),  # all present: kept
        ({"train": 8, "val": 2}, {"train": 0.8, "val": 0.2}, (6, 1, 1)),  # "val" is not the validation split
    ],
)
def test_hf_split_table(monkeypatch, splits, split, sizes):
    start = itertools.count(0, 100)
    hf = in_memory(**{name: columns(n, next(start)) for name, n in splits.items()})
    calls = []
    monkeypatch.setattr(loaders, "hf_load_dataset", lambda *a, **k: calls.append((a, k)) or hf)
    d = DatasetLoader.load(hf_config("some/name", split))
    assert calls == [(("some/name",), {"name": None, "revision": None, "cache_dir": None, "trust_remote_code": False})]
    got = tuple(None if x is None else len(x) for x in (d.x_train, d.x_val, d.x_test))
    assert got == sizes
    assert np.array_equal(d.x_train[:, 0], d.y_train)
    if split is None:
        assert np.array_equal(d.y_test, [100, 101])
    assert d.metadata["splits"] == list(splits)


@needs_hf
def test_hf_parameters_and_errors(monkeypatch):
    calls = []
    monkeypatch.setattr(loaders, "hf_load_dataset", lambda *a, **k: calls.append(k) or in_memory(test=columns(2)))
    with pytest.raises(RuntimeError) as e:
        HuggingFaceSourceAdapter().load(hf_config("n", config_name="c", revision="r", trust_remote_code=True), "dir")
    assert str(e.value) == "Failed to load HuggingFace dataset 'n': No 'train' split found in HuggingFace dataset"
    assert calls == [{"name": "c", "revision": "r", "cache_dir": "dir", "trust_remote_code": True}]
    for params in ({}, {"dataset_name": ""}):
        with pytest.raises(ValueError) as e:
            HuggingFaceSourceAdapter().load(DatasetConfig("h", DatasetSource.HUGGINGFACE, params))
        assert str(e.value) == "dataset_name required in source_params. Example: {'dataset_name': 'fashion_mnist'}"
    with pytest.raises(TypeError):
        HuggingFaceSourceAdapter().load(hf_config("n"), cache_dir=object())
    monkeypatch.setattr(loaders, "HF_AVAILABLE", False)
    with pytest.raises(ImportError) as e:
        HuggingFaceSourceAdapter().load(DatasetConfig("h", DatasetSource.HUGGINGFACE))
    assert str(e.value) == "HuggingFace datasets library is required. Install with: pip install datasets"
    listed = HuggingFaceSourceAdapter().list_datasets()
    assert [d["name"] for d in listed] == ["fashion_mnist", "mnist", "cifar10", "cifar100", "imdb", "glue"]
    assert list(listed[4].items()) == [
        ("name", "imdb"),
        ("description", "IMDB - Movie review sentiment dataset"),
        ("tasks", ["text-classification"]),
        ("source", "huggingface"),
    ]


@needs_hf
def test_hf_data_column_conversion(caplog):
    adapter = HuggingFaceSourceAdapter()
    array = np.zeros(3)
    assert adapter._convert_data_column(array) is array
    ragged = adapter._convert_data_column([[1], [1, 2], [3]])
    assert ragged.dtype == object and ragged.shape == (3,) and ragged[1] == [1, 2]
    assert messages(caplog, logging.WARNING)[0].startswith("Failed to convert data column to numpy: ")
    hf = in_memory(train={"text": ["a", "bb"], "label": [0, 1]})
    x_train, y_train, *rest = adapter._convert_hf_dataset_to_numpy(hf, hf_config("n"))
    assert x_train.tolist() == ["a", "bb"] and y_train.tolist() == [0, 1] and rest == [None] * 4
    ragged_split = in_memory(train={"input": [[1], [1, 2]], "label": [0, 1]})
    assert adapter._convert_hf_dataset_to_numpy(ragged_split, hf_config("n"))[0].dtype == object


# ------------------------------------------------------------------ dataset service


def backend_config(dataset_id, split=None, **params):
    return DatasetConfig("svc", DatasetSource.BACKEND_API, {"dataset_id": dataset_id, **params}, split_config=split)


@pytest.fixture
def closes(monkeypatch):
    """Counts close() of the clients the adapter builds."""
    counted = []

    class Counting(service_client.BackendAPIClient):
        def close(self):
            counted.append(self)
            super().close()

    monkeypatch.setattr(service_client, "BackendAPIClient", Counting)
    return counted


def pairs(n, start=0):
    return np.arange(start, start + n, dtype=np.float64).reshape(n, 1), np.arange(start, start + n)


def test_service_listed_splits_default_to_train_and_test(dataset_service, closes, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    dataset_id = dataset_service.add_dataset("remote", description="d", metadata={"k": 1})
    body = {"id": dataset_id, "name": "remote", "source": "local", "splits": None}
    dataset_service.respond("GET", f"/datasets/{dataset_id}", body=body)
    d = BackendAPISourceAdapter().load(backend_config(dataset_id, base_url=dataset_service.url + "/"))
    downloads = [r.params for r in dataset_service.requests_to("GET", f"/datasets/{dataset_id}/download")]
    assert downloads == [[("split", "train"), ("format", "numpy")], [("split", "test"), ("format", "numpy")]]
    assert (len(d.x_train), d.x_val, len(d.x_test), d.name) == (8, None, 2, "svc")
    assert d.metadata == {
        "source": "backend_api",
        "dataset_id": dataset_id,
        "backend_source": "local",
        "description": None,
        "backend_metadata": {},
    }
    assert len(closes) == 1
    assert f"Created BackendAPIClient for {dataset_service.url}/" in messages(caplog)


@pytest.mark.parametrize(
    "names, expected",
    [
        (("train", "validation", "test"), (5, "validation", 3)),
        (("train", "val", "validation"), (5, "validation", None)),
        (("train", "holdout"), (5, None, None)),
    ],
)
def test_service_split_names(dataset_service, names, expected):
    starts = {"train": 0, "val": 100, "validation": 200, "test": 300, "holdout": 400}
    sizes = {"train": 5, "val": 2, "validation": 2, "test": 3, "holdout": 4}
    dataset_id = dataset_service.add_dataset(splits={n: pairs(sizes[n], starts[n]) for n in names})
    d = BackendAPISourceAdapter().load(
        backend_config(dataset_id, {"train": 0.5, "val": 0.5}, base_url=dataset_service.url)
        if expected[1]
        else backend_config(dataset_id, base_url=dataset_service.url)
    )
    assert len(d.x_train) == expected[0] and np.array_equal(d.y_train, np.arange(5))  # no re-split
    assert (d.y_val is None) if expected[1] is None else np.array_equal(d.y_val, [200, 201])
    assert (d.x_test is None) if expected[2] is None else len(d.x_test) == expected[2]
    assert len(dataset_service.requests_to("GET", f"/datasets/{dataset_id}/download")) == len(names)


def test_service_failed_test_download_is_skipped(dataset_service, caplog):
    dataset_id = dataset_service.add_dataset()
    dataset_service.respond("GET", f"/datasets/{dataset_id}/download", 503, {"detail": "busy"}, query={"split": "test"})
    d = BackendAPISourceAdapter().load(backend_config(dataset_id, base_url=dataset_service.url))
    assert len(d.x_train) == 8 and d.x_test is None
    warnings = messages(caplog, logging.WARNING)
    assert len(warnings) == 1 and warnings[0].startswith("Failed to download test split: 503 Server Error")


def test_service_failed_train_download_raises_and_closes(dataset_service, closes, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    dataset_id = dataset_service.add_dataset()
    dataset_service.respond(
        "GET", f"/datasets/{dataset_id}/download", 404, {"detail": "gone"}, query={"split": "train"}, times=2
    )
    url = dataset_service.url.replace("://", "://user:secret@")
    with pytest.raises(RuntimeError) as e:
        BackendAPISourceAdapter().load(backend_config(dataset_id, base_url=url))
    assert str(e.value) == f"No training split could be downloaded for dataset {dataset_id}"
    assert "404" in str(e.value.__cause__) and e.value.__context__ is e.value.__cause__
    assert len(closes) == 1
    assert not any("secret" in m for m in messages(caplog))
    assert f"Created BackendAPIClient for {dataset_service.url.replace('://', '://***@')}" in messages(caplog)
    with pytest.raises(RuntimeError) as e:
        DatasetLoader.load(backend_config(dataset_id, base_url=dataset_service.url))
    assert str(e.value).startswith("Failed to load dataset from backend_api: No training split could be")


def test_service_resplit_keeps_the_service_test_split(dataset_service):
    x, y = pairs(100)
    dataset_id = dataset_service.add_dataset(splits={"train": (x, y), "test": pairs(7, 1000)})
    d = BackendAPISourceAdapter().load(
        backend_config(dataset_id, {"train": 0.8, "val": 0.2}, base_url=dataset_service.url)
    )
    assert (len(d.x_train), len(d.x_val), len(d.x_test)) == (80, 20, 7)
    order = np.random.RandomState(42).permutation(100)
    assert np.array_equal(d.y_train, order[:80]) and np.array_equal(d.y_test, np.arange(1000, 1007))
    only_train = dataset_service.add_dataset(splits={"train": (x, y)})
    d = BackendAPISourceAdapter().load(
        backend_config(only_train, {"train": 0.7, "val": 0.15, "test": 0.15}, base_url=dataset_service.url)
    )
    assert (len(d.x_train), len(d.x_val), len(d.x_test)) == (70, 15, 15)


def test_service_given_client_is_never_closed(dataset_service, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    client = service_client.BackendAPIClient(base_url=dataset_service.url)
    closed = []
    client.close = lambda: closed.append(True)
    good = dataset_service.add_dataset()
    bad = dataset_service.add_dataset(splits={"test": pairs(2)})
    adapter = BackendAPISourceAdapter()
    assert len(adapter.load(backend_config(good, api_client=client, base_url="http://unused:1")).x_train) == 8
    with pytest.raises(RuntimeError):
        adapter.load(backend_config(bad, api_client=client))
    assert closed == [] and not any(m.startswith("Created") for m in messages(caplog))
    assert client.health_check()


def test_service_argument_errors(monkeypatch, closes):
    with pytest.raises(ValueError) as e:
        BackendAPISourceAdapter().load(backend_config(""))
    assert str(e.value) == (
        "BackendAPISourceAdapter requires 'dataset_id' in source_params. Example: "
        "source_params={'dataset_id': 'uuid-123', ...}"
    )
    with pytest.raises(TypeError):  # an explicit None base_url reaches the client
        BackendAPISourceAdapter().load(backend_config("x", base_url=None))
    assert closes == []
    monkeypatch.setitem(sys.modules, "korvane.data.service_client", None)
    with pytest.raises(ImportError) as e:
        BackendAPISourceAdapter().load(backend_config("x"))
    assert str(e.value) == (
        "service_client module is required for BackendAPISourceAdapter. "
        "Ensure service_client is available in korvane.data/"
    )


@pytest.fixture
def service_at_default(dataset_service, monkeypatch, closes):
    """Clients built for the default URL reach the local service instead."""
    base = service_client.BackendAPIClient

    class Local(base):
        def __init__(self, base_url="http://localhost:8000", **kwargs):
            assert base_url == "http://localhost:8000"
            super().__init__(base_url=dataset_service.url, **kwargs)

    monkeypatch.setattr(service_client, "BackendAPIClient", Local)
    return dataset_service


def test_service_listing(service_at_default, closes, caplog, monkeypatch):
    caplog.set_level(logging.INFO, LOGGER)
    first = service_at_default.add_dataset("a", description="first")
    service_at_default.add_dataset("b")
    listed = BackendAPISourceAdapter().list_datasets()
    assert [list(d) for d in listed] == [
        ["name", "id", "source", "description", "num_samples", "num_classes", "splits"]
    ] * 2
    assert listed[0] == {
        "name": "a",
        "id": first,
        "source": "local",
        "description": "first",
        "num_samples": 10,
        "num_classes": None,
        "splits": ["train", "test"],
    }
    assert "Listed 2 datasets from backend" in messages(caplog) and len(closes) == 1
    service_at_default.respond("GET", "/datasets", 500, {"detail": "down"})
    assert BackendAPISourceAdapter().list_datasets() == [] and len(closes) == 2
    monkeypatch.setitem(sys.modules, "korvane.data.service_client", None)
    assert BackendAPISourceAdapter().list_datasets() == []
    assert [m.split(":")[0] for m in messages(caplog, logging.WARNING)] == ["Failed to list datasets from backend"] * 2


# ------------------------------------------------------------------ registration


def test_registration_at_import_is_lazy_and_ordered():
    code = (
        "import sys, logging; logging.basicConfig(level=logging.INFO, stream=sys.stdout, format='%(message)s')\n"
        "from korvane.data.loaders import DatasetLoader\n"
        "print([s.value for s in DatasetLoader.get_registered_sources()])\n"
        "print('korvane.data.service_client' in sys.modules, 'tensorflow' in sys.modules)\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        check=True,
        env={**os.environ, "PYTHONPATH": str(Path(loaders.__file__).parents[2])},
    ).stdout.splitlines()
    assert [line for line in out if line.startswith("Registered")] == [
        f"Registered adapter for source: {s}" for s in ("keras", "huggingface", "backend_api", "local_files")
    ]
    assert out[-2:] == ["['keras', 'huggingface', 'backend_api', 'local_files']", "False False"]


def test_default_adapters_and_one_failing_listing(service_at_default, monkeypatch, caplog):
    saved = dict(DatasetLoader._adapters)
    try:
        loaders._register_default_adapters()
        assert [type(a) for a in DatasetLoader._adapters.values()] == [
            KerasSourceAdapter,
            HuggingFaceSourceAdapter,
            BackendAPISourceAdapter,
            loaders.LocalFilesSourceAdapter,
        ]

        def failing(self):
            raise OSError("no listing")

        monkeypatch.setattr(KerasSourceAdapter, "list_datasets", failing)
        listed = DatasetLoader.list_available_datasets()
        assert list(listed) == ["keras", "huggingface", "backend_api", "local_files"]
        assert listed["keras"] == [] and len(listed["huggingface"]) == 6 and listed["local_files"] == []
        assert messages(caplog, logging.WARNING) == ["Failed to list datasets from keras: no listing"]
    finally:
        DatasetLoader._adapters.clear()
        DatasetLoader._adapters.update(saved)
