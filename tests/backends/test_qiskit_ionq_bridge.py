"""QiskitIonQBackend against the local IonQ service, through the real Qiskit and qiskit-ionq."""

import asyncio
import logging
import sys
import warnings

import pytest
from korvane.backends.backend_protocol import BackendType, QuantumCircuit, QuantumGate
from korvane.backends.backend_protocol import GateType as G
from korvane.backends.qiskit_ionq_bridge import QiskitIonQBackend

from fakes.ionq_service import VALID_KEY, JobPlan, completed, completed_counts, failed

qiskit = pytest.importorskip("qiskit")
qiskit_ionq = pytest.importorskip("qiskit_ionq")

pytestmark = pytest.mark.filterwarnings("ignore::qiskit_ionq.exceptions.IonQTranspileLevelWarning")

LOGGER = "korvane.backends.qiskit_ionq_bridge"
NOT_INSTALLED = r"^qiskit-ionq not installed\. Install with: pip install qiskit-ionq$"
MISSING_KEY = (
    "Failed to initialize Qiskit-IonQ backend: IonQ API key required (pass api_key or set IONQ_API_KEY env var)"
)


def circuit(n, *gates):
    return QuantumCircuit(n, gates=[QuantumGate(*g) for g in gates])


BELL = circuit(2, (G.HADAMARD, [0]), (G.CNOT, [0, 1]), (G.MEASURE, [0, 1]))


def messages(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


@pytest.fixture
def backend(ionq_service):
    return QiskitIonQBackend(VALID_KEY)


# -- set-up, capabilities, information and cost -------------------------------------------------------


@pytest.mark.parametrize(
    "given, variable, expected",
    [
        ("arg-key", "env-key", "arg-key"),
        (None, "env-key", "env-key"),
        ("", "env-key", "env-key"),
        ("", "", ""),
        (None, None, None),
    ],
)
def test_key_precedence(monkeypatch, given, variable, expected):
    monkeypatch.delenv("IONQ_API_KEY", raising=False)
    if variable is not None:
        monkeypatch.setenv("IONQ_API_KEY", variable)
    b = QiskitIonQBackend(given)
    assert b.api_key == expected and not b.is_available()


def test_construction_checks_kinds():
    b = QiskitIonQBackend("k", noise_model="aria-1")
    assert (b.target, b.noise_model, b._provider, b._backend) == ("simulator", "aria-1", None, None)
    for args, name in [((1,), "api_key"), (("k", None), "target"), (("k", "simulator", 2), "noise_model")]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            QiskitIonQBackend(*args)


ALL_GATES = [
    G.HADAMARD,
    G.PAULI_X,
    G.PAULI_Y,
    G.PAULI_Z,
    G.RX,
    G.RY,
    G.RZ,
    G.PHASE,
    G.CNOT,
    G.CZ,
    G.SWAP,
    G.S,
    G.T,
    G.TOFFOLI,
    G.MEASURE,
]


@pytest.mark.parametrize(
    "target, qubits, kind",
    [
        ("simulator", 29, BackendType.SIMULATOR),
        ("qpu.aria-1", 25, BackendType.QPU),
        ("qpu.forte-1", 32, BackendType.QPU),
        ("qpu.Aria-1", 11, BackendType.QPU),
        ("Simulator", 11, BackendType.QPU),
    ],
)
def test_capabilities_info_and_cost(target, qubits, kind):
    b = QiskitIonQBackend("k", target)
    caps = b.get_capabilities()
    assert (caps.max_qubits, caps.backend_type) == (qubits, kind)
    assert (caps.max_shots, caps.connectivity) == (10000, None)
    assert caps.supported_gates == ALL_GATES and caps.native_gate_set == [G.RX, G.RY, G.RZ, G.CNOT]
    assert not caps.supports_mid_circuit_measurement and not caps.supports_reset
    info = b.get_backend_info()
    assert info == {
        "provider": "IonQ",
        "sdk": "qiskit",
        "target": target,
        "version": qiskit.__version__,
        "backend_type": kind.value,
    }
    ten = circuit(2, *[(G.PAULI_X, [0])] * 10, (G.MEASURE, [0]), (G.MEASURE, [1]))
    assert b.estimate_cost(ten, 1000) == (0.0 if kind is BackendType.SIMULATOR else 10000 * 1e-5)
    assert b.estimate_cost(circuit(1, (G.MEASURE, [0])), 1000) == 0.0


def test_version_without_qiskit(monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "qiskit", None)
    assert QiskitIonQBackend("k").get_backend_info()["version"] == "unknown"
    [warning] = messages(caplog)
    assert warning.startswith("Could not determine Qiskit version: ")


@pytest.mark.parametrize(
    "target, asked",
    [
        ("simulator", "ionq_simulator"),
        ("qpu.aria-1", "ionq_qpu.aria-1"),
        ("qpu.forte-1", "ionq_qpu.forte-1"),
        ("qpu", "qpu"),
        ("ionq_simulator", "ionq_simulator"),
    ],
)
@pytest.mark.asyncio
async def test_backend_names_asked_of_the_provider(ionq_service, monkeypatch, target, asked):
    seen = []
    original = qiskit_ionq.IonQProvider.get_backend

    def spy(provider, name, **kwargs):
        seen.append(name)
        return original(provider, name, **kwargs)

    monkeypatch.setattr(qiskit_ionq.IonQProvider, "get_backend", spy)
    b = QiskitIonQBackend(VALID_KEY, target)
    await b.initialize()
    assert seen == [asked] and b.is_available() and isinstance(b._provider, qiskit_ionq.IonQProvider)


@pytest.mark.asyncio
async def test_initialize_once_and_again_after_close(backend, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    await asyncio.gather(backend.initialize(), backend.initialize(), backend.initialize())
    provider = backend._provider
    await backend.initialize()
    assert backend._provider is provider and backend._backend.name == "ionq_simulator"
    await backend.close()
    assert (backend._provider, backend._backend, backend.is_available()) == (None, None, False)
    await backend.initialize()
    assert backend._provider is not provider
    assert messages(caplog) == [
        "Initialized Qiskit-IonQ backend: simulator",
        "Closed Qiskit-IonQ backend",
        "Initialized Qiskit-IonQ backend: simulator",
    ]


@pytest.mark.asyncio
async def test_close_while_connecting_leaves_the_backend_closed(ionq_service, backend):
    ionq_service.delay = 0.05  # the provider asks the service for its backends' sizes
    connecting = asyncio.ensure_future(backend.initialize())
    await asyncio.sleep(0.01)
    await backend.close()
    await connecting
    assert not backend.is_available() and backend._provider is None
    ionq_service.delay = 0
    await backend.initialize()
    assert backend.is_available()


@pytest.mark.asyncio
async def test_setup_failures(ionq_service, monkeypatch):
    monkeypatch.delenv("IONQ_API_KEY", raising=False)
    keyless = QiskitIonQBackend()
    with pytest.raises(RuntimeError) as info:
        await keyless.execute_circuit(BELL)
    assert str(info.value) == MISSING_KEY and not keyless.is_available()

    unknown = QiskitIonQBackend(VALID_KEY, "harmony")
    with pytest.raises(RuntimeError, match="^Failed to initialize Qiskit-IonQ backend: .No backend matches"):
        await unknown.initialize()
    assert unknown._provider is not None and unknown._backend is None and not unknown.is_available()

    monkeypatch.setitem(sys.modules, "qiskit_ionq", None)
    for b in [keyless, QiskitIonQBackend(VALID_KEY)]:
        with pytest.raises(ImportError, match=NOT_INSTALLED):
            await b.initialize()
    assert ionq_service.submissions == []


@pytest.mark.asyncio
async def test_setup_failures_carry_no_key(monkeypatch):
    def refuse(token):
        raise ValueError(f"token {token} refused")

    monkeypatch.setattr(qiskit_ionq, "IonQProvider", refuse)
    with pytest.raises(RuntimeError) as info:
        await QiskitIonQBackend(VALID_KEY).initialize()
    assert str(info.value) == "Failed to initialize Qiskit-IonQ backend: token *** refused"


# -- circuit conversion -------------------------------------------------------------------------------


def qc(n, *calls):
    out = qiskit.QuantumCircuit(n, n)
    for name, *args in calls:
        getattr(out, name)(*args)
    return out


@pytest.mark.parametrize(
    "n, gates, expected",
    [
        (1, [(G.MEASURE, [0]), (G.HADAMARD, [0])], [("h", 0), ("measure", 0, 0)]),
        (3, [(G.MEASURE, [0, 1]), (G.MEASURE, [1, 2])], [("measure", [0, 1, 2], [0, 1, 2])]),
        (3, [(G.PAULI_X, [0]), (G.MEASURE, [2])], [("x", 0), ("measure", 2, 2)]),
        # Without MEASURE gates every qubit is measured, as on the Cirq adapter.
        (2, [], [("measure", [0, 1], [0, 1])]),
        (
            4,
            [(G.CNOT, [3, 1]), (G.HADAMARD, [2, 5]), (G.HADAMARD, [0], {"angle": 1.0})],
            [("cx", 3, 1), ("h", 2), ("h", 0), ("measure", [0, 1, 2, 3], [0, 1, 2, 3])],
        ),
        (
            3,
            [
                (G.RX, [0], {"angle": 0.5, "theta": 2.0}),
                (G.PHASE, [1], {"angle": 0.25}),
                (G.TOFFOLI, [0, 1, 2]),
                (G.CZ, [1, 2]),
                (G.SWAP, [0, 2]),
                (G.MEASURE, [0]),
            ],
            [("rx", 0.5, 0), ("p", 0.25, 1), ("ccx", 0, 1, 2), ("cz", 1, 2), ("swap", 0, 2), ("measure", 0, 0)],
        ),
    ],
)
def test_conversion_table(n, gates, expected, caplog):
    assert QiskitIonQBackend("k")._convert_to_qiskit(circuit(n, *gates)) == qc(n, *expected)
    assert messages(caplog) == []


@pytest.mark.parametrize("width", [2.0, 2.7])
def test_conversion_reads_the_width_as_every_circuit_reader_does(width):
    c = circuit(3, (G.HADAMARD, [0]))
    c.n_qubits = width  # truncated, as int() takes it
    assert QiskitIonQBackend("k")._convert_to_qiskit(c) == qc(2, ("h", 0), ("measure", [0, 1], [0, 1]))


def test_every_gate_kind_is_translated():
    gates = [
        (G.HADAMARD, [0]),
        (G.PAULI_X, [1]),
        (G.PAULI_Y, [0]),
        (G.PAULI_Z, [1]),
        (G.S, [0]),
        (G.T, [1]),
        (G.RY, [0], {"angle": -1.0}),
        (G.RZ, [1], {"angle": 3.0}),
        (G.CNOT, [0, 1]),
        (G.MEASURE, [1]),
    ]
    expected = [
        ("h", 0),
        ("x", 1),
        ("y", 0),
        ("z", 1),
        ("s", 0),
        ("t", 1),
        ("ry", -1.0, 0),
        ("rz", 3.0, 1),
        ("cx", 0, 1),
        ("measure", 1, 1),
    ]
    assert QiskitIonQBackend("k")._convert_to_qiskit(circuit(2, *gates)) == qc(2, *expected)


def test_unsupported_gates_warn(caplog):
    b = QiskitIonQBackend("k")
    out = qiskit.QuantumCircuit(1, 1)
    b._add_gate_to_qiskit(out, QuantumGate(G.MEASURE, [0]))
    b._add_gate_to_qiskit(out, QuantumGate("h", [0]))
    assert len(out.data) == 0
    assert messages(caplog) == ["Unsupported gate type: GateType.MEASURE", "Unsupported gate type: h"]


@pytest.mark.parametrize(
    "gate, error",
    [
        ((G.RX, [0], {"theta": 0.5}), KeyError),
        ((G.RZ, [0], None), TypeError),
        ((G.TOFFOLI, [0, 1]), IndexError),
        ((G.CNOT, [0]), IndexError),
        ((G.PAULI_X, [-1]), IndexError),  # Qiskit itself would wrap it to the last qubit
        ((G.PAULI_X, [3]), IndexError),
        ((G.MEASURE, [-1]), IndexError),
    ],
)
def test_conversion_failures(gate, error):
    with pytest.raises(error):
        QiskitIonQBackend("k")._convert_to_qiskit(circuit(3, gate))


# -- result conversion ----------------------------------------------------------------------------------


class Result:
    def __init__(self, counts, **members):
        self._counts = counts
        self.__dict__.update(members)

    def get_counts(self):
        return self._counts


@pytest.mark.parametrize(
    "counts, shots, expected, probabilities",
    [
        ({"00": 480, "11": 520}, 1000, {"00": 480, "11": 520}, {"00": 0.48, "11": 0.52}),
        # Qiskit puts classical bit 0 rightmost; the adapter puts qubit 0 first.
        ({"001": 7}, 7, {"100": 7}, {"100": 1.0}),
        ({"1 0": 5}, 10, {"01": 5}, {"01": 0.5}),
        ({"0 1": 3, "01": 2}, 5, {"10": 5}, {"10": 1.0}),
        ({"00": 490, "11": 500}, 1000, {"00": 490, "11": 500}, {"00": 0.49, "11": 0.5}),
    ],
)
def test_convert_result(counts, shots, expected, probabilities):
    out = QiskitIonQBackend("k", "qpu.aria-1")._convert_result(Result(counts, job_id="j-1"), shots, None)
    assert (out.counts, out.probabilities, out.total_shots) == (expected, probabilities, shots)
    assert out.metadata == {"backend": "qiskit_ionq", "target": "qpu.aria-1", "job_id": "j-1"}
    assert QiskitIonQBackend("k")._convert_result(Result(counts), shots, None).metadata["job_id"] is None


@pytest.mark.parametrize(
    "result, shots, error",
    [
        (Result({"01": 1}), 0, ZeroDivisionError),
        (Result([{"0": 1}, {"1": 1}]), 2, RuntimeError),
        (Result({"0x3": 1}), 1, RuntimeError),
        (object(), 1, RuntimeError),
    ],
)
def test_convert_result_failures(result, shots, error):
    with pytest.raises(error):
        QiskitIonQBackend("k")._convert_result(result, shots, None)


# -- execution through the service ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "target, plan, expected",
    [
        ("simulator", completed({"10": 1.0}), {"10": 1000}),
        ("qpu.aria-1", completed_counts({"10": 700, "01": 300}), {"10": 700, "01": 300}),
    ],
)
@pytest.mark.asyncio
async def test_execution_end_to_end(ionq_service, target, plan, expected):
    ionq_service.plan(plan)
    b = QiskitIonQBackend(VALID_KEY, target)
    c = circuit(2, (G.PAULI_X, [0]), (G.HADAMARD, [1]), (G.HADAMARD, [1]))
    result = await b.execute_circuit(c, name="ignored", noise_model="ignored too")

    [body] = ionq_service.submissions
    assert (body["backend"], body["shots"], body["metadata"]["shots"]) == (target, 1000, "1000")
    assert body["input"]["circuit"] == [
        {"gate": "x", "targets": [0]},
        {"gate": "h", "targets": [1]},
        {"gate": "h", "targets": [1]},
    ]
    assert body["name"].startswith("circuit-")  # the adapter gives no job name; the kit uses the circuit's
    assert (result.counts, result.total_shots) == (expected, 1000)
    [job_id] = ionq_service.jobs
    assert result.metadata == {"backend": "qiskit_ionq", "target": target, "job_id": job_id}


@pytest.mark.asyncio
async def test_measure_all_default_reaches_the_kit(ionq_service, backend):
    ionq_service.plan(completed({"01": 1.0}))
    with warnings.catch_warnings():
        warnings.filterwarnings("error", "Circuit is not measuring any qubits")
        result = await backend.execute_circuit(circuit(2, (G.PAULI_X, [1])), 10)
    assert result.counts == {"01": 10}


@pytest.mark.asyncio
async def test_failures_are_logged_and_raised(ionq_service, caplog):
    ionq_service.plan(failed("ion lost", code="DeviceError"))
    b = QiskitIonQBackend(VALID_KEY)
    with pytest.raises(qiskit_ionq.exceptions.IonQJobFailureError, match="ion lost") as info:
        await b.execute_circuit(BELL)
    wrong = QiskitIonQBackend("wrong-key")
    with pytest.raises(qiskit_ionq.exceptions.IonQAPIError) as denied:
        await wrong.execute_circuit(BELL)
    assert denied.value.status_code == 401
    assert messages(caplog, logging.ERROR) == [
        f"Circuit execution failed: {info.value}",
        f"Circuit execution failed: {denied.value}",
    ]


@pytest.mark.asyncio
async def test_setup_and_conversion_failures_are_not_execution_failures(ionq_service, backend, caplog):
    with pytest.raises(KeyError):
        await backend.execute_circuit(circuit(1, (G.RX, [0], {})))
    assert backend.is_available()  # initialized on first use, before the conversion
    assert ionq_service.submissions == [] and messages(caplog, logging.ERROR) == []
    with pytest.raises(TypeError, match="Argument 'shots' has incorrect type"):
        backend.execute_circuit(BELL, shots=None)


@pytest.mark.asyncio
async def test_executions_on_one_loop_overlap(ionq_service, backend):
    await backend.initialize()
    ionq_service.default_plan = JobPlan(probabilities={"3": 1.0})
    # Answers are held back until two executions have a request open at once, which only happens when
    # they run side by side; one after another, the first would wait for ever.
    ionq_service.hold()
    try:
        runs = asyncio.gather(*(backend.execute_circuit(BELL, 10) for _ in range(8)))
        overlapped = await asyncio.to_thread(ionq_service.wait_in_flight, 2)
    finally:
        ionq_service.release()
    results = await runs
    assert overlapped
    assert all(r.counts == {"11": 10} for r in results)


@pytest.mark.asyncio
async def test_the_key_stays_out_of_logs_and_results(ionq_service, backend, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    result = await backend.execute_circuit(BELL, 5)
    await backend.close()
    assert VALID_KEY not in caplog.text + repr(result) + repr(backend.get_backend_info())
