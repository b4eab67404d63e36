"""Feature maps: gate tables with known values, gate counts, argument handling, and states against Cirq,
Qiskit and the native engine."""

import math

import cirq
import numpy as np
import pytest
from korvane.embeddings.encoding_circuits import IQPFeatureMap, PauliFeatureMap, ZZFeatureMap

from korvane._testing import native_engine
from korvane.core import GateType, UnifiedCircuit

pi = math.pi


def rows(circuit):
    """(type name, targets, angle or None) per gate."""
    return [(g.gate_type.name, list(g.targets), (g.parameters or {}).get("angle")) for g in circuit.gates]


def check_rows(circuit, expected):
    got = rows(circuit)
    assert [r[:2] for r in got] == [r[:2] for r in expected]
    for (_, _, a), (_, _, b) in zip(got, expected):
        assert (a is None) == (b is None)
        if b is not None:
            assert a == pytest.approx(b, abs=5e-7)


def ent(i, j, angle):
    return [("CNOT", [i, j], None), ("RZ", [j], angle), ("CNOT", [i, j], None)]


H3 = [("H", [q], None) for q in range(3)]
ZZ_ROT = [("RZ", [0], 0.2), ("RZ", [1], 0.4), ("RZ", [2], 0.6)]
E01, E02, E12 = ent(0, 1, 17.894253), ent(0, 2, 17.285935), ent(1, 2, 16.717616)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, H3 + ZZ_ROT + E01 + E02 + E12 + ZZ_ROT),
        ({"entanglement": "circular"}, H3 + ZZ_ROT + E01 + E12 + ent(2, 0, 17.285935) + ZZ_ROT),
        ({"entanglement": "linear"}, H3 + ZZ_ROT + E01 + E12 + ZZ_ROT),
        ({"reps": 1}, H3 + ZZ_ROT + E01 + E02 + E12),
        ({"reps": 3}, H3 + ZZ_ROT + E01 + E02 + E12 + ZZ_ROT + E01 + E02 + E12 + ZZ_ROT),
    ],
)
def test_zz_gate_table(kwargs, expected):
    c = ZZFeatureMap(3, **kwargs).encode((0.1, 0.2, 0.3))
    assert isinstance(c, UnifiedCircuit) and c.n_qubits == 3
    check_rows(c, expected)
    exact = 2 * (pi - 0.1) * (pi - 0.2)
    assert [g for g in c.gates if g.targets == [1] and g.parameters][1].parameters["angle"] == exact


P_ROT = [("RZ", [0], 1.0), ("RZ", [1], 2.0), ("RZ", [2], 4.0)]


@pytest.mark.parametrize(
    "args, expected",
    [
        ((["Z", "ZZ"], 1, "linear"), H3 + P_ROT + ent(0, 1, 1.0) + ent(1, 2, 4.0)),
        ((["Z", "ZZ"], 2, "linear"), H3 + (P_ROT + ent(0, 1, 1.0) + ent(1, 2, 4.0)) * 2),
        ((["Z", "ZZ"], 1, "full"), H3 + P_ROT + ent(0, 1, 1.0) + ent(0, 2, 2.0) + ent(1, 2, 4.0)),
        ((["Z", "ZZ"], 1, "circular"), H3 + P_ROT),
        (
            (["X", "Y"], 1, "linear"),
            H3
            + [("RX", [q], a) for q, a in zip(range(3), (1, 2, 4))]
            + [("RY", [q], a) for q, a in zip(range(3), (1, 2, 4))],
        ),
        ((["XX", "z", "I"], 2, "linear"), H3),
        ((["Z", "Z"], 1, "linear"), H3 + P_ROT + P_ROT),
        (([], 3, "full"), H3),
    ],
)
def test_pauli_gate_table(args, expected):
    check_rows(PauliFeatureMap(3, *args).encode((0.5, 1.0, 2.0)), expected)


def iqp_block(i, j, angle):
    return [("H", [j], None)] + ent(i, j, angle) + [("H", [j], None)]


IQP_REP = P_ROT + iqp_block(0, 1, 1.0) + iqp_block(0, 2, 2.0) + iqp_block(1, 2, 4.0)


@pytest.mark.parametrize("reps, expected", [(1, H3 + IQP_REP + H3), (2, H3 + IQP_REP * 2 + H3), (0, H3 + H3)])
def test_iqp_gate_table(reps, expected):
    c = IQPFeatureMap(3, reps).encode([0.5, 1.0, 2.0])
    assert len(c.gates) == len(expected)
    check_rows(c, expected)


def pair_count(pattern, n, circular_closes=True):
    return {
        "full": n * (n - 1) // 2,
        "linear": max(n - 1, 0),
        "circular": (n if n > 2 else max(n - 1, 0)) if circular_closes else 0,
    }.get(pattern, 0)


@pytest.mark.parametrize("n", [1, 2, 3, 4])
@pytest.mark.parametrize("reps", [-1, 0, 1, 2, 3])
@pytest.mark.parametrize("pattern", ["full", "linear", "circular", "Full"])
def test_gate_counts(n, reps, pattern):
    data = np.linspace(0.1, 0.9, n)
    layers = reps - 1 if reps >= 2 else (1 if reps == 1 else 0)
    zz = ZZFeatureMap(n, reps=reps, entanglement=pattern)
    if pattern == "Full" and layers:
        with pytest.raises(ValueError, match="^Unknown entanglement: Full$"):
            zz.encode(data)
    else:
        assert len(zz.encode(data).gates) == n + max(reps, 0) * n + layers * 3 * pair_count(pattern, n)
    pauli = PauliFeatureMap(n, ["Z", "ZZ"], reps, pattern)
    assert len(pauli.encode(data).gates) == n + max(reps, 0) * (n + 3 * pair_count(pattern, n, False))
    assert len(IQPFeatureMap(n, reps).encode(data).gates) == 2 * n + max(reps, 0) * (n + 5 * n * (n - 1) // 2)


def test_circular_pairs_and_unknown_patterns():
    assert ZZFeatureMap(2, entanglement="circular")._get_entangling_pairs() == [(0, 1)]
    assert ZZFeatureMap(3, entanglement="circular")._get_entangling_pairs() == [(0, 1), (1, 2), (2, 0)]
    assert ZZFeatureMap(4)._get_entangling_pairs() == [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    with pytest.raises(ValueError, match="^Unknown entanglement: ring$"):
        ZZFeatureMap(3, entanglement="ring")._get_entangling_pairs()
    assert ZZFeatureMap(3, reps=0, entanglement="ring").encode([1, 2, 3]).gates  # never examined
    assert PauliFeatureMap(3, entanglement="ring")._get_pairs() == []


def test_unknown_pattern_fails_at_the_first_entangling_layer():
    calls = []
    m = ZZFeatureMap(3, reps=2, entanglement="Full", data_map_func=lambda v: calls.append(v) or v)
    with pytest.raises(ValueError, match="^Unknown entanglement: Full$"):
        m.encode([0.1, 0.2, 0.3])
    assert calls == [0.1, 0.2, 0.3]  # the first rotation layer was built


@pytest.mark.parametrize("cls", [ZZFeatureMap, PauliFeatureMap, IQPFeatureMap])
def test_zero_features(cls):
    c = cls(0).encode([])
    assert c.n_qubits == 0 and c.gates == []


@pytest.mark.parametrize("cls", [ZZFeatureMap, PauliFeatureMap, IQPFeatureMap])
def test_angle_objects_follow_the_data(cls):
    m = cls(3)
    as_list, as_array = m.encode([0.1, 0.2, 0.3]), m.encode(np.array([0.1, 0.2, 0.3]))
    assert rows(as_list) == rows(as_array)
    assert all(type(g.parameters["angle"]) is np.float64 for g in as_array.gates if g.parameters)
    ints = m.encode([1, 2, 3])
    if cls is ZZFeatureMap:  # pi - x is a float; the rotation layers stay integers
        assert [g.parameters["angle"] for g in ints.gates[3:6]] == [2, 4, 6]
    else:
        assert all(type(g.parameters["angle"]) is int for g in ints.gates if g.parameters)
    assert m.encode([1, 2, 3]) is not ints and rows(m.encode([1, 2, 3])) == rows(ints)


def test_zz_data_map():
    x = [0.1, 0.2, 0.3]
    c = ZZFeatureMap(3, reps=1, data_map_func=lambda v: v**2).encode(x)
    angles = [g.parameters["angle"] for g in c.gates if g.parameters]
    assert angles[:3] == pytest.approx([2 * v**2 for v in x])
    assert angles[3:] == pytest.approx([2 * ((pi - x[i]) * (pi - x[j])) ** 2 for i, j in [(0, 1), (0, 2), (1, 2)]])
    for falsy in (None, 0, ""):
        phi = ZZFeatureMap(2, data_map_func=falsy).data_map_func
        assert phi(0.25) == 0.25


@pytest.mark.parametrize("cls", [ZZFeatureMap, PauliFeatureMap, IQPFeatureMap])
def test_data_dimension(cls):
    with pytest.raises(ValueError, match=r"^Data dimension 3 != n_features 4$"):
        cls(4).encode([1, 2, 3])
    with pytest.raises(ValueError, match=r"^Data dimension 4 != n_features 3$"):
        cls(3).encode(np.zeros(4))


@pytest.mark.parametrize(
    "make, name, expected, got",
    [
        (lambda: ZZFeatureMap("3"), "n_features", "int", "str"),
        (lambda: ZZFeatureMap(3, entanglement=None), "entanglement", "str", "NoneType"),
        (lambda: PauliFeatureMap(3, ("Z",)), "paulis", "list", "tuple"),
        (lambda: PauliFeatureMap(3, entanglement=None), "entanglement", "str", "NoneType"),
        (lambda: IQPFeatureMap(3, "2"), "reps", "int", "str"),
        (lambda: PauliFeatureMap(3, ["Z", 3]).encode([1, 2, 3]), "pauli", "str", "int"),
    ],
)
def test_argument_types(make, name, expected, got):
    text = f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    with pytest.raises(TypeError) as e:
        make()
    assert str(e.value) == text


def test_numbers_convert_and_attributes_are_read_afresh():
    m = ZZFeatureMap(3.0, reps=True)
    assert (m.n_features, m.reps) == (3, 1) and type(m.n_features) is int
    assert not hasattr(m, "n_qubits")
    assert (IQPFeatureMap(3.9, 2.0).n_features, IQPFeatureMap(3, 2.0).reps) == (3, 2)
    m.reps, m.entanglement = 0, "nope"
    assert len(m.encode([1, 2, 3]).gates) == 3
    p = PauliFeatureMap(2)
    p.paulis, p.reps = ["X"], 1
    assert rows(p.encode([1, 2])) == [("H", [0], None), ("H", [1], None), ("RX", [0], 2), ("RX", [1], 4)]


def test_default_paulis_are_per_instance():
    PauliFeatureMap(2).paulis.append("X")
    assert PauliFeatureMap(2).paulis == ["Z", "ZZ"]
    a, b = PauliFeatureMap(2), PauliFeatureMap(2)
    assert a.paulis is not b.paulis
    mine = ["Z"]
    assert PauliFeatureMap(2, mine).paulis is mine
    assert PauliFeatureMap.__init__.__defaults__[0] == ["Z", "ZZ"]


def test_private_steps_are_called_through_the_instance():
    class Ring(ZZFeatureMap):
        def _get_entangling_pairs(self):
            return [(1, 0)]

    c = Ring(2, reps=1).encode([0.1, 0.2])
    assert rows(c)[-3:][0] == ("CNOT", [1, 0], None)

    class OnlyX(PauliFeatureMap):
        def _apply_pauli_rotation(self, circuit, pauli, data):
            circuit.add_gate(GateType.X, targets=[0])

    assert len(OnlyX(2, ["Z", "ZZ"], 1).encode([1, 2]).gates) == 4
    m = PauliFeatureMap(3, entanglement="full")
    m._get_pairs = lambda: [(2, 0)]
    assert ("CNOT", [2, 0], None) in rows(m.encode([1, 2, 3]))


# ---------------------------------------------------------------- states


def native_state(circuit):
    return np.asarray(native_engine.simulate_core(circuit))


def assert_same_state(a, b, atol=1e-10):
    phase = np.vdot(a, b)
    assert abs(abs(phase) - 1) < atol
    np.testing.assert_allclose(b, phase * a, atol=atol)


@pytest.mark.parametrize(
    "make",
    [
        lambda n: ZZFeatureMap(n),
        lambda n: ZZFeatureMap(n, reps=3, entanglement="circular", data_map_func=np.sin),
        lambda n: ZZFeatureMap(n, reps=1, entanglement="linear"),
        lambda n: PauliFeatureMap(n, ["Z", "ZZ", "X", "Y"], 2, "full"),
        lambda n: PauliFeatureMap(n),
        lambda n: IQPFeatureMap(n),
    ],
)
@pytest.mark.parametrize("n", [1, 3, 4])
def test_state_matches_cirq(make, n):
    rng = np.random.default_rng(7 + n)
    for _ in range(3):
        c = make(n).encode(rng.uniform(-pi, pi, n))
        expected = cirq.Simulator(dtype=np.complex128).simulate(c.to_cirq()).final_state_vector
        np.testing.assert_allclose(native_state(c), expected, atol=1e-10)


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5])
def test_zz_full_matches_qiskit(n):
    from qiskit.circuit.library import pauli_feature_map, zz_feature_map
    from qiskit.quantum_info import Statevector

    x = np.random.default_rng(n).uniform(0, 2 * pi, n)
    # Qiskit refuses a ZZ term on one qubit; its one-qubit ZZ map is the Z map.
    qc = zz_feature_map(n, reps=1, entanglement="full") if n > 1 else pauli_feature_map(1, reps=1, paulis=["Z"])
    sv = Statevector(qc.assign_parameters(dict(zip(qc.parameters, x)))).data
    reversed_bits = sv.reshape([2] * n).transpose(range(n - 1, -1, -1)).reshape(-1)
    assert_same_state(reversed_bits, native_state(ZZFeatureMap(n, reps=1, entanglement="full").encode(x)))
