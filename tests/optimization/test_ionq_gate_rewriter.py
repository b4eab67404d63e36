"""IonQNativeCompiler: rewriting rules by printed gate name, Cirq's simplification, operation statistics.

Compiled circuits are checked against their inputs by Cirq's own unitaries, up to global phase.
"""

import math

import cirq
import korvane.optimization.ionq_gate_rewriter as rw
import numpy as np
import pytest
from korvane.optimization.ionq_gate_rewriter import IonQNativeCompiler

pi = np.pi
A, B, C = cirq.LineQubit.range(3)


@pytest.fixture
def compiler():
    return IonQNativeCompiler()


def same(gate, qubits):
    return [gate.on(*qubits)]


# ------------------------------------------------------------------ rewriting rules

# (gate, qubits, expected operations); the gate's printed name is pinned alongside, since the rules read it.
RULE_TABLE = [
    (cirq.rx(0.3), (A,), "Rx(", lambda: same(cirq.rx(0.3), (A,))),
    (cirq.ry(-1.2), (B,), "Ry(", lambda: same(cirq.ry(-1.2), (B,))),
    (cirq.rz(7.0), (A,), "Rz(", lambda: same(cirq.rz(7.0), (A,))),
    (cirq.X, (A,), "X", lambda: [cirq.rx(pi).on(A)]),
    (cirq.Y, (B,), "Y", lambda: [cirq.ry(pi).on(B)]),
    (cirq.Z, (A,), "Z", lambda: [cirq.rz(pi).on(A)]),
    (cirq.H, (B,), "H", lambda: [cirq.rz(pi).on(B), cirq.ry(pi / 2).on(B)]),
    (cirq.CNOT, (B, A), "CNOT", lambda: [cirq.CNOT(B, A)]),
    (cirq.CX, (A, C), "CNOT", lambda: [cirq.CNOT(A, C)]),
    (cirq.CZ, (A, B), "CZ", lambda: [cirq.H(B), cirq.CNOT(A, B), cirq.H(B)]),
    (cirq.CZ, (B, A), "CZ", lambda: [cirq.H(A), cirq.CNOT(B, A), cirq.H(A)]),
    (cirq.X**0.5, (A,), "X**0.5", lambda: same(cirq.X**0.5, (A,))),
    (cirq.Y**-1, (A,), "Y**-1", lambda: same(cirq.Y**-1, (A,))),
    (cirq.CZ**0.5, (A, B), "CZ**0.5", lambda: same(cirq.CZ**0.5, (A, B))),
    (
        cirq.MeasurementGate(1, key="m"),
        (A,),
        "cirq.MeasurementGate(",
        lambda: same(cirq.MeasurementGate(1, key="m"), (A,)),
    ),
    (cirq.SWAP, (A, B), "SWAP", lambda: same(cirq.SWAP, (A, B))),
    (cirq.S, (A,), "S", lambda: same(cirq.S, (A,))),
    (cirq.T, (A,), "T", lambda: same(cirq.T, (A,))),
    (cirq.I, (A,), "I", lambda: same(cirq.I, (A,))),
    (
        cirq.PhasedXZGate(x_exponent=0.5, z_exponent=0.1, axis_phase_exponent=0.2),
        (A,),
        "PhXZ(",
        lambda: same(cirq.PhasedXZGate(x_exponent=0.5, z_exponent=0.1, axis_phase_exponent=0.2), (A,)),
    ),
    (
        cirq.XPowGate(exponent=1, global_shift=-0.5),
        (A,),
        "XPowGate(",
        lambda: same(cirq.XPowGate(exponent=1, global_shift=-0.5), (A,)),
    ),
    ("H", (C,), "H", lambda: [cirq.rz(pi).on(C), cirq.ry(pi / 2).on(C)]),
    ("CZ", (C, A), "CZ", lambda: [cirq.H(A), cirq.CNOT(C, A), cirq.H(A)]),
    ("X", (C,), "X", lambda: [cirq.rx(pi).on(C)]),
]


@pytest.mark.parametrize(
    "gate, qubits, printed, expected", RULE_TABLE, ids=[f"{i}-{row[2]}" for i, row in enumerate(RULE_TABLE)]
)
def test_rules_by_printed_name(compiler, gate, qubits, printed, expected):
    assert str(gate).startswith(printed)
    out = compiler._decompose_gate(gate, qubits)
    assert type(out) is list and out == expected()
    assert compiler._decompose_gate(gate=gate, qubits=qubits) == out


@pytest.mark.parametrize("gate", ["x", "cnot", " H", "H ", "(H", "Rx(0.5)", "SWAP", None])
def test_unmatched_gates_without_on_fail(compiler, gate):
    with pytest.raises(AttributeError, match="on"):
        compiler._decompose_gate(gate, (A,))


def test_cnot_and_cz_rules_build_cirqs_own_gates(compiler):
    class Impostor:
        def __init__(self, text):
            self.text = text

        def __str__(self):
            return self.text

    assert compiler._decompose_gate(Impostor("CNOT"), (A, B)) == [cirq.CNOT(A, B)]
    assert compiler._decompose_gate(Impostor("CX(3)"), (A, B)) == [cirq.CNOT(A, B)]
    assert compiler._decompose_gate(Impostor("Z(anything)"), (A,)) == [cirq.rz(pi).on(A)]


def test_rules_called_directly(compiler):
    assert compiler._decompose_pauli(cirq.S, (A,)) == [cirq.S(A)]
    assert compiler._decompose_pauli(gate=cirq.Y, qubits=(A,)) == [cirq.ry(pi).on(A)]
    assert compiler._decompose_h((A,)) == [cirq.rz(pi).on(A), cirq.ry(pi / 2).on(A)]
    assert compiler._decompose_cnot(qubits=[B, A]) == [cirq.CNOT(B, A)]
    assert compiler._decompose_rx(cirq.rx(0.2), (A,)) == [cirq.rx(0.2).on(A)]
    assert compiler._decompose_ry(cirq.X, (A,)) == [cirq.X(A)]
    assert compiler._decompose_rz(cirq.T, [B]) == [cirq.T(B)]
    with pytest.raises(TypeError):
        compiler._decompose_h()
    with pytest.raises(TypeError):
        compiler._decompose_gate(cirq.X, (A,), None)


@pytest.mark.parametrize(
    "qubits, message",
    [
        ((A,), "need more than 1 value to unpack"),
        ((), "need more than 0 values to unpack"),
        ((A, B, C), "too many values to unpack (expected 2)"),
        ([A, B, C, A], "too many values to unpack (expected 2)"),
    ],
)
def test_cz_needs_two_qubits(compiler, qubits, message):
    with pytest.raises(ValueError) as info:
        compiler._decompose_gate(cirq.CZ, qubits)
    assert str(info.value) == message


def test_cz_takes_any_iterable_of_two(compiler):
    assert compiler._decompose_cz(iter([A, B])) == [cirq.H(B), cirq.CNOT(A, B), cirq.H(B)]
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        compiler._decompose_cz(5)


def test_dispatch_reaches_overrides_and_checks_results():
    held = [cirq.X(A)]

    class Custom(IonQNativeCompiler):
        def _decompose_h(self, qubits):
            return held

        def _decompose_cnot(self, qubits):
            return tuple(cirq.CNOT(*qubits) for _ in range(1))

        def _decompose_pauli(self, gate, qubits):
            return None

        def _decompose_cz(self, qubits):
            return Listish()

    class Listish(list):
        pass

    c = Custom()
    assert c._decompose_gate(cirq.H, (A,)) is held
    with pytest.raises(TypeError) as info:
        c._decompose_gate(cirq.CNOT, (A, B))
    assert str(info.value) == "Expected list, got tuple"
    with pytest.raises(TypeError, match="^Expected list, got Listish$"):
        c._decompose_gate(cirq.CZ, (A, B))
    assert c._decompose_gate(cirq.X, (A,)) is None
    with pytest.raises(TypeError):
        c.compile(cirq.Circuit(cirq.X(A)))
    assert c.circuits_compiled == 0

    long_name = type("N" * 250, (), {})
    c._decompose_rx = lambda gate, qubits: long_name()
    with pytest.raises(TypeError) as info:
        c._decompose_gate(cirq.rx(0.1), (A,))
    assert str(info.value) == "Expected list, got " + "N" * 200


# ------------------------------------------------------------------ compile


def random_circuit(seed, n=3, count=24):
    rng = np.random.default_rng(seed)
    q = cirq.LineQubit.range(n)
    one = [
        cirq.H,
        cirq.X,
        cirq.Y,
        cirq.Z,
        cirq.S,
        cirq.T,
        cirq.X**0.5,
        lambda: cirq.rx(rng.uniform(-7, 7)),
        lambda: cirq.ry(rng.uniform(-7, 7)),
        lambda: cirq.rz(rng.uniform(-7, 7)),
    ]
    two = [cirq.CNOT, cirq.CZ, cirq.SWAP, cirq.CZ**0.5]
    ops = []
    for _ in range(count):
        if rng.random() < 0.35:
            a, b = rng.choice(n, 2, replace=False)
            ops.append(two[rng.integers(len(two))](q[a], q[b]))
        else:
            g = one[rng.integers(len(one))]
            g = g() if callable(g) and not isinstance(g, cirq.Gate) else g
            ops.append(g(q[rng.integers(n)]))
    return cirq.Circuit(ops), q


@pytest.mark.parametrize("level", [0, 1, 2])
@pytest.mark.parametrize("seed", range(5))
def test_compiled_circuits_keep_their_unitary(level, seed):
    circuit, q = random_circuit(seed)
    copy = circuit.copy()
    out = IonQNativeCompiler(level).compile(circuit)
    assert isinstance(out, cirq.Circuit)
    assert circuit == copy
    u_in = circuit.unitary(qubit_order=q, qubits_that_should_be_present=q)
    u_out = out.unitary(qubit_order=q, qubits_that_should_be_present=q)
    assert cirq.allclose_up_to_global_phase(u_in, u_out, atol=1e-7)


def test_hadamard_compiles_to_a_hadamard():
    for level in (0, 2):
        out = IonQNativeCompiler(level).compile(cirq.Circuit(cirq.H(A)))
        assert cirq.allclose_up_to_global_phase(cirq.unitary(out), cirq.unitary(cirq.H))


def test_levels():
    circuit, _ = random_circuit(7)
    rewritten = cirq.Circuit()
    for op in circuit.all_operations():
        rewritten.append(IonQNativeCompiler()._decompose_gate(op.gate, op.qubits))
    assert IonQNativeCompiler(0).compile(circuit) == rewritten == IonQNativeCompiler(1).compile(circuit)
    simplified = IonQNativeCompiler(2).compile(circuit)
    assert simplified != rewritten
    assert simplified == IonQNativeCompiler(3).compile(circuit) == IonQNativeCompiler(7).compile(circuit)
    assert IonQNativeCompiler(-1).compile(circuit) == rewritten
    c = IonQNativeCompiler(0)
    c.optimization_level = 2.5
    assert c.compile(circuit) == simplified
    c.optimization_level = "2"
    with pytest.raises(TypeError):
        c.compile(circuit)
    assert c.circuits_compiled == 1


def test_moments_follow_cirqs_append():
    circuit = cirq.Circuit([cirq.Moment([cirq.rx(0.1)(A)]), cirq.Moment([cirq.rx(0.2)(B)])])
    out = IonQNativeCompiler(0).compile(circuit)
    assert out == cirq.Circuit([cirq.Moment([cirq.rx(0.1)(A), cirq.rx(0.2)(B)])])


@pytest.mark.parametrize(
    "value, stored",
    [
        (2, 2),
        (2.9, 2),
        (-0.5, 0),
        (True, 1),
        (-1, -1),
        (7, 7),
        (np.int64(3), 3),
        (np.float32(1.9), 1),
        (2**80, 2**80),
    ],
)
def test_optimization_level_conversion(value, stored):
    c = IonQNativeCompiler(value)
    assert c.optimization_level == stored and type(c.optimization_level) is int
    assert IonQNativeCompiler(optimization_level=value).optimization_level == stored


@pytest.mark.parametrize(
    "value, error, message",
    [
        (None, TypeError, "Argument 'optimization_level' has incorrect type (expected int, got NoneType)"),
        ("2", TypeError, "Argument 'optimization_level' has incorrect type (expected int, got str)"),
        ([2], TypeError, "Argument 'optimization_level' has incorrect type (expected int, got list)"),
        (math.nan, ValueError, None),
        (math.inf, OverflowError, None),
    ],
)
def test_optimization_level_refusals(value, error, message):
    with pytest.raises(error) as info:
        IonQNativeCompiler(value)
    if message:
        assert str(info.value) == message


def test_constructor_shape():
    c = IonQNativeCompiler()
    assert vars(c) == {"optimization_level": 2, "circuits_compiled": 0, "total_gates_before": 0, "total_gates_after": 0}
    assert IonQNativeCompiler.__bases__ == (object,)
    assert rw.cirq is cirq and rw.np is np
    with pytest.raises(TypeError):
        IonQNativeCompiler(1, 2)
    with pytest.raises(TypeError):
        IonQNativeCompiler(level=1)


# ------------------------------------------------------------------ statistics


def test_fresh_statistics(compiler):
    assert compiler.estimate_speedup() == 1.0
    stats = compiler.stats()
    assert stats == {
        "circuits_compiled": 0,
        "avg_gates_before": 0,
        "avg_gates_after": 0,
        "gate_reduction": 0,
        "estimated_speedup": 1.0,
    }
    assert list(stats) == [
        "circuits_compiled",
        "avg_gates_before",
        "avg_gates_after",
        "gate_reduction",
        "estimated_speedup",
    ]
    assert [type(v) for v in stats.values()] == [int, int, int, int, float]


@pytest.mark.parametrize(
    "counts, speedup, reduction",
    [
        ((1, 10, 5), 5 / 3, 0.5),
        ((1, 10, 20), 5 / 9, -1.0),
        ((2, 8, 8), 1.0, 0.0),
        ((3, 12, 0), 5.0, 1.0),
    ],
)
def test_speedup_formula(compiler, counts, speedup, reduction):
    compiler.circuits_compiled, compiler.total_gates_before, compiler.total_gates_after = counts
    assert compiler.estimate_speedup() == pytest.approx(speedup)
    stats = compiler.stats()
    assert stats["gate_reduction"] == pytest.approx(reduction)
    assert stats["estimated_speedup"] == compiler.estimate_speedup()
    if counts[1] == counts[2]:
        assert compiler.estimate_speedup() == 1.0


def test_statistics_after_compiling(compiler):
    compiler.compile(cirq.Circuit(cirq.rx(0.1)(A), cirq.ry(0.2)(A), cirq.rz(0.3)(A)))
    compiler.optimization_level = 1
    compiler.compile(cirq.Circuit(cirq.H(B)))
    assert compiler.stats() == {
        "circuits_compiled": 2,
        "total_gates_before": 4,
        "total_gates_after": 3,
        "avg_gates_before": 2.0,
        "avg_gates_after": 1.5,
        "gate_reduction": 0.25,
        "estimated_speedup": pytest.approx(1.25),
        "optimization_level": 1,
    }
    level1 = IonQNativeCompiler(1)
    out = level1.compile(cirq.Circuit(cirq.H(A), cirq.CNOT(A, B)))
    assert list(out.all_operations()) == [cirq.rz(pi).on(A), cirq.ry(pi / 2).on(A), cirq.CNOT(A, B)]
    stats = level1.stats()
    assert (stats["total_gates_before"], stats["total_gates_after"]) == (2, 3)
    assert stats["gate_reduction"] == pytest.approx(-0.5) and stats["estimated_speedup"] == pytest.approx(5 / 7)


def test_empty_circuit(compiler):
    assert compiler.compile(cirq.Circuit()) == cirq.Circuit()
    stats = compiler.stats()
    assert stats == {
        "circuits_compiled": 1,
        "total_gates_before": 0,
        "total_gates_after": 0,
        "avg_gates_before": 0.0,
        "avg_gates_after": 0.0,
        "gate_reduction": 0,
        "estimated_speedup": 1.0,
        "optimization_level": 2,
    }
    assert type(stats["gate_reduction"]) is int and type(stats["avg_gates_before"]) is float


def test_stats_calls_the_instances_estimate():
    class Fixed(IonQNativeCompiler):
        def estimate_speedup(self):
            return 42.0

    c = Fixed()
    c.compile(cirq.Circuit(cirq.X(A)))
    assert c.stats()["estimated_speedup"] == 42.0


# ------------------------------------------------------------------ failures


def test_transformer_failures_keep_the_last_good_circuit(compiler, monkeypatch):
    circuit = cirq.Circuit(cirq.H(A), cirq.X(B), cirq.CNOT(A, B))
    rewritten = IonQNativeCompiler(0).compile(circuit)
    merged = cirq.merge_single_qubit_gates_to_phxz(rewritten)

    def broken(*args, **kwargs):
        raise RuntimeError("broken")

    monkeypatch.setattr(cirq, "drop_empty_moments", broken)
    assert compiler.compile(circuit) == merged
    assert compiler.total_gates_after == len(list(merged.all_operations()))
    monkeypatch.setattr(cirq, "merge_single_qubit_gates_to_phxz", broken)
    assert compiler._optimize_circuit(rewritten) is rewritten
    assert compiler.compile(circuit) == rewritten

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(cirq, "merge_single_qubit_gates_to_phxz", interrupted)
    with pytest.raises(KeyboardInterrupt):
        compiler.compile(circuit)
    assert compiler.circuits_compiled == 2


def test_drop_negligible_runs_last_with_its_tolerance(compiler, monkeypatch):
    seen = []
    original = cirq.drop_negligible_operations

    def spy(circuit, **kwargs):
        seen.append(kwargs)
        return original(circuit, **kwargs)

    monkeypatch.setattr(cirq, "drop_negligible_operations", spy)
    out = compiler.compile(cirq.Circuit(cirq.rz(1e-12)(A), cirq.X(B)))
    assert seen == [{"atol": 1e-08}]
    assert [op.qubits for op in out.all_operations()] == [(B,)]


def test_a_failing_rule_leaves_the_counters(compiler):
    class Failing(IonQNativeCompiler):
        def _decompose_gate(self, gate, qubits):
            if gate == cirq.T:
                raise ArithmeticError("no T")
            return super()._decompose_gate(gate, qubits)

    c = Failing()
    c.compile(cirq.Circuit(cirq.X(A)))
    with pytest.raises(ArithmeticError):
        c.compile(cirq.Circuit(cirq.X(A), cirq.H(B), cirq.T(A)))
    assert (c.circuits_compiled, c.total_gates_before, c.total_gates_after) == (1, 1, 1)
    with pytest.raises(AttributeError):
        compiler.compile([cirq.X(A)])
