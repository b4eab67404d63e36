"""Parameter-shift, finite-difference and natural gradients on the exact backend, against closed forms,
PennyLane's qml.grad and qml.probs on default.qubit, and NumPy's own draws."""

import asyncio
import dataclasses
import inspect
import logging
import math

import numpy as np
import pytest
from korvane.backends.backend_protocol import CircuitBuilder, ExecutionResult
from korvane.ml.parameter_shift_engine import (
    FiniteDifferenceGradient,
    GradientResult,
    NaturalGradientComputer,
    QuantumParameterShiftEngine,
)
from korvane.ml.variational_layer import QuantumLayer

LOGGER = "korvane.ml.parameter_shift_engine"


def run(coro):
    return asyncio.run(coro)


def ry_builder(p):
    """One RY(p[i]) per qubit on |0...0>: independent qubits."""
    b = CircuitBuilder(len(p))
    for q, angle in enumerate(p):
        b.ry(q, angle)
    return b.measure_all().build()


def z0(result):
    """<Z_0> from exact probabilities (qubit 0 leftmost)."""
    return sum(p * (1 if key[0] == "0" else -1) for key, p in result.probabilities.items())


def zsum(result):
    """Sum over qubits of <Z_q>: for independent RY(theta_q) its gradient is -sin(theta)."""
    return sum(p * sum(1 if c == "0" else -1 for c in key) for key, p in result.probabilities.items())


def angles(circuit):
    return [g.parameters["angle"] for g in circuit.gates if g.parameters is not None]


def test_record_and_signature():
    assert [f.name for f in dataclasses.fields(GradientResult)] == [
        "gradients",
        "function_value",
        "n_circuit_executions",
        "computation_time_ms",
    ]
    assert GradientResult.__doc__ == "Result from gradient computation"
    sig = inspect.signature(QuantumParameterShiftEngine)
    assert sig.parameters["shift_amount"].default == 1.5707963267948966
    assert inspect.iscoroutinefunction(QuantumParameterShiftEngine.compute_gradients)
    engine = QuantumParameterShiftEngine(None)
    assert (engine.backend, engine.shift, engine._cache) == (None, math.pi / 2, {})
    assert engine.clear_cache() is None and engine._cache == {}


@pytest.mark.parametrize("shift", [0.3, 1.0, math.pi / 2])
@pytest.mark.parametrize("theta", [-1.1, 0.0, 0.7, 2.5])
def test_shift_rule_gives_minus_sin_for_any_shift(exact, shift, theta):
    result = run(QuantumParameterShiftEngine(exact, shift).compute_gradients(ry_builder, z0, np.array([theta])))
    assert result.gradients[0] == pytest.approx(-math.sin(theta), abs=1e-12)
    assert result.function_value == pytest.approx(math.cos(theta), abs=1e-12)
    assert result.n_circuit_executions == 3


def test_default_shift_quotient_is_half_the_difference(recording):
    """At pi/2 the divisor 2 sin s is exactly 2.0: results equal (l+ - l-) / 2 bit for bit."""
    losses = iter([0.123456789, -0.987654321])
    engine = QuantumParameterShiftEngine(recording)
    grad, count = run(engine._compute_single_gradient(ry_builder, lambda r: next(losses), np.array([0.0]), 0))
    assert (grad, count) == ((0.123456789 - -0.987654321) / 2, 2)


def test_shift_with_zero_sine_is_refused(exact):
    with pytest.raises(ValueError, match="sin"):
        QuantumParameterShiftEngine(exact, math.pi)
    engine = QuantumParameterShiftEngine(exact)
    engine.shift = 0.0
    with pytest.raises(ValueError, match="sin"):
        run(engine.compute_gradients(ry_builder, z0, np.array([0.3])))
    assert exact.circuits == []
    with pytest.raises(TypeError):
        QuantumParameterShiftEngine(exact, "x")


def test_shift_is_read_at_each_evaluation(recording):
    engine = QuantumParameterShiftEngine(recording)
    engine.shift = 0.25
    run(engine._compute_single_gradient(ry_builder, lambda r: 0.0, np.array([1.0, 2.0]), -1))
    assert [angles(c) for c in recording.circuits] == [[1.0, 2.25], [1.0, 1.75]]


def pennylane_gradient(layer, x, weights):
    import pennylane as qml
    from pennylane import numpy as pnp

    n = layer.n_qubits

    @qml.qnode(qml.device("default.qubit", wires=n))
    def loss(p):
        for i in range(n):
            qml.RY(np.pi * x[i], wires=i)
        for d in range(layer.depth):
            for q in range(n):
                k = 3 * (d * n + q)
                qml.RX(p[k], wires=q)
                qml.RY(p[k + 1], wires=q)
                qml.RZ(p[k + 2], wires=q)
            for c, t in [(i, i + 1) for i in range(n - 1)] + [(n - 1, 0)]:
                qml.CNOT(wires=[c, t])
        return qml.expval(sum(w * qml.PauliZ(q) for q, w in enumerate(weights)))

    return qml.grad(loss)(pnp.array(layer.parameters, requires_grad=True))


def layer_problem(backend, seed):
    rng = np.random.default_rng(seed)
    layer = QuantumLayer(3, 2, backend, entanglement="circular")
    layer.parameters = rng.uniform(-np.pi, np.pi, layer.n_parameters)
    x, weights = rng.uniform(-1, 1, 3), rng.uniform(-1, 1, 3)

    def builder(p):
        layer.parameters = p
        return layer.build_circuit(x)

    def loss(result):
        return float(np.dot(layer._process_measurements(result), weights))

    return layer, x, weights, builder, loss


@pytest.mark.parametrize("seed", [3, 11])
def test_layer_gradient_equals_pennylane(exact, seed):
    layer, x, weights, builder, loss = layer_problem(exact, seed)
    theta = layer.parameters.copy()
    expected = pennylane_gradient(layer, x, weights)
    result = run(QuantumParameterShiftEngine(exact).compute_gradients(builder, loss, theta))
    np.testing.assert_allclose(result.gradients, expected, atol=1e-10)
    assert result.n_circuit_executions == 2 * 18 + 1


def test_sampled_simulator_gradient_within_shot_noise():
    from korvane.backends.qsim_simulator import QsimBackend

    backend = QsimBackend()
    np.random.seed(5)
    theta = np.array([0.4, -1.2])
    result = run(QuantumParameterShiftEngine(backend).compute_gradients(ry_builder, z0, theta))
    # each <Z> from 1000 shots has sigma <= 1/sqrt(1000); the quotient halves the difference of two
    np.testing.assert_allclose(result.gradients, [-math.sin(0.4), 0.0], atol=5 / math.sqrt(2000))


@pytest.mark.parametrize(
    "frozen, computed, executions",
    [
        (None, [0, 1, 2], 7),
        ([], [0, 1, 2], 7),
        ([1, 1, 7], [0, 2], 5),
        ([np.int64(0), 2.0], [1], 3),
        ([0, 1, 2], [], 1),
    ],
)
def test_frozen_indices(exact, caplog, frozen, computed, executions):
    theta = np.array([0.3, -0.8, 1.9])
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        result = run(QuantumParameterShiftEngine(exact).compute_gradients(ry_builder, zsum, theta, frozen))
    expected = np.zeros(3)
    expected[computed] = -np.sin(theta[computed])
    np.testing.assert_allclose(result.gradients, expected, atol=1e-12)
    assert result.n_circuit_executions == executions == len(exact.circuits)
    assert np.array_equal(theta, [0.3, -0.8, 1.9])
    message = [r.getMessage() for r in caplog.records if r.name == LOGGER][0]
    assert message.startswith(f"Computed {len(computed)} gradients with {executions} circuit executions in ")


def test_argument_errors_are_raised_at_the_call(exact):
    engine = QuantumParameterShiftEngine(exact)
    with pytest.raises(TypeError, match="frozen_indices"):
        engine.compute_gradients(ry_builder, z0, np.zeros(2), (0,))
    with pytest.raises(TypeError, match="param_idx"):
        engine._compute_single_gradient(ry_builder, z0, np.zeros(2), "0")
    with pytest.raises(TypeError, match="batch_size"):
        engine.compute_gradient_stochastic(ry_builder, z0, np.zeros(2), None)
    with pytest.raises(IndexError):
        run(engine._compute_single_gradient(ry_builder, z0, np.zeros(2), 2))
    assert exact.circuits == []


def test_empty_vector(exact):
    engine = QuantumParameterShiftEngine(exact)
    builder = lambda p: CircuitBuilder(1).measure_all().build()  # noqa: E731
    for coro in (
        engine.compute_gradients(builder, z0, np.zeros(0)),
        engine.compute_gradient_stochastic(builder, z0, np.zeros(0)),
    ):
        result = run(coro)
        assert result.gradients.shape == (0,) and result.n_circuit_executions == 1 and result.function_value == 1.0


def test_stochastic_subset_follows_numpy_draws(recording):
    theta = np.arange(6, dtype=float)
    np.random.seed(42)
    expected = np.random.choice(6, size=3, replace=False)
    np.random.seed(42)
    losses = iter(range(100))
    result = run(
        QuantumParameterShiftEngine(recording).compute_gradient_stochastic(
            ry_builder, lambda r: float(next(losses)), theta, 3
        )
    )
    shifted = [int(np.flatnonzero(np.array(angles(c)) != theta)[0]) for c in recording.circuits[:-1]]
    assert shifted == [i for i in expected for _ in range(2)]  # one parameter at a time, in draw order
    assert result.n_circuit_executions == 7 and np.count_nonzero(result.gradients) == 3


@pytest.mark.parametrize("batch_size, nonzero, executions", [(10, 3, 7), (0, 0, 1), (2.9, 2, 5)])
def test_stochastic_sizes(exact, batch_size, nonzero, executions):
    theta = np.array([0.3, -0.8, 1.9])
    result = run(QuantumParameterShiftEngine(exact).compute_gradient_stochastic(ry_builder, zsum, theta, batch_size))
    assert np.count_nonzero(result.gradients) == nonzero and result.n_circuit_executions == executions
    if nonzero == 3:
        np.testing.assert_allclose(result.gradients, -np.sin(theta), atol=1e-12)
    with pytest.raises(ValueError):
        run(QuantumParameterShiftEngine(exact).compute_gradient_stochastic(ry_builder, z0, theta, -1))


class SleepingBackend:
    def __init__(self):
        self.in_flight = self.peak = 0

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        self.in_flight += 1
        self.peak = max(self.peak, self.in_flight)
        await asyncio.sleep(0.05)
        self.in_flight -= 1
        return ExecutionResult(counts={"0": shots}, probabilities={"0": 1.0}, total_shots=shots)


@pytest.mark.parametrize("n", [4, 12])
def test_parameter_executions_overlap(n):
    backend = SleepingBackend()
    result = run(QuantumParameterShiftEngine(backend).compute_gradients(ry_builder, z0, np.zeros(n)))
    assert result.n_circuit_executions == 2 * n + 1
    assert backend.peak == n  # plus runs together, then minus runs, then the unshifted one


def test_failures_propagate(exact):
    calls = []

    def loss(result):
        calls.append(1)
        if len(calls) == 3:
            raise RuntimeError("third")
        return z0(result)

    for coro_of in (
        lambda: QuantumParameterShiftEngine(exact).compute_gradients(ry_builder, loss, np.zeros(3)),
        lambda: FiniteDifferenceGradient(exact).compute_gradients(ry_builder, loss, np.zeros(3)),
        lambda: QuantumParameterShiftEngine(exact).compute_hessian_diagonal(ry_builder, loss, np.zeros(3)),
    ):
        calls.clear()
        with pytest.raises(RuntimeError, match="third"):
            run(coro_of())
    with pytest.raises(TypeError):
        run(QuantumParameterShiftEngine(exact).compute_gradients(ry_builder, lambda r: "x", np.zeros(1)))


# -- finite differences and the Hessian diagonal ----------------------------------------------------------


@pytest.mark.parametrize("theta", [0.0, 0.9, -2.2])
def test_finite_difference_and_hessian_closed_forms(exact, theta):
    params = np.array([theta])
    fd = run(FiniteDifferenceGradient(exact).compute_gradients(ry_builder, z0, params))
    assert fd.gradients[0] == pytest.approx((math.cos(theta + 1e-4) - math.cos(theta)) / 1e-4, abs=1e-9)
    assert fd.function_value == pytest.approx(math.cos(theta)) and fd.n_circuit_executions == 2
    hessian = run(QuantumParameterShiftEngine(exact).compute_hessian_diagonal(ry_builder, z0, params))
    assert hessian[0] == pytest.approx(-math.cos(theta) * math.sin(0.01) / 0.01, abs=1e-10)
    assert np.array_equal(params, [theta])


def test_counts_orders_and_settings(recording):
    theta = np.array([0.5, 1.0, 1.5])
    assert run(FiniteDifferenceGradient(recording).compute_gradients(ry_builder, z0, theta)).n_circuit_executions == 4
    assert [angles(c) for c in recording.circuits] == [
        [0.5, 1.0, 1.5],
        [0.5 + 1e-4, 1.0, 1.5],
        [0.5, 1.0 + 1e-4, 1.5],
        [0.5, 1.0, 1.5 + 1e-4],
    ]
    recording.circuits.clear()
    engine = QuantumParameterShiftEngine(recording, 0.3)
    hessian = run(engine.compute_hessian_diagonal(ry_builder, z0, theta))
    assert isinstance(hessian, np.ndarray) and len(recording.circuits) == 12
    first = [angles(c)[0] for c in recording.circuits[:4]]
    np.testing.assert_allclose(first, [0.5 + 0.01 + 0.3, 0.5 + 0.01 - 0.3, 0.5 - 0.01 + 0.3, 0.5 - 0.01 - 0.3])
    fd = FiniteDifferenceGradient(recording, epsilon=1)
    assert fd.epsilon == 1.0 and type(fd.epsilon) is float
    with pytest.raises(TypeError):
        FiniteDifferenceGradient(recording, epsilon="small")


# -- natural gradient ---------------------------------------------------------------------------------------


def classical_fisher(builder_gates, theta):
    """Classical Fisher information of the measured distribution, from PennyLane's exact probabilities."""
    import pennylane as qml
    from pennylane import numpy as pnp

    n = len(theta)

    @qml.qnode(qml.device("default.qubit", wires=n))
    def probs(p):
        builder_gates(p)
        return qml.probs(wires=range(n))

    p = probs(pnp.array(theta, requires_grad=False))
    jac = qml.jacobian(probs)(pnp.array(theta, requires_grad=True))
    keep = p > 1e-14
    return (jac[keep].T / p[keep]) @ jac[keep]


def entangled_builder(p):
    b = CircuitBuilder(2)
    b.ry(0, p[0]).ry(1, p[1]).cnot(0, 1).rx(0, p[2]).ry(1, p[3])
    return b.measure_all().build()


def entangled_gates(p):
    import pennylane as qml

    qml.RY(p[0], wires=0)
    qml.RY(p[1], wires=1)
    qml.CNOT(wires=[0, 1])
    qml.RX(p[2], wires=0)
    qml.RY(p[3], wires=1)


@pytest.mark.parametrize("theta, expected", [([0.7], [[1.0]]), ([0.4, -1.3], [[1.0, 0.0], [0.0, 1.0]])])
def test_fisher_goldens_and_natural_gradient(exact, caplog, theta, expected):
    theta = np.array(theta)
    computer = NaturalGradientComputer(exact)
    assert computer.regularization == 1e-8 and isinstance(computer.parameter_shift_engine, QuantumParameterShiftEngine)
    np.testing.assert_allclose(run(computer._compute_fisher_matrix(ry_builder, theta)), expected, atol=1e-12)
    exact.circuits.clear()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = run(computer.compute_natural_gradients(ry_builder, z0, theta))
    g = np.zeros(len(theta))
    g[0] = -math.sin(theta[0])
    np.testing.assert_allclose(result.gradients, g / (1 + 1e-8), atol=1e-12)
    n = len(theta)
    assert result.n_circuit_executions == (2 * n + 1) + (2 * n + 1) == len(exact.circuits)
    assert not caplog.records


def test_fisher_matrix_equals_classical_fisher_information(exact):
    theta = np.array([0.3, 1.1, -0.7, 0.5])
    fisher = run(NaturalGradientComputer(exact)._compute_fisher_matrix(entangled_builder, theta))
    np.testing.assert_allclose(fisher, classical_fisher(entangled_gates, theta), atol=1e-10)
    element = run(NaturalGradientComputer(exact)._compute_parameter_overlap(entangled_builder, theta, 1, 3.0))
    assert element == pytest.approx(fisher[1, 3], abs=1e-12)
    with pytest.raises(TypeError, match="'j'"):
        NaturalGradientComputer(exact)._compute_parameter_overlap(entangled_builder, theta, 0, "1")


def test_singular_fisher_falls_back_with_a_warning(exact, caplog):
    computer = NaturalGradientComputer(exact, regularization=0)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = run(computer.compute_natural_gradients(ry_builder, z0, np.array([0.0, 0.0])))
    assert [r.getMessage() for r in caplog.records] == ["Fisher matrix singular, using standard gradients"]
    np.testing.assert_allclose(result.gradients, [0.0, 0.0], atol=1e-12)


def test_natural_gradient_of_empty_vector_runs_no_fisher_circuit(exact):
    builder = lambda p: CircuitBuilder(1).measure_all().build()  # noqa: E731
    result = run(NaturalGradientComputer(exact).compute_natural_gradients(builder, z0, np.zeros(0)))
    assert result.n_circuit_executions == 1 and len(exact.circuits) == 1
