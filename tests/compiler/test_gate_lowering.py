"""Native-gate decomposition."""

import logging
import math

import pytest
from korvane.compiler.gate_lowering import GateDecomposer, decompose_to_native_gates

from circuit_checks import equal_up_to_phase, qiskit_operator, unitary
from korvane.compiler import gate_lowering as gl
from korvane.core import Gate, UnifiedCircuit
from korvane.core import GateType as G

PI = math.pi
DEFAULT = {G.RX, G.RY, G.RZ, G.CNOT}
LOGGER = "korvane.compiler.gate_lowering"


def seq(gates):
    return [(g.gate_type, g.targets, g.parameters) for g in gates]


def rz(q, a):
    return (G.RZ, [q], {"angle": a})


def rx(q, a):
    return (G.RX, [q], {"angle": a})


def ry(q, a):
    return (G.RY, [q], {"angle": a})


def plain(t, *q):
    return (t, list(q), {})


TOFFOLI_SEQUENCE = [
    plain(G.H, 2),
    plain(G.CNOT, 1, 2),
    rz(2, -PI / 4),
    plain(G.CNOT, 0, 2),
    plain(G.T, 2),
    plain(G.CNOT, 1, 2),
    rz(2, -PI / 4),
    plain(G.CNOT, 0, 2),
    plain(G.T, 1),
    plain(G.T, 2),
    plain(G.H, 2),
    plain(G.CNOT, 0, 1),
    plain(G.T, 0),
    rz(1, -PI / 4),
    plain(G.CNOT, 0, 1),
]

RULES = [
    (DEFAULT, G.H, [0], [rz(0, PI), ry(0, PI / 2)]),
    (DEFAULT, G.X, [0], [rx(0, PI)]),
    (DEFAULT, G.Y, [0], [ry(0, PI)]),
    (DEFAULT, G.Z, [0], [rz(0, PI)]),
    (DEFAULT, G.S, [0], [rz(0, PI / 2)]),
    (DEFAULT, G.T, [0], [rz(0, PI / 4)]),
    (DEFAULT, G.SWAP, [0, 1], [plain(G.CNOT, 0, 1), plain(G.CNOT, 1, 0), plain(G.CNOT, 0, 1)]),
    (DEFAULT, G.TOFFOLI, [0, 1, 2], TOFFOLI_SEQUENCE),
    (DEFAULT, G.CZ, [0, 1], None),
    ({G.RZ, G.SX, G.CNOT}, G.H, [0], [rz(0, PI / 2), plain(G.SX, 0), rz(0, PI / 2)]),
    ({G.RZ, G.SX, G.CNOT}, G.X, [0], [plain(G.SX, 0), plain(G.SX, 0)]),
    ({G.RZ, G.SX, G.CNOT}, G.Y, [0], None),
    ({G.RZ, G.SX, G.CNOT}, G.CZ, [0, 1], None),
    ({G.RZ, G.RY, G.SX}, G.H, [0], [rz(0, PI), ry(0, PI / 2)]),
    ({G.RX, G.SX}, G.X, [0], [rx(0, PI)]),
    ({G.RY, G.SX}, G.H, [0], None),
    ({G.RX, G.RZ}, G.Y, [0], [rz(0, PI), rx(0, PI)]),
    ({G.H, G.CNOT}, G.CZ, [0, 1], [plain(G.H, 1), plain(G.CNOT, 0, 1), plain(G.H, 1)]),
    ({G.RX}, G.X, [1, 0], [rx(1, PI)]),
    (set(), G.TOFFOLI, [0, 1, 2], None),
]


@pytest.mark.parametrize("native, gate_type, targets, expected", RULES)
def test_rule_table(native, gate_type, targets, expected):
    gate = Gate(gate_type, targets=list(targets), name="mine")
    out = GateDecomposer(native).decompose_gate(gate)
    if expected is None:
        assert len(out) == 1 and out[0] is gate
        return
    assert seq(out) == expected
    assert all(g.name == g.gate_type.value and g.controls is None for g in out)
    assert len({id(g.targets) for g in out}) == len(out)
    assert len({id(g.parameters) for g in out}) == len(out)


ONE_QUBIT = [
    (G.H, {G.RZ, G.RY}),
    (G.H, {G.RZ, G.SX}),
    (G.X, {G.RX}),
    (G.X, {G.SX}),
    (G.Y, {G.RY}),
    (G.Y, {G.RZ, G.RX}),
    (G.Z, {G.RZ}),
    (G.S, {G.RZ}),
    (G.T, {G.RZ}),
]
MULTI = [
    (G.CZ, [0, 1], {G.CNOT, G.H}),
    (G.SWAP, [0, 1], {G.CNOT}),
    (G.SWAP, [1, 0], {G.CNOT}),
    (G.TOFFOLI, [0, 1, 2], {G.CNOT}),
    (G.TOFFOLI, [2, 0, 1], {G.CNOT}),
]


@pytest.mark.parametrize("gate_type, targets, native", [(t, [0], n) for t, n in ONE_QUBIT] + MULTI)
def test_each_rule_equals_its_gate(gate_type, targets, native):
    n = max(targets) + 1
    source = UnifiedCircuit(n_qubits=n)
    source.add_gate(gate_type, targets=targets)
    lowered = GateDecomposer(native).decompose(source)
    assert source.gates[0] not in lowered.gates
    assert equal_up_to_phase(unitary(source), unitary(lowered))
    assert qiskit_operator(source).equiv(qiskit_operator(lowered))


def test_toffoli_sequence_is_ccx_only_with_t_dagger():
    from qiskit import QuantumCircuit
    from qiskit.quantum_info import Operator

    c = UnifiedCircuit(n_qubits=3)
    c.gates.extend(GateDecomposer().decompose_gate(Gate(G.TOFFOLI, targets=[0, 1, 2])))
    ccx = QuantumCircuit(3)
    ccx.ccx(0, 1, 2)
    assert qiskit_operator(c).equiv(Operator(ccx))
    with_t = UnifiedCircuit(n_qubits=3)
    for g in c.gates:
        with_t.gates.append(Gate(G.T, targets=g.targets) if g.gate_type == G.RZ else g)
    assert not qiskit_operator(with_t).equiv(Operator(ccx))


@pytest.mark.parametrize(
    "gate_type, targets, error",
    [
        (G.SWAP, [0, 1, 2], "too many values to unpack \\(expected 2\\)"),
        (G.CZ, [0], "not enough values to unpack \\(expected 2, got 1\\)"),
        (G.TOFFOLI, [0, 1], "not enough values to unpack \\(expected 3, got 2\\)"),
    ],
)
def test_unpacking_comes_before_the_native_test(gate_type, targets, error):
    with pytest.raises(ValueError, match=error):
        GateDecomposer(set()).decompose_gate(Gate(gate_type, targets=targets))


def test_one_qubit_rule_without_targets():
    with pytest.raises(IndexError):
        GateDecomposer()._decompose_x(Gate(G.X, targets=[]))


def test_frame_and_log_lines(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    d = GateDecomposer()
    assert d.decompose(UnifiedCircuit(n_qubits=2)).gates == []
    one = UnifiedCircuit(n_qubits=2)
    one.add_gate(G.CNOT, targets=[0, 1])
    out = d.decompose(one)
    assert out is not one and out.gates[0] is one.gates[0]
    sx = UnifiedCircuit(n_qubits=1)
    sx.add_gate(G.SX, targets=[0])
    sx.add_gate(G.SX, targets=[0])
    d.decompose(sx)
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        (LOGGER, "INFO", "Decomposed 0 gates to 0 native gates"),
        (LOGGER, "INFO", "Decomposed 1 gates to 1 native gates"),
        (LOGGER, "WARNING", f"No decomposition rule for {G.SX}, keeping as-is"),
        (LOGGER, "WARNING", f"No decomposition rule for {G.SX}, keeping as-is"),
        (LOGGER, "INFO", "Decomposed 2 gates to 2 native gates"),
    ]
    assert gl.logger is logging.getLogger(LOGGER)


def test_native_set_is_held_by_reference(caplog):
    native = {G.RZ, G.SX}
    d = GateDecomposer(native)
    assert d.native_gates is native
    assert GateDecomposer().native_gates == DEFAULT
    assert GateDecomposer().native_gates is not GateDecomposer().native_gates
    h = Gate(G.H, targets=[0])
    assert seq(d.decompose_gate(h)) == [rz(0, PI / 2), plain(G.SX, 0), rz(0, PI / 2)]
    native.add(G.H)
    assert d.decompose_gate(h) == [h]
    caplog.set_level(logging.WARNING, logger=LOGGER)
    d.decompose_gate(Gate(G.CNOT, targets=[0, 1]))
    assert len(caplog.records) == 1


def test_calls_go_through_the_object():
    class Counting(GateDecomposer):
        calls = []

        def decompose_gate(self, gate):
            self.calls.append(gate)
            return super().decompose_gate(gate)

        def _decompose_x(self, gate):
            return [gate, gate]

    c = UnifiedCircuit(n_qubits=1)
    c.add_gate(G.X, targets=[0])
    c.add_gate(G.H, targets=[0])
    out = Counting().decompose(c)
    assert Counting.calls == c.gates
    assert [g.gate_type for g in out.gates] == [G.X, G.X, G.RZ, G.RY]


def test_rule_output_is_not_lowered_again():
    c = UnifiedCircuit(n_qubits=3)
    c.add_gate(G.TOFFOLI, targets=[0, 1, 2])
    once = decompose_to_native_gates(c)
    assert [g.gate_type for g in once.gates].count(G.H) == 2
    twice = decompose_to_native_gates(once)
    assert all(g.gate_type in DEFAULT for g in twice.gates)
    assert equal_up_to_phase(unitary(c), unitary(twice))
    expected = seq(GateDecomposer({G.CNOT}).decompose(c).gates)
    assert seq(decompose_to_native_gates(c, native_gates={G.CNOT}).gates) == expected


def test_ccx_alias_reaches_the_toffoli_rule():
    assert len(GateDecomposer().decompose_gate(Gate(G.CCX, targets=[0, 1, 2]))) == 15
