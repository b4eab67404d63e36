"""Update rules bit for bit against a NumPy transcription, the convergence checker's rows, the loop."""

import math

import numpy as np
import pytest
from korvane.workflows.hybrid_loop import ConvergenceChecker, OptimizationLoop, ParameterUpdate, run_hybrid_loop

from korvane.workflows import hybrid_loop


def numpy_steps(method, lr, params, gradients):
    """The update rules written out with NumPy's operators; the parameters after each step."""
    velocity = m = v = None
    t = 0
    out = []
    for g in gradients:
        if method == "gradient_descent":
            params = params - lr * g
        elif method == "momentum":
            if velocity is None:
                velocity = np.zeros_like(params)
            velocity = 0.9 * velocity + (1 - 0.9) * g
            params = params - lr * velocity
        else:
            if m is None:
                m, v = np.zeros_like(params), np.zeros_like(params)
            t += 1
            m = 0.9 * m + (1 - 0.9) * g
            v = 0.999 * v + (1 - 0.999) * g**2
            m_hat = m / (1 - 0.9**t)
            v_hat = v / (1 - 0.999**t)
            params = params - (lr * m_hat) / (np.sqrt(v_hat) + 1e-8)
        out.append(params)
    return out


def gradient_sequence(n, steps, seed=1, dtype=np.float64):
    rng = np.random.default_rng(seed)
    scale = 10.0 ** rng.uniform(-9, 6, size=(steps, n))
    g = rng.standard_normal((steps, n)) * scale
    g[:, :3] = 0.0  # entries that never move
    return [row.astype(dtype) for row in g]


def same_bits(a, b):
    return type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


# ------------------------------------------------------------------ ParameterUpdate


def test_gradient_descent_golden():
    p = np.array([1.0, 2.0])
    out = ParameterUpdate(learning_rate=0.01).update(p, np.array([10.0, -20.0]))
    np.testing.assert_allclose(out, [0.9, 2.2], rtol=0, atol=1e-15)
    np.testing.assert_array_equal(p, [1.0, 2.0])


def test_momentum_steps():
    u = ParameterUpdate(0.5, "momentum")
    g = np.array([2.0, -4.0])
    first = u.update(np.zeros(2), g)
    np.testing.assert_array_equal(first, -0.5 * (1 - 0.9) * g)
    second = u.update(first, g)
    np.testing.assert_allclose(second - first, -0.5 * 0.19 * g, rtol=1e-14)
    assert (u.m, u.v, u.t) == (None, None, 0)


def test_first_adam_step_moves_by_the_rate():
    u = ParameterUpdate(0.01, "adam")
    g = np.array([1e6, -3.0, 1e-3, 0.0])
    out = u.update(np.zeros(4), g)
    np.testing.assert_allclose(out, -0.01 * g / (np.abs(g) + 1e-8), rtol=1e-12)
    np.testing.assert_allclose(out[:3], [-0.01, 0.01, -0.01], rtol=1e-5)
    assert u.t == 1 and u.velocity is None


@pytest.mark.parametrize("method", ["gradient_descent", "momentum", "adam"])
@pytest.mark.parametrize("layout", ["contiguous", "strided", "float32", "numpy_rate", "2d", "empty"])
def test_steps_equal_numpy_bit_for_bit(method, layout):
    n, steps = 64, 50
    dtype = np.float32 if layout == "float32" else np.float64
    grads = gradient_sequence(2 * n, steps, dtype=dtype)
    start = np.random.default_rng(2).standard_normal(2 * n).astype(dtype)
    lr = np.float64(0.003) if layout == "numpy_rate" else 0.003
    if layout == "strided":
        start, grads = start[::2], [g[::2] for g in grads]
    elif layout == "2d":
        start, grads = start.reshape(8, 16), [g.reshape(8, 16) for g in grads]
    elif layout == "empty":
        start, grads = start[:0], [g[:0] for g in grads]
    expected = numpy_steps(method, lr, start, grads)
    u = ParameterUpdate(lr, method)
    u.learning_rate = lr
    params = start
    for k, g in enumerate(grads):
        before = params.copy()
        new = u.update(params, gradients=g)
        assert same_bits(params, before) and new is not params
        assert same_bits(new, expected[k]), k
        params = new
    if method == "adam":
        assert u.t == steps


def test_large_vector_adam_equals_numpy():
    grads = gradient_sequence(100_000, 3, seed=5)
    start = np.random.default_rng(6).standard_normal(100_000)
    expected = numpy_steps("adam", 0.01, start, grads)
    u = ParameterUpdate(0.01, "adam")
    p = start
    for g, e in zip(grads, expected):
        p = u.update(p, g)
        assert same_bits(p, e)


@pytest.mark.parametrize("method", ["sgd", "Adam", "Momentum", "gradient descent", ""])
@pytest.mark.parametrize("gradients", [None, np.ones(2)])
def test_unknown_method(method, gradients):
    u = ParameterUpdate(method=method)
    with pytest.raises(ValueError, match=rf"^Unknown update method: {method}$"):
        u.update(np.ones(2), gradients)
    assert (u.velocity, u.m, u.v, u.t) == (None, None, None, 0)


@pytest.mark.parametrize(
    "method, message",
    [
        ("gradient_descent", "Gradient descent requires gradients"),
        ("momentum", "Momentum requires gradients"),
        ("adam", "Adam requires gradients"),
    ],
)
def test_missing_gradients_leave_state(method, message):
    u = ParameterUpdate(method=method)
    with pytest.raises(ValueError, match=rf"^{message}$"):
        u.update(np.ones(2))
    assert (u.velocity, u.m, u.v, u.t) == (None, None, None, 0)


def test_loss_change_has_no_effect():
    g = np.array([0.5, -1.5])
    a, b = ParameterUpdate(0.1, "adam"), ParameterUpdate(0.1, "adam")
    for change in (3, 2.5, np.float32(1.0), -1e9):
        assert same_bits(a.update(np.ones(2), g, loss_change=change), b.update(np.ones(2), g))
    with pytest.raises(TypeError, match=r"^Argument 'loss_change' has incorrect type \(expected float, got str\)$"):
        a.update(np.ones(2), g, loss_change="1")
    assert a.t == 4


def test_reset_restarts_the_rules():
    g = np.array([0.3, -0.7])
    u = ParameterUpdate(0.1, "adam")
    first = u.update(np.ones(2), g)
    u.update(first, g)
    u.method = "momentum"
    u.update(first, g)
    u.reset()
    assert (u.velocity, u.m, u.v, u.t, u.learning_rate, u.method) == (None, None, None, 0, 0.1, "momentum")
    u.method = "adam"
    assert same_bits(u.update(np.ones(2), g), first)


def test_attributes_are_read_at_each_call():
    u = ParameterUpdate()
    u.learning_rate = 1.0
    np.testing.assert_array_equal(u.update(np.ones(2), np.ones(2)), [0.0, 0.0])
    u.learning_rate = 2  # an int takes NumPy's path
    np.testing.assert_array_equal(u.update(np.ones(2), np.ones(2)), [-1.0, -1.0])


@pytest.mark.parametrize(
    "kwargs, name, expected, got",
    [
        ({"learning_rate": "0.1"}, "learning_rate", "float", "str"),
        ({"method": None}, "method", "str", "NoneType"),
        ({"method": 1}, "method", "str", "int"),
    ],
)
def test_update_argument_types(kwargs, name, expected, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"):
        ParameterUpdate(**kwargs)


def test_update_constructor_conversions():
    u = ParameterUpdate(np.float32(0.5), "adam")
    assert type(u.learning_rate) is float and u.learning_rate == 0.5
    assert ParameterUpdate(-1).learning_rate == -1.0


# ------------------------------------------------------------------ ConvergenceChecker


@pytest.mark.parametrize(
    "kwargs, calls, answers, best, count",
    [
        ({}, [(5.0,)], [False], 5.0, 0),
        ({}, [(math.nan,)], [False], math.inf, 1),
        ({}, [(math.inf,)], [False], math.inf, 1),
        ({}, [(2.0,), (2.0,)], [False, True], 2.0, 1),
        ({"tolerance": 0.25}, [(1.0,), (0.75,)], [False, False], 1.0, 1),  # exactly tol: no improvement
        ({"tolerance": 0.25}, [(1.0,), (0.7,)], [False, False], 0.7, 0),
        ({"patience": 3, "tolerance": 0.1}, [(1.0,), (1.5,), (0.95,), (1.4,)], [False, False, False, True], 1.0, 3),
        ({"patience": 0}, [(1.0,)], [True], 1.0, 0),
        ({"patience": -2}, [(1.0,)], [True], 1.0, 0),
        ({"check_gradient": True}, [(1.0, None, np.array([3e-7, 4e-7]))], [True], 1.0, 0),
        ({"check_gradient": True}, [(1.0, None, np.array([3e-7, 4e-6]))], [False], 1.0, 0),
        ({"check_gradient": True}, [(1.0, None, None)], [False], 1.0, 0),
        ({}, [(1.0, None, np.zeros(2))], [False], 1.0, 0),
        ({}, [(1.0, "ignored", None), (math.nan,), (math.nan,)], [False, False, False], 1.0, 2),
    ],
)
def test_checker_rows(kwargs, calls, answers, best, count):
    c = ConvergenceChecker(**kwargs)
    assert [c.check(*args) for args in calls] == answers
    assert (c.best_loss, c.no_improvement_count) == (best, count)
    assert len(c.loss_history) == len(calls)


def test_patience_with_default_settings():
    c = ConvergenceChecker()
    c.check(0.0)
    answers = [c.check(1.0 + 0.1 * (k % 2)) for k in range(10)]  # keeps changing, never improves
    assert answers == [False] * 9 + [True]


def test_history_holds_floats_and_reset():
    c = ConvergenceChecker(patience=2.7, check_gradient=[1])
    assert (c.patience, c.check_gradient) == (2, True)
    c.check(np.float32(1.5))
    c.check(3)
    assert c.loss_history == [1.5, 3.0] and all(type(x) is float for x in c.loss_history)
    old = c.loss_history
    c.reset()
    assert (c.best_loss, c.no_improvement_count, c.loss_history) == (math.inf, 0, [])
    assert c.loss_history is not old and old == [1.5, 3.0]
    assert (c.tolerance, c.patience, c.check_gradient) == (1e-6, 2, True)


@pytest.mark.parametrize(
    "kwargs, name, expected",
    [
        ({"tolerance": None}, "tolerance", "float"),
        ({"patience": "3"}, "patience", "int"),
        ({"patience": None}, "patience", "int"),
    ],
)
def test_checker_argument_types(kwargs, name, expected):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got"):
        ConvergenceChecker(**kwargs)


def test_non_numeric_loss_appends_nothing():
    c = ConvergenceChecker()
    with pytest.raises(TypeError, match="Argument 'loss'"):
        c.check("1.0")
    assert c.loss_history == []


# ------------------------------------------------------------------ OptimizationLoop


def square(x):
    return float(np.sum(x**2))


def twice(x):
    return 2 * x


def test_quadratic_run_ends_in_iteration_30():
    calls = []
    loop = OptimizationLoop(square, ParameterUpdate(learning_rate=0.1), ConvergenceChecker(), 100)
    start = np.array([1.0])
    r = loop.run(start, twice, lambda i, p, loss: calls.append(i))
    p = np.array([1.0])
    for _ in range(30):
        p = p - 0.1 * (2 * p)
    assert list(r) == ["parameters", "loss", "loss_history", "iterations", "converged"]
    assert (r["iterations"], r["converged"], calls) == (31, True, list(range(30)))
    assert same_bits(r["parameters"], p) and r["loss"] == square(p) == r["loss_history"][-1]
    np.testing.assert_allclose(r["parameters"], [0.8**30], rtol=1e-12)
    np.testing.assert_array_equal(start, [1.0])


@pytest.mark.parametrize("max_iterations, iterations, converged", [(3, 2, True), (2, 2, True), (1, 1, False)])
def test_constant_loss(max_iterations, iterations, converged):
    calls = []
    loop = OptimizationLoop(lambda x: 4.0, ParameterUpdate(), max_iterations=max_iterations)
    r = loop.run(np.array([1.0, 2.0]), np.zeros_like, lambda *a: calls.append(a))
    assert (r["iterations"], r["loss_history"], r["converged"]) == (iterations, [4.0] * iterations, converged)
    assert [c[0] for c in calls] == [0] and calls[0][2] == 4.0
    np.testing.assert_array_equal(r["parameters"], [1.0, 2.0])


@pytest.mark.parametrize("bad", [math.nan, math.inf])
def test_diverged_run_is_not_converged(bad):
    def loss(x):
        loss.calls += 1
        return bad if loss.calls > 3 else square(x)

    loss.calls = 0
    r = OptimizationLoop(loss, ParameterUpdate(0.01)).run(np.array([1.0]), twice)
    assert r["iterations"] == 13 and r["converged"] is False  # three losses, then patience of ten
    assert r["loss"] == bad or (math.isnan(bad) and math.isnan(r["loss"]))


def test_run_that_uses_every_iteration():
    r = run_hybrid_loop(square, np.array([1.0]), gradient_function=twice)
    assert (r["iterations"], r["converged"]) == (100, False)
    assert 0.0 < r["parameters"][0] < 1.0


@pytest.mark.parametrize("count", [0, -1, -5.5])
def test_no_iterations(count):
    start = np.array([1.0, 2.0])
    for r in (
        OptimizationLoop(square, ParameterUpdate(), max_iterations=count).run(start, twice),
        run_hybrid_loop(square, start, max_iterations=count, gradient_function=twice),
    ):
        assert list(r.items())[1:] == [("loss", None), ("loss_history", []), ("iterations", 0), ("converged", False)]
        assert r["parameters"] is not start and same_bits(r["parameters"], start)


def test_errors_propagate_and_keep_their_effects():
    checker, updater = ConvergenceChecker(), ParameterUpdate(0.1, "adam")
    loop = OptimizationLoop(square, updater, checker)

    def callback(i, p, loss):
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        loop.run(np.array([1.0]), twice, callback)
    assert (len(checker.loss_history), updater.t) == (1, 1)
    with pytest.raises(ValueError, match="^Gradient descent requires gradients$"):
        OptimizationLoop(square, ParameterUpdate()).run(np.array([1.0]))


def test_second_run_continues_the_state():
    checker, updater = ConvergenceChecker(), ParameterUpdate(0.05, "adam")
    loop = OptimizationLoop(square, updater, checker, max_iterations=5)
    first = loop.run(np.array([1.0]), twice)
    assert (updater.t, len(checker.loss_history)) == (5, 5)
    second = loop.run(np.array([1.0]), twice)
    assert (updater.t, len(checker.loss_history), second["iterations"]) == (10, 10, 5)
    assert second["loss_history"] is not first["loss_history"]
    assert not np.array_equal(second["parameters"], first["parameters"])  # Adam's moments carried over


def test_run_reads_its_callables_afresh():
    loop = OptimizationLoop(lambda x: 1.0, ParameterUpdate(), max_iterations=4)
    losses = iter([5.0, 7.0, 9.0, 11.0])

    def callback(i, p, loss):
        loop.loss_function = lambda x: next(losses)
        loop.convergence_checker = ConvergenceChecker(patience=100)

    r = loop.run(np.array([0.0]), np.zeros_like, callback)
    assert r["loss_history"] == [1.0, 5.0, 7.0, 9.0]


def test_loop_construction():
    loop = OptimizationLoop(square, "updater", convergence_checker=0, max_iterations=7.9)
    assert type(loop.convergence_checker) is ConvergenceChecker and loop.max_iterations == 7
    with pytest.raises(TypeError, match=r"^Argument 'max_iterations' has incorrect type \(expected int, got str\)$"):
        OptimizationLoop(square, "updater", max_iterations="7")


def test_loop_uses_the_module_checker(monkeypatch):
    class Checker(ConvergenceChecker):
        pass

    monkeypatch.setattr(hybrid_loop, "ConvergenceChecker", Checker)
    assert type(OptimizationLoop(square, None).convergence_checker) is Checker


def test_hybrid_loop_builds_adam_and_checker(monkeypatch):
    built = []

    class Loop(OptimizationLoop):
        def __init__(self, **kwargs):
            built.append(kwargs)
            super().__init__(**kwargs)

    monkeypatch.setattr(hybrid_loop, "OptimizationLoop", Loop)
    run_hybrid_loop(square, np.array([1.0]), 0.2, 3, 1e-9, twice)
    (kwargs,) = built
    u, c = kwargs["parameter_updater"], kwargs["convergence_checker"]
    assert (u.method, u.learning_rate, u.t) == ("adam", 0.2, 3)
    assert (c.tolerance, c.patience, c.check_gradient, kwargs["max_iterations"]) == (1e-9, 10, False, 3)


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"learning_rate": "x"}, "learning_rate"),
        ({"tolerance": None}, "tolerance"),
        ({"max_iterations": "9"}, "max_iterations"),
    ],
)
def test_hybrid_loop_argument_types(kwargs, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type"):
        run_hybrid_loop(square, np.array([1.0]), **kwargs)


def test_hybrid_loop_without_gradient_uses_central_differences():
    target = np.array([[0.5, -2.0], [3.0, 1e-3]])
    evaluations = []

    def loss(x):
        evaluations.append(x)
        return float(np.sum((x - target) ** 2))

    start = np.zeros((2, 2))
    fd = run_hybrid_loop(loss, start, learning_rate=0.1, max_iterations=20)
    exact = run_hybrid_loop(
        loss, start, learning_rate=0.1, max_iterations=20, gradient_function=lambda x: 2 * (x - target)
    )
    assert fd["iterations"] == 20 and len(evaluations) == 20 * (1 + 2 * 4) + 20
    np.testing.assert_allclose(fd["parameters"], exact["parameters"], atol=1e-6)
    assert len({id(x) for x in evaluations[:9]}) == 9  # every evaluation on its own array


def test_central_difference_on_integer_parameters():
    r = run_hybrid_loop(lambda x: float(np.sum(x**2)), np.array([3, -2]), learning_rate=0.5, max_iterations=1)
    np.testing.assert_allclose(r["parameters"], [2.5, -1.5], atol=1e-6)
