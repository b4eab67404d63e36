"""The static performance analyzer: gate mix, utilization, parallelism, byte estimate, efficiency, suggestions
and comparisons, on core circuits and on minimal stand-ins where a value must be set directly."""

import dataclasses
import inspect
import math
import types
from typing import get_type_hints

import numpy as np
import pytest
from korvane.profiling.bottleneck_analysis import PerformanceAnalyzer, PerformanceMetrics, analyze_performance

from builders import controlled_circuits
from korvane.core import Gate, UnifiedCircuit
from korvane.core import GateType as G

LOW_PARALLELISM = "Low parallelism detected. Consider reordering gates to increase parallel execution."
UNEVEN = "Uneven qubit utilization. Some qubits are used much more than others."
DEEP = "High depth-to-gates ratio. Circuit may benefit from gate commutation optimizations."
TWO_QUBIT = "High ratio of two-qubit gates. These are typically more expensive to execute."


def idle_text(n):
    return f"{n} idle qubits detected. Consider reducing circuit width."


def circuit(n, *gates):
    c = UnifiedCircuit(n)
    for gate_type, targets in gates:
        c.add_gate(gate_type, targets)
    return c


def stand_in(n_qubits, depth, gates):
    """A circuit with its depth set directly."""
    return types.SimpleNamespace(n_qubits=n_qubits, depth=depth, gates=gates)


def one_qubit_gates(k):
    return [Gate(G.H, targets=[0]) for _ in range(k)]


class Sized:
    """A gate list of which only the length is read."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


@pytest.fixture
def analyzer():
    return PerformanceAnalyzer()


def test_records_and_construction():
    assert dataclasses.is_dataclass(PerformanceMetrics)
    assert [f.name for f in dataclasses.fields(PerformanceMetrics)] == [
        "execution_time",
        "memory_estimate",
        "gate_efficiency",
        "qubit_utilization",
        "parallelism_score",
    ]
    assert PerformanceMetrics.__doc__ == "Performance metrics for circuit analysis."
    assert PerformanceMetrics(1.0, 2, 3.0, 4.0, 5.0) == PerformanceMetrics(
        execution_time=1.0, memory_estimate=2, gate_efficiency=3.0, qubit_utilization=4.0, parallelism_score=5.0
    )
    a = PerformanceAnalyzer(1)
    assert (a.tolerance, type(a.tolerance), a.metrics_history) == (1.0, float, [])
    assert PerformanceAnalyzer().tolerance == 1e-10
    with pytest.raises(TypeError):
        PerformanceAnalyzer("x")
    with pytest.raises(TypeError):
        PerformanceAnalyzer(1e-10, 2)


def test_empty_circuit_analysis_and_suggestions(analyzer):
    c = circuit(3)
    a = analyzer.analyze_circuit(c)
    assert list(a) == [
        "n_qubits",
        "n_gates",
        "depth",
        "gate_distribution",
        "qubit_utilization",
        "parallelism_score",
        "memory_estimate",
        "efficiency",
    ]
    assert a["gate_distribution"] == {
        "gate_counts": {},
        "single_qubit_gates": 0,
        "two_qubit_gates": 0,
        "single_to_two_ratio": math.inf,
        "most_common_gate": None,
        "unique_gate_types": 0,
    }
    assert (a["n_gates"], a["depth"], a["parallelism_score"], a["memory_estimate"]) == (0, 0, 0.0, 16 * 8)
    assert analyzer.suggest_optimizations(c) == [LOW_PARALLELISM, idle_text(3), UNEVEN]
    assert analyze_performance(c) == a


@pytest.mark.parametrize(
    "gates, single, two, ratio",
    [
        ([(G.H, [0]), (G.X, [1])], 2, 0, math.inf),
        ([(G.H, [0]), (G.CNOT, [0, 1])], 1, 1, 1.0),
        ([(G.H, [0]), (G.X, [1]), (G.H, [2]), (G.CZ, [0, 1])], 3, 1, 3.0),
        ([(G.TOFFOLI, [0, 1, 2]), (G.H, [0])], 1, 0, math.inf),
    ],
)
def test_gate_distribution(analyzer, gates, single, two, ratio):
    d = analyzer._analyze_gate_distribution(circuit(3, *gates))
    assert (d["single_qubit_gates"], d["two_qubit_gates"], d["single_to_two_ratio"]) == (single, two, ratio)
    assert d["unique_gate_types"] == len({g for g, _ in gates})
    assert sum(d["gate_counts"].values()) == len(gates)


@pytest.mark.parametrize("make", controlled_circuits.case_params())
def test_controlled_gates_count_their_controls_as_qiskit_does(analyzer, make):
    qc = make()
    c = controlled_circuits.imported(qc)
    sizes = [i.operation.num_qubits for i in qc.data]
    d = analyzer._analyze_gate_distribution(c)
    assert (d["single_qubit_gates"], d["two_qubit_gates"]) == (sizes.count(1), sizes.count(2))
    usage = {q: 0 for q in range(qc.num_qubits)}
    for i in qc.data:
        for q in i.qubits:
            usage[qc.find_bit(q).index] += 1
    assert analyzer._analyze_qubit_utilization(c)["qubit_usage"] == usage


@pytest.mark.parametrize(
    "order, expected",
    [
        ([G.H, G.X, G.H, G.X], G.H),
        ([G.X, G.H, G.H, G.X], G.X),
        ([G.X, G.H, G.H], G.H),
    ],
)
def test_most_common_gate_takes_the_first_of_equal_counts(analyzer, order, expected):
    d = analyzer._analyze_gate_distribution(circuit(1, *[(g, [0]) for g in order]))
    assert d["most_common_gate"] is expected
    assert list(d["gate_counts"]) == list(dict.fromkeys(order))


@pytest.mark.parametrize(
    "c, score, rules",
    [
        (stand_in(2, 2, one_qubit_gates(4)), 1.0, set()),
        (stand_in(2, 1, one_qubit_gates(4)), 1.0, set()),  # quotient 2.0 is capped
        (stand_in(10, 10, one_qubit_gates(10)), 0.1, {LOW_PARALLELISM, DEEP}),
        (stand_in(1, 4, one_qubit_gates(4)), 1.0, {DEEP}),
        (stand_in(1, 0, one_qubit_gates(4)), 0.0, {LOW_PARALLELISM}),
        (stand_in(0, 4, []), 0.0, {LOW_PARALLELISM}),
    ],
)
def test_parallelism_table(analyzer, c, score, rules):
    assert analyzer._estimate_parallelism(c) == score
    if c.n_qubits:
        c.gates = [Gate(G.H, targets=[q % c.n_qubits]) for q in range(len(c.gates))]
        fired = set(analyzer.suggest_optimizations(c)) & {LOW_PARALLELISM, DEEP}
        assert fired == rules


def test_parallelism_of_a_real_circuit(analyzer):
    c = circuit(2, (G.H, [0]), (G.H, [1]), (G.H, [0]), (G.H, [1]))
    assert c.depth == 2
    assert analyzer._estimate_parallelism(c) == 1.0


def test_memory_estimate_is_exact_and_the_rule_compares_the_int(analyzer):
    c = circuit(26, *[(G.H, [q]) for q in range(10)])
    assert analyzer._estimate_memory(c) == 1_073_742_824
    assert analyzer.suggest_optimizations(c)[-1] == "Large memory requirement (1.07 GB). Consider circuit splitting."
    assert analyzer._estimate_memory(stand_in(25, 1, Sized(4_631_291))) == 1_000_000_012
    assert analyzer._estimate_memory(stand_in(25, 1, Sized(4_631_290))) == 999_999_912
    assert analyzer._estimate_memory(stand_in(100, 1, Sized(3))) == 16 * 2**100 + 300

    class Fixed(PerformanceAnalyzer):
        def _estimate_memory(self, circuit):
            return self.memory

    fixed = Fixed()
    for memory, fires in [(10**9, False), (10**9 + 1, True), (10**9 + 12, True)]:
        fixed.memory = memory
        assert any(s.startswith("Large memory") for s in fixed.suggest_optimizations(circuit(1))) == fires


def test_memory_text_overflows_beyond_the_float_range(analyzer):
    c = circuit(1020)
    assert analyzer.analyze_circuit(c)["memory_estimate"] == 16 * 2**1020
    with pytest.raises(OverflowError):
        analyzer.suggest_optimizations(c)
    assert "Large memory requirement (inf" not in str(analyzer.suggest_optimizations(circuit(1019)))


UTILIZATION_TABLE = [
    (circuit(3), {0: 0, 1: 0, 2: 0}, 0.0, 0, 0, 3, 0.0),
    (circuit(2, (G.H, [0]), (G.H, [1])), {0: 1, 1: 1}, 1.0, 1, 1, 0, 1.0),
    (circuit(3, (G.CNOT, [0, 1]), (G.H, [0])), {0: 2, 1: 1, 2: 0}, 1.0, 2, 0, 1, 0.18350341907227397),
    (circuit(4, *[(G.H, [3])] * 10), {0: 0, 1: 0, 2: 0, 3: 10}, 2.5, 10, 0, 3, -0.7320508075688774),
]


@pytest.mark.parametrize("c, usage, avg, most, least, idle, uniformity", UTILIZATION_TABLE)
def test_qubit_utilization_table(analyzer, c, usage, avg, most, least, idle, uniformity):
    u = analyzer._analyze_qubit_utilization(c)
    assert list(u) == [
        "qubit_usage",
        "avg_gates_per_qubit",
        "max_gates_on_qubit",
        "min_gates_on_qubit",
        "idle_qubits",
        "utilization_uniformity",
    ]
    assert u == {
        "qubit_usage": usage,
        "avg_gates_per_qubit": avg,
        "max_gates_on_qubit": most,
        "min_gates_on_qubit": least,
        "idle_qubits": idle,
        "utilization_uniformity": uniformity,
    }
    assert type(u["avg_gates_per_qubit"]) is float and type(u["utilization_uniformity"]) is float
    values = list(usage.values())
    if sum(values):
        assert u["utilization_uniformity"] == 1 - np.std(values) / np.mean(values)


def test_no_qubits_give_integer_zero_average(analyzer):
    u = analyzer._analyze_qubit_utilization(stand_in(0, 0, []))
    assert u == {
        "qubit_usage": {},
        "avg_gates_per_qubit": 0,
        "max_gates_on_qubit": 0,
        "min_gates_on_qubit": 0,
        "idle_qubits": 0,
        "utilization_uniformity": 0.0,
    }
    assert type(u["avg_gates_per_qubit"]) is int


def test_uniformity_matches_numpy_on_many_qubits(analyzer):
    rng = np.random.default_rng(7)
    for n in (9, 130, 1100):
        c = UnifiedCircuit(n)
        for q in rng.integers(0, n, size=3 * n):
            c.add_gate(G.H, [int(q)])
        usage = list(analyzer._analyze_qubit_utilization(c)["qubit_usage"].values())
        assert analyzer._analyze_qubit_utilization(c)["utilization_uniformity"] == 1 - np.std(usage) / np.mean(usage)


@pytest.mark.parametrize(
    "target, usage",
    [
        (5, None),
        (-1, None),
        (3, None),
        (1.5, None),
        (True, {0: 0, 1: 1, 2: 0}),
        (2.0, {0: 0, 1: 0, 2: 1}),
        (np.int64(0), {0: 1, 1: 0, 2: 0}),
    ],
)
def test_targets_are_looked_up_as_dict_keys(analyzer, target, usage):
    c = UnifiedCircuit(3)
    c.gates.append(Gate(G.H, targets=[target]))
    if usage is None:
        with pytest.raises(KeyError) as info:
            analyzer._analyze_qubit_utilization(c)
        assert info.value.args == (target,)
        if isinstance(target, int):  # the circuit's own depth refuses a float target first
            with pytest.raises(KeyError):
                analyzer.suggest_optimizations(c)
    else:
        assert analyzer._analyze_qubit_utilization(c)["qubit_usage"] == usage


def test_repeated_target_counts_twice(analyzer):
    c = UnifiedCircuit(2)
    c.gates.append(Gate(G.CNOT, targets=[1, 1]))
    assert analyzer._analyze_qubit_utilization(c)["qubit_usage"] == {0: 0, 1: 2}


@pytest.mark.parametrize(
    "c, expected",
    [
        (circuit(2, (G.H, [0]), (G.H, [1]), (G.H, [0])), [1.5, 1.5, 2 / 3, 0.25]),
        (circuit(3), [0.0, 0.0, 0.0, 0.0]),
        (stand_in(0, 3, one_qubit_gates(3)), [0.0, 1.0, 1.0, 0.0]),
        (stand_in(2, 0, one_qubit_gates(3)), [1.5, 0.0, 0.0, 0.0]),
    ],
)
def test_efficiency_metrics(analyzer, c, expected):
    e = analyzer._compute_efficiency_metrics(c)
    assert list(e) == ["gates_per_qubit", "gates_per_depth", "depth_to_gates_ratio", "sparsity"]
    assert list(e.values()) == expected
    assert all(type(v) is float for v in e.values())


def test_two_qubit_rule(analyzer):
    more_two = circuit(2, (G.CNOT, [0, 1]), (G.CZ, [0, 1]), (G.H, [0]))
    equal = circuit(2, (G.CNOT, [0, 1]), (G.H, [0]))
    assert TWO_QUBIT in analyzer.suggest_optimizations(more_two)
    assert TWO_QUBIT not in analyzer.suggest_optimizations(equal)


def test_idle_qubit_text_keeps_its_wording(analyzer):
    assert idle_text(1) in analyzer.suggest_optimizations(circuit(2, (G.H, [0])))
    assert idle_text(1) == "1 idle qubits detected. Consider reducing circuit width."


@pytest.mark.parametrize(
    "first, second, gate_pct, depth_pct",
    [
        (circuit(2, *[(G.H, [0])] * 10), circuit(2, *[(G.H, [0])] * 15), -50.0, -50.0),
        (circuit(2, *[(G.H, [0])] * 3), circuit(2, (G.H, [0])), 100 * 2 / 3, 100 * 2 / 3),
        (circuit(2), circuit(2, (G.H, [0])), 0.0, 0.0),
    ],
)
def test_compare_circuits(analyzer, first, second, gate_pct, depth_pct):
    cmp = analyzer.compare_circuits(first, second)
    assert list(cmp) == ["circuit1", "circuit2", "differences"]
    d = cmp["differences"]
    assert list(d) == [
        "gate_count_diff",
        "depth_diff",
        "memory_diff",
        "parallelism_diff",
        "gate_reduction_pct",
        "depth_reduction_pct",
    ]
    assert d["gate_count_diff"] == len(second.gates) - len(first.gates)
    assert d["memory_diff"] == 100 * (len(second.gates) - len(first.gates))
    assert (d["gate_reduction_pct"], d["depth_reduction_pct"]) == (gate_pct, depth_pct)


def test_comparing_a_circuit_with_itself(analyzer):
    c = circuit(3, (G.H, [0]), (G.CNOT, [0, 1]))
    assert analyzer.compare_circuits(c, c)["differences"] == {
        "gate_count_diff": 0,
        "depth_diff": 0,
        "memory_diff": 0,
        "parallelism_diff": 0.0,
        "gate_reduction_pct": 0.0,
        "depth_reduction_pct": 0.0,
    }


def test_steps_are_reached_through_the_instance():
    calls = []

    class Custom(PerformanceAnalyzer):
        def _estimate_parallelism(self, circuit):
            calls.append("parallelism")
            return 0.9

        def analyze_circuit(self, circuit):
            calls.append("analyze")
            return super().analyze_circuit(circuit)

    c = circuit(1, (G.H, [0]))
    custom = Custom()
    assert custom.analyze_circuit(c)["parallelism_score"] == 0.9
    assert LOW_PARALLELISM not in custom.suggest_optimizations(c)
    custom.compare_circuits(c, c)
    assert calls == ["analyze", "parallelism"] * 4

    class Missing(PerformanceAnalyzer):
        def _compute_efficiency_metrics(self, circuit):
            return {}

    with pytest.raises(KeyError):
        Missing().suggest_optimizations(c)


def test_circuit_errors_propagate(analyzer):
    with pytest.raises(AttributeError):
        analyzer.analyze_circuit(types.SimpleNamespace(n_qubits=1, gates=[]))
    with pytest.raises(AttributeError):
        analyzer._analyze_gate_distribution(types.SimpleNamespace(gates=[object()]))


def test_declared_types():
    assert str(inspect.signature(PerformanceAnalyzer)) == "(tolerance: float = 1e-10)"
    returns = {
        "analyze_circuit": dict,
        "_analyze_gate_distribution": dict,
        "_analyze_qubit_utilization": dict,
        "_estimate_parallelism": float,
        "_estimate_memory": int,
        "_compute_efficiency_metrics": dict,
        "suggest_optimizations": list[str],
    }
    for name, result in returns.items():
        assert get_type_hints(getattr(PerformanceAnalyzer, name)) == {"circuit": UnifiedCircuit, "return": result}
    assert get_type_hints(PerformanceAnalyzer.compare_circuits) == {
        "circuit1": UnifiedCircuit,
        "circuit2": UnifiedCircuit,
        "return": dict,
    }
    assert get_type_hints(analyze_performance) == {"circuit": UnifiedCircuit, "return": dict}
