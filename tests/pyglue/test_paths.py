"""pyglue's file names (pyglue/paths.hpp) and text (pyglue/support.hpp), reached through public writers and
readers: a name that comes back from C++ (an OSError's filename, an attribute, a message, a log or status
line) keeps an undecodable byte as the lone surrogate os.fsdecode makes of it, and a bytes name, or an
os.PathLike giving bytes, is taken as os.fsencode gives it."""

import contextlib
import io
import logging
import os

import numpy as np
import pytest
from korvane.data.generators import StreamingDataGenerator
from korvane.data.loaders import Dataset, DatasetConfig, DatasetSource, LocalFilesSourceAdapter
from korvane.ml.callbacks import CSVLogger, ModelCheckpoint
from korvane.monitoring.execution_telemetry import PerformanceMonitor
from korvane.storage.parquet_flusher import AsyncMetricsWriter
from korvane.storage.ring_queue import AsyncBuffer

UNDECODABLE = os.fsdecode(b"\xff\xfe")  # two lone surrogates


class FsPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


def dataset():
    return Dataset("d", np.zeros((2, 2)), np.zeros(2))


@pytest.mark.parametrize(
    "error, write",
    [
        (FileNotFoundError, lambda name: PerformanceMonitor().export_to_json(name)),
        (FileNotFoundError, lambda name: dataset().save(name)),  # the npz name goes through bytes and back
        (FileNotFoundError, lambda name: dataset().save(name, "hdf5")),
    ],
)
def test_os_error_names_the_file_as_given(tmp_path, error, write):
    name = str(tmp_path / "missing" / UNDECODABLE) + ".npz"
    with pytest.raises(error) as e:
        write(name)
    assert e.value.filename == name


def test_replacing_a_directory_names_both_files(tmp_path):
    target = tmp_path / UNDECODABLE
    target.mkdir()
    with pytest.raises(IsADirectoryError) as e:
        PerformanceMonitor().export_to_json(str(target))
    temporary = os.path.basename(e.value.filename)
    assert e.value.filename2 == str(target) and os.path.dirname(e.value.filename) == str(tmp_path)
    assert temporary.startswith(".") and temporary.endswith(".tmp") and UNDECODABLE not in temporary
    assert os.listdir(tmp_path) == [UNDECODABLE]


def npy_source(name):
    config = DatasetConfig(
        "l", DatasetSource.LOCAL_FILES, {"format": "numpy", "train_data": name, "train_labels": name}
    )
    return LocalFilesSourceAdapter().load(config)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (npy_source, FileNotFoundError, "File not found: {}"),
        (
            lambda name: StreamingDataGenerator(name + ".csv"),
            ValueError,
            "Unsupported file format. Use .npz or .hdf5: {}.csv",
        ),
    ],
)
def test_messages_keep_the_name(tmp_path, call, error, message):
    name = str(tmp_path / UNDECODABLE)
    with pytest.raises(error) as e:
        call(name)
    assert str(e.value) == message.format(name)


def test_log_and_status_lines_keep_the_name(tmp_path, caplog):
    name = str(tmp_path / UNDECODABLE)
    with caplog.at_level(logging.INFO, logger="korvane.data.loaders"):
        dataset().save(name + ".npz")
    assert caplog.messages == [f"Saved dataset to {name}.npz"]
    out = io.StringIO()
    buffer = AsyncBuffer()
    writer = AsyncMetricsWriter(buffer, name + ".parquet", flush_interval=1)
    with contextlib.redirect_stdout(out):
        writer.start()
        writer.stop()
    # A status line is printed to any stdout, so what UTF-8 cannot hold is backslash-escaped there.
    shown = name.encode("utf-8", "backslashreplace").decode()
    assert out.getvalue().splitlines()[0] == f"\U0001f4dd AsyncMetricsWriter started: {shown}.parquet"
    assert writer.stats()["output_path"] == name + ".parquet"


@pytest.mark.parametrize(
    "given",
    [
        b"/x/\xff\xfe.csv",
        FsPath(b"/x/\xff\xfe.csv"),
        FsPath("/x/" + UNDECODABLE + ".csv"),
        "/x/" + UNDECODABLE + ".csv",
    ],
)
def test_bytes_and_path_likes_are_taken_as_os_fsencode_gives_them(given):
    expected = os.fsdecode(os.fspath(given))
    assert ModelCheckpoint(given, verbose=False).filepath == expected
    assert CSVLogger(given).filename == expected


@pytest.mark.parametrize("given", [FsPath(3), FsPath(None), FsPath(b"a\x00b"), b"a\x00b"])
def test_path_likes_are_refused_as_os_fspath_and_open_refuse_them(given):
    try:
        open(given, "rb")
    except (TypeError, ValueError) as e:
        expected = (type(e), str(e))
    with pytest.raises(expected[0]) as e:
        CSVLogger(given)
    assert (type(e.value), str(e.value)) == expected
