"""korvane.data.loaders: dataset files and the local files adapter, against direct reads of the same files."""

import logging
import os
import zipfile

import numpy as np
import pytest
from korvane.data.loaders import Dataset, DatasetConfig, DatasetLoader, DatasetSource, LocalFilesSourceAdapter

from korvane.data import loaders

LOGGER = "korvane.data.loaders"
FORMATS = "['numpy', 'csv', 'images', 'hdf5', 'parquet']"


def local(split_config=None, **params):
    return DatasetConfig("local", DatasetSource.LOCAL_FILES, params, split_config=split_config)


def load(split_config=None, **params):
    return LocalFilesSourceAdapter().load(local(split_config, **params))


def sizes(d):
    return tuple(None if x is None else len(x) for x in (d.x_train, d.x_val, d.x_test))


ARRAYS = {
    "int": (np.arange(12, dtype=np.int32).reshape(6, 2), np.arange(6, dtype=np.int64)),
    "float": (np.linspace(0, 1, 18, dtype=np.float32).reshape(6, 3), np.linspace(0, 1, 6)),
    "bool": (np.arange(6).reshape(6, 1) % 2 == 0, np.array([True, False] * 3)),
    "images": (np.random.RandomState(0).randint(0, 256, (6, 28, 28)).astype(np.uint8), np.arange(6, dtype=np.uint8)),
}


# ------------------------------------------------------------------ Dataset.save / Dataset.load


@pytest.mark.parametrize("kind", list(ARRAYS))
@pytest.mark.parametrize("fmt, suffix", [("npz", ".npz"), ("hdf5", ".h5")])
def test_round_trip_keeps_dtype_and_shape(tmp_path, kind, fmt, suffix):
    x, y = ARRAYS[kind]
    d = Dataset("orig", x[:4], y[:4], x_val=x[4:], y_val=y[4:], metadata={"n": 3, "tags": ["a", "b"]})
    path = str(tmp_path / ("backup" + suffix))
    d.save(path, fmt)
    back = Dataset.load(path)
    assert back.name == "backup"
    for attr in ("x_train", "y_train", "x_val", "y_val"):
        a, b = getattr(d, attr), getattr(back, attr)
        assert (b.dtype, b.shape) == (a.dtype, a.shape)
        np.testing.assert_array_equal(a, b)
    assert back.x_test is None and back.y_test is None
    if fmt == "npz":
        assert back.metadata == {}
        with np.load(path, allow_pickle=False) as direct:
            assert list(direct.files) == ["x_train", "y_train", "x_val", "y_val"]
        with zipfile.ZipFile(path) as z:
            assert {i.compress_type for i in z.infolist()} == {zipfile.ZIP_DEFLATED}
    else:
        import h5py

        assert back.metadata["n"] == 3 and isinstance(back.metadata["n"], np.integer)
        assert list(back.metadata["tags"]) == ["a", "b"]
        with h5py.File(path) as f:
            assert sorted(f) == ["x_train", "x_val", "y_train", "y_val"]
            assert f["x_train"].compression == "gzip"
    assert os.listdir(tmp_path) == [os.path.basename(path)]


def test_names_and_suffixes(tmp_path, caplog):
    d = Dataset("mnist", np.zeros((2, 2)), np.zeros(2))
    caplog.set_level(logging.INFO, LOGGER)
    out = str(tmp_path / "data")
    d.save(out)
    assert caplog.messages[-1] == "Saved dataset to " + out
    assert os.listdir(tmp_path) == ["data.npz"]
    with pytest.raises(ValueError) as e:
        Dataset.load(out)
    assert str(e.value) == "Unsupported file format: "
    assert Dataset.load(out + ".npz").name == "data"
    for name, stem in [("my.set.h5", "my.set"), ("data.tar.npz", "data.tar")]:
        p = str(tmp_path / name)
        d.save(p, "hdf5" if name.endswith(".h5") else "npz")
        assert Dataset.load(p).name == stem
    for name in ("data.NPZ", "data.Hdf5"):
        with pytest.raises(ValueError) as e:
            Dataset.load(str(tmp_path / name))
        assert str(e.value) == "Unsupported file format: " + os.path.splitext(name)[1]


@pytest.mark.parametrize("fmt", ["NPZ", "h5", "npy"])
def test_unsupported_save_format(tmp_path, fmt):
    with pytest.raises(ValueError) as e:
        Dataset("d", np.zeros(2), np.zeros(2)).save(str(tmp_path / "x.npz"), fmt)
    assert str(e.value) == f"Unsupported format: {fmt}. Use 'npz' or 'hdf5'"
    assert os.listdir(tmp_path) == []


def test_path_types(tmp_path):
    d = Dataset("d", np.zeros(2), np.zeros(2))
    with pytest.raises(TypeError, match=r"^Argument 'path' has incorrect type \(expected str, bytes or os.PathLike"):
        d.save(3)
    with pytest.raises(TypeError, match="'format'"):
        d.save(str(tmp_path / "x.npz"), None)
    with pytest.raises(TypeError, match="'path'"):
        Dataset.load(None)
    d.save(tmp_path / "x.npz")  # a path as open() takes it
    assert Dataset.load(tmp_path / "x.npz").name == "x"


def test_failed_save_keeps_previous_file(tmp_path, caplog):
    path = str(tmp_path / "good.h5")
    first = Dataset("d", np.arange(4), np.arange(4), metadata={"ok": 1})
    first.save(path, "hdf5")
    caplog.set_level(logging.INFO, LOGGER)
    caplog.clear()
    second = Dataset("d", np.zeros(3), np.zeros(3), metadata={"d": {}})
    with pytest.raises(TypeError) as e:
        second.save(path, "hdf5")
    assert str(e.value) == "metadata value for 'd' cannot be stored as an HDF5 attribute (dict)"
    for bad in (None, np.array([object()], dtype=object)):
        with pytest.raises(TypeError):
            Dataset("d", np.zeros(3), np.zeros(3), metadata={"v": bad}).save(path, "hdf5")
    back = Dataset.load(path)
    np.testing.assert_array_equal(back.x_train, np.arange(4))
    assert back.metadata == {"ok": 1}
    assert os.listdir(tmp_path) == ["good.h5"] and caplog.messages == []


def test_failed_write_removes_temporary_file(tmp_path, monkeypatch):
    path = str(tmp_path / "good.npz")
    Dataset("d", np.arange(4), np.arange(4)).save(path)

    def full_disk(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(np, "savez_compressed", full_disk)
    with pytest.raises(OSError, match="No space left"):
        Dataset("d", np.zeros(3), np.zeros(3)).save(path)
    monkeypatch.undo()
    np.testing.assert_array_equal(Dataset.load(path).x_train, np.arange(4))
    assert os.listdir(tmp_path) == ["good.npz"]
    with pytest.raises(FileNotFoundError):
        Dataset("d", np.zeros(3), np.zeros(3)).save(str(tmp_path / "missing" / "x.npz"))


@pytest.mark.parametrize("fmt", ["npz", "hdf5"])
def test_missing_labels_refused_before_writing(tmp_path, fmt):
    d = Dataset("d", np.zeros(3), np.zeros(3), x_val=np.zeros(2))
    with pytest.raises(ValueError) as e:
        d.save(str(tmp_path / "x.npz"), fmt)
    assert str(e.value) == "Validation labels are missing (y_val is None); cannot save"
    assert os.listdir(tmp_path) == []


def test_without_h5py(tmp_path, monkeypatch):
    monkeypatch.setattr(loaders, "H5PY_AVAILABLE", False)
    hint = "^h5py is required for HDF5 format. Install with: pip install h5py$"
    d = Dataset("d", np.zeros(2), np.zeros(2))
    with pytest.raises(ImportError, match=hint):
        d.save(str(tmp_path / "x.h5"), "hdf5")
    with pytest.raises(ImportError, match=hint):
        Dataset.load(str(tmp_path / "x.h5"))
    d.save(str(tmp_path / "x.npz"))
    assert Dataset.load(str(tmp_path / "x.npz")).name == "x"


def test_load_refuses_pickles_and_oversized_members(tmp_path, monkeypatch):
    pickled = str(tmp_path / "p.npz")
    np.savez(pickled, x_train=np.array([{}], dtype=object), y_train=np.zeros(1))
    with pytest.raises(ValueError, match="allow_pickle"):
        Dataset.load(pickled)
    big = str(tmp_path / "big.npz")
    np.savez_compressed(big, x_train=np.zeros((100, 100)), y_train=np.zeros(100))
    monkeypatch.setattr(loaders, "MAX_ARCHIVE_BYTES", 1000)
    with pytest.raises(ValueError, match="'x_train.npy' of archive .* declares 80000 bytes, above the limit of 1000"):
        Dataset.load(big)
    with pytest.raises(ValueError, match="declares 80000 bytes"):
        load(format="numpy", data_file=big)


def test_subclass_load_and_missing_required(tmp_path):
    class Mine(Dataset):
        pass

    p = str(tmp_path / "d.npz")
    Dataset("d", np.zeros(2), np.zeros(2)).save(p)
    assert type(Mine.load(p)) is Mine
    np.savez(str(tmp_path / "only.npz"), x_train=np.zeros(2))
    with pytest.raises(KeyError):
        Dataset.load(str(tmp_path / "only.npz"))


# ------------------------------------------------------------------ dispatch and NumPy files


@pytest.mark.parametrize(
    "fmt, message",
    [
        (None, "LocalFilesSourceAdapter requires 'format' in source_params. Supported formats: " + FORMATS),
        ("", "LocalFilesSourceAdapter requires 'format' in source_params. Supported formats: " + FORMATS),
        ("NumPy", "Unsupported format: NumPy. Supported formats: " + FORMATS),
    ],
)
def test_format_messages(fmt, message):
    with pytest.raises(ValueError) as e:
        load(**({} if fmt is None else {"format": fmt}))
    assert str(e.value) == message


def test_extended_format_without_handler():
    class Extended(LocalFilesSourceAdapter):
        SUPPORTED_FORMATS = LocalFilesSourceAdapter.SUPPORTED_FORMATS + ["zarr"]

    with pytest.raises(ValueError, match="^Format handler not implemented: zarr$"):
        Extended().load(local(format="zarr"))
    with pytest.raises(TypeError, match="'cache_dir'"):
        Extended().load(local(format="numpy"), 3)
    a = LocalFilesSourceAdapter()
    assert a.list_datasets() == [] and a.list_datasets() is not a.list_datasets()


@pytest.fixture
def npy(tmp_path):
    """Writes .npy files of 10 training, 4 validation and 3 test samples; returns their paths."""
    rs = np.random.RandomState(1)
    arrays = {
        "train_data": rs.rand(10, 3),
        "train_labels": np.arange(10),
        "val_data": rs.rand(4, 3),
        "val_labels": np.arange(4),
        "test_data": rs.rand(3, 3),
        "test_labels": np.arange(3),
    }
    paths = {}
    for key, a in arrays.items():
        paths[key] = str(tmp_path / f"{key}.npy")
        np.save(paths[key], a)
    return paths


def test_npy_files_against_np_load(npy):
    d = load(format="numpy", **npy)
    for attr, key in [("x_train", "train_data"), ("y_train", "train_labels"), ("x_test", "test_data")]:
        np.testing.assert_array_equal(getattr(d, attr), np.load(npy[key]))
    assert d.metadata == {
        "source": "local_files",
        "format": "numpy",
        "train_data": npy["train_data"],
        "train_labels": npy["train_labels"],
    }
    assert sizes(load({"train": 0.8, "val": 0.1, "test": 0.1}, format="numpy", **npy)) == (10, 4, 3)


@pytest.mark.parametrize(
    "keys, split, expect, warning",
    [
        (("val_data",), None, (10, None, None), None),
        ((), {"train": 0.8, "val": 0.1, "test": 0.1}, (8, 1, 1), None),
        (("val_data", "val_labels"), {"train": 0.8, "val": 0.1, "test": 0.1}, (8, 1, 1), "validation split"),
        (("test_data", "test_labels"), {"train": 0.8, "val": 0.2}, (8, 2, None), "test split"),
    ],
)
def test_npy_resplit_table(npy, caplog, keys, split, expect, warning):
    params = {k: npy[k] for k in ("train_data", "train_labels", *keys)}
    caplog.set_level(logging.WARNING, LOGGER)
    d = load(split, format="numpy", **params)
    assert sizes(d) == expect
    assert set(d.metadata) == {"source", "format", "train_data", "train_labels"}
    warnings = caplog.messages
    if warning is None:
        assert warnings == []
    else:
        assert len(warnings) == 1 and warning in warnings[0] and "split_config given: discarding loaded" in warnings[0]


def test_npy_errors(npy, tmp_path):
    with pytest.raises(ValueError, match="^NumPy format requires 'train_data' and 'train_labels' paths"):
        load(format="numpy", train_data=npy["train_data"])
    missing = str(tmp_path / "nope.npy")
    with pytest.raises(FileNotFoundError) as e:
        load(format="numpy", **{**npy, "val_labels": missing})
    assert str(e.value) == "File not found: " + missing
    with pytest.raises(TypeError, match="'file_path'"):
        LocalFilesSourceAdapter()._load_npy_file(5)
    with pytest.raises(TypeError, match="'archive_path'"):
        LocalFilesSourceAdapter()._load_numpy_archive(local(), 5)


def test_archive_route(tmp_path, npy):
    archive = str(tmp_path / "all.bin")  # no .npz suffix: still read as an archive
    x, y = np.random.RandomState(3).rand(6, 2), np.arange(6)
    with open(archive, "wb") as f:
        np.savez(f, x_train=x, y_train=y, x_test=x[:2], y_test=y[:2])
    d = load(
        {"train": 0.5, "val": 0.5},
        format="numpy",
        data_file=archive,
        train_data="/no/such.npy",
        train_labels="/no/such.npy",
    )
    np.testing.assert_array_equal(d.x_train, x)
    assert sizes(d) == (6, None, 2)
    assert d.metadata == {"source": "local_files", "format": "numpy_archive", "archive_path": archive}
    xy = str(tmp_path / "xy.npz")
    np.savez(xy, x=x, y=y)
    with pytest.raises(ValueError) as e:
        load(format="numpy", data_file=xy)
    assert str(e.value) == "Archive must contain 'x_train' and 'y_train'. Found keys: ['x', 'y']"
    with pytest.raises(FileNotFoundError, match="^Archive file not found: /no/such.npz$"):
        load(format="numpy", data_file="/no/such.npz")


def test_saved_files_load_through_the_adapter(tmp_path):
    d = Dataset(
        "d",
        np.arange(6).reshape(3, 2),
        np.arange(3),
        x_val=np.zeros((1, 2)),
        y_val=np.zeros(1),
        metadata={"origin": "x", "source": "file"},
    )
    d.save(str(tmp_path / "d.npz"))
    d.save(str(tmp_path / "d.h5"), "hdf5")
    a = load(format="numpy", data_file=str(tmp_path / "d.npz"))
    np.testing.assert_array_equal(a.x_val, d.x_val)
    h = load(format="hdf5", hdf5_file=str(tmp_path / "d.h5"))
    np.testing.assert_array_equal(h.x_train, d.x_train)
    assert h.metadata == {"origin": "x", "source": "local_files", "format": "hdf5", "hdf5_file": str(tmp_path / "d.h5")}


# ------------------------------------------------------------------ CSV and Parquet


@pytest.fixture
def tables(tmp_path):
    pd = pytest.importorskip("pandas")
    rs = np.random.RandomState(2)
    frames = {}
    for split, n in (("train", 10), ("val", 4), ("test", 3)):
        frames[split] = pd.DataFrame({"a": rs.rand(n), "b": rs.randint(0, 9, n), "target": rs.randint(0, 3, n)})
        frames[split].to_csv(tmp_path / f"{split}.csv", index=False)
    return tmp_path, frames


def test_csv_against_read_csv(tables):
    pd = pytest.importorskip("pandas")
    root, _ = tables
    train = str(root / "train.csv")
    d = load(format="csv", train_file=train, label_column="target", test_file=str(root / "test.csv"))
    direct = pd.read_csv(train)
    np.testing.assert_array_equal(d.x_train, direct[["a", "b"]].values)
    np.testing.assert_array_equal(d.y_train, direct["target"].values)
    assert d.x_val is None and sizes(d) == (10, None, 3)
    assert d.metadata == {"source": "local_files", "format": "csv", "train_file": train, "label_column": "target"}
    ordered = load(format="csv", train_file=train, label_column="target", feature_columns=["b", "a"])
    np.testing.assert_array_equal(ordered.x_train, direct[["b", "a"]].values)
    with pytest.raises(ValueError) as e:
        load(format="csv", train_file=train, label_column="target", feature_columns=["a", "c"])
    assert str(e.value) == "Feature columns not found: {'c'}"


def test_csv_separator_header_and_types(tmp_path):
    pytest.importorskip("pandas")
    semi = tmp_path / "semi.csv"
    semi.write_text("junk line\nx;name;y\n1;p;0\n2;q;1\n")
    d = load(format="csv", train_file=str(semi), label_column="y", sep=";", header=1)
    assert d.x_train.dtype == object and d.x_train.tolist() == [[1, "p"], [2, "q"]]
    a = LocalFilesSourceAdapter()
    with pytest.raises(TypeError, match="'header'"):
        a._load_csv_file(str(semi), "y", None, ";", None)
    with pytest.raises(TypeError, match="'feature_columns'"):
        a._load_csv_file(str(semi), "y", ("x",))
    with pytest.raises(TypeError, match="'file_path'"):
        a._load_csv_file(5, "y")


def test_csv_errors_and_resplit(tables, caplog, monkeypatch):
    root, frames = tables
    train, val, test = (str(root / f"{s}.csv") for s in ("train", "val", "test"))
    frames["val"].drop(columns="target").to_csv(root / "nolabel.csv", index=False)
    with pytest.raises(ValueError) as e:
        load(format="csv", train_file=train, label_column="target", val_file=str(root / "nolabel.csv"))
    assert str(e.value) == "Label column 'target' not found in CSV. Available columns: ['a', 'b']"
    with pytest.raises(ValueError, match="^CSV format requires 'train_file' and 'label_column' in source_params$"):
        load(format="csv", train_file=train)
    with pytest.raises(FileNotFoundError, match="^CSV file not found: /no.csv$"):
        load(format="csv", train_file="/no.csv", label_column="t")
    caplog.set_level(logging.WARNING, LOGGER)
    split = {"train": 0.6, "val": 0.2, "test": 0.2}
    assert sizes(load(split, format="csv", train_file=train, label_column="target", val_file=val)) == (6, 2, 2)
    assert caplog.messages == ["split_config given: discarding loaded validation split from " + val]
    full = load(split, format="csv", train_file=train, label_column="target", val_file=val, test_file=test)
    assert sizes(full) == (10, 4, 3)
    monkeypatch.setattr(loaders, "PANDAS_AVAILABLE", False)
    with pytest.raises(ImportError, match="^pandas is required for CSV loading. Install with: pip install pandas$"):
        load(format="csv")


def test_parquet_matches_its_csv_twin(tables, monkeypatch):
    pq = pytest.importorskip("pyarrow.parquet")
    root, frames = tables
    frames["train"].to_parquet(root / "train.parquet")
    path = str(root / "train.parquet")
    p = load(format="parquet", train_file=path, label_column="target", feature_columns=["b", "a"])
    c = load(format="csv", train_file=str(root / "train.csv"), label_column="target", feature_columns=["b", "a"])
    direct = pq.read_table(path).to_pandas()
    np.testing.assert_array_equal(p.x_train, direct[["b", "a"]].values)
    np.testing.assert_allclose(p.x_train, c.x_train)
    assert p.x_train.shape == c.x_train.shape and p.metadata["format"] == "parquet"
    with pytest.raises(ValueError, match="^Label column 'zz' not found in Parquet file. Available columns: "):
        load(format="parquet", train_file=path, label_column="zz")
    with pytest.raises(FileNotFoundError, match="^Parquet file not found: /no.parquet$"):
        load(format="parquet", train_file="/no.parquet", label_column="t")
    monkeypatch.setattr(loaders, "PARQUET_AVAILABLE", False)
    with pytest.raises(ImportError, match="^pyarrow is required for Parquet loading"):
        load(format="parquet", train_file=path, label_column="target")


# ------------------------------------------------------------------ HDF5


@pytest.fixture
def h5(tmp_path):
    h5py = pytest.importorskip("h5py")

    def write(name, **datasets):
        path = str(tmp_path / name)
        with h5py.File(path, "w") as f:
            for key, value in datasets.items():
                f[key] = value
            f.attrs["origin"] = "lab"
        return path

    return write


def test_hdf5_against_h5py(h5):
    import h5py

    x = np.random.RandomState(4).rand(10, 2)
    path = h5("t.h5", x_train=x, y_train=np.arange(10), x_val=x[:2], inputs=x, labels=np.arange(10))
    d = load(format="hdf5", hdf5_file=path)
    with h5py.File(path) as f:
        np.testing.assert_array_equal(d.x_train, f["x_train"][()])
    assert sizes(d) == (10, None, None)
    assert d.metadata == {"origin": "lab", "source": "local_files", "format": "hdf5", "hdf5_file": path}
    custom = load(format="hdf5", hdf5_file=path, train_data_key="inputs", train_labels_key="labels")
    np.testing.assert_array_equal(custom.x_train, x)
    assert sizes(load({"train": 0.7, "val": 0.15, "test": 0.15}, format="hdf5", hdf5_file=path)) == (7, 1, 2)
    with pytest.raises(ValueError) as e:
        load(format="hdf5", hdf5_file=path, train_data_key="nope")
    assert str(e.value) == (
        "Training data keys not found in HDF5 file. Expected: 'nope', 'y_train'. "
        "Available keys: ['inputs', 'labels', 'x_train', 'x_val', 'y_train']"
    )


def test_hdf5_errors_and_resplit(h5, caplog, monkeypatch):
    path = h5("v.h5", x_train=np.zeros(10), y_train=np.zeros(10), x_val=np.zeros(3), y_val=np.zeros(3))
    caplog.set_level(logging.WARNING, LOGGER)
    assert sizes(load({"train": 0.8, "test": 0.2}, format="hdf5", hdf5_file=path)) == (8, None, 2)
    assert caplog.messages == ["split_config given: discarding loaded validation split from " + path]
    with pytest.raises(ValueError, match="^HDF5 format requires 'hdf5_file' in source_params$"):
        load(format="hdf5", hdf5_file="")
    with pytest.raises(FileNotFoundError, match="^HDF5 file not found: /no.h5$"):
        load(format="hdf5", hdf5_file="/no.h5")
    bad = h5("bad.h5", x_train=np.zeros(3), y_train=np.zeros(2))
    with pytest.raises(ValueError, match="^Training data and labels must have same length: 3 vs 2$"):
        load(format="hdf5", hdf5_file=bad)
    monkeypatch.setattr(loaders, "H5PY_AVAILABLE", False)
    with pytest.raises(ImportError, match="^h5py is required for HDF5 loading. Install with: pip install h5py$"):
        load(format="hdf5")


# ------------------------------------------------------------------ image folders


@pytest.fixture
def images(tmp_path):
    """A folder of 4x6 (width x height) images in modes L, RGB and RGBA and a labels writer."""
    Image = pytest.importorskip("PIL.Image")
    pytest.importorskip("pandas")
    folder = tmp_path / "imgs"
    folder.mkdir()
    rs = np.random.RandomState(5)
    made = {}
    for mode, shape in (("L", (6, 4)), ("RGB", (6, 4, 3)), ("RGBA", (6, 4, 4))):
        pixels = rs.randint(0, 256, shape).astype(np.uint8)
        Image.fromarray(pixels, mode).save(folder / f"{mode}.png")
        made[mode] = pixels

    def labels(rows, name="labels.csv"):
        path = tmp_path / name
        path.write_text("filename,label\n" + "".join(f"{f},{l}\n" for f, l in rows))
        return str(path)

    return folder, made, labels


@pytest.mark.parametrize("source", ["L", "RGB", "RGBA"])
@pytest.mark.parametrize("color_mode", ["grayscale", "rgb", "RGB", "other"])
def test_image_modes(images, source, color_mode):
    from PIL import Image

    folder, made, labels = images
    d = load(format="images", image_dir=str(folder), labels_file=labels([(f"{source}.png", 1)]), color_mode=color_mode)
    with Image.open(folder / f"{source}.png") as im:
        target = {"grayscale": "L", "rgb": "RGB"}.get(color_mode, im.mode)
        expected = np.asarray(im.convert(target))
    assert d.x_train.shape == (1,) + expected.shape and d.x_train.dtype == np.uint8
    np.testing.assert_array_equal(d.x_train[0], expected)
    if color_mode not in ("grayscale", "rgb"):
        np.testing.assert_array_equal(d.x_train[0], made[source])


def test_image_size_labels_and_metadata(images):
    folder, _, labels = images
    lf = labels([("L.png", "cat"), ("RGB.png", "dog")])
    d = load(format="images", image_dir=str(folder), labels_file=lf, image_size=(32, 16), color_mode="grayscale")
    assert d.x_train.shape == (2, 16, 32) and d.y_train.tolist() == ["cat", "dog"]
    assert d.metadata == {
        "source": "local_files",
        "format": "images",
        "image_dir": str(folder),
        "labels_file": lf,
        "image_size": (32, 16),
        "color_mode": "grayscale",
    }
    rgb = load(
        format="images", image_dir=str(folder), labels_file=labels([("L.png", 3), ("RGBA.png", 4)]), image_size=(32, 16)
    )
    assert rgb.x_train.shape == (2, 16, 32, 3) and rgb.y_train.dtype.kind == "i"
    assert rgb.metadata["color_mode"] == "rgb"


def test_images_missing_and_split(images, caplog):
    folder, _, labels = images
    caplog.set_level(logging.INFO, LOGGER)
    lf = labels([("L.png", 0), ("gone.png", 1), ("RGB.png", 2)])
    d = load(format="images", image_dir=str(folder), labels_file=lf)
    assert d.y_train.tolist() == [0, 2]
    assert f"Image not found: {folder}/gone.png, skipping" in caplog.messages
    assert "Loaded 2 images" in caplog.messages
    with pytest.raises(FileNotFoundError) as e:
        load(format="images", image_dir=str(folder), labels_file=labels([("a.png", 0), ("b.png", 1)]))
    assert "None of the 2 images listed" in str(e.value)
    empty = load(format="images", image_dir=str(folder), labels_file=labels([]))
    assert len(empty.x_train) == 0
    split = load(
        {"train": 0.5, "val": 0.5},
        format="images",
        image_dir=str(folder),
        labels_file=labels([("L.png", i) for i in range(4)]),
        color_mode="grayscale",
    )
    assert sizes(split) == (2, 2, None)


def test_images_errors(images, monkeypatch):
    folder, _, labels = images
    mixed = labels([("L.png", 0), ("RGB.png", 1)])
    with pytest.raises(ValueError):
        load(format="images", image_dir=str(folder), labels_file=mixed, color_mode="other")
    (folder.parent / "nolabel.csv").write_text("filename,kind\nL.png,1\n")
    with pytest.raises(ValueError, match="^Labels CSV must contain 'filename' and 'label' columns$"):
        load(format="images", image_dir=str(folder), labels_file=str(folder.parent / "nolabel.csv"))
    with pytest.raises(ValueError, match="^Images format requires 'image_dir' and 'labels_file' in source_params$"):
        load(format="images", image_dir=str(folder))
    with pytest.raises(FileNotFoundError, match="^Image directory not found: /no/dir$"):
        load(format="images", image_dir="/no/dir", labels_file=mixed)
    with pytest.raises(FileNotFoundError, match="^Labels file not found: /no.csv$"):
        load(format="images", image_dir=str(folder), labels_file="/no.csv")
    monkeypatch.setattr(loaders, "PANDAS_AVAILABLE", False)
    with pytest.raises(ImportError, match="^pandas is required for reading labels file"):
        load(format="images")
    monkeypatch.setattr(loaders, "PIL_AVAILABLE", False)
    with pytest.raises(
        ImportError, match="^PIL/Pillow is required for image loading. Install with: pip install pillow$"
    ):
        load(format="images")


@pytest.mark.parametrize("how", ["parent", "absolute", "symlink"])
def test_image_paths_outside_the_folder(images, how):
    from PIL import Image

    folder, _, labels = images
    outside = folder.parent / "outside.png"
    Image.fromarray(np.full((6, 4), 9, np.uint8), "L").save(outside)
    name = {"parent": "../outside.png", "absolute": str(outside), "symlink": "link.png"}[how]
    if how == "symlink":
        os.symlink(outside, folder / "link.png")
    lf = labels([("L.png", 0), (name, 1)])
    with pytest.raises(ValueError) as e:
        load(format="images", image_dir=str(folder), labels_file=lf)
    assert "row 1" in str(e.value) and "outside image_dir" in str(e.value)
    d = load(format="images", image_dir=str(folder), labels_file=lf, allow_absolute_paths=True, color_mode="grayscale")
    assert d.y_train.tolist() == [0, 1] and (d.x_train[1] == 9).all()


def test_through_the_registry(npy):
    saved = dict(DatasetLoader._adapters)
    try:
        DatasetLoader.register_adapter(DatasetSource.LOCAL_FILES, LocalFilesSourceAdapter())
        d = DatasetLoader.load(local(format="numpy", **npy))
        assert sizes(d) == (10, 4, 3)
        with pytest.raises(RuntimeError, match="^Failed to load dataset from local_files: File not found: /x.npy$"):
            DatasetLoader.load(local(format="numpy", train_data="/x.npy", train_labels="/y.npy"))
    finally:
        DatasetLoader._adapters.clear()
        DatasetLoader._adapters.update(saved)


def test_sixteen_bit_images_keep_their_type(images):
    from PIL import Image

    folder, _, labels = images
    deep = np.arange(24, dtype=np.uint16).reshape(6, 4) * 1000
    Image.fromarray(deep).save(folder / "deep.png")
    with Image.open(folder / "deep.png") as im:
        expected = np.asarray(im)
    d = load(
        format="images",
        image_dir=str(folder),
        labels_file=labels([("deep.png", 0), ("deep.png", 1)]),
        color_mode="keep",
    )
    assert d.x_train.dtype == expected.dtype and d.x_train.shape == (2, 6, 4)
    np.testing.assert_array_equal(d.x_train[1], expected)
    mixed = load(
        format="images", image_dir=str(folder), labels_file=labels([("deep.png", 0), ("L.png", 1)]), color_mode="keep"
    )
    np.testing.assert_array_equal(mixed.x_train, np.array([expected, np.asarray(Image.open(folder / "L.png"))]))


# A few KB of HDF5 can declare any size: a chunked dataset with no chunk written. The declared size is
# refused before any of it is allocated, through both readers.
FORGED_HDF5 = {
    "x_train of 4e8 doubles, the limit lowered": ("x_train", 4 * 10**8, 10**9),
    "y_val of 10 GB, the default limit": ("y_val", 1_250_000_000, None),
}


@pytest.mark.parametrize("case", FORGED_HDF5)
def test_hdf5_dataset_declaring_more_than_the_limit_is_refused(tmp_path, monkeypatch, case):
    h5py = pytest.importorskip("h5py")
    key, doubles, limit = FORGED_HDF5[case]
    if limit is not None:
        monkeypatch.setattr(loaders, "MAX_ARCHIVE_BYTES", limit)
    path = str(tmp_path / "forged.h5")
    with h5py.File(path, "w") as f:
        for name in ("x_train", "y_train", "x_val", "y_val"):
            if name == key:
                f.create_dataset(name, shape=(doubles,), dtype="f8", chunks=(1024,))
            else:
                f[name] = np.zeros(4)
    assert os.path.getsize(path) < 16384
    message = (
        f"Dataset '{key}' of HDF5 file {path} declares {doubles * 8} bytes, above the limit of "
        f"{loaders.MAX_ARCHIVE_BYTES} bytes"
    )
    for read in (lambda: Dataset.load(path), lambda: load(format="hdf5", hdf5_file=path)):
        with pytest.raises(ValueError) as e:
            read()
        assert str(e.value) == message


# ------------------------------------------------------------------ the archive limit over one load


def six_arrays(doubles):
    return {name: np.zeros(doubles) for name in ("x_train", "y_train", "x_val", "y_val", "x_test", "y_test")}


def write_hdf5(path, arrays=None, chunked=None, **datasets):
    """Arrays as given, datasets of (values, dtype), and `chunked` = (doubles, chunk) as an x_train of that
    many doubles in chunks of that size, none written."""
    h5py = pytest.importorskip("h5py")
    with h5py.File(path, "w") as f:
        if chunked:
            f.create_dataset("x_train", shape=(chunked[0],), dtype="f8", chunks=(chunked[1],))
        for name, value in (arrays or {}).items():
            f.create_dataset(name, data=value, compression="gzip")
        for name, (values, dtype) in datasets.items():
            f.create_dataset(name, data=values, dtype=dtype)
        if "y_train" not in f:
            f["y_train"] = np.zeros(3)


def write_zip(path, members):
    """An archive of .npy members under exactly the names given; a member's value is an array or header bytes."""
    import io

    with zipfile.ZipFile(path, "w") as z:
        for name, value in members.items():
            if isinstance(value, np.ndarray):
                buf = io.BytesIO()
                np.save(buf, value)
                value = buf.getvalue()
            z.writestr(name, value)


def npy_header(shape, descr="<f8"):
    import io

    buf = io.BytesIO()
    np.lib.format.write_array_header_1_0(buf, {"descr": descr, "fortran_order": False, "shape": shape})
    return buf.getvalue()


def h5py_dtype(kind):
    h5py = pytest.importorskip("h5py")
    return h5py.string_dtype() if kind == "str" else h5py.vlen_dtype(np.float64)


# Each case writes a file of a few KB, sets the limit, and expects both readers (Dataset.load and the local
# files adapter) to refuse it with the message given; {path} is the file, {limit} the limit.
LOAD_LIMIT_CASES = {
    "six HDF5 splits held together": (
        "h5",
        lambda p: write_hdf5(p, six_arrays(2000)),
        50_000,
        ValueError,
        "HDF5 file {path} declares 64000 bytes in all, above the limit of {limit} bytes",
    ),
    "six archive members held together": (
        "npz",
        lambda p: np.savez_compressed(p, **six_arrays(2000)),
        50_000,
        ValueError,
        "Archive {path} declares 64000 bytes in all, above the limit of {limit} bytes",
    ),
    # x_train declares data it does not hold: a read of it before y_train is measured fails otherwise
    "members measured before any is read": (
        "npz",
        lambda p: write_zip(p, {"x_train.npy": npy_header((5000,)), "y_train.npy": np.zeros(2000)}),
        50_000,
        ValueError,
        "Archive {path} declares 56000 bytes in all, above the limit of {limit} bytes",
    ),
    "a member named x_train without .npy": (
        "npz",
        lambda p: write_zip(p, {"x_train": np.zeros(1000), "y_train.npy": np.zeros(2)}),
        1000,
        ValueError,
        "Member 'x_train' of archive {path} declares 8000 bytes, above the limit of {limit} bytes",
    ),
    "a member of negative extent": (
        "npz",
        lambda p: write_zip(p, {"x_train.npy": npy_header((4, -1)), "y_train.npy": np.zeros(2)}),
        None,
        ValueError,
        "Member 'x_train.npy' of archive {path} declares the shape (4, -1), which no array has",
    ),
    "a member of 2**67 bytes": (
        "npz",
        lambda p: write_zip(p, {"x_train.npy": npy_header((2**64,)), "y_train.npy": np.zeros(2)}),
        None,
        ValueError,
        "Member 'x_train.npy' of archive {path} declares the shape (18446744073709551616,), which no array has",
    ),
    "4e6 doubles in chunks of ten": (
        "h5",
        lambda p: write_hdf5(p, chunked=(4 * 10**6, 10)),
        None,
        ValueError,
        "Dataset 'x_train' of HDF5 file {path} declares 400000 chunks for 32000000 bytes, above the limit of "
        "96786 chunks for that size",
    ),
    # h5py's nbytes counts 16 bytes a reference, whatever the references point at.
    "variable-length strings": (
        "h5",
        lambda p: write_hdf5(p, x_train=(["q" * 64] * 200, h5py_dtype("str"))),
        None,
        ValueError,
        "Dataset 'x_train' of HDF5 file {path} holds variable-length or object data (dtype object), which is not "
        "loaded",
    ),
    "variable-length float rows": (
        "h5",
        lambda p: write_hdf5(
            p,
            x_train=(np.array([np.zeros(2), np.zeros(3)], dtype=object), h5py_dtype("f8")),
            y_train=(np.zeros(2), "f8"),
        ),
        None,
        ValueError,
        "Dataset 'x_train' of HDF5 file {path} holds variable-length or object data (dtype object), which is not "
        "loaded",
    ),
    **{
        f"a limit of {limit!r} on {kind}": (
            kind,
            (lambda p: write_hdf5(p, six_arrays(2))) if kind == "h5" else (lambda p: np.savez(p, **six_arrays(2))),
            limit,
            TypeError,
            f"MAX_ARCHIVE_BYTES must be a non-negative integer number of bytes, got {limit!r} ({type(limit).__name__})",
        )
        for kind in ("h5", "npz")
        for limit in ("8000", -1, 2.5, True)
    },
}


@pytest.mark.parametrize("case", LOAD_LIMIT_CASES)
def test_archive_limit_bounds_the_whole_load(tmp_path, monkeypatch, case):
    kind, write, limit, error, message = LOAD_LIMIT_CASES[case]
    path = str(tmp_path / f"forged.{kind}")
    write(path)
    assert os.path.getsize(path) < 65536
    if limit is not None:
        monkeypatch.setattr(loaders, "MAX_ARCHIVE_BYTES", limit)
    params = {"format": "hdf5", "hdf5_file": path} if kind == "h5" else {"format": "numpy", "data_file": path}
    for read in (lambda: Dataset.load(path), lambda: load(**params)):
        with pytest.raises(error) as e:
            read()
        assert str(e.value) == message.format(path=path, limit=loaders.MAX_ARCHIVE_BYTES)


def test_archive_limit_takes_a_whole_load_at_the_limit(tmp_path, monkeypatch):
    for kind, write in (
        ("h5", lambda p: write_hdf5(p, six_arrays(2000))),
        ("npz", lambda p: np.savez(p, **six_arrays(2000))),
    ):
        path = str(tmp_path / f"whole.{kind}")
        write(path)
        monkeypatch.setattr(loaders, "MAX_ARCHIVE_BYTES", np.int64(96_000))  # an integer type other than int
        assert Dataset.load(path).x_test.shape == (2000,)
