"""Failures of the IonQ adapters reach a caller that drives them without a Python frame in between.

Each failure is driven through `asyncio.run` (the C Task sends into the adapter's C++ coroutine directly)
and, for the Cirq adapter, through `execute_circuit_sync`, against the local IonQ service. Where the
service cannot produce a shape (no results, an unknown result object, counts for zero shots), the vendor
kit's result call is patched and the job itself still goes through the service.
"""

import asyncio
import logging

import pytest

from fakes.ionq_service import VALID_KEY, completed, completed_counts, failed

from korvane.backends.backend_protocol import GateType as G, QuantumCircuit, QuantumGate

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
    ("unknown result shape", "simulator", 100, completed(), [object()], RuntimeError,
     "Unexpected result format: <class 'object'>"),
    ("zero shots", "qpu.aria-1", 0, completed_counts({"00": 5, "11": 5}), None, ZeroDivisionError,
     "division by zero"),
    ("failed job", "simulator", 100, failed("laser off"), None, RuntimeError,
     "Job failed. Error message: laser off"),
]


@pytest.mark.parametrize("drive", [run_async, run_sync], ids=["asyncio.run", "execute_circuit_sync"])
@pytest.mark.parametrize("case, target, shots, plan, results, error, message", CIRQ_CASES,
                         ids=[c[0] for c in CIRQ_CASES])
def test_cirq_adapter_failures_are_raised(ionq_service, monkeypatch, caplog, drive, case, target, shots, plan,
                                          results, error, message):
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
    ("unknown result shape", 100, completed(), lambda self, *a: [{"00": 1}], RuntimeError,
     "Unexpected result format: <class 'list'>"),
    ("zero shots", 0, completed(), lambda self, *a: {"00": 1}, ZeroDivisionError, "division by zero"),
    ("failed job", 100, failed("ion lost", code="DeviceError"), None, "IonQJobFailureError", "ion lost"),
]


@pytest.mark.filterwarnings("ignore::UserWarning:qiskit_ionq")
@pytest.mark.parametrize("case, shots, plan, get_counts, error, message", QISKIT_CASES,
                         ids=[c[0] for c in QISKIT_CASES])
def test_qiskit_adapter_failures_are_raised(ionq_service, monkeypatch, caplog, case, shots, plan, get_counts,
                                            error, message):
    qiskit_ionq = pytest.importorskip("qiskit_ionq")
    import qiskit.exceptions
    import qiskit.result

    from korvane.backends.qiskit_ionq_bridge import QiskitIonQBackend

    ionq_service.plan(plan)
    error = {"QiskitError": qiskit.exceptions.QiskitError,
             "IonQJobFailureError": qiskit_ionq.exceptions.IonQJobFailureError}.get(error, error)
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
