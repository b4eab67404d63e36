"""Batch SPSA estimators: gains, perturbations, restored parameters, result processing, subsampling, with
stub layers and managers, NumPy's own draws, and the quantum layer on the exact backend."""

import asyncio
import dataclasses
import logging
import math

import numpy as np
import pytest
from korvane.backends.backend_protocol import ExecutionResult
from korvane.ml.batch_pipeline import CircuitBatchManager
from korvane.ml.batched_spsa import (
    GradientResult,
    ParallelSPSAEstimator,
    SPSABatchGradientEstimator,
    SubsampledSPSAEstimator,
)
from korvane.ml.parameter_shift_engine import QuantumParameterShiftEngine
from korvane.ml.variational_layer import QuantumLayer

LOGGER = "korvane.ml.batched_spsa"


def run(coro):
    return asyncio.run(coro)


class StubLayer:
    """Circuits are (parameters, sample) pairs; a result is its own output."""

    def __init__(self, p=4, fail_at=None):
        self.parameters = np.linspace(0.1, 0.4, p)
        self.built, self.fail_at = [], fail_at

    def build_circuit(self, x):
        if len(self.built) == self.fail_at:
            raise RuntimeError("build failed")
        self.built.append((self.parameters.copy(), float(x[0])))
        return self.built[-1]

    def _process_measurements(self, result):
        return result


class StubManager:
    """Answers every circuit built at the plus point with `plus`, else `minus`; records the calls."""

    def __init__(self, plus=0.5, minus=0.3, drop=0):
        self.plus, self.minus, self.drop, self.calls = plus, minus, drop, []

    async def execute_batch(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        circuits = args[0] if args else kwargs["circuits"]
        half = len(circuits) // 2
        return [self.plus] * half + [self.minus] * (len(circuits) - half - self.drop)


def identity_loss(prediction, target):
    return prediction


@pytest.mark.parametrize(
    "iteration, expected",
    [
        (0, (0.1, 0.01)),
        (9, (0.1 / 10**0.101, 0.01 / 10**0.602)),
        (2.7, (0.1 / 3**0.101, 0.01 / 3**0.602)),
        (True, (0.1 / 2**0.101, 0.01 / 2**0.602)),
    ],
)
def test_gain_schedule(iteration, expected):
    gains = ParallelSPSAEstimator(None, StubManager()).get_gain_parameters(iteration)
    assert gains == pytest.approx(expected, rel=1e-15)
    assert ParallelSPSAEstimator(None, StubManager()).get_gain_parameters(9) == pytest.approx(
        (0.0792501330, 0.0025003454), rel=1e-7
    )
    with pytest.raises(TypeError, match="iteration"):
        ParallelSPSAEstimator(None, StubManager()).get_gain_parameters("1")


def test_construction_and_record():
    assert SPSABatchGradientEstimator is ParallelSPSAEstimator
    est = ParallelSPSAEstimator("backend", c_decay=1, a_initial=2)
    assert isinstance(est.batch_manager, CircuitBatchManager) and est.batch_manager.backend == "backend"
    assert (est.c_decay, est.a_decay, est.c_initial, est.a_initial) == (1.0, 0.602, 0.1, 2.0)
    assert (est.iteration, est.total_circuits, est.total_time_ms) == (0, 0, 0.0)
    manager = StubManager()
    assert ParallelSPSAEstimator(None, manager).batch_manager is manager
    with pytest.raises(TypeError):
        ParallelSPSAEstimator(None, c_initial="big")
    fields = [(f.name, f.default) for f in dataclasses.fields(GradientResult)]
    assert fields[4:] == [("method", "spsa_parallel_batch"), ("metadata", None)]
    assert GradientResult is not __import__("korvane.ml.parameter_shift_engine", fromlist=["x"]).GradientResult


def test_estimate_perturbs_builds_and_restores(caplog):
    layer, manager = StubLayer(), StubManager()
    before = layer.parameters.copy()
    identity = id(layer.parameters)
    est = ParallelSPSAEstimator(None, manager)
    batch_x = np.array([[1.0], [2.0], [3.0]])
    np.random.seed(7)
    delta = np.random.choice([-1, 1], size=4)
    np.random.seed(7)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        result = run(est.estimate_batch_gradient(layer, batch_x, np.zeros(3), identity_loss, shots=2.5))
    np.testing.assert_array_equal(result.gradients, delta.astype(float))
    assert result.function_value == pytest.approx(0.4) and result.n_circuit_executions == 6
    assert result.method == "spsa_parallel_batch"
    assert list(result.metadata) == [
        "iteration",
        "c_k",
        "a_k",
        "batch_size",
        "loss_plus",
        "loss_minus",
        "perturbation_norm",
    ]
    assert result.metadata["iteration"] == 1 and result.metadata["perturbation_norm"] == 2.0
    ((args, kwargs),) = manager.calls
    assert args == () and kwargs["shots"] == 2 and kwargs["wait_for_results"] is True
    circuits = kwargs["circuits"]
    for i in range(3):  # circuit i at theta + c delta, circuit B + i at theta - c delta, same sample
        np.testing.assert_allclose(circuits[i][0], before + 0.1 * delta)
        np.testing.assert_allclose(circuits[3 + i][0], before - 0.1 * delta)
        assert circuits[i][1] == circuits[3 + i][1] == i + 1.0
    np.testing.assert_array_equal(layer.parameters, before)
    assert id(layer.parameters) != identity
    assert (est.iteration, est.total_circuits) == (1, 6) and est.total_time_ms > 0
    texts = [r.getMessage() for r in caplog.records]
    assert texts[:2] == [
        "Building 6 circuits for batch gradient...",
        "SPSA batch gradient: Submitting 6 circuits (batch_size=3, perturbations=2)",
    ]
    assert texts[2].startswith("SPSA batch gradient: loss=0.4000, ||∇||=2.0000, time=")


@pytest.mark.parametrize("estimator", [ParallelSPSAEstimator, SubsampledSPSAEstimator])
def test_failures_leave_parameters_and_counters(estimator):
    manager = StubManager()
    est = estimator(None, manager)
    layer = StubLayer(fail_at=3)
    before = layer.parameters.copy()
    with pytest.raises(RuntimeError, match="build failed"):
        run(est.estimate_batch_gradient(layer, np.ones((3, 1)), np.zeros(3), identity_loss))
    np.testing.assert_array_equal(layer.parameters, before)
    assert manager.calls == [] and est.iteration == 0 and est.total_circuits == 0
    short = estimator(None, StubManager(drop=1))
    with pytest.raises(RuntimeError, match="returned 3 results for 4 circuits"):
        run(short.estimate_batch_gradient(StubLayer(), np.ones((2, 1)), np.zeros(2), identity_loss))
    with pytest.raises(ZeroDivisionError):
        run(est.estimate_batch_gradient(StubLayer(), np.ones((0, 1)), np.zeros(0), identity_loss))
    assert est.iteration == 0
    with pytest.raises(TypeError, match="shots"):
        est.estimate_batch_gradient(StubLayer(), np.ones((1, 1)), np.zeros(1), identity_loss, "many")


class Model:
    def __init__(self, layer, output_dim=None):
        self.variational_layer = layer
        if output_dim is not None:
            self.output_dim = output_dim


class CountsOnly:
    parameters = np.zeros(2)


@pytest.mark.parametrize(
    "counts, expected",
    [({"00": 3, "11": 1}, [0.75, 0.0, 0.0, 0.25]), ({"10": 2}, [0.0, 0.0, 1.0, 0.0]), ({"1": 1, "0": 3}, [0.75, 0.25])],
)
def test_counts_fallback(counts, expected):
    est = ParallelSPSAEstimator(None, StubManager())
    out = est._process_result(CountsOnly(), ExecutionResult(counts=counts, probabilities={}, total_shots=4))
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize(
    "counts, error, match",
    [
        ({"0" * 25: 1}, ValueError, "25 bits"),
        ({"1": 1, "101": 1}, IndexError, "'101'"),
        ({}, ValueError, "empty counts"),
        ({"0": 0}, ValueError, "empty counts"),
    ],
)
def test_counts_fallback_refuses_unsafe_keys(counts, error, match):
    est = ParallelSPSAEstimator(None, StubManager())
    with pytest.raises(error, match=match):
        est._process_result(CountsOnly(), ExecutionResult(counts=counts, probabilities={}, total_shots=1))


def test_process_result_model_and_output_dim():
    est = ParallelSPSAEstimator(None, StubManager())
    result = ExecutionResult(counts={"00": 1}, probabilities={}, total_shots=1)
    assert len(est._process_result(Model(CountsOnly(), 2), result)) == 2
    assert len(est._process_result(Model(CountsOnly(), 6), result)) == 4
    with pytest.raises(ValueError, match="Cannot process result without counts or _process_measurements method"):
        est._process_result(CountsOnly(), object())
    layer = StubLayer()
    run(est.estimate_batch_gradient(Model(layer), np.ones((2, 1)), np.zeros(2), identity_loss))
    assert est._current_full_model.variational_layer is layer and len(layer.built) == 4


def test_spsa_on_the_quantum_layer_matches_the_directional_derivative(exact):
    """With a small c and the exact backend, (L+ - L-) / 2c is grad(L) . delta up to O(c^2); the loss is linear
    in the expectations, so the parameter-shift gradient is exact."""
    layer = QuantumLayer(2, 1, exact)
    layer.parameters = np.array([0.3, -0.4, 0.8, 1.1, 0.2, -0.6])
    x, y = np.array([[0.2, -0.5]]), np.array([[0.5, -0.5]])
    est = ParallelSPSAEstimator(exact, c_initial=1e-3)
    np.random.seed(3)
    delta = np.random.choice([-1, 1], size=6)
    np.random.seed(3)
    result = run(est.estimate_batch_gradient(layer, x, y, lambda o, t: float(np.dot(o, t))))

    def builder(p):
        layer.parameters = p
        return layer.build_circuit(x[0])

    theta = layer.parameters.copy()
    exact_grad = run(
        QuantumParameterShiftEngine(exact).compute_gradients(
            builder, lambda r: float(np.dot(layer._process_measurements(r), y[0])), theta
        )
    ).gradients
    np.testing.assert_allclose(result.gradients, np.dot(exact_grad, delta) * delta, atol=1e-5)


# -- subsampling ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("batch, size, used, ratio", [(3, 5, 3, 1.0), (10, 5, 5, 0.5), (10, 2, 2, 0.2)])
def test_subsampled_estimate(caplog, batch, size, used, ratio):
    manager, layer = StubManager(), StubLayer()
    est = SubsampledSPSAEstimator(None, manager, size, c_initial=0.1)
    batch_x = np.arange(batch, dtype=float).reshape(batch, 1)
    np.random.seed(11)
    indices = np.random.choice(batch, size=used, replace=False)
    delta = np.random.choice([-1, 1], size=4)
    np.random.seed(11)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        result = run(est.estimate_batch_gradient(layer, batch_x, np.zeros(batch), identity_loss, shots=9))
    ((args, kwargs),) = manager.calls
    assert kwargs == {"shots": 9} and len(args[0]) == 2 * used
    assert [c[1] for c in args[0][:used]] == list(indices.astype(float))
    np.testing.assert_allclose(result.gradients, delta)
    assert result.method == "spsa_subsampled" and result.n_circuit_executions == 2 * used
    assert result.metadata == {
        "iteration": 1,
        "subsample_size": used,
        "full_batch_size": batch,
        "subsample_ratio": ratio,
        "c_k": 0.1,
        "a_k": 0.01,
    }
    assert est.total_circuits == 2 * used
    texts = [r.getMessage() for r in caplog.records]
    assert texts[:2] == [
        f"Subsampled {used}/{batch} samples for gradient estimation",
        f"SPSA subsampled gradient: {2 * used} circuits (subsample={used}/{batch})",
    ]


def test_subsampled_constructor_passes_settings():
    est = SubsampledSPSAEstimator("b", None, 3, a_decay=0.5)
    assert isinstance(est, ParallelSPSAEstimator) and est.subsample_size == 3 and est.a_decay == 0.5
    assert isinstance(est.batch_manager, CircuitBatchManager)
    with pytest.raises(TypeError):
        SubsampledSPSAEstimator("b", None, 3, 0.1)
    with pytest.raises(TypeError):
        SubsampledSPSAEstimator("b", unknown=1)


@pytest.mark.parametrize(
    "size, variance, new, message",
    [
        (5, 0.2, 6, "Increasing subsample size: 5 → 6 (variance=0.2000)"),
        (10, 0.2, 10, None),
        (5, 0.04, 4, "Decreasing subsample size: 5 → 4 (variance=0.0400)"),
        (2, 0.04, 2, None),
        (5, 0.1, 5, None),
        (5, 0.05, 5, None),
        (5, 0.07, 5, None),
        (5, math.nan, 5, None),
        (15, 0.2, 10, "Increasing subsample size: 15 → 10 (variance=0.2000)"),
    ],
)
def test_adjust_subsample_size(caplog, size, variance, new, message):
    est = SubsampledSPSAEstimator(None, StubManager(), size)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert est.adjust_subsample_size(variance) is None
    assert est.subsample_size == new
    assert [r.getMessage() for r in caplog.records] == ([message] if message else [])
    with pytest.raises(TypeError):
        est.adjust_subsample_size("high")
