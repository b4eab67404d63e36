"""Depth autotuner: schedules, the three passes (operator kept, checked with Qiskit), pruning positions,
inputs left untouched, exact log lines."""

import copy
import dataclasses
import functools
import logging
import math

import numpy as np
import pytest
from korvane.ml.depth_autotuner import CircuitOptimizationResult, DepthAutotuner
from qiskit import QuantumCircuit
from qiskit.quantum_info import Operator

from builders.logs import messages

LOGGER = "korvane.ml.depth_autotuner"
TWO_PI = 2 * math.pi


lines = functools.partial(messages, logger=LOGGER)


def rot(name, angle=None, **where):
    g = {"gate": name, **where}
    if angle is not None:
        g["rotation"] = angle
    return g


@pytest.mark.parametrize(
    "schedule, depths",
    [
        ("linear", [4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 2]),
        ("exponential", [4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3]),
        ("step", [4, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2]),
    ],
)
def test_schedules_over_ten_epochs(schedule, depths):
    t = DepthAutotuner(adaptation_schedule=schedule)
    assert [t.get_depth_for_epoch(e, 10) for e in range(11)] == depths
    assert t.current_depth == depths[-1]


@pytest.mark.parametrize(
    "kwargs, epoch, total, depth",
    [
        ({}, 1, 0, 2),
        ({}, 3, 0, -2),
        ({}, 15, 10, 1),
        ({}, -5, 10, 5),
        ({"initial_depth": 5, "min_depth": 2, "adaptation_schedule": "step"}, 5, 10, 4),
        ({"initial_depth": 2.9, "min_depth": 6}, 10, 10, 6),
        ({}, 9.9, 10, 3),
    ],
)
def test_schedule_edges(kwargs, epoch, total, depth):
    assert DepthAutotuner(**kwargs).get_depth_for_epoch(epoch, total) == depth


def test_unknown_schedule_and_construction_line(log):
    t = DepthAutotuner(adaptation_schedule="cosine")
    assert lines(log) == ["Initialized depth autotuner: depth 4→2, schedule=cosine"]
    assert [t.get_depth_for_epoch(e, 10) for e in (0, 5)] == [4, 3]
    assert lines(log, logging.WARNING) == ["Unknown schedule 'cosine', using linear"] * 2
    assert t.get_statistics() == {
        "current_depth": 3,
        "min_depth": 2,
        "initial_depth": 4,
        "adaptation_schedule": "cosine",
        "optimizations_enabled": {"gate_merging": True, "identity_removal": True, "entanglement_pruning": True},
    }


@pytest.mark.parametrize(
    "gates, merged",
    [
        ([rot("rx", 0.3, target=0), rot("rx", 0.4, target=0, label="a")], [rot("rx", 0.3 + 0.4, target=0)]),
        ([rot("rx", 0.3, target=0), rot("ry", 0.4, target=0)], [rot("rx", 0.3, target=0), rot("ry", 0.4, target=0)]),
        (
            [rot("rx", 1, target=0), rot("rx", 1, target=1), rot("rx", 1, target=0)],
            [rot("rx", 1, target=0), rot("rx", 1, target=1), rot("rx", 1, target=0)],
        ),
        ([rot("rx", 4.0, target=0), rot("rx", 3.0, target=0)], [rot("rx", 0.7168146928204138, target=0)]),
        (
            [rot("h", targets=[0]), rot("rx", -0.5, target=0)],
            [rot("h", targets=[0]), rot("rx", 5.783185307179586, target=0)],
        ),
        ([rot("rz", 0.1, target=1), rot("rz", 0.2, targets=[1, 0])], [rot("rz", 0.1 + 0.2, target=1)]),
        ([rot("rz", 0.1, targets=[]), rot("rz", 0.2)], [rot("rz", 0.1 + 0.2, targets=[])]),
        ([rot("rx", -1e-300, target=0), rot("h")], [rot("rx", TWO_PI, target=0), rot("h")]),
        ([rot("p", 1.0, target=0), rot("p", 1.0, target=0)], [rot("p", 1.0, target=0), rot("p", 1.0, target=0)]),
    ],
)
def test_merging(gates, merged):
    t = DepthAutotuner()
    before = copy.deepcopy(gates)
    out = t._merge_rotations(gates)
    assert out == merged and gates == before
    for g in out:
        assert all(g is not x for x in gates) or g["gate"] not in ("rx", "ry", "rz")


def test_merging_short_lists_and_passthrough_identity():
    t = DepthAutotuner()
    lone = [rot("rx", -0.5, target=0)]
    assert t._merge_rotations(lone) is lone and lone[0]["rotation"] == -0.5
    h = rot("h", targets=[0])
    assert t._merge_rotations([h, h])[1] is h


@pytest.mark.parametrize(
    "threshold, kept",
    [
        (1e-6, ["rx 1e-05", "h"]),
        (
            0.0,
            [
                "rx 1e-07",
                "ry -1e-07",
                "rz 6.283185307179586",
                "rx 6.283185207179586",
                "p 0",
                "rx None",
                "rx 1e-05",
                "h",
            ],
        ),
    ],
)
def test_identity_removal(threshold, kept):
    gates = [
        rot("rx", 1e-7),
        rot("ry", -1e-7),
        rot("rz", TWO_PI),
        rot("rx", TWO_PI - 1e-7),
        rot("p", 0),
        rot("rx"),
        rot("rx", 1e-5),
        rot("h"),
    ]
    out = DepthAutotuner()._remove_identity_gates(gates, threshold)
    assert [f"{g['gate']} {g.get('rotation')}" if g["gate"] != "h" else "h" for g in out] == kept
    assert out is not gates


def alternating(n=10):
    return [rot("ry", 0.1 * i, target=0) if i % 2 == 0 else {"gate": "cnot", "targets": [0, 1]} for i in range(n)]


@pytest.mark.parametrize("target, removed", [(8, [3, 5]), (2, [3, 5, 7]), (10, []), (9, [3])])
def test_pruning_positions(target, removed):
    gates = alternating()
    out = DepthAutotuner()._prune_entanglement(gates, target)
    assert [i for i, g in enumerate(gates) if all(g is not o for o in out)] == removed
    if not removed:
        assert out is gates


def test_pruning_index_uses_the_double_product():
    # m = 30 middle gates, n = 22 removals: k = 11 gives int(11 * (30 / 22)) = 14.
    gates = [{"gate": "cz"} for _ in range(32)] + [{"gate": "h"} for _ in range(22)]
    out = DepthAutotuner()._prune_entanglement(gates, 32)
    kept_middle = [i - 1 for i in range(1, 31) if any(gates[i] is o for o in out)]
    removed = sorted(set(range(30)) - set(kept_middle))
    assert removed == sorted({int(k * (30 / 22)) for k in range(22)}) and 14 in removed
    two = [{"gate": "cnot"}, {"gate": "h"}, {"gate": "swap"}]
    assert DepthAutotuner()._prune_entanglement(two, 0) is two


def qiskit_of(gates, n=2):
    qc = QuantumCircuit(n)
    for g in gates:
        q = g.get("target", (g.get("targets") or [0])[0])
        if g["gate"] in ("rx", "ry", "rz"):
            getattr(qc, g["gate"])(g.get("rotation", 0.0), q)
        elif g["gate"] == "p":
            qc.p(g.get("rotation", 0.0), q)
        elif g["gate"] == "h":
            qc.h(q)
        elif g["gate"] == "cnot":
            qc.cx(*g["targets"])
    return qc


def test_merge_and_identity_passes_keep_the_operator():
    rng = np.random.default_rng(9)
    names = ["rx", "ry", "rz", "p", "h", "cnot"]
    for _ in range(30):
        gates = []
        for _ in range(12):
            name = names[rng.integers(len(names))]
            if name == "cnot":
                gates.append({"gate": "cnot", "targets": [0, 1]})
            else:
                angle = float(rng.choice([0.0, 1e-8, -1e-8, rng.normal() * 4]))
                gates.append(rot(name, angle, target=int(rng.integers(2))))
        before = copy.deepcopy(gates)
        t = DepthAutotuner(enable_entanglement_pruning=False)
        out = t.optimize_circuit({"qubits": 2, "circuit": gates})["circuit"]
        assert gates == before
        assert Operator(qiskit_of(out)).equiv(Operator(qiskit_of(before)), atol=1e-6)


def test_optimize_circuit(log):
    t = DepthAutotuner()
    circuit = {
        "qubits": 2,
        "circuit": [rot("rx", 0.5, target=0), rot("rx", -0.5, target=0), *alternating()],
        "name": "kept out",
    }
    before = copy.deepcopy(circuit)
    out = t.optimize_circuit(circuit, target_depth=8)
    assert circuit == before and list(out) == ["qubits", "circuit"] and len(out["circuit"]) == 8
    assert lines(log, logging.DEBUG)[-1] == (
        "Circuit optimization: 12→8 depth, 12→8 gates, techniques=['gate_merging', "
        "'identity_removal', 'entanglement_pruning']"
    )
    assert t.current_depth == 4
    out = t.optimize_circuit({"circuit": alternating(3)}, epoch=5)
    assert out["qubits"] == 0 and t.current_depth == 4
    assert lines(log, logging.DEBUG)[-1].endswith("techniques=['gate_merging', 'identity_removal']")
    t.optimize_circuit({}, epoch=10, total_epochs=10)
    assert t.current_depth == 2


def test_all_passes_off_return_the_callers_list(log):
    gates = alternating()
    t = DepthAutotuner(enable_gate_merging=False, enable_identity_removal=False, enable_entanglement_pruning=0)
    out = t.optimize_circuit({"qubits": 2, "circuit": gates}, target_depth=1)
    assert out["circuit"] is gates
    assert lines(log, logging.DEBUG)[-1] == "Circuit optimization: 10→10 depth, 10→10 gates, techniques=[]"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda t: t.optimize_circuit({"circuit": (1, 2)}), TypeError),
        (lambda t: t.optimize_circuit({"circuit": [1, 2]}), AttributeError),
        (lambda t: t.optimize_circuit({"circuit": [rot("rx", "a"), rot("rx", "b")]}), TypeError),
        (lambda t: t.optimize_circuit([]), TypeError),
        (lambda t: t.get_depth_for_epoch(None, 10), TypeError),
        (lambda t: DepthAutotuner(adaptation_schedule=1), TypeError),
    ],
)
def test_errors(call, error):
    with pytest.raises(error):
        call(DepthAutotuner())


def test_result_record():
    assert [f.name for f in dataclasses.fields(CircuitOptimizationResult)] == [
        "original_depth",
        "optimized_depth",
        "original_gate_count",
        "optimized_gate_count",
        "optimization_time_ms",
        "techniques_applied",
    ]
    with pytest.raises(TypeError):
        CircuitOptimizationResult(1, 2, 3, 4, 5.0)
