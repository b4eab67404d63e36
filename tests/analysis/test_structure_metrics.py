"""Structure metrics: the documented five-gate example, connectivity rules, caching and a depth property."""

import numpy as np
import pytest
from korvane.analysis.complexity import compute_circuit_depth
from korvane.analysis.structure_metrics import (
    StructureMetrics,
    analyze_circuit_structure,
    compute_critical_path_length,
    compute_entanglement_measure,
    compute_parallelism_score,
)

from builders import controlled_circuits
from korvane.analysis import structure_metrics as sm
from korvane.core import GateType as G
from korvane.core import UnifiedCircuit

from .test_complexity import circuit, random_circuit


def raw(n, *gates):
    """A circuit whose gates are appended to `gates` directly, bypassing add_gate's checks."""
    c = UnifiedCircuit(n_qubits=n)
    gate_class = type(circuit(1, (G.H, [0])).gates[0])
    for kind, targets, controls in gates:
        c.gates.append(gate_class(kind, targets=targets, controls=controls))
    return c


FIVE = [(G.H, [0]), (G.CNOT, [0, 1]), (G.H, [2]), (G.X, [1]), (G.RZ, [0])]


def test_five_gate_example():
    s = StructureMetrics(circuit(3, *FIVE))
    assert s.find_parallel_layers() == [[0, 2], [1], [3, 4]]
    assert s.summary() == {
        "total_gates": 5,
        "entangling_gates": 1,
        "entanglement_measure": 0.2,
        "parallelism_score": 0.4,
        "critical_path_length": 3,
        "qubit_usage": {
            "gate_counts_per_qubit": [3, 2, 1],
            "idle_time_per_qubit": [2, 1, 0],
            "total_qubits": 3,
            "active_qubits": 3,
        },
        "connectivity_requirements": 1,
        "parallel_layers": 3,
    }
    assert s.compute_connectivity_requirements() == {(0, 1)}


def test_empty_and_parallel_circuits():
    assert analyze_circuit_structure(circuit(3)) == {
        "total_gates": 0,
        "entangling_gates": 0,
        "entanglement_measure": 0.0,
        "parallelism_score": 0.0,
        "critical_path_length": 0,
        "qubit_usage": {
            "gate_counts_per_qubit": [0, 0, 0],
            "idle_time_per_qubit": [0, 0, 0],
            "total_qubits": 3,
            "active_qubits": 0,
        },
        "connectivity_requirements": 0,
        "parallel_layers": 0,
    }
    four = circuit(4, *[(G.H, [q]) for q in range(4)])
    assert StructureMetrics(four).find_parallel_layers() == [[0, 1, 2, 3]]
    assert compute_parallelism_score(four) == 0.75 and compute_parallelism_score(circuit(1, (G.H, [0]))) == 0.0
    assert compute_entanglement_measure(circuit(2, (G.CZ, [0, 1]))) == 1.0


@pytest.mark.parametrize(
    "targets, controls, pairs, entangling",
    [
        ([3, 1], None, {(1, 3)}, 1),
        ([3, 1], [0], {(1, 3), (0, 1), (0, 3)}, 1),
        ([2], [3, 0], {(2, 3), (0, 2)}, 1),
        ([2], None, set(), 0),
        ([2], [], set(), 0),
        ([0, 1, 2], None, set(), 1),
        ([], [1], set(), 1),
    ],
)
def test_connectivity_and_entangling_rules(targets, controls, pairs, entangling):
    s = StructureMetrics(raw(4, (G.X, targets, controls)))
    assert s.compute_connectivity_requirements() == pairs and s.count_entangling_gates() == entangling


def test_caches_and_staleness():
    c = circuit(3, *FIVE)
    s = StructureMetrics(c)
    layers = s.find_parallel_layers()
    assert s.find_parallel_layers() is layers and s._parallel_layers is layers
    c.add_gate(G.H, targets=[2])
    assert s.find_parallel_layers() is layers and s.compute_parallelism_score() == 1.0 - 3 / 6


def test_usage_reports_the_width_it_sized_its_tables_by():
    c = circuit(3, (G.H, [0]), (G.CNOT, [0, 1]))
    c.n_qubits = 2.9
    usage = StructureMetrics(c).analyze_qubit_usage()
    assert usage["total_qubits"] == 2 and type(usage["total_qubits"]) is int
    assert len(usage["gate_counts_per_qubit"]) == 2


def test_errors_keep_the_layer_cache_empty():
    s = StructureMetrics(raw(2, (G.H, [0], None), (G.H, [2], None)))
    with pytest.raises(IndexError, match="list index out of range"):
        s.find_parallel_layers()
    with pytest.raises(IndexError):
        s.analyze_qubit_usage()
    assert s._parallel_layers is None and s.compute_connectivity_requirements() == set()
    empty_gate = StructureMetrics(raw(2, (G.H, [], None)))
    with pytest.raises(ValueError, match="max"):
        empty_gate.find_parallel_layers()
    assert empty_gate.analyze_qubit_usage()["active_qubits"] == 0 and empty_gate.count_entangling_gates() == 0


def test_depth_is_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(sm, "compute_circuit_depth", lambda c: 1)
    assert compute_critical_path_length(circuit(3, *FIVE)) == 1


@pytest.mark.parametrize("seed", range(5))
def test_critical_path_equals_layers_and_depth(seed):
    c = random_circuit(np.random.default_rng(50 + seed), 7, 60)
    summary = analyze_circuit_structure(c)
    assert (
        summary["critical_path_length"]
        == summary["parallel_layers"]
        == compute_circuit_depth(c)
        == c.to_qiskit().depth()
    )


@pytest.mark.parametrize("make", controlled_circuits.case_params())
def test_controlled_circuits_against_qiskit(make):
    qc = make()
    s = StructureMetrics(controlled_circuits.imported(qc))
    qubits = [sorted(qc.find_bit(q).index for q in i.qubits) for i in qc.data]
    assert s.count_entangling_gates() == sum(len(q) > 1 for q in qubits)
    assert s.compute_critical_path_length() == qc.depth()
    # every two-qubit instruction needs its pair, and nothing pairs qubits that no instruction shares
    pairs = s.compute_connectivity_requirements()
    assert {tuple(q) for q in qubits if len(q) == 2} <= pairs
    assert pairs <= {(a, b) for q in qubits for a in q for b in q if a < b}
