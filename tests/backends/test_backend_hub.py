"""The backend manager (registry, bulk passes, selection), the mock backend and the default manager."""

import asyncio
import inspect
import logging

import numpy as np
import pytest
import scipy.stats
from korvane.backends.backend_hub import BackendManager, MockQuantumBackend, create_default_backend_hub
from korvane.backends.backend_protocol import (
    BackendCapabilities,
    BackendType,
    CircuitBuilder,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
    QuantumGate,
)

import korvane.backends as backends
from korvane.backends import backend_hub as hub

LOGGER = "korvane.backends.backend_hub"


@pytest.fixture(autouse=True)
def keep_global_generator():
    bit_generator = np.random.get_bit_generator()
    state = np.random.get_state()
    yield
    np.random.set_bit_generator(bit_generator)
    np.random.set_state(state)


def execute(backend, circuit, shots=1000, **options):
    return asyncio.run(backend.execute_circuit(circuit, shots=shots, **options))


def assert_same_state(got, want):
    assert got[0] == want[0]
    np.testing.assert_array_equal(got[1], want[1])
    assert got[2:] == want[2:]


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


# --------------------------------------------------------------- circuits


def circuit(n_qubits, gates=(), measure=None):
    """A circuit of (GateType, qubits) pairs, appended unchecked; `measure` adds one MEASURE per list."""
    c = QuantumCircuit(n_qubits=n_qubits)
    for gate_type, qubits in gates:
        c.gates.append(QuantumGate(gate_type, list(qubits)))
    for qubits in measure or []:
        c.gates.append(QuantumGate(GateType.MEASURE, list(qubits)))
    return c


def entangling(n_qubits, gate=GateType.CNOT, measure=None):
    gates = [(GateType.HADAMARD, [0])] + [(gate, [q, q + 1]) for q in range(n_qubits - 1)]
    return circuit(n_qubits, gates, measure)


def transcribed_execute(circuit, shots, noise_level):
    """The mock's sampling written out directly, one NumPy call per draw."""
    n_qubits = circuit.n_qubits
    measurement_qubits = set()
    for gate in circuit.gates:
        if gate.gate_type == GateType.MEASURE:
            measurement_qubits.update(gate.qubits)
    if not measurement_qubits:
        measurement_qubits = set(range(n_qubits))
    n_measured = len(measurement_qubits)

    counts = {}
    has_entanglement = any(g.gate_type in (GateType.CNOT, GateType.CZ, GateType.SWAP) for g in circuit.gates)
    for _ in range(shots):
        if has_entanglement:
            threshold = (1 - noise_level) * 0.5
            if np.random.random() < threshold:
                outcome = "0" * n_measured
            elif np.random.random() < threshold:
                outcome = "1" * n_measured
            else:
                outcome = "".join(str(np.random.randint(2)) for _ in range(n_measured))
        else:
            outcome = "".join(str(np.random.randint(2)) for _ in range(n_measured))
        counts[outcome] = counts.get(outcome, 0) + 1

    if noise_level > 0:
        noisy_counts = {}
        for outcome, count in counts.items():
            bits = list(outcome)
            for i in range(len(bits)):
                if np.random.random() < noise_level * 0.1:
                    bits[i] = "1" if bits[i] == "0" else "0"
            noisy_outcome = "".join(bits)
            noisy_counts[noisy_outcome] = noisy_counts.get(noisy_outcome, 0) + count
        counts = noisy_counts

    probabilities = {outcome: count / shots for outcome, count in counts.items()}
    return counts, probabilities


# ------------------------------------------------------- mock: exact draws


SAMPLING_CASES = [
    # (label, circuit, shots, noise_level)
    ("bell", entangling(2, measure=[[0], [1]]), 3000, 0.0),
    ("builder ghz", CircuitBuilder(3).h(0).cnot(0, 1).cnot(1, 2).measure_all().build(), 1000, 0.05),
    ("ghz-5 noisy", entangling(5), 2000, 0.3),
    ("cz chain 20", entangling(20, GateType.CZ), 1500, 0.0),
    ("swap, noise 1.0", entangling(4, GateType.SWAP), 800, 1.0),
    ("noise -1.0", entangling(3), 500, -1.0),
    ("noise 2.5", entangling(3), 500, 2.5),
    ("no entangling gate", circuit(3, [(GateType.HADAMARD, [0]), (GateType.RX, [1])]), 1000, 0.5),
    ("toffoli only", circuit(3, [(GateType.TOFFOLI, [0, 1, 2])]), 1000, 0.0),
    ("measure 0, 0, 2 of 4", entangling(4, measure=[[0], [0], [2]]), 1000, 0.2),
    ("64 measured", entangling(64), 400, 0.1),
    ("70 measured", entangling(70), 400, 0.1),
    ("0 qubits, entangling gate appended", circuit(0, [(GateType.CZ, [0, 1])]), 200, 0.0),
    ("1 shot", entangling(3), 1, 0.4),
]


@pytest.mark.parametrize("seed", [0, 12345])
@pytest.mark.parametrize("label, circ, shots, noise", SAMPLING_CASES, ids=[c[0] for c in SAMPLING_CASES])
def test_counts_and_generator_state_equal_the_transcription(seed, label, circ, shots, noise):
    backend = MockQuantumBackend(noise_level=noise)
    np.random.seed(seed)
    result = execute(backend, circ, shots)
    state_after = np.random.get_state()

    np.random.seed(seed)
    counts, probabilities = transcribed_execute(circ, shots, noise)
    assert list(result.counts.items()) == list(counts.items())  # insertion order too
    assert list(result.probabilities.items()) == list(probabilities.items())
    assert_same_state(state_after, np.random.get_state())
    assert result.total_shots == shots
    assert sum(result.counts.values()) == shots


def test_mock_draws_and_numpy_draws_share_one_stream():
    def run(sample):
        np.random.seed(7)
        before = np.random.random(3).tolist()
        counts = sample()
        return before, counts, np.random.random(3).tolist()

    c = entangling(6)
    got = run(lambda: execute(MockQuantumBackend(noise_level=0.1), c, 500).counts)
    want = run(lambda: transcribed_execute(c, 500, 0.1)[0])
    assert got == want


def test_generator_without_mt19937_is_drawn_through_numpy():
    c = entangling(4)
    np.random.set_bit_generator(np.random.PCG64(3))
    got = execute(MockQuantumBackend(noise_level=0.2), c, 300).counts
    after = np.random.get_bit_generator().state
    np.random.set_bit_generator(np.random.PCG64(3))
    assert got == transcribed_execute(c, 300, 0.2)[0]
    assert after == np.random.get_bit_generator().state


# -------------------------------------------------- mock: sampling behaviour


def test_entangling_frequencies_near_nine_five_one_sixteenths():
    np.random.seed(2024)
    shots = 100_000
    counts = execute(MockQuantumBackend(), entangling(2), shots).counts
    observed = [counts.get(k, 0) for k in ("00", "11", "01", "10")]
    expected = [shots * p for p in (9 / 16, 5 / 16, 1 / 16, 1 / 16)]
    assert scipy.stats.chisquare(observed, expected).pvalue > 1e-3


def test_toffoli_only_circuit_is_sampled_as_fair_bits():
    np.random.seed(5)
    counts = execute(MockQuantumBackend(), circuit(2, [(GateType.TOFFOLI, [0, 1, 1])]), 40_000).counts
    observed = [counts.get(k, 0) for k in ("00", "01", "10", "11")]
    assert scipy.stats.chisquare(observed).pvalue > 1e-3


@pytest.mark.parametrize(
    "circ, width",
    [
        (circuit(3, [(GateType.HADAMARD, [0])]), 3),
        (entangling(4, measure=[[0], [0], [2]]), 2),
        (circuit(3, [(GateType.HADAMARD, [1])], measure=[[]]), 3),  # an empty MEASURE leaves all measured
        (circuit(2, measure=[[0, 1, 5]]), 3),  # indices are counted, never used
        (circuit(-2), 0),  # like range(-2)
    ],
)
def test_outcome_width(circ, width):
    counts = execute(MockQuantumBackend(), circ, 200).counts
    assert {len(k) for k in counts} == {width}
    assert set("".join(counts)) <= {"0", "1"}


def test_zero_qubits_give_the_empty_outcome_for_every_shot():
    result = execute(MockQuantumBackend(), circuit(0), 37)
    assert result.counts == {"": 37}
    assert result.probabilities == {"": 1.0}


def test_zero_shots_give_empty_maps_and_draw_nothing():
    np.random.seed(1)
    before = np.random.get_state()
    result = execute(MockQuantumBackend(noise_level=0.5), entangling(3), 0)
    assert (result.counts, result.probabilities, result.total_shots) == ({}, {}, 0)
    assert_same_state(np.random.get_state(), before)


def test_negative_shots_are_refused_when_the_call_is_made():
    backend = MockQuantumBackend()
    with pytest.raises(ValueError, match=r"^shots must be non-negative, got -5$"):
        backend.execute_circuit(entangling(2), shots=-5)
    assert backend._execution_count == 0
    with pytest.raises(TypeError, match="Argument 'shots' has incorrect type"):
        backend.execute_circuit(entangling(2), shots="many")


def test_negative_noise_gives_all_zeros_without_noise_draws():
    np.random.seed(9)
    result = execute(MockQuantumBackend(noise_level=-1.0), entangling(3), 250)
    assert result.counts == {"000": 250}
    reference = np.random.RandomState(9)
    reference.random_sample(250)  # one u1 per shot, nothing more
    assert_same_state(np.random.get_state(), reference.get_state())


def test_shots_default_and_options_ignored():
    np.random.seed(3)
    default = asyncio.run(MockQuantumBackend().execute_circuit(entangling(3), optimization_level=3, seed=1))
    np.random.seed(3)
    plain = execute(MockQuantumBackend(), entangling(3), 1000)
    assert default.total_shots == 1000
    assert default.counts == plain.counts


def test_other_circuit_forms_sample_every_qubit_as_fair_bits():
    from korvane.core import Gate, UnifiedCircuit
    from korvane.core import GateType as CoreGateType

    core = UnifiedCircuit(n_qubits=3)
    core.add_gate(CoreGateType.H, targets=[0])
    core.add_gate(CoreGateType.CNOT, targets=[0, 1])
    core.gates.append(Gate(CoreGateType.CZ, targets=[1, 2]))
    ionq = {
        "qubits": 3,
        "circuit": [{"gate": "ms", "targets": [0, 1], "angle": 0.25}, {"gate": "cnot", "control": 1, "target": 2}],
    }
    for form in (core, ionq):
        np.random.seed(11)
        got = execute(MockQuantumBackend(), form, 400)
        after = np.random.get_state()
        np.random.seed(11)
        assert got.counts == transcribed_execute(circuit(3), 400, 0.0)[0]
        assert_same_state(after, np.random.get_state())


def test_malformed_circuit_still_counts_the_execution():
    backend = MockQuantumBackend()
    with pytest.raises(AttributeError):
        execute(backend, object())
    assert backend._execution_count == 1


def test_result_record_and_metadata():
    backend = MockQuantumBackend(name="m1", noise_level=0.25)
    result = execute(backend, entangling(2), 10)
    assert isinstance(result, ExecutionResult)
    assert list(result.metadata.items()) == [("backend", "m1"), ("noise_level", 0.25), ("execution_count", 1)]
    assert execute(backend, entangling(2), 10).metadata["execution_count"] == 2


# ------------------------------------------------- mock: contract and state


def test_mock_is_a_quantum_backend_with_coroutine_operations():
    backend = MockQuantumBackend()
    assert isinstance(backend, QuantumBackend)
    for name in ("initialize", "execute_circuit", "close"):
        assert inspect.iscoroutinefunction(getattr(MockQuantumBackend, name))
    assert (backend.name, backend.max_qubits, backend.noise_level) == ("mock", 10, 0.0)
    assert (backend._initialized, backend._execution_count) == (False, 0)
    assert backend.is_available() is True
    assert backend.estimate_cost(entangling(3), 10**6) == 0.0


def test_capabilities_and_information():
    backend = MockQuantumBackend("m", 7, 0.5)
    caps = backend.get_capabilities()
    assert caps == BackendCapabilities(
        max_qubits=7,
        supported_gates=list(GateType),
        backend_type=BackendType.MOCK,
        supports_mid_circuit_measurement=True,
        supports_reset=True,
        max_shots=100000,
        native_gate_set=[GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT],
    )
    assert caps.connectivity is None
    assert caps.supported_gates is not backend.get_capabilities().supported_gates
    info = backend.get_backend_info()
    assert list(info.items()) == [
        ("name", "m"),
        ("type", "mock"),
        ("version", "1.0.0"),
        ("max_qubits", 7),
        ("noise_level", 0.5),
        ("status", "available"),
        ("queue_depth", 0),
        ("executions", 0),
    ]
    assert info is not backend.get_backend_info()


def test_validation_is_inherited_and_execution_checks_nothing():
    backend = MockQuantumBackend(max_qubits=2)
    wide = entangling(3)
    assert asyncio.run(backend.validate_circuit(wide)) is False
    assert asyncio.run(backend.validate_circuit(entangling(2))) is True
    assert sum(execute(backend, wide, 200_000).counts.values()) == 200_000  # above max_shots and max_qubits


def test_lifecycle_logging_and_counter(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    backend = MockQuantumBackend(name="lab")
    assert execute(backend, entangling(2), 5).metadata["execution_count"] == 1
    execute(backend, entangling(2), 5)
    assert messages(caplog) == ["Mock backend 'lab' initialized"]  # once, on first use

    asyncio.run(backend.close())
    assert backend._initialized is False
    assert backend.get_backend_info()["executions"] == 2
    assert backend.is_available() is True
    execute(backend, entangling(2), 5)
    asyncio.run(backend.initialize())
    assert messages(caplog) == [
        "Mock backend 'lab' initialized",
        "Mock backend 'lab' closed",
        "Mock backend 'lab' initialized",
        "Mock backend 'lab' initialized",
    ]


def test_execution_awaits_an_overridden_initialize():
    class Slow(MockQuantumBackend):
        async def initialize(self):
            await asyncio.sleep(0)
            self._initialized = True
            self.ready = True

    backend = Slow()
    assert execute(backend, entangling(2), 3).total_shots == 3
    assert backend.ready


# ---------------------------------------------------------------- registry


class FakeBackend(QuantumBackend):
    """A backend recording the calls made on it."""

    def __init__(
        self,
        calls=None,
        backend_type=BackendType.SIMULATOR,
        max_qubits=5,
        available=True,
        cost=0.0,
        info=None,
        fail=None,
    ):
        self.calls = [] if calls is None else calls
        self.backend_type, self.max_qubits = backend_type, max_qubits
        self.available, self.cost = available, cost
        self.info = info or {}
        self.fail = fail or {}

    def _record(self, name):
        self.calls.append((self, name))
        if name in self.fail:
            raise self.fail[name]

    async def initialize(self):
        self._record("initialize")

    async def close(self):
        self._record("close")

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        raise NotImplementedError

    def get_capabilities(self):
        self._record("get_capabilities")
        return BackendCapabilities(max_qubits=self.max_qubits, supported_gates=[], backend_type=self.backend_type)

    def get_backend_info(self):
        self._record("get_backend_info")
        return dict(self.info)

    def is_available(self):
        self._record("is_available")
        return self.available

    def estimate_cost(self, circuit, shots):
        self._record(("estimate_cost", shots))
        if isinstance(self.cost, Exception):
            raise self.cost
        return self.cost


def manager_with(*names, **options):
    manager = BackendManager()
    made = {name: FakeBackend(**options) for name in names}
    for name, backend in made.items():
        manager.register_backend(name, backend)
    return manager, made


def test_empty_manager():
    manager = BackendManager()
    assert (manager._backends, manager._backend_metadata, manager._default_backend) == ({}, {}, None)
    with pytest.raises(ValueError, match=r"^No backends registered and no default set$"):
        manager.get_backend()
    with pytest.raises(ValueError) as error:
        manager.get_backend("x")
    assert str(error.value) == "Backend 'x' not found. Available backends: "
    assert manager.get_default_backend_name() is None
    assert manager.list_backends() == []
    asyncio.run(manager.initialize_all())
    asyncio.run(manager.close_all())
    manager.unregister_backend("x")
    assert manager.find_best_backend(entangling(2)) is None


def test_default_rules_and_lookup(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    manager, made = manager_with("A", "B")
    assert manager.get_default_backend_name() == "A"
    assert manager.get_backend() is made["A"] and manager.get_backend("") is made["A"]
    assert manager.get_backend("B") is made["B"]
    with pytest.raises(ValueError) as error:
        manager.get_backend("C")
    assert str(error.value) == "Backend 'C' not found. Available backends: A, B"
    assert messages(caplog) == ["Registered backend: A", "Registered backend: B"]

    manager.register_backend("B", made["B"], set_as_default=True)
    manager.register_backend("C", FakeBackend())
    assert manager.get_default_backend_name() == "B"

    with pytest.raises(ValueError, match=r"^Backend 'Z' not registered$"):
        manager.set_default_backend("Z")
    assert manager.get_default_backend_name() == "B"
    manager.set_default_backend("B")
    assert messages(caplog)[-1] == "Set default backend to: B"


def test_reregistration_replaces_backend_and_metadata_in_place(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    manager = BackendManager()
    first, replacement = FakeBackend(), FakeBackend()
    manager.register_backend("A", first, metadata={"tier": 1})
    manager.register_backend("B", FakeBackend(), metadata={})
    manager.register_backend("A", replacement)
    assert messages(caplog, logging.WARNING) == ["Backend A already registered, overwriting"]
    assert messages(caplog)[-1] == "Registered backend: A"
    assert manager.get_backend("A") is replacement
    assert manager._backend_metadata == {"A": {}, "B": {}}
    assert [entry["name"] for entry in manager.list_backends()] == ["A", "B"]
    assert manager.get_default_backend_name() == "A"

    metadata = {"description": "kept as given"}
    manager.register_backend("B", FakeBackend(), metadata=metadata)
    assert manager._backend_metadata["B"] is metadata


def test_unregistering_promotes_the_first_remaining_name(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    manager, made = manager_with("A", "B", "C")
    manager.unregister_backend("A")
    assert manager.get_default_backend_name() == "B"
    assert messages(caplog)[-1] == "Unregistered backend: A"
    manager.unregister_backend("C")
    assert manager.get_default_backend_name() == "B"
    manager.unregister_backend("B")
    assert manager.get_default_backend_name() is None
    with pytest.raises(ValueError, match="No backends registered and no default set"):
        manager.get_backend()
    manager.register_backend("A", made["A"])  # back at the end, and the default again
    assert manager.get_default_backend_name() == "A"


def test_listing_sets_six_keys_over_the_backends_information():
    calls = []
    manager = BackendManager()
    own_info = {"name": "own", "vendor": "v"}
    manager.register_backend(
        "qpu", FakeBackend(calls, BackendType.QPU, 25, info=own_info), metadata={"description": "d"}
    )
    manager.register_backend("sim", FakeBackend(calls, BackendType.SIMULATOR, 29, available=False), set_as_default=True)
    listing = manager.list_backends()
    assert listing == [
        {
            "name": "qpu",
            "vendor": "v",
            "is_default": False,
            "metadata": {"description": "d"},
            "available": True,
            "max_qubits": 25,
            "backend_type": "qpu",
        },
        {
            "name": "sim",
            "is_default": True,
            "metadata": {},
            "available": False,
            "max_qubits": 29,
            "backend_type": "simulator",
        },
    ]
    assert list(listing[1]) == ["name", "is_default", "metadata", "available", "max_qubits", "backend_type"]
    assert [name for _, name in calls] == ["get_backend_info", "is_available", "get_capabilities"] * 2


def test_listing_passes_backend_errors_on():
    manager, _ = manager_with("A", fail={"is_available": RuntimeError("down")})
    with pytest.raises(RuntimeError, match="down"):
        manager.list_backends()


@pytest.mark.asyncio
async def test_bulk_passes_log_failures_and_go_on(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    calls = []
    manager = BackendManager()
    a, b, c = (
        FakeBackend(calls),
        FakeBackend(calls, fail={"initialize": RuntimeError("boom"), "close": OSError("stuck")}),
        FakeBackend(calls),
    )
    for name, backend in zip("ABC", (a, b, c)):
        manager.register_backend(name, backend)
    caplog.clear()

    assert await manager.initialize_all() is None
    assert calls == [(a, "initialize"), (b, "initialize"), (c, "initialize")]
    assert messages(caplog) == [
        "Initialized backend: A",
        "Failed to initialize backend B: boom",
        "Initialized backend: C",
    ]
    assert messages(caplog, logging.ERROR) == ["Failed to initialize backend B: boom"]

    caplog.clear()
    await manager.close_all()
    assert messages(caplog) == ["Closed backend: A", "Failed to close backend B: stuck", "Closed backend: C"]
    assert manager.get_backend("B") is b and manager.get_default_backend_name() == "A"


@pytest.mark.asyncio
async def test_bulk_passes_visit_the_registry_as_it_was_when_they_started(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    manager = BackendManager()
    visited = []

    class Reshaping(FakeBackend):
        async def close(self):
            visited.append(self.label)
            await asyncio.sleep(0)  # another task may run here
            if self.label == "A":
                manager.register_backend("late", FakeBackend())
                manager.unregister_backend("C")

    for label in "ABC":
        backend = Reshaping()
        backend.label = label
        manager.register_backend(label, backend)
    await manager.close_all()
    assert visited == ["A", "B", "C"]
    assert [m for m in messages(caplog) if m.startswith("Closed")] == [
        "Closed backend: A",
        "Closed backend: B",
        "Closed backend: C",
    ]
    assert list(manager._backends) == ["A", "B", "late"]


@pytest.mark.asyncio
async def test_cancellation_ends_a_bulk_pass(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    started = asyncio.Event()

    class Hanging(FakeBackend):
        async def initialize(self):
            started.set()
            await asyncio.Event().wait()

    manager, made = manager_with("A")
    manager.register_backend("B", Hanging())
    manager.register_backend("C", FakeBackend())
    caplog.clear()
    task = asyncio.create_task(manager.initialize_all())
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert messages(caplog) == ["Initialized backend: A"]
    assert manager.get_backend("C").calls == []


def test_manager_operations_take_arguments_by_name_and_position():
    manager = BackendManager()
    backend = FakeBackend()
    manager.register_backend(name="A", backend=backend, set_as_default=True, metadata={"k": 1})
    manager.register_backend("B", FakeBackend(), True, {"k": 2})
    assert manager.get_backend(name="A") is backend
    assert manager.get_default_backend_name() == "B"
    for name in ("initialize_all", "close_all"):
        assert inspect.iscoroutinefunction(getattr(BackendManager, name))


# --------------------------------------------------------------- selection


@pytest.mark.parametrize(
    "registered, prefer_qpu, winner",
    [
        ([("sim", BackendType.SIMULATOR, 29), ("qpu", BackendType.QPU, 25)], False, "sim"),  # 79 > 35
        ([("sim", BackendType.SIMULATOR, 29), ("qpu", BackendType.QPU, 25)], True, "qpu"),  # 125 > 79
        ([("mock", BackendType.MOCK, 20), ("noisy", BackendType.NOISY_SIMULATOR, 20)], False, "noisy"),  # 50>25
        ([("noisy", BackendType.NOISY_SIMULATOR, 20), ("mock", BackendType.MOCK, 46)], False, "mock"),  # 51>50
        ([("sim", BackendType.SIMULATOR, 29), ("qpu", BackendType.QPU, 70)], False, "qpu"),  # 80 > 79
        ([("sim", BackendType.SIMULATOR, 29), ("qpu", BackendType.QPU, 69)], False, "sim"),  # tie: first wins
        ([("qpu", BackendType.QPU, 69), ("sim", BackendType.SIMULATOR, 29)], False, "qpu"),
        ([("one", BackendType.QPU, 11), ("two", BackendType.QPU, 11)], True, "one"),
    ],
)
def test_scores_and_ties(registered, prefer_qpu, winner):
    manager = BackendManager()
    for name, backend_type, qubits in registered:
        manager.register_backend(name, FakeBackend(backend_type=backend_type, max_qubits=qubits))
    manager.set_default_backend(registered[-1][0])
    assert manager.find_best_backend(circuit(2), prefer_qpu=prefer_qpu) == winner


def test_filters_by_availability_width_and_cost():
    manager = BackendManager()
    calls = []
    manager.register_backend("off", FakeBackend(calls, BackendType.SIMULATOR, 40, available=False))
    manager.register_backend("small", FakeBackend(calls, BackendType.SIMULATOR, 3))
    manager.register_backend("paid", FakeBackend(calls, BackendType.QPU, 30, cost=2.5))
    manager.register_backend("free", FakeBackend(calls, BackendType.MOCK, 4, cost=0.0))

    assert manager.find_best_backend(circuit(3)) == "small"  # exactly as wide as the circuit
    assert not any(name == ("estimate_cost", 1000) for _, name in calls)
    assert manager.find_best_backend(circuit(4)) == "paid"
    assert manager.find_best_backend(circuit(4), max_cost=2.5) == "paid"  # a cost equal to the budget passes
    assert manager.find_best_backend(circuit(4), max_cost=2) == "free"
    assert manager.find_best_backend(circuit(4), max_cost=0.0) == "free"
    assert manager.find_best_backend(circuit(4), max_cost=-0.5) is None
    assert manager.find_best_backend(circuit(31)) is None
    assert ("estimate_cost", 1000) in [name for _, name in calls]
    assert all(not (b.available is False and name == "get_capabilities") for b, name in calls)


def test_selection_without_budget_never_estimates_cost():
    manager, _ = manager_with("A", cost=RuntimeError("no price list"))
    assert manager.find_best_backend(circuit(2)) == "A"
    with pytest.raises(RuntimeError, match="no price list"):
        manager.find_best_backend(circuit(2), max_cost=1.0)
    with pytest.raises(TypeError, match="Argument 'max_cost' has incorrect type"):
        manager.find_best_backend(circuit(2), max_cost="cheap")


# ----------------------------------------------------------- default manager


def test_default_manager():
    manager = create_default_backend_hub()
    other = create_default_backend_hub()
    mock = manager.get_backend()
    assert isinstance(manager, BackendManager) and manager is not other
    assert mock is manager.get_backend("mock_ideal") and mock is not other.get_backend()
    assert (mock.name, mock.max_qubits, mock.noise_level, mock._initialized) == ("mock_ideal", 20, 0.0, False)
    assert manager.list_backends() == [
        {
            "name": "mock_ideal",
            "type": "mock",
            "version": "1.0.0",
            "max_qubits": 20,
            "noise_level": 0.0,
            "status": "available",
            "queue_depth": 0,
            "executions": 0,
            "is_default": True,
            "metadata": {"description": "Ideal mock simulator for testing"},
            "available": True,
            "backend_type": "mock",
        }
    ]

    manager.register_backend("extra", FakeBackend())
    manager._backend_metadata["mock_ideal"]["description"] = "changed"
    assert list(other._backends) == ["mock_ideal"]
    assert other._backend_metadata == {"mock_ideal": {"description": "Ideal mock simulator for testing"}}

    assert other.find_best_backend(circuit(20)) == "mock_ideal"
    assert other.find_best_backend(circuit(20), max_cost=0.0) == "mock_ideal"
    assert other.find_best_backend(circuit(21)) is None


def test_default_manager_logs_its_registration(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    create_default_backend_hub()
    assert messages(caplog) == ["Registered backend: mock_ideal"]


def test_module_surface():
    assert backends.BackendManager is BackendManager
    assert backends.create_default_backend_hub is create_default_backend_hub
    assert hub.logger is logging.getLogger(LOGGER)
    for name in (
        "QuantumBackend",
        "QuantumCircuit",
        "QuantumGate",
        "GateType",
        "BackendType",
        "BackendCapabilities",
        "ExecutionResult",
    ):
        assert getattr(hub, name) is getattr(backends.backend_protocol, name)
    assert issubclass(MockQuantumBackend, QuantumBackend)
