"""SPSA estimator and its adaptive-gains wrapper: closed-form gains, NumPy's own draws, convergence on the exact
backend, the parameter-shift gradient as the mean of many draws, concurrency of the two executions."""

import asyncio
import dataclasses
import gc
import logging
import math

import numpy as np
import pytest
from korvane.backends.backend_protocol import CircuitBuilder
from korvane.ml.parameter_shift_engine import QuantumParameterShiftEngine
from korvane.ml.spsa_estimation import GradientResult, SPSAEstimation, SPSAOptimizerWithAdaptiveGains

LOGGER = "korvane.ml.spsa_estimation"


def run(coro):
    return asyncio.run(coro)


class VectorBackend:
    """Answers each execution with the circuit itself (the builder hands over the parameter vector)."""

    def __init__(self, delay=0.0, fail_on=None):
        self.calls, self.delay, self.fail_on = [], delay, fail_on
        self.in_flight = self.peak = 0

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        self.calls.append((np.array(circuit), shots))
        n = len(self.calls)
        if self.delay:
            self.in_flight += 1
            self.peak = max(self.peak, self.in_flight)
            await asyncio.sleep(self.delay)
            self.in_flight -= 1
        if n == self.fail_on:
            raise RuntimeError(f"execution {n} failed")
        return np.array(circuit)


def vector(p):
    return np.array(p, dtype=float)


def ry_builder(p):
    b = CircuitBuilder(len(p))
    for q, angle in enumerate(p):
        b.ry(q, angle)
    return b.measure_all().build()


def z_values(result):
    n = len(next(iter(result.probabilities)))
    return np.array([sum(p * (1 if k[q] == "0" else -1) for k, p in result.probabilities.items()) for q in range(n)])


def test_record_and_gains():
    assert [(f.name, f.default) for f in dataclasses.fields(GradientResult)][4:] == [
        ("method", "spsa"),
        ("metadata", None),
    ]
    est = SPSAEstimation(None)
    assert est.get_gain_parameters(0) == (0.1, 0.01)
    assert est.get_gain_parameters(9) == (0.1 / 10**0.101, 0.01 / 10**0.602)
    assert est.get_gain_parameters(9) == (0.07925013304804718, 0.0025003453616964317)
    floored = SPSAEstimation(None, c_initial=1e-5)
    assert [floored.get_gain_parameters(i)[0] for i in (0, 5, 50)] == [1e-4] * 3
    assert floored.get_gain_parameters(50)[1] < floored.get_gain_parameters(5)[1]
    with pytest.raises(ZeroDivisionError):
        est.get_gain_parameters(-1)
    with pytest.raises(ValueError):
        est.get_gain_parameters(-2)
    assert est.get_statistics() == {
        "iteration": 0,
        "total_circuits_executed": 0,
        "total_time_ms": 0.0,
        "avg_time_per_gradient_ms": 0,
        "current_c_k": 0.1,
        "current_a_k": 0.01,
    }


def test_seeded_estimate_matches_numpy_draw(caplog):
    backend = VectorBackend()
    est = SPSAEstimation(backend)
    theta = np.array([0.3, -0.2, 1.0, 0.5])
    weights = np.array([1.0, 2.0, -1.0, 0.5])
    np.random.seed(7)
    expected_delta = np.random.choice([-1, 1], size=4)
    np.random.seed(7)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        r = run(est.estimate_gradient(vector, lambda v: float(weights @ v), theta, shots=321))
    assert "SPSA iteration 0: Executing 2 circuits with c_k=0.100000" in caplog.messages
    assert [c[1] for c in backend.calls] == [321, 321]
    np.testing.assert_array_equal(backend.calls[0][0], theta + 0.1 * expected_delta)
    np.testing.assert_array_equal(backend.calls[1][0], theta - 0.1 * expected_delta)
    lp, lm = float(weights @ (theta + 0.1 * expected_delta)), float(weights @ (theta - 0.1 * expected_delta))
    np.testing.assert_array_equal(r.gradients, (lp - lm) / 0.2 * expected_delta)
    assert r.function_value == (lp + lm) / 2 and r.n_circuit_executions == 2 and r.method == "spsa"
    assert list(r.metadata) == [
        "iteration",
        "c_k",
        "a_k",
        "loss_plus",
        "loss_minus",
        "perturbation_norm",
        "total_circuits",
    ]
    assert (r.metadata["iteration"], r.metadata["total_circuits"], r.metadata["perturbation_norm"]) == (1, 2, 2.0)
    stats = est.get_statistics()
    assert (stats["iteration"], stats["total_circuits_executed"]) == (1, 2)
    assert stats["current_c_k"] == est.get_gain_parameters(1)[0]


@pytest.mark.parametrize("frozen", [{1, 3}, frozenset({1, 3}), [1, 3], (3, 1)])
def test_frozen_positions_zero_only_their_delta(frozen):
    theta = np.zeros(5)
    np.random.seed(3)
    free = run(SPSAEstimation(VectorBackend()).estimate_gradient(vector, lambda v: float(v.sum()), theta))
    np.random.seed(3)
    backend = VectorBackend()
    r = run(SPSAEstimation(backend).estimate_gradient(vector, lambda v: float(v.sum()), theta, frozen_indices=frozen))
    assert r.gradients[1] == 0 and r.gradients[3] == 0
    assert np.all(backend.calls[0][0][[1, 3]] == 0)
    kept = [0, 2, 4]
    np.testing.assert_array_equal(
        np.sign(r.gradients[kept]) * np.sign(r.metadata["loss_plus"] - r.metadata["loss_minus"]),
        np.sign(free.gradients[kept]) * np.sign(free.metadata["loss_plus"] - free.metadata["loss_minus"]),
    )
    assert r.metadata["perturbation_norm"] == math.sqrt(3)


def test_empty_and_all_frozen():
    theta = np.array([0.1, 0.2])
    np.random.seed(1)
    a = run(SPSAEstimation(VectorBackend()).estimate_gradient(vector, lambda v: float(v @ v), theta))
    np.random.seed(1)
    b = run(
        SPSAEstimation(VectorBackend()).estimate_gradient(vector, lambda v: float(v @ v), theta, frozen_indices=set())
    )
    np.testing.assert_array_equal(a.gradients, b.gradients)
    backend = VectorBackend()
    r = run(SPSAEstimation(backend).estimate_gradient(vector, lambda v: float(v @ v), theta, frozen_indices=[0, 1]))
    assert len(backend.calls) == 2 and all(np.array_equal(c[0], theta) for c in backend.calls)
    np.testing.assert_array_equal(r.gradients, [0.0, 0.0])
    assert r.metadata["perturbation_norm"] == 0.0


@pytest.mark.parametrize(
    "frozen, error",
    [
        ([5], IndexError),
        ([-1], IndexError),
        ([2**70], IndexError),
        ([-(2**70)], IndexError),
        ({"a": 1}, TypeError),
        ([0.5], TypeError),
    ],
)
def test_bad_frozen_indices(frozen, error):
    backend = VectorBackend()
    est = SPSAEstimation(backend)
    with pytest.raises(error):
        run(est.estimate_gradient(vector, lambda v: 0.0, np.zeros(3), frozen_indices=frozen))
    assert backend.calls == [] and est.iteration == 0


def test_dict_frozen_refused_at_call():
    with pytest.raises(TypeError, match="frozen_indices"):
        SPSAEstimation(None).estimate_gradient(vector, lambda v: 0.0, [0.0], frozen_indices={0: 1})


def test_zero_perturbation_refused_before_draw():
    backend = VectorBackend()
    est = SPSAEstimation(backend, c_initial=0.0, min_perturbation=0.0)
    np.random.seed(11)
    state = np.random.get_state()
    with pytest.raises(ValueError, match="perturbation size c_k must be non-zero and finite"):
        run(est.estimate_gradient(vector, lambda v: 0.0, np.zeros(3)))
    after = np.random.get_state()
    assert state[0] == after[0] and np.array_equal(state[1], after[1]) and state[2:] == after[2:]
    assert backend.calls == [] and est.iteration == 0 and est.total_circuits_executed == 0
    est.c_initial = float("nan")
    with pytest.raises(ValueError):
        run(est.estimate_gradient(vector, lambda v: 0.0, np.zeros(3)))


def test_failed_second_execution_changes_no_counter(recwarn):
    est = SPSAEstimation(VectorBackend(fail_on=2))
    with pytest.raises(RuntimeError, match="execution 2 failed"):
        run(est.estimate_gradient(vector, lambda v: 0.0, np.zeros(2)))
    assert (est.iteration, est.total_circuits_executed, est.total_time_ms) == (0, 0, 0.0)


def test_late_second_exception_is_retrieved():
    class Late(VectorBackend):
        async def execute_circuit(self, circuit, shots=1000, **kwargs):
            self.calls.append(circuit)
            await asyncio.sleep(0.0 if len(self.calls) == 1 else 0.02)
            raise RuntimeError(f"boom {len(self.calls)}")

    messages = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: messages.append(ctx["message"]))
        with pytest.raises(RuntimeError, match="boom"):
            await SPSAEstimation(Late()).estimate_gradient(vector, lambda v: 0.0, np.zeros(2))
        await asyncio.sleep(0.05)
        gc.collect()

    run(main())
    assert messages == []


def test_two_executions_overlap():
    backend = VectorBackend(delay=0.01)
    run(SPSAEstimation(backend).estimate_gradient(vector, lambda v: 0.0, np.zeros(2)))
    assert len(backend.calls) == 2 and backend.peak == 2


def test_momentum_and_reset():
    est = SPSAEstimation(VectorBackend())
    loss = lambda v: float(np.array([1.0, -2.0, 3.0]) @ v)
    theta = np.zeros(3)
    np.random.seed(5)
    g1 = run(est.estimate_gradient_with_momentum(vector, loss, theta)).gradients
    state = np.random.get_state()
    g2_raw = run(SPSAEstimation(VectorBackend()).estimate_gradient(vector, loss, theta)).gradients
    np.random.set_state(state)
    g2 = run(est.estimate_gradient_with_momentum(vector, loss, theta)).gradients
    np.testing.assert_allclose(g2, 0.9 * g1 + 0.1 * g2_raw, rtol=0, atol=0)
    with pytest.raises(ValueError, match=r"momentum buffer has shape \(3,\), gradient has shape \(5,\)"):
        run(est.estimate_gradient_with_momentum(vector, lambda v: 0.0, np.zeros(5)))
    np.testing.assert_array_equal(est._momentum_buffer, g2)
    assert est.iteration == 3
    est.reset()
    assert not hasattr(est, "_momentum_buffer") and est.get_statistics()["iteration"] == 0
    np.random.seed(9)
    raw = run(SPSAEstimation(VectorBackend()).estimate_gradient(vector, loss, theta)).gradients
    np.random.seed(9)
    np.testing.assert_array_equal(run(est.estimate_gradient_with_momentum(vector, loss, theta)).gradients, raw)


def test_mean_estimate_approaches_parameter_shift(exact):
    theta = np.array([0.4, 1.1])
    loss = lambda r: float(z_values(r).sum())
    reference = run(QuantumParameterShiftEngine(exact).compute_gradients(ry_builder, loss, theta)).gradients
    np.testing.assert_allclose(reference, -np.sin(theta), atol=1e-12)
    est = SPSAEstimation(exact, c_initial=0.05, min_perturbation=0.05)
    np.random.seed(0)

    async def many():
        return [(await est.estimate_gradient(ry_builder, loss, theta)).gradients for _ in range(300)]

    samples = np.array(run(many()))
    sigma = samples.std(axis=0) / math.sqrt(len(samples))
    assert np.all(np.abs(samples.mean(axis=0) - reference) < 4 * sigma + 1e-3)


@pytest.mark.parametrize("kind", ["quadratic", "trigonometric"])
def test_converges_on_exact_backend(exact, kind):
    targets = np.array([0.5, -0.3])
    if kind == "quadratic":
        loss = lambda r: float(((z_values(r) - targets) ** 2).sum())
    else:
        loss = lambda r: float(z_values(r).sum())  # minimum -2 at theta = pi
    est = SPSAEstimation(exact, a_initial=0.5, c_initial=0.2)
    theta = np.array([0.2, 0.3])
    np.random.seed(2)

    async def train(theta):
        for _ in range(120):
            r = await est.estimate_gradient(ry_builder, loss, theta)
            theta = theta - r.metadata["a_k"] * r.gradients
        return theta

    theta = run(train(theta))
    final = loss(asyncio.run(exact.execute_circuit(ry_builder(theta))))
    assert final < (1e-3 if kind == "quadratic" else -1.99)


def test_converges_on_qsim():
    from korvane.backends.qsim_simulator import QsimBackend

    backend = QsimBackend()
    loss = lambda r: sum(c * (1 if k[0] == "0" else -1) for k, c in r.counts.items()) / sum(r.counts.values())
    est = SPSAEstimation(backend, a_initial=0.5, c_initial=0.2)
    np.random.seed(4)

    async def train(theta):
        for _ in range(60):
            r = await est.estimate_gradient(ry_builder, loss, theta, shots=2000)
            theta = theta - r.metadata["a_k"] * r.gradients
        return theta

    theta = run(train(np.array([0.3])))
    assert abs(theta[0] - math.pi) < 0.3


# ------------------------------------------------------------------ adaptive gains


def filled(gradients, losses, adapt_every=10):
    opt = SPSAOptimizerWithAdaptiveGains(None, adapt_every=adapt_every)
    opt.gradient_history.extend(np.array(g, dtype=float) for g in gradients)
    opt.loss_history.extend(losses)
    return opt


@pytest.mark.parametrize(
    "norms, losses, c_factor, a_factor",
    [
        ([1.0] * 10, [0.0] * 10, 0.9, 1.1),  # zero losses: unchanged window, no exception
        ([1.0] * 10, [0.0] * 9 + [0.5], 0.9, 1.0),  # oldest 0, newest 0.5: IEEE -inf, unchanged
        ([1.0] * 10, [100.0] * 9 + [99.0], 0.9, 1.0),  # improvement exactly 0.01
        ([1.0] * 10, [5.0] * 10, 0.9, 1.1),  # unchanged loss
        ([0.0, 2.0] * 5, [10.0] + [1.0] * 9, 1.0, 1.0),  # variance exactly 1.0
        ([0.0, 4.0] * 5, [10.0] + [1.0] * 9, 1.1, 1.0),  # variance 4
    ],
)
def test_adaptation_window(norms, losses, c_factor, a_factor):
    opt = filled([[n] for n in norms], losses)
    opt._adapt_gains()
    assert opt.spsa.c_initial == 0.1 * c_factor if c_factor != 1.0 else opt.spsa.c_initial == 0.1
    assert opt.spsa.a_initial == (0.01 * a_factor if a_factor != 1.0 else 0.01)


def test_adaptation_window_is_last_ten():
    opt = filled([[5.0]] + [[1.0]] * 10, [50.0] + [1.0] * 10)
    opt._adapt_gains()
    assert (opt.spsa.c_initial, opt.spsa.a_initial) == (0.1 * 0.9, 0.01 * 1.1)
    opt = filled([[1.0]], [1.0])
    opt._adapt_gains()
    assert (opt.spsa.c_initial, opt.spsa.a_initial) == (0.1, 0.01)


@pytest.mark.parametrize("adapt_every, first_change", [(10, 11), (1, 3)])
def test_adaptation_period(adapt_every, first_change):
    opt = SPSAOptimizerWithAdaptiveGains(VectorBackend(), adapt_every=adapt_every)
    seen = []
    for call in range(1, 13):
        run(opt.estimate_gradient(vector, lambda v: 1.0, np.zeros(2), shots=10))
        seen.append(opt.spsa.a_initial)
    first = next(i for i, a in enumerate(seen, 1) if a != 0.01)
    assert first == first_change
    stats = opt.get_statistics()
    assert list(stats)[-2:] == ["gradient_history_length", "loss_history_length"] and len(stats) == 8
    c, a = opt.spsa.c_initial, opt.spsa.a_initial
    opt.reset()
    assert (opt.get_statistics()["iteration"], opt.get_statistics()["loss_history_length"]) == (0, 0)
    assert (opt.spsa.c_initial, opt.spsa.a_initial) == (c, a)


def test_adapt_every_zero_and_options():
    opt = SPSAOptimizerWithAdaptiveGains(VectorBackend(), adapt_every=0)
    run(opt.estimate_gradient(vector, lambda v: 1.0, np.zeros(2)))
    with pytest.raises(ZeroDivisionError, match="integer modulo by zero"):
        run(opt.estimate_gradient(vector, lambda v: 1.0, np.zeros(2)))
    with pytest.raises(TypeError):
        run(SPSAOptimizerWithAdaptiveGains(VectorBackend()).estimate_gradient(vector, lambda v: 1.0, [0.0], bogus=1))
    backend = VectorBackend()
    r = run(
        SPSAOptimizerWithAdaptiveGains(backend).estimate_gradient(
            vector, lambda v: float(v.sum()), np.zeros(2), shots=7, frozen_indices=[0]
        )
    )
    assert [c[1] for c in backend.calls] == [7, 7] and r.gradients[0] == 0
