"""Result-cache keys of every circuit kind the library makes: circuits that differ get different keys, so neither
ResultMemo nor the executor answers a circuit with another circuit's result.

Kinds: core circuits (`UnifiedCircuit`, keyed by their str), backend-interface circuits (keyed by their gates,
since their repr shows only counts), Cirq and Qiskit circuits (whose str is a drawing that rounds angles), the
feature extractor's records and IonQ JSON dictionaries (their str).
Uncached results come from Cirq's simulator and from the runtime's own client.
"""

import hashlib
import math

import cirq
import numpy as np
import pytest
from korvane.backends.backend_protocol import CircuitBuilder, QuantumCircuit, QuantumGate
from korvane.backends.backend_protocol import GateType as BackendGateType
from korvane.kernels.kernel_base import QuantumKernel
from korvane.layers.quantum_core.feature_circuit_layer import QuantumCircuit as FeatureRecord
from korvane.runtime.result_memo import ResultMemo
from korvane.runtime.service_client import SimulatorClient

from builders.scripted_client import ScriptedClient
from korvane.core import GateType, Parameter, UnifiedCircuit
from korvane.runtime import AsyncQuantumExecutor

pytestmark = pytest.mark.timeout(60)
key = ResultMemo.generate_key
NEXT = math.nextafter(0.3, 1.0)  # the float just above 0.3


def core(n, *gates):
    """A core circuit from (GateType name, targets, parameters or None, controls or None) tuples."""
    c = UnifiedCircuit(n)
    for name, targets, *rest in gates:
        parameters, controls = (rest + [None, None])[:2]
        c.add_gate(getattr(GateType, name), list(targets), parameters, controls)
    return c


def long_core(last_angle):
    """30 gates, the last one's angle given: the difference lies past what repr shows."""
    return core(2, *[("H", [i % 2]) for i in range(29)], ("RY", [0], {"angle": last_angle}))


def backend(n, *gates):
    """A backend-interface circuit from (GateType name, qubits[, angle]) tuples."""
    c = QuantumCircuit(n)
    for name, qubits, *angle in gates:
        c.add_gate(QuantumGate(getattr(BackendGateType, name), list(qubits), {"angle": angle[0]} if angle else None))
    return c


def cirq_ry(angle, *, measured=True):
    q = cirq.LineQubit.range(2)
    ops = [cirq.H(q[0]), cirq.CNOT(q[0], q[1]), cirq.ry(angle).on(q[1])]
    return cirq.Circuit(ops + ([cirq.measure(*q, key="m")] if measured else []))


def qiskit_ry(angle, *, qubit=1):
    from qiskit import QuantumCircuit as QiskitCircuit

    c = QiskitCircuit(2, 2)
    c.h(0)
    c.cx(0, 1)
    c.ry(angle, qubit)
    c.measure([0, 1], [0, 1])
    return c


def record(gates=(), parameters=None, bases=("Z",)):
    return FeatureRecord(2, list(gates), dict(parameters or {}), list(bases))


def ionq(*gates):
    return {"qubits": 2, "circuit": [dict(g) for g in gates]}


ry_a = {"type": "RY", "qubit": 0, "param": "a"}
long_row = np.linspace(0.0, 1.0, 4096)
nudged_row = long_row.copy()
nudged_row[2000] = math.nextafter(nudged_row[2000], 2.0)

# (kind, what differs, circuit, the same circuit but for that one thing)
DIFFERING = [
    ("core", "gate type", core(2, ("H", [0])), core(2, ("X", [0]))),
    ("core", "target", core(2, ("H", [0])), core(2, ("H", [1]))),
    ("core", "target order", core(2, ("CNOT", [0, 1])), core(2, ("CNOT", [1, 0]))),
    ("core", "control", core(3, ("X", [2], None, [0])), core(3, ("X", [2], None, [1]))),
    ("core", "control added", core(3, ("X", [2])), core(3, ("X", [2], None, [0]))),
    ("core", "angle", core(1, ("RY", [0], {"angle": 0.3})), core(1, ("RY", [0], {"angle": NEXT}))),
    ("core", "phi", core(1, ("GPI", [0], {"phi": 0.3})), core(1, ("GPI", [0], {"phi": NEXT}))),
    (
        "core",
        "bound parameter",
        core(1, ("RY", [0], {"angle": Parameter("p", 0.3, False)})),
        core(1, ("RY", [0], {"angle": Parameter("p", NEXT, False)})),
    ),
    ("core", "gate order", core(2, ("H", [0]), ("X", [1])), core(2, ("X", [1]), ("H", [0]))),
    ("core", "qubit count", core(2, ("H", [0])), core(3, ("H", [0]))),
    ("core", "30th gate's angle", long_core(0.3), long_core(NEXT)),
    ("backend", "gate type", backend(2, ("HADAMARD", [0])), backend(2, ("PAULI_X", [0]))),
    ("backend", "qubit", backend(2, ("HADAMARD", [0])), backend(2, ("HADAMARD", [1]))),
    ("backend", "qubit order", backend(2, ("CNOT", [0, 1])), backend(2, ("CNOT", [1, 0]))),
    ("backend", "angle", backend(1, ("RY", [0], 0.3)), backend(1, ("RY", [0], NEXT))),
    (
        "backend",
        "measured qubit",
        backend(2, ("HADAMARD", [0]), ("MEASURE", [0])),
        backend(2, ("HADAMARD", [0]), ("MEASURE", [1])),
    ),
    ("backend", "qubit count", backend(2, ("HADAMARD", [0])), backend(3, ("HADAMARD", [0]))),
    *[
        (kind, f"angle by {step}", make(0.1), make(0.1 + step if step != "one ulp" else math.nextafter(0.1, 1.0)))
        for kind, make in (("cirq", cirq_ry), ("qiskit", qiskit_ry))
        for step in (1e-3, 1e-7, "one ulp")
    ],
    ("cirq", "measurement", cirq_ry(0.1), cirq_ry(0.1, measured=False)),
    ("qiskit", "qubit", qiskit_ry(0.1), qiskit_ry(0.1, qubit=0)),
    ("record", "angle", record([ry_a], {"a": 0.3}), record([ry_a], {"a": NEXT})),
    ("record", "gate", record([ry_a], {"a": 0.3}), record([dict(ry_a, type="RZ")], {"a": 0.3})),
    ("record", "basis", record([ry_a], {"a": 0.3}, ["Z"]), record([ry_a], {"a": 0.3}, ["X"])),
    ("record", "one of 4096 inputs", record(parameters={"data": long_row}), record(parameters={"data": nudged_row})),
    (
        "ionq",
        "gate",
        ionq({"gate": "rx", "target": 0, "rotation": 0.3}),
        ionq({"gate": "ry", "target": 0, "rotation": 0.3}),
    ),
    ("ionq", "target", ionq({"gate": "h", "target": 0}), ionq({"gate": "h", "target": 1})),
    (
        "ionq",
        "control",
        ionq({"gate": "cnot", "control": 0, "target": 1}),
        ionq({"gate": "cnot", "control": 1, "target": 0}),
    ),
    (
        "ionq",
        "rotation",
        ionq({"gate": "rx", "target": 0, "rotation": 0.3}),
        ionq({"gate": "rx", "target": 0, "rotation": NEXT}),
    ),
    (
        "ionq",
        "phase",
        ionq({"gate": "gpi", "target": 0, "phase": 0.3}),
        ionq({"gate": "gpi", "target": 0, "phase": NEXT}),
    ),
]


@pytest.mark.parametrize("kind, differs, a, b", DIFFERING, ids=[f"{c[0]}: {c[1]}" for c in DIFFERING])
def test_circuits_that_differ_in_one_thing_get_different_keys(kind, differs, a, b):
    assert key(a) != key(b)
    assert key(a) == ResultMemo().generate_key(a) and len(key(a)) == 16


CORE_PAIRS = [c for c in DIFFERING if c[0] == "core"]


@pytest.mark.parametrize("kind, differs, a, b", CORE_PAIRS, ids=[c[1] for c in CORE_PAIRS])
def test_core_circuits_that_differ_write_different_json(kind, differs, a, b):
    # to_json is the key text of the torch executor's compile memo and of the kernels' state caches.
    assert a.to_json() != b.to_json()


def test_equal_circuits_share_their_key():
    pairs = [
        (core(2, ("H", [0]), ("RY", [1], {"angle": 0.3})), core(2, ("H", [0]), ("RY", [1], {"angle": 0.3}))),
        (backend(2, ("HADAMARD", [0]), ("RY", [1], 0.3)), backend(2, ("HADAMARD", [0]), ("RY", [1], 0.3))),
        (record([ry_a], {"a": 0.3, "data": long_row}), record([ry_a], {"a": 0.3, "data": long_row.copy()})),
        (cirq_ry(0.1), cirq_ry(0.1)),
        (qiskit_ry(0.1), qiskit_ry(0.1)),
    ]
    for a, b in pairs:
        assert a is not b and key(a) == key(b)


def test_key_texts():
    # A str is its own text and anything but a backend-interface circuit keeps str(): the worked keys hold.
    assert key("abc") == "ba7816bf8f01cfea"
    assert key("abc", {"b": 2, "a": 1}) == hashlib.sha256(b'abc{"a": 1, "b": 2}').hexdigest()[:16]
    for circuit in (long_core(0.3), record([ry_a], {"a": 0.3}), ionq({"gate": "h", "target": 0})):
        assert key(circuit) == hashlib.sha256(str(circuit).encode()).hexdigest()[:16]
    # A backend-interface circuit keeps its counts-only repr and is keyed by its gates.
    c = CircuitBuilder(2).h(0).cnot(0, 1).rx(1, 0.5).measure_all().build()
    assert repr(c) == "QuantumCircuit(n_qubits=2, depth=5, gates=5)"
    text = "QuantumCircuit(n_qubits=2, gates=[h(0), cnot(0,1), rx(1, params={'angle': 0.5}), measure(0), measure(1)])"
    assert key(c) == hashlib.sha256(text.encode()).hexdigest()[:16]


# ---------------------------------------------------------------- sweeps against uncached results


def sweep_circuits(count=20, n=10, seed=7):
    """`count` different n-qubit core circuits of one size and gate count: RY on every qubit, a CNOT chain."""
    rng = np.random.default_rng(seed)
    return [
        core(
            n,
            *[("RY", [q], {"angle": float(a)}) for q, a in enumerate(rng.uniform(-np.pi, np.pi, n))],
            *[("CNOT", [q, q + 1]) for q in range(n - 1)],
        )
        for _ in range(count)
    ]


def cirq_state(c):
    """The final state of a core circuit on Cirq's simulator."""
    return cirq.final_state_vector(c.to_cirq(), qubit_order=cirq.LineQubit.range(c.n_qubits))


BACKEND_GATES = {"h": cirq.H, "x": cirq.X, "cnot": cirq.CNOT}


def cirq_backend_state(c):
    """The final state of a backend-interface circuit of H, X, RY and CNOT gates on Cirq's simulator."""
    q = cirq.LineQubit.range(c.n_qubits)
    ops = [
        cirq.ry(g.parameters["angle"]).on(q[g.qubits[0]])
        if g.gate_type.value == "ry"
        else BACKEND_GATES[g.gate_type.value].on(*(q[i] for i in g.qubits))
        for g in c.gates
    ]
    return cirq.final_state_vector(cirq.Circuit(ops), qubit_order=q)


def backend_sweep(count=12):
    rng = np.random.default_rng(3)
    return [
        backend(3, ("HADAMARD", [0]), ("RY", [1], float(rng.uniform(0, np.pi))), ("CNOT", [0, 2])) for _ in range(count)
    ] + [backend(3, ("RY", [0], 0.0)), backend(3, ("RY", [0], np.pi))]


def memo_run(memo, circuit, run):
    k = key(circuit)
    result = memo.get(k)
    if result is None:
        result = run(circuit)
        memo.put(k, result)
    return result


@pytest.mark.parametrize(
    "circuits, run", [(sweep_circuits(), cirq_state), (backend_sweep(), cirq_backend_state)], ids=["core", "backend"]
)
def test_a_sweep_through_result_memo_equals_the_uncached_results(circuits, run):
    memo = ResultMemo()
    for _ in range(3):
        for c in circuits:
            np.testing.assert_allclose(memo_run(memo, c, run), run(c), atol=1e-6)
    assert len(memo) == len(circuits) and memo.hits == 2 * len(circuits)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "circuits, run", [(sweep_circuits(), cirq_state), (backend_sweep(), cirq_backend_state)], ids=["core", "backend"]
)
async def test_a_sweep_through_the_executor_equals_the_uncached_results(circuits, run):
    client = ScriptedClient()
    client.result_of = run
    ex = AsyncQuantumExecutor(backend_instance=client, batch_size=7)
    for _ in range(2):
        results = await ex.submit_batch(circuits)
        for c, r in zip(circuits, results, strict=True):
            np.testing.assert_allclose(r, run(c), atol=1e-6)
    await ex.shutdown()
    stats = ex.get_stats()
    assert (stats["cache_size"], stats["cache_hits"], stats["total_submitted"]) == (len(circuits),) * 3


def test_a_sweep_through_a_kernels_state_cache_equals_cirq():
    circuits = sweep_circuits()
    k = QuantumKernel(lambda x: circuits[int(x[0])], 10)
    matrix = k.compute_matrix(np.arange(len(circuits), dtype=float).reshape(-1, 1))
    states = np.array([cirq_state(c) for c in circuits])
    np.testing.assert_allclose(matrix, np.abs(states.conj() @ states.T) ** 2, atol=1e-5)
    assert len(k._kernel_cache) == len(circuits)


@pytest.mark.asyncio
async def test_bound_records_through_the_executor_equal_the_clients_own_results():
    rng = np.random.default_rng(11)
    rows = [rng.uniform(0, 1, 4) for _ in range(6)] + [np.array([1.0, 0, 0, 0]), np.array([0, 0, 0, 1.0])]
    records = [
        FeatureRecord(
            2,
            [{"type": "encoding", "method": "amplitude", "qubits": [0, 1]}, ry_a],
            {"a": 0.4, "data": row},
            ["Z", "X"],
        )
        for row in rows
    ]
    client = SimulatorClient()
    direct = await client.get_results(await client.submit_batch(records))
    ex = AsyncQuantumExecutor(backend_instance=SimulatorClient())
    for _ in range(2):
        for got, want in zip(await ex.submit_batch(records), direct, strict=True):
            for basis in ("Z", "X"):
                np.testing.assert_allclose(got["expectations"][basis], want["expectations"][basis], atol=1e-12)
    await ex.shutdown()
    assert ex.get_stats()["cache_size"] == len(records)
