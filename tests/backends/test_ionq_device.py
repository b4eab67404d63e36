"""IonQQuantumBackend and CircuitResult: runs through the real cirq-ionq against the local IonQ service,
result processing on stand-in results, and the Cirq circuit builders against circuits written by hand."""

import dataclasses
import inspect
import math
import os
import subprocess
import sys
from collections import Counter

import numpy as np
import pytest

from fakes.ionq_service import VALID_KEY, completed, completed_counts, failed

cirq = pytest.importorskip("cirq")
cirq_ionq = pytest.importorskip("cirq_ionq")

from korvane.backends.ionq_device import CircuitResult, IonQQuantumBackend  # noqa: E402

from korvane.backends import ionq_device  # noqa: E402

pytestmark = pytest.mark.timeout(60)

Q = cirq.LineQubit.range(4)


def measured(*ops, qubits=2):
    return cirq.Circuit(*ops, cirq.measure(*Q[:qubits], key="result"))


class Members:
    def __init__(self, **members):
        self.__dict__.update(members)


class RecordingService:
    """Stands in for cirq-ionq's Service: records each run's arguments and answers with `answer`."""

    def __init__(self, answer):
        self.answer = answer
        self.runs = []

    def run(self, **kwargs):
        self.runs.append(kwargs)
        return self.answer


@pytest.fixture
def backend(ionq_service):
    return IonQQuantumBackend(VALID_KEY)


def backend_with(answer):
    b = IonQQuantumBackend("offline-key")
    b.service = RecordingService(answer)
    return b


def serialized(circuit):
    return cirq_ionq.Serializer().serialize_single_circuit(circuit)


# -- the module and its two names ------------------------------------------------------------------------


def run_python(code):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)


@pytest.mark.parametrize("missing", ["cirq", "cirq_ionq"])
def test_a_missing_library_fails_the_import_with_its_own_error(missing):
    code = f"""
import sys
sys.modules[{missing!r}] = None
import korvane.backends
assert "korvane.backends.ionq_device" not in sys.modules and not hasattr(korvane.backends, "IonQQuantumBackend")
try:
    import korvane.backends.ionq_device
except ImportError as e:
    print(type(e).__name__, e.name)
    assert "korvane.backends.ionq_device" not in sys.modules
else:
    raise SystemExit("imported without " + {missing!r})
"""
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == f"ModuleNotFoundError {missing}"


def test_module_holds_the_libraries_it_loads():
    assert (ionq_device.cirq, ionq_device.cirq_ionq, ionq_device.np) == (cirq, cirq_ionq, np)
    assert not hasattr(ionq_device, "logger")


def test_circuit_result_is_a_plain_dataclass():
    fields = dataclasses.fields(CircuitResult)
    assert [f.name for f in fields] == ["counts", "total_shots", "probabilities"]
    assert all(f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING for f in fields)
    assert CircuitResult.__doc__ == "Results from quantum circuit execution"
    r = CircuitResult({"0": 3}, 4, {"0": 0.75})
    assert r == CircuitResult(counts={"0": 3}, total_shots=4, probabilities={"0": 0.75})
    r.total_shots = 5
    assert r != CircuitResult({"0": 3}, 4, {"0": 0.75})
    with pytest.raises(TypeError):
        CircuitResult({"0": 3}, 4)


def test_backend_is_a_plain_class_with_the_operations_in_order():
    assert IonQQuantumBackend.__bases__ == (object,)
    methods = [name for name, value in vars(IonQQuantumBackend).items() if callable(value)]
    assert methods == [
        "__init__",
        "execute_circuit",
        "amplitude_encode",
        "create_entangled_state",
        "quantum_tunneling_circuit",
        "measure_in_basis",
        "_decompose_to_native_gates",
        "_process_results",
    ]
    signatures = {name: str(inspect.signature(getattr(IonQQuantumBackend, name))) for name in methods}
    assert signatures == {
        "__init__": "(self, api_key, target='simulator', *, timeout=60.0)",
        "execute_circuit": "(self, circuit, repetitions=1000)",
        "amplitude_encode": "(self, vector)",
        "create_entangled_state": "(self, vectors)",
        "quantum_tunneling_circuit": "(self, source, target, barrier)",
        "measure_in_basis": "(self, circuit, basis='computational')",
        "_decompose_to_native_gates": "(self, state, qubits)",
        "_process_results": "(self, results, total_shots)",
    }
    assert "does not prepare" in IonQQuantumBackend.amplitude_encode.__doc__


# -- construction -------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, target",
    [((VALID_KEY,), "simulator"), ((VALID_KEY, "qpu"), "qpu"), ((VALID_KEY, "qpu.aria-1"), "qpu.aria-1")],
)
def test_construction_keeps_the_key_inside_the_service(ionq_service, args, target):
    b = IonQQuantumBackend(*args)
    assert list(vars(b)) == ["service", "target", "timeout"] and b.target == target
    assert isinstance(b.service, cirq_ionq.Service) and b.service.api_key == VALID_KEY
    assert VALID_KEY not in repr(b) + repr(b.target)
    assert ionq_service.requests == []


@pytest.fixture
def service_calls(monkeypatch):
    calls = []
    real = cirq_ionq.Service

    def record(**kwargs):
        calls.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(cirq_ionq, "Service", record)
    return calls


@pytest.mark.parametrize(
    "target, kwargs",
    [
        ("simulator", {"default_target": "simulator"}),
        ("qpu", {"default_target": "qpu"}),
        # cirq-ionq asserts on any other default target: that one goes with each run instead.
        ("qpu.aria-1", {}),
        ("qpu.forte-1", {}),
    ],
)
def test_only_the_kits_two_target_words_become_the_default_target(ionq_service, service_calls, target, kwargs):
    IonQQuantumBackend(VALID_KEY, target)
    assert service_calls == [{"api_key": VALID_KEY, **kwargs, "max_retry_seconds": 15.0}]


@pytest.mark.parametrize(
    "args, kwargs, name, got",
    [
        ((), {}, None, None),
        ((None,), {}, "api_key", "NoneType"),
        ((b"key",), {}, "api_key", "bytes"),
        (("k", None), {}, "target", "NoneType"),
        (("k",), {"target": 1}, "target", "int"),
    ],
)
def test_constructor_argument_kinds(service_calls, args, kwargs, name, got):
    with pytest.raises(TypeError) as info:
        IonQQuantumBackend(*args, **kwargs)
    if name is not None:
        assert str(info.value) == f"Argument '{name}' has incorrect type (expected str, got {got})"
    assert service_calls == []


def test_an_empty_key_is_refused_before_the_kit_reads_the_environment(ionq_service, service_calls, monkeypatch):
    monkeypatch.setenv("IONQ_API_KEY", VALID_KEY)
    with pytest.raises(ValueError, match="^API key is empty$"):
        IonQQuantumBackend("")
    assert service_calls == [] and ionq_service.requests == []


def test_kit_errors_at_construction_reach_the_caller(monkeypatch):
    def refuse(**kwargs):
        raise OSError("no route")

    monkeypatch.setattr(cirq_ionq, "Service", refuse)
    with pytest.raises(OSError, match="no route"):
        IonQQuantumBackend("k")


# -- execution through cirq-ionq and the local service --------------------------------------------------


@pytest.mark.parametrize(
    "target, plan, counts",
    [
        # IonQ keys histograms by little-endian state index; the outcome keys put qubit 0 first.
        ("simulator", completed({"10": 1.0}), {"10": 1000}),
        ("qpu.aria-1", completed_counts({"10": 700, "01": 300}), {"10": 700, "01": 300}),
        ("qpu", completed_counts({"10": 250, "11": 750}), {"10": 250, "11": 750}),
    ],
)
def test_execution_end_to_end(ionq_service, caplog, target, plan, counts):
    ionq_service.plan(plan)
    circuit = measured(cirq.X(Q[0]))
    result = IonQQuantumBackend(VALID_KEY, target).execute_circuit(circuit)

    assert isinstance(result, CircuitResult)
    assert result == CircuitResult(
        counts=counts, total_shots=1000, probabilities={k: v / 1000 for k, v in counts.items()}
    )
    [body] = ionq_service.submissions
    assert (body["name"], body["shots"], body["backend"]) == ("korvane_query", "1000", target)
    assert body["input"] == serialized(circuit).input
    assert VALID_KEY not in repr(body)
    assert [r for r in caplog.records if r.name.startswith("korvane")] == []


@pytest.mark.parametrize("repetitions, shots", [(12.7, "12"), (np.int64(7), "7"), (True, "1")])
def test_repetitions_take_the_int_conversion(ionq_service, backend, repetitions, shots):
    ionq_service.plan(completed({"00": 1.0}))
    result = backend.execute_circuit(measured(), repetitions=repetitions)
    assert ionq_service.submissions[0]["shots"] == shots
    assert result.total_shots == int(shots) and result.counts == {"00": int(shots)}


@pytest.mark.parametrize("repetitions, got", [("12", "str"), (None, "NoneType"), ([5], "list")])
def test_repetitions_of_another_kind_are_refused_before_any_run(repetitions, got):
    b = backend_with(Members(measurements={}))
    with pytest.raises(TypeError, match=rf"^Argument 'repetitions' has incorrect type \(expected int, got {got}\)$"):
        b.execute_circuit(measured(), repetitions)
    assert b.service.runs == []


@pytest.mark.parametrize(
    "key, error, text",
    [
        (VALID_KEY, RuntimeError, "Job failed. Error message: laser off"),
        ("not-the-key", cirq_ionq.IonQException, "Not authorized"),
    ],
)
def test_failures_are_the_kits_own(ionq_service, key, error, text):
    ionq_service.plan(failed("laser off"))
    b = IonQQuantumBackend(key)
    with pytest.raises(error, match=text) as info:
        b.execute_circuit(measured(cirq.H(Q[0])))
    assert type(info.value) is error and VALID_KEY not in str(info.value)


def test_a_run_value_is_read_directly_or_through_its_results():
    rows = {"result": [[1, 0]]}
    finished = Members(measurements=rows)
    for answer in [finished, Members(results=lambda: finished), Members(results="not callable", measurements=rows)]:
        b = backend_with(answer)
        circuit = measured(cirq.X(Q[0]))
        assert b.execute_circuit(circuit, 1) == CircuitResult({"10": 1}, 1, {"10": 1.0})
        [run] = b.service.runs
        assert run == {"circuit": circuit, "repetitions": 1, "name": "korvane_query"}


def test_a_target_outside_the_kits_words_goes_with_the_run():
    b = IonQQuantumBackend("k", "qpu.forte-1")
    b.service = RecordingService(Members(measurements={}))
    b.execute_circuit(measured())
    assert b.service.runs[0]["target"] == "qpu.forte-1"


def test_a_value_without_measurements_is_an_error():
    with pytest.raises(AttributeError):
        backend_with(Members(results=lambda: object())).execute_circuit(measured())


# -- result processing --------------------------------------------------------------------------------------


ROWS = [[0, 1], [1, 1], [0, 1], [0, 0]]


@pytest.mark.parametrize(
    "measurements, total, counts, probabilities",
    [
        ({"result": ROWS}, 4, {"01": 2, "11": 1, "00": 1}, {"01": 0.5, "11": 0.25, "00": 0.25}),
        ({"result": ROWS}, 1000, {"01": 2, "11": 1, "00": 1}, {"01": 0.002, "11": 0.001, "00": 0.001}),
        ({"result": np.array(ROWS, np.int8)}, 4.9, {"01": 2, "11": 1, "00": 1}, {"01": 0.5, "11": 0.25, "00": 0.25}),
        ({"result": [(True, False), (np.int64(1), 0)]}, 2, {"10": 2}, {"10": 1.0}),
        ({"result": [[2, 0, 1], [0.9, 1, 1]]}, 2, {"201": 1, "011": 1}, {"201": 0.5, "011": 0.5}),
        ({"other": ROWS}, 4, {}, {}),
        ({}, 0, {}, {}),
        ({"result": np.zeros((0, 3), np.int64)}, 0, {}, {}),
    ],
)
def test_process_results(measurements, total, counts, probabilities):
    b = IonQQuantumBackend("k")
    out = b._process_results(Members(measurements=measurements), total)
    assert out == CircuitResult(counts=counts, total_shots=int(total), probabilities=probabilities)
    assert list(out.counts) == list(counts) == list(out.probabilities)


def test_process_results_matches_cirqs_histogram():
    rng = np.random.default_rng(11)
    rows = rng.integers(0, 2, size=(5000, 6))
    result = cirq.ResultDict(params=cirq.ParamResolver({}), measurements={"result": rows})
    out = IonQQuantumBackend("k")._process_results(result, 5000)
    first_seen = Counter("".join(map(str, row)) for row in rows.tolist())
    assert list(out.counts.items()) == list(first_seen.items())
    histogram = result.histogram(key="result", fold_func=lambda bits: "".join(map(str, bits)))
    assert out.counts == dict(histogram) and sum(out.probabilities.values()) == pytest.approx(1.0)


def test_process_results_argument_kinds_and_failures():
    b = IonQQuantumBackend("k")
    with pytest.raises(TypeError, match=r"^Argument 'total_shots' has incorrect type \(expected int, got str\)$"):
        b._process_results(Members(measurements={}), "4")
    with pytest.raises(ZeroDivisionError):
        b._process_results(Members(measurements={"result": ROWS}), 0)
    with pytest.raises(AttributeError):
        b._process_results(object(), 4)


# -- measurement in a basis ---------------------------------------------------------------------------------


BELL = cirq.Circuit(cirq.H(Q[0]), cirq.CNOT(Q[0], Q[1]), cirq.measure(Q[0], Q[1], key="result"))


@pytest.mark.parametrize(
    "circuit, expected",
    [
        (
            BELL,
            cirq.Circuit(
                cirq.H(Q[0]),
                cirq.CNOT(Q[0], Q[1]),
                cirq.Moment(cirq.H(Q[0]), cirq.H(Q[1])),
                cirq.measure(Q[0], Q[1], key="result"),
            ),
        ),
        # Terminal measurements in several moments and under their own keys come back after the layer.
        (
            cirq.Circuit(
                cirq.X(Q[2]), cirq.measure(Q[2], key="b"), cirq.Y(Q[0]), cirq.Y(Q[0]), cirq.measure(Q[0], key="a")
            ),
            cirq.Circuit(
                cirq.X(Q[2]),
                cirq.Y(Q[0]),
                cirq.Y(Q[0]),
                cirq.Moment(cirq.H(Q[0]), cirq.H(Q[2])),
                cirq.Moment(cirq.measure(Q[2], key="b"), cirq.measure(Q[0], key="a")),
            ),
        ),
        # Without measurements every qubit is measured under "result".
        (
            cirq.Circuit(cirq.X(Q[1]), cirq.Z(Q[0])),
            cirq.Circuit(
                cirq.X(Q[1]),
                cirq.Z(Q[0]),
                cirq.Moment(cirq.H(Q[0]), cirq.H(Q[1])),
                cirq.measure(Q[0], Q[1], key="result"),
            ),
        ),
    ],
)
def test_hadamard_basis_runs_a_copy_with_the_layer_before_the_measurements(circuit, expected):
    b = backend_with(Members(measurements={"result": [[0, 1]]}))
    before = circuit.copy()
    assert b.measure_in_basis(circuit, "hadamard") == CircuitResult({"01": 1}, 1000, {"01": 0.001})
    [run] = b.service.runs
    assert run["circuit"] == expected and run["repetitions"] == 1000
    assert circuit == before


def test_hadamard_basis_through_the_service(ionq_service, backend):
    ionq_service.plan(completed({"00": 1.0}))
    before = BELL.copy()
    result = backend.measure_in_basis(BELL, basis="hadamard")
    [body] = ionq_service.submissions
    gates = body["input"]["circuit"]
    assert gates[-2:] == [{"gate": "h", "targets": [0]}, {"gate": "h", "targets": [1]}]
    assert body["metadata"]["measurement0"] == "result\x1f0,1"
    layered = cirq.Circuit(BELL[:-1], cirq.H.on_each(*Q[:2]), BELL[-1])
    assert body["input"] == serialized(layered).input and body["shots"] == "1000"
    assert BELL == before and result.counts == {"00": 1000}


@pytest.mark.parametrize("basis", [(), ("computational",), ("Hadamard",), ("x",), ("",)])
def test_other_bases_run_the_circuit_as_it_is(ionq_service, backend, basis):
    before = BELL.copy()
    backend.measure_in_basis(BELL, *basis)
    [body] = ionq_service.submissions
    assert body["input"] == serialized(BELL).input and body["metadata"] == {
        **serialized(BELL).metadata,
        "shots": "1000",
    }
    assert BELL == before


@pytest.mark.parametrize("basis, got", [(None, "NoneType"), (1, "int"), (b"hadamard", "bytes")])
def test_basis_of_another_kind_is_refused_before_any_run(basis, got):
    b = backend_with(Members(measurements={}))
    circuit = BELL.copy()
    with pytest.raises(TypeError, match=rf"^Argument 'basis' has incorrect type \(expected str, got {got}\)$"):
        b.measure_in_basis(circuit, basis)
    assert b.service.runs == [] and circuit == BELL


def test_measure_in_basis_runs_through_execute_circuit():
    class Counting(IonQQuantumBackend):
        def execute_circuit(self, circuit, repetitions=1000):
            return ("ran", circuit, repetitions)

    b = Counting("k")
    assert b.measure_in_basis(BELL) == ("ran", BELL, 1000)


# -- builders -----------------------------------------------------------------------------------------------


def final_state(circuit, n):
    return (
        cirq.Simulator()
        .simulate(cirq.drop_terminal_measurements(circuit), qubit_order=cirq.LineQubit.range(n))
        .final_state_vector
    )


def assert_same(built, expected, n):
    assert cirq.approx_eq(built, expected, atol=1e-12), f"\n{built!r}\n!=\n{expected!r}"
    if n:
        np.testing.assert_allclose(final_state(built, n), final_state(expected, n), atol=1e-6)


@pytest.fixture
def b():
    return IonQQuantumBackend("offline-key")


@pytest.mark.parametrize(
    "vector, expected, n, state",
    [
        (np.array([3.0, 4.0]), cirq.Circuit(cirq.ry(2 * np.arccos(0.6))(Q[0])), 1, [0.6, 0.8]),
        ([-3, 4], cirq.Circuit(cirq.ry(2 * np.arccos(0.6))(Q[0])), 1, [0.6, 0.8]),  # the sign is not encoded
        (np.array([0.6j, 0.8]), cirq.Circuit(cirq.ry(2 * np.arccos(0.6))(Q[0])), 1, [0.6, 0.8]),
        (np.array([1.0, 1.0, 1.0]), cirq.Circuit([cirq.H(Q[0]), cirq.H(Q[1])]), 2, [0.5] * 4),
        (np.arange(1, 9), cirq.Circuit([cirq.H(q) for q in Q[:3]]), 3, [8**-0.5] * 8),
        (np.array([5.0]), cirq.Circuit(), 0, None),
    ],
)
def test_amplitude_encode(b, vector, expected, n, state):
    built = b.amplitude_encode(vector)
    assert_same(built, expected, n)
    if state is not None:
        np.testing.assert_allclose(final_state(built, n), state, atol=1e-6)


def test_amplitude_encode_golden_angle(b):
    [op] = b.amplitude_encode(np.array([3.0, 4.0])).all_operations()
    assert op.qubits == (Q[0],) and op.gate._rads == pytest.approx(1.8546, abs=1e-4)


def test_decompose_to_native_gates(b):
    assert b._decompose_to_native_gates(np.array([]), []) == []
    hadamards = b._decompose_to_native_gates(np.array([np.nan, 0, 0, 0, 0, 0, 0, 0]), Q[:3])
    assert hadamards == [cirq.H(q) for q in Q[:3]]
    [ry] = b._decompose_to_native_gates(np.array([-0.8, 0.6]), [Q[2]])
    assert cirq.approx_eq(ry, cirq.ry(2 * np.arccos(0.8))(Q[2]), atol=1e-12)


def test_create_entangled_state_of_three_one_qubit_vectors(b):
    built = b.create_entangled_state([np.array([1.0, 0.0]), np.array([0.0, 1.0]), np.array([1.0, 1.0])])
    expected = cirq.Circuit()
    for q, angle in zip(Q, [0.0, np.pi, np.pi / 2]):
        expected.append(cirq.Circuit(cirq.ry(angle)(q)))
    expected.append(cirq.H(Q[0]))
    expected.append(cirq.CNOT(Q[0], Q[1]))
    expected.append(cirq.CNOT(Q[1], Q[2]))
    assert_same(built, expected, 3)
    # (|01> + |10>)/sqrt(2) on qubits 0 and 1, |+> on qubit 2.
    plus = np.array([1, 1]) / np.sqrt(2)
    pair = np.array([0, 1, 1, 0]) / np.sqrt(2)
    np.testing.assert_allclose(final_state(built, 3), np.kron(pair, plus), atol=1e-6)


def test_create_entangled_state_of_two_four_element_vectors(b):
    built = b.create_entangled_state([np.arange(4.0) + 1, np.array([1.0, -2.0, 0.5, 3.0])])
    expected = cirq.Circuit()
    expected.append(cirq.Circuit([cirq.H(Q[0]), cirq.H(Q[1])]))
    expected.append(cirq.Circuit([cirq.H(Q[2]), cirq.H(Q[3])]))
    expected.append(cirq.H(Q[0]))
    expected.append(cirq.CNOT(Q[0], Q[2]))
    assert_same(built, expected, 4)


def test_create_entangled_state_with_one_vector_and_a_shorter_one(b):
    assert_same(
        b.create_entangled_state([np.array([1.0, 1.0])]), cirq.Circuit(cirq.ry(np.pi / 2)(Q[0]), cirq.H(Q[0])), 1
    )
    # A shorter later vector leaves the rest of its block untouched.
    built = b.create_entangled_state([np.ones(4), np.array([0.0, 1.0])])
    expected = cirq.Circuit()
    expected.append(cirq.Circuit([cirq.H(Q[0]), cirq.H(Q[1])]))
    expected.append(cirq.Circuit(cirq.ry(np.pi)(Q[2])))
    expected.append(cirq.H(Q[0]))
    expected.append(cirq.CNOT(Q[0], Q[2]))
    assert_same(built, expected, 4)


def tunnelling_golden(barrier):
    """The 4-amplitude, one-iteration circuit, appended step by step as the builder describes it."""
    q = Q[:2]
    angle = 2 * np.arcsin(np.sqrt(np.exp(-2 * np.sqrt(2 * barrier))))
    c = cirq.Circuit()
    c.append(cirq.Circuit([cirq.H(q[0]), cirq.H(q[1])]))
    c.append(cirq.Z(q[0]))
    c.append([cirq.H(x) for x in q])
    c.append([cirq.X(x) for x in q])
    c.append(cirq.Z(q[1]).controlled_by(q[0]))
    c.append([cirq.X(x) for x in q])
    c.append([cirq.H(x) for x in q])
    for x in q:
        c.append(cirq.ry(angle)(x))
    c.append(cirq.measure(*q, key="result"))
    return c


def test_quantum_tunneling_circuit_golden(b):
    built = b.quantum_tunneling_circuit(np.array([1.0, 2.0, 3.0, 4.0]), None, 0.5)
    assert_same(built, tunnelling_golden(0.5), 2)
    assert built[-1] == cirq.Moment(cirq.measure(*Q[:2], key="result"))


def oracle_marks(circuit):
    return sum(op == cirq.Z(Q[0]) for op in circuit.all_operations())


@pytest.mark.parametrize(
    "n, iterations", [(0, 0), (1, 1), (2, 1), (3, 2), (4, 3), (5, 4), (6, 6), (7, 8), (8, 12), (10, 25)]
)
def test_search_iterations(b, n, iterations):
    built = b.quantum_tunneling_circuit(np.ones(2**n), "ignored", 1.0)
    assert oracle_marks(built) == iterations
    ry_count = sum(isinstance(op.gate, cirq.Ry) for op in built.all_operations())
    assert ry_count == iterations * n + (1 if n == 1 else 0)
    if n == 0:
        assert built == cirq.Circuit()  # nothing to measure
    else:
        assert built[-1] == cirq.Moment(cirq.measure(*cirq.LineQubit.range(n), key="result"))


def test_controlled_z_by_width(b):
    two = b.quantum_tunneling_circuit(np.array([0.6, 0.8]), None, 0.0)
    assert not any(isinstance(op, cirq.ControlledOperation) for op in two.all_operations())
    four = b.quantum_tunneling_circuit(np.ones(16), None, 0.0)
    controlled = cirq.Z(Q[3]).controlled_by(Q[0], Q[1], Q[2])
    assert sum(op == controlled for op in four.all_operations()) == 3


@pytest.mark.parametrize(
    "barrier, angle, rounded",
    [
        (0, np.pi, 3.1416),  # a full flip
        (0.5, 2 * math.asin(math.exp(-1)), 0.7532),
        (2, 2 * math.asin(math.exp(-2)), 0.2714),
        (float("inf"), 0.0, 0.0),
    ],
)
def test_tunnelling_angle(b, barrier, angle, rounded):
    built = b.quantum_tunneling_circuit(np.ones(4), None, barrier)
    rotations = [op for op in built.all_operations() if isinstance(op.gate, cirq.Ry)]
    assert [op.qubits for op in rotations] == [(Q[0],), (Q[1],)]
    assert all(op.gate._rads == pytest.approx(angle, abs=1e-12) for op in rotations)
    assert rotations[0].gate._rads == pytest.approx(rounded, abs=5e-4)


def test_target_plays_no_part(b):
    source = np.array([0.3, 0.4, 0.5, 0.6, 0.1])
    first = b.quantum_tunneling_circuit(source, np.array([1.0, 0.0]), 0.7)
    assert (
        first
        == b.quantum_tunneling_circuit(source, "anything", 0.7)
        == b.quantum_tunneling_circuit(source=source, target=None, barrier=0.7)
    )


def test_builders_change_nothing_and_call_no_service(b):
    b.service = RecordingService(None)
    source = np.array([3.0, 4.0])
    b.amplitude_encode(source)
    b.create_entangled_state([source, source])
    b.quantum_tunneling_circuit(source, None, 1.0)
    assert b.service.runs == [] and list(vars(b)) == ["service", "target", "timeout"]
    np.testing.assert_array_equal(source, [3.0, 4.0])


def test_builders_call_each_other_through_the_instance():
    calls = []

    class Traced(IonQQuantumBackend):
        def amplitude_encode(self, vector):
            calls.append(("encode", len(vector)))
            return super().amplitude_encode(vector)

        def _decompose_to_native_gates(self, state, qubits):
            calls.append(("decompose", len(state), len(qubits)))
            return super()._decompose_to_native_gates(state, qubits)

    t = Traced("k")
    t.create_entangled_state([np.ones(3), np.ones(2)])
    t.quantum_tunneling_circuit(np.ones(5), None, 0.0)
    assert calls == [
        ("encode", 3),
        ("decompose", 4, 2),
        ("encode", 2),
        ("decompose", 2, 1),
        ("encode", 5),
        ("decompose", 8, 3),
    ]


NAN = float("nan")


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda b: b.amplitude_encode(np.array([])), "empty"),
        (lambda b: b.amplitude_encode([]), "empty"),
        (lambda b: b.amplitude_encode(np.zeros(2)), "norm"),
        (lambda b: b.amplitude_encode(np.zeros(5)), "norm"),
        (lambda b: b.amplitude_encode(np.array([NAN, 1.0])), "norm"),
        (lambda b: b.amplitude_encode(np.array([np.inf, 1.0])), "norm"),
        (lambda b: b.amplitude_encode(np.array([1e200, 1e200])), "norm"),
        (lambda b: b.amplitude_encode(np.ones((2, 2))), "one-dimensional"),
        (lambda b: b.quantum_tunneling_circuit(np.array([]), None, 1.0), "empty"),
        (lambda b: b.quantum_tunneling_circuit(np.zeros(4), None, 1.0), "norm"),
        (lambda b: b.quantum_tunneling_circuit(np.ones(4), None, -0.5), "barrier"),
        (lambda b: b.quantum_tunneling_circuit(np.ones(4), None, NAN), "barrier"),
        (lambda b: b.create_entangled_state([]), "at least one vector"),
        (lambda b: b.create_entangled_state([np.array([1.0])]), "at least 2 elements"),
        (lambda b: b.create_entangled_state([np.array([])]), "at least 2 elements"),
        (lambda b: b.create_entangled_state([np.ones(2), np.ones(3)]), "longer than the first"),
        (lambda b: b.create_entangled_state([np.ones(4), np.ones(2), np.ones(8)]), "longer than the first"),
        (lambda b: b.create_entangled_state([np.ones(2), np.array([])]), "empty"),
        (lambda b: b.create_entangled_state([np.ones(2), np.zeros(2)]), "norm"),
        (lambda b: b._decompose_to_native_gates(np.array([NAN, 0.0]), Q[:1]), "amplitude"),
        (lambda b: b._decompose_to_native_gates(np.array([1.5, 0.0]), Q[:1]), "amplitude"),
    ],
)
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")  # numpy's norm of 1e200s
def test_builders_refuse_input_that_would_give_nan_angles(b, build, text):
    with pytest.raises(ValueError, match=text):
        build(b)


@pytest.mark.parametrize(
    "build, name, expected, got",
    [
        (lambda b: b._decompose_to_native_gates(np.ones(2), tuple(Q[:1])), "qubits", "list", "tuple"),
        (lambda b: b._decompose_to_native_gates(np.ones(2), None), "qubits", "list", "NoneType"),
        (lambda b: b.create_entangled_state((np.ones(2),)), "vectors", "list", "tuple"),
        (lambda b: b.create_entangled_state(np.ones((2, 2))), "vectors", "list", "numpy.ndarray"),
        (lambda b: b.quantum_tunneling_circuit(np.ones(2), None, "1.0"), "barrier", "float", "str"),
        (lambda b: b.quantum_tunneling_circuit(np.ones(2), None, None), "barrier", "float", "NoneType"),
        (lambda b: b.quantum_tunneling_circuit(np.ones(2), None, 1j), "barrier", "float", "complex"),
    ],
)
def test_builder_argument_kinds(b, build, name, expected, got):
    with pytest.raises(TypeError) as info:
        build(b)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def test_barrier_takes_any_real_number(b):
    assert b.quantum_tunneling_circuit(np.ones(2), None, np.float32(0.5)) == b.quantum_tunneling_circuit(
        np.ones(2), None, 0.5
    )
    assert b.quantum_tunneling_circuit(np.ones(2), None, 2) == b.quantum_tunneling_circuit(np.ones(2), None, 2.0)


def test_builders_need_all_their_arguments(b):
    with pytest.raises(TypeError):
        b.quantum_tunneling_circuit(np.ones(2), None)
    with pytest.raises(TypeError):
        b._decompose_to_native_gates(np.ones(2))
