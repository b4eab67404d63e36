"""QuantumLayer, its convolutional and pooling variants, and LayerConfig: circuits, measurement processing,
parameters and state, against hand-built gate lists, NumPy's generator and PennyLane default.qubit."""

import asyncio
import collections.abc
import dataclasses
import inspect
import logging
import math

import numpy as np
import pytest
from korvane.backends.backend_hub import MockQuantumBackend
from korvane.backends.backend_protocol import CircuitBuilder, ExecutionResult, QuantumCircuit
from korvane.ml.variational_layer import LayerConfig, QuantumConvolutionalLayer, QuantumLayer, QuantumPoolingLayer

from korvane.ml import variational_layer as vl

LOGGER = "korvane.ml.variational_layer"
PI = math.pi


def gate_list(circuit):
    return [
        (g.gate_type.value, list(g.qubits), None if g.parameters is None else g.parameters["angle"])
        for g in circuit.gates
    ]


def cnots(circuit):
    return [tuple(q) for t, q, _ in gate_list(circuit) if t == "cnot"]


def result(counts, total):
    return ExecutionResult(counts=counts, probabilities={}, total_shots=total)


def run(coro):
    return asyncio.run(coro)


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


# -- construction and circuits -----------------------------------------------------------------------------


def test_construction_and_numpy_draws(recording):
    np.random.seed(11)
    layer = QuantumLayer(3, 2, recording)
    np.random.seed(11)
    expected = np.random.randn(18) * 0.1
    assert (layer.n_qubits, layer.depth, layer.n_parameters) == (3, 2, 18)
    assert (layer.entanglement, layer.measurement_basis, layer.backend) == ("linear", "computational", recording)
    assert layer._frozen_params == set() and layer._param_history == []
    assert layer.parameters.dtype == np.float64
    np.testing.assert_array_equal(layer.parameters, expected)
    # NumPy's stream continues from where the layer left it.
    np.random.seed(11)
    np.random.randn(18)
    after = np.random.random()
    np.random.seed(11)
    QuantumLayer(3, 2, recording)
    assert np.random.random() == after
    assert QuantumLayer(2.9, 1, recording).n_qubits == 2
    assert str(inspect.signature(QuantumLayer)) == (
        "(n_qubits, depth, backend, entanglement='linear', measurement_basis='computational')"
    )


@pytest.mark.parametrize(
    "args, kwargs, name",
    [
        (("2", 1, None), {}, "n_qubits"),
        ((2, None, None), {}, "depth"),
        ((2, 1, None), {"entanglement": 3}, "entanglement"),
        ((2, 1, None), {"measurement_basis": None}, "measurement_basis"),
    ],
)
def test_construction_refuses_wrong_types(args, kwargs, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        QuantumLayer(*args, **kwargs)


def test_negative_parameter_count_fails_in_the_draw():
    with pytest.raises(ValueError, match="negative"):
        QuantumLayer(-1, 2, None)


def test_golden_gate_list(recording):
    layer = QuantumLayer(3, 1, recording, measurement_basis="hadamard")
    p = layer.parameters
    expected = [("ry", [0], PI / 2), ("ry", [1], PI), ("ry", [2], 0.0)]
    for q in range(3):
        expected += [("rx", [q], p[3 * q]), ("ry", [q], p[3 * q + 1]), ("rz", [q], p[3 * q + 2])]
    expected += [("cnot", [0, 1], None), ("cnot", [1, 2], None)]
    expected += [("h", [q], None) for q in range(3)] + [("measure", [q], None) for q in range(3)]
    circuit = layer.build_circuit([0.5, 1.0, 0.0])
    assert isinstance(circuit, QuantumCircuit) and circuit.n_qubits == 3
    assert gate_list(circuit) == expected
    assert all(type(g.parameters["angle"]) is float for g in circuit.gates if g.parameters)
    again = layer.build_circuit([0.5, 1.0, 0.0])
    assert again is not circuit and again == circuit


@pytest.mark.parametrize(
    "n, pattern, pairs",
    [
        (1, "linear", []),
        (1, "circular", []),
        (1, "full", []),
        (2, "linear", [(0, 1)]),
        (2, "circular", [(0, 1), (1, 0)]),
        (2, "full", [(0, 1)]),
        (4, "linear", [(0, 1), (1, 2), (2, 3)]),
        (4, "circular", [(0, 1), (1, 2), (2, 3), (3, 0)]),
        (4, "full", [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),
    ],
)
def test_entanglement_patterns(recording, n, pattern, pairs):
    layer = QuantumLayer(n, 2, recording, entanglement=pattern)
    assert cnots(layer.build_circuit()) == pairs * 2


@pytest.mark.parametrize(
    "n, depth, basis, data, encoded, total",
    [
        (0, 2, "hadamard", [0.3], [], 0),  # no qubits: no gates at all
        (3, 0, "hadamard", [0.1, 0.2], [0, 1], 2 + 3 + 3),  # depth 0: encoding, Hadamards, measurements
        (4, 1, "computational", [0.1, 0.2], [0, 1], 2 + 12 + 3 + 4),
        (2, 1, "Hadamard", [0.1, 0.2, 0.3, 0.4], [0, 1], 2 + 6 + 1 + 2),  # capital H: no Hadamards
        (2, 1, "computational", [], [], 6 + 1 + 2),
        (2, 1, "computational", None, [], 6 + 1 + 2),
    ],
)
def test_circuit_shapes(recording, n, depth, basis, data, encoded, total):
    layer = QuantumLayer(n, depth, recording, measurement_basis=basis)
    gates = gate_list(layer.build_circuit(data))
    assert len(gates) == total
    ry_before_rotations = [q[0] for t, q, _ in gates[: len(encoded)] if t == "ry"]
    assert ry_before_rotations == encoded
    assert sum(t == "h" for t, _, _ in gates) == (n if basis == "hadamard" else 0)


def test_unknown_pattern_raises_at_build_only_with_blocks(recording):
    layer = QuantumLayer(2, 1, recording, entanglement="ring")
    with pytest.raises(ValueError, match="^Unknown entanglement pattern: ring$"):
        layer.build_circuit([0.1])
    layer.depth = 0
    assert len(layer.build_circuit([0.1]).gates) == 3


def test_parameters_are_read_at_build_time(recording):
    layer = QuantumLayer(2, 1, recording)
    layer.parameters = np.arange(10.0)
    assert [a for t, _, a in gate_list(layer.build_circuit()) if t in ("rx", "ry", "rz")] == list(range(6))
    layer.parameters = [0.5] * 6  # any indexable vector
    assert gate_list(layer.build_circuit())[0] == ("rx", [0], 0.5)
    layer.parameters = np.zeros(5)
    with pytest.raises(IndexError):
        layer.build_circuit()
    with pytest.raises(TypeError):
        QuantumLayer(2, 1, recording).build_circuit(3)
    with pytest.raises(TypeError):
        QuantumLayer(2, 1, recording).build_circuit(["a"])


def test_block_builders_and_the_builder_are_looked_up(recording, monkeypatch):
    class NoEntanglement(QuantumLayer):
        def _add_entanglement_layer(self, builder):
            builder.h(0)

    layer = NoEntanglement(2, 2, recording, entanglement="full")
    assert [t for t, _, _ in gate_list(layer.build_circuit())].count("h") == 2 and not cnots(layer.build_circuit())

    # The builder comes from the module's globals, and every gate goes through circuit.add_gate.
    seen = []

    class Counting(QuantumCircuit):
        def add_gate(self, gate):
            seen.append(gate.gate_type.value)
            super().add_gate(gate)

    class Builder(CircuitBuilder):
        def __init__(self, n):
            super().__init__(n)
            self.circuit = Counting(n)

    monkeypatch.setattr(vl, "CircuitBuilder", Builder)
    circuit = QuantumLayer(2, 1, recording).build_circuit([0.2, 0.4])
    assert type(circuit) is Counting and seen == [t for t, _, _ in gate_list(circuit)] and len(seen) == 11
    with pytest.raises(TypeError, match="^Argument 'start_idx' has incorrect type"):
        QuantumLayer(2, 1, recording)._add_rotation_layer(Builder(2), "0")
    assert QuantumLayer(4, 1, recording)._add_rotation_layer(CircuitBuilder(3), 1.9) == 10


# -- measurement processing --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n, counts, total, expected",
    [
        (2, {"00": 600, "11": 400}, 1000, [0.2, 0.2]),
        (2, {"01": 1000}, 1000, [1.0, -1.0]),  # leftmost character is qubit 0
        (3, {"1": 10}, 10, [1.0, 1.0, -1.0]),  # padded on the left: "001"
        (3, {1: 10}, 10, [1.0, 1.0, -1.0]),
        (3, {6: 4}, 4, [-1.0, -1.0, 1.0]),  # 110
        (2, {0: 500, 3: 500}, 1000, [0.0, 0.0]),
        (2, {}, 1000, [0.0, 0.0]),
        (2, {"02": 5, "10": 5}, 10, [0.0, 0.0]),  # any character but "0" counts as 1
        (2, {"00": 30}, 10, [3.0, 3.0]),  # counts are divided as they are
    ],
)
def test_process_measurements(recording, n, counts, total, expected):
    out = QuantumLayer(n, 1, recording)._process_measurements(result(counts, total))
    assert out.dtype == np.float64 and out.shape == (n,)
    np.testing.assert_array_equal(out, expected)


def test_process_measurements_edges(recording):
    layer = QuantumLayer(2, 1, recording)
    with np.errstate(all="raise"):  # C doubles: no NumPy warning for zero shots
        out = layer._process_measurements(result({"01": 3}, 0))
        assert np.isnan(layer._process_measurements(result({}, 0))).all()
    np.testing.assert_array_equal(out, [np.inf, -np.inf])
    with pytest.raises(IndexError, match="'101' has 3 characters, but the circuit has 2 qubits"):
        layer._process_measurements(result({"101": 1}, 1))
    with pytest.raises(IndexError):
        layer._process_measurements(result({5: 1}, 1))
    with pytest.raises(AttributeError):
        layer._process_measurements(result(None, 1))
    with pytest.raises(AttributeError):
        layer._process_measurements(object())
    with pytest.raises(TypeError):
        layer._process_measurements(result({"01": "many"}, 1))
    with pytest.raises(TypeError, match="bitstrings or integers, got tuple"):
        layer._process_measurements(result({(0, 1): 1}, 1))

    class Counts(collections.abc.Mapping):  # any mapping; its items() gives lists, not tuples
        def __init__(self, pairs):
            self.pairs = pairs

        def __getitem__(self, key):
            return dict(self.pairs)[key]

        def __iter__(self):
            return iter(dict(self.pairs))

        def __len__(self):
            return len(self.pairs)

        def items(self):
            return [list(p) for p in self.pairs]

    np.testing.assert_array_equal(layer._process_measurements(result(Counts([("10", 3), ("11", 1)]), 4)), [-1.0, 0.5])


# -- forward pass ------------------------------------------------------------------------------------------


def test_forward_calls_the_backend_with_shots_by_keyword(recording):
    layer = QuantumLayer(2, 1, recording)
    assert inspect.iscoroutinefunction(QuantumLayer.forward)
    out = run(layer.forward([0.1, 0.2]))
    np.testing.assert_array_equal(out, [1.0, 1.0])
    run(layer.forward([0.1, 0.2], 2.7))
    run(layer.forward(None))
    assert recording.shots == [1000, 2, 1000]
    assert [t for t, _, _ in gate_list(recording.circuits[2])][0] == "rx"  # no encoding for None
    with pytest.raises(TypeError, match="^Argument 'shots' has incorrect type"):
        layer.forward([0.1], "x")


def test_forward_builds_when_it_runs(recording):
    layer = QuantumLayer(1, 1, recording)
    pending = layer.forward([0.0])
    layer.parameters = np.array([0.25, 0.5, 0.75])
    run(pending)
    assert [a for _, _, a in gate_list(recording.circuits[0])[1:4]] == [0.25, 0.5, 0.75]


def test_forward_errors_propagate(recording):
    class Failing(type(recording)):
        async def execute_circuit(self, circuit, shots=1000, **kwargs):
            raise RuntimeError("device lost")

    with pytest.raises(RuntimeError, match="device lost"):
        run(QuantumLayer(2, 1, Failing()).forward([0.1]))


@pytest.mark.parametrize("theta", [0.0, 0.4, 1.3, 2.9])
def test_one_ry_gives_cos_theta(exact, theta):
    layer = QuantumLayer(1, 1, exact)
    layer.parameters = np.array([0.0, theta, 0.0])
    assert run(layer.forward(None))[0] == pytest.approx(math.cos(theta), abs=1e-12)


def pennylane_expectations(layer, x):
    """<Z_q> of the layer's gates on PennyLane default.qubit, written from the layer's description."""
    import pennylane as qml

    n, p = layer.n_qubits, layer.parameters
    pairs = {
        "linear": [(i, i + 1) for i in range(n - 1)],
        "circular": [(i, i + 1) for i in range(n - 1)] + ([(n - 1, 0)] if n >= 2 else []),
        "full": [(i, j) for i in range(n) for j in range(i + 1, n)],
    }[layer.entanglement]

    @qml.qnode(qml.device("default.qubit", wires=n))
    def circuit():
        for i in range(min(n, len(x))):
            qml.RY(np.pi * x[i], wires=i)
        for layer_index in range(layer.depth):
            for q in range(n):
                k = 3 * (layer_index * n + q)
                qml.RX(p[k], wires=q)
                qml.RY(p[k + 1], wires=q)
                qml.RZ(p[k + 2], wires=q)
            for c, t in pairs:
                qml.CNOT(wires=[c, t])
        if layer.measurement_basis == "hadamard":
            for q in range(n):
                qml.Hadamard(wires=q)
        return [qml.expval(qml.PauliZ(q)) for q in range(n)]

    return np.array(circuit())


def reference_cases():
    rng = np.random.default_rng(2024)
    cases = []
    for n in (2, 3, 4):
        for pattern in ("linear", "circular", "full"):
            for basis in ("computational", "hadamard"):
                cases.append((n, pattern, basis, int(rng.integers(2**31))))
    return cases


def random_layer(backend, n, pattern, basis, seed):
    """A depth-2 layer with random parameters, and a random input."""
    rng = np.random.default_rng(seed)
    layer = QuantumLayer(n, 2, backend, entanglement=pattern, measurement_basis=basis)
    layer.parameters = rng.uniform(-np.pi, np.pi, layer.n_parameters)
    return layer, rng.uniform(-1, 1, n)


@pytest.mark.parametrize("n, pattern, basis, seed", reference_cases())
def test_forward_equals_pennylane_on_the_exact_backend(exact, n, pattern, basis, seed):
    layer, x = random_layer(exact, n, pattern, basis, seed)
    np.testing.assert_allclose(run(layer.forward(x)), pennylane_expectations(layer, x), atol=1e-10)


def test_forward_on_the_mock_backend():
    backend = MockQuantumBackend(max_qubits=10)
    layer = QuantumLayer(4, 2, backend, entanglement="full")

    async def passes():
        return await asyncio.gather(*(layer.forward([0.1, 0.5, 0.9, 0.3], shots=500) for _ in range(3)))

    np.random.seed(5)
    first = run(passes())
    np.random.seed(5)
    again = run(passes())
    for out, same in zip(first, again):
        assert out.shape == (4,) and np.all(np.abs(out) <= 1.0)
        np.testing.assert_array_equal(out, same)


# -- parameters and state ----------------------------------------------------------------------------------


@pytest.fixture
def layer12(recording):
    np.random.seed(3)
    return QuantumLayer(2, 2, recording)


def test_update_parameters(layer12):
    vector = layer12.parameters
    before = vector.copy()
    with pytest.raises(ValueError, match=r"^Expected 12 parameters, got 11$"):
        layer12.update_parameters(np.ones(11))
    assert layer12._param_history == []
    layer12.freeze_parameters([0, 3])
    layer12.update_parameters([1] * 12)
    assert layer12.parameters is vector
    expected = np.ones(12)
    expected[[0, 3]] = before[[0, 3]]
    np.testing.assert_array_equal(vector, expected)
    [entry] = layer12._param_history
    np.testing.assert_array_equal(entry, expected)
    assert entry is not vector
    # Everything frozen: nothing changes, the history still grows.
    layer12.freeze_parameters(list(range(12)))
    layer12.update_parameters(np.zeros(12))
    np.testing.assert_array_equal(vector, expected)
    assert len(layer12._param_history) == 2
    # A value without a float conversion stops at its position, earlier writes kept, no history entry.
    layer12.unfreeze_parameters()
    with pytest.raises(TypeError):
        layer12.update_parameters([5.0, 5.0, "x"] + [0.0] * 9)
    assert list(vector[:3]) == [5.0, 5.0, 1.0] and len(layer12._param_history) == 2
    # A vector shortened by direct assignment fails at its first missing position.
    layer12.parameters = np.zeros(4)
    with pytest.raises(IndexError):
        layer12.update_parameters(np.ones(12))


def test_freezing_logs_and_trainable(layer12, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    layer12.freeze_parameters([1, 1, 99])
    layer12.freeze_parameters([])
    assert layer12._frozen_params == {1, 99}
    assert layer12.get_config() == LayerConfig(2, 2, "linear", "computational", True)
    layer12.freeze_parameters(list(range(100, 110)))
    assert layer12.get_config().trainable is False  # 12 members, not all of them real positions
    layer12.unfreeze_parameters()
    assert layer12._frozen_params == set() and layer12.get_config().trainable is True
    assert messages(caplog) == [
        "Frozen 3 parameters",
        "Frozen 0 parameters",
        "Frozen 10 parameters",
        "Unfrozen all parameters",
    ]
    with pytest.raises(TypeError, match="^Argument 'indices' has incorrect type"):
        layer12.freeze_parameters((1, 2))


def test_get_parameters_is_a_copy(layer12):
    copy = layer12.get_parameters()
    copy[0] = 42.0
    assert layer12.parameters[0] != 42.0


def test_layer_config_record():
    assert dataclasses.is_dataclass(LayerConfig)
    assert [(f.name, f.type, f.default) for f in dataclasses.fields(LayerConfig)] == [
        ("n_qubits", int, dataclasses.MISSING),
        ("depth", int, dataclasses.MISSING),
        ("entanglement", str, "linear"),
        ("measurement_basis", str, "computational"),
        ("trainable", bool, True),
    ]
    assert repr(LayerConfig(2, 3)) == (
        "LayerConfig(n_qubits=2, depth=3, entanglement='linear', measurement_basis='computational', trainable=True)"
    )


def test_save_and_load_round_trip(layer12, recording, caplog):
    layer12.freeze_parameters([7, 2, 5])
    state = layer12.save_state()
    assert list(state) == ["parameters", "frozen_params", "config"]
    assert state["frozen_params"] == [2, 5, 7]
    assert state["config"] == {
        "n_qubits": 2,
        "depth": 2,
        "entanglement": "linear",
        "measurement_basis": "computational",
    }
    assert all(type(v) is float for v in state["parameters"]) and state["parameters"] == list(layer12.parameters)

    other = QuantumLayer(2, 2, recording, entanglement="full")
    other.update_parameters(np.zeros(12))
    caplog.set_level(logging.INFO, LOGGER)
    state["config"]["entanglement"] = "circular"  # never read
    other.load_state(state)
    np.testing.assert_array_equal(other.parameters, layer12.parameters)
    assert other._frozen_params == {2, 5, 7} and other.entanglement == "full" and len(other._param_history) == 1
    assert messages(caplog) == ["Loaded layer state with 12 parameters"]
    state["parameters"][0] = 99.0  # the caller's list is not shared
    assert other.parameters[0] == layer12.parameters[0]


@pytest.mark.parametrize(
    "state, error, text",
    [
        ({"parameters": [0.0] * 18, "frozen_params": []}, ValueError, r"^Expected 12 parameters, got 18$"),
        ({"parameters": [0.0] * 6, "frozen_params": []}, ValueError, r"^Expected 12 parameters, got 6$"),
        (
            {"parameters": [[0.0] * 6] * 2, "frozen_params": []},
            ValueError,
            r"must be one-dimensional, got shape \(2, 6\)",
        ),
        ({"parameters": 1.5, "frozen_params": []}, ValueError, r"must be one-dimensional, got shape \(\)"),
        (
            {"parameters": ["a"] * 12, "frozen_params": []},
            ValueError,
            "^The state's parameters are not a vector of real",
        ),
        ({"parameters": [object()] * 12, "frozen_params": []}, ValueError, "^The state's parameters are not a vector"),
        (
            {"parameters": [0.0] * 12, "frozen_params": ["1"]},
            TypeError,
            r"^Argument 'frozen_params' has incorrect type \(expected int, got str\)$",
        ),
        ({"parameters": [0.0] * 12, "frozen_params": [None]}, TypeError, "^Argument 'frozen_params'"),
        ({"frozen_params": []}, KeyError, "parameters"),
        ({"parameters": [0.0] * 12}, KeyError, "frozen_params"),
    ],
)
def test_load_state_refuses_bad_states_whole(layer12, state, error, text):
    layer12.freeze_parameters([4])
    vector, frozen = layer12.parameters, layer12._frozen_params
    before = vector.copy()
    with pytest.raises(error, match=text):
        layer12.load_state(state)
    assert layer12.parameters is vector and layer12._frozen_params is frozen and frozen == {4}
    np.testing.assert_array_equal(vector, before)


def test_load_state_from_another_shape_is_refused(recording):
    saved = QuantumLayer(2, 2, recording).save_state()
    target = QuantumLayer(2, 3, recording)
    with pytest.raises(ValueError, match=r"^Expected 18 parameters, got 12$"):
        target.load_state(saved)
    loaded = QuantumLayer(2, 2, recording)
    loaded.load_state({"parameters": list(range(12)), "frozen_params": (2.9, np.int64(3), True)})
    assert loaded.parameters.dtype == np.float64 and loaded._frozen_params == {1, 2, 3}


@pytest.mark.parametrize(
    "pattern, entropy", [("linear", 3.0), ("circular", 4.0), ("full", 6.0), ("Linear", 0.0), ("ring", 0.0)]
)
def test_entanglement_entropy(recording, pattern, entropy):
    value = QuantumLayer(4, 2, recording, entanglement=pattern).compute_entanglement_entropy()
    assert type(value) is float and value == entropy


# -- convolution and pooling -------------------------------------------------------------------------------


def test_convolutional_layer_construction(recording):
    np.random.seed(9)
    layer = QuantumConvolutionalLayer(4, 2, recording, entanglement="full")
    np.random.seed(9)
    np.random.randn(24)
    second = np.random.randn(12) * 0.1
    assert isinstance(layer, QuantumLayer)
    assert (layer.n_parameters, layer.kernel_size, layer.stride, layer.entanglement) == (12, 2, 1, "full")
    np.testing.assert_array_equal(layer.parameters, second)
    with pytest.raises(TypeError):
        QuantumConvolutionalLayer(4, 2, recording, colour="red")
    with pytest.raises(TypeError, match="^Argument 'kernel_size' has incorrect type"):
        QuantumConvolutionalLayer(4, 2, recording, kernel_size="2")
    assert layer.get_config() == LayerConfig(4, 2, "full", "computational", True)
    assert "kernel_size" not in str(layer.save_state())
    with pytest.raises(IndexError):
        layer.build_circuit()


@pytest.mark.parametrize(
    "n, kernel, stride, x, starts",
    [
        (4, 2, 1, [0.1, 0.2, 0.3, 0.4], [0, 1, 2]),
        (4, 2, 2, [0.1, 0.2, 0.3, 0.4], [0, 2]),
        (5, 2, 3, [0.1, 0.2, 0.3, 0.4, 0.5, 0.6], [0, 3]),
        (3, 3, 1, [0.1, 0.2, 0.3], [0]),
        (3, 4, 1, [0.1, 0.2, 0.3], []),
        (4, 2, 1, [0.1, 0.2], [0, 1, 2]),
    ],
)
def test_convolution_windows(recording, n, kernel, stride, x, starts):
    layer = QuantumConvolutionalLayer(
        n, 2, recording, kernel_size=kernel, stride=stride, entanglement="full", measurement_basis="hadamard"
    )
    out = run(layer.forward(np.array(x), shots=300))
    assert out.shape == (len(starts),) and recording.shots == [300] * len(starts)
    p = layer.parameters
    for start, circuit in zip(starts, recording.circuits):
        values = x[start : start + kernel]
        expected = [("ry", [j], v * PI) for j, v in enumerate(values)]
        for block in range(2):
            for q in range(kernel):
                k = 3 * (block * kernel + q)
                expected += [("rx", [q], p[k]), ("ry", [q], p[k + 1]), ("rz", [q], p[k + 2])]
        expected += [("measure", [q], None) for q in range(kernel)]
        assert circuit.n_qubits == kernel and gate_list(circuit) == expected


def test_convolution_window_values_are_mean_expectations(planned):
    backend = planned({"01": 100}, {"11": 50, "00": 50}, {"10": 75, "00": 25})
    out = run(QuantumConvolutionalLayer(4, 1, backend).forward([0.0] * 4, shots=100))
    np.testing.assert_allclose(out, [0.0, 0.0, 0.25])


@pytest.mark.parametrize("stride", [0, -1])
def test_convolution_refuses_non_positive_stride(recording, stride):
    layer = QuantumConvolutionalLayer(4, 1, recording, stride=stride)
    with pytest.raises(ValueError, match=f"^stride must be a positive integer, got {stride}$"):
        run(layer.forward([0.1] * 4))
    assert recording.circuits == []


def test_convolution_on_the_exact_backend_equals_pennylane_windows(exact):
    import pennylane as qml

    layer = QuantumConvolutionalLayer(3, 1, exact, kernel_size=2)
    layer.parameters = np.array([0.3, -0.7, 1.1, 0.5, 0.9, -0.2])
    x = np.array([0.2, -0.4, 0.8])
    out = run(layer.forward(x))
    assert out.shape == (2,)
    for i, value in enumerate(out):
        # The window circuit: its values encoded, one rotation block with the shared parameters, no CNOTs.
        @qml.qnode(qml.device("default.qubit", wires=2))
        def ref():
            for j, v in enumerate(x[i : i + 2]):
                qml.RY(np.pi * v, wires=j)
            for q in range(2):
                qml.RX(layer.parameters[3 * q], wires=q)
                qml.RY(layer.parameters[3 * q + 1], wires=q)
                qml.RZ(layer.parameters[3 * q + 2], wires=q)
            return [qml.expval(qml.PauliZ(q)) for q in range(2)]

        assert value == pytest.approx(np.mean(ref()), abs=1e-10)


@pytest.mark.parametrize(
    "size, method, x, expected",
    [
        (2, "max", [1, 5, 2, 8, 3], [5, 8, 3]),
        (2, "average", [1, 5, 2, 8, 3], [3.0, 5.0, 3.0]),
        (10, "max", [1, 5, 2], [5]),
        (3, "average", np.array([1.0, 2.0, 4.0, 8.0]), [7 / 3, 8.0]),
        (2, "median", [], []),
    ],
)
def test_pooling(size, method, x, expected):
    out = run(QuantumPoolingLayer(size, method).forward(x))
    assert isinstance(out, np.ndarray)
    np.testing.assert_allclose(out, expected)
    if method == "max" and x:
        assert out.dtype.kind == "i"


@pytest.mark.parametrize(
    "size, method, x, text",
    [
        (2, "median", [1, 2], "^Unknown pooling method: median$"),
        (2, "Max", [1, 2], "^Unknown pooling method: Max$"),
        (0, "max", [], "^pool_size must be a positive integer, got 0$"),
        (-1, "max", [1, 2], "^pool_size must be a positive integer, got -1$"),
    ],
)
def test_pooling_refusals(size, method, x, text):
    with pytest.raises(ValueError, match=text):
        run(QuantumPoolingLayer(size, method).forward(x))


def test_pooling_defaults_and_types():
    layer = QuantumPoolingLayer()
    assert (layer.pool_size, layer.method) == (2, "max")
    assert inspect.iscoroutinefunction(QuantumPoolingLayer.forward)
    with pytest.raises(TypeError, match="^Argument 'method' has incorrect type"):
        QuantumPoolingLayer(2, None)


def test_module_surface():
    assert vl.logger.name == LOGGER
    for name in ("QuantumBackend", "QuantumCircuit", "ExecutionResult", "CircuitBuilder", "GateType"):
        assert hasattr(vl, name)
    assert issubclass(QuantumConvolutionalLayer, QuantumLayer) and QuantumPoolingLayer.__bases__ == (object,)


@pytest.mark.filterwarnings("ignore::qiskit_ionq.exceptions.IonQTranspileLevelWarning")
@pytest.mark.parametrize("plan, expected", [({"10": 1.0}, [-1.0, 1.0]), ({"01": 1.0}, [1.0, -1.0])])
def test_qubit_order_on_the_qiskit_ionq_adapter(ionq_service, plan, expected):
    """The adapter reports qubit 0 leftmost (Qiskit's keys reversed), the order the layer reads."""
    from korvane.backends.qiskit_ionq_bridge import QiskitIonQBackend

    from fakes.ionq_service import VALID_KEY, completed

    ionq_service.plan(completed(plan))
    layer = QuantumLayer(2, 0, QiskitIonQBackend(VALID_KEY))
    np.testing.assert_allclose(run(layer.forward([1.0, 0.0], shots=400)), expected)
    [body] = ionq_service.submissions
    assert body["input"]["circuit"][0]["targets"] == [0] and body["shots"] == 400


# -- on the qsim and Lightning simulators ------------------------------------------------------------------


@pytest.fixture(scope="module", params=["qsim", "lightning"])
def simulator(request):
    if request.param == "qsim":
        from korvane.backends.qsim_simulator import QsimBackend

        backend = QsimBackend(num_threads=1)
    else:
        from korvane.backends.lightning_simulator import LightningBackend

        backend = LightningBackend()
    yield backend
    backend.close()


SHOTS = 20_000


def within_five_standard_errors(values, reference):
    se = np.sqrt(np.clip(1 - reference**2, 0, None) / SHOTS)
    assert np.all(np.abs(values - reference) <= 5 * se + 1e-4), (values, reference)


@pytest.mark.parametrize("n, pattern, basis, seed", reference_cases())
def test_forward_on_the_simulators_equals_pennylane(simulator, n, pattern, basis, seed):
    layer, x = random_layer(simulator, n, pattern, basis, seed)
    within_five_standard_errors(run(layer.forward(x, shots=SHOTS)), pennylane_expectations(layer, x))


@pytest.mark.parametrize("theta", [0.3, 1.9])
def test_one_ry_on_the_simulators(simulator, theta):
    layer = QuantumLayer(1, 1, simulator)
    layer.parameters = np.array([0.0, theta, 0.0])
    within_five_standard_errors(run(layer.forward(None, shots=SHOTS)), np.array([math.cos(theta)]))
    # Qubit 0 is the leftmost character: an X-like encoding on qubit 0 alone reads -1 there.
    pinned = QuantumLayer(3, 0, simulator)
    np.testing.assert_array_equal(run(pinned.forward([1.0, 0.0, 0.0], shots=100)), [-1.0, 1.0, 1.0])


def test_convolution_on_the_simulators(simulator, exact):
    layer = QuantumConvolutionalLayer(4, 1, simulator, kernel_size=2, stride=2)
    layer.parameters = np.array([0.4, -1.0, 0.2, 1.2, 0.5, -0.3])
    x = np.array([0.1, 0.7, -0.4, 0.9])
    reference = QuantumConvolutionalLayer(4, 1, exact, kernel_size=2, stride=2)
    reference.parameters = layer.parameters
    out, expected = run(layer.forward(x, shots=SHOTS)), run(reference.forward(x))
    assert np.all(np.abs(out - expected) <= 5 / np.sqrt(SHOTS))
