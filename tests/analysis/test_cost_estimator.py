"""Resource estimator: goldens, the issue texts, and every model against a plain transcription of the formulas."""

import inspect
import math
from typing import Optional, get_type_hints

import numpy as np
import pytest
from korvane.analysis.complexity import CircuitComplexity
from korvane.analysis.cost_estimator import (
    HARDWARE_MODELS,
    HardwareModel,
    ResourceEstimator,
    estimate_execution_time,
    estimate_hardware_cost,
    estimate_resources,
)

from korvane.core import GateType as G
from korvane.core import UnifiedCircuit

from .test_complexity import circuit, random_circuit


def transcription(c, model, shots):
    """The documented arithmetic, written out in Python."""
    a = CircuitComplexity(c)
    n1, n2, g, d, q = (a.single_qubit_gate_count(), a.two_qubit_gate_count(), a.total_gates(), a.depth(), c.n_qubits)
    time = (
        d * ((n1 * model.single_qubit_gate_time + n2 * model.two_qubit_gate_time) / max(1, g)) + model.measurement_time
    )
    error = min(
        1.0, (n1 * model.single_qubit_error_rate + n2 * model.two_qubit_error_rate) + q * model.readout_error_rate
    )
    r, dph = 1 - np.exp(-time / model.t1), 1 - np.exp(-time / model.t2)
    base = (q * 0.1 + g * 0.01) + d * 0.05
    return {
        "execution_time_us": time,
        "error_rate": error,
        "decoherence_error": 1 - (1 - r) * (1 - dph),
        "base": base,
        "total": base * shots,
        "seconds": (time * shots) / 1000000.0,
    }


def test_models():
    assert HardwareModel() == HARDWARE_MODELS["generic"]
    assert list(HARDWARE_MODELS) == ["generic", "ibm_quantum", "ionq", "rigetti"]
    assert HARDWARE_MODELS["rigetti"].connectivity == "linear" and HARDWARE_MODELS["ionq"].max_qubits == 32
    with pytest.raises(TypeError, match="unhashable"):
        hash(HardwareModel())


def test_h_cnot_goldens():
    c = circuit(2, (G.H, [0]), (G.CNOT, [0, 1]))
    r = estimate_resources(c)
    assert r["execution_time_us"] == 1.35 and r["error_rate"] == 0.031
    assert r["decoherence_error"] == pytest.approx(0.0396908354885869, rel=1e-12)
    assert r["cost_estimate"] == {
        "base_cost_per_shot": 0.32,
        "total_cost": 327.68,
        "execution_time_seconds": 0.0013824,
        "shots": 1024,
    }
    assert list(r) == [
        "complexity",
        "execution_time_us",
        "error_rate",
        "decoherence_error",
        "hardware_compatibility",
        "cost_estimate",
    ]
    ionq = estimate_resources(c, "ionq")
    assert ionq["execution_time_us"] == 310.0 and ionq["error_rate"] == 0.0071
    assert ionq["decoherence_error"] == pytest.approx(0.00092957, rel=1e-4)
    assert estimate_resources(c, "no such device") == r and estimate_execution_time(c, "ionq") == 310.0


@pytest.mark.parametrize(
    "c, hardware, compatible, issues",
    [
        (circuit(33), "ionq", False, ["Circuit requires 33 qubits, hardware supports 32"]),
        (circuit(32), "ionq", True, []),
        (circuit(101), "generic", True, ["High estimated error rate: 100.00%"]),
        (circuit(50), "generic", True, []),  # exactly 0.5
        (circuit(60), "generic", True, ["High estimated error rate: 60.00%"]),
    ],
)
def test_compatibility(c, hardware, compatible, issues):
    report = ResourceEstimator(c, HARDWARE_MODELS[hardware]).check_hardware_compatibility()
    assert report["compatible"] is compatible and report["issues"] == issues
    assert list(report) == ["compatible", "issues", "hardware", "qubits_required", "estimated_error_rate"]


def test_gates_outside_the_vocabularies_cost_no_time():
    c = circuit(3, (G.TOFFOLI, [0, 1, 2]), (G.TOFFOLI, [0, 1, 2]))
    e = ResourceEstimator(c)
    assert e.estimate_execution_time() == 1.0 and e.estimate_error_rate() == 0.03
    assert e.estimate_cost(10)["base_cost_per_shot"] == (3 * 0.1 + 2 * 0.01) + 2 * 0.05


def test_argument_rules_and_zero_times(monkeypatch):
    c = circuit(1, (G.H, [0]))
    with pytest.raises(TypeError, match="Argument 'hardware' has incorrect type"):
        estimate_resources(c, None)
    assert estimate_hardware_cost(c, shots=100.9)["shots"] == 100
    with pytest.raises(ZeroDivisionError):
        ResourceEstimator(c, HardwareModel(t1=0.0)).estimate_decoherence_error()
    monkeypatch.delitem(HARDWARE_MODELS, "generic")
    with pytest.raises(KeyError):
        estimate_resources(c, "ionq")


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("key", list(HARDWARE_MODELS))
def test_every_model_matches_the_transcription(seed, key):
    c = random_circuit(np.random.default_rng(seed), 5, 40)
    model, shots = HARDWARE_MODELS[key], 500 + seed
    got, want = estimate_resources(c, key, shots), transcription(c, model, shots)
    for name in ("execution_time_us", "error_rate", "decoherence_error"):
        assert math.isclose(got[name], want[name], rel_tol=1e-12)
    cost = got["cost_estimate"]
    assert (cost["base_cost_per_shot"], cost["total_cost"]) == (want["base"], want["total"])
    assert math.isclose(cost["execution_time_seconds"], want["seconds"], rel_tol=1e-12)


def test_declared_types():
    init = inspect.signature(ResourceEstimator.__init__).parameters
    assert init["circuit"].annotation is UnifiedCircuit and init["hardware_model"].default is None
    assert get_type_hints(ResourceEstimator.__init__) == {
        "circuit": UnifiedCircuit,
        "hardware_model": Optional[HardwareModel],
    }
    for name, returns in [
        ("estimate_execution_time", float),
        ("estimate_error_rate", float),
        ("estimate_decoherence_error", float),
        ("check_hardware_compatibility", dict),
    ]:
        assert get_type_hints(getattr(ResourceEstimator, name)) == {"return": returns}
    assert get_type_hints(ResourceEstimator.summary) == {"shots": int, "return": dict}
    assert inspect.signature(ResourceEstimator.estimate_cost).return_annotation is dict
    common = {"circuit": UnifiedCircuit, "hardware": str}
    assert (
        get_type_hints(estimate_resources)
        == get_type_hints(estimate_hardware_cost)
        == {**common, "shots": int, "return": dict}
    )
    assert get_type_hints(estimate_execution_time) == {**common, "return": float}
