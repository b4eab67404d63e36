"""NaturalGradientEstimator: the analytic matrix, its FIFO cache and counters, the 2-delta central difference."""

import asyncio
import dataclasses
import hashlib
import inspect
import logging
import math

import numpy as np
import pytest
from korvane.ml.fisher_gradient import GradientResult, NaturalGradientEstimator, QFIMResult

from korvane.ml import parameter_shift_engine

LOGGER = "korvane.ml.fisher_gradient"


class CountingBackend:
    def __init__(self):
        self.calls = []

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        self.calls.append((circuit, shots, kwargs))
        return None


def run(coro):
    return asyncio.run(coro)


def circuit_fn(p):
    return {"p": list(p)}


def other_fn(p):
    return {"q": list(p)}


def cos_loss(p):
    return float(np.sum(np.cos(p)))


def test_records_signature_and_statistics(caplog):
    assert GradientResult is parameter_shift_engine.GradientResult
    assert [(f.name, f.default) for f in dataclasses.fields(QFIMResult)][3] == ("cache_hit", False)
    assert QFIMResult.__doc__ == "Result from QFIM computation"
    defaults = [p.default for p in inspect.signature(NaturalGradientEstimator).parameters.values()][1:]
    assert defaults == [0.01, 100, 1.5707963267948966, True]
    with caplog.at_level(logging.INFO, logger=LOGGER):
        est = NaturalGradientEstimator(None)
    assert (
        caplog.records[0].getMessage() == "Initialized natural gradient estimator: regularization=0.01, cache_size=100"
    )
    assert est.get_statistics() == {
        "cache_size": 0,
        "cache_hits": 0,
        "cache_misses": 0,
        "cache_hit_rate": 0.0,
        "regularization": 0.01,
    }
    assert NaturalGradientEstimator(None, cache_size=2.9, use_qfim_cache=[]).cache_size == 2
    with pytest.raises(TypeError, match="cache_size"):
        NaturalGradientEstimator(None, cache_size="x")
    with pytest.raises(TypeError, match="must be real number"):
        NaturalGradientEstimator(None, regularization="x")
    with pytest.raises(TypeError, match="shots"):
        est.estimate_natural_gradient(circuit_fn, np.zeros(1), cos_loss, "many")


def test_two_parameters_at_zero():
    backend = CountingBackend()
    est = NaturalGradientEstimator(backend)
    theta = np.zeros(2)
    result = run(est.estimate_natural_gradient(circuit_fn, theta, cos_loss, shots=7, batch_x=1, batch_y="y"))
    c = 0.1 * math.exp(-0.5)
    assert c == pytest.approx(0.0606530659)
    matrix = np.array([[1.0, c], [c, 1.0]])
    g = (np.cos(np.pi / 2) - np.cos(-np.pi / 2)) / np.pi * np.ones(2)
    np.testing.assert_allclose(result.gradients, np.linalg.inv(matrix + 0.01 * np.eye(2)) @ g, atol=1e-15)
    assert result.function_value == 2.0 and result.n_circuit_executions == 6
    assert len(backend.calls) == 4 and all(call[1:] == (7, {}) for call in backend.calls)
    assert backend.calls[0][0] == {"p": [np.pi / 2, 0.0]} and backend.calls[1][0] == {"p": [-np.pi / 2, 0.0]}


def test_one_parameter_and_the_two_delta_divisor():
    est = NaturalGradientEstimator(CountingBackend())
    values = iter([1.0, 0.0])
    grad, executions = run(est._parameter_shift_gradient(circuit_fn, np.array([0.5]), lambda p: next(values), 1))
    assert grad[0] == pytest.approx(1 / math.pi) and executions == 2
    result = run(est.estimate_natural_gradient(circuit_fn, np.array([-0.5]), lambda p: float(p[0])))
    assert result.gradients[0] == pytest.approx(1.0 / (1 + 0.1 * 0.5 + 0.01))


def test_cache_hits_reuse_the_first_matrix(caplog):
    est = NaturalGradientEstimator(CountingBackend())
    first = run(est._compute_qfim(circuit_fn, np.array([1.0, 2.0]), 10))
    assert first.n_circuit_executions == 2 and first.cache_hit is False
    assert est.qfim_cache[hashlib.md5(b"circuit_fn_2").hexdigest()] is first
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        result = run(est.estimate_natural_gradient(circuit_fn, np.array([5.0, -5.0]), cos_loss))
    assert result.n_circuit_executions == 4
    assert caplog.records[-1].getMessage().endswith("QFIM cache_hit=True")
    hit = run(est._compute_qfim(circuit_fn, np.array([9.0, 9.0]), 10))
    np.testing.assert_array_equal(hit.qfim, first.qfim)
    assert (hit.cache_hit, hit.n_circuit_executions, hit.computation_time_ms) == (True, 0, 0.0)
    first.qfim[0, 0] = 42.0
    assert run(est._compute_qfim(circuit_fn, np.zeros(2), 10)).qfim[0, 0] == 42.0
    assert est.get_statistics()["cache_hit_rate"] == 0.75
    est.clear_cache()
    assert (est.qfim_cache, est.cache_hits, est.cache_misses) == ({}, 0, 0)


def test_lambdas_share_an_entry_and_fifo_eviction():
    est = NaturalGradientEstimator(CountingBackend(), cache_size=2)
    run(est._compute_qfim(lambda p: 1, np.zeros(1), 1))
    assert run(est._compute_qfim(lambda p: 2, np.zeros(1), 1)).cache_hit
    run(est._compute_qfim(circuit_fn, np.zeros(1), 1))
    run(est._compute_qfim(lambda p: 3, np.zeros(1), 1))  # a hit does not refresh the entry
    run(est._compute_qfim(other_fn, np.zeros(1), 1))
    assert list(est.qfim_cache) == [est._get_cache_key(circuit_fn, [0]), est._get_cache_key(other_fn, [0])]
    zero = NaturalGradientEstimator(CountingBackend(), cache_size=0)
    for _ in range(2):
        assert not run(zero._compute_qfim(circuit_fn, np.zeros(1), 1)).cache_hit
    assert (zero.cache_misses, len(zero.qfim_cache)) == (2, 0)
    off = NaturalGradientEstimator(CountingBackend(), use_qfim_cache=False)
    run(off.estimate_natural_gradient(circuit_fn, np.zeros(2), cos_loss))
    assert off.get_statistics()["cache_misses"] == 0 and off.qfim_cache == {}


def test_errors(caplog):
    class Unnamed:
        def __call__(self, p):
            return {}

    backend = CountingBackend()
    est = NaturalGradientEstimator(backend)
    with pytest.raises(AttributeError):
        run(est.estimate_natural_gradient(Unnamed(), np.zeros(2), cos_loss))
    assert len(backend.calls) == 4
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        inverse = NaturalGradientEstimator(None, regularization=-1.0)._invert_qfim(np.eye(2))
    assert caplog.records[0].getMessage() == "QFIM inversion failed, using pseudo-inverse"
    np.testing.assert_array_equal(inverse, np.zeros((2, 2)))
