"""The per-gate circuit profiler: the walk over live gate lists, timing windows on perf_counter's clock,
history, counts, bottlenecks, comparisons and summaries."""

import dataclasses
import inspect
import math
import time
import types
from typing import Callable, Optional, get_type_hints

import numpy as np
import pytest
from korvane.profiling.gate_profiler import CircuitProfile, CircuitProfiler, GateProfile, profile_circuit

from korvane.core import Gate, UnifiedCircuit
from korvane.core import GateType as G
from korvane.profiling import gate_profiler


def circuit(*gates, n=3):
    c = UnifiedCircuit(n)
    for gate_type, targets in gates:
        c.add_gate(gate_type, targets)
    return c


def record(t, gate_type=G.H, position=0):
    return GateProfile(gate_type=gate_type, targets=[0], execution_time=t, position=position)


def hand_profile(times, total=1.0, n_qubits=2, n_gates=None, depth=1):
    records = [record(t, position=i) for i, t in enumerate(times)]
    return CircuitProfile(n_qubits, len(times) if n_gates is None else n_gates, depth, total, records)


@pytest.fixture
def profiler():
    return CircuitProfiler()


def test_records():
    assert [f.name for f in dataclasses.fields(GateProfile)] == ["gate_type", "targets", "execution_time", "position"]
    assert [f.name for f in dataclasses.fields(CircuitProfile)] == [
        "n_qubits",
        "n_gates",
        "depth",
        "total_time",
        "gate_profiles",
        "gate_counts",
        "avg_gate_time",
    ]
    assert (GateProfile.__doc__, CircuitProfile.__doc__, CircuitProfiler.__doc__) == (
        "Profile data for a single gate.",
        "Profile data for an entire circuit.",
        "Profiler for quantum circuits.",
    )
    a, b = CircuitProfile(1, 0, 0, 0.0), CircuitProfile(1, 0, 0, 0.0)
    assert a == b and a.gate_profiles is not b.gate_profiles and a.gate_counts is not b.gate_counts


@pytest.mark.parametrize(
    "records, total, given, avg",
    [
        (2, 1.0, 9.0, 0.5),
        (0, 1.0, 0.3, 0.3),
        (0, 1.0, None, 0.0),
        (4, 2, 0.0, 0.5),
    ],
)
def test_average_is_derived_at_construction(records, total, given, avg):
    kwargs = {} if given is None else {"avg_gate_time": given}
    p = CircuitProfile(1, records, 1, total, [record(0.1)] * records, **kwargs)
    assert p.avg_gate_time == avg
    p.gate_profiles.append(record(0.1))
    assert p.avg_gate_time == avg


def test_recording_callable_sees_every_gate_in_order(profiler):
    c = circuit((G.H, [0]), (G.CNOT, [0, 1]), (G.X, [2]), (G.H, [1]))
    seen = []
    p = profiler.profile_circuit(c, lambda g: seen.append(g) or "ignored")
    assert len(seen) == 4 and all(a is b for a, b in zip(seen, c.gates))
    assert [r.position for r in p.gate_profiles] == [0, 1, 2, 3]
    assert all(r.targets is g.targets and r.gate_type is g.gate_type for r, g in zip(p.gate_profiles, c.gates))
    assert (p.n_qubits, p.n_gates, p.depth) == (3, 4, c.depth)
    assert p.gate_counts == {G.H: 2, G.CNOT: 1, G.X: 1} and list(p.gate_counts) == [G.H, G.CNOT, G.X]
    assert profiler.profiles == [p] and profiler.profiles[0] is p
    assert p.avg_gate_time == p.total_time / 4


def test_raising_callable_leaves_the_history_unchanged(profiler):
    profiler.profile_circuit(circuit((G.H, [0])), lambda g: None)
    calls = []

    def fail_third(g):
        calls.append(g)
        if len(calls) == 3:
            raise ValueError("third")

    with pytest.raises(ValueError, match="third"):
        profiler.profile_circuit(circuit(*[(G.H, [0])] * 5), fail_third)
    assert len(calls) == 3 and len(profiler.profiles) == 1


def test_the_walk_follows_a_list_changed_during_the_run(profiler):
    c = circuit((G.H, [0]), (G.X, [1]))

    def grow_once(g):
        if len(c.gates) == 2:
            c.gates.append(Gate(G.Z, targets=[2]))

    p = profiler.profile_circuit(c, grow_once)
    assert [r.gate_type for r in p.gate_profiles] == [G.H, G.X, G.Z] and p.n_gates == 3

    c = circuit(*[(G.H, [0])] * 4)
    p = profiler.profile_circuit(c, lambda g: c.gates.clear())
    assert (len(p.gate_profiles), p.n_gates) == (1, 0)


def test_gates_may_be_any_iterable(profiler):
    gates = (Gate(G.H, targets=[0]), Gate(G.H, targets=[1]))
    c = types.SimpleNamespace(n_qubits=2, depth=1, gates=gates)
    assert profiler.profile_circuit(c, lambda g: None).gate_counts == {G.H: 2}


def test_counts_use_dict_semantics_and_distribution_sums(profiler):
    h1, h2 = "".join(["h", "h"]), "".join(["h", "h"])
    assert h1 == h2 and h1 is not h2
    gates = [types.SimpleNamespace(gate_type=t, targets=[0]) for t in [h1, "x", h2, "x", h1, h2, h1]]
    c = types.SimpleNamespace(n_qubits=1, depth=7, gates=gates)
    p = profiler.profile_circuit(c, lambda g: None)
    assert p.gate_counts == {"hh": 5, "x": 2} and list(p.gate_counts) == ["hh", "x"]
    assert next(iter(p.gate_counts)) is h1
    dist = profiler.get_gate_time_distribution(p)
    assert list(dist) == ["hh", "x"]
    assert dist["hh"] == sum(r.execution_time for r in p.gate_profiles if r.gate_type == "hh")
    assert profiler.get_gate_time_distribution(CircuitProfile(1, 0, 0, 0.0)) == {}


def test_windows_lie_inside_the_run_on_the_perf_counter_clock(profiler):
    marks = []

    def work(g):
        start = time.perf_counter()
        sum(range(2000))
        marks.append((start, time.perf_counter()))

    before = time.perf_counter()
    p = profiler.profile_circuit(circuit(*[(G.H, [0])] * 20), work)
    after = time.perf_counter()
    assert all(r.execution_time >= b - a for r, (a, b) in zip(p.gate_profiles, marks))
    assert sum(r.execution_time for r in p.gate_profiles) <= p.total_time <= after - before


def test_default_action_sleeps(profiler):
    p = profile_circuit(circuit((G.H, [0]), (G.CNOT, [0, 1]), (G.X, [2])))
    assert all(r.execution_time >= 1e-6 for r in p.gate_profiles)
    falsy = profiler.profile_circuit(circuit((G.H, [0])), 0)
    assert falsy.gate_profiles[0].execution_time >= 1e-6


def test_empty_circuit(profiler):
    p = profiler.profile_circuit(circuit(), lambda g: None)
    assert (p.gate_profiles, p.gate_counts, p.n_gates, p.avg_gate_time) == ([], {}, 0, 0.0)
    assert p.total_time >= 0.0 and profiler.profiles == [p]
    s = profiler.get_summary(p)
    assert [s[k] for k in ["min_gate_time", "max_gate_time", "std_gate_time", "time_per_gate"]] == [0.0] * 4
    assert profiler.get_bottlenecks(p) == []


def test_record_classes_are_read_from_the_module(profiler, monkeypatch):
    class Marked(GateProfile):
        pass

    monkeypatch.setattr(gate_profiler, "GateProfile", Marked)
    p = profile_circuit(circuit((G.H, [0])), lambda g: None)
    assert type(p.gate_profiles[0]) is Marked


@pytest.mark.parametrize(
    "times, total, threshold, expected",
    [
        ([0.05, 0.1, 0.2, 0.3], 1.0, 0.1, [3, 2]),  # equal to the cutoff is left out
        ([0.05, 0.0, 0.2], 1.0, 0, [2, 0]),
        ([0.05, 0.0, 0.2], 0.0, 0.1, [2, 0]),
        ([0.3, 0.5, 0.3, 0.5], 1.0, 0.25, [1, 3, 0, 2]),  # ties keep circuit order
        ([0.3, 0.5], 1.0, 1, []),  # an int threshold
        ([0.3, float("nan"), 0.5], 1.0, 0.1, [2, 0]),
    ],
)
def test_bottlenecks(profiler, times, total, threshold, expected):
    p = hand_profile(times, total)
    found = profiler.get_bottlenecks(p, threshold)
    assert [r.position for r in found] == expected
    assert all(any(r is own for own in p.gate_profiles) for r in found)
    assert found == sorted(
        (r for r in p.gate_profiles if r.execution_time > total * threshold),
        key=lambda r: r.execution_time,
        reverse=True,
    )


def test_bottleneck_threshold_must_be_real(profiler):
    with pytest.raises(TypeError):
        profiler.get_bottlenecks(hand_profile([0.1]), "0.1")
    assert profiler.get_bottlenecks(hand_profile([0.1, 0.3]), threshold=np.float64(0.2))[0].position == 1


@pytest.mark.parametrize(
    "t1, t2, ratio, speedup",
    [
        (2.0, 1.0, 0.5, 2.0),
        (1.0, 1.0, 1.0, 1.0),
        (0.0, 1.0, math.inf, 0.0),
        (-1.0, 1.0, math.inf, -1.0),
        (1.0, 0.0, 0.0, math.inf),
        (1.0, -2.0, -2.0, math.inf),
    ],
)
def test_compare_profiles(profiler, t1, t2, ratio, speedup):
    a, b = hand_profile([0.1], t1, n_gates=3, depth=2), hand_profile([0.1], t2, n_gates=5, depth=1)
    assert profiler.compare_profiles(a, b) == {
        "time_diff": t2 - t1,
        "time_ratio": ratio,
        "gate_count_diff": 2,
        "depth_diff": -1,
        "speedup": speedup,
    }


def test_comparing_a_profile_with_itself(profiler):
    p = profiler.profile_circuit(circuit((G.H, [0])), lambda g: None)
    assert profiler.compare_profiles(p, p) == {
        "time_diff": 0.0,
        "time_ratio": 1.0,
        "gate_count_diff": 0,
        "depth_diff": 0,
        "speedup": 1.0,
    }


def test_summary_statistics_are_numpys(profiler):
    rng = np.random.default_rng(3)
    c = circuit(*[(G.H, [q % 3]) for q in range(300)])
    p = profiler.profile_circuit(c, lambda g: None)
    s = profiler.get_summary(p)
    times = [r.execution_time for r in p.gate_profiles]
    assert list(s) == [
        "n_qubits",
        "n_gates",
        "depth",
        "total_time",
        "avg_gate_time",
        "min_gate_time",
        "max_gate_time",
        "std_gate_time",
        "gate_counts",
        "time_per_qubit",
        "time_per_gate",
    ]
    assert (s["min_gate_time"], s["max_gate_time"]) == (min(times), max(times))
    assert s["std_gate_time"] == np.std(times) and type(s["std_gate_time"]) is float
    assert (s["time_per_qubit"], s["time_per_gate"]) == (p.total_time / 3, p.total_time / 300)
    assert s["gate_counts"] is p.gate_counts
    hand = hand_profile(list(rng.random(257)), n_qubits=0)
    s = profiler.get_summary(hand)
    assert s["std_gate_time"] == np.std([r.execution_time for r in hand.gate_profiles])
    assert s["time_per_qubit"] == 0.0 and s["avg_gate_time"] == hand.avg_gate_time


def test_summary_of_one_record(profiler):
    s = profiler.get_summary(hand_profile([0.25]))
    assert s["min_gate_time"] == s["max_gate_time"] == 0.25 and s["std_gate_time"] == 0.0


def test_history_keeps_every_profile_and_the_module_function_keeps_none(profiler):
    c = circuit((G.H, [0]))
    first, second = profiler.profile_circuit(c, lambda g: None), profiler.profile_circuit(c)
    assert profiler.profiles[0] is first and profiler.profiles[1] is second
    assert isinstance(profile_circuit(c, lambda g: None), CircuitProfile)


def test_declared_types():
    hints = {"circuit": UnifiedCircuit, "execute_fn": Optional[Callable], "return": CircuitProfile}
    assert get_type_hints(CircuitProfiler.profile_circuit) == get_type_hints(profile_circuit) == hints
    assert inspect.signature(profile_circuit).parameters["circuit"].annotation is UnifiedCircuit
