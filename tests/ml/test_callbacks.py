"""Training callbacks: dispatch, checkpoints, CSV logs, progress and learning-rate lines, the factory."""

import collections
import csv
import functools
import inspect
import io
import logging
import math
import os
import pickle

import numpy as np
import pytest

from builders.logs import messages
from korvane.ml import callbacks as cb

LOGGER = "korvane.ml.callbacks"


def arg_error(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


lines = functools.partial(messages, logger=LOGGER)


class Recorder:
    def __init__(self, calls, tag):
        self.calls, self.tag = calls, tag

    def __getattr__(self, hook):
        if not hook.startswith("on_"):
            raise AttributeError(hook)
        return lambda *args: self.calls.append((self.tag, hook, args))


# ------------------------------------------------------------------ Callback and CallbackList


def test_callback_is_an_instantiable_abc_whose_hooks_check_arguments():
    import abc

    assert isinstance(cb.Callback, abc.ABCMeta) and issubclass(cb.Callback, abc.ABC)
    c = cb.Callback()
    assert c.on_train_begin() is None and c.on_batch_end(1, {"a": 1}) is None
    with pytest.raises(
        TypeError, match=r"^" + arg_error("batch", "int", "str").replace("(", r"\(").replace(")", r"\)")
    ):
        c.on_batch_begin("3")
    with pytest.raises(TypeError, match=r"expected dict, got collections.OrderedDict\)$"):
        c.on_epoch_end(1, collections.OrderedDict())
    assert list(inspect.signature(cb.Callback.on_epoch_end).parameters) == ["self", "epoch", "logs"]
    assert [n for n in vars(cb) if not n.startswith("_") and n not in ("time", "logger")] == [
        "Callback",
        "CallbackList",
        "ModelCheckpoint",
        "CSVLogger",
        "ProgressCallback",
        "LearningRateLogger",
        "TensorBoardCallback",
        "MLflowCallback",
        "WandBCallback",
        "create_callback",
    ]


def test_dispatch_shares_the_callers_logs_and_order():
    calls = []
    a, b = Recorder(calls, "a"), Recorder(calls, "b")
    lst = cb.CallbackList([a, b])
    logs = {"loss": 1.0}
    lst.on_epoch_end(3, logs)
    assert [(t, h) for t, h, _ in calls] == [("a", "on_epoch_end"), ("b", "on_epoch_end")]
    assert all(args[1] is logs and args[0] == 3 for _, _, args in calls)
    calls.clear()
    lst.on_train_begin()
    lst.on_train_end(None)
    lst.on_batch_begin(0, {})
    for first, second in zip(calls[::2], calls[1::2]):
        assert first[2][-1] is second[2][-1] == {}
    assert calls[0][2][-1] is not calls[2][2][-1]


def test_fresh_logs_are_shared_by_elements_but_not_seen_by_caller():
    class Writer(cb.Callback):
        def on_epoch_end(self, epoch, logs=None):
            logs["seen"] = logs.get("seen", 0) + 1

    empty = {}
    lst = cb.CallbackList([Writer(), Writer()])
    lst.on_epoch_end(0, empty)
    assert empty == {}
    given = {"loss": 0.5}
    lst.on_epoch_end(0, given)
    assert given == {"loss": 0.5, "seen": 2}


@pytest.mark.parametrize("value, expected", [(2.9, 2), (-2.9, -2), (True, 1), (np.int64(3), 3), (7, 7)])
def test_dispatch_converts_epoch(value, expected):
    calls = []
    cb.CallbackList([Recorder(calls, "a")]).on_epoch_begin(value)
    assert calls[0][2][0] == expected and type(calls[0][2][0]) is int


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda l: l.on_epoch_end("3"), TypeError, arg_error("epoch", "int", "str")),
        (lambda l: l.on_batch_end(None), TypeError, arg_error("batch", "int", "NoneType")),
        (lambda l: l.on_epoch_end(float("nan")), ValueError, None),
        (lambda l: l.on_epoch_end(float("inf")), OverflowError, None),
        (
            lambda l: l.on_train_begin(collections.defaultdict(int)),
            TypeError,
            arg_error("logs", "dict", "collections.defaultdict"),
        ),
        (lambda l: l.on_epoch_end(), TypeError, None),
        (lambda l: l.on_epoch_end(1, {}, x=1), TypeError, None),
    ],
)
def test_dispatch_argument_errors_come_before_any_element(call, error, text):
    calls = []
    with pytest.raises(error) as info:
        call(cb.CallbackList([Recorder(calls, "a")]))
    assert calls == []
    if text:
        assert str(info.value) == text


def test_construction_and_append():
    mine = []
    lst = cb.CallbackList(mine)
    lst.append(1)
    assert mine == [] and lst.callbacks == [1]
    assert cb.CallbackList().callbacks == [] and cb.CallbackList(None).callbacks is not cb.CallbackList().callbacks
    held = [cb.Callback()]
    lst = cb.CallbackList(held)
    assert lst.callbacks is held
    extra = cb.Callback()
    lst.append(extra)
    assert held[-1] is extra
    with pytest.raises(TypeError) as info:
        cb.CallbackList((cb.Callback(),))
    assert str(info.value) == arg_error("callbacks", "list", "tuple")


def test_error_in_second_of_three_ends_the_dispatch():
    calls = []

    class Boom(cb.Callback):
        def on_epoch_end(self, epoch, logs=None):
            raise ValueError("boom")

    lst = cb.CallbackList([Recorder(calls, "a"), Boom(), Recorder(calls, "c")])
    err = None
    with pytest.raises(ValueError) as info:
        lst.on_epoch_end(1, {"x": 1})
    assert str(info.value) == "boom" and [t for t, *_ in calls] == ["a"]
    with pytest.raises(ValueError):
        lst.on_epoch_end(2)
    assert [t for t, *_ in calls] == ["a", "a"]
    assert err is None
    bad = cb.CallbackList([Recorder(calls, "z"), 5])
    with pytest.raises(AttributeError):
        bad.on_train_begin()
    assert calls[-1][0] == "z"


def test_elements_may_change_the_list_during_a_dispatch():
    calls = []
    late = Recorder(calls, "late")

    class Adder(cb.Callback):
        def on_train_begin(self, logs=None):
            lst.append(late)

    class Leaver(cb.Callback):
        def on_batch_end(self, batch, logs=None):
            lst.callbacks.remove(self)
            calls.append(("leaver", batch))

    lst = cb.CallbackList([Adder()])
    lst.on_train_begin()
    assert calls == [("late", "on_train_begin", ({},))]
    calls.clear()
    lst.callbacks[:] = [Leaver(), Leaver(), Recorder(calls, "r")]
    lst.on_batch_end(4)
    # The second leaver moved into the first one's slot and is skipped; nothing crashes.
    assert [c[0] for c in calls] == ["leaver", "r"]
    assert len(lst.callbacks) == 2


def test_nested_lists_and_repeated_elements():
    calls = []
    rec = Recorder(calls, "r")
    inner = cb.CallbackList([rec])
    outer = cb.CallbackList([inner, rec])
    outer.on_epoch_begin(1)
    assert [c[0] for c in calls] == ["r", "r"]


# ------------------------------------------------------------------ ModelCheckpoint


class Model:
    def __init__(self, weights=None):
        self.w = weights

    def get_weights(self):
        return self.w


def test_checkpoint_lines_and_best_only_saves(tmp_path, caplog, monkeypatch):
    monkeypatch.chdir(tmp_path)
    caplog.set_level(logging.DEBUG, LOGGER)
    c = cb.ModelCheckpoint("model_{epoch:02d}.pkl", save_best_only=True)
    model = Model()
    c.on_epoch_end(0, {"val_loss": 0.5, "model": model, "lr": 0.1})
    c.on_epoch_end(1, {"val_loss": 0.5, "model": model})
    c.on_epoch_end(2, {"val_loss": float("nan"), "model": model})
    with pytest.warns(RuntimeWarning, match="lack val_loss"):
        c.on_epoch_end(3, {"loss": 1.0})
    assert lines(caplog) == [
        "Initialized ModelCheckpoint: filepath=model_{epoch:02d}.pkl, monitor=val_loss, mode=min",
        "Epoch 0: val_loss improved from inf to 0.50000, saving model to model_00.pkl",
        "Epoch 1: val_loss did not improve from 0.50000",
        "Epoch 2: val_loss did not improve from 0.50000",
        "ModelCheckpoint: val_loss not found in logs. Available metrics: ['loss']",
    ]
    assert sorted(os.listdir(tmp_path)) == ["model_00.pkl"]
    with open("model_00.pkl", "rb") as f:
        record = pickle.load(f)
    assert list(record) == ["model", "metrics", "timestamp"]
    assert isinstance(record["model"], Model) and record["metrics"] == {"val_loss": 0.5, "lr": 0.1}
    assert type(record["timestamp"]) is float
    m = cb.ModelCheckpoint("x.pkl", mode="max", save_best_only=True)
    m.on_epoch_end(0, {"val_loss": 0.0})
    assert lines(caplog)[-3:-1] == [
        "Initialized ModelCheckpoint: filepath=x.pkl, monitor=val_loss, mode=max",
        "Epoch 0: val_loss improved from -inf to 0.00000, saving model to x.pkl",
    ]
    assert lines(caplog, logging.WARNING)[-1] == "No model found in logs to save"


def test_checkpoint_every_epoch_and_weights_only(tmp_path, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    weights = [np.arange(3.0), np.ones(2)]
    c = cb.ModelCheckpoint(str(tmp_path / "models" / "w.pkl"), save_weights_only=True, verbose=False)
    assert (tmp_path / "models").is_dir()
    c.on_epoch_end(0, {"val_loss": 1.0, "model": Model(weights), "note": "x"})
    with open(tmp_path / "models" / "w.pkl", "rb") as f:
        record = pickle.load(f)
    assert list(record) == ["weights", "metrics", "timestamp"]
    np.testing.assert_array_equal(record["weights"][0], weights[0])
    assert record["metrics"] == {"val_loss": 1.0, "note": "x"}
    c.on_epoch_end(1, {"val_loss": 1.0, "model": object()})
    assert lines(caplog, logging.WARNING) == ["Model does not have get_weights method"]
    quiet = cb.ModelCheckpoint(str(tmp_path / "q.pkl"), verbose=False)
    with pytest.warns(RuntimeWarning, match="lack val_loss"):  # whatever verbose says
        quiet.on_epoch_end(0, {})
    assert not (tmp_path / "q.pkl").exists() and len(lines(caplog, logging.WARNING)) == 1


def test_checkpoint_arguments(tmp_path):
    with pytest.raises(ValueError, match=r"^Mode must be 'min' or 'max', got: Min$"):
        cb.ModelCheckpoint(str(tmp_path / "d" / "m.pkl"), mode="Min")
    assert not (tmp_path / "d").exists()

    class Text(str):
        pass

    with pytest.raises(TypeError) as info:
        cb.ModelCheckpoint(b"m.pkl".decode)
    assert str(info.value) == arg_error("filepath", "str, bytes or os.PathLike", "builtin_function_or_method")
    template = cb.ModelCheckpoint(Text(str(tmp_path / "m.pkl"))).filepath  # a name as open() takes it
    assert type(template) is str and template == str(tmp_path / "m.pkl")
    c = cb.ModelCheckpoint(str(tmp_path / "m.pkl"), save_best_only=None, verbose=0)
    assert c.save_best_only is False and c.verbose is False and c.monitor_op is np.less and c.best_value == math.inf


class Unpicklable:
    def __reduce__(self):
        raise RuntimeError("cannot pickle this")


@pytest.mark.parametrize(
    "template, logs, error",
    [
        ("m_{val_acc}.pkl", {"val_loss": 1.0}, KeyError),
        ("m_{}.pkl", {"val_loss": 1.0}, IndexError),
        ("m_{epoch}.pkl", {"val_loss": 1.0, "epoch": 4}, TypeError),
    ],
)
def test_checkpoint_template_errors_reach_the_caller(tmp_path, template, logs, error):
    c = cb.ModelCheckpoint(str(tmp_path / template))
    with pytest.raises(error):
        c.on_epoch_end(0, dict(logs, model=Model()))
    assert os.listdir(tmp_path) == []


def test_failed_save_keeps_the_previous_checkpoint(tmp_path, caplog):
    caplog.set_level(logging.ERROR, LOGGER)
    path = tmp_path / "best.pkl"
    c = cb.ModelCheckpoint(str(path), save_best_only=True)
    c.on_epoch_end(0, {"val_loss": 0.9, "model": Model("first")})
    before = path.read_bytes()
    c.on_epoch_end(1, {"val_loss": 0.5, "model": Unpicklable()})
    assert lines(caplog, logging.ERROR) == ["Error saving model: cannot pickle this"]
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["best.pkl"]
    assert c.best_value == 0.5
    os.chmod(tmp_path, 0o500)
    try:
        c.on_epoch_end(2, {"val_loss": 0.1, "model": Model("third")})
    finally:
        os.chmod(tmp_path, 0o700)
    if os.geteuid() != 0:
        assert lines(caplog, logging.ERROR)[-1].startswith("Error saving model: [Errno 13]")
        assert path.read_bytes() == before


def test_per_epoch_directory_template(tmp_path):
    c = cb.ModelCheckpoint(str(tmp_path / "run_{epoch}" / "model.pkl"))
    for epoch in range(2):
        c.on_epoch_end(epoch, {"val_loss": 1.0, "model": Model(epoch)})
    assert sorted(os.listdir(tmp_path)) == ["run_0", "run_1"]
    for epoch in range(2):
        with open(tmp_path / f"run_{epoch}" / "model.pkl", "rb") as f:
            assert pickle.load(f)["model"].w == epoch


def test_checkpoint_file_mode_follows_umask(tmp_path):
    old = os.umask(0o027)
    try:
        cb.ModelCheckpoint(str(tmp_path / "m.pkl")).on_epoch_end(0, {"val_loss": 1, "model": Model()})
    finally:
        os.umask(old)
    assert (tmp_path / "m.pkl").stat().st_mode & 0o777 == 0o640


# ------------------------------------------------------------------ CSVLogger


def reference_csv(rows, delimiter=","):
    out = io.StringIO(newline="")
    writer = csv.DictWriter(out, fieldnames=list(rows[0]), delimiter=delimiter)
    writer.writeheader()
    for row in rows:
        writer.writerow(row)
    return out.getvalue().encode()


def run_csv(logger, epochs):
    logger.on_train_begin()
    for epoch, logs in epochs:
        logger.on_epoch_end(epoch, logs)
    logger.on_train_end()


def test_csv_golden_bytes(tmp_path, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    path = tmp_path / "logs" / "train.csv"
    log = cb.CSVLogger(str(path))
    assert path.parent.is_dir() and not path.exists()
    run_csv(log, [(0, {"loss": 0.5, "acc": 0.9, "model": Model(), "hist": [1]})])
    assert path.read_bytes() == b"epoch,loss,acc\r\n0,0.5,0.9\r\n"
    assert path.read_bytes() == reference_csv([{"epoch": 0, "loss": 0.5, "acc": 0.9}])
    assert lines(caplog) == [f"Initialized CSVLogger: filename={path}", f"Training log saved to {path}"]


@pytest.mark.parametrize(
    "value, field",
    [
        (1e-05, "1e-05"),
        (0.0001, "0.0001"),
        (3.0, "3.0"),
        (1e16, "1e+16"),
        (True, "True"),
        (7, "7"),
        ("a,b", '"a,b"'),
        ('say "hi"', '"say ""hi"""'),
        ("two\nlines", '"two\nlines"'),
        (np.float64(0.5), "0.5"),
        (float("inf"), "inf"),
    ],
)
def test_csv_field_values(tmp_path, value, field):
    path = tmp_path / "v.csv"
    run_csv(cb.CSVLogger(str(path)), [(1, {"v": value})])
    assert path.read_bytes() == f"epoch,v\r\n1,{field}\r\n".encode()
    assert path.read_bytes() == reference_csv([{"epoch": 1, "v": value}])


def test_csv_columns_rows_and_separator(tmp_path):
    path = tmp_path / "s.csv"
    log = cb.CSVLogger(str(path), separator=";")
    log.on_train_begin()
    log.on_epoch_end(0, {"loss": 0.5, "n": np.int64(3), "acc": 0.9})
    assert path.read_bytes() == b"epoch;loss;acc\r\n0;0.5;0.9\r\n"  # visible before on_train_end
    log.on_epoch_end(1, {"acc": 0.8, "epoch": 9})
    with pytest.raises(ValueError, match="not in fieldnames: .new."):
        log.on_epoch_end(2, {"loss": 0.1, "new": 1.0})
    log.on_epoch_end(3, {"loss": 0.2, "acc": 0.7})
    log.on_train_end()
    assert path.read_bytes() == b"epoch;loss;acc\r\n0;0.5;0.9\r\n9;;0.8\r\n3;0.2;0.7\r\n"


@pytest.mark.parametrize("separator", ["", ";;"])
def test_csv_bad_separator_fails_at_first_epoch(tmp_path, separator):
    log = cb.CSVLogger(str(tmp_path / "b.csv"), separator=separator)
    log.on_train_begin()
    with pytest.raises(TypeError):
        log.on_epoch_end(0, {"loss": 1.0})
    log.on_train_end()
    assert (tmp_path / "b.csv").read_bytes() == b""


@pytest.mark.parametrize(
    "append, expected",
    [
        (False, b"epoch,loss\r\n0,2.0\r\n"),
        (True, b"old\r\nepoch,loss\r\n0,1.0\r\nepoch,loss\r\n0,2.0\r\n"),
    ],
)
def test_csv_second_run(tmp_path, append, expected):
    path = tmp_path / "r.csv"
    path.write_bytes(b"old\r\n")
    log = cb.CSVLogger(str(path), append=append)
    run_csv(log, [(0, {"loss": 1.0})])
    lst = cb.CallbackList([log])
    lst.on_train_begin()
    lst.on_epoch_end(0, {"loss": 2.0})
    lst.on_train_end()
    assert path.read_bytes() == expected


def test_csv_argument_types(tmp_path):
    with pytest.raises(TypeError) as info:
        cb.CSVLogger(3)
    assert str(info.value) == arg_error("filename", "str, bytes or os.PathLike", "int")
    assert cb.CSVLogger(tmp_path / "p.csv").filename == str(tmp_path / "p.csv")  # a path as open() takes it
    with pytest.raises(TypeError) as info:
        cb.CSVLogger("x.csv", separator=None)
    assert str(info.value) == arg_error("separator", "str", "NoneType")
    log = cb.CSVLogger(str(tmp_path / "n.csv"), append=None)
    assert log.append is False and log.csv_file is None and log.keys is None and log.writer is None
    log.on_train_end()


# ------------------------------------------------------------------ ProgressCallback


@pytest.fixture
def clock(monkeypatch):
    now = [1000.0]
    monkeypatch.setattr("time.time", lambda: now[0])
    return now


def test_progress_lines(clock, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    p = cb.ProgressCallback()
    p.on_train_begin()
    p.on_epoch_begin(5)
    clock[0] += 7.5
    p.on_epoch_end(
        5,
        {
            "loss": 0.25,
            "acc": 0.9,
            "model": Model(),
            "n": 3,
            "ok": True,
            "s": "x",
            "i": np.int64(2),
            "f": np.float64(2.0),
        },
    )
    p.on_epoch_end(6)
    clock[0] += 2.5
    p.on_train_end()
    assert lines(caplog) == [
        "Training started",
        "Epoch 5 - 7.50s - loss: 0.250000 - acc: 0.900000 - n: 3 - ok: True - s: x - i: 2 - f: 2.000000",
        "Epoch 6 - 7.50s - ",
        "Training completed in 10.00s",
    ]


@pytest.mark.parametrize("freq, shown", [(3, [3, 6]), (-3, [3, 6]), (2.7, [2, 4, 6])])
def test_progress_frequency(clock, caplog, freq, shown):
    caplog.set_level(logging.INFO, LOGGER)
    p = cb.ProgressCallback(print_freq=freq)
    for epoch in range(1, 8):
        p.on_epoch_end(epoch, {})
    assert lines(caplog) == [f"Epoch {e} - 0.00s - " for e in shown]


def test_progress_selection_verbosity_and_errors(clock, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    logs = {"loss": 1.0, "val_loss": 2.0, "acc": 0.5}
    cb.ProgressCallback(metrics_to_display=["acc", "loss", "missing"]).on_epoch_end(0, logs)
    cb.ProgressCallback(metrics_to_display=["model"]).on_epoch_end(0, dict(logs, model=1))
    cb.ProgressCallback(metrics_to_display=[], verbose=2).on_epoch_end(0, {"model": 1, "acc": 0.5})
    quiet = cb.ProgressCallback(verbose=0)
    quiet.on_train_begin()
    quiet.on_epoch_end(0, logs)
    quiet.on_train_end()
    cb.ProgressCallback().on_train_end()
    assert lines(caplog) == [
        "Epoch 0 - 0.00s - loss: 1.000000 - acc: 0.500000",
        "Epoch 0 - 0.00s - ",
        "Epoch 0 - 0.00s - acc: 0.500000",
    ]
    with pytest.raises(
        ValueError,
        match=r"^print_freq must not be 0 \(an epoch is shown when its number is a "
        r"multiple of print_freq\), got 0$",
    ):
        cb.ProgressCallback(print_freq=0)
    assigned = cb.ProgressCallback()
    assigned.print_freq = 0  # an attribute assigned later is read at each epoch
    with pytest.raises(ZeroDivisionError):
        assigned.on_epoch_end(1)
    for kwargs, text in [
        ({"print_freq": "1"}, arg_error("print_freq", "int", "str")),
        ({"verbose": None}, arg_error("verbose", "int", "NoneType")),
        ({"metrics_to_display": ("a",)}, arg_error("metrics_to_display", "list", "tuple")),
    ]:
        with pytest.raises(TypeError) as info:
            cb.ProgressCallback(**kwargs)
        assert str(info.value) == text


# ------------------------------------------------------------------ LearningRateLogger


@pytest.mark.parametrize(
    "logs, rate, line",
    [
        ({"lr": 0.01}, 0.01, "1.000000e-02"),
        ({"lr": 0.01, "learning_rate": 0.5}, 0.01, "1.000000e-02"),
        ({"lr": 0, "learning_rate": 0.001}, 0.001, "1.000000e-03"),
        ({"lr": 0}, None, None),
        ({"learning_rate": 0}, 0, "0.000000e+00"),
        ({"lr": None}, None, None),
        ({"lr": 1}, 1, "1.000000e+00"),
        ({}, None, None),
    ],
)
def test_learning_rate_records(caplog, logs, rate, line):
    caplog.set_level(logging.INFO, LOGGER)
    lr = cb.LearningRateLogger()
    lr.on_epoch_end(3, logs)
    history = lr.get_lr_history()
    assert history is lr.lr_history
    if rate is None:
        assert history == [] and lines(caplog) == []
    else:
        assert history == [{"epoch": 3, "lr": rate}] and type(history[0]["lr"]) is type(rate)
        assert lines(caplog) == [f"Epoch 3: learning_rate = {line}"]


def test_learning_rate_text_rate_and_history_type(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    lr = cb.LearningRateLogger()
    with pytest.raises(ValueError):
        lr.on_epoch_end(1, {"lr": "fast"})
    assert lr.lr_history == [{"epoch": 1, "lr": "fast"}]
    quiet = cb.LearningRateLogger(verbose=False)
    quiet.on_epoch_end(1, {"lr": "fast"})
    quiet.on_epoch_end(1, {"lr": 0.1})
    assert len(quiet.lr_history) == 2 and lines(caplog) == []
    quiet.lr_history = None
    assert quiet.get_lr_history() is None
    quiet.lr_history = (1,)
    with pytest.raises(TypeError, match=r"^Expected list, got tuple$"):
        quiet.get_lr_history()


# ------------------------------------------------------------------ create_callback


@pytest.mark.parametrize(
    "key, kwargs, cls, attr, value",
    [
        ("csv", {"filename": "f.csv"}, "CSVLogger", "filename", "f.csv"),
        ("checkpoint", {"filepath": "m.pkl", "monitor": "loss"}, "ModelCheckpoint", "monitor", "loss"),
        ("progress", {}, "ProgressCallback", "print_freq", 1),
        ("lr_logger", {}, "LearningRateLogger", "verbose", True),
    ],
)
def test_create_callback(tmp_path, monkeypatch, key, kwargs, cls, attr, value):
    monkeypatch.chdir(tmp_path)
    made = cb.create_callback(key, **kwargs)
    assert type(made) is getattr(cb, cls) and getattr(made, attr) == value
    assert cb.create_callback(key, **kwargs) is not made


AVAILABLE = "['checkpoint', 'csv', 'tensorboard', 'mlflow', 'wandb', 'progress', 'lr_logger']"


@pytest.mark.parametrize("key", ["Checkpoint", "CSV", "csv ", "", "tb"])
def test_create_callback_unknown_key(key):
    with pytest.raises(ValueError) as info:
        cb.create_callback(key)
    assert str(info.value) == f"Unsupported callback type: {key}. Available types: {AVAILABLE}"


def test_create_callback_argument_errors():
    with pytest.raises(TypeError) as info:
        cb.create_callback(None)
    assert str(info.value) == arg_error("callback_type", "str", "NoneType")
    with pytest.raises(TypeError):
        cb.create_callback("csv", "f.csv")
    with pytest.raises(TypeError):
        cb.create_callback("csv", callback_type="csv")
    with pytest.raises(TypeError, match="filepath"):
        cb.create_callback("checkpoint")
