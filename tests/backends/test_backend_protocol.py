"""Backend interface: records, the QuantumBackend contract, CircuitBuilder and the ready-made circuits."""

import abc
import asyncio
import dataclasses
import inspect
import logging
import math

import numpy as np
import pytest
from korvane.backends.backend_protocol import (
    BackendCapabilities,
    BackendType,
    CircuitBuilder,
    ExecutionResult,
    GateType,
    QuantumBackend,
    QuantumCircuit,
    QuantumGate,
    amplitude_encode_to_circuit,
    create_bell_state_circuit,
    create_ghz_state_circuit,
)

import korvane.backends
from korvane.backends import backend_protocol as bp

G = GateType


def shape(circuit):
    """(gate value, qubits, parameters) per gate: compact to compare."""
    return [(g.gate_type.value, g.qubits, g.parameters) for g in circuit.gates]


# ---------------------------------------------------------------- module


def test_module_defines_its_names_in_order_and_package_reexports():
    expected = [
        "BackendType",
        "GateType",
        "QuantumGate",
        "QuantumCircuit",
        "ExecutionResult",
        "BackendCapabilities",
        "QuantumBackend",
        "CircuitBuilder",
        "amplitude_encode_to_circuit",
        "create_bell_state_circuit",
        "create_ghz_state_circuit",
    ]
    assert [name for name in vars(bp) if name in expected] == expected
    assert bp.logger is logging.getLogger("korvane.backends.backend_protocol")
    assert korvane.backends.QuantumBackend is QuantumBackend
    assert korvane.backends.BackendCapabilities is BackendCapabilities


# ----------------------------------------------------------- enumerations


def test_gate_type_members_values_and_identity():
    assert [(m.name, m.value) for m in GateType] == [
        ("HADAMARD", "h"),
        ("PAULI_X", "x"),
        ("PAULI_Y", "y"),
        ("PAULI_Z", "z"),
        ("PHASE", "p"),
        ("S", "s"),
        ("T", "t"),
        ("RX", "rx"),
        ("RY", "ry"),
        ("RZ", "rz"),
        ("CNOT", "cnot"),
        ("CZ", "cz"),
        ("SWAP", "swap"),
        ("TOFFOLI", "toffoli"),
        ("MEASURE", "measure"),
    ]
    assert [(m.name, m.value) for m in BackendType] == [
        ("SIMULATOR", "simulator"),
        ("NOISY_SIMULATOR", "noisy_simulator"),
        ("QPU", "qpu"),
        ("MOCK", "mock"),
    ]
    assert G.HADAMARD != "h" and G("h") is G["HADAMARD"] is G.HADAMARD
    assert {G.CNOT: 1}[G.CNOT] == 1 and str(G.PHASE) == "GateType.PHASE"
    assert GateType.__doc__ == "Hardware-agnostic gate types" and BackendType.__doc__ == "Type of quantum backend"


def test_gate_types_are_not_the_core_models():
    from korvane.core.circuit_model import GateType as CoreGateType

    assert CoreGateType is not GateType
    assert not {m for m in GateType} & {m for m in CoreGateType}
    caps = BackendCapabilities(2, list(GateType), BackendType.SIMULATOR)
    assert not any(caps.supports_gate(m) for m in CoreGateType)


# ----------------------------------------------------------------- records


@pytest.mark.parametrize(
    "cls, fields",
    [
        (QuantumGate, [("gate_type", None), ("qubits", None), ("parameters", "None"), ("label", "None")]),
        (QuantumCircuit, [("n_qubits", None), ("gates", "list"), ("metadata", "dict")]),
        (
            ExecutionResult,
            [
                ("counts", None),
                ("probabilities", None),
                ("total_shots", None),
                ("metadata", "dict"),
                ("samples", "None, kw_only"),
            ],
        ),
        (
            BackendCapabilities,
            [
                ("max_qubits", None),
                ("supported_gates", None),
                ("backend_type", None),
                ("supports_mid_circuit_measurement", "False"),
                ("supports_reset", "False"),
                ("max_shots", "10000"),
                ("native_gate_set", "None"),
                ("connectivity", "None"),
                ("supports_batching", "False, kw_only"),
                ("supports_shots", "False, kw_only"),
                ("supports_state_vector", "False, kw_only"),
                ("supports_density_matrix", "False, kw_only"),
                ("native_gates", "None, kw_only"),
            ],
        ),
    ],
)
def test_records_are_dataclasses_with_these_fields(cls, fields):
    def describe(f):
        if f.default_factory is not dataclasses.MISSING:
            return f.default_factory.__name__
        if f.default is dataclasses.MISSING:
            return None
        return repr(f.default) + (", kw_only" if f.kw_only else "")

    assert dataclasses.is_dataclass(cls) and cls.__module__ == "korvane.backends.backend_protocol"
    assert [(f.name, describe(f)) for f in dataclasses.fields(cls)] == fields
    assert cls.__hash__ is None


def test_records_store_what_they_are_given_and_never_share_defaults():
    qubits, params = [0], {"angle": 0.5}
    gate = QuantumGate(G.RX, qubits, parameters=params)
    assert gate.qubits is qubits and gate.parameters is params and gate.label is None
    assert QuantumGate(G.RX, [0], {"angle": 0.5}) == gate != QuantumGate(G.RX, [1], {"angle": 0.5})
    with pytest.raises(TypeError, match="unhashable"):
        {gate}
    a, b = QuantumCircuit(2), QuantumCircuit(2)
    assert a == b and a.gates is not b.gates and a.metadata is not b.metadata
    assert QuantumGate("anything", "unchecked").qubits == "unchecked"


@pytest.mark.parametrize(
    "gate, text",
    [
        (QuantumGate(G.CNOT, [0, 1]), "cnot(0,1)"),
        (QuantumGate(G.HADAMARD, [2]), "h(2)"),
        (QuantumGate(G.RX, [0], {"angle": 0.5}), "rx(0, params={'angle': 0.5})"),
        (QuantumGate(G.RX, [0], {}), "rx(0)"),
        (QuantumGate(G.SWAP, [1, 2]), "swap(1,2)"),
        (QuantumGate(G.TOFFOLI, [np.int64(0), 1, 2], label="x"), "toffoli(0,1,2)"),
        (QuantumGate(G.MEASURE, []), "measure()"),
    ],
)
def test_gate_repr(gate, text):
    assert repr(gate) == text


def test_gate_repr_needs_a_value():
    with pytest.raises(AttributeError):
        repr(QuantumGate("h", [0]))


def test_empty_circuit_and_a_five_gate_one():
    c = QuantumCircuit(2)
    assert (c.gates, c.metadata, c.depth(), c.gate_count()) == ([], {}, 0, {})
    assert repr(c) == "QuantumCircuit(n_qubits=2, depth=0, gates=0)"
    c = QuantumCircuit(3)
    for gate in [
        (G.HADAMARD, [0]),
        (G.CNOT, [0, 1]),
        (G.HADAMARD, [1]),
        (G.RZ, [2], {"angle": 1.0}),
        (G.HADAMARD, [2]),
    ]:
        c.add_gate(QuantumGate(*gate))
    assert repr(c) == "QuantumCircuit(n_qubits=3, depth=5, gates=5)"
    counts = c.gate_count()
    assert counts == {G.HADAMARD: 3, G.CNOT: 1, G.RZ: 1} and list(counts) == [G.HADAMARD, G.CNOT, G.RZ]
    assert type(counts) is dict


def test_circuit_repr_calls_depth_through_the_instance():
    class Layered(QuantumCircuit):
        def depth(self):
            return 42

    assert repr(Layered(1)) == "QuantumCircuit(n_qubits=1, depth=42, gates=0)"


@pytest.mark.parametrize(
    "qubits",
    [[1, 0], [], [0, 0], (1,), [np.int64(1)], [True], [1.5]],
)
def test_add_gate_accepts_indices_below_the_count(qubits):
    c = QuantumCircuit(2)
    gate = QuantumGate(G.CNOT, qubits)
    assert c.add_gate(gate) is None
    assert c.gates == [gate] and c.gates[0] is gate


@pytest.mark.parametrize(
    "n_qubits, qubits, message",
    [
        (2, [0, 2], "Gate acts on qubit 2 but circuit has only 2 qubits"),
        (2, [3, 0], "Gate acts on qubit 3 but circuit has only 2 qubits"),
        (2, [np.int64(0), np.int64(5)], "Gate acts on qubit 5 but circuit has only 2 qubits"),
        (2, [2**80], f"Gate acts on qubit {2**80} but circuit has only 2 qubits"),
        (0, [0], "Gate acts on qubit 0 but circuit has only 0 qubits"),
        (-1, [-5], "Gate acts on qubit -5 but circuit has only -1 qubits"),
        # Negative indices would wrap around or index out of bounds in whatever consumes them.
        (2, [-3], "Gate acts on negative qubit index -3"),
        (2, [0, -1, -2], "Gate acts on negative qubit index -1"),
        (2, (0, -1, -2), "Gate acts on negative qubit index -1"),
        (2, [np.int64(-1)], "Gate acts on negative qubit index -1"),
        (2, [-(2**80)], f"Gate acts on negative qubit index {-(2**80)}"),
        (-2, [], "max() arg is an empty sequence"),
    ],
)
def test_add_gate_refuses_indices_outside_the_circuit(n_qubits, qubits, message):
    c = QuantumCircuit(n_qubits)
    c.gates.append(QuantumGate(G.HADAMARD, [0]))
    before = list(c.gates)
    with pytest.raises(ValueError) as err:
        c.add_gate(QuantumGate(G.HADAMARD, qubits))
    assert str(err.value) == message
    assert c.gates == before


def test_add_gate_passes_platform_errors_through():
    c = QuantumCircuit(2)
    with pytest.raises(AttributeError):
        c.add_gate(object())
    with pytest.raises(TypeError):
        c.add_gate(QuantumGate(G.CNOT, [0, "1"]))
    assert c.gates == []


def test_most_common_is_a_stable_ranking_with_slice_semantics():
    result = ExecutionResult({"01": 5, "10": 5, "00": 7}, {"01": 0.3}, 17)
    assert result.metadata == {} and result.samples is None
    assert result.most_common(2) == [("00", 7), ("01", 5)]
    assert result.most_common() == result.most_common(10) == [("00", 7), ("01", 5), ("10", 5)]
    assert result.most_common(0) == []
    assert result.most_common(-1) == [("00", 7), ("01", 5)]
    assert result.most_common(n=1.9) == [("00", 7)]
    assert repr(result) == (
        "ExecutionResult(counts={'01': 5, '10': 5, '00': 7}, probabilities={'01': 0.3}, total_shots=17, metadata={})"
    )


def test_samples_stay_out_of_equality_and_repr():
    counts = {"0": 2}
    a = ExecutionResult(counts, {"0": 1.0}, 2, samples=np.zeros((2, 1), dtype=int))
    b = ExecutionResult(counts, {"0": 1.0}, 2, samples=np.ones((2, 1), dtype=int))
    assert a == b and "samples" not in repr(a)
    with pytest.raises(TypeError):
        ExecutionResult(counts, {}, 2, {}, None)  # samples is keyword-only


def test_capabilities_defaults_and_supports_gate():
    caps = BackendCapabilities(max_qubits=5, supported_gates=[G.CNOT], backend_type=BackendType.QPU)
    assert (caps.max_shots, caps.supports_mid_circuit_measurement, caps.supports_reset) == (10000, False, False)
    assert caps.native_gate_set is None and caps.connectivity is None
    assert caps.supports_gate(G.CNOT) is True
    assert caps.supports_gate(G.CZ) is False and caps.supports_gate("cnot") is False
    assert caps.supports_gate(gate_type=G.CNOT) is True
    assert not caps.supports_state_vector and caps.native_gates is None


def test_capabilities_of_the_synchronous_simulators():
    caps = BackendCapabilities(
        backend_type=BackendType.SIMULATOR,
        max_qubits=30,
        supported_gates=[],
        supports_batching=True,
        supports_shots=True,
        supports_state_vector=True,
        supports_density_matrix=False,
        native_gates=["h"],
    )
    assert caps.supports_state_vector and caps.supports_batching and caps.native_gates == ["h"]
    assert caps != dataclasses.replace(caps, supports_state_vector=False)


# ------------------------------------------------------------- the contract


SIX = ["initialize", "execute_circuit", "get_capabilities", "get_backend_info", "close", "is_available"]


def caps_h_cnot_measure():
    return BackendCapabilities(4, [G.HADAMARD, G.CNOT, G.MEASURE], BackendType.SIMULATOR)


class EchoBackend(QuantumBackend):
    """A complete backend: records the calls it gets."""

    def __init__(self, caps=None):
        self.caps = caps or caps_h_cnot_measure()
        self.calls = []

    async def initialize(self):
        self.calls.append("initialize")
        await asyncio.sleep(0)

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        await asyncio.sleep(0)
        self.calls.append(("execute", shots, kwargs))
        return ExecutionResult({"0" * circuit.n_qubits: shots}, {"0" * circuit.n_qubits: 1.0}, shots)

    def get_capabilities(self):
        return self.caps

    def get_backend_info(self):
        return {"name": "echo"}

    async def close(self):
        self.calls.append("close")

    def is_available(self):
        return True


def test_contract_is_an_abc_with_six_abstract_operations_in_slot_order():
    assert issubclass(QuantumBackend, abc.ABC) and type(QuantumBackend) is abc.ABCMeta
    assert QuantumBackend.__abstractmethods__ == frozenset(SIX)
    with pytest.raises(TypeError, match="Can't instantiate abstract class QuantumBackend"):
        QuantumBackend()
    assert isinstance(EchoBackend(), QuantumBackend)
    operations = [n for n in vars(QuantumBackend) if not n.startswith("__") and n != "_abc_impl"]
    assert operations == SIX + ["validate_circuit", "optimize_circuit", "estimate_cost"]
    assert QuantumBackend.__doc__ == "Abstract base class for all quantum backends"
    assert str(inspect.signature(QuantumBackend.execute_circuit)) == "(self, circuit, shots=1000, **kwargs)"
    assert str(inspect.signature(QuantumBackend.estimate_cost)) == "(self, circuit, shots)"


@pytest.mark.parametrize("name", SIX + ["validate_circuit", "optimize_circuit", "estimate_cost"])
def test_coroutine_operations_are_seen_as_coroutine_functions(name):
    expected = name in {"initialize", "execute_circuit", "close", "validate_circuit"}
    fn = getattr(QuantumBackend, name)
    assert inspect.iscoroutinefunction(fn) is expected
    assert asyncio.iscoroutinefunction(fn) is expected
    assert inspect.iscoroutinefunction(getattr(EchoBackend(), name)) is expected


@pytest.mark.parametrize("missing", SIX)
def test_a_backend_missing_one_operation_cannot_be_made(missing):
    five = {name: value for name, value in vars(EchoBackend).items() if name != missing}
    partial = type("Partial", (QuantumBackend,), five)
    with pytest.raises(TypeError, match=f"Can't instantiate abstract class Partial .*{missing}"):
        partial()


def test_a_python_backend_runs_under_asyncio_run():
    backend = EchoBackend()
    circuit = create_bell_state_circuit()

    async def session():
        await backend.initialize()
        plain = await backend.execute_circuit(circuit)
        options = await backend.execute_circuit(circuit, repetitions=7)
        pair = await asyncio.gather(backend.execute_circuit(circuit, shots=10), backend.execute_circuit(circuit, 20))
        valid = await backend.validate_circuit(circuit)
        await backend.close()
        return plain, options, pair, valid

    plain, options, pair, valid = asyncio.run(session())
    assert plain == ExecutionResult({"00": 1000}, {"00": 1.0}, 1000) and options.total_shots == 1000
    assert [r.total_shots for r in pair] == [10, 20] and valid is True
    assert backend.calls[0] == "initialize" and backend.calls[-1] == "close"
    assert ("execute", 1000, {"repetitions": 7}) in backend.calls
    # Each run on a fresh loop, as the synchronous integrations do.
    assert asyncio.run(backend.execute_circuit(circuit, 3)).total_shots == 3


def test_base_bodies_do_nothing():
    backend = EchoBackend()
    circuit = QuantumCircuit(1)

    async def bodies():
        return [
            await QuantumBackend.initialize(backend),
            await QuantumBackend.execute_circuit(backend, circuit, 5.9, extra=1),
            await QuantumBackend.close(backend),
        ]

    assert asyncio.run(bodies()) == [None, None, None]
    assert [getattr(QuantumBackend, n)(backend) for n in ("get_capabilities", "get_backend_info", "is_available")] == [
        None,
        None,
        None,
    ]
    assert backend.optimize_circuit(circuit) is circuit
    cost = backend.estimate_cost(circuit, 5000)
    assert cost == 0.0 and type(cost) is float
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'shots'"):
        backend.estimate_cost(circuit)


def test_arguments_are_checked_when_the_coroutine_function_is_called():
    with pytest.raises(TypeError, match=r"^Argument 'shots' has incorrect type \(expected int, got str\)$"):
        QuantumBackend.execute_circuit(EchoBackend(), QuantumCircuit(1), "1000")


def circuit_of(n_qubits, *kinds):
    c = QuantumCircuit(n_qubits)
    c.gates.extend(QuantumGate(kind, [0]) for kind in kinds)
    return c


@pytest.mark.parametrize(
    "circuit, caps, valid",
    [
        (circuit_of(4, G.HADAMARD, G.CNOT, G.MEASURE), caps_h_cnot_measure(), True),
        (circuit_of(5), caps_h_cnot_measure(), False),
        (circuit_of(4), caps_h_cnot_measure(), True),
        (circuit_of(4, G.HADAMARD, G.RX, G.CNOT), caps_h_cnot_measure(), False),
        (circuit_of(2, G.MEASURE, G.MEASURE), BackendCapabilities(4, [G.HADAMARD, G.CNOT], BackendType.QPU), False),
        (CircuitBuilder(2).h(0).cnot(0, 1).measure_all().build(), caps_h_cnot_measure(), True),
    ],
)
def test_validate_circuit(circuit, caps, valid):
    coro = EchoBackend(caps).validate_circuit(circuit)
    # It never suspends: the first send finishes it.
    with pytest.raises(StopIteration) as done:
        coro.send(None)
    assert done.value.value is valid


def test_validate_circuit_uses_the_overridden_capabilities_and_stops_at_the_first_refusal():
    seen = []

    class Caps:
        max_qubits = 10

        def supports_gate(self, gate_type):
            seen.append(gate_type)
            return gate_type is not G.RX

    backend = EchoBackend()
    backend.get_capabilities = Caps
    assert asyncio.run(backend.validate_circuit(circuit_of(3, G.HADAMARD, G.RX, G.CNOT))) is False
    assert seen == [G.HADAMARD, G.RX]

    def broken():
        raise RuntimeError("offline")

    backend.get_capabilities = broken
    with pytest.raises(RuntimeError, match="offline"):
        asyncio.run(backend.validate_circuit(circuit_of(1)))


# -------------------------------------------------------------- the builder


def test_builder_chains_and_build_hands_out_the_live_circuit():
    b = CircuitBuilder(3)
    assert b.h(0).cnot(0, 2).measure_all() is b
    circuit = b.build()
    assert circuit is b.circuit is b.build() and circuit.n_qubits == 3
    assert shape(circuit) == [
        ("h", [0], None),
        ("cnot", [0, 2], None),
        ("measure", [0], None),
        ("measure", [1], None),
        ("measure", [2], None),
    ]
    b.x(1)
    assert shape(circuit)[-1] == ("x", [1], None)
    gate = circuit.gates[0]
    assert type(gate) is QuantumGate and gate == QuantumGate(G.HADAMARD, [0]) and gate.label is None


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda b: b.h(1), ("h", [1], None)),
        (lambda b: b.x(qubit=2), ("x", [2], None)),
        (lambda b: b.y(0), ("y", [0], None)),
        (lambda b: b.z(0), ("z", [0], None)),
        (lambda b: b.rx(0, 1), ("rx", [0], {"angle": 1.0})),
        (lambda b: b.ry(qubit=1, angle=-0.25), ("ry", [1], {"angle": -0.25})),
        (lambda b: b.rz(1, np.float64(0.5)), ("rz", [1], {"angle": 0.5})),
        (lambda b: b.rz(1, math.inf), ("rz", [1], {"angle": math.inf})),
        (lambda b: b.cnot(2, 0), ("cnot", [2, 0], None)),
        (lambda b: b.cz(control=0, target=1), ("cz", [0, 1], None)),
        (lambda b: b.swap(1, 1), ("swap", [1, 1], None)),
        (lambda b: b.h(1.9), ("h", [1], None)),
        (lambda b: b.h(True), ("h", [1], None)),
        (lambda b: b.cnot(np.int32(2), -0.5), ("cnot", [2, 0], None)),
    ],
)
def test_builder_gate_methods(call, expected):
    b = CircuitBuilder(3)
    assert call(b) is b
    assert shape(b.circuit) == [expected]
    gate = b.circuit.gates[0]
    assert all(type(q) is int for q in gate.qubits)
    if gate.parameters is not None:
        assert type(gate.parameters["angle"]) is float


def test_measure_keeps_its_qubits_and_order():
    b = CircuitBuilder(3)
    q = np.int64(1)
    assert b.measure(2, 0).measure().measure(q) is b
    assert shape(b.circuit) == [("measure", [2], None), ("measure", [0], None), ("measure", [q], None)]
    assert b.circuit.gates[-1].qubits[0] is q
    with pytest.raises(TypeError):
        b.measure(qubits=1)


@pytest.mark.parametrize("n_qubits", [0, -2])
def test_empty_and_negative_builders(n_qubits):
    b = CircuitBuilder(n_qubits)
    assert b.measure_all() is b and b.circuit.gates == [] and b.circuit.n_qubits == n_qubits
    with pytest.raises(ValueError, match=f"^Gate acts on qubit 0 but circuit has only {n_qubits} qubits$"):
        b.h(0)


@pytest.mark.parametrize(
    "call, message, kept",
    [
        (lambda b: b.h(3), "Gate acts on qubit 3 but circuit has only 3 qubits", []),
        (lambda b: b.cnot(0, 3), "Gate acts on qubit 3 but circuit has only 3 qubits", []),
        (lambda b: b.cnot(3, 0), "Gate acts on qubit 3 but circuit has only 3 qubits", []),
        (lambda b: b.x(1).cnot(0, -1), "Gate acts on negative qubit index -1", [("x", [1], None)]),
        (lambda b: b.rx(-3, 0.1), "Gate acts on negative qubit index -3", []),
        (lambda b: b.measure(1, 5, 2), "Gate acts on qubit 5 but circuit has only 3 qubits", [("measure", [1], None)]),
    ],
)
def test_builder_chain_stops_at_a_refused_gate(call, message, kept):
    b = CircuitBuilder(3).h(0)
    with pytest.raises(ValueError) as err:
        call(b)
    assert str(err.value) == message
    assert shape(b.circuit) == [("h", [0], None)] + kept


def test_builder_goes_through_the_circuits_add_gate():
    class Recording(QuantumCircuit):
        def add_gate(self, gate):
            self.metadata.setdefault("seen", []).append(repr(gate))
            super().add_gate(gate)

    b = CircuitBuilder(2)
    b.circuit = Recording(2)
    b.h(0).rz(1, 0.5).measure_all()
    assert b.build().metadata["seen"] == ["h(0)", "rz(1, params={'angle': 0.5})", "measure(0)", "measure(1)"]


def test_measure_all_reads_the_count_at_call_time():
    b = CircuitBuilder(1)
    b.circuit.n_qubits = 3
    assert [g.qubits for g in b.measure_all().circuit.gates] == [[0], [1], [2]]


# --------------------------------------------------------- argument types


@pytest.mark.parametrize(
    "call, argument, expected, got",
    [
        (lambda: CircuitBuilder("3"), "n_qubits", "int", "str"),
        (lambda: CircuitBuilder(3).h("0"), "qubit", "int", "str"),
        (lambda: CircuitBuilder(3).h(None), "qubit", "int", "NoneType"),
        (lambda: CircuitBuilder(3).rz([0], 0.1), "qubit", "int", "list"),
        (lambda: CircuitBuilder(3).cnot("0", "1"), "control", "int", "str"),
        (lambda: CircuitBuilder(3).cz(0, None), "target", "int", "NoneType"),
        (lambda: CircuitBuilder(3).swap(b"1", 0), "qubit1", "int", "bytes"),
        (lambda: CircuitBuilder(3).swap(1, "0"), "qubit2", "int", "str"),
        (lambda: create_ghz_state_circuit("3"), "n_qubits", "int", "str"),
        (lambda: ExecutionResult({}, {}, 0).most_common("2"), "n", "int", "str"),
        (lambda: EchoBackend().estimate_cost(None, "1000"), "shots", "int", "str"),
        (lambda: QuantumBackend.execute_circuit(EchoBackend(), None, shots=None), "shots", "int", "NoneType"),
    ],
)
def test_argument_type_errors(call, argument, expected, got):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == f"Argument '{argument}' has incorrect type (expected {expected}, got {got})"


def test_angle_without_float_conversion_raises_the_platform_error():
    b = CircuitBuilder(1)
    with pytest.raises(TypeError, match="must be real number, not str"):
        b.rx(0, "0.5")
    assert b.circuit.gates == []


# -------------------------------------------------------- ready-made circuits


def test_bell_and_ghz_circuits():
    bell = create_bell_state_circuit()
    assert bell.n_qubits == 2 and bell is not create_bell_state_circuit()
    assert shape(bell) == [("h", [0], None), ("cnot", [0, 1], None), ("measure", [0], None), ("measure", [1], None)]
    assert shape(create_ghz_state_circuit(1)) == [("h", [0], None), ("measure", [0], None)]
    assert shape(create_ghz_state_circuit(n_qubits=3)) == [
        ("h", [0], None),
        ("cnot", [0, 1], None),
        ("cnot", [1, 2], None),
        ("measure", [0], None),
        ("measure", [1], None),
        ("measure", [2], None),
    ]
    assert create_ghz_state_circuit(2.7) == create_ghz_state_circuit(2)
    with pytest.raises(ValueError, match="^Gate acts on qubit 0 but circuit has only 0 qubits$"):
        create_ghz_state_circuit(0)


def test_ghz_circuit_matches_cirq():
    cirq = pytest.importorskip("cirq")
    q = cirq.LineQubit.range(4)
    ops = {"h": lambda qs: cirq.H(*qs), "cnot": lambda qs: cirq.CNOT(*qs)}
    ours = cirq.Circuit(
        ops[g.gate_type.value]([q[i] for i in g.qubits])
        for g in create_ghz_state_circuit(4).gates
        if g.gate_type is not G.MEASURE
    )
    state = cirq.final_state_vector(ours, qubit_order=q)
    expected = np.zeros(16, complex)
    expected[[0, 15]] = 1 / math.sqrt(2)
    np.testing.assert_allclose(state, expected, atol=1e-7)


@pytest.mark.parametrize(
    "vector, n_qubits, gates",
    [
        ([3, 4], 1, [("ry", [0], {"angle": 2 * math.asin(0.6)})]),
        ([-0.6, 0.8], 1, [("ry", [0], {"angle": 2 * math.asin(0.6)})]),
        ([0.6j, 0.8], 1, [("ry", [0], {"angle": 2 * math.asin(0.6)})]),
        ([1, 0, 0, 0], 2, [("ry", [0], {"angle": math.pi}), ("cnot", [0, 1], None)]),
        (
            [0.5] * 4,
            2,
            [("ry", [0], {"angle": math.pi / 3}), ("ry", [1], {"angle": math.pi / 3}), ("cnot", [0, 1], None)],
        ),
        ([2.0], 0, []),
        ([1e-10, math.sqrt(1 - 1e-20)], 1, []),
        ([1e200, 1e200], 1, [("ry", [0], {"angle": math.pi / 2})]),
        ([1e-200, 0.0], 1, [("ry", [0], {"angle": math.pi})]),
    ],
)
def test_amplitude_encoding_golden(vector, n_qubits, gates):
    circuit = amplitude_encode_to_circuit(np.array(vector))
    assert circuit.n_qubits == n_qubits and len(circuit.gates) == len(gates)
    for gate, (value, qubits, params) in zip(circuit.gates, gates):
        assert (gate.gate_type.value, gate.qubits) == (value, qubits)
        if params is None:
            assert gate.parameters is None
        else:
            assert gate.parameters["angle"] == pytest.approx(params["angle"], rel=1e-15)
            assert type(gate.parameters["angle"]) is float


def test_amplitude_encoding_matches_numpy_for_a_seeded_vector():
    v = np.random.default_rng(7).normal(size=5) + 1j * np.random.default_rng(8).normal(size=5)
    circuit = amplitude_encode_to_circuit(vector=v)
    angles = 2 * np.arcsin(np.minimum(np.abs(v / np.linalg.norm(v)), 1.0))[:3]
    assert circuit.n_qubits == 3
    assert shape(circuit) == [
        ("ry", [0], {"angle": angles[0]}),
        ("ry", [1], {"angle": angles[1]}),
        ("ry", [2], {"angle": angles[2]}),
        ("cnot", [0, 1], None),
        ("cnot", [1, 2], None),
    ]


@pytest.mark.parametrize(
    "vector, message",
    [
        ([], "Cannot encode an empty vector"),
        ([0.0, 0.0, 0.0], "Cannot encode a zero vector"),
        ([0.0], "Cannot encode a zero vector"),
        ([1.0, math.nan], "Cannot encode a vector with non-finite entries"),
        ([math.inf, 1.0], "Cannot encode a vector with non-finite entries"),
        ([[1.0, 0.0]], "vector must be one-dimensional"),
    ],
)
def test_amplitude_encoding_refuses_vectors_without_a_direction(vector, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        amplitude_encode_to_circuit(np.array(vector, dtype=float))


def test_amplitude_encoding_docstring_says_it_is_simplified():
    doc = amplitude_encode_to_circuit.__doc__
    assert doc.startswith("Convert classical vector to amplitude-encoded quantum circuit")
    assert "simplified" in doc
