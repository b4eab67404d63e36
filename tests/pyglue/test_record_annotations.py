"""Records made through pyglue carry the annotation of each field, as a dataclass written in Python does."""

import dataclasses
import inspect
from typing import Any, Optional

import korvane._testing.pyglue_core as toolkit
import pytest
from korvane.core.circuit_model import Parameter
from korvane.core.circuit_simplifier import OptimizationMetrics
from korvane.core.correlation_groups import EntangledGroup

from korvane.backends import backend_protocol as bp

G = bp.GateType

RECORDS = [
    (
        bp.QuantumGate,
        {"gate_type": G, "qubits": list[int], "parameters": Optional[dict[str, float]], "label": Optional[str]},
    ),
    (bp.QuantumCircuit, {"n_qubits": int, "gates": list[bp.QuantumGate], "metadata": dict[str, Any]}),
    (
        bp.ExecutionResult,
        {
            "counts": dict[str, int],
            "probabilities": dict[str, float],
            "total_shots": int,
            "metadata": dict[str, Any],
            "samples": Any,
        },
    ),
    (
        bp.BackendCapabilities,
        {
            "max_qubits": int,
            "supported_gates": list[G],
            "backend_type": bp.BackendType,
            "supports_mid_circuit_measurement": bool,
            "supports_reset": bool,
            "max_shots": int,
            "native_gate_set": Optional[list[G]],
            "connectivity": Optional[list[tuple[int, int]]],
            "supports_batching": bool,
            "supports_shots": bool,
            "supports_state_vector": bool,
            "supports_density_matrix": bool,
            "native_gates": Optional[list[G]],
        },
    ),
    (
        OptimizationMetrics,
        dict.fromkeys(
            [
                "original_gate_count",
                "optimized_gate_count",
                "original_depth",
                "optimized_depth",
                "gates_removed",
                "gates_added",
            ],
            int,
        ),
    ),
    (Parameter, {"name": str, "value": float, "is_symbolic": bool}),
    (EntangledGroup, {"group_id": str, "entity_ids": set, "correlation_strength": float, "metadata": dict}),
    (toolkit.Point, {"x": int, "y": int, "tags": list}),
]


@pytest.mark.parametrize("record, types", RECORDS, ids=[r.__name__ for r, _ in RECORDS])
def test_fields_and_signature_carry_the_annotations(record, types):
    assert {f.name: f.type for f in dataclasses.fields(record)} == types
    assert list(types) == [f.name for f in dataclasses.fields(record)]  # field order unchanged
    params = inspect.signature(record).parameters
    assert {name: p.annotation for name, p in params.items()} == types
    assert record.__annotations__ == types
