"""MLflowTracker against real local MLflow stores (a sqlite file, the default ./mlruns directory, a loopback
`mlflow server`), read back with MlflowClient; the mock mode, the argument checks and the masked log text."""

import collections
import contextlib
import dataclasses
import inspect
import itertools
import json
import logging
import os
import pathlib
import platform
import signal
import socket
import subprocess
import sys
import time
import urllib.request
import warnings

import pytest

from korvane.ml.tracking import MLflowConfig, MLflowTracker

LOGGER = "korvane.ml.tracking.mlflow_logging"
_names = itertools.count()


def lines(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


def fresh_name():
    return f"exp-{os.getpid()}-{next(_names)}"


@pytest.fixture
def mlflow_state(monkeypatch):
    """MLflow's process-wide URIs are restored and its current runs ended after the test."""
    mlflow = pytest.importorskip("mlflow")
    from mlflow.tracking._model_registry import utils as registry_utils
    from mlflow.tracking._tracking_service import utils as tracking_utils

    monkeypatch.setattr(tracking_utils, "_tracking_uri", tracking_utils._tracking_uri)
    monkeypatch.setattr(registry_utils, "_registry_uri", registry_utils._registry_uri)
    for name in ("MLFLOW_TRACKING_URI", "MLFLOW_REGISTRY_URI", "MLFLOW_ALLOW_FILE_STORE"):
        monkeypatch.delenv(name, raising=False)
    yield mlflow
    while mlflow.active_run() is not None:
        mlflow.end_run()


@pytest.fixture(scope="module")
def sqlite_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("mlflow-sqlite")


@pytest.fixture
def store(sqlite_dir, mlflow_state, monkeypatch, caplog):
    """One sqlite store for the module (making one takes seconds), artifacts beside it; the tracker's records
    captured from debug up."""
    monkeypatch.chdir(sqlite_dir)
    caplog.set_level(logging.DEBUG, LOGGER)
    uri = f"sqlite:///{sqlite_dir}/mlflow.db"
    from mlflow.tracking import MlflowClient

    return uri, MlflowClient(uri)


@pytest.fixture
def mock_tracker(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    monkeypatch.setitem(sys.modules, "mlflow", None)
    with pytest.warns(RuntimeWarning, match="MLflow not available"):
        tracker = MLflowTracker()
    caplog.clear()
    return tracker


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ------------------------------------------------------------------ the record


def test_config_record():
    fields = [(f.name, f.default) for f in dataclasses.fields(MLflowConfig)]
    assert fields == [
        ("tracking_uri", "./mlruns"),
        ("experiment_name", "davovad_ad"),
        ("registry_uri", None),
        ("artifact_location", None),
        ("run_name_prefix", "run"),
        ("auto_log_models", False),
        ("log_system_metrics", True),
        ("tags", dataclasses.MISSING),
    ]
    a, b = MLflowConfig(), MLflowConfig()
    assert a == b and a.tags == {} and a.tags is not b.tags
    c = MLflowConfig("sqlite:///x.db", "e", None, None, "p", 1, 0, {"k": "v"})  # positional order, unchecked
    assert (c.auto_log_models, c.log_system_metrics) == (1, 0)
    assert dataclasses.asdict(c)["tags"] == {"k": "v"} and dataclasses.asdict(c)["tags"] is not c.tags
    d = dataclasses.replace(c, experiment_name="f")
    assert d.experiment_name == "f" and d.tags is c.tags
    assert repr(a) == (
        "MLflowConfig(tracking_uri='./mlruns', experiment_name='davovad_ad', registry_uri=None, "
        "artifact_location=None, run_name_prefix='run', auto_log_models=False, "
        "log_system_metrics=True, tags={})"
    )
    with pytest.raises(TypeError, match="unhashable"):
        hash(a)


def test_tracker_surface():
    sig = {
        name: str(inspect.signature(getattr(MLflowTracker, name)))
        for name in ("__init__", "start_run", "end_run", "__exit__", "log_metric", "log_artifact", "log_model")
    }
    assert sig == {
        "__init__": "(self, config=None)",
        "start_run": "(self, run_name=None, tags=None, nested=False)",
        "end_run": "(self, status='FINISHED')",
        "__exit__": "(self, exc_type, exc_val, exc_tb)",
        "log_metric": "(self, key, value, step=None)",
        "log_artifact": "(self, local_path, artifact_path=None)",
        "log_model": "(self, model, artifact_path='model', registered_model_name=None)",
    }
    assert isinstance(MLflowTracker.__dict__["is_active"], property) and MLflowTracker.is_active.fset is None
    for name in ("log_artifact", "log_artifacts"):
        assert "untrusted" in getattr(MLflowTracker, name).__doc__
    assert "pickle" in MLflowTracker.log_model.__doc__
    assert "process-wide" in MLflowTracker.__doc__ and "MLflowCallback" in MLflowTracker.__doc__


def test_packages_import_no_optional_library():
    code = (
        "import sys, korvane.ml.tracking, korvane.ml.tuning, korvane.ml.tracking.mlflow_logging\n"
        "print(sorted(m for m in ('mlflow', 'optuna', 'bayes_opt', 'psutil') if m in sys.modules))"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert out.stdout.strip() == "[]", out.stderr


# ------------------------------------------------------------------ mock mode and argument checks


def test_mock_mode(monkeypatch, caplog, recwarn):
    caplog.set_level(logging.DEBUG, LOGGER)
    monkeypatch.setitem(sys.modules, "mlflow", None)
    tracker = MLflowTracker(None)
    assert lines(caplog) == [MOCK_MODE]
    assert (tracker.mlflow, tracker.mlflow_available, tracker.experiment, tracker.active_run, tracker.run_id) == (
        None,
        False,
        None,
        None,
        None,
    )
    assert tracker.config == MLflowConfig() and tracker.is_active is False
    assert tracker.get_run_id() is None and tracker.get_experiment_id() is None
    caplog.clear()
    assert tracker.start_run("r") is None
    assert lines(caplog) == ["MLflow not available, cannot start run"]
    caplog.clear()
    with tracker as entered:
        assert entered is tracker
    calls = [
        lambda: tracker.end_run(),
        lambda: tracker._log_system_info(),
        lambda: tracker.log_param("k", 1),
        lambda: tracker.log_params({}),
        lambda: tracker.log_metric("loss", 0.5),
        lambda: tracker.log_metrics({"a": 1}, 3),
        lambda: tracker.log_artifact("/etc/passwd"),
        lambda: tracker.log_artifacts("/etc"),
        lambda: tracker.log_model(object()),
        lambda: tracker.log_figure(object(), "f.png"),
        lambda: tracker.log_dict({}, "d.json"),
        lambda: tracker.set_tag("k", "v"),
        lambda: tracker.set_tags({}),
    ]
    assert [call() for call in calls] == [None] * len(calls)
    assert lines(caplog) == ["MLflow not available, cannot start run"]  # from __enter__ only
    # A warning a user sees without logging set up, once: not again at each later call.
    assert [(w.category, str(w.message), w.filename) for w in recwarn] == [(RuntimeWarning, MOCK_MODE, __file__)]


MOCK_MODE = "MLflow not available. Install with: pip install mlflow\nTracker will run in mock mode."


def test_config_is_held_by_reference(monkeypatch):
    monkeypatch.setitem(sys.modules, "mlflow", None)
    config = MLflowConfig(experiment_name="mine")
    with pytest.warns(RuntimeWarning, match="MLflow not available"):
        assert MLflowTracker(config).config is config


def arg_error(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


ARGUMENT_CASES = [
    (lambda t: t.start_run(run_name=5), TypeError, arg_error("run_name", "str", "int")),
    (lambda t: t.start_run(tags=[("a", "b")]), TypeError, arg_error("tags", "dict", "list")),
    (lambda t: t.end_run(status=None), TypeError, arg_error("status", "str", "NoneType")),
    (lambda t: t.log_param(1, 2), TypeError, arg_error("key", "str", "int")),
    (
        lambda t: t.log_params(collections.OrderedDict()),
        TypeError,
        arg_error("params", "dict", "collections.OrderedDict"),
    ),
    (lambda t: t.log_metric("loss", "0.5"), TypeError, arg_error("value", "float", "str")),
    (lambda t: t.log_metric("loss", 10**400), OverflowError, "int too large to convert to float"),
    (lambda t: t.log_metric("loss", 0.5, step="3"), TypeError, arg_error("step", "int", "str")),
    (lambda t: t.log_metric("loss", 0.5, step=float("nan")), ValueError, "cannot convert float NaN to integer"),
    (
        lambda t: t.log_metrics(collections.defaultdict(int)),
        TypeError,
        arg_error("metrics", "dict", "collections.defaultdict"),
    ),
    (lambda t: t.log_metrics({}, step=[1]), TypeError, arg_error("step", "int", "list")),
    (lambda t: t.log_artifact(pathlib.Path("f")), TypeError, arg_error("local_path", "str", "PosixPath")),
    (lambda t: t.log_artifacts("d", artifact_path=1), TypeError, arg_error("artifact_path", "str", "int")),
    (lambda t: t.log_model(object(), artifact_path=None), TypeError, arg_error("artifact_path", "str", "NoneType")),
    (lambda t: t.log_model(object(), "m", b"name"), TypeError, arg_error("registered_model_name", "str", "bytes")),
    (lambda t: t.log_figure(object(), None), TypeError, arg_error("artifact_file", "str", "NoneType")),
    (
        lambda t: t.log_dict(collections.OrderedDict(), "d.json"),
        TypeError,
        arg_error("dictionary", "dict", "collections.OrderedDict"),
    ),
    (lambda t: t.set_tag("epochs", 10), TypeError, arg_error("value", "str", "int")),
    (lambda t: t.set_tags([]), TypeError, arg_error("tags", "dict", "list")),
]


@pytest.mark.parametrize("call, error, message", ARGUMENT_CASES)
def test_argument_checks_in_mock_mode(mock_tracker, caplog, call, error, message):
    with pytest.raises(error) as info:
        call(mock_tracker)
    assert str(info.value) == message and lines(caplog) == []


def test_argument_checks_come_before_the_active_run(store, caplog):
    uri, client = store
    tracker = MLflowTracker(MLflowConfig(uri, fresh_name(), log_system_metrics=False))
    run_id = tracker.start_run()
    caplog.clear()
    for call, error, message in ARGUMENT_CASES:
        with pytest.raises(error) as info:
            call(tracker)
        assert str(info.value) == message
    assert lines(caplog) == [] and tracker.is_active
    data = client.get_run(run_id).data
    assert (data.params, data.metrics) == ({}, {})


# ------------------------------------------------------------------ lifecycle on a sqlite store


def test_experiment_created_then_reused(store, caplog, sqlite_dir):
    uri, client = store
    name = fresh_name()
    where = (sqlite_dir / f"{name}-artifacts").as_uri()
    first = MLflowTracker(MLflowConfig(uri, name, artifact_location=where, tags={"team": "q"}))
    second = MLflowTracker(
        MLflowConfig(uri, name, artifact_location=(sqlite_dir / "other").as_uri(), tags={"other": "x"})
    )
    assert lines(caplog) == [
        f"Created new MLflow experiment: {name}",
        f"MLflow tracker initialized: experiment='{name}', tracking_uri='{uri}'",
        f"Using existing MLflow experiment: {name}",
        f"MLflow tracker initialized: experiment='{name}', tracking_uri='{uri}'",
    ]
    assert first.get_experiment_id() == second.get_experiment_id() == first.experiment.experiment_id
    stored = client.get_experiment_by_name(name)
    assert stored.artifact_location == where and stored.tags == {"team": "q"}
    assert first.mlflow is sys.modules["mlflow"] and first.mlflow_available is True
    assert (first.active_run, first.run_id) == (None, None)


def test_run_tags_merge_and_system_tags(store, caplog):
    psutil = pytest.importorskip("psutil")
    uri, client = store
    config = MLflowConfig(uri, fresh_name(), tags={"model_type": "qnn", "dataset": "mnist"})
    tracker = MLflowTracker(config)
    caplog.clear()
    run_id = tracker.start_run(run_name="experiment_001", tags={"dataset": "cifar10"})
    assert run_id == tracker.get_run_id() == tracker.active_run.info.run_id and tracker.is_active
    assert lines(caplog) == ["Started MLflow run: experiment_001", "Set 4 tags"]
    assert config.tags == {"model_type": "qnn", "dataset": "mnist"}
    tracker.end_run()
    run = client.get_run(run_id)
    tags = {k: v for k, v in run.data.tags.items() if not k.startswith("mlflow.")}
    assert tags == {
        "model_type": "qnn",
        "dataset": "cifar10",
        "system": platform.system(),
        "python_version": platform.python_version(),
        "cpu_count": str(psutil.cpu_count()),
        "memory_gb": f"{psutil.virtual_memory().total / 2**30:.1f}",
    }
    assert run.info.run_name == "experiment_001" and run.info.status == "FINISHED"


@pytest.mark.parametrize("run_name, tags", [(None, None), ("", {})])
def test_unnamed_run_logs_its_id(store, caplog, run_name, tags):
    uri, client = store
    tracker = MLflowTracker(MLflowConfig(uri, fresh_name(), log_system_metrics=False, tags={"a": "1"}))
    caplog.clear()
    run_id = tracker.start_run(run_name, tags)
    assert lines(caplog) == [f"Started MLflow run: {run_id}"]
    tracker.end_run()
    run_tags = client.get_run(run_id).data.tags
    assert run_tags["a"] == "1" and "system" not in run_tags


@pytest.mark.parametrize("raising, status", [(True, "FAILED"), (False, "FINISHED")])
def test_context_manager_ends_the_run(store, caplog, raising, status):
    uri, client = store
    tracker = MLflowTracker(MLflowConfig(uri, fresh_name(), log_system_metrics=False))
    with pytest.raises(KeyError) if raising else contextlib.nullcontext():
        with tracker as entered:
            assert entered is tracker
            run_id = tracker.get_run_id()
            if raising:
                raise KeyError("inside")
    assert client.get_run(run_id).info.status == status and not tracker.is_active
    assert lines(caplog)[-1] == f"Ended MLflow run: {run_id} with status {status}"


def test_end_run_killed_and_ended_twice(store, caplog, mlflow_state):
    uri, client = store
    tracker = MLflowTracker(MLflowConfig(uri, fresh_name(), log_system_metrics=False))
    run_id = tracker.start_run()
    caplog.clear()
    assert tracker.end_run(status="KILLED") is None
    assert lines(caplog) == [f"Ended MLflow run: {run_id} with status KILLED"]
    assert client.get_run(run_id).info.status == "KILLED" and not tracker.is_active
    assert (tracker.active_run, tracker.get_run_id()) == (None, None) and mlflow_state.active_run() is None
    caplog.clear()
    tracker.end_run()
    assert lines(caplog) == []


def test_nested_run_forgets_its_parent(store, mlflow_state, caplog):
    uri, client = store
    tracker = MLflowTracker(MLflowConfig(uri, fresh_name(), log_system_metrics=False))
    outer = tracker.start_run("outer")
    inner = tracker.start_run("inner", nested=1)
    assert client.get_run(inner).data.tags["mlflow.parentRunId"] == outer and tracker.get_run_id() == inner
    tracker.end_run()
    assert not tracker.is_active and tracker.get_run_id() is None
    assert mlflow_state.active_run().info.run_id == outer  # still open in the library
    caplog.clear()
    tracker.end_run()
    assert lines(caplog) == [] and mlflow_state.active_run().info.run_id == outer
    assert client.get_run(inner).info.status == "FINISHED" and client.get_run(outer).info.status == "RUNNING"


def test_internal_steps_go_through_the_object(store):
    uri, _ = store
    seen = []

    class Recording(MLflowTracker):
        def _get_or_create_experiment(self):
            seen.append("experiment")
            return super()._get_or_create_experiment()

        def _log_system_info(self):
            seen.append("system")
            return super()._log_system_info()

        def set_tags(self, tags):
            seen.append(sorted(tags))

    tracker = Recording(MLflowConfig(uri, fresh_name()))
    tracker.start_run()
    tracker.end_run()
    assert seen == ["experiment", "system", ["cpu_count", "memory_gb", "python_version", "system"]]


def test_system_info_without_psutil(store, caplog, monkeypatch):
    uri, client = store
    tracker = MLflowTracker(MLflowConfig(uri, fresh_name()))
    monkeypatch.setitem(sys.modules, "psutil", None)
    caplog.clear()
    run_id = tracker.start_run("r")
    assert run_id is not None and tracker.is_active
    assert lines(caplog) == [
        "Started MLflow run: r",
        "Could not log system info: import of psutil halted; None in sys.modules",
    ]
    assert "system" not in client.get_run(run_id).data.tags


# ------------------------------------------------------------------ logging, read back


class Doubler:
    """A pyfunc model: made a subclass of mlflow.pyfunc.PythonModel when mlflow is present."""

    def predict(self, context, model_input, params=None):
        return [2 * x for x in model_input]


def test_logging_operations_read_back(store, caplog, tmp_path):
    uri, client = store
    tracker = MLflowTracker(MLflowConfig(uri, fresh_name(), log_system_metrics=False))
    run_id = tracker.start_run("logging")
    caplog.clear()
    tracker.log_param("epochs", 10)
    tracker.log_params({})
    tracker.log_params({"lr": 0.01, "name": "qnn"})
    tracker.log_metric("loss", 1)
    tracker.log_metric("loss", 0.5, step=2.7)
    tracker.log_metrics({"acc": 0.75, "f1": 0.5})
    tracker.set_tag("stage", "test")
    tracker.set_tags({})
    (tmp_path / "notes.txt").write_text("hello")
    (tmp_path / "dir").mkdir()
    (tmp_path / "dir" / "a.txt").write_text("a")
    tracker.log_artifact(str(tmp_path / "notes.txt"), "docs")
    tracker.log_artifacts(str(tmp_path / "dir"))
    tracker.log_dict({"layers": [4, 2]}, "config.json")
    assert lines(caplog) == [
        "Logged 0 parameters",
        "Logged 2 parameters",
        "Logged 2 metrics at step None",
        "Set 0 tags",
        f"Logged artifact: {tmp_path / 'notes.txt'}",
        f"Logged artifacts from directory: {tmp_path / 'dir'}",
        "Logged dictionary: config.json",
    ]
    assert [r.levelname for r in caplog.records if r.name == LOGGER] == ["DEBUG"] * 4 + ["INFO"] * 3
    tracker.end_run()
    run = client.get_run(run_id)
    assert run.data.params == {"epochs": "10", "lr": "0.01", "name": "qnn"}
    assert run.data.tags["stage"] == "test"
    history = [(m.value, m.step) for m in client.get_metric_history(run_id, "loss")]
    assert sorted(history, key=lambda p: p[1]) == [(1.0, 0), (0.5, 2)]
    assert run.data.metrics["acc"] == 0.75
    stored = {f.path for f in client.list_artifacts(run_id)} | {f.path for f in client.list_artifacts(run_id, "docs")}
    assert {"docs/notes.txt", "a.txt", "config.json"} <= stored
    path = client.download_artifacts(run_id, "config.json", str(tmp_path / "down"))
    assert json.loads(pathlib.Path(path).read_text()) == {"layers": [4, 2]}


def test_log_metric_passes_a_float_and_an_int_step(store, mlflow_state, monkeypatch):
    uri, _ = store
    tracker = MLflowTracker(MLflowConfig(uri, fresh_name(), log_system_metrics=False))
    tracker.start_run()
    seen = []
    monkeypatch.setattr(mlflow_state, "log_metric", lambda key, value, step: seen.append((key, value, step)))
    tracker.log_metric("loss", 1)
    tracker.log_metric("loss", True, step=True)
    tracker.log_metric("loss", 0.5, step=-2.7)
    assert [(k, type(v), v, type(s), s) for k, v, s in seen] == [
        ("loss", float, 1.0, type(None), None),
        ("loss", float, 1.0, int, 1),
        ("loss", float, 0.5, int, -2),
    ]


def test_figure_and_model_read_back(store, caplog, mlflow_state, tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import mlflow.pyfunc

    uri, client = store
    tracker = MLflowTracker(MLflowConfig(uri, fresh_name(), log_system_metrics=False))
    run_id = tracker.start_run()
    figure, axes = plt.subplots()
    axes.plot([0, 1], [1, 0])
    caplog.clear()
    tracker.log_figure(figure, "plots/line.png")
    plt.close(figure)
    model = type("DoublerModel", (Doubler, mlflow.pyfunc.PythonModel), {})()
    tracker.log_model(model)
    assert lines(caplog, logging.INFO) == ["Logged figure: plots/line.png", "Logged model to model"]
    tracker.end_run()
    assert [f.path for f in client.list_artifacts(run_id, "plots")] == ["plots/line.png"]
    png = pathlib.Path(client.download_artifacts(run_id, "plots/line.png", str(tmp_path)))
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    loaded = mlflow.pyfunc.load_model(f"runs:/{run_id}/model")
    assert loaded.predict([1, 2, 3]) == model.predict(None, [1, 2, 3]) == [2, 4, 6]


def test_library_errors_are_logged_not_raised(store, caplog, monkeypatch, tmp_path):
    uri, client = store
    tracker = MLflowTracker(MLflowConfig(uri, fresh_name(), log_system_metrics=False))
    run_id = tracker.start_run()
    tracker.log_param("epochs", 10)
    caplog.clear()
    missing = str(tmp_path / "missing.txt")
    assert tracker.log_artifact(missing) is None
    tracker.log_param("epochs", 20)  # MLflow refuses to change a logged parameter
    monkeypatch.setitem(sys.modules, "mlflow.pyfunc", None)
    tracker.log_model(object())
    errors = lines(caplog)
    assert len(errors) == 3 and all(r.levelname == "ERROR" for r in caplog.records if r.name == LOGGER)
    assert errors[0].startswith(f"Failed to log artifact {missing}: ") and "No such file" in errors[0]
    assert errors[1].startswith("Failed to log parameter epochs: ") and "epochs" in errors[1][32:]
    assert errors[2] == "Failed to log model: import of mlflow.pyfunc halted; None in sys.modules"
    assert tracker.is_active and tracker.get_run_id() == run_id
    tracker.end_run()
    assert client.get_run(run_id).data.params == {"epochs": "10"}


def test_failing_end_run_keeps_the_run(store, caplog, mlflow_state, monkeypatch):
    uri, client = store
    tracker = MLflowTracker(MLflowConfig(uri, fresh_name(), log_system_metrics=False))
    run_id = tracker.start_run()
    real_end = mlflow_state.end_run

    def refuse(status):
        raise RuntimeError("store at https://u:hunter2@db is down")

    monkeypatch.setattr(mlflow_state, "end_run", refuse)
    caplog.clear()
    tracker.end_run()
    assert lines(caplog) == ["Failed to end run: store at https://***@db is down"]
    assert tracker.is_active and tracker.get_run_id() == run_id
    monkeypatch.setattr(mlflow_state, "end_run", real_end)
    tracker.end_run()
    assert client.get_run(run_id).info.status == "FINISHED" and not tracker.is_active


# ------------------------------------------------------------------ other stores


def test_default_file_store_in_the_working_directory(mlflow_state, monkeypatch, tmp_path, caplog):
    """MLflow 3 refuses a file store unless MLFLOW_ALLOW_FILE_STORE is set: the tracker sets it for its own
    calls, so the default record tracks into ./mlruns, and puts it back afterwards."""
    from mlflow.tracking import MlflowClient

    caplog.set_level(logging.DEBUG, LOGGER)
    monkeypatch.chdir(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        tracker = MLflowTracker(MLflowConfig())
        assert lines(caplog, logging.INFO) == [
            "Created new MLflow experiment: davovad_ad",
            "MLflow tracker initialized: experiment='davovad_ad', tracking_uri='./mlruns'",
        ]
        run_id = tracker.start_run()
        tracker.log_metric("loss", 0.25, step=1)
        tracker.end_run()
    assert lines(caplog, logging.ERROR) == [] and "MLFLOW_ALLOW_FILE_STORE" not in os.environ
    client = MlflowClient("./mlruns")
    assert client.get_experiment_by_name("davovad_ad").experiment_id == tracker.get_experiment_id()
    assert client.get_run(run_id).data.metrics == {"loss": 0.25}
    assert (tmp_path / "mlruns" / tracker.get_experiment_id()).is_dir()


def test_refused_store_is_a_warning_once(mlflow_state, monkeypatch, tmp_path, caplog):
    """The user's own MLFLOW_ALLOW_FILE_STORE holds: refused, the tracker says so where a user sees it."""
    caplog.set_level(logging.DEBUG, LOGGER)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MLFLOW_ALLOW_FILE_STORE", "false")
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        refused = MLflowTracker()
        assert refused.get_experiment_id() is None and refused.start_run() is None
        refused.log_metric("loss", 0.5)
    errors = lines(caplog, logging.ERROR)
    assert errors[0].startswith("Failed to get/create experiment: ") and errors[1].startswith("Failed to start run: ")
    assert [(w.category, str(w.message), w.filename) for w in warned] == [
        (RuntimeWarning, "MLflow tracker will record nothing. " + errors[0], __file__)
    ]
    assert os.environ["MLFLOW_ALLOW_FILE_STORE"] == "false" and not (tmp_path / "mlruns").exists()


def test_unreachable_store_is_logged_with_credentials_masked(mlflow_state, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG)
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "0")
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_TIMEOUT", "5")
    port = closed_port()
    uri = f"http://user:secret@127.0.0.1:{port}"
    with pytest.warns(RuntimeWarning, match="^MLflow tracker will record nothing. Failed to get/create") as warned:
        tracker = MLflowTracker(MLflowConfig(uri, "unreachable", registry_uri=f"http://reg:secret@127.0.0.1:{port}"))
    assert "http://***@127.0.0.1" in str(warned[0].message) and "secret" not in str(warned[0].message)
    assert mlflow_state.get_tracking_uri() == uri  # MLflow gets the URI unchanged
    ours = [r for r in caplog.records if r.name == LOGGER]
    assert [r.levelname for r in ours] == ["ERROR", "INFO"]
    assert ours[0].getMessage().startswith("Failed to get/create experiment: ")
    assert ours[1].getMessage() == (
        f"MLflow tracker initialized: experiment='unreachable', tracking_uri='http://***@127.0.0.1:{port}'"
    )
    assert tracker.experiment is None and tracker.get_experiment_id() is None
    assert tracker.start_run() is None and not tracker.is_active
    assert lines(caplog)[-1].startswith("Failed to start run: ")
    assert not any("secret" in r.getMessage() for r in caplog.records)


HTTP_BOUNDS = {
    "MLFLOW_HTTP_REQUEST_TIMEOUT": "5",
    "MLFLOW_HTTP_REQUEST_MAX_RETRIES": "1",
    "MLFLOW_HTTP_RESPECT_RETRY_AFTER_HEADER": "false",
}


@pytest.mark.parametrize(
    "server, user_settings",
    [
        ("refused", {}),
        ("silent", {"MLFLOW_HTTP_REQUEST_TIMEOUT": "1"}),
    ],
)
def test_dead_tracking_server_costs_seconds_and_a_logged_error(
    mlflow_state, monkeypatch, caplog, silent_server, server, user_settings
):
    """MLflow alone would retry for minutes (7 retries, 120 s reads); the tracker's own bounds hold unless the
    user set MLflow's variables, and the environment is as it was afterwards."""
    caplog.set_level(logging.DEBUG, LOGGER)
    for name in HTTP_BOUNDS:
        monkeypatch.delenv(name, raising=False)
    for name, value in user_settings.items():
        monkeypatch.setenv(name, value)
    url = silent_server.url if server == "silent" else f"http://127.0.0.1:{closed_port()}"
    started = time.monotonic()
    with pytest.warns(RuntimeWarning, match="^MLflow tracker will record nothing"):
        tracker = MLflowTracker(MLflowConfig(url, fresh_name()))
    assert tracker.start_run() is None
    assert time.monotonic() - started < 10
    assert tracker.experiment is None and lines(caplog, logging.ERROR)[0].startswith("Failed to get/create experiment")
    assert {name: os.environ.get(name) for name in HTTP_BOUNDS} == {
        name: user_settings.get(name) for name in HTTP_BOUNDS
    }
    assert silent_server.accepted == (2 if server == "silent" else 0)  # one retry


EXPERIMENT_ANSWER = {
    "experiment": {"experiment_id": "1", "name": "trickled", "artifact_location": "/tmp/a", "lifecycle_stage": "active"}
}  # 118 bytes


@pytest.mark.parametrize("headers_too", [False, True], ids=["body", "headers"])
def test_trickling_tracking_server_costs_the_request_time_out(
    mlflow_state, monkeypatch, caplog, trickle_server, recwarn, headers_too
):
    """A valid answer a byte every 0.1 s never trips MLflow's per-read time-out (12 s for this one): the
    tracker's call gives up once the answer is MLFLOW_HTTP_REQUEST_TIMEOUT late, logs and goes on."""
    caplog.set_level(logging.DEBUG, LOGGER)
    for name in HTTP_BOUNDS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_TIMEOUT", "1")
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "0")
    server = trickle_server(EXPERIMENT_ANSWER, delay=0.1, headers_too=headers_too)
    mlflow_state.set_tracking_uri(server.url)
    mlflow_state.tracking.MlflowClient()  # MLflow's own first-use setup, outside the timing
    started = time.monotonic()
    tracker = MLflowTracker(MLflowConfig(server.url, "trickled"))
    assert time.monotonic() - started < 3.5
    assert tracker.experiment is None and server.requests == 1
    assert lines(caplog, logging.ERROR)[0].startswith("Failed to get/create experiment: ")
    assert [w.category for w in recwarn] == [RuntimeWarning]


RUN_ANSWER = {
    **EXPERIMENT_ANSWER,
    "run": {
        "info": {
            "run_id": "r1",
            "experiment_id": "1",
            "status": "RUNNING",
            "lifecycle_stage": "active",
            "artifact_uri": "/tmp/a/r1",
        }
    },
}


def test_request_time_out_bounds_each_answer_not_the_whole_call(mlflow_state, monkeypatch, caplog, trickle_server):
    """end_run makes two requests: each answer comes well within MLFLOW_HTTP_REQUEST_TIMEOUT, both together
    take longer, and the call succeeds."""
    caplog.set_level(logging.DEBUG, LOGGER)
    for name in HTTP_BOUNDS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_TIMEOUT", "2")
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "0")
    server = trickle_server(RUN_ANSWER, delay=0)
    mlflow_state.set_tracking_uri(server.url)
    tracker = MLflowTracker(MLflowConfig(server.url, "trickled", log_system_metrics=False))
    assert tracker.start_run() == "r1"
    server.delay, before = 1.2 / len(server.body), server.requests  # 1.2 s an answer
    started = time.monotonic()
    tracker.end_run()
    assert server.requests - before == 2 and time.monotonic() - started > 2
    assert lines(caplog, logging.WARNING) == []


def test_http_bounds_hold_during_the_trackers_calls_only(store, monkeypatch):
    mlflow = pytest.importorskip("mlflow")
    uri, _ = store
    for name in HTTP_BOUNDS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "3")
    seen = []
    real = mlflow.log_metric
    monkeypatch.setattr(
        mlflow,
        "log_metric",
        lambda *a, **kw: seen.append({name: os.environ.get(name) for name in HTTP_BOUNDS}) or real(*a, **kw),
    )
    tracker = MLflowTracker(MLflowConfig(uri, fresh_name(), log_system_metrics=False))
    tracker.start_run()
    tracker.log_metric("loss", 0.5)
    tracker.end_run()
    assert seen == [{**HTTP_BOUNDS, "MLFLOW_HTTP_REQUEST_MAX_RETRIES": "3"}]
    assert {name: os.environ.get(name) for name in HTTP_BOUNDS} == {
        "MLFLOW_HTTP_REQUEST_TIMEOUT": None,
        "MLFLOW_HTTP_REQUEST_MAX_RETRIES": "3",
        "MLFLOW_HTTP_RESPECT_RETRY_AFTER_HEADER": None,
    }


@pytest.fixture(scope="module")
def mlflow_server(tmp_path_factory):
    """`mlflow server` on a free loopback port, up within a minute, stopped by its pid (and its group)."""
    pytest.importorskip("mlflow")
    root = tmp_path_factory.mktemp("mlflow-server")
    port = closed_port()
    env = dict(os.environ, MLFLOW_SERVER_ENABLE_JOB_EXECUTION="false")
    command = [
        sys.executable,
        "-m",
        "mlflow",
        "server",
        "--host",
        "127.0.0.1",
        "--port",
        str(port),
        "--workers",
        "1",
        "--backend-store-uri",
        f"sqlite:///{root}/server.db",
        "--artifacts-destination",
        str(root / "art"),
    ]
    with open(root / "server.log", "wb") as log:
        server = subprocess.Popen(
            command, stdout=log, stderr=subprocess.STDOUT, cwd=root, env=env, start_new_session=True
        )
    url = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                with urllib.request.urlopen(url + "/health", timeout=2) as answer:
                    if answer.status == 200:
                        break
            except OSError:
                pass
            if server.poll() is not None or time.monotonic() > deadline:
                pytest.skip("mlflow server did not start: " + (root / "server.log").read_text()[-2000:])
            time.sleep(0.25)
        yield url
    finally:
        server.terminate()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(timeout=20)
        try:
            os.killpg(server.pid, signal.SIGKILL)  # workers the server left behind
        except ProcessLookupError:
            pass


def test_tracking_server_with_credentials_in_the_uri(mlflow_server, mlflow_state, monkeypatch, caplog, tmp_path):
    from mlflow.tracking import MlflowClient

    caplog.set_level(logging.DEBUG)
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "0")
    host_port = mlflow_server.split("//")[1]
    uri = f"http://user:secret@{host_port}"
    name = fresh_name()
    tracker = MLflowTracker(MLflowConfig(uri, name, tags={"via": "http"}))
    assert lines(caplog, logging.INFO) == [
        f"Created new MLflow experiment: {name}",
        f"MLflow tracker initialized: experiment='{name}', tracking_uri='http://***@{host_port}'",
    ]
    run_id = tracker.start_run("over-http", tags={"k": "v"})
    tracker.log_metrics({"loss": 0.125}, step=3)
    (tmp_path / "weights.txt").write_text("w")
    tracker.log_artifact(str(tmp_path / "weights.txt"))
    tracker.end_run()
    client = MlflowClient(mlflow_server)
    run = client.get_run(run_id)
    assert run.info.status == "FINISHED" and run.data.metrics == {"loss": 0.125}
    assert run.data.tags["via"] == "http" and run.data.tags["k"] == "v" and "memory_gb" in run.data.tags
    assert [f.path for f in client.list_artifacts(run_id)] == ["weights.txt"]
    assert not any("secret" in r.getMessage() for r in caplog.records)
