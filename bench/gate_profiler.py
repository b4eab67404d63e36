"""Per-gate profiling: korvane's CircuitProfiler against the same profiler written as a plain Python loop.

A 100,000-gate circuit is profiled with a no-op execute_fn. The Python reference reads time.perf_counter()
around the same call and builds the same records (a GateProfile dataclass per gate, the counts, the
CircuitProfile). The bare call loop (`for g in gates: fn(g)`) is timed too; what each profiler spends per
gate beyond it is its overhead. Every side runs once to warm up, then the sides take turns over rounds, each run
after a collection with the cyclic collector paused; prints minimum and median ns per gate.

    PYTHONPATH=src python bench/gate_profiler.py
"""

import gc
import time

from korvane.profiling.gate_profiler import CircuitProfile, CircuitProfiler, GateProfile
from sidebyside import compare, machine

from korvane.core import GateType, UnifiedCircuit

N_GATES, ROUNDS = 100_000, 7


def build_circuit():
    c = UnifiedCircuit(8)
    kinds = [GateType.H, GateType.X, GateType.RZ, GateType.CNOT]
    for i in range(N_GATES):
        kind = kinds[i % 4]
        if kind is GateType.CNOT:
            c.add_gate(kind, [i % 8, (i + 1) % 8])
        elif kind is GateType.RZ:
            c.add_gate(kind, [i % 8], {"angle": 0.1})
        else:
            c.add_gate(kind, [i % 8])
    return c


def noop(gate):
    return None


def reference_profile(circuit, execute_fn):
    """The profiler as plain Python: perf_counter around the call, the same records and counts."""
    start = time.perf_counter()
    gate_profiles, gate_counts = [], {}
    for i, gate in enumerate(circuit.gates):
        t0 = time.perf_counter()
        if execute_fn:
            execute_fn(gate)
        else:
            time.sleep(1e-6)
        elapsed = time.perf_counter() - t0
        gate_profiles.append(
            GateProfile(gate_type=gate.gate_type, targets=gate.targets, execution_time=elapsed, position=i)
        )
        gate_counts[gate.gate_type] = gate_counts.get(gate.gate_type, 0) + 1
    total = time.perf_counter() - start
    return CircuitProfile(
        n_qubits=circuit.n_qubits,
        n_gates=len(circuit.gates),
        depth=0,
        total_time=total,
        gate_profiles=gate_profiles,
        gate_counts=gate_counts,
    )


def bare_calls(circuit, execute_fn):
    for gate in circuit.gates:
        execute_fn(gate)


def main():
    circuit = build_circuit()
    profiler = CircuitProfiler()
    ours = profiler.profile_circuit(circuit, noop)
    ref = reference_profile(circuit, noop)
    assert ours.gate_counts == ref.gate_counts and len(ours.gate_profiles) == len(ref.gate_profiles) == N_GATES
    assert [g.targets for g in ours.gate_profiles[:8]] == [g.targets for g in ref.gate_profiles[:8]]

    gc.disable()
    try:
        times = compare(
            {
                "korvane CircuitProfiler": lambda: CircuitProfiler().profile_circuit(circuit, noop),
                "Python reference loop": lambda: reference_profile(circuit, noop),
                "bare call loop": lambda: bare_calls(circuit, noop),
            },
            ROUNDS,
            before=gc.collect,
        )
    finally:
        gc.enable()
    print(f"{machine()}; {N_GATES:,} gates, no-op execute_fn; {ROUNDS} rounds after a warm-up")
    print(times.line("ns per gate, min / median", unit=1e9 / N_GATES, suffix="ns"))
    over = {stat: [getattr(times, stat)(k) - getattr(times, stat)(2) for k in (0, 1)] for stat in ("min", "median")}
    print(
        f"  overhead beyond the call, ns per gate: korvane {over['min'][0] / N_GATES * 1e9:.1f}, "
        f"reference {over['min'][1] / N_GATES * 1e9:.1f} (minima)"
    )
    print(
        f"  overhead ratio korvane / reference: min {over['min'][0] / over['min'][1]:.3f} "
        f"median {over['median'][0] / over['median'][1]:.3f} (goal: below 0.5)"
    )


if __name__ == "__main__":
    main()
