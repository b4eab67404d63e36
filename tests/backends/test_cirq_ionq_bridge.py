"""CirqIonQBackend against the local IonQ service, through the real Cirq and cirq-ionq."""

import asyncio
import logging
import sys

import numpy as np
import pytest
from korvane.backends.backend_protocol import (
    BackendType,
    ExecutionResult,
    QuantumCircuit,
    QuantumGate,
)
from korvane.backends.backend_protocol import GateType as G
from korvane.backends.cirq_ionq_bridge import CirqIonQBackend

from fakes.ionq_service import VALID_KEY, completed, completed_counts, failed, rejected

cirq = pytest.importorskip("cirq")
cirq_ionq = pytest.importorskip("cirq_ionq")

LOGGER = "korvane.backends.cirq_ionq_bridge"


def circuit(n, *gates):
    return QuantumCircuit(n, gates=[QuantumGate(*g) for g in gates])


BELL = circuit(2, (G.HADAMARD, [0]), (G.CNOT, [0, 1]))


def messages(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


@pytest.fixture
def backend(ionq_service):
    return CirqIonQBackend(VALID_KEY)


# -- set-up, capabilities, information and cost -------------------------------------------------------


SUPPORTED = [G.HADAMARD, G.PAULI_X, G.PAULI_Y, G.PAULI_Z, G.RX, G.RY, G.RZ, G.CNOT, G.CZ, G.SWAP, G.S, G.T, G.MEASURE]


@pytest.mark.parametrize(
    "target, qubits, kind",
    [
        ("simulator", 29, BackendType.SIMULATOR),
        ("qpu.aria-1", 25, BackendType.QPU),
        ("qpu.forte-1", 32, BackendType.QPU),
        ("qpu.harmony", 11, BackendType.QPU),
        ("Simulator", 11, BackendType.QPU),  # the tests are case-sensitive
    ],
)
def test_capabilities_and_type_follow_the_target(target, qubits, kind):
    b = CirqIonQBackend("k", target, noise_model="aria-1")
    caps = b.get_capabilities()
    assert (caps.max_qubits, caps.backend_type, b._get_backend_type()) == (qubits, kind, kind)
    assert caps.supported_gates == SUPPORTED and caps.native_gate_set == [G.RX, G.RY, G.RZ, G.CNOT]
    assert (caps.max_shots, caps.connectivity) == (10000, None)
    assert not caps.supports_mid_circuit_measurement and not caps.supports_reset
    assert caps is not b.get_capabilities()
    assert b.get_backend_info()["backend_type"] == kind.value


def test_construction_stores_arguments_and_contacts_nothing(ionq_service):
    b = CirqIonQBackend(VALID_KEY)
    assert (b.target, b.noise_model, b._service, b._initialized, b.is_available()) == (
        "simulator",
        None,
        None,
        False,
        False,
    )
    assert ionq_service.requests == []
    for args, name in [((None,), "api_key"), (("k", 3), "target"), (("k", "simulator", 1), "noise_model")]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            CirqIonQBackend(*args)


def test_cost():
    c = circuit(
        2,
        (G.HADAMARD, [0]),
        (G.CNOT, [0, 1]),
        (G.RX, [0], {"angle": 1.0}),
        (G.PAULI_Z, [1]),
        (G.MEASURE, [0]),
        (G.MEASURE, [1]),
    )
    aria = CirqIonQBackend("k", "qpu.aria-1")
    assert aria.estimate_cost(c, 1000) == 4000 * 1e-5 == aria.estimate_cost(circuit=c, shots=1000)
    assert aria.estimate_cost(circuit(1, (G.MEASURE, [0])), 1000) == 0.0 == aria.estimate_cost(c, 0)
    assert CirqIonQBackend("k").estimate_cost(c, 1000) == 0.0
    assert CirqIonQBackend("k", "Simulator").estimate_cost(c, 10) > 0


def test_backend_info(monkeypatch, caplog):
    b = CirqIonQBackend(VALID_KEY, "qpu.aria-1")
    info = b.get_backend_info()
    assert info == {
        "provider": "IonQ",
        "sdk": "cirq",
        "target": "qpu.aria-1",
        "version": cirq.__version__,
        "backend_type": "qpu",
    }
    assert list(info) == ["provider", "sdk", "target", "version", "backend_type"]
    assert b.get_backend_info() is not info and VALID_KEY not in repr(info)
    monkeypatch.setitem(sys.modules, "cirq", None)
    assert b.get_backend_info()["version"] == "unknown"
    [warning] = messages(caplog, logging.WARNING)
    assert warning.startswith("Could not determine Cirq version: ")


@pytest.mark.asyncio
async def test_initialize_once_close_and_reconnect(backend, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    await backend.initialize()
    service = backend._service
    await backend.initialize()
    assert isinstance(service, cirq_ionq.Service) and backend._service is service and backend.is_available()
    await backend.close()
    assert (backend._service, backend.is_available()) == (None, False)
    await backend.initialize()
    assert backend._service is not service
    assert messages(caplog) == [
        "Initialized Cirq-IonQ backend: simulator",
        "Closed Cirq-IonQ backend",
        "Initialized Cirq-IonQ backend: simulator",
    ]


@pytest.mark.asyncio
async def test_close_of_a_fresh_backend(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    b = CirqIonQBackend("k")
    await b.close()
    assert not b.is_available() and messages(caplog) == ["Closed Cirq-IonQ backend"]


@pytest.mark.asyncio
async def test_missing_library_then_present(backend, monkeypatch):
    monkeypatch.setitem(sys.modules, "cirq_ionq", None)
    with pytest.raises(ImportError, match=r"^cirq-ionq not installed\. Install with: pip install cirq-ionq$"):
        await backend.initialize()
    assert not backend.is_available()
    monkeypatch.undo()
    await backend.initialize()
    assert backend.is_available()


@pytest.mark.asyncio
async def test_empty_key_is_refused_before_the_kit_reads_the_environment(ionq_service, monkeypatch):
    monkeypatch.setenv("IONQ_API_KEY", VALID_KEY)
    b = CirqIonQBackend("")
    with pytest.raises(RuntimeError, match=r"^Failed to initialize Cirq-IonQ backend: API key is empty$"):
        await b.execute_circuit(BELL)
    assert not b.is_available() and ionq_service.requests == []


@pytest.mark.asyncio
async def test_setup_failures_carry_no_key(monkeypatch, caplog):
    def refuse(api_key, max_retry_seconds):
        raise ValueError(f"key {api_key} refused")

    monkeypatch.setattr(cirq_ionq, "Service", refuse)
    with pytest.raises(RuntimeError) as info:
        await CirqIonQBackend(VALID_KEY).initialize()
    assert str(info.value) == "Failed to initialize Cirq-IonQ backend: key *** refused"


# -- circuit conversion -------------------------------------------------------------------------------


Q = cirq.LineQubit.range(4)


@pytest.mark.parametrize(
    "gates, expected",
    [
        ([], []),
        ([(G.HADAMARD, [0]), (G.CNOT, [0, 1])], [cirq.H(Q[0]), cirq.CNOT(Q[0], Q[1])]),
        ([(G.MEASURE, [0, 1]), (G.PAULI_X, [2]), (G.MEASURE, [2])], [cirq.X(Q[2])]),
        ([(G.CNOT, [3, 1])], [cirq.CNOT(Q[3], Q[1])]),
        ([(G.HADAMARD, [1], {"angle": 1.0})], [cirq.H(Q[1])]),
        ([(G.RX, [0], {"angle": 0.5, "theta": 2.0})], [cirq.rx(0.5)(Q[0])]),
        ([(G.CZ, [0, 2])], [cirq.H(Q[2]), cirq.CNOT(Q[0], Q[2]), cirq.H(Q[2])]),
    ],
)
def test_conversion_table(gates, expected, caplog):
    converted = CirqIonQBackend("k")._convert_to_cirq(circuit(4, *gates))
    assert list(converted.all_operations()) == expected
    assert messages(caplog) == []


def test_unsupported_gates_are_dropped_with_a_warning(caplog):
    c = circuit(
        3, (G.HADAMARD, [0]), (G.PHASE, [0], {"angle": 0.5}), (G.TOFFOLI, [0, 1, 2]), ("h", [1]), (G.PAULI_Y, [1])
    )
    assert list(CirqIonQBackend("k")._convert_to_cirq(c).all_operations()) == [cirq.H(Q[0]), cirq.Y(Q[1])]
    assert messages(caplog) == [
        "Unsupported gate type: GateType.PHASE",
        "Unsupported gate type: GateType.TOFFOLI",
        "Unsupported gate type: h",
    ]


@pytest.mark.parametrize(
    "gate, error",
    [
        ((G.HADAMARD, [2, 3]), ValueError),  # Cirq refuses a one-qubit gate on two qubits
        ((G.CNOT, [1, 1]), ValueError),
        ((G.RX, [0], {"theta": 0.5}), KeyError),
        ((G.RY, [0], None), TypeError),
        ((G.PAULI_X, [-1]), IndexError),  # never a wrap to the last qubit
        ((G.MEASURE, [7]), IndexError),
        ((G.PAULI_X, [2**70]), IndexError),  # past the int64 range: out of range, not OverflowError
        ((G.PAULI_X, [-(2**70)]), IndexError),
        ((G.PAULI_X, [1.0]), TypeError),
    ],
)
def test_conversion_failures(gate, error):
    with pytest.raises(error):
        CirqIonQBackend("k")._convert_to_cirq(circuit(4, gate))


def test_gate_to_cirq_takes_a_list_of_qubits():
    with pytest.raises(TypeError, match="Argument 'qubits' has incorrect type"):
        CirqIonQBackend("k")._gate_to_cirq(QuantumGate(G.PAULI_X, [0]), tuple(Q))


def test_converted_unitary_matches_cirq():
    gates = [
        (G.HADAMARD, [0]),
        (G.PAULI_X, [1]),
        (G.PAULI_Y, [2]),
        (G.PAULI_Z, [0]),
        (G.S, [1]),
        (G.T, [2]),
        (G.RX, [0], {"angle": 0.3}),
        (G.RY, [1], {"angle": -1.2}),
        (G.RZ, [2], {"angle": 2.5}),
        (G.CNOT, [2, 0]),
        (G.CZ, [0, 1]),
        (G.SWAP, [1, 2]),
    ]
    q = Q[:3]
    reference = cirq.Circuit(
        cirq.H(q[0]),
        cirq.X(q[1]),
        cirq.Y(q[2]),
        cirq.Z(q[0]),
        cirq.S(q[1]),
        cirq.T(q[2]),
        cirq.rx(0.3)(q[0]),
        cirq.ry(-1.2)(q[1]),
        cirq.rz(2.5)(q[2]),
        cirq.CNOT(q[2], q[0]),
        cirq.CZ(q[0], q[1]),
        cirq.SWAP(q[1], q[2]),
    )
    converted = CirqIonQBackend("k")._convert_to_cirq(circuit(3, *gates))
    np.testing.assert_allclose(cirq.unitary(converted), cirq.unitary(reference), atol=1e-12)


# -- execution through the service ----------------------------------------------------------------------


@pytest.mark.asyncio
async def test_bell_circuit_end_to_end(ionq_service, backend):
    ionq_service.plan(completed({"00": 0.5, "11": 0.5}))
    result = await backend.execute_circuit(BELL)

    [body] = ionq_service.submissions
    assert (body["backend"], body["name"], body["shots"]) == ("simulator", "quantum_db_query", "1000")
    q = cirq.LineQubit.range(2)
    by_hand = cirq.Circuit(cirq.H(q[0]), cirq.CNOT(q[0], q[1]), cirq.measure(*q, key="result"))
    serialized = cirq_ionq.Serializer().serialize_single_circuit(by_hand)
    assert body["input"] == serialized.input
    assert body["metadata"] == {**serialized.metadata, "shots": "1000"}

    metadata = {"backend": "cirq_ionq", "target": "simulator", "noise_model": None}
    assert result == ExecutionResult(
        counts={"00": 500, "11": 500}, probabilities={"00": 0.5, "11": 0.5}, total_shots=1000, metadata=metadata
    )


@pytest.mark.parametrize(
    "target, plan, counts, probabilities",
    [
        # IonQ keys outcomes by little-endian state index; qubit 0 comes first in the adapter's keys.
        ("simulator", completed({"10": 1.0}), {"10": 1000}, {"10": 1.0}),
        ("qpu.aria-1", completed_counts({"10": 700, "01": 300}), {"01": 300, "10": 700}, {"01": 0.3, "10": 0.7}),
    ],
)
@pytest.mark.asyncio
async def test_outcomes_put_qubit_zero_first(ionq_service, target, plan, counts, probabilities):
    ionq_service.plan(plan)
    result = await CirqIonQBackend(VALID_KEY, target).execute_circuit(circuit(2, (G.PAULI_X, [0])), 1000)
    assert (result.counts, result.probabilities) == (counts, probabilities)
    assert ionq_service.submissions[0]["backend"] == target


@pytest.mark.asyncio
async def test_every_qubit_is_measured_once_at_the_end(ionq_service, backend):
    c = circuit(3, (G.PAULI_X, [0]), (G.MEASURE, [0]), (G.HADAMARD, [1]), (G.MEASURE, [1, 0]))
    await backend.execute_circuit(c, shots=7.9, name="mine", other="ignored")
    [body] = ionq_service.submissions
    assert body["input"]["qubits"] == 3 and body["metadata"]["measurement0"] == "result\x1f0,1,2"
    assert (body["name"], body["shots"]) == ("mine", "7")


@pytest.mark.asyncio
async def test_probabilities_give_truncated_counts(ionq_service, backend):
    ionq_service.plan(completed({"00": 0.5, "11": 0.5}))
    result = await backend.execute_circuit(BELL, 1001)
    assert (result.counts, result.total_shots) == ({"00": 500, "11": 500}, 1001)


@pytest.mark.asyncio
async def test_shots_are_checked_when_the_call_is_made(backend):
    with pytest.raises(TypeError, match="Argument 'shots' has incorrect type"):
        backend.execute_circuit(BELL, shots="many")


@pytest.mark.parametrize(
    "plan, error, text",
    [
        (failed("calibration lost"), RuntimeError, "Job failed. Error message: calibration lost"),
        (rejected(400, "too wide"), cirq_ionq.IonQException, "too wide"),
    ],
)
@pytest.mark.asyncio
async def test_job_failures_are_logged_and_raised(ionq_service, backend, caplog, plan, error, text):
    ionq_service.plan(plan)
    with pytest.raises(error, match=text) as info:
        await backend.execute_circuit(BELL)
    assert messages(caplog) == [f"Circuit execution failed: {info.value}"]


@pytest.mark.asyncio
async def test_setup_and_conversion_failures_are_not_execution_failures(ionq_service, backend, monkeypatch, caplog):
    with pytest.raises(KeyError):
        await backend.execute_circuit(circuit(1, (G.RX, [0], {})))
    monkeypatch.setitem(sys.modules, "cirq_ionq", None)
    with pytest.raises(ImportError):
        await CirqIonQBackend(VALID_KEY).execute_circuit(BELL)
    assert ionq_service.submissions == []
    assert not any(m.startswith("Circuit execution failed") for m in messages(caplog))


@pytest.mark.asyncio
async def test_the_key_stays_out_of_logs_results_and_jobs(ionq_service, backend, caplog):
    ionq_service.plan(rejected(400, f"unknown key {VALID_KEY}"))
    with pytest.raises(cirq_ionq.IonQException):
        await backend.execute_circuit(BELL)
    result = await backend.execute_circuit(BELL)
    job_id = await backend.submit_job_async(BELL)
    await backend.get_job_result(job_id)
    assert "Circuit execution failed: " in caplog.text and "***" in caplog.text
    assert VALID_KEY not in caplog.text + repr(result) + repr(backend.get_backend_info())
    assert all(VALID_KEY not in str(body.get("name")) for body in ionq_service.submissions)


@pytest.mark.asyncio
async def test_executions_on_one_loop_overlap(ionq_service, backend):
    # Answers are held back until two executions have a request open at once, which only happens when
    # they run side by side; one after another, the first would wait for ever.
    ionq_service.hold()
    try:
        runs = asyncio.gather(*(backend.execute_circuit(BELL, 10) for _ in range(8)))
        overlapped = await asyncio.to_thread(ionq_service.wait_in_flight, 2)
    finally:
        ionq_service.release()
    results = await runs
    assert overlapped and len(ionq_service.submissions) == 8
    assert all(r.counts == {"00": 10} for r in results)


# -- result conversion ------------------------------------------------------------------------------------


class Members:
    def __init__(self, **members):
        self.__dict__.update(members)


def qpu_result(counts, n):
    return cirq_ionq.QPUResult(counts=counts, num_qubits=n, measurement_dict={"result": list(range(n))})


def simulator_result(probabilities, n, repetitions):
    return cirq_ionq.SimulatorResult(
        probabilities=probabilities, num_qubits=n, measurement_dict={"result": list(range(n))}, repetitions=repetitions
    )


def raise_boom():
    raise ValueError("boom")


ROWS = [[0, 1], [0, 1], [1, 0]]


@pytest.mark.parametrize(
    "result, shots, counts, probabilities",
    [
        (qpu_result({2: 700, 1: 300}, 2), 1000, {"01": 300, "10": 700}, {"01": 0.3, "10": 0.7}),
        (qpu_result({0b100: 3}, 3), 4, {"100": 3}, {"100": 0.75}),
        (simulator_result({0: 0.5, 3: 0.5}, 2, 1001), 1001, {"00": 500, "11": 500}, {"00": 0.5, "11": 0.5}),
        (Members(measurements={"result": ROWS}), 3, {"01": 2, "10": 1}, {"01": 2 / 3, "10": 1 / 3}),
        (Members(measurements=np.array([[True, False]])), 1, {"10": 1}, {"10": 1.0}),
        (Members(measurements={"result": [[1, 1], [1, 1]]}), 4, {"11": 2}, {"11": 0.5}),
        (Members(measurements={"result": np.zeros((0, 2), int)}), 0, {}, {}),
        (Members(measurement_dict={"result": ROWS}), 3, {"01": 2, "10": 1}, {"01": 2 / 3, "10": 1 / 3}),
        (Members(measurement_dict={}, measurements={"other": 1}, data={"result": [[2, 0]]}), 2, {"20": 1}, {"20": 0.5}),
        ({"result": [[0, 0, 1]]}, 1, {"001": 1}, {"001": 1.0}),
        (
            Members(measurements=np.array([[1, 0, -1], [1, 0, 1]], np.int8)),
            2,
            {"10-1": 1, "101": 1},
            {"10-1": 0.5, "101": 0.5},
        ),
        (Members(measurements=np.array([[0.9, 1.2]])), 1, {"01": 1}, {"01": 1.0}),
        (Members(measurements=np.ones((2, 70), np.uint16)), 2, {"1" * 70: 2}, {"1" * 70: 1.0}),
        (
            cirq.ResultDict(params=cirq.ParamResolver({}), measurements={"result": np.array(ROWS)}),
            3,
            {"01": 2, "10": 1},
            {"01": 2 / 3, "10": 1 / 3},
        ),
        (
            Members(measurement_dict={}, probabilities=lambda: {"00": 0.5, "11": 0.5}),
            1001,
            {"00": 500, "11": 500},
            {"00": 0.5, "11": 0.5},
        ),
    ],
)
def test_convert_result_shapes(result, shots, counts, probabilities, caplog):
    b = CirqIonQBackend("k", "qpu.aria-1", "forte-1")
    out = b._convert_result(result, shots, circuit(2))
    assert (out.counts, out.probabilities, out.total_shots) == (counts, probabilities, shots)
    assert list(out.counts) == list(counts) and list(out.probabilities) == list(out.counts)
    assert out.metadata == {"backend": "cirq_ionq", "target": "qpu.aria-1", "noise_model": "forte-1"}
    assert messages(caplog) == []


def test_unknown_shapes_are_errors_not_uniform_results(caplog):
    b = CirqIonQBackend("k")
    for result in [
        object(),
        Members(measurement_dict="x", measurements={"other": []}),
        Members(measurements=None, data=None),
    ]:
        with pytest.raises(RuntimeError, match=r"^Unexpected result format: <class '"):
            b._convert_result(result, 1000, circuit(2))
    with pytest.raises(RuntimeError, match="Unexpected result format"):
        b._convert_result(Members(measurement_dict={}, probabilities=raise_boom), 1000, circuit(2))
    assert messages(caplog) == ["Could not call probabilities() method: boom"]


@pytest.mark.parametrize(
    "result, shots, error",
    [
        (Members(measurements={"result": ROWS}), 0, ZeroDivisionError),
        (qpu_result({1: 5}, 2), 0, ZeroDivisionError),
        (Members(measurements=np.array([0, 1, 1])), 3, TypeError),
        (Members(measurements={"result": [["a", "b"]]}), 3, ValueError),
        (qpu_result({8: 5}, 2), 5, RuntimeError),
    ],
)
def test_convert_result_failures(result, shots, error):
    with pytest.raises(error):
        CirqIonQBackend("k")._convert_result(result, shots, circuit(2))


def test_large_measurement_arrays_are_counted_natively():
    rng = np.random.default_rng(7)
    rows = rng.integers(0, 2, size=(200_000, 12))
    out = CirqIonQBackend("k")._convert_result(Members(measurements=rows), 200_000, None)
    codes, tally = np.unique(rows @ (1 << np.arange(11, -1, -1)), return_counts=True)
    assert out.counts == {format(c, "012b"): int(t) for c, t in zip(codes, tally)}


class StubJob:
    def __init__(self, results):
        self._results = results

    def results(self):
        return self._results


class StubService:
    def __init__(self, results):
        self.results = results

    def create_job(self, **kwargs):
        return StubJob(self.results)

    def get_job(self, job_id):
        return StubJob(self.results)


@pytest.mark.parametrize(
    "results, error, text",
    [
        ([], ValueError, "No results returned from IonQ job"),
        (object(), RuntimeError, "Unexpected result format: <class 'object'>"),
        (Members(measurements={"result": [[0, 1]]}), None, None),
    ],
)
@pytest.mark.asyncio
async def test_guarded_conversion_errors_are_logged_once(results, error, text, caplog):
    b = CirqIonQBackend("k")
    b._service, b._initialized = StubService(results), True
    if error is None:
        assert (await b.execute_circuit(BELL, 1)).counts == {"01": 1}
        return
    with pytest.raises(error, match=text):
        await b.execute_circuit(BELL)
    assert messages(caplog) == [f"Circuit execution failed: {text}"]
    with pytest.raises(error, match=text):
        await b.get_job_result("job")
    assert messages(caplog)[-1] == f"Error fetching job result: {text}"


@pytest.mark.asyncio
async def test_only_the_first_result_of_a_list_is_converted():
    b = CirqIonQBackend("k")
    b._service, b._initialized = StubService([Members(measurements={"result": [[1, 1]]}), object()]), True
    assert (await b.execute_circuit(BELL, 1)).counts == {"11": 1}
    # A job without a repetitions member is converted for 1000 shots.
    assert (await b.get_job_result("job")).total_shots == 1000


# -- job interface --------------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_submit_names_the_job_after_the_task(ionq_service, backend, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    c = circuit(3, (G.PAULI_X, [0]), (G.MEASURE, [0, 1, 2]))
    job_id = await asyncio.create_task(backend.submit_job_async(c, 50), name="batch-7")
    named = await backend.submit_job_async(c, name="explicit")
    first, second = ionq_service.submissions
    assert (first["name"], second["name"], first["shots"], second["shots"]) == (
        "davovad_ad_batch-7",
        "explicit",
        "50",
        "1000",
    )
    assert first["metadata"]["measurement0"] == "result\x1f0,1,2"
    assert set(ionq_service.jobs) == {job_id, named}
    assert f"Submitted job: {job_id}" in messages(caplog)


@pytest.mark.asyncio
async def test_submit_then_status_then_result(ionq_service, backend):
    ionq_service.plan(completed({"100": 1.0}, pending=["ready", "started", "started"]))
    c = circuit(3, (G.PAULI_X, [0]))
    job_id = await backend.submit_job_async(c, 40)
    # create_job reads the job once; each status check reads it again.
    assert [await backend.check_job_status(job_id) for _ in range(3)] == ["running", "completed", "completed"]
    result = await backend.get_job_result(job_id, c)
    assert (result.counts, result.total_shots) == ({"100": 40}, 40)


@pytest.mark.parametrize(
    "status, word",
    [
        ("COMPLETED", "completed"),
        ("completed", "completed"),
        ("success", "completed"),
        ("complete with error", "completed"),
        ("canceled", "failed"),
        ("failed", "failed"),
        ("running", "running"),
        ("started", "running"),
        ("ready", "submitted"),
        ("submitted", "submitted"),
    ],
)
@pytest.mark.asyncio
async def test_status_words(ionq_service, backend, status, word):
    assert await backend.check_job_status(ionq_service.add_job(status=status)) == word


@pytest.mark.asyncio
async def test_unknown_and_failed_jobs(ionq_service, backend, caplog):
    assert await backend.check_job_status("no-such-job") == "failed"
    with pytest.raises(cirq_ionq.IonQNotFoundException):
        await backend.get_job_result("no-such-job")
    failed_id = ionq_service.add_job(failed("laser off"))
    with pytest.raises(RuntimeError, match="laser off"):
        await backend.get_job_result(failed_id)
    errors = messages(caplog, logging.ERROR)
    assert errors[0].startswith("Error checking job status: ")
    assert errors[1].startswith("Error fetching job result: ") and "laser off" in errors[2]


@pytest.mark.asyncio
async def test_job_operations_do_not_catch_setup_failures(backend, monkeypatch):
    monkeypatch.setitem(sys.modules, "cirq_ionq", None)
    with pytest.raises(ImportError):
        await backend.check_job_status("some-id")
    with pytest.raises(TypeError, match="Argument 'job_id' has incorrect type"):
        backend.check_job_status(None)


# -- synchronous execution ------------------------------------------------------------------------------


def test_sync_execution_on_a_private_loop(ionq_service):
    ionq_service.plan(completed({"10": 1.0}))
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        result = CirqIonQBackend(VALID_KEY).execute_circuit_sync(circuit(2, (G.PAULI_X, [0])), shots=20)
        assert result.counts == {"10": 20}
        assert asyncio.get_event_loop() is loop  # the thread's own loop is left in place
    finally:
        asyncio.set_event_loop(None)
        loop.close()


def test_sync_execution_refuses_other_circuits(ionq_service, caplog):
    from korvane.core.circuit_model import UnifiedCircuit

    b = CirqIonQBackend(VALID_KEY)
    for other in [cirq.Circuit(cirq.X(Q[0])), UnifiedCircuit(1)]:
        with pytest.raises(NotImplementedError, match="^Sync execution with native circuit not fully supported$"):
            b.execute_circuit_sync(other)
    assert messages(caplog) == ["Sync execution with native circuit - may not work correctly"] * 2
    assert ionq_service.requests == []


@pytest.mark.asyncio
async def test_sync_execution_inside_a_running_loop_fails_at_once(ionq_service):
    with pytest.raises(RuntimeError, match="This event loop is already running"):
        CirqIonQBackend(VALID_KEY).execute_circuit_sync(BELL)
    assert ionq_service.requests == []
