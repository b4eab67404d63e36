"""Gradient method selection: the adaptive optimizer's rules in order, its histories and statistics, and the
scheduler's points, on fake estimators and on the exact backend (parameter shift against -sin)."""

import asyncio
import logging
import types

import numpy as np
import pytest
from korvane.backends.backend_protocol import CircuitBuilder
from korvane.ml.gradient_method_selector import AdaptiveGradientOptimizer, GradientMethodScheduler

from korvane.ml import parameter_shift_engine, spsa_estimation

LOGGER = "korvane.ml.gradient_method_selector"


def run(coro):
    return asyncio.run(coro)


class FakeEstimator:
    """Answers every estimate with the next planned (gradient, loss); records the keyword options it got."""

    def __init__(self, plan=None, fail=False, counter=None):
        self.plan, self.fail, self.calls, self.resets = plan, fail, [], 0
        self.counter = counter if counter is not None else []

    async def _answer(self, kwargs):
        self.calls.append(kwargs)
        if self.fail:
            raise RuntimeError("estimator failed")
        self.counter.append(1)
        step = len(self.counter)
        gradient, loss = self.plan(step) if self.plan else (np.array([1.0]), 1.0 / step)
        return types.SimpleNamespace(gradients=np.asarray(gradient, dtype=float), function_value=loss)

    def estimate_gradient(self, builder, loss, parameters, **kwargs):
        return self._answer(kwargs)

    def compute_gradients(self, builder, loss, parameters, frozen_indices=None):
        return self._answer({"frozen_indices": frozen_indices})

    def reset(self):
        self.resets += 1


def with_fakes(owner, plan=None):
    counter = []  # one step count across both fakes
    owner.methods = {
        "spsa": FakeEstimator(plan, counter=counter),
        "parameter_shift": FakeEstimator(plan, counter=counter),
    }
    return owner


def steps(owner, n, **kwargs):
    async def go():
        return [await owner.compute_gradients(None, None, [0.0], **kwargs) for _ in range(n)]

    return run(go())


def ry_builder(p):
    b = CircuitBuilder(len(p))
    for q, angle in enumerate(p):
        b.ry(q, angle)
    return b.measure_all().build()


def zsum(result):
    return sum(p * sum(1 if c == "0" else -1 for c in key) for key, p in result.probabilities.items())


def test_new_optimizer_and_estimators(exact):
    opt = AdaptiveGradientOptimizer(exact)
    assert list(opt.methods) == ["spsa", "parameter_shift"]
    assert type(opt.methods["spsa"]) is spsa_estimation.SPSAEstimation
    assert type(opt.methods["parameter_shift"]) is parameter_shift_engine.QuantumParameterShiftEngine
    assert opt.get_statistics() == {
        "iteration": 0,
        "current_method": "spsa",
        "method_counts": {},
        "convergence_rate": 0.0,
        "gradient_variance": 0,
        "adaptation_enabled": True,
    }
    theta = np.array([0.4, 1.1])
    opt.force_method("parameter_shift")
    r = run(opt.compute_gradients(ry_builder, zsum, theta, frozen_indices={1}))
    assert type(r) is parameter_shift_engine.GradientResult
    np.testing.assert_allclose(r.gradients, [-np.sin(0.4), 0.0], atol=1e-12)
    opt.enable_auto_adaptation()
    r = run(opt.compute_gradients(ry_builder, zsum, theta, frozen_indices=[1], shots=64))
    assert type(r) is spsa_estimation.GradientResult and r.gradients[1] == 0


def test_warm_up_check_and_log_counts(caplog):
    opt = with_fakes(AdaptiveGradientOptimizer(None))  # falling loss, quiet norms
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        steps(opt, 12)
    assert opt.method_history == ["spsa"] * 10 + ["parameter_shift", "spsa"]
    assert "Iteration 10: Using parameter shift for accuracy check" in caplog.messages
    assert any(m.startswith("Iteration 11: Used parameter_shift, loss=") for m in caplog.messages)
    assert opt.methods["parameter_shift"].calls == [{"frozen_indices": None}]
    assert opt.methods["spsa"].calls[0] == {"shots": 1000, "frozen_indices": None}


@pytest.mark.parametrize(
    "losses, slow",
    [
        ([1.0, 0.9, 0.8, 0.7, 0.6], False),
        ([10, 10, 10, 10, 10, 9.95], True),
        ([1.0, 1.0, 1.1, 1.2, 1.3, 1.4], True),
        ([10, 10, 9, 8, 7, 6], False),
    ],
)
def test_slow_convergence(losses, slow):
    opt = AdaptiveGradientOptimizer(None)
    opt.convergence_history.extend(losses)
    assert opt._is_converging_slowly() is slow


@pytest.mark.parametrize("noise, noisy", [([5.0, 5.0], False), ([0.0, 3.0, 3.0, 3.0], True), ([2.0, 2.0, 2.0], False)])
def test_noise_test(noise, noisy):
    opt = AdaptiveGradientOptimizer(None)
    opt.gradient_variance_history.extend(noise)
    assert opt._gradients_too_noisy() is noisy


def test_noise_values_and_steady_norm():
    norms = [1.0, 3.0, 2.5]
    opt = with_fakes(AdaptiveGradientOptimizer(None), lambda i: ([norms[i - 1]], 10.0 - i))
    steps(opt, 3)
    assert opt.gradient_variance_history == [1.0, 2.0, 0.5]
    opt = with_fakes(AdaptiveGradientOptimizer(None), lambda i: ([3.0, 4.0], 100.0 * 0.5**i))
    steps(opt, 16)
    assert opt.gradient_variance_history[:4] == [5.0, 0.0, 5.0, 0.0]
    # the check at 10, then the mean of g, 0, g (10/3 > 2) fires every other step
    assert opt.method_history[10:] == [
        "parameter_shift",
        "parameter_shift",
        "spsa",
        "parameter_shift",
        "spsa",
        "parameter_shift",
    ]


def test_histories_capped_and_reset():
    opt = with_fakes(AdaptiveGradientOptimizer(None))
    steps(opt, 60)
    assert (len(opt.convergence_history), len(opt.gradient_variance_history), len(opt.method_history)) == (50, 50, 60)
    opt.force_method("parameter_shift")
    opt.reset()
    assert (opt.iteration, opt.method_history, opt.convergence_history) == (0, [], [])
    assert opt.methods["spsa"].resets == 1 and opt.current_method == "parameter_shift"
    assert opt.get_statistics()["adaptation_enabled"] is False
    opt.enable_auto_adaptation()
    steps(opt, 1)
    assert opt.method_history == ["spsa"]


@pytest.mark.parametrize("losses, rate", [([4, 3, 2, 1], 1.0), ([2.5] * 7, 0.0), (list(range(15, 0, -1)), 1.0)])
def test_convergence_rate(losses, rate):
    opt = AdaptiveGradientOptimizer(None)
    opt.convergence_history.extend(float(v) for v in losses)
    assert opt._estimate_convergence_rate() == rate
    y = np.array(losses[-10:], dtype=float)
    assert abs(rate + np.polyfit(range(len(y)), y, 1)[0]) < 1e-12


def test_initial_method_and_errors():
    opt = with_fakes(AdaptiveGradientOptimizer(None, initial_method="parameter_shift", enable_adaptation=False))
    steps(opt, 2, shots=5)
    assert opt.methods["parameter_shift"].calls == [{"frozen_indices": None}] * 2
    opt = with_fakes(AdaptiveGradientOptimizer(None, initial_method="parameter_shift"))
    steps(opt, 1)
    assert opt.current_method == "spsa"
    opt = with_fakes(AdaptiveGradientOptimizer(None, initial_method="newton", enable_adaptation=False))
    with pytest.raises(KeyError, match="newton"):
        steps(opt, 1)
    assert (opt.iteration, opt.method_history) == (0, [])
    with pytest.raises(ValueError, match="Unknown method: newton"):
        opt.force_method("newton")
    assert opt.enable_adaptation is False
    with pytest.raises(TypeError, match="frozen_indices"):
        opt.compute_gradients(None, None, [0.0], frozen_indices={0: 1})
    with pytest.raises(TypeError):
        AdaptiveGradientOptimizer(None, initial_method=3)
    opt = AdaptiveGradientOptimizer(None)
    opt.methods["spsa"] = FakeEstimator(fail=True)
    with pytest.raises(RuntimeError):
        steps(opt, 1)
    assert (opt.iteration, opt.convergence_history, opt.gradient_variance_history) == (0, [], [])


# ------------------------------------------------------------------ scheduler


def scheduled(schedule, n):
    sch = with_fakes(GradientMethodScheduler(None, schedule))
    used = []
    for _ in range(n):
        before = {k: len(v.calls) for k, v in sch.methods.items()}
        steps(sch, 1)
        used.append(next(k for k, v in sch.methods.items() if len(v.calls) > before[k]))
    return sch, used


def test_default_schedule():
    sch, used = scheduled(None, 102)
    assert sch.schedule == [(0, "spsa"), (50, "parameter_shift"), (100, "spsa")]
    assert used[49] == "spsa" and used[50:100] == ["parameter_shift"] * 50 and used[100:] == ["spsa"] * 2


@pytest.mark.parametrize(
    "schedule, stored, expect",
    [
        (
            [(5, "parameter_shift"), (10, "spsa")],
            [(5, "parameter_shift"), (10, "spsa")],
            ["parameter_shift"] * 10 + ["spsa"],
        ),
        ([(50, "spsa"), (50, "parameter_shift")], [(50, "parameter_shift"), (50, "spsa")], ["parameter_shift"] * 11),
        (
            [[10.7, "spsa"], (0, "parameter_shift")],
            [(0, "parameter_shift"), (10, "spsa")],
            ["parameter_shift"] * 10 + ["spsa"],
        ),
    ],
)
def test_schedules(schedule, stored, expect):
    given = list(schedule)
    sch, used = scheduled(schedule, len(expect))
    assert sch.schedule == stored and schedule == given
    assert used == expect


def test_added_point_and_errors(caplog):
    sch = with_fakes(GradientMethodScheduler(None))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        sch.add_schedule_point(20, "parameter_shift")
    assert caplog.messages == ["Added schedule point: iteration 20 -> parameter_shift"]
    sch.iteration = 20
    steps(sch, 1)
    assert len(sch.methods["parameter_shift"].calls) == 1
    with pytest.raises(TypeError):
        sch.add_schedule_point(3, 4)
    with pytest.raises(TypeError):
        sch.add_schedule_point("3", "spsa")
    with pytest.raises(TypeError):
        GradientMethodScheduler(None, ((0, "spsa"),))
    bad = with_fakes(GradientMethodScheduler(None, [(0, "newton")]))
    with pytest.raises(KeyError, match="newton"):
        steps(bad, 1)
    with pytest.raises(IndexError):
        steps(with_fakes(GradientMethodScheduler(None, [])), 1)
    assert bad.iteration == 0


def test_options_reach_both_estimators(exact):
    sch = GradientMethodScheduler(exact, [(0, "spsa"), (1, "parameter_shift")])
    theta = np.array([0.4, 1.1])
    r = run(sch.compute_gradients(ry_builder, zsum, theta, shots=500, frozen_indices=[1]))
    assert r.gradients[1] == 0 and exact.circuits
    with pytest.raises(TypeError):
        run(sch.compute_gradients(ry_builder, zsum, theta, shots=500))
    assert sch.iteration == 1
    r = run(sch.compute_gradients(ry_builder, zsum, theta, frozen_indices=[1]))
    np.testing.assert_allclose(r.gradients, [-np.sin(0.4), 0.0], atol=1e-12)
    assert sch.iteration == 2
