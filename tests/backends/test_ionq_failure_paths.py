"""Failures of the IonQ adapters reach a caller that drives them without a Python frame in between.

Each failure is driven through `asyncio.run` (the C Task sends into the adapter's C++ coroutine directly)
and, for the Cirq adapter, through `execute_circuit_sync`, against the local IonQ service. Where the
service cannot produce a shape (no results, an unknown result object, counts for zero shots), the vendor
kit's result call is patched and the job itself still goes through the service. Answers that do not
describe their job (a field left out, an outcome beyond the job's qubits) come from the service itself.
"""

import asyncio
import gc
import importlib
import logging
import weakref

import pytest
from korvane.backends.backend_protocol import GateType as G
from korvane.backends.backend_protocol import QuantumCircuit, QuantumGate

from fakes.ionq_service import VALID_KEY, JobPlan, completed, completed_counts, failed

cirq_ionq = pytest.importorskip("cirq_ionq")

BELL = QuantumCircuit(2, gates=[QuantumGate(G.HADAMARD, [0]), QuantumGate(G.CNOT, [0, 1])])

pytestmark = pytest.mark.timeout(30)  # a hang fails the case


def failures(caplog, logger):
    return [r.getMessage() for r in caplog.records if r.name == logger and r.levelno >= logging.ERROR]


def run_async(backend, shots):
    return asyncio.run(backend.execute_circuit(BELL, shots))


def run_sync(backend, shots):
    return backend.execute_circuit_sync(BELL, shots=shots)


# (case, target, shots, job plan, what Job.results returns instead of the service's answer, error, message)
CIRQ_CASES = [
    ("empty results", "simulator", 100, completed(), [], ValueError, "No results returned from IonQ job"),
    (
        "unknown result shape",
        "simulator",
        100,
        completed(),
        [object()],
        RuntimeError,
        "Unexpected result format: <class 'object'>",
    ),
    ("zero shots", "qpu.aria-1", 0, completed_counts({"00": 5, "11": 5}), None, ZeroDivisionError, "division by zero"),
    ("failed job", "simulator", 100, failed("laser off"), None, RuntimeError, "Job failed. Error message: laser off"),
]


@pytest.mark.parametrize("drive", [run_async, run_sync], ids=["asyncio.run", "execute_circuit_sync"])
@pytest.mark.parametrize(
    "case, target, shots, plan, results, error, message", CIRQ_CASES, ids=[c[0] for c in CIRQ_CASES]
)
def test_cirq_adapter_failures_are_raised(
    ionq_service, monkeypatch, caplog, drive, case, target, shots, plan, results, error, message
):
    from korvane.backends.cirq_ionq_bridge import CirqIonQBackend

    ionq_service.plan(plan)
    if results is not None:
        monkeypatch.setattr(cirq_ionq.Job, "results", lambda self, *args, **kwargs: results)
    with pytest.raises(error) as info:
        drive(CirqIonQBackend(VALID_KEY, target), shots)
    assert type(info.value) is error and str(info.value) == message
    assert len(ionq_service.submissions) == 1
    assert failures(caplog, "korvane.backends.cirq_ionq_bridge") == [f"Circuit execution failed: {message}"]


# (case, shots, job plan, replacement for the Qiskit result's get_counts, error, message)
QISKIT_CASES = [
    ("empty results", 100, completed(), "no counts", "QiskitError", "No counts for experiment"),
    (
        "unknown result shape",
        100,
        completed(),
        lambda self, *a: [{"00": 1}],
        RuntimeError,
        "Unexpected result format: <class 'list'>",
    ),
    ("zero shots", 0, completed(), lambda self, *a: {"00": 1}, ZeroDivisionError, "division by zero"),
    ("failed job", 100, failed("ion lost", code="DeviceError"), None, "IonQJobFailureError", "ion lost"),
]


@pytest.mark.filterwarnings("ignore::UserWarning:qiskit_ionq")
@pytest.mark.parametrize(
    "case, shots, plan, get_counts, error, message", QISKIT_CASES, ids=[c[0] for c in QISKIT_CASES]
)
def test_qiskit_adapter_failures_are_raised(
    ionq_service, monkeypatch, caplog, case, shots, plan, get_counts, error, message
):
    qiskit_ionq = pytest.importorskip("qiskit_ionq")
    import qiskit.exceptions
    import qiskit.result
    from korvane.backends.qiskit_ionq_bridge import QiskitIonQBackend

    ionq_service.plan(plan)
    error = {
        "QiskitError": qiskit.exceptions.QiskitError,
        "IonQJobFailureError": qiskit_ionq.exceptions.IonQJobFailureError,
    }.get(error, error)
    if get_counts == "no counts":

        def get_counts(self, *args):
            raise qiskit.exceptions.QiskitError("No counts for experiment")

    if get_counts is not None:
        monkeypatch.setattr(qiskit.result.Result, "get_counts", get_counts)
    with pytest.raises(error) as info:
        asyncio.run(QiskitIonQBackend(VALID_KEY).execute_circuit(BELL, shots))
    assert type(info.value) is error and message in str(info.value)
    assert len(ionq_service.submissions) == 1
    assert failures(caplog, "korvane.backends.qiskit_ionq_bridge") == [f"Circuit execution failed: {info.value}"]


# -- answers that do not describe the job -----------------------------------------------------------------


def cirq_execute(service, plan, target):
    from korvane.backends.cirq_ionq_bridge import CirqIonQBackend

    service.plan(plan)
    return asyncio.run(CirqIonQBackend(VALID_KEY, target).execute_circuit(BELL, 100))


def cirq_fetch(service, plan, target):
    from korvane.backends.cirq_ionq_bridge import CirqIonQBackend

    job_id = service.add_job(plan, target=target, qubits=2, shots=100)
    return asyncio.run(CirqIonQBackend(VALID_KEY, target).get_job_result(job_id))


def qiskit_execute(service, plan, target):
    pytest.importorskip("qiskit_ionq")
    from korvane.backends.qiskit_ionq_bridge import QiskitIonQBackend

    service.plan(plan)
    return asyncio.run(QiskitIonQBackend(VALID_KEY, target).execute_circuit(BELL, 100))


def standalone_execute(service, plan, target):
    import cirq
    from korvane.backends.ionq_device import IonQQuantumBackend

    q = cirq.LineQubit.range(2)
    circuit = cirq.Circuit(cirq.H(q[0]), cirq.CNOT(*q), cirq.measure(*q, key="result"))
    service.plan(plan)
    return IonQQuantumBackend(VALID_KEY, target).execute_circuit(circuit, 100)


# (driver, the logger's error line before the message, or None for a backend that logs nothing)
ADAPTERS = {
    "cirq execute": (cirq_execute, "korvane.backends.cirq_ionq_bridge", "Circuit execution failed: "),
    "cirq job result": (cirq_fetch, "korvane.backends.cirq_ionq_bridge", "Error fetching job result: "),
    "qiskit execute": (qiskit_execute, "korvane.backends.qiskit_ionq_bridge", "Circuit execution failed: "),
    "standalone": (standalone_execute, None, None),
}
CIRQ_KIT = {"cirq execute", "cirq job result", "standalone"}

# (case, job plan, text after "IonQ job <id>: ", the adapters that must refuse the answer, the kit's error
# that is the refusal's cause: a type for every adapter that refuses, (type, adapters) for some of them, None
# for none); the others read nothing of what is missing and return the job's outcome.
ANSWER_FAULTS = [
    ("no backend", completed(omit=("backend",)), 'the service\'s answer has no field "backend"', CIRQ_KIT, KeyError),
    (
        "no qubit count",
        completed(omit=("stats.qubits",)),
        'the service\'s answer has no field "stats.qubits"',
        CIRQ_KIT,
        KeyError,
    ),
    (
        "no shot count",
        completed(omit=("metadata.shots",)),
        'the service\'s answer has no field "metadata.shots"',
        set(ADAPTERS),
        (KeyError, CIRQ_KIT),
    ),
    (
        "outcome beyond the qubits",
        JobPlan(probabilities={"0": 0.5, "7": 0.5}),
        'histogram outcome "7" does not fit the job\'s 2 qubits',
        set(ADAPTERS),
        None,
    ),
    # Outcomes the kits' own int() refuses while they read the histogram.
    (
        "empty outcome",
        JobPlan(probabilities={"0": 0.5, "": 0.5}),
        'histogram outcome "" does not fit the job\'s 2 qubits',
        set(ADAPTERS),
        ValueError,
    ),
    (
        "outcome not a number",
        JobPlan(probabilities={"0": 0.5, "x1": 0.5}),
        'histogram outcome "x1" does not fit the job\'s 2 qubits',
        set(ADAPTERS),
        ValueError,
    ),
    (
        "fractional outcome",
        JobPlan(probabilities={"1.5": 0.5, "0": 0.5}),
        'histogram outcome "1.5" does not fit the job\'s 2 qubits',
        set(ADAPTERS),
        ValueError,
    ),
]


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("target", ["simulator", "qpu.aria-1"])
@pytest.mark.parametrize("adapter", list(ADAPTERS))
@pytest.mark.parametrize("case, plan, text, refused_by, cause", ANSWER_FAULTS, ids=[c[0] for c in ANSWER_FAULTS])
def test_answers_that_do_not_describe_the_job_fail_naming_job_and_field(
    ionq_service, caplog, target, adapter, case, plan, text, refused_by, cause
):
    drive, logger, prefix = ADAPTERS[adapter]
    if adapter not in refused_by:
        assert drive(ionq_service, plan, target).counts == {"00": 100}
        return
    with pytest.raises(RuntimeError) as info:
        drive(ionq_service, plan, target)
    [job_id] = ionq_service.jobs
    message = f"IonQ job {job_id}: {text}"
    assert type(info.value) is RuntimeError and str(info.value) == message
    kit_error, caused_by = cause if isinstance(cause, tuple) else (cause, refused_by)
    expected = kit_error if kit_error is not None and adapter in caused_by else type(None)
    assert type(info.value.__cause__) is expected
    if logger is not None:
        assert failures(caplog, logger) == [prefix + message]


# (qubit count the service reports for the 2-qubit Bell job, an outcome that fits one count but not the
# other, with no weight): the adapters given the circuit check outcomes against its width, the others,
# which have only the job, against the service's count.
QUBIT_COUNT_SOURCES = [(3, "4"), (1, "3")]
WITH_THE_CIRCUIT = {"cirq execute", "qiskit execute"}


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("adapter", list(ADAPTERS))
@pytest.mark.parametrize("reported, outcome", QUBIT_COUNT_SOURCES)
def test_outcomes_are_checked_against_the_circuit_width_where_it_is_known(ionq_service, adapter, reported, outcome):
    drive = ADAPTERS[adapter][0]
    plan = JobPlan(probabilities={"0": 1.0, outcome: 0.0}, qubits=reported)
    width = 2 if adapter in WITH_THE_CIRCUIT else reported
    if int(outcome).bit_length() <= width:
        assert sum(drive(ionq_service, plan, "simulator").counts.values()) == 100
        return
    with pytest.raises(RuntimeError) as info:
        drive(ionq_service, plan, "simulator")
    [job_id] = ionq_service.jobs
    assert str(info.value) == f'IonQ job {job_id}: histogram outcome "{outcome}" does not fit the job\'s {width} qubits'


def kit_client_of(backend):
    """The REST client a backend's kit talks through, once the backend is connected."""
    if hasattr(backend, "service"):
        return backend.service._client
    asyncio.run(backend.initialize())
    return backend._service._client if hasattr(backend, "_service") else backend._backend.client


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize(
    "module, name",
    [
        ("cirq_ionq_bridge", "CirqIonQBackend"),
        ("qiskit_ionq_bridge", "QiskitIonQBackend"),
        ("ionq_device", "IonQQuantumBackend"),
    ],
)
def test_a_watched_kit_client_is_freed_with_its_backend(ionq_service, module, name):
    if module == "qiskit_ionq_bridge":
        pytest.importorskip("qiskit_ionq")
    backend = getattr(importlib.import_module(f"korvane.backends.{module}"), name)(VALID_KEY)
    client = kit_client_of(backend)
    assert "get_results" in vars(client)  # the answers it receives are watched
    freed = weakref.ref(client)
    del backend, client
    gc.collect()
    assert freed() is None


def test_a_submission_whose_job_answer_has_no_id_fails_naming_the_job(ionq_service, caplog):
    from korvane.backends.cirq_ionq_bridge import CirqIonQBackend

    ionq_service.plan(completed(omit=("id",)))
    with pytest.raises(RuntimeError) as info:
        asyncio.run(CirqIonQBackend(VALID_KEY).submit_job_async(BELL))
    [job_id] = ionq_service.jobs
    message = f'IonQ job {job_id}: the service\'s answer has no field "id"'
    assert str(info.value) == message and isinstance(info.value.__cause__, KeyError)
    assert failures(caplog, "korvane.backends.cirq_ionq_bridge") == [f"Job submission failed: {message}"]


def test_a_job_looked_up_without_an_id_is_named_by_its_answer(ionq_service):
    # The submission is answered with a null id, so cirq-ionq looks the job up by None; the answer it gets
    # describes a job, which lacks its qubit count.
    from korvane.backends.cirq_ionq_bridge import CirqIonQBackend

    job_id = ionq_service.add_job(completed(omit=("stats.qubits",)), qubits=2, shots=100)
    ionq_service.set_status(job_id, "completed")  # the answer is final: it is not looked up again
    ionq_service.fail_next("POST", "/jobs", 200, {"id": None, "status": "ready"})
    ionq_service.fail_next("GET", "/jobs/None", 200, ionq_service.jobs[job_id].resource())
    with pytest.raises(RuntimeError) as info:
        asyncio.run(CirqIonQBackend(VALID_KEY).execute_circuit(BELL, 100))
    assert str(info.value) == f'IonQ job {job_id}: the service\'s answer has no field "stats.qubits"'
    assert [r.path.removeprefix("/v0.4") for r in ionq_service.requests_to("GET", "/jobs/.*")] == [
        "/jobs/None",
        f"/jobs/{job_id}/results/probabilities",
    ]
