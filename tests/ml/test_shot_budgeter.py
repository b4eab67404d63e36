"""Adaptive shot allocator: the phase table, spread adjustments and clamps, history windows, statistics
against NumPy, exact log lines."""

import functools

import numpy as np
import pytest
from korvane.ml.shot_budgeter import AdaptiveShotAllocator

from builders.logs import messages

LOGGER = "korvane.ml.shot_budgeter"
WIDE = [np.array([3.0]), np.array([4.0])]  # norms 3 and 4: spread 0.5
NARROW = [np.array([1.0, 0.0]), np.array([0.0, 1.0])]  # norms 1 and 1: spread 0


lines = functools.partial(messages, logger=LOGGER)


@pytest.mark.parametrize(
    "total, shots",
    [
        (10, [500] * 3 + [1000] * 4 + [2000] * 3),
        (100, None),
        (0, [500] + [2000] * 9),
        (1, [500] + [2000] * 9),
    ],
)
def test_phase_table(total, shots):
    a = AdaptiveShotAllocator()
    if total == 100:
        got = [a.get_shots_for_batch(e, 100) for e in range(100)]
        assert got.index(1000) == 30 and got.index(2000) == 70
    else:
        assert [a.get_shots_for_batch(e, total) for e in range(10)] == shots
    assert (a.get_shots_for_batch(-3, 10), a.get_shots_for_batch(50, 10), a.get_shots_for_batch(2.9, 10)) == (
        500,
        2000,
        500,
    )


@pytest.mark.parametrize(
    "epoch, gradients, shots",
    [
        (5, WIDE, 1500),
        (5, NARROW, 750),
        (0, NARROW, 500),
        (0, WIDE, 750),
        (9, WIDE, 2000),
        (9, NARROW, 1500),
        (5, WIDE[:1], 1000),
        (5, [], 1000),
    ],
)
def test_spread_adjustment_and_clamp(epoch, gradients, shots):
    assert AdaptiveShotAllocator().get_shots_for_batch(epoch, 10, gradients) == shots


def test_thresholds_are_strict_and_products_truncate():
    a = AdaptiveShotAllocator(high_variance_threshold=0.5)
    assert a._adjust_for_variance(1000, WIDE) == 1000
    a = AdaptiveShotAllocator(low_variance_threshold=0.0)
    assert a._adjust_for_variance(1000, NARROW) == 1000
    assert AdaptiveShotAllocator()._adjust_for_variance(333, WIDE) == 499
    assert AdaptiveShotAllocator()._adjust_for_variance(333, [np.array([np.nan])] * 2) == 333
    assert AdaptiveShotAllocator(min_shots=1500, max_shots=1000).get_shots_for_batch(0, 10) == 1000


def test_history_case_needs_three_gradients():
    a = AdaptiveShotAllocator()
    for g in WIDE:
        a.update_gradient_history(g)
    assert a.get_shots_for_batch(5, 10) == 1000
    a.update_gradient_history(np.array([5.0]))
    assert a.get_shots_for_batch(5, 10) == 1500
    assert a.get_shots_for_batch(5, 10, NARROW[:1]) == 1000  # a given list wins, even of one


def test_history_window():
    a = AdaptiveShotAllocator()
    sizes = []
    for i in range(16):
        a.update_gradient_history(np.array([float(i)]))
        sizes.append(len(a.gradient_history))
    assert sizes == [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 5, 6, 7, 8, 9, 10]
    assert [float(g[0]) for g in a.gradient_history] == [float(i) for i in range(6, 16)]
    one = AdaptiveShotAllocator(variance_window=1)
    for i in range(5):
        one.update_gradient_history(np.array([float(i)]))
        assert len(one.gradient_history) <= 2
    assert one.get_shots_for_batch(5, 10) == 1000
    zero = AdaptiveShotAllocator(variance_window=0)
    for g in [np.array([0.0]), np.array([0.0]), np.array([3.0])]:
        zero.update_gradient_history(g)
    assert len(zero.gradient_history) == 3 and zero.get_shots_for_batch(5, 10) == 1500


def test_history_holds_copies():
    a = AdaptiveShotAllocator()
    g = np.array([1.0, 2.0])
    a.update_gradient_history(g)
    g[:] = 100.0
    assert a.get_statistics()["gradient_mean_norm"] == np.linalg.norm([1.0, 2.0])
    with pytest.raises(AttributeError):
        a.update_gradient_history((1.0, 2.0))
    assert len(a.gradient_history) == 1


def test_statistics_against_numpy_and_reset():
    a = AdaptiveShotAllocator()
    assert a.get_statistics() == {"min_shots": 500, "max_shots": 2000, "base_shots": 1000, "total_allocations": 0}
    rng = np.random.default_rng(4)
    grads = [rng.normal(size=3) for _ in range(7)]
    for g in grads:
        a.update_gradient_history(g)
    shots = [a.get_shots_for_batch(e, 10) for e in range(10)]
    s = a.get_statistics()
    norms = [np.linalg.norm(g) for g in grads]
    assert s["average_shots"] == np.mean(shots) and isinstance(s["average_shots"], np.floating)
    assert (s["current_shots"], s["shot_range"], s["total_allocations"]) == (shots[-1], (min(shots), max(shots)), 10)
    assert s["gradient_variance"] == np.std(norms) and s["gradient_mean_norm"] == np.mean(norms)
    history, allocations = a.gradient_history, a.shot_history
    a.reset()
    assert a.gradient_history is history and a.shot_history is allocations and history == allocations == []
    assert a.get_statistics()["total_allocations"] == 0
    single = AdaptiveShotAllocator()
    single.update_gradient_history(np.ones(2))
    assert single.get_statistics()["gradient_variance"] == 0.0


def test_log_lines(log):
    a = AdaptiveShotAllocator()
    a.get_shots_for_batch(5, 0)
    a._adjust_for_variance(1000, WIDE)
    a._adjust_for_variance(1000, NARROW)
    assert lines(log) == [
        "Initialized adaptive shot allocator: shots 500-2000, base=1000",
        "Shot allocation: epoch 5/0 (progress=500.00%) → 2000 shots",
        "High gradient variance (0.5000) → increasing shots by 1.5x",
        "Low gradient variance (0.0000) → decreasing shots by 0.75x",
    ]


@pytest.mark.parametrize(
    "call",
    [
        lambda a: a.get_shots_for_batch("1", 10),
        lambda a: a.get_shots_for_batch(1, 10, (np.ones(1),)),
        lambda a: a._adjust_for_variance(1000, None),
        lambda a: AdaptiveShotAllocator(high_variance_threshold="0.1"),
    ],
)
def test_argument_types(call):
    a = AdaptiveShotAllocator()
    with pytest.raises(TypeError):
        call(a)
    assert a.shot_history == []


def test_float_settings_are_stored_as_floats():
    a = AdaptiveShotAllocator(high_variance_multiplier=2, min_shots=100.7)
    assert (a.high_variance_multiplier, type(a.high_variance_multiplier), a.min_shots) == (2.0, float, 100)
