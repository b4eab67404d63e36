"""The gradient estimators against tf.GradientTape and a replay of the SPSA formula."""

import numpy as np
import pytest

tf = pytest.importorskip("tensorflow")

from korvane.tensorflow import tf_spsa  # noqa: E402


def sum_sin(inputs, params):
    return tf.reduce_sum(tf.sin(params))


def tape_gradient(fn, params):
    p = tf.Variable(params)
    with tf.GradientTape() as tape:
        y = fn(None, p)
    return tape.gradient(y, p).numpy()


class Recorder:
    """A forward function that records what it was called with."""

    def __init__(self, fn):
        self.fn, self.calls = fn, []

    def __call__(self, inputs, params):
        self.calls.append((inputs, params.numpy().copy()))
        return self.fn(inputs, params)


def test_defaults_and_docstrings():
    assert tf_spsa.spsa_gradient.__defaults__ == (0.01,)
    assert tf_spsa.parameter_shift_gradient.__defaults__ == (1.5707963267948966,)
    assert tf_spsa.finite_difference_gradient.__defaults__ == (1e-05,)
    assert [
        f.__doc__.splitlines()[0]
        for f in (tf_spsa.spsa_gradient, tf_spsa.parameter_shift_gradient, tf_spsa.finite_difference_gradient)
    ] == [
        "SPSA gradient estimation.",
        "Parameter shift rule for quantum gradients.",
        "Simple finite difference gradient (for debugging).",
    ]


@pytest.mark.parametrize("shift", [0.3, 1.0, np.pi / 2])
@pytest.mark.parametrize("dtype, tol", [(tf.float32, 1e-6), (tf.float64, 1e-12)])
def test_parameter_shift_is_exact_for_sines_at_any_shift(shift, dtype, tol):
    params = tf.constant([0.1, -0.7, 2.3], dtype)
    got = tf_spsa.parameter_shift_gradient(sum_sin, params, None, shift)
    assert got.dtype == dtype
    np.testing.assert_allclose(got.numpy(), tape_gradient(sum_sin, params), atol=tol)


def test_parameter_shift_of_a_linear_function_is_s_over_sin_s():
    params = tf.constant([0.5, 1.5], tf.float64)
    linear = lambda inputs, p: tf.reduce_sum(p)  # noqa: E731
    assert list(tf_spsa.parameter_shift_gradient(linear, params, None).numpy()) == [1.5707963267948966] * 2
    np.testing.assert_allclose(
        tf_spsa.parameter_shift_gradient(linear, params, None, 0.3).numpy(), 0.3 / np.sin(0.3), rtol=1e-12
    )


@pytest.mark.parametrize("shift", [np.pi, 0.0, -2 * np.pi])
def test_parameter_shift_refuses_a_shift_without_sine_before_any_call(shift):
    forward = Recorder(sum_sin)
    with pytest.raises(ValueError, match=r"\|sin\(shift\)\| >= 1e-09"):
        tf_spsa.parameter_shift_gradient(forward, tf.constant([0.1]), None, shift)
    assert forward.calls == []


def test_finite_differences_match_the_tape_on_squares():
    params = tf.constant([0.3, -1.2, 2.0], tf.float64)
    squares = lambda inputs, p: tf.reduce_sum(p * p)  # noqa: E731
    np.testing.assert_allclose(
        tf_spsa.finite_difference_gradient(squares, params, None).numpy(), tape_gradient(squares, params), atol=2e-5
    )


def test_spsa_equals_a_replay_of_its_formula_under_one_seed():
    params = tf.constant([0.2, -0.4, 1.1], tf.float32)
    forward = lambda inputs, p: tf.reshape(tf.reduce_sum(tf.sin(p)), (1, 1)) * tf.ones((4, 1))  # noqa: E731
    tf.random.set_seed(7)
    got = tf_spsa.spsa_gradient(forward, params, None)
    tf.random.set_seed(7)
    delta = tf.random.uniform(shape=params.shape, minval=0, maxval=1, dtype=params.dtype)
    delta = tf.where(delta < 0.5, -1.0, 1.0)
    diff = forward(None, params + 0.01 * delta) - forward(None, params - 0.01 * delta)
    expected = tf.reduce_mean(diff / ((0.01 + 0.01) * delta), axis=0)
    assert got.dtype == tf.float32 and got.shape == (3,)
    np.testing.assert_array_equal(got.numpy(), expected.numpy())


def test_spsa_with_double_parameters_recovers_a_linear_slope():
    params = tf.constant([0.5], tf.float64)
    forward = lambda inputs, p: 2.5 * tf.reshape(p, (1, 1)) * tf.ones((3, 1), tf.float64)  # noqa: E731
    got = tf_spsa.spsa_gradient(forward, params, None)
    assert got.dtype == tf.float64
    np.testing.assert_allclose(got.numpy(), [2.5], rtol=1e-12)


@pytest.mark.parametrize(
    "estimator, calls",
    [
        (tf_spsa.spsa_gradient, lambda n: 2),
        (tf_spsa.parameter_shift_gradient, lambda n: 2 * n),
        (tf_spsa.finite_difference_gradient, lambda n: n + 1),
    ],
)
def test_call_counts_order_inputs_and_unchanged_params(estimator, calls):
    values = np.array([0.1, 0.2, 0.3, 0.4], np.float32)
    params = tf.constant(values)
    inputs = object()
    forward = Recorder(lambda x, p: tf.reshape(tf.reduce_sum(p), (1, 1)))
    estimator(forward, params, inputs)
    assert len(forward.calls) == calls(4)
    assert all(x is inputs for x, _ in forward.calls)
    np.testing.assert_array_equal(params.numpy(), values)
    moved = [np.flatnonzero(p != values).tolist() for _, p in forward.calls]
    if estimator is tf_spsa.parameter_shift_gradient:
        assert moved == [[0], [0], [1], [1], [2], [2], [3], [3]]
        assert forward.calls[0][1][0] > values[0] > forward.calls[1][1][0]
    elif estimator is tf_spsa.finite_difference_gradient:
        assert moved == [[], [0], [1], [2], [3]]


@pytest.mark.parametrize("step", ["x", None])
def test_step_sizes_must_be_numbers(step):
    with pytest.raises(TypeError):
        tf_spsa.spsa_gradient(sum_sin, tf.constant([0.1]), None, step)
