"""Learning-rate schedulers: golden values, the counter rule, errors, log lines, PyTorch as reference."""

import math

import numpy as np
import pytest
from korvane.ml.schedulers import (
    CosineAnnealingLR,
    CyclicLR,
    ExponentialLR,
    LRScheduler,
    OneCycleLR,
    ReduceLROnPlateau,
    StepLR,
    WarmupScheduler,
    create_scheduler,
)

LOGGER = "korvane.ml.schedulers"


def lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


# ---------------------------------------------------------------- golden values


def test_step_lr_golden():
    s = StepLR(0.1, 30)
    rates = [s.step() for _ in range(60)]
    assert rates[:30] == [0.1] * 30 and rates[30:] == [0.010000000000000002] * 30
    s.reset()
    assert s.step(45) == 0.010000000000000002 and s.step_count == 0
    assert s.step(-1) == 1.0


@pytest.mark.parametrize(
    "make, positions, expected",
    [
        (lambda: ExponentialLR(0.1), [0, 1, 2], [0.1, 0.095, 0.09025]),
        (
            lambda: CosineAnnealingLR(0.1, 100),
            [0, 1, 50, 100, 150, 200],
            [0.1, 0.09997532801828658, 0.05, 0.0, 0.04999999999999999, 0.1],
        ),
        (lambda: CosineAnnealingLR(0.1, 100, 1e-6), [100], [1e-06]),
        (lambda: CyclicLR(0, 1, 4), [0, 2, 4, 6, 8, 12], [0.0, 0.5, 1.0, 0.5, 0.0, 1.0]),
        (lambda: CyclicLR(0, 1, 4, "triangular2"), [12, 20], [0.5, 0.25]),
        (lambda: CyclicLR(0, 1, 4, "exp_range", 0.5), [2, 4, 8], [0.125, 0.0625, 0.0]),
        (
            lambda: OneCycleLR(1.0, 10, 0.5, 4, 100),
            list(range(12)),
            [
                0.25,
                0.4,
                0.55,
                0.7,
                0.8500000000000001,
                1.0,
                0.802,
                0.604,
                0.406,
                0.20799999999999996,
                0.010000000000000009,
                -0.18799999999999994,
            ],
        ),
    ],
)
def test_golden_positions(make, positions, expected):
    s = make()
    assert [s.step(p) for p in positions] == expected
    assert s.step_count == 0


def test_warmup_golden():
    w = WarmupScheduler(0.1, 10)
    assert w.get_lr() == 0.0
    assert [w.step() for _ in range(12)] == [
        0.01,
        0.02,
        0.030000000000000006,
        0.04,
        0.05,
        0.06000000000000001,
        0.07,
        0.08,
        0.09,
        0.1,
        0.1,
        0.1,
    ]
    base = CosineAnnealingLR(0.1, 100)
    w = WarmupScheduler(0.1, 10, base)
    assert (w.step(10), w.step(60), w.step(3)) == (0.1, 0.05, 0.04)
    assert base.step_count == 0 and base.current_lr == 0.05


def test_warmup_calls_base_step_through_the_object():
    seen = []

    class Base:
        def step(self, *args):
            seen.append(args)
            return 0.5

    w = WarmupScheduler(0.1, 0, Base())
    assert w.step(0) == 0.5 and seen == [(0,)]


@pytest.mark.parametrize("total, pct, up", [(100, 0.29, 28), (3, 0.3, 0), (10, 0.5, 5)])
def test_one_cycle_rise_truncates(total, pct, up):
    o = OneCycleLR(1.0, total, pct)
    assert (o.step_size_up, o.step_size_down) == (up, total - up)


def test_plateau_golden(log):
    r = ReduceLROnPlateau(0.01, verbose=True)
    assert r.step(1.0) == 0.01 and r.num_bad_epochs == 0
    rates = [r.step(1.0) for _ in range(10)]
    assert rates == [0.01] * 9 + [0.001]
    assert lines(log)[-1] == ("INFO", "Metric plateau detected. Reducing LR: 0.010000 -> 0.001000")


def test_plateau_at_floor_keeps_counting():
    r = ReduceLROnPlateau(1e-7, patience=2)
    for _ in range(5):
        r.step(1.0)
    assert r.current_lr == 1e-7 and r.num_bad_epochs == 4


# ---------------------------------------------------------------- contract


def test_abstract_base_and_subclass_without_step():
    with pytest.raises(TypeError, match="abstract"):
        LRScheduler(0.1)

    class NoStep(LRScheduler):
        pass

    with pytest.raises(TypeError, match="abstract"):
        NoStep(0.1)

    class Mine(LRScheduler):
        def step(self, epoch=None):
            return LRScheduler.step(self, epoch)

    m = Mine(1)
    assert (m.initial_lr, m.current_lr, m.step_count, m.verbose) == (1.0, 1.0, 0, False)
    assert type(m.initial_lr) is float and m.step() is None


def test_counter_rule_and_reset():
    s = StepLR(1.0, 1, 0.5)
    assert s.step(10) == 0.0009765625 and s.step_count == 0
    assert [s.step() for _ in range(3)] == [1.0, 0.5, 0.25] and s.step_count == 3
    assert s.step(2.7) == 0.25 and s.step(True) == 0.5 and s.step(np.int64(3)) == 0.125
    s.reset()
    assert (s.get_lr(), s.step_count, s.step_size, s.gamma) == (1.0, 0, 1, 0.5)
    r = ReduceLROnPlateau(0.1, patience=1)
    r.step(1.0), r.step(2.0)
    r.reset()
    assert (r.current_lr, r.best_metric, r.num_bad_epochs) == (0.1, 1.0, 0)


def test_settings_are_read_at_each_step():
    s = StepLR(0.1, 30)
    s.step_size = 1
    assert s.step(1) == 0.010000000000000002
    s.gamma = "x"
    with pytest.raises(TypeError):
        s.step(1)


@pytest.mark.parametrize("bad, exc", [("3", TypeError), (float("nan"), ValueError), (float("inf"), OverflowError)])
def test_position_conversion_errors(bad, exc):
    s = ExponentialLR(0.1)
    with pytest.raises(exc):
        s.step(bad)
    assert s.step_count == 0


@pytest.mark.parametrize(
    "make, step, exc",
    [
        (lambda: StepLR(0.1, 0), lambda s: s.step(), ZeroDivisionError),
        (lambda: CosineAnnealingLR(0.1, 0), lambda s: s.step(), ZeroDivisionError),
        (lambda: CyclicLR(0.0, 1.0, 0), lambda s: s.step(), ZeroDivisionError),
        (lambda: OneCycleLR(1.0, 100, 1.0), lambda s: s.step(100), ZeroDivisionError),
        (lambda: OneCycleLR(1.0, 10, 0.5, 25, 0), lambda s: s.step(7), ZeroDivisionError),
        (lambda: ExponentialLR(0.1, 0.0), lambda s: s.step(-1), ZeroDivisionError),
        (lambda: ExponentialLR(0.1, 1.5), lambda s: s.step(10**6), OverflowError),
        (lambda: WarmupScheduler(0.1, 0), lambda s: s.step(-1), ZeroDivisionError),
        (lambda: CyclicLR(0.0, 1.0, 4, "Triangular"), lambda s: s.step(), ValueError),
    ],
)
def test_error_table(make, step, exc):
    s = make()
    before = s.step_count
    with pytest.raises(exc) as info:
        step(s)
    assert s.current_lr == s.initial_lr
    if exc is ValueError:
        assert str(info.value) == "Unsupported mode: Triangular"
        assert s.step_count == before + 1


def test_failing_implicit_step_advances_counter():
    s = StepLR(0.1, 0)
    with pytest.raises(ZeroDivisionError):
        s.step()
    assert s.step_count == 1 and s.current_lr == 0.1


def test_zero_div_factor_gives_inf_start():
    assert OneCycleLR(1.0, 10, div_factor=0).initial_lr == math.inf


def test_plateau_mode_error():
    with pytest.raises(ValueError, match=r"^mode must be 'min' or 'max', got Min$"):
        ReduceLROnPlateau(0.1, mode="Min")
    with pytest.raises(TypeError):
        ReduceLROnPlateau(0.1).step()


# ---------------------------------------------------------------- log lines


@pytest.mark.parametrize(
    "make, line",
    [
        (lambda: StepLR(0.1, 30), "Initialized StepLR: initial_lr=0.1, step_size=30, gamma=0.1"),
        (lambda: ExponentialLR(1), "Initialized ExponentialLR: initial_lr=1.0, gamma=0.95"),
        (
            lambda: CosineAnnealingLR(0.1, 100, 1e-6),
            "Initialized CosineAnnealingLR: initial_lr=0.1, T_max=100, eta_min=1e-06",
        ),
        (
            lambda: CyclicLR(0.001, 0.1, 500),
            "Initialized CyclicLR: base_lr=0.001, max_lr=0.1, step_size=500, mode=triangular",
        ),
        (lambda: OneCycleLR(0.1, 10000), "Initialized OneCycleLR: max_lr=0.1, total_steps=10000, pct_start=0.3"),
        (
            lambda: ReduceLROnPlateau(0.01),
            "Initialized ReduceLROnPlateau: initial_lr=0.01, mode=min, factor=0.1, patience=10",
        ),
        (lambda: WarmupScheduler(0.1, 10), "Initialized WarmupScheduler: target_lr=0.1, warmup_steps=10"),
    ],
)
def test_initialized_lines(log, make, line):
    make()
    assert lines(log) == [("INFO", line)]


@pytest.mark.parametrize(
    "make, pos, level, line",
    [
        (lambda: StepLR(0.1, 30, verbose=True), 30, "INFO", "Epoch 30: LR 0.100000 -> 0.010000"),
        (lambda: ExponentialLR(0.1, verbose=True), 1, "INFO", "Epoch 1: LR 0.100000 -> 0.095000"),
        (lambda: CosineAnnealingLR(0.1, 2, verbose=True), 1, "INFO", "Epoch 1: LR 0.100000 -> 0.050000"),
        (lambda: WarmupScheduler(0.1, 10, verbose=True), 4, "DEBUG", "Step 4: LR 0.000000 -> 0.050000"),
        (lambda: CyclicLR(0, 1, 4, verbose=True), 2, "DEBUG", "Iteration 2: LR 0.000000 -> 0.500000"),
        (lambda: OneCycleLR(1.0, 10, 0.5, 4, 100, verbose=True), 5, "DEBUG", "Iteration 5: LR 0.250000 -> 1.000000"),
    ],
)
def test_change_lines(log, make, pos, level, line):
    s = make()
    log.clear()
    s.step(pos)
    assert lines(log) == [(level, line)]
    log.clear()
    s.verbose = False
    s.step(0)
    assert lines(log) == []


def test_change_boundary_1e_8(log):
    c = CosineAnnealingLR(1e-8, 1, verbose=True)
    log.clear()
    assert c.step(0) == 1e-8 and c.step(1) == 0.0
    assert lines(log) == []


# ---------------------------------------------------------------- factory


@pytest.mark.parametrize(
    "key, kwargs, cls, attrs",
    [
        ("step", {"step_size": 30}, StepLR, {"initial_lr": 0.1, "step_size": 30}),
        ("exponential", {}, ExponentialLR, {"initial_lr": 0.1, "gamma": 0.95}),
        ("cosine", {"T_max": 100}, CosineAnnealingLR, {"initial_lr": 0.1, "T_max": 100}),
        ("cyclic", {"base_lr": 0.5, "max_lr": 1.0, "step_size": 100}, CyclicLR, {"base_lr": 0.1, "initial_lr": 0.1}),
        ("onecycle", {"max_lr": 9.0, "total_steps": 10}, OneCycleLR, {"max_lr": 0.1}),
        ("plateau", {"patience": 3}, ReduceLROnPlateau, {"initial_lr": 0.1, "patience": 3}),
        ("warmup", {"target_lr": 5.0, "warmup_steps": 5}, WarmupScheduler, {"target_lr": 0.1, "initial_lr": 0.0}),
    ],
)
def test_factory_keys(key, kwargs, cls, attrs):
    given = dict(kwargs)
    s = create_scheduler(key, 0.1, **given)
    assert type(s) is cls and given == kwargs
    assert {k: getattr(s, k) for k in attrs} == attrs


def test_factory_errors():
    msg = (
        "Unsupported scheduler type: Step. Supported: "
        "['step', 'exponential', 'cosine', 'cyclic', 'onecycle', 'plateau', 'warmup']"
    )
    with pytest.raises(ValueError) as info:
        create_scheduler("Step", 0.1)
    assert str(info.value) == msg
    with pytest.raises(TypeError):
        create_scheduler(None, 0.1)
    with pytest.raises(TypeError):
        create_scheduler("step", "0.1", step_size=3)
    with pytest.raises(TypeError):
        create_scheduler("step", 0.1)
    assert create_scheduler("exponential", 1).initial_lr == 1.0


# ---------------------------------------------------------------- PyTorch as the outside reference

torch = pytest.importorskip("torch")
tls = torch.optim.lr_scheduler


def optimizer(lr):
    return torch.optim.SGD([torch.zeros(1, requires_grad=True)], lr=lr)


@pytest.mark.parametrize(
    "ours, theirs, period",
    [
        (lambda: StepLR(0.1, 7, 0.5), lambda o: tls.StepLR(o, 7, 0.5), 7),
        (lambda: ExponentialLR(0.1, 0.9), lambda o: tls.ExponentialLR(o, 0.9), 10),
        (lambda: CosineAnnealingLR(0.1, 10, 0.001), lambda o: tls.CosineAnnealingLR(o, 10, 0.001), 20),
    ],
)
def test_closed_forms_match_torch(ours, theirs, period):
    s, t = ours(), theirs(optimizer(0.1))
    for epoch in range(-3, 3 * period + 4):
        t.last_epoch = epoch
        assert s.step(epoch) == t._get_closed_form_lr()[0], epoch


@pytest.mark.parametrize("mode, gamma", [("triangular", 1.0), ("triangular2", 1.0), ("exp_range", 0.99)])
def test_cyclic_matches_torch(mode, gamma):
    t = tls.CyclicLR(optimizer(0.01), 0.01, 0.1, step_size_up=5, mode=mode, gamma=gamma, cycle_momentum=False)
    s = CyclicLR(0.01, 0.1, 5, mode, gamma)
    for _ in range(40):
        assert s.step() == pytest.approx(t.get_last_lr()[0], rel=1e-12, abs=1e-15)
        t.optimizer.step()
        t.step()


def test_warmup_matches_torch_linear():
    w = 8
    t = tls.LinearLR(optimizer(0.1), start_factor=1 / w, total_iters=w - 1)
    s = WarmupScheduler(0.1, w)
    for _ in range(w + 3):
        assert s.step() == pytest.approx(t.get_last_lr()[0], rel=1e-12)
        t.optimizer.step()
        t.step()


def plateau_metrics(kind, mode):
    rng = np.random.default_rng(7)
    if kind == "grid":
        return [float(x) for x in np.round(rng.normal(size=80), 1)]
    # a slow drift towards better values whose steps fall on both sides of the 0.05 threshold
    drift = np.cumsum(rng.uniform(-0.09, 0.03, size=80))
    return [float(x) for x in (drift if mode == "min" else -drift)]


def torch_plateau_rates(metrics, mode, threshold):
    t = tls.ReduceLROnPlateau(
        optimizer(1.0),
        mode=mode,
        factor=0.5,
        patience=2,
        threshold=threshold,
        threshold_mode="abs",
        cooldown=0,
        min_lr=0.01,
        eps=0,
    )
    rates = []
    for m in metrics:
        t.step(m)
        rates.append(t.optimizer.param_groups[0]["lr"])
    return rates


@pytest.mark.parametrize("kind", ["grid", "drift"])
@pytest.mark.parametrize("mode", ["min", "max"])
def test_plateau_matches_torch(mode, kind):
    metrics = plateau_metrics(kind, mode)
    expected = torch_plateau_rates(metrics, mode, 0.05)
    if kind == "drift":  # the threshold decides here
        assert torch_plateau_rates(metrics, mode, 0.0) != expected
    s = ReduceLROnPlateau(1.0, mode, 0.5, 3, 0.05, 0.01)
    assert [s.step(m) for m in metrics] == expected
