"""Tracking callbacks against the real libraries, offline: TensorBoard event files read back with
tensorboard's own reader, an MLflow sqlite store read back with MlflowClient, a W&B offline run read back
from its .wandb file; plus the missing-library paths and a recording stand-in for W&B's call order."""

import functools
import json
import logging
import os
import pickle
import struct
import sys
import time
import types

import numpy as np
import pytest

from builders.logs import messages
from fakes.dataset_service import unused_url
from korvane.ml import callbacks as cb

LOGGER = "korvane.ml.callbacks"


lines = functools.partial(messages, logger=LOGGER)


# ------------------------------------------------------------------ missing libraries


@pytest.mark.parametrize(
    "module, make, flag, attr, warning",
    [
        (
            "torch.utils.tensorboard",
            lambda: cb.TensorBoardCallback(),
            "tensorboard_available",
            "SummaryWriter",
            "TensorBoard not available. Install with: pip install tensorboard",
        ),
        (
            "mlflow",
            lambda: cb.MLflowCallback(),
            "mlflow_available",
            "mlflow",
            "MLflow not available. Install with: pip install mlflow",
        ),
        (
            "wandb",
            lambda: cb.WandBCallback("p"),
            "wandb_available",
            "wandb",
            "Weights & Biases not available. Install with: pip install wandb",
        ),
    ],
)
def test_missing_library_makes_silent_hooks(monkeypatch, caplog, module, make, flag, attr, warning):
    caplog.set_level(logging.DEBUG, LOGGER)
    monkeypatch.setitem(sys.modules, module, None)
    c = make()
    assert getattr(c, flag) is False and not hasattr(c, attr)
    assert c.on_train_begin({"params": {"a": 1}}) is None
    assert c.on_epoch_end(1, {"loss": 1.0}) is None and c.on_train_end() is None
    assert lines(caplog) == [warning]


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: cb.TensorBoardCallback(None), "Argument 'log_dir' has incorrect type (expected str, got NoneType)"),
        (
            lambda: cb.MLflowCallback(experiment_name=None),
            "Argument 'experiment_name' has incorrect type (expected str, got NoneType)",
        ),
        (lambda: cb.MLflowCallback(run_name=3), "Argument 'run_name' has incorrect type (expected str, got int)"),
        (lambda: cb.WandBCallback(None), "Argument 'project' has incorrect type (expected str, got NoneType)"),
        (lambda: cb.WandBCallback("p", config=[]), "Argument 'config' has incorrect type (expected dict, got list)"),
    ],
)
def test_tracking_argument_types(make, text):
    with pytest.raises(TypeError) as info:
        make()
    assert str(info.value) == text


# ------------------------------------------------------------------ TensorBoard


def test_tensorboard_scalars_read_back(tmp_path, caplog):
    pytest.importorskip("torch.utils.tensorboard")
    from tensorboard.backend.event_processing.event_accumulator import EventAccumulator

    caplog.set_level(logging.INFO, LOGGER)
    log_dir = str(tmp_path / "tb")
    c = cb.TensorBoardCallback(log_dir, write_graph=None, update_freq=10)
    assert c.tensorboard_available is True and c.write_graph is False and c.update_freq == 10
    c.on_epoch_end(0, {"loss": 9.0})  # no writer yet: nothing
    c.on_train_begin()
    first = c.writer
    c.on_epoch_end(
        3,
        {
            "loss": 0.5,
            "acc": 1,
            "flag": True,
            "name": "x",
            "model": object(),
            "hist": [1],
            "i": np.int64(2),
            "f32": np.float32(1.0),
            "f64": np.float64(0.25),
        },
    )
    c.on_epoch_end(4.9, {"loss": 0.25})
    c.on_epoch_end(5, {})
    c.on_train_end()
    acc = EventAccumulator(log_dir).Reload()
    assert sorted(acc.Tags()["scalars"]) == ["acc", "f64", "flag", "loss"]
    assert [(e.step, e.value) for e in acc.Scalars("loss")] == [(3, 0.5), (4, 0.25)]
    assert [(e.step, e.value) for e in acc.Scalars("acc")] == [(3, 1.0)]
    assert [(e.step, e.value) for e in acc.Scalars("flag")] == [(3, 1.0)]
    assert lines(caplog) == [f"TensorBoard logging to {log_dir}", "TensorBoard writer closed"]
    c.on_train_begin()
    assert c.writer is not first
    c.on_train_end()


# ------------------------------------------------------------------ MLflow


@pytest.fixture(scope="module")
def mlflow_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("mlflow")


@pytest.fixture
def mlflow_store(mlflow_dir, monkeypatch):
    """One sqlite store for the module (creating one takes seconds); artifacts beside it."""
    mlflow = pytest.importorskip("mlflow")
    monkeypatch.chdir(mlflow_dir)
    uri = f"sqlite:///{mlflow_dir}/mlflow.db"
    monkeypatch.setenv("MLFLOW_TRACKING_URI", uri)
    yield mlflow, uri
    mlflow.end_run()


@pytest.mark.parametrize(
    "server, user_settings",
    [
        ("refused", {}),
        ("silent", {"MLFLOW_HTTP_REQUEST_TIMEOUT": "1"}),
        ("trickling", {"MLFLOW_HTTP_REQUEST_TIMEOUT": "1"}),
    ],
)
def test_mlflow_hook_fails_within_seconds_on_a_dead_server(
    monkeypatch, silent_server, trickle_server, server, user_settings
):
    """MLflow alone would retry for minutes, or read an answer that arrives a byte every 0.1 s for as long as it
    lasts; the hook's error reaches the caller within seconds, and MLflow's variables are as they were
    afterwards."""
    mlflow = pytest.importorskip("mlflow")
    from mlflow.tracking._tracking_service import utils as tracking_utils

    monkeypatch.setattr(tracking_utils, "_tracking_uri", tracking_utils._tracking_uri)
    bounds = (
        "MLFLOW_HTTP_REQUEST_TIMEOUT",
        "MLFLOW_HTTP_REQUEST_MAX_RETRIES",
        "MLFLOW_HTTP_RESPECT_RETRY_AFTER_HEADER",
    )
    for name in bounds:
        monkeypatch.delenv(name, raising=False)
    for name, value in user_settings.items():
        monkeypatch.setenv(name, value)
    urls = {
        "silent": lambda: silent_server.url,
        "refused": unused_url,
        "trickling": lambda: trickle_server({"experiment": {"experiment_id": "1", "name": "x" * 100}}, delay=0.1).url,
    }
    url = urls[server]()
    c = cb.MLflowCallback(url, experiment_name="unreachable")
    started = time.monotonic()
    with pytest.raises(mlflow.exceptions.MlflowException):
        c.on_train_begin({"params": {"lr": 0.1}})
    assert time.monotonic() - started < 10 and c.run is None
    assert {name: os.environ.get(name) for name in bounds} == {name: user_settings.get(name) for name in bounds}


class SmallModel:
    def __init__(self):
        self.w = [1, 2, 3]


class Unpicklable:
    def __reduce__(self):
        raise RuntimeError("cannot pickle this")


def test_mlflow_run_read_back(mlflow_store, caplog, tmp_path):
    mlflow, uri = mlflow_store
    from mlflow.tracking import MlflowClient

    caplog.set_level(logging.INFO, LOGGER)
    c = cb.MLflowCallback(uri, experiment_name="exp", run_name="first", log_models=True)
    c.on_train_begin({"params": {"lr": 0.01, "layers": 2}})
    run_id = c.run.info.run_id
    for epoch, loss in enumerate([1.0, 0.5]):
        c.on_epoch_end(epoch, {"loss": loss, "acc": True, "note": "x", "model": object()})
    c.on_epoch_end(2.9, {"loss": 0.25})
    c.on_train_end({"model": SmallModel()})
    assert mlflow.active_run() is None
    client = MlflowClient(uri)
    run = client.get_run(run_id)
    assert run.info.status == "FINISHED" and run.info.run_name == "first"
    assert run.data.params == {"lr": "0.01", "layers": "2"}
    assert [(m.step, m.value) for m in client.get_metric_history(run_id, "loss")] == [(0, 1.0), (1, 0.5), (2, 0.25)]
    assert [(m.step, m.value) for m in client.get_metric_history(run_id, "acc")] == [(0, 1.0), (1, 1.0)]
    assert [a.path for a in client.list_artifacts(run_id)] == ["model.pkl"]
    with open(client.download_artifacts(run_id, "model.pkl", str(tmp_path)), "rb") as f:
        assert pickle.load(f).w == [1, 2, 3]
    assert lines(caplog) == [f"MLflow run started: {run_id}", "MLflow run ended"]


def test_mlflow_failed_model_step_ends_the_run(mlflow_store, caplog, tmp_path):
    mlflow, uri = mlflow_store
    from mlflow.tracking import MlflowClient

    caplog.set_level(logging.INFO, LOGGER)
    c = cb.MLflowCallback(uri, experiment_name="exp-failed", log_models=True)
    c.on_train_begin()
    failed = c.run.info.run_id
    with pytest.raises(RuntimeError, match="cannot pickle this"):
        c.on_train_end({"model": Unpicklable()})
    assert mlflow.active_run() is None
    assert MlflowClient(uri).get_run(failed).info.status == "FAILED"
    assert lines(caplog)[-1] == f"MLflow run started: {failed}"
    # A path under "model" is logged as given; the next run starts cleanly.
    model_file = tmp_path / "weights.bin"
    model_file.write_bytes(b"w")
    c.on_train_begin({"params": {}})
    second = c.run.info.run_id
    c.on_train_end({"model": model_file})
    client = MlflowClient(uri)
    assert second != failed and client.get_run(second).info.status == "FINISHED"
    assert [a.path for a in client.list_artifacts(second)] == ["weights.bin"]
    assert client.get_run(second).data.params == {}
    # A model whose path-like check raises fails the run with that error.
    c.on_train_begin()
    third = c.run.info.run_id
    with pytest.raises(LookupError, match="class lookup"):
        c.on_train_end({"model": ClassLookupFails()})
    assert mlflow.active_run() is None and client.get_run(third).info.status == "FAILED"


# ------------------------------------------------------------------ W&B

BLOCK = 32 * 1024


def read_wandb_records(path):
    """Records of a .wandb file: a 7-byte header, then 32 KiB blocks of records, each with a 7-byte header
    (CRC-32, length, type: 1 full, 2 first, 3 middle, 4 last)."""
    from wandb.proto import wandb_internal_pb2

    data = open(path, "rb").read()
    assert data[:4] == b":W&B"
    pos, pending, records = 7, b"", []
    while pos + 7 <= len(data):
        left = BLOCK - pos % BLOCK
        if left < 7:
            pos += left
            continue
        checksum, length, kind = struct.unpack("<IHB", data[pos : pos + 7])
        if kind == 0 and length == 0:
            pos += left
            continue
        payload = data[pos + 7 : pos + 7 + length]
        pos += 7 + length
        pending = payload if kind in (1, 2) else pending + payload
        if kind in (1, 4):
            record = wandb_internal_pb2.Record()
            record.ParseFromString(pending)
            records.append(record)
    return records


def item_key(item):
    return item.key or "/".join(item.nested_key)


def test_wandb_offline_run_read_back(tmp_path, monkeypatch, caplog):
    pytest.importorskip("wandb")
    monkeypatch.setenv("WANDB_MODE", "offline")
    monkeypatch.setenv("WANDB_DIR", str(tmp_path))
    monkeypatch.setenv("WANDB_SILENT", "true")
    caplog.set_level(logging.INFO, LOGGER)
    config = {"lr": 0.001, "n_qubits": 4}
    c = cb.WandBCallback("korvane-test", name="offline-run", config=config)
    assert c.config is config
    c.on_train_begin({"params": {"lr": 0.01, "epochs": 5}})
    try:
        c.on_epoch_end(0, {"loss": 0.5, "model": object(), "note": "x"})
        c.on_epoch_end(1.9, {"loss": 0.25, "epoch": 7})
    finally:
        c.on_train_end()
    assert config == {"lr": 0.001, "n_qubits": 4}
    assert lines(caplog) == ["W&B run initialized: offline-run", "W&B run finished"]
    runs = [d for d in os.listdir(tmp_path / "wandb") if d.startswith("offline-run-")]
    assert len(runs) == 1
    run_dir = tmp_path / "wandb" / runs[0]
    files = [f for f in os.listdir(run_dir) if f.endswith(".wandb")]
    # W&B's service process writes the file; on a loaded machine its last records can land just after
    # finish() returns, so read until the configuration and both epochs are there (bounded).
    for _ in range(40):
        records = read_wandb_records(run_dir / files[0])
        cfg = {}
        for r in records:
            if r.WhichOneof("record_type") == "config":
                cfg.update({item_key(i): json.loads(i.value_json) for i in r.config.update})
            if r.WhichOneof("record_type") == "run":
                cfg.update({item_key(i): json.loads(i.value_json) for i in r.run.config.update})
        history = [
            {item_key(i): json.loads(i.value_json) for i in r.history.item}
            for r in records
            if r.WhichOneof("record_type") == "history"
        ]
        if {"lr", "n_qubits", "epochs"} <= cfg.keys() and len(history) >= 2:
            break
        time.sleep(0.25)
    assert {k: cfg[k] for k in ("lr", "n_qubits", "epochs")} == {"lr": 0.01, "n_qubits": 4, "epochs": 5}
    assert [(h["loss"], h["epoch"]) for h in history] == [(0.5, 0), (0.25, 1)]
    assert all("note" not in h and "model" not in h for h in history)


class ClassLookupFails:
    """isinstance() against an abstract base class reads __class__, which raises here."""

    @property
    def __class__(self):
        raise LookupError("class lookup")


class FakeRun:
    name = "fake-run"


@pytest.fixture
def fake_wandb(monkeypatch):
    calls = []
    fake = types.ModuleType("wandb")
    fake.run = FakeRun()
    fake.init = lambda **kw: calls.append(("init", kw))
    fake.log = lambda *a, **kw: calls.append(("log", a, kw))
    fake.finish = lambda: calls.append(("finish",))
    monkeypatch.setitem(sys.modules, "wandb", fake)
    return calls


def test_wandb_call_order_and_config_merge(fake_wandb, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    config = {"lr": 0.001, "n_qubits": 4}
    c = cb.WandBCallback("proj", entity="team", config=config)
    c.on_train_begin({"params": {"lr": 0.01, "epochs": 5}})
    c.on_epoch_end(
        2,
        {
            "loss": 0.5,
            "epoch": 7,
            "model": object(),
            "note": "x",
            "i": np.int64(1),
            "f": np.float64(0.5),
            "b": np.bool_(True),
        },
    )
    c.on_epoch_end(3, {"note": "only text"})
    c.on_train_end()
    init = fake_wandb[0]
    assert init == (
        "init",
        {"project": "proj", "entity": "team", "name": None, "config": {"lr": 0.01, "n_qubits": 4, "epochs": 5}},
    )
    assert list(init[1]["config"]) == ["lr", "n_qubits", "epochs"] and config["lr"] == 0.001
    assert fake_wandb[1] == ("log", ({"loss": 0.5, "epoch": 2, "f": 0.5},), {})
    assert list(fake_wandb[1][1][0]) == ["loss", "epoch", "f"]
    assert fake_wandb[2:] == [("finish",)]
    assert lines(caplog) == ["W&B run initialized: fake-run", "W&B run finished"]
    fake_wandb.clear()
    c.on_train_begin()
    assert fake_wandb[0][1]["config"] == config and fake_wandb[0][1]["config"] is not config
    for bad in (None, [("a", 1)]):
        fake_wandb.clear()
        with pytest.raises(TypeError):
            c.on_train_begin({"params": bad})
        assert fake_wandb == []
    with pytest.raises(LookupError, match="class lookup"):
        c.on_train_begin({"params": ClassLookupFails()})
    assert fake_wandb == []
    assert cb.WandBCallback("p", config={}).config == {}


def test_create_callback_tracking_keys(fake_wandb, monkeypatch):
    monkeypatch.setitem(sys.modules, "mlflow", None)
    assert type(cb.create_callback("wandb", project="p")) is cb.WandBCallback
    made = cb.create_callback("mlflow", experiment_name="e")
    assert type(made) is cb.MLflowCallback and made.experiment_name == "e" and made.mlflow_available is False
