"""Circuit caches: structure-cache template hits against the Python builder and Qiskit's assign_parameters, and
puts into a full results level of the multi-level cache (oldest-first index against the full scan).

The template-hit comparison warms every side, then lets them take turns over REPEATS rounds (a fresh cache per
korvane round, hit 10^4 times; Qiskit's assign_parameters at its defaults on 10^3 parameter sets); prints
microseconds per request (minimum / median) and korvane's ratios to each (below 1 korvane is faster)."""

import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no BLAS work here: keep its idle threads from spinning

import numpy as np
from korvane.backends.backend_protocol import ExecutionResult, GateType, QuantumCircuit, QuantumGate
from korvane.ml.execution_memo import QuantumCircuitCache
from korvane.ml.structure_cache import SmartCircuitCache
from qiskit import QuantumCircuit as QiskitCircuit
from qiskit.circuit import ParameterVector
from sidebyside import compare, machine

N_QUBITS = 20
LAYERS = 3
N_PARAMS = N_QUBITS * LAYERS
REQUESTS = 10_000
PUTS = 100_000
SCAN_PUTS = 2_000
REPEATS = 3


def builder(params, inputs):
    """3 layers of RY on every qubit, each followed by a CNOT chain; parameter i in the i-th rotation slot."""
    gates = []
    k = 0
    for _ in range(LAYERS):
        for q in range(N_QUBITS):
            gates.append({"gate": "ry", "target": q, "rotation": params[k]})
            k += 1
        for q in range(N_QUBITS - 1):
            gates.append({"gate": "cnot", "control": q, "target": q + 1})
    return {"qubits": N_QUBITS, "circuit": gates}


def float_builder(params, inputs):
    """The same circuit with every rotation converted to a Python float."""
    gates = []
    k = 0
    for _ in range(LAYERS):
        for q in range(N_QUBITS):
            gates.append({"gate": "ry", "target": q, "rotation": float(params[k])})
            k += 1
        for q in range(N_QUBITS - 1):
            gates.append({"gate": "cnot", "control": q, "target": q + 1})
    return {"qubits": N_QUBITS, "circuit": gates}


def qiskit_circuit():
    theta = ParameterVector("t", N_PARAMS)
    qc = QiskitCircuit(N_QUBITS)
    k = 0
    for _ in range(LAYERS):
        for q in range(N_QUBITS):
            qc.ry(theta[k], q)
            k += 1
        for q in range(N_QUBITS - 1):
            qc.cx(q, q + 1)
    return qc


def structure_cache():
    rng = np.random.default_rng(0)
    params = [rng.normal(size=N_PARAMS) for _ in range(REQUESTS)]
    inputs = rng.normal(size=4)
    qc = qiskit_circuit()
    qiskit_params = params[: REQUESTS // 10]

    current = {}  # the cache korvane() reads, replaced by fresh_cache()

    def korvane(p):
        return current["cache"].get_or_build("ry_cnot_20x3", p, inputs, builder, N_QUBITS)

    def fresh_cache():
        c = SmartCircuitCache(max_bound_circuits=1000)
        c.get_or_build("ry_cnot_20x3", np.zeros(N_PARAMS), inputs, builder, N_QUBITS)
        current["cache"] = c
        return c

    fresh_cache()
    assert korvane(params[0]) == {
        **builder(params[0], inputs),
        "circuit": [{"target": None, **g} if "target" not in g else g for g in builder(params[0], inputs)["circuit"]],
    }

    def hits():
        cache = fresh_cache()
        for p in params:
            korvane(p)
        assert cache.template_hits == REQUESTS and cache.template_misses == 1

    t = compare(
        {
            "korvane hit": hits,
            "builder": lambda: [builder(p, inputs) for p in params],
            "float() builder": lambda: [float_builder(p, inputs) for p in params],
            "qiskit assign": lambda: [qc.assign_parameters(p) for p in qiskit_params],
        },
        rounds=REPEATS,
    )
    print(machine())
    print(
        f"get_or_build, {REQUESTS} requests for one {N_QUBITS}-qubit structure ({N_PARAMS} parameters), "
        f"new parameters each time; us per request (minimum / median of {REPEATS} alternating rounds); goals: "
        "ratio to the Python builder 1/3, to assign_parameters 1/5"
    )
    for k, name in enumerate(t.names):
        scale = 1e6 / (len(qiskit_params) if name == "qiskit assign" else REQUESTS)
        print(f"  {name:18s} {t.min(k) * scale:8.2f} / {t.median(k) * scale:8.2f} us/request")
    ratio = lambda k, f: f(0) / REQUESTS / (f(k) / (len(qiskit_params) if t.names[k] == "qiskit assign" else REQUESTS))
    for k in range(1, len(t.names)):
        print(f"  ratio korvane / {t.names[k]:16s} min {ratio(k, t.min):6.3f} median {ratio(k, t.median):6.3f}")


def results_level():
    circuit = QuantumCircuit(2, [QuantumGate(GateType.HADAMARD, [0]), QuantumGate(GateType.CNOT, [0, 1])])
    result = ExecutionResult({"00": 1}, {"00": 1.0}, 1)
    params = [[float(i)] for i in range(PUTS + 5000)]

    def run(puts, poke):
        cache = QuantumCircuitCache()
        for p in params[:5000]:
            cache.cache_execution_result(circuit, p, 1, result)
        memo = cache._result_memo
        start = time.perf_counter()
        for p in params[5000 : 5000 + puts]:
            if poke:  # an outside write: the next eviction falls back to the scan
                memo["outside"] = (result, 0.0)
                del memo["outside"]
            cache.cache_execution_result(circuit, p, 1, result)
        elapsed = time.perf_counter() - start
        assert len(cache._result_memo) == 5000 and cache.evictions == puts
        return elapsed / puts * 1e6

    indexed = min(run(PUTS, False) for _ in range(REPEATS))
    scanned = min(run(SCAN_PUTS, True) for _ in range(REPEATS))
    print(f"cache_execution_result into a full results level of 5000 entries; best of {REPEATS}")
    print(f"  oldest-first index ({PUTS} puts):      {indexed:8.2f} us/put")
    print(f"  full scan after outside writes ({SCAN_PUTS} puts): {scanned:8.2f} us/put")
    print(f"  ratio scan/index:                        {scanned / indexed:8.1f}x")


if __name__ == "__main__":
    structure_cache()
    results_level()
