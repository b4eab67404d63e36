"""Early stopping: the table of runs, kept weights, state, constructor errors and exact lines."""

import functools
import math

import pytest
from korvane.ml.stop_criteria import EarlyStopping

from builders.logs import messages

LOGGER = "korvane.ml.stop_criteria"


lines = functools.partial(messages, logger=LOGGER)


@pytest.mark.parametrize(
    "kwargs, values, answers, wait, best_epoch, best",
    [
        ({}, [1.0, 0.9, 0.9, 0.95], [False] * 4, 2, 1, 0.9),
        ({"patience": 0}, [1.0, 2.0], [False, True], 1, 0, 1.0),
        ({"min_delta": 0.1, "patience": 5}, [1.0, 0.95, 0.9, 0.89], [False] * 4, 0, 3, 0.89),
        ({"mode": "max", "patience": 2}, [1.0, 2.0, 1.5, 2.0], [False, False, False, True], 2, 1, 2.0),
        ({"baseline": 0.5, "patience": 2}, [0.6, 0.7], [False, True], 2, 0, 0.5),
        ({"patience": 2}, [math.nan, math.nan], [False, True], 2, 0, math.inf),
    ],
)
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
    assert list(e.get_state().items()) == [
        ("wait", 0),
        ("stopped_epoch", 0),
        ("best_epoch", 0),
        ("best_value", -math.inf),
        ("patience", 10),
        ("min_delta", 0.0),
        ("mode", "max"),
    ]


def test_is_improvement_is_looked_up():
    class Never(EarlyStopping):
        def _is_improvement(self, current_value):
            return False

    e = Never(patience=1, verbose=False)
    assert e.should_stop(0, -1.0) is True


@pytest.mark.parametrize(
    "kwargs, exc, msg",
    [
        ({"mode": "Min", "patience": -1}, ValueError, "Mode must be 'min' or 'max', got: Min"),
        ({"patience": -1, "min_delta": -0.5}, ValueError, "Patience must be non-negative, got: -1"),
        ({"min_delta": -0.5}, ValueError, "min_delta must be non-negative, got: -0.5"),
        ({"min_delta": -1e-05}, ValueError, "min_delta must be non-negative, got: -1e-05"),
        ({"min_delta": math.nan}, ValueError, "min_delta must be a number, got: nan"),  # no value could improve
        ({"patience": -1, "min_delta": math.nan}, ValueError, "Patience must be non-negative, got: -1"),
        ({"mode": None}, TypeError, None),
        ({"baseline": "x"}, TypeError, None),
    ],
)
def test_constructor_errors(kwargs, exc, msg):
    with pytest.raises(exc) as info:
        EarlyStopping(**kwargs)
    if msg:
        assert str(info.value) == msg


# ---------------------------------------------------------------- ConvergenceDetector

import numpy as np
from korvane.ml.stop_criteria import ConvergenceDetector, create_stop_criteria


def fed(values, **kwargs):
    d = ConvergenceDetector(**kwargs)
    for i, v in enumerate(values):
        d.update(i + 1, v)
    return d


def test_rising_series(log):
    d = fed([float(v) for v in range(1, 11)])
    log.clear()
    stats = d.get_statistics()
    assert stats["trend"] == 1.0 and stats["trend_direction"] == "degrading" and stats["is_diverging"]
    assert lines(log) == ["Divergence detected: trend=1.000000, threshold=0.1"]
    assert list(stats) == [
        "current_value",
        "best_value",
        "mean",
        "std",
        "min",
        "max",
        "trend",
        "trend_direction",
        "has_plateaued",
        "is_diverging",
        "is_oscillating",
        "samples_analyzed",
    ]
    assert fed(list(range(1, 11)), mode="max", verbose=False).get_trend_direction() == "improving"
    assert fed([0.5 * k for k in range(10)], divergence_threshold=0.5).is_diverging() is False


def test_oscillation_and_plateau_lines(log):
    d = fed([1.0, 2.0] * 5)
    log.clear()
    assert d.is_oscillating() is True
    assert lines(log) == ["Oscillation detected: ratio=1.00, changes=8/8"]
    p = fed([0.5] * 10)
    log.clear()
    assert p.has_plateaued() and p.get_trend_direction() == "stable"
    assert lines(log) == ["Plateau detected: CV=0.000000 < threshold=0.0001"]
    assert fed([0.0] * 10, verbose=False).has_plateaued()
    assert fed([0.0] * 10, plateau_threshold=0, verbose=False).get_trend_direction() == "degrading"


def test_history_cut_and_window_rule():
    d = fed([float(v) for v in range(31)], verbose=False)
    old = d.history
    d.update(99, 1.0)
    assert len(d.history) == 30 and d.epochs[0] == 3 and old is not d.history and len(old) == 31
    assert fed([1.0] * 9, verbose=False).get_statistics() == {
        "status": "insufficient_data",
        "samples": 9,
        "required": 10,
    }
    w = fed([0.1, 5.0, 6.0], window_size=2, verbose=False).get_statistics()
    assert (w["best_value"], w["current_value"]) == (0.1, 6.0)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_against_numpy(seed):
    values = list(np.random.default_rng(seed).normal(size=10))
    d = fed(values, verbose=False)
    stats = d.get_statistics()
    assert stats["trend"] == pytest.approx(np.polyfit(np.arange(10), values, 1)[0], rel=1e-9, abs=1e-12)
    assert stats["std"] == pytest.approx(np.std(values)) and stats["mean"] == pytest.approx(np.mean(values))


def test_nan_propagates_like_numpy():
    stats = fed([1.0, math.nan] + [2.0] * 8, verbose=False).get_statistics()
    assert math.isnan(stats["min"]) and math.isnan(stats["max"]) and math.isnan(stats["best_value"])


def test_calculate_trend_and_errors():
    d = ConvergenceDetector(verbose=False)
    assert d._calculate_trend([1.0, 3.0]) == 2.0 and d._calculate_trend([1.0]) == 0.0
    with pytest.raises(TypeError, match="values"):
        d._calculate_trend((1.0, 3.0))
    with pytest.raises(ValueError, match=r"^window_size must be at least 2, got: 1$"):
        ConvergenceDetector(window_size=1.9)
    with pytest.raises(ValueError, match=r"^Mode must be 'min' or 'max', got: x$"):
        ConvergenceDetector(window_size=1, mode="x")


@pytest.mark.parametrize(
    "field, question",
    [
        ("plateau_threshold", "has_plateaued"),
        ("plateau_threshold", "get_trend_direction"),
        ("divergence_threshold", "is_diverging"),
    ],
)
def test_threshold_that_is_no_number_raises(field, question):
    d = fed([1.0, 2.0, 3.0], window_size=3, verbose=False)
    setattr(d, field, "x")
    with pytest.raises(TypeError, match="must be real number, not str"):
        getattr(d, question)()


def test_factory():
    assert type(create_stop_criteria()) is EarlyStopping
    c = create_stop_criteria("convergence", window_size=4, verbose=False)
    assert type(c) is ConvergenceDetector and c.window_size == 4
    with pytest.raises(ValueError) as info:
        create_stop_criteria("plateau")
    assert str(info.value) == "Unsupported strategy: plateau. Use 'patience' or 'convergence'"
    with pytest.raises(TypeError):
        create_stop_criteria("patience", window_size=3)
    with pytest.raises(TypeError):
        create_stop_criteria(None)
