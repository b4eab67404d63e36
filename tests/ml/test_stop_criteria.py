"""Early stopping: the table of runs, kept weights, state, constructor errors and exact lines."""
import logging
import math

import pytest

from korvane.ml.stop_criteria import EarlyStopping

LOGGER = "korvane.ml.stop_criteria"


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize("kwargs, values, answers, wait, best_epoch, best", [
    ({}, [1.0, 0.9, 0.9, 0.95], [False] * 4, 2, 1, 0.9),
    ({"patience": 0}, [1.0, 2.0], [False, True], 1, 0, 1.0),
    ({"min_delta": 0.1, "patience": 5}, [1.0, 0.95, 0.9, 0.89], [False] * 4, 0, 3, 0.89),
    ({"mode": "max", "patience": 2}, [1.0, 2.0, 1.5, 2.0], [False, False, False, True], 2, 1, 2.0),
    ({"baseline": 0.5, "patience": 2}, [0.6, 0.7], [False, True], 2, 0, 0.5),
    ({"patience": 2}, [math.nan, math.nan], [False, True], 2, 0, math.inf),
])
def test_runs(kwargs, values, answers, wait, best_epoch, best):
    e = EarlyStopping(verbose=False, **kwargs)
    assert [e.should_stop(i, v) for i, v in enumerate(values)] == answers
    assert (e.wait, e.best_epoch, e.best_value) == (wait, best_epoch, best)


def test_lines(log):
    e = EarlyStopping(patience=2, baseline=0.5)
    e.should_stop(3.7, 0.9)
    e.should_stop(7, 0.9)
    e.reset()
    e.should_stop(3, 0.4)
    n = EarlyStopping(patience=1)
    n.should_stop(0, math.nan)
    assert lines(log) == [
        "Initialized EarlyStopping: patience=2, min_delta=0.0, mode=min",
        "Epoch 3: No improvement for 1 epochs (patience: 2)",
        "Epoch 7: No improvement for 2 epochs (patience: 2)",
        "Early stopping triggered at epoch 7. Best epoch: 0 with value: 0.500000",
        "Early stopping state reset",
        "Epoch 3: min improved to 0.400000",
        "Initialized EarlyStopping: patience=1, min_delta=0.0, mode=min",
        "Epoch 0: No improvement for 1 epochs (patience: 1)",
        "Early stopping triggered at epoch 0. Best epoch: 0 with value: inf",
    ]


def test_initialized_shows_given_min_delta(log):
    e = EarlyStopping(min_delta=-0.0, verbose=False)
    assert lines(log) == ["Initialized EarlyStopping: patience=10, min_delta=-0.0, mode=min"]
    assert math.copysign(1, e.min_delta) == 1


def test_weights_kept_by_identity():
    w1, w2 = [1], [2]
    e = EarlyStopping(verbose=False)
    e.should_stop(0, 1.0, w1)
    e.should_stop(1, 2.0, w2)
    assert e.get_best_weights() is w1
    off = EarlyStopping(restore_best_weights=False, verbose=False)
    off.should_stop(0, 1.0, w1)
    assert off.get_best_weights() is None
    e.reset()
    assert e.get_best_weights() is None and e.best_value == math.inf


def test_get_state_order():
    e = EarlyStopping(verbose=False, mode="max")
    assert list(e.get_state().items()) == [("wait", 0), ("stopped_epoch", 0), ("best_epoch", 0),
                                           ("best_value", -math.inf), ("patience", 10), ("min_delta", 0.0),
                                           ("mode", "max")]


def test_is_improvement_is_looked_up():
    class Never(EarlyStopping):
        def _is_improvement(self, current_value):
            return False

    e = Never(patience=1, verbose=False)
    assert e.should_stop(0, -1.0) is True


@pytest.mark.parametrize("kwargs, exc, msg", [
    ({"mode": "Min", "patience": -1}, ValueError, "Mode must be 'min' or 'max', got: Min"),
    ({"patience": -1, "min_delta": -0.5}, ValueError, "Patience must be non-negative, got: -1"),
    ({"min_delta": -0.5}, ValueError, "min_delta must be non-negative, got: -0.5"),
    ({"min_delta": -1e-05}, ValueError, "min_delta must be non-negative, got: -1e-05"),
    ({"mode": None}, TypeError, None),
    ({"baseline": "x"}, TypeError, None),
])
def test_constructor_errors(kwargs, exc, msg):
    with pytest.raises(exc) as info:
        EarlyStopping(**kwargs)
    if msg:
        assert str(info.value) == msg


def test_nan_min_delta_passes():
    assert math.isnan(EarlyStopping(min_delta=math.nan, verbose=False).min_delta)
