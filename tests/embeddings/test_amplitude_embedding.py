"""Amplitude embedding: the prepared state against the normalised, padded input, PennyLane's
AmplitudeEmbedding state and the CNOT count of PennyLane's Mottonen decomposition; the one-qubit gate lists,
the cut-off and argument handling."""

import math

import numpy as np
import pytest
from korvane.embeddings.amplitude_embedding import AmplitudeEncoding, amplitude_encode

from korvane._testing import native_engine
from korvane.core import GateType, UnifiedCircuit

pi = math.pi


def rows(circuit):
    return [(g.gate_type.name, list(g.targets), (g.parameters or {}).get("angle")) for g in circuit.gates]


def target_state(v):
    """v normalised and padded with zeros to a power of two."""
    v = np.asarray(v, dtype=complex)
    out = np.zeros(2 ** math.ceil(math.log2(len(v))), dtype=complex)
    out[: len(v)] = v
    return out / np.linalg.norm(out)


def assert_same_state(expected, got, atol=1e-12):
    phase = np.vdot(expected, got)
    assert abs(abs(phase) - 1) < atol
    np.testing.assert_allclose(got, phase * expected, atol=atol, rtol=0)


def _vectors():
    rng = np.random.default_rng(2024)
    out = []
    for n in range(1, 17):
        out.append((f"real{n}", rng.uniform(0.1, 1, n), True))
        out.append((f"signed{n}", rng.normal(size=n), True))
        out.append((f"complex{n}", rng.normal(size=n) + 1j * rng.normal(size=n), n % 2 == 0))
    out += [
        ("1234", [1, 2, 3, 4], True),
        ("ghz", [1, 0, 0, 0, 0, 0, 0, 1], True),
        ("zeros", [0, 0, 1, 0, 0, 0, -1j, 0, 0, 0, 0, 0], True),
        ("sparse", [0, 3, 0, 0, 0, -4], False),
        ("half_1e-10_first", [0, 1e-10, 0.6, 0.8], False),
        ("half_1e-10_second", [0.6, 0.8, 1e-10, 0], False),
        ("unnormalised", [3.0, -1.0, 2.0, 0.5, 7.0], False),
        ("negative_zero", [-0.0, 1.0, -1.0, 0.0], True),
    ]
    return out


VECTORS = _vectors()


@pytest.mark.parametrize("name, v, normalize", VECTORS, ids=[t[0] for t in VECTORS])
def test_state_is_the_normalised_padded_input(name, v, normalize):
    c = AmplitudeEncoding(normalize=normalize).encode(np.asarray(v))
    assert c.n_qubits == math.ceil(math.log2(len(v)))
    assert_same_state(target_state(v), np.asarray(native_engine.simulate_core(c)))


@pytest.fixture(scope="module")
def qml():
    return pytest.importorskip("pennylane")


@pytest.mark.parametrize("name, v, normalize", VECTORS, ids=[t[0] for t in VECTORS])
def test_against_pennylane(qml, name, v, normalize):
    k = math.ceil(math.log2(len(v)))
    if k == 0:
        return
    dev = qml.device("default.qubit", wires=k)

    @qml.qnode(dev)
    def reference():
        qml.AmplitudeEmbedding(np.asarray(v, dtype=complex), wires=range(k), normalize=True, pad_with=0.0)
        return qml.state()

    c = amplitude_encode(v, normalize=normalize)
    assert_same_state(np.asarray(reference()), np.asarray(native_engine.simulate_core(c)), atol=1e-10)
    mottonen = qml.MottonenStatePreparation.compute_decomposition(target_state(v), wires=list(range(k)))
    cnots = sum(g.gate_type is GateType.CNOT for g in c.gates)
    assert cnots <= sum(op.name == "CNOT" for op in mottonen)


@pytest.mark.parametrize(
    "v, expected",
    [
        ([1, -1], [("RY", [0], pi / 2), ("RZ", [0], pi)]),
        ([-1, 1], [("RY", [0], pi / 2), ("RZ", [0], -pi)]),
        ([0, 1], [("RY", [0], pi)]),
        ([1, 0], [("RY", [0], 0.0)]),
        ([1, 1j], [("RY", [0], pi / 2), ("RZ", [0], pi / 2)]),
        ([1, 1e-12 * (1 + 1j)], [("RY", [0], 2 * math.atan2(math.sqrt(2) * 1e-12, 1)), ("RZ", [0], pi / 4)]),
        ([5.0], []),
        ([-2.0], []),
    ],
)
def test_small_gate_lists(v, expected):
    c = AmplitudeEncoding().encode(np.asarray(v))
    got = rows(c)
    assert [r[:2] for r in got] == [r[:2] for r in expected]
    assert [r[2] for r in got] == pytest.approx([r[2] for r in expected], abs=1e-15)
    assert all(type(g.parameters["angle"]) is float for g in c.gates)


def test_two_qubit_gates_for_1234():
    c = amplitude_encode([1, 2, 3, 4])
    assert [(g.gate_type.name, list(g.targets)) for g in c.gates] == [
        ("RY", [0]),
        ("RY", [1]),
        ("CNOT", [0, 1]),
        ("RY", [1]),
        ("CNOT", [0, 1]),
    ]
    assert c.gates[0].parameters["angle"] == pytest.approx(2 * math.atan2(5, math.sqrt(5)))
    # The uniformly controlled pair of the two branch angles 2*atan2(2, 1) and 2*atan2(4, 3).
    a, b = 2 * math.atan2(2, 1), 2 * math.atan2(4, 3)
    assert [c.gates[1].parameters["angle"], c.gates[3].parameters["angle"]] == pytest.approx([(a + b) / 2, (a - b) / 2])


@pytest.mark.parametrize(
    "v, normalize, has_gates",
    [
        (np.zeros(4), True, False),
        (np.zeros(4), False, False),
        (np.full(16, 1e-12), False, False),
        (np.full(16, 1e-12), True, True),
        (np.array([1e-10, 0.0]), False, False),  # a magnitude of exactly 1e-10 is absent
        (np.array([5e-11, 5e-11, 0, 0]), False, False),
    ],
)
def test_cut_off(v, normalize, has_gates):
    c = AmplitudeEncoding(normalize).encode(v)
    assert bool(c.gates) == has_gates
    if has_gates:
        assert_same_state(target_state(v), np.asarray(native_engine.simulate_core(c)))


def test_padding_keeps_the_norm_and_lists_work():
    for n, k in [(3, 2), (5, 3), (9, 4)]:
        v = list(range(1, n + 1))
        c = amplitude_encode(v)
        assert c.n_qubits == k
        assert_same_state(target_state(v), np.asarray(native_engine.simulate_core(c)))


def test_amplitude_encode_is_the_class():
    v = np.array([0.3, -0.1, 0.5, 0.2, 0.7])
    assert rows(amplitude_encode(v)) == rows(AmplitudeEncoding().encode(v))
    assert rows(amplitude_encode(v, normalize=False)) == rows(AmplitudeEncoding(normalize=False).encode(v))
    assert AmplitudeEncoding(normalize=0).normalize is False
    assert AmplitudeEncoding([1]).normalize is True
    e = AmplitudeEncoding()
    e.encode(v)
    assert vars(e) == {"normalize": True}


def test_errors():
    with pytest.raises(OverflowError):
        amplitude_encode(np.array([]))
    e, c = AmplitudeEncoding(), UnifiedCircuit(n_qubits=2)

    class Qubits(list):
        pass

    for bad, got in [((0, 1), "tuple"), (Qubits([0, 1]), "Qubits")]:
        with pytest.raises(TypeError) as err:
            e._recursive_state_preparation(c, np.array([1, 0, 0, 0]), bad)
        assert str(err.value) == f"Argument 'qubits' has incorrect type (expected list, got {got})"
    with pytest.raises(IndexError):
        e._recursive_state_preparation(c, np.array([1.0]), [0])
    with pytest.raises(ValueError):
        e._recursive_state_preparation(c, np.array([1.0, 0, 0]), [0, 1])
    assert c.gates == []
    e._recursive_state_preparation(c, np.array([1.0]), [])
    assert c.gates == []


def test_preparation_on_given_qubits_and_through_the_instance():
    c = UnifiedCircuit(n_qubits=3)
    AmplitudeEncoding()._recursive_state_preparation(c, np.array([0, 0.6, 0.8j, 0]), [2, 0])
    state = np.asarray(native_engine.simulate_core(c)).reshape(2, 2, 2)
    # qubit 2 is the most significant of the two-entry index, qubit 0 the least; qubit 1 stays |0>
    expected = np.zeros((2, 2, 2), complex)
    expected[1, 0, 0], expected[0, 0, 1] = 0.6, 0.8j
    assert_same_state(expected.reshape(-1), state.reshape(-1))

    seen = []

    class Recording(AmplitudeEncoding):
        def _recursive_state_preparation(self, circuit, amplitudes, qubits):
            seen.append((circuit.n_qubits, list(amplitudes), qubits))

    Recording().encode([3, 4, 0])
    assert seen == [(2, pytest.approx([0.6, 0.8, 0, 0]), [0, 1])]
