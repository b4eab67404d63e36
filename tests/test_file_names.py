"""File names as open() takes them, for every file writer and reader of the library: a pathlib.Path, a name
with a byte that is not UTF-8 (as a str holding the lone surrogate os.fsdecode makes of it, and as bytes) is
written and read under exactly that name; a NUL and a str the file system cannot encode are refused with
the very error open() gives for them, before anything is written."""

import asyncio
import contextlib
import errno
import io
import json
import os
import pathlib
import pickle
import time

import numpy as np
import pytest

X, Y = np.arange(8.0).reshape(4, 2), np.array([0, 1, 0, 1])


def dataset():
    from korvane.data.loaders import Dataset

    return Dataset("d", X, Y)


def load_dataset(name):
    from korvane.data.loaders import Dataset

    d = Dataset.load(name)
    return d.x_train.tolist(), d.y_train.tolist()


def local_files(**params):
    from korvane.data.loaders import DatasetConfig, DatasetSource, LocalFilesSourceAdapter

    d = LocalFilesSourceAdapter().load(DatasetConfig("local", DatasetSource.LOCAL_FILES, params))
    return d.x_train.tolist() + (d.x_val.tolist() if d.x_val is not None else [])


def write_npz(name):
    with open(name, "wb") as f:
        np.savez(f, x_train=X, y_train=Y, x=X, y=Y)


def write_npy(name):
    with open(name, "wb") as f:
        np.save(f, X)


def checkpoint(name):
    from korvane.ml.callbacks import ModelCheckpoint

    ModelCheckpoint(name, monitor="loss", verbose=False).on_epoch_end(0, {"loss": 0.5, "model": [1, 2]})


def csv_log(name):
    from korvane.ml.callbacks import CSVLogger

    c = CSVLogger(name)
    c.on_train_begin()
    c.on_epoch_end(0, {"loss": 0.5})
    c.on_train_end()


def ledger(name):
    from korvane.ml.timing_ledger import TimingLedger

    t = TimingLedger(log_dir=name, save_interval=1)
    t.log_batch(0, 0, 0.5, 0.1, 4, 2.0, 0.01)


def export_json(name):
    from korvane.monitoring.execution_telemetry import PerformanceMonitor

    PerformanceMonitor().export_to_json(name)


def metrics_writer(name):
    from korvane.storage.parquet_flusher import AsyncMetricsWriter
    from korvane.storage.ring_queue import AsyncBuffer

    buffer = AsyncBuffer()
    w = AsyncMetricsWriter(buffer, name, flush_interval=1, flush_seconds=0.01)
    with contextlib.redirect_stdout(io.StringIO()):
        w.start()
        for a in (1, 2):  # the second flush reads the file back
            buffer.push({"a": a})
            deadline = time.monotonic() + 10
            while w.stats()["rows_written"] < a and time.monotonic() < deadline:
                time.sleep(0.01)
        w.stop()
    assert w.stats()["errors"] == 0


def zarr_save(name):
    from korvane.storage.snapshot_keeper import CheckpointManager

    asyncio.run(CheckpointManager(name).save(0, {"w": np.arange(3.0)}))


def zarr_load(name):
    from korvane.storage.snapshot_keeper import CheckpointManager

    return asyncio.run(CheckpointManager(name).load(0))["model_state"]["w"].tolist()


def stream(name):
    from korvane.data.generators import StreamingDataGenerator

    x, y = next(iter(StreamingDataGenerator(name, batch_size=4, shuffle=False)))
    return x.tolist(), y.tolist()


def read_pickle(name):
    with open(name, "rb") as f:
        return pickle.load(f)["model"]


def read_text(name):
    with open(name, newline="") as f:
        return f.read()


def read_json(name):
    with open(name) as f:
        return sorted(json.load(f))


def in_dir(name, file):
    return os.path.join(name, os.fsencode(file) if isinstance(name, bytes) else file)


def write_parquet(name):
    import pandas as pd

    data = io.BytesIO()  # pandas hands pyarrow a file object's name, which fails for one not UTF-8
    pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0], "label": [0, 1, 0, 1, 0]}).to_parquet(data)
    with open(name, "wb") as f:
        f.write(data.getvalue())


def read_parquet(name):
    import pandas as pd

    with open(name, "rb") as f:
        return pd.read_parquet(f)["a"].tolist()


# name: (suffix, write, read, which of the two is the library's): `write` makes the file under the name (the
# library's writer, or open() for a reader's input), `read` gives what must equal its value for a plain name
# (the library's reader, or open() for a writer's output).
CASES = {
    "Dataset.save npz / Dataset.load": (".npz", lambda n: dataset().save(n), load_dataset, "wr"),
    "Dataset.save hdf5 / Dataset.load": (".h5", lambda n: dataset().save(n, "hdf5"), load_dataset, "wr"),
    "ModelCheckpoint": (".pkl", checkpoint, read_pickle, "w"),
    "CSVLogger": (".csv", csv_log, read_text, "w"),
    "TimingLedger": ("", ledger, lambda n: sorted(map(os.fsdecode, os.listdir(n))), "w"),
    "PerformanceMonitor.export_to_json": (".json", export_json, read_json, "w"),
    "numpy source, .npy files": (
        ".npy",
        write_npy,
        lambda n: local_files(format="numpy", train_data=n, train_labels=n),
        "r",
    ),
    "numpy source, archive": (".npz", write_npz, lambda n: local_files(format="numpy", data_file=n), "r"),
    "CSV source": (
        ".csv",
        lambda n: open(n, "w").write("a,label\n1,0\n2,1\n3,0\n4,1\n5,0\n"),
        lambda n: local_files(format="csv", train_file=n, label_column="label"),
        "r",
    ),
    "Parquet source": (
        ".parquet",
        write_parquet,
        lambda n: local_files(format="parquet", train_file=n, label_column="label"),
        "r",
    ),
    "AsyncMetricsWriter": (".parquet", metrics_writer, read_parquet, "w"),
    "CheckpointManager": ("", zarr_save, zarr_load, "wr"),
    "StreamingDataGenerator": (".npz", write_npz, stream, "r"),
}


def plain_result(case, d):
    """What `read` gives for the case's file written under a plain ASCII name in `d`."""
    suffix, write, read, _ = CASES[case]
    name = str(d / ("plain" + suffix))
    write(name)
    return read(name)


NAMES = {
    "pathlib.Path": lambda d, suffix: (pathlib.Path(d) / ("f" + suffix), b"f"),
    "undecodable byte as str": lambda d, suffix: (d + "/\udcff" + suffix, b"\xff"),
    "undecodable byte as bytes": lambda d, suffix: (os.fsencode(d) + b"/\xfe" + os.fsencode(suffix), b"\xfe"),
}


@pytest.mark.parametrize("kind", NAMES)
@pytest.mark.parametrize("case", CASES)
def test_written_and_read_under_exactly_the_name(tmp_path, case, kind):
    suffix, write, read, _ = CASES[case]
    plain = plain_result(case, tmp_path)
    d = tmp_path / "named"
    d.mkdir()
    name, stem = NAMES[kind](str(d), suffix)
    write(name)
    assert os.listdir(os.fsencode(d)) == [stem + os.fsencode(suffix)]
    assert read(name) == plain


def open_error(name):
    try:
        open(name, "w").close()
    except (ValueError, UnicodeError) as e:
        return type(e), str(e)
    raise AssertionError("open() took " + repr(name))


@pytest.mark.parametrize("bad", ["x\x00y", "\ud800"], ids=["NUL", "unencodable"])
@pytest.mark.parametrize("case", CASES)
def test_refused_as_open_refuses_it(tmp_path, case, bad):
    suffix, write, read, library = CASES[case]
    name = str(tmp_path / bad) + suffix
    refusal = open_error(name)
    for call in [c for c, side in ((write, "w"), (read, "r")) if side in library]:
        with pytest.raises(refusal[0]) as e:
            call(name)
        assert (type(e.value), str(e.value)) == refusal
    assert os.listdir(tmp_path) == []  # nothing written, under this or a shortened name


def name_max(d):
    return os.pathconf(d, "PC_NAME_MAX")


@pytest.mark.parametrize("case", CASES)
def test_a_name_of_the_longest_length_is_written_and_read(tmp_path, case):
    suffix, write, read, _ = CASES[case]
    plain = plain_result(case, tmp_path)
    d = tmp_path / "named"
    d.mkdir()
    base = "n" * (name_max(d) - len(suffix)) + suffix
    write(str(d / base))
    assert os.listdir(d) == [base]  # no temporary file left beside it
    assert read(str(d / base)) == plain


# ModelCheckpoint logs its errors and AsyncMetricsWriter counts them, so only the writers that raise.
@pytest.mark.parametrize(
    "case", [c for c in CASES if "w" in CASES[c][3] and c not in ("ModelCheckpoint", "AsyncMetricsWriter")]
)
def test_a_name_beyond_the_longest_is_refused_as_open_refuses_it(tmp_path, case):
    suffix, write, _, _ = CASES[case]
    name = str(tmp_path / ("n" * (name_max(tmp_path) + 1 - len(suffix)) + suffix))
    with pytest.raises(OSError) as e:
        write(name)
    assert e.value.errno == errno.ENAMETOOLONG and e.value.filename == name
    assert os.listdir(tmp_path) == []


def test_an_epoch_group_of_the_longest_name_is_saved_over_and_listed(tmp_path):
    from korvane.storage.snapshot_keeper import CheckpointManager

    epoch = 10 ** (name_max(tmp_path) - len("epoch_") - 1)  # "epoch_1000...0" fills the limit
    manager = CheckpointManager(str(tmp_path / "c"), keep_last=0)
    for value in (1.0, 2.0):  # the second save puts the first group aside
        asyncio.run(manager.save(epoch, {"w": np.full(2, value)}))
    assert manager.list_checkpoints() == [epoch]
    assert asyncio.run(manager.load(epoch))["model_state"]["w"].tolist() == [2.0, 2.0]
