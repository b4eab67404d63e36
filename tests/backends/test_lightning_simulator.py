"""Lightning simulator backend: construction and the GPU probe, the device factory, the translation into
PennyLane operations, execution checked against the native engine and against qsim, and the asynchronous
contract."""

import asyncio
import inspect
import logging
import math
import os
import subprocess
import sys
import types
import warnings

import numpy as np
import pytest

qml = pytest.importorskip("pennylane")

from korvane.backends.backend_protocol import BackendCapabilities, BackendType, ExecutionResult  # noqa: E402
from korvane.backends.backend_protocol import GateType as BackendGateType  # noqa: E402

from korvane.backends import lightning_simulator as ls  # noqa: E402
from korvane.core import Gate, GateType, Parameter, UnifiedCircuit  # noqa: E402

LOGGER = "korvane.backends.lightning_simulator"
NATIVE_GATES = [GateType[g] for g in ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ", "CNOT", "CZ", "SWAP"]]


def lightning_gpu_installed():
    try:
        qml.device("lightning.gpu", wires=1)
    except Exception:
        return False
    return True


@pytest.fixture(scope="module")
def backend():
    return ls.LightningBackend()


def circuit(n, *gates):
    """A core circuit from (gate type or name, targets[, parameters[, controls]]) tuples."""
    c = UnifiedCircuit(n)
    for kind, targets, *rest in gates:
        c.add_gate(GateType[kind] if isinstance(kind, str) and kind.isupper() else kind, targets, *rest)
    return c


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


# ---------------------------------------------------------------- construction

GUARD_SCRIPT = """
import sys
sys.modules["pennylane"] = None
from korvane.backends import lightning_simulator as ls
print(ls.HAS_PENNYLANE, ls.qml)
for make in (ls.LightningBackend, lambda: ls.create_lightning_simulator(use_gpu=False)):
    try:
        make()
    except ImportError as e:
        print(e)
try:
    ls.LightningBackend(device=3)
except TypeError as e:
    print(e)
"""


def test_module_loads_without_pennylane_and_construction_refuses():
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    run = subprocess.run([sys.executable, "-c", GUARD_SCRIPT], capture_output=True, text=True, env=env, timeout=60)
    hint = "PennyLane is required for LightningBackend. Install with: pip install pennylane pennylane-lightning"
    assert run.stdout.splitlines() == [
        "False None",
        hint,
        hint,
        "Argument 'device' has incorrect type (expected str, got int)",
    ], run.stderr


def test_default_construction_creates_no_device(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        b = ls.LightningBackend(wires=3.9, shots=200)
    assert (b.device_name, b.n_wires, b.default_shots, b.dev) == ("lightning.qubit", 3, 200, None)
    assert (b._gpu_available, b._initialized, b.get_capabilities().max_qubits) == (False, True, 25)
    assert messages(caplog) == ["LightningBackend initialized (device=lightning.qubit)"]


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"device": 1}, "device"),
        ({"device": type("S", (str,), {})("x")}, "device"),
        ({"wires": "3"}, "wires"),
        ({"shots": None}, "shots"),
    ],
)
def test_argument_types_are_checked_first(monkeypatch, kwargs, name):
    monkeypatch.setattr(ls, "HAS_PENNYLANE", False)
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        ls.LightningBackend(**kwargs)


@pytest.mark.skipif(lightning_gpu_installed(), reason="lightning.gpu works here")
@pytest.mark.parametrize(
    "make",
    [
        lambda: ls.LightningBackend(device="lightning.gpu"),
        ls.create_lightning_simulator,
        lambda: ls.LightningBackend(device="auto"),
    ],
)
def test_gpu_request_falls_back_to_lightning_qubit(caplog, make):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        b = make()
    assert messages(caplog) == [
        "GPU device unavailable (Device lightning.gpu does not exist. Make sure the required plugin is "
        "installed.), falling back to CPU",
        "LightningBackend initialized (device=lightning.qubit)",
    ]
    assert (b.device_name, b._gpu_available, b._initialized, b.get_capabilities().max_qubits) == (
        "lightning.qubit",
        False,
        True,
        25,
    )
    assert b.execute(circuit(1, ("X", [0])), shots=3).metadata["gpu_used"] is False


def test_no_probe_for_other_device_names(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        odd = ls.LightningBackend(device="Lightning.GPU")
        cpu = ls.create_lightning_simulator(use_gpu=0)
    assert (odd.device_name, odd._gpu_available) == ("Lightning.GPU", False)
    assert cpu.device_name == "lightning.qubit"
    assert messages(caplog) == [
        "LightningBackend initialized (device=Lightning.GPU)",
        "LightningBackend initialized (device=lightning.qubit)",
    ]


def test_a_working_gpu_device_is_used_for_every_run(monkeypatch, caplog):
    made = []

    class PennyLane(types.ModuleType):
        """PennyLane, with lightning.gpu devices made as lightning.qubit ones."""

        def __getattr__(self, name):
            return getattr(qml, name)

        def device(self, name, **kwargs):
            made.append((name, kwargs))
            return qml.device("lightning.qubit" if name == "lightning.gpu" else name, **kwargs)

    monkeypatch.setattr(ls, "qml", PennyLane("pennylane"))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        b = ls.LightningBackend(device="auto")
    assert made == [("lightning.gpu", {"wires": 2})]
    assert messages(caplog) == ["Lightning GPU device available", "LightningBackend initialized (device=lightning.gpu)"]
    assert (b.device_name, b._gpu_available, b.get_capabilities().max_qubits) == ("lightning.gpu", True, 30)
    r = b.execute(circuit(2, ("X", [1])), shots=4)
    assert made[1:] == [("lightning.gpu", {"wires": 2, "shots": None})]
    assert (r.counts, r.metadata["device"], r.metadata["gpu_used"]) == ({"01": 4}, "lightning.gpu", True)


def test_device_factory(backend):
    analytic, again = backend._create_device(3), backend._create_device(3.5)
    assert analytic is not again and list(analytic.wires) == list(again.wires) == [0, 1, 2]
    assert not analytic.shots and backend.dev is None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # PennyLane 0.45 deprecates shots on the device
        assert backend._create_device(2, 500).shots.total_shots == 500
    with pytest.raises(TypeError, match="'n_qubits'"):
        backend._create_device("3")


def test_capabilities_are_a_new_record_each_call(backend):
    caps = backend.get_capabilities()
    assert caps == BackendCapabilities(
        max_qubits=25,
        supported_gates=list(BackendGateType),
        backend_type=BackendType.SIMULATOR,
        supports_batching=True,
        supports_shots=True,
        supports_state_vector=True,
        supports_density_matrix=False,
        native_gates=NATIVE_GATES,
    )
    other = backend.get_capabilities()
    other.native_gates.clear()
    assert caps.native_gates == NATIVE_GATES


def test_close_works_awaited_or_not(caplog):
    b = ls.LightningBackend()
    caps = b.get_capabilities()
    with caplog.at_level(logging.INFO, logger=LOGGER), warnings.catch_warnings():
        warnings.simplefilter("error")
        b.close()
        assert (b._initialized, b.dev, b.is_available()) == (False, None, False)
        asyncio.run(b.close())

        async def in_a_task():
            return await asyncio.create_task(b.close())

        assert asyncio.run(in_a_task()) is None
    assert messages(caplog) == ["Lightning backend closed"] * 3
    assert b.reset() is None and b.get_capabilities() == caps


def test_closed_backend_refuses_to_run_but_computes_expectations(caplog):
    b = ls.LightningBackend()
    b.close()
    caplog.clear()
    c = circuit(1, ("X", [0]))
    for call in (lambda: b.execute(c), lambda: b.get_state_vector(c), lambda: b.execute_batch([c])):
        with pytest.raises(RuntimeError, match="^LightningBackend not initialized$"):
            call()
    assert messages(caplog) == [] and b.execute_batch([]) == []
    assert b.compute_expectation(c, "Z") == pytest.approx(-1.0)


# ------------------------------------------------------------------ translation

S2 = 2**-0.5


@pytest.mark.parametrize(
    "gates, expected",
    [
        ([], []),
        ([("H", [0]), ("CNOT", [0, 1])], [qml.Hadamard(0), qml.CNOT([0, 1])]),
        ([("CNOT", [2, 0])], [qml.CNOT([2, 0])]),
        ([("RY", [3], {"angle": 0.25})], [qml.RY(0.25, 3)]),
        ([("RZ", [1, 2], {"angle": 1.0})], [qml.RZ(1.0, 1)]),  # extra targets of a rotation are ignored
        ([("X", [0], None), ("X", [1], {})], [qml.PauliX(0), qml.PauliX(1)]),
        (
            [("SX", [2]), ("TOFFOLI", [0, 1, 2]), ("CCX", [2, 1, 0])],
            [qml.SX(2), qml.Toffoli([0, 1, 2]), qml.Toffoli([2, 1, 0])],
        ),
        (
            [("MS", [0, 1], {"angle": 0.3}), ("MS", [1, 0])],
            [qml.IsingXX(0.3, [0, 1]), qml.IsingXX(math.pi / 4, [1, 0])],
        ),
        ([("GPI", [1], {"phi": 0.3})], [qml.QubitUnitary(np.array([[0, np.exp(-0.3j)], [np.exp(0.3j), 0]]), 1)]),
        ([("GPI2", [0])], [qml.QubitUnitary(S2 * np.array([[1, -1j], [-1j, 1]]), 0)]),
        ([("CNOT", [2], None, [0]), ("H", [0], None, [1, 2])], [qml.CNOT([0, 2]), qml.ctrl(qml.Hadamard(0), [1, 2])]),
        ([("TOFFOLI", [1, 3], None, [0])], [qml.Toffoli([1, 0, 3])]),
    ],
)
def test_translation(backend, gates, expected):
    ops = backend._unified_to_pennylane(circuit(4, *gates))
    assert len(ops) == len(expected) and all(qml.equal(a, b) for a, b in zip(ops, expected)), ops
    assert qml.queuing.QueuingManager.active_context() is None


@pytest.mark.parametrize(
    "gate, message, devices",
    [
        # Refused by the checks every simulator backend shares, before a device is made.
        (Gate("sqrt_w", [0]), "Gate 1 has the gate type 'sqrt_w', which this backend cannot run", 0),
        (Gate(GateType.MS, [0]), "Gate 1 (MS) needs 2 qubits, got 1", 0),
        # Refused by the translation.
        (Gate(GateType.SWAP, [0, 1, 2]), "Unsupported gate configuration: Gate(GateType.SWAP, targets=[0, 1, 2])", 3),
        (
            Gate(GateType.X, [0], {"phi": 1.0}),
            "Unsupported gate configuration: Gate(GateType.X, targets=[0], parameters={'phi': 1.0})",
            3,
        ),
        (Gate(GateType.GPI, [0, 1]), "Unsupported gate configuration: Gate(GateType.GPI, targets=[0, 1])", 3),
    ],
)
def test_gates_without_a_translation_stop_the_run_before_it_starts(caplog, gate, message, devices):
    b = ls.LightningBackend()
    c = circuit(3, ("X", [0]))
    c.gates.append(gate)
    made = []
    b._create_device = lambda n, shots=None: made.append(n) or ls.LightningBackend._create_device(b, n, shots)
    caplog.clear()
    for call in (lambda: b.execute(c), lambda: b.get_state_vector(c), lambda: b.compute_expectation(c, "Z")):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    assert messages(caplog) == [] and len(made) == devices  # never run


def test_core_parameters_give_their_values_once_bound(backend):
    c = circuit(2)
    c.gates += [
        Gate(GateType.RY, [0], {"angle": Parameter("a", 0.5, is_symbolic=False)}),
        Gate(GateType.GPI, [1], {"phi": Parameter("p", 0.0, is_symbolic=False)}),
    ]
    ry, gpi = backend._unified_to_pennylane(c)
    assert qml.equal(ry, qml.RY(0.5, 0)) and qml.equal(gpi, qml.QubitUnitary(np.array([[0, 1], [1, 0]]), 1))
    symbolic = UnifiedCircuit(1)
    symbolic.add_parameterized_layer(GateType.RX, "t")
    with pytest.raises(ValueError, match="has the unbound parameter 't_0' as its angle$"):
        backend.execute(symbolic)


def test_pennylane_refusals_propagate(backend):
    with pytest.raises(TypeError):  # an angle for a gate without one
        backend._unified_to_pennylane(circuit(1, ("H", [0], {"angle": 1.0})))
    with pytest.raises(TypeError):  # a rotation without its angle
        backend._unified_to_pennylane(circuit(1, ("RX", [0])))


# ------------------------------------------------------------------ execution


@pytest.mark.parametrize(
    "n, gates, bits",
    [
        (2, [("X", [0])], "10"),
        (3, [("X", [0]), ("X", [2])], "101"),
        (3, [], "000"),
        (2, [("X", [0]), ("CNOT", [1, 0])], "10"),
    ],
)
def test_every_declared_qubit_is_measured_qubit_0_leftmost(backend, n, gates, bits):
    r = backend.execute(circuit(n, *gates), shots=1000)
    assert isinstance(r, ExecutionResult)
    assert (r.counts, r.probabilities, r.total_shots) == ({bits: 1000}, {bits: 1.0}, 1000)
    assert r.samples.shape == (1000, n) and (r.samples == [int(b) for b in bits]).all()
    assert list(r.metadata.items()) == [
        ("backend", "lightning"),
        ("device", "lightning.qubit"),
        ("shots", 1000),
        ("num_qubits", n),
        ("gpu_used", False),
    ]


def test_counts_are_ascending_and_sampled_from_the_right_distribution(backend, circuits):
    r = backend.execute(circuit(1, ("H", [0])), shots=2000)
    assert r.samples.shape == (2000, 1) and list(r.counts) == sorted(r.counts) and set(r.counts) <= {"0", "1"}
    assert sum(r.counts.values()) == 2000 and r.probabilities == {k: v / 2000 for k, v in r.counts.items()}
    circuits.assert_counts_match(r.counts, [0.5, 0.5], 2000)


def test_shot_counts_binding_and_argument_types(backend):
    c = circuit(2, ("X", [1]))
    one = backend.execute(c, shots=1)
    assert one.samples.shape == (1, 2) and one.counts == {"01": 1} and one.probabilities == {"01": 1.0}
    assert backend.execute(c, 2.7).metadata["shots"] == 2 and backend.execute(c, 2.7).samples.shape == (2, 2)
    empty = backend.execute(UnifiedCircuit(0), shots=5)
    assert (empty.counts, empty.samples.shape) == ({"": 5}, (5, 0))
    p = UnifiedCircuit(1)
    p.add_parameterized_layer(GateType.RY, "t")
    calls = []
    real = p.bind_parameters
    p.bind_parameters = lambda values: calls.append(values) or real(values)
    assert backend.execute(p, 10, {"t_0": math.pi}).counts == {"1": 10}
    assert backend.compute_expectation(p, "Z", {"t_0": math.pi}) == pytest.approx(-1.0)
    backend.execute(circuit(1), 10, {}), backend.execute(circuit(1), 10, None)
    assert calls == [{"t_0": math.pi}] * 2
    for call, name in [
        (lambda: backend.execute(c, shots=None), "shots"),
        (lambda: backend.execute(c, parameters=type("D", (dict,), {})()), "parameters"),
        (lambda: backend.execute_batch((c,)), "circuits"),
        (lambda: backend.execute_batch([c], parameters=({},)), "parameters"),
    ]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            call()


def test_batch_pairs_by_position_and_stops_at_the_first_error(caplog):
    b = ls.LightningBackend()
    x0, x1 = circuit(1, ("X", [0])), circuit(1)
    assert [r.counts for r in b.execute_batch([x0, x1], shots=5)] == [{"1": 5}, {"0": 5}]
    assert [r.counts for r in b.execute_batch([x0, x1], 5, [None])] == [{"1": 5}]
    off_device = circuit(1)
    off_device.gates.append(Gate(GateType.X, [4]))  # a wire the one-qubit device does not have
    ran = []

    def recording(c, shots, parameters):
        ran.append(c)
        return ls.LightningBackend.execute(b, c, shots, parameters)

    b.execute = recording
    caplog.clear()
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(ValueError) as info:
        b.execute_batch([x0, off_device, x1], shots=5)
    assert str(info.value) == "Gate 0 (X) acts on qubit 4, outside the 1-qubit register"
    assert ran == [x0, off_device]
    assert messages(caplog) == []  # refused before the run, so not a failed execution


def test_state_vectors_and_expectation_values(backend):
    zero = backend.get_state_vector(circuit(3))
    assert zero.dtype == np.complex128 and zero.shape == (8,) and zero[0] == 1 and not zero[1:].any()
    np.testing.assert_allclose(backend.get_state_vector(circuit(2, ("X", [0]))), [0, 0, 1, 0])
    assert backend.compute_expectation(circuit(1), "Z") == 1.0
    assert backend.compute_expectation(circuit(2, ("X", [0])), "Z") == -1.0
    assert backend.compute_expectation(circuit(1, ("H", [0])), "Z") == pytest.approx(0.0, abs=1e-12)
    assert backend.compute_expectation(circuit(2, ("H", [1])), qml.PauliX(1)) == pytest.approx(1.0)
    with pytest.raises(Exception):  # PennyLane's refusal of a string it cannot measure
        backend.compute_expectation(circuit(1), "X")


# --------------------------------------------------- agreement with the native engine and with qsim


def test_state_vectors_and_z_agree_with_the_native_engine(backend, circuits):
    for name, n, gates in circuits.table:
        expected = circuits.reference_state(n, gates)
        state = backend.get_state_vector(circuits.core(n, gates))
        # Both apply the exact gates in double precision: equal including the global phase.
        np.testing.assert_allclose(state, expected, atol=1e-10, err_msg=name)
        assert backend.compute_expectation(circuits.core(n, gates), "Z") == pytest.approx(
            circuits.z0(expected), abs=1e-10
        ), name


def test_sampled_counts_follow_the_exact_probabilities(backend, circuits):
    for name, n, gates in circuits.table:
        if n <= 5:
            result = backend.execute(circuits.core(n, gates), shots=3000)
            circuits.assert_counts_match(result.counts, np.abs(circuits.reference_state(n, gates)) ** 2, 3000)


def test_qsim_and_lightning_give_the_same_bitstrings_and_vectors(backend, circuits):
    qs = pytest.importorskip("korvane.backends.qsim_simulator")
    if not qs.HAS_QSIM:
        pytest.skip("qsim is not installed")
    q = qs.QsimBackend(num_threads=1)
    rng = np.random.default_rng(5)
    for n in (1, 3, 6):
        flips = [int(b) for b in rng.integers(0, 2, n)]
        c = circuit(n, *[("X", [i]) for i in range(n) if flips[i]])
        assert q.execute(c, 20).counts == backend.execute(c, 20).counts == {"".join(map(str, flips)): 20}
    for name, n, gates in circuits.table:
        c = circuits.core(n, gates)
        mine, theirs = backend.get_state_vector(c), q.get_state_vector(c)
        np.testing.assert_allclose(circuits.aligned(theirs, mine), mine, atol=2e-6, err_msg=name)


# ------------------------------------------------------- the asynchronous contract


def test_asynchronous_contract(backend):
    assert not inspect.isabstract(ls.LightningBackend)
    assert inspect.iscoroutinefunction(backend.initialize)
    assert inspect.iscoroutinefunction(backend.execute_circuit)

    async def run():
        await backend.initialize()
        return await backend.execute_circuit(circuit(2, ("X", [1])), shots=6)

    assert asyncio.run(run()).counts == {"01": 6}
    info = backend.get_backend_info()
    assert info == {
        "backend": "lightning",
        "backend_type": "simulator",
        "version": qml.__version__,
        "device": "lightning.qubit",
        "gpu_used": False,
    }
    assert backend.get_backend_info() is not info and backend.is_available() is True
