"""The optimization profiler: one measurement, timing, verification, comparisons, statistics, benchmarks and
the text report, end to end around the core optimizer with Cirq's unitaries as the verification."""

import dataclasses
import inspect
import math
import time
import types
import warnings
from typing import Callable, Optional, get_type_hints

import cirq
import numpy as np
import pytest
from korvane.profiling.optimizer_benchmarks import OptimizationProfiler, OptimizationResult, profile_optimization

import korvane.core  # noqa: F401  (attaches the converters)
from korvane.core import CircuitOptimizer, UnifiedCircuit
from korvane.core import GateType as G

STRATEGIES = ["none", "basic", "aggressive", "ionq_native", "depth", "gate_count"]
FIELDS = [
    "original_gates",
    "optimized_gates",
    "original_depth",
    "optimized_depth",
    "optimization_time",
    "gate_reduction",
    "depth_reduction",
    "gate_reduction_pct",
    "depth_reduction_pct",
    "preserves_functionality",
]


def sized(gates, depth):
    """A circuit of which only len(gates) and depth are read."""
    return types.SimpleNamespace(gates=[None] * gates, depth=depth)


def redundant_circuit():
    c = UnifiedCircuit(3)
    for gate_type, targets, params in [
        (G.H, [0], None),
        (G.H, [0], None),
        (G.X, [1], None),
        (G.RZ, [2], {"angle": 0.3}),
        (G.RZ, [2], {"angle": 0.4}),
        (G.CNOT, [0, 1], None),
        (G.CNOT, [0, 1], None),
        (G.H, [1], None),
        (G.CNOT, [1, 2], None),
        (G.T, [0], None),
        (G.RY, [0], {"angle": 1.1}),
    ]:
        c.add_gate(gate_type, targets, params)
    return c


def cirq_unitary(c):
    return cirq.Circuit(c.to_cirq()).unitary(qubit_order=cirq.LineQubit.range(c.n_qubits))


def same_unitary(original, optimized):
    """Equal up to a global phase, by Cirq's own unitaries."""
    return cirq.allclose_up_to_global_phase(cirq_unitary(original), cirq_unitary(optimized), atol=1e-9)


@pytest.fixture
def profiler():
    return OptimizationProfiler()


def test_record_shape():
    assert dataclasses.is_dataclass(OptimizationResult)
    assert [f.name for f in dataclasses.fields(OptimizationResult)] == FIELDS
    assert OptimizationResult.__doc__ == "Results from an optimization profiling run."
    assert profile_optimization.__doc__ == "Convenience function to profile an optimization."
    r = OptimizationResult(*range(10))
    assert repr(r).startswith("OptimizationResult(original_gates=0, optimized_gates=1,")
    assert r == OptimizationResult(**dict(zip(FIELDS, range(10))))


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_core_optimizer_end_to_end(profiler, strategy):
    original = redundant_circuit()
    optimizer = CircuitOptimizer(strategy=strategy)
    r = profiler.profile_optimization_with_timing(original, optimizer.optimize, same_unitary)
    optimized = optimizer.optimize(original)
    assert r.preserves_functionality is True
    assert (r.original_gates, r.optimized_gates) == (11, len(optimized.gates))
    assert (r.original_depth, r.optimized_depth) == (original.depth, optimized.depth)
    assert r.gate_reduction == 11 - len(optimized.gates)
    assert r.gate_reduction_pct == 100 * r.gate_reduction / 11
    assert r.optimization_time > 0.0
    assert profiler.results == [r]


def test_a_wrong_optimization_fails_verification(profiler):
    original = redundant_circuit()

    def drop_last(c):
        out = c.copy()
        out.gates.pop()
        return out

    assert profiler.profile_optimization_with_timing(original, drop_last, same_unitary).preserves_functionality is False
    assert profiler.get_statistics()["failed_optimizations"] == 1


@pytest.mark.parametrize(
    "before, after, reduction, pct",
    [
        ((20, 10), (15, 8), (5, 2), (25.0, 20.0)),
        ((20, 10), (22, 12), (-2, -2), (-10.0, -20.0)),
        ((3, 3), (2, 2), (1, 1), (33.333333333333336, 33.333333333333336)),
        ((0, 0), (4, 3), (-4, -3), (0.0, 0.0)),
        ((5, -1), (5, -2), (0, 1), (0.0, 0.0)),
    ],
)
def test_reductions_and_percentages(profiler, before, after, reduction, pct):
    r = profiler.profile_optimization(sized(*before), sized(*after))
    assert (r.gate_reduction, r.depth_reduction) == reduction
    assert (r.gate_reduction_pct, r.depth_reduction_pct) == pct
    assert (r.optimization_time, r.preserves_functionality) == (0.0, True)


class Halt(BaseException):
    pass


def raises(a, b):
    raise ValueError("no")


def interrupts(a, b):
    raise Halt()


@pytest.mark.parametrize(
    "verify_fn, stored",
    [
        (None, True),
        (raises, False),
        (lambda a, b: None, None),
        (lambda a, b: 3, 3),
        (lambda a, b: "x", "x"),
        (True, False),
        (lambda a, b: 0, 0),
    ],
)
def test_verification_table(profiler, verify_fn, stored):
    r = profiler.profile_optimization(sized(4, 2), sized(3, 2), verify_fn)
    assert r.preserves_functionality == stored and type(r.preserves_functionality) is type(stored)
    stats = profiler.get_statistics()
    assert stats["successful_optimizations"] == int(bool(stored))
    assert ("\u2713 Yes" if stored else "\u2717 No") in profiler.generate_report(r)


def test_verification_is_called_once_with_both_circuits_and_interrupts_propagate(profiler):
    seen = []
    a, b = sized(2, 1), sized(1, 1)
    profiler.profile_optimization(a, b, lambda x, y: seen.append((x, y)) or True)
    assert len(seen) == 1 and seen[0][0] is a and seen[0][1] is b
    with pytest.raises(Halt):
        profiler.profile_optimization(a, b, interrupts)
    assert len(profiler.results) == 1


def test_timing_covers_only_the_optimization(profiler):
    marks = {}

    def optimize(c):
        marks["in"] = time.perf_counter()
        time.sleep(0.002)
        marks["out"] = time.perf_counter()
        return c

    def verify(a, b):
        marks["verify"] = time.perf_counter()
        time.sleep(0.01)
        return True

    before = time.perf_counter()
    r = profiler.profile_optimization_with_timing(sized(3, 2), optimize, verify)
    assert marks["out"] - marks["in"] <= r.optimization_time <= marks["verify"] - before
    assert profiler.results[-1] is r


def test_timed_measurement_goes_through_the_instance():
    class Counting(OptimizationProfiler):
        def profile_optimization(self, original, optimized, verify_fn=None):
            self.calls = getattr(self, "calls", 0) + 1
            return super().profile_optimization(original, optimized, verify_fn)

    p = Counting()
    p.benchmark_optimization([sized(2, 2), sized(3, 1)], lambda c: sized(1, 1))
    p.compare_optimizations(sized(2, 2), {"a": sized(1, 1)})
    assert p.calls == 3 and len(p.results) == 3


def test_failing_optimizations_leave_earlier_records(profiler):
    def optimize(c):
        if len(c.gates) == 3:
            raise RuntimeError("boom")
        return sized(1, 1)

    with pytest.raises(RuntimeError, match="boom"):
        profiler.benchmark_optimization([sized(2, 2), sized(3, 3), sized(4, 4)], optimize)
    assert [r.original_gates for r in profiler.results] == [2]
    with pytest.raises(AttributeError):
        profiler.profile_optimization(types.SimpleNamespace(gates=[]), sized(1, 1))
    assert len(profiler.results) == 1


def test_compare_optimizations(profiler):
    original = sized(10, 10)
    cmp = profiler.compare_optimizations(original, {"a": sized(8, 5), "b": sized(6, 9), "c": sized(6, 5)})
    assert list(cmp) == ["a", "b", "c", "best_gate_reduction", "best_depth_reduction"]
    assert cmp["b"] == {
        "gate_reduction": 4,
        "gate_reduction_pct": 40.0,
        "depth_reduction": 1,
        "depth_reduction_pct": 10.0,
        "final_gates": 6,
        "final_depth": 9,
        "preserves_functionality": True,
    }
    assert (cmp["best_gate_reduction"], cmp["best_depth_reduction"]) == ("b", "a")
    assert profiler.get_statistics()["n_optimizations"] == 3
    assert profiler.compare_optimizations(original, {}) == {}


def test_compare_collisions_and_unverified_candidates(profiler):
    cmp = profiler.compare_optimizations(sized(4, 4), {"best_gate_reduction": sized(2, 2), "x": sized(3, 3)})
    assert cmp["best_gate_reduction"] == "best_gate_reduction"

    class Failing(OptimizationProfiler):
        def profile_optimization(self, original, optimized, verify_fn=None):
            r = super().profile_optimization(original, optimized, verify_fn)
            r.preserves_functionality = len(optimized.gates) > 2
            return r

    cmp = Failing().compare_optimizations(sized(4, 4), {"good": sized(3, 3), "better": sized(1, 1)})
    assert cmp["best_gate_reduction"] == "good"
    assert "best_gate_reduction" not in Failing().compare_optimizations(sized(4, 4), {"bad": sized(1, 1)})


@pytest.mark.parametrize("bad", [[], None, types.MappingProxyType({})])
def test_optimizations_must_be_a_dict(profiler, bad):
    with pytest.raises(TypeError, match=r"Argument 'optimizations' has incorrect type \(expected dict, got "):
        profiler.compare_optimizations(sized(1, 1), bad)


@pytest.mark.parametrize("bad", [(), None, np.array([])])
def test_circuits_must_be_a_list(profiler, bad):
    with pytest.raises(TypeError, match=r"Argument 'circuits' has incorrect type \(expected list, got "):
        profiler.benchmark_optimization(bad, lambda c: c)
    assert profiler.results == []


def test_statistics(profiler):
    assert profiler.get_statistics() == {}
    profiler.profile_optimization(sized(10, 4), sized(5, 4))
    profiler.profile_optimization_with_timing(sized(4, 4), lambda c: sized(3, 2))
    profiler.profile_optimization(sized(2, 2), sized(2, 2), raises)
    stats = profiler.get_statistics()
    assert list(stats) == [
        "n_optimizations",
        "avg_gate_reduction_pct",
        "avg_depth_reduction_pct",
        "avg_optimization_time",
        "max_gate_reduction_pct",
        "max_depth_reduction_pct",
        "min_optimization_time",
        "max_optimization_time",
        "successful_optimizations",
        "failed_optimizations",
    ]
    times = [r.optimization_time for r in profiler.results]
    assert stats["n_optimizations"] == 3
    assert stats["avg_gate_reduction_pct"] == np.mean([50.0, 25.0, 0.0])
    assert stats["avg_depth_reduction_pct"] == np.mean([0.0, 50.0, 0.0])
    assert stats["avg_optimization_time"] == np.mean(times)
    assert (stats["max_gate_reduction_pct"], stats["max_depth_reduction_pct"]) == (50.0, 50.0)
    assert (stats["min_optimization_time"], stats["max_optimization_time"]) == (0.0, times[1])
    assert (stats["successful_optimizations"], stats["failed_optimizations"]) == (2, 1)


def test_benchmark(profiler):
    circuits = [sized(10, 5), sized(4, 4), sized(8, 2)]
    out = profiler.benchmark_optimization(
        circuits, lambda c: sized(len(c.gates) // 2, c.depth), lambda a, b: len(a.gates) > 5
    )
    assert list(out) == [
        "n_circuits",
        "avg_gate_reduction_pct",
        "std_gate_reduction_pct",
        "avg_depth_reduction_pct",
        "std_depth_reduction_pct",
        "avg_time",
        "std_time",
        "total_time",
        "success_rate",
        "results",
    ]
    times = [r.optimization_time for r in out["results"]]
    assert out["n_circuits"] == 3 and out["results"] == profiler.results
    assert (out["avg_gate_reduction_pct"], out["std_gate_reduction_pct"]) == (50.0, 0.0)
    assert (out["avg_time"], out["std_time"], out["total_time"]) == (np.mean(times), np.std(times), sum(times))
    assert out["success_rate"] == 2 / 3


def test_empty_benchmark(profiler):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = profiler.benchmark_optimization([], lambda c: c)
    assert {w.category for w in caught} == {RuntimeWarning}
    assert out["n_circuits"] == 0 and out["results"] == []
    assert all(
        math.isnan(out[k])
        for k in [
            "avg_gate_reduction_pct",
            "std_gate_reduction_pct",
            "avg_depth_reduction_pct",
            "std_depth_reduction_pct",
            "avg_time",
            "std_time",
        ]
    )
    assert (out["total_time"], type(out["total_time"]), out["success_rate"]) == (0, int, 0.0)


def report_of(**changes):
    values = dict(
        original_gates=20,
        optimized_gates=15,
        original_depth=10,
        optimized_depth=8,
        optimization_time=0.0123,
        gate_reduction=5,
        depth_reduction=2,
        gate_reduction_pct=25.0,
        depth_reduction_pct=20.0,
        preserves_functionality=True,
    )
    values.update(changes)
    return OptimizationProfiler().generate_report(OptimizationResult(**values))


def test_report_golden():
    assert report_of() == "\n".join(
        [
            "=" * 60,
            "OPTIMIZATION PROFILE REPORT",
            "=" * 60,
            "Original Gates: 20",
            "Optimized Gates: 15",
            "Gate Reduction: 5 (25.00%)",
            "",
            "Original Depth: 10",
            "Optimized Depth: 8",
            "Depth Reduction: 2 (20.00%)",
            "",
            "Optimization Time: 0.012300 seconds",
            "Preserves Functionality: \u2713 Yes",
            "=" * 60,
        ]
    )


@pytest.mark.parametrize(
    "changes, line, text",
    [
        (dict(optimized_gates=22, gate_reduction=-2, gate_reduction_pct=-10.0), 5, "Gate Reduction: -2 (-10.00%)"),
        (dict(gate_reduction=1, gate_reduction_pct=100 * 1 / 3), 5, "Gate Reduction: 1 (33.33%)"),
        (dict(depth_reduction_pct=float("nan")), 9, "Depth Reduction: 2 (nan%)"),
        (dict(optimization_time=0.0), 11, "Optimization Time: 0.000000 seconds"),
        (dict(optimization_time=2.5e-7), 11, "Optimization Time: 0.000000 seconds"),
        (dict(optimization_time=5e-7 + 1e-12), 11, "Optimization Time: 0.000001 seconds"),
        (dict(preserves_functionality=0), 12, "Preserves Functionality: \u2717 No"),
        (dict(preserves_functionality="x"), 12, "Preserves Functionality: \u2713 Yes"),
    ],
)
def test_report_lines(changes, line, text):
    lines = report_of(**changes).split("\n")
    assert len(lines) == 14 and lines[line] == text


def test_report_reads_any_object_with_the_fields(profiler):
    r = types.SimpleNamespace(**dict(zip(FIELDS, [3, 2, 1, 1, 0.5, 1, 0, 100 / 3, 0.0, True])))
    report = profiler.generate_report(r)
    assert "Gate Reduction: 1 (33.33%)" in report and not report.endswith("\n")
    assert profiler.results == []


def test_module_function_uses_a_fresh_profiler():
    r = profile_optimization(sized(3, 3), sized(2, 3), lambda a, b: True)
    assert (r.gate_reduction_pct, r.preserves_functionality) == (33.333333333333336, True)


def test_declared_types():
    check = {
        "original": UnifiedCircuit,
        "optimized": UnifiedCircuit,
        "verify_fn": Optional[Callable],
        "return": OptimizationResult,
    }
    assert get_type_hints(OptimizationProfiler.profile_optimization) == get_type_hints(profile_optimization) == check
    assert get_type_hints(OptimizationProfiler.profile_optimization_with_timing) == {
        "original": UnifiedCircuit,
        "optimization_fn": Callable,
        "verify_fn": Optional[Callable],
        "return": OptimizationResult,
    }
    assert get_type_hints(OptimizationProfiler.compare_optimizations) == {
        "original": UnifiedCircuit,
        "optimizations": dict[str, UnifiedCircuit],
        "return": dict,
    }
    assert get_type_hints(OptimizationProfiler.benchmark_optimization)["circuits"] == list[UnifiedCircuit]
    assert inspect.signature(OptimizationProfiler.generate_report).return_annotation is str
    assert get_type_hints(OptimizationProfiler.get_statistics) == {"return": dict}
