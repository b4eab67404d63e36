"""CircuitOptimizer, its passes and strategies, OptimizationMetrics and UnifiedCircuit.optimize."""

import dataclasses
import math

import numpy as np
import pytest
from korvane.core.circuit_model import Gate, Parameter, UnifiedCircuit
from korvane.core.circuit_model import GateType as G

import korvane.core
from korvane.core import circuit_simplifier as cs

STRATEGIES = ["none", "basic", "aggressive", "ionq_native", "depth", "gate_count"]

# ------------------------------------------------------------------ unitary reference (qubit 0 most significant)

_S2 = 1 / math.sqrt(2)
_FIXED = {
    G.H: np.array([[1, 1], [1, -1]]) * _S2,
    G.X: np.array([[0, 1], [1, 0]]),
    G.Y: np.array([[0, -1j], [1j, 0]]),
    G.Z: np.diag([1, -1]),
    G.S: np.diag([1, 1j]),
    G.T: np.diag([1, np.exp(1j * np.pi / 4)]),
    G.SX: 0.5 * np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]),
    G.CNOT: np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]]),
    G.CZ: np.diag([1, 1, 1, -1]),
    G.SWAP: np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]]),
    G.TOFFOLI: np.eye(8)[[0, 1, 2, 3, 4, 5, 7, 6]],
}
_PAULI = {G.RX: _FIXED[G.X], G.RY: _FIXED[G.Y], G.RZ: _FIXED[G.Z]}


def gate_matrix(gate):
    if gate.gate_type in _FIXED:
        return _FIXED[gate.gate_type]
    p = gate.parameters
    if gate.gate_type in _PAULI:
        t = p["angle"]
        return math.cos(t / 2) * np.eye(2) - 1j * math.sin(t / 2) * _PAULI[gate.gate_type]
    if gate.gate_type == G.GPI:
        phi = p.get("phi", 0)
        return np.array([[0, np.exp(-1j * phi)], [np.exp(1j * phi), 0]])
    if gate.gate_type == G.GPI2:
        phi = p.get("phi", 0)
        return _S2 * np.array([[1, -1j * np.exp(-1j * phi)], [-1j * np.exp(1j * phi), 1]])
    if gate.gate_type == G.MS:
        t = p["angle"]
        xx = np.kron(_FIXED[G.X], _FIXED[G.X])
        return math.cos(t / 2) * np.eye(4) - 1j * math.sin(t / 2) * xx
    raise AssertionError(f"no matrix for {gate.gate_type}")


def unitary(circuit):
    """The circuit's unitary: each gate on its targets, controlled on all of its controls."""
    n = circuit.n_qubits
    u = np.eye(2**n, dtype=complex).reshape((2,) * n + (2**n,))
    for gate in circuit.gates:
        targets, controls = list(gate.targets), list(gate.controls or [])
        k = len(targets)
        m = np.asarray(gate_matrix(gate), dtype=complex).reshape((2,) * (2 * k))
        index = [slice(None)] * n
        for c in controls:
            index[c] = 1
        block = u[tuple(index)]
        axes = [t - sum(c < t for c in controls) for t in targets]
        block = np.moveaxis(np.tensordot(m, block, axes=(list(range(k, 2 * k)), axes)), list(range(k)), axes)
        u[tuple(index)] = block
    return u.reshape(2**n, 2**n)


def assert_same_up_to_phase(a, b):
    i = np.unravel_index(np.argmax(np.abs(a)), a.shape)
    phase = b[i] / a[i]
    assert abs(abs(phase) - 1) < 1e-9
    np.testing.assert_allclose(b, a * phase, atol=1e-9)


def test_reference_matrices_agree_with_cirq():
    cirq = pytest.importorskip("cirq")
    q = cirq.LineQubit.range(3)
    ref = UnifiedCircuit(3)
    ref.gates = [
        Gate(G.H, targets=[2]),
        Gate(G.CNOT, targets=[2, 0]),
        Gate(G.X, targets=[1], controls=[0, 2]),
        Gate(G.RY, targets=[0], parameters={"angle": 0.7}),
        Gate(G.TOFFOLI, targets=[1, 0, 2]),
        Gate(G.SWAP, targets=[0, 2]),
        Gate(G.SX, targets=[1]),
    ]
    expected = cirq.unitary(
        cirq.Circuit(
            [
                cirq.H(q[2]),
                cirq.CNOT(q[2], q[0]),
                cirq.CCX(q[0], q[2], q[1]),
                cirq.ry(0.7)(q[0]),
                cirq.CCX(q[1], q[0], q[2]),
                cirq.SWAP(q[0], q[2]),
                cirq.XPowGate(exponent=0.5)(q[1]),
            ]
        )
    )
    assert_same_up_to_phase(expected, unitary(ref))


# ------------------------------------------------------------------ helpers


def circ(n, *specs):
    """A circuit from (type, targets[, parameters[, controls]]) tuples."""
    c = UnifiedCircuit(n)
    for spec in specs:
        gate_type, targets, *rest = spec
        params = rest[0] if rest else None
        controls = rest[1] if len(rest) > 1 else None
        c.gates.append(Gate(gate_type, targets=targets, parameters=params, controls=controls))
    return c


def shape(circuit):
    return [(g.gate_type, list(g.targets), dict(g.parameters), g.controls or None) for g in circuit.gates]


ROT = (G.RX, G.RY, G.RZ)
_ALL = list(G)
_ARITY = {G.CNOT: 2, G.CZ: 2, G.SWAP: 2, G.MS: 2, G.TOFFOLI: 3}


def random_gate(rng, n, with_controls):
    fitting = [t for t in _ALL if _ARITY.get(t, 1) <= n]
    gate_type = fitting[rng.integers(len(fitting))]
    qubits = [int(q) for q in rng.permutation(n)]
    k = _ARITY.get(gate_type, 1)
    targets, free = qubits[:k], qubits[k:]
    params = None
    if gate_type in ROT or gate_type == G.MS:
        params = {"angle": float(rng.choice([0.3, -0.3, 1.1, np.pi]))}
    elif gate_type in (G.GPI, G.GPI2):
        params = {"phi": float(rng.uniform(-np.pi, np.pi))}
    controls = None
    if with_controls and free and rng.random() < 0.4:
        size = int(rng.integers(1, min(2, len(free)) + 1))
        controls = [int(q) for q in rng.choice(free, size=size, replace=False)]
    elif with_controls and rng.random() < 0.2:
        controls = []
    return Gate(gate_type, targets=targets, parameters=params, controls=controls)


def random_circuit(seed, with_controls):
    """Random gates with many chances to cancel, merge, match H-CNOT-H and commute."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 6))
    c = UnifiedCircuit(n)
    while len(c.gates) < 30:
        roll = rng.random()
        prev = c.gates[-1] if c.gates else None
        if prev is not None and roll < 0.35:
            # The previous gate again, sometimes with other controls or another angle.
            controls = prev.controls
            if with_controls and rng.random() < 0.5:
                others = [q for q in range(n) if q not in prev.targets]
                controls = [others[0]] if others and not prev.controls else None
            params = dict(prev.parameters)
            if "angle" in params and rng.random() < 0.5:
                params["angle"] = float(rng.choice([0.3, -1.1]))
            c.gates.append(Gate(prev.gate_type, targets=list(prev.targets), parameters=params, controls=controls))
        elif roll < 0.5:
            ctl, tgt = (int(q) for q in rng.permutation(n)[:2])
            triple = [Gate(G.H, targets=[tgt]), Gate(G.CNOT, targets=[ctl, tgt]), Gate(G.H, targets=[tgt])]
            if with_controls and n > 2 and rng.random() < 0.5:
                spare = next(q for q in range(n) if q not in (ctl, tgt))
                triple[int(rng.integers(3))].controls = [spare]
            c.gates.extend(triple)
        else:
            c.gates.append(random_gate(rng, n, with_controls))
    return c


# ------------------------------------------------------------------ soundness


@pytest.mark.parametrize("with_controls", [False, True], ids=["plain", "controlled"])
@pytest.mark.parametrize("strategy", STRATEGIES)
def test_every_strategy_keeps_the_unitary(strategy, with_controls):
    for seed in range(25):
        c = random_circuit(seed, with_controls)
        before = list(c.gates)
        result = cs.CircuitOptimizer(strategy).optimize(c)
        assert result is not c
        assert c.gates == before and all(a is b for a, b in zip(c.gates, before))
        assert_same_up_to_phase(unitary(c), unitary(result))
        if strategy != "none":
            # Untouched gates are the input's own objects; new ones only as CZ or merged rotations.
            ids = {id(g) for g in before}
            assert all(id(g) in ids or g.gate_type in (G.CZ,) + ROT for g in result.gates)


@pytest.mark.parametrize("seed", range(8))
def test_aggressive_equals_its_chain_of_passes(seed):
    # The chain spelled out through the public passes, each building its own circuit.
    c = random_circuit(seed, with_controls=seed % 2 == 1)
    opt = cs.CircuitOptimizer()
    step = opt._commute_gates(opt._apply_gate_patterns(opt._basic_optimization(c)))
    chained = cs.CircuitOptimizer("basic").optimize(step)
    result = opt._aggressive_optimization(c)
    assert shape(result) == shape(chained)
    kept = {id(g) for g in c.gates}
    assert [id(g) for g in result.gates if id(g) in kept] == [id(g) for g in chained.gates if id(g) in kept]


def test_strategies_reduce_random_circuits():
    c = random_circuit(3, with_controls=False)
    assert len(cs.CircuitOptimizer("aggressive").optimize(c).gates) < len(c.gates)


# ------------------------------------------------------------------ basic pass

X2 = (G.X, [2])
BASIC_CASES = [
    ("H,H", [(G.H, [0]), (G.H, [0])], []),
    ("X,X,X", [(G.X, [0])] * 3, [(G.X, [0])]),
    ("H,X,X,H", [(G.H, [0]), (G.X, [0]), (G.X, [0]), (G.H, [0])], [(G.H, [0]), (G.H, [0])]),
    ("X,Z,X", [(G.X, [0]), (G.Z, [1]), (G.X, [0])], [(G.X, [0]), (G.Z, [1]), (G.X, [0])]),
    ("Y,Y", [(G.Y, [1]), (G.Y, [1])], []),
    ("CNOT x2", [(G.CNOT, [0, 1])] * 2, []),
    ("CNOT reversed", [(G.CNOT, [0, 1]), (G.CNOT, [1, 0])], [(G.CNOT, [0, 1]), (G.CNOT, [1, 0])]),
    ("SWAP reversed", [(G.SWAP, [0, 1]), (G.SWAP, [1, 0])], [(G.SWAP, [0, 1]), (G.SWAP, [1, 0])]),
    ("CZ x2", [(G.CZ, [0, 1])] * 2, [(G.CZ, [0, 1])] * 2),
    ("S,S", [(G.S, [0])] * 2, [(G.S, [0])] * 2),
    ("RX merge", [(G.RX, [0], {"angle": 0.5}), (G.RX, [0], {"angle": 0.25})], [(G.RX, [0], {"angle": 0.75})]),
    ("RX to zero", [(G.RX, [0], {"angle": 0.5}), (G.RX, [0], {"angle": -0.5})], [(G.RX, [0], {"angle": 0.0})]),
    (
        "three RZ",
        [(G.RZ, [1], {"angle": a}) for a in (0.5, 0.25, 2.0)],
        [(G.RZ, [1], {"angle": 0.75}), (G.RZ, [1], {"angle": 2.0})],
    ),
    (
        "four RY",
        [(G.RY, [0], {"angle": a}) for a in (1, 2, 3, 4)],
        [(G.RY, [0], {"angle": 3}), (G.RY, [0], {"angle": 7})],
    ),
    (
        "RX,RY",
        [(G.RX, [0], {"angle": 1.0}), (G.RY, [0], {"angle": 1.0})],
        [(G.RX, [0], {"angle": 1.0}), (G.RY, [0], {"angle": 1.0})],
    ),
    (
        "RZ other qubit",
        [(G.RZ, [0], {"angle": 1.0}), (G.RZ, [1], {"angle": 1.0})],
        [(G.RZ, [0], {"angle": 1.0}), (G.RZ, [1], {"angle": 1.0})],
    ),
    ("no angle", [(G.RZ, [0], {}), (G.RZ, [0], {"angle": 0.1})], [(G.RZ, [0], {}), (G.RZ, [0], {"angle": 0.1})]),
    (
        "numpy angles",
        [(G.RX, [0], {"angle": np.float64(0.5)}), (G.RX, [0], {"angle": np.int64(1)})],
        [(G.RX, [0], {"angle": 1.5})],
    ),
    (
        "bool angle",
        [(G.RX, [0], {"angle": True}), (G.RX, [0], {"angle": 1})],
        [(G.RX, [0], {"angle": True}), (G.RX, [0], {"angle": 1})],
    ),
    # Controls are compared: None and [] are alike, different controls never cancel or merge.
    ("X ctl then X", [(G.X, [1], None, [2]), (G.X, [1])], [(G.X, [1], {}, [2]), (G.X, [1])]),
    ("X then X ctl", [(G.X, [1], None, []), (G.X, [1], None, [0])], [(G.X, [1]), (G.X, [1], {}, [0])]),
    ("same controls", [(G.CNOT, [0, 1], None, [2]), (G.CNOT, [0, 1], None, [2])], []),
    ("None and []", [(G.H, [0], None, []), (G.H, [0], None, None)], []),
    (
        "controls order",
        [(G.Z, [0], None, [1, 2]), (G.Z, [0], None, [2, 1])],
        [(G.Z, [0], {}, [1, 2]), (G.Z, [0], {}, [2, 1])],
    ),
    (
        "RX ctl vs plain",
        [(G.RX, [0], {"angle": 0.5}, [1]), (G.RX, [0], {"angle": 0.5})],
        [(G.RX, [0], {"angle": 0.5}, [1]), (G.RX, [0], {"angle": 0.5})],
    ),
    (
        "RX ctl merge",
        [(G.RX, [0], {"angle": 0.5}, [1]), (G.RX, [0], {"angle": 0.5}, [1])],
        [(G.RX, [0], {"angle": 1.0}, [1])],
    ),
    ("tuple targets", [(G.X, (0,)), (G.X, [0])], [(G.X, [0]), (G.X, [0])]),
    ("numpy targets", [(G.X, [np.int64(0)]), (G.X, [0])], []),
]


def _expected(specs):
    return shape(circ(5, *specs))


@pytest.mark.parametrize("specs,expected", [c[1:] for c in BASIC_CASES], ids=[c[0] for c in BASIC_CASES])
def test_basic_pass(specs, expected):
    c = circ(5, *specs)
    result = cs.CircuitOptimizer()._basic_optimization(c)
    assert shape(result) == _expected(expected)


def test_basic_pass_keeps_objects_and_builds_merged_gates():
    keep = Gate(G.H, targets=[2])
    rx1 = Gate(G.RX, targets=[0], parameters={"angle": 0.5, "extra": 1}, controls=[1], name="mine")
    rx2 = Gate(G.RX, targets=[0], parameters={"angle": 0.25}, controls=[1])
    c = circ(3)
    c.gates = [keep, rx1, rx2]
    c.parameters = {"p": Parameter("p", 0.0, True)}
    result = cs.CircuitOptimizer()._basic_optimization(c)
    assert result.gates[0] is keep
    merged = result.gates[1]
    assert merged not in (rx1, rx2) and merged.parameters == {"angle": 0.75}
    assert merged.targets is rx1.targets and merged.controls is rx1.controls
    assert result.n_qubits == 3 and result.parameters == c.parameters and result.parameters is not c.parameters
    assert c.gates == [keep, rx1, rx2] and rx1.parameters == {"angle": 0.5, "extra": 1}


def test_symbolic_angles_never_merge():
    p = Parameter("theta", 0.1, True)
    c = circ(1, (G.RZ, [0], {"angle": p}), (G.RZ, [0], {"angle": 0.1}))
    assert shape(cs.CircuitOptimizer()._basic_optimization(c)) == shape(c)
    none_params = Gate(G.RZ, targets=[0])
    none_params.parameters = None
    assert cs.CircuitOptimizer()._try_merge_rotations(none_params, c.gates[1]) is None


# ------------------------------------------------------------------ pattern pass

H1, CX01, H0 = (G.H, [1]), (G.CNOT, [0, 1]), (G.H, [0])
PATTERN_CASES = [
    ("match", [H1, CX01, H1], [(G.CZ, [0, 1])]),
    ("on control", [H0, CX01, H0], [H0, CX01, H0]),
    ("gate between", [H1, CX01, (G.X, [1]), H1], [H1, CX01, (G.X, [1]), H1]),
    ("five gates", [H1, CX01, H1, CX01, H1], [(G.CZ, [0, 1]), CX01, H1]),
    ("after prefix", [(G.X, [0]), H1, CX01, H1], [(G.X, [0]), (G.CZ, [0, 1])]),
    ("short CNOT", [H1, (G.CNOT, [1]), H1], [H1, (G.CNOT, [1]), H1]),
    ("H on two qubits", [(G.H, [1, 1]), CX01, H1], [(G.H, [1, 1]), CX01, H1]),
    ("controlled H", [(G.H, [1], None, [2]), CX01, H1], [(G.H, [1], {}, [2]), CX01, H1]),
    ("controlled CNOT", [H1, (G.CNOT, [0, 1], None, [2]), H1], [H1, (G.CNOT, [0, 1], {}, [2]), H1]),
    ("empty controls", [(G.H, [1], None, []), CX01, H1], [(G.CZ, [0, 1])]),
]


@pytest.mark.parametrize("specs,expected", [c[1:] for c in PATTERN_CASES], ids=[c[0] for c in PATTERN_CASES])
def test_pattern_pass(specs, expected):
    c = circ(3, *specs)
    result = cs.CircuitOptimizer()._apply_gate_patterns(c)
    assert shape(result) == _expected(expected)
    cz = [g for g in result.gates if g.gate_type == G.CZ]
    cnots = [g for g in c.gates if g.gate_type == G.CNOT]
    if cz:
        assert cz[0].targets is cnots[0].targets


# ------------------------------------------------------------------ commutation

COMMUTE_CASES = [
    ((G.H, [0]), (G.X, [1]), True),
    ((G.Z, [0]), (G.RZ, [0], {"angle": 0.2}), True),
    ((G.S, [0]), (G.T, [0]), True),
    ((G.Z, [0]), (G.X, [0]), False),
    ((G.CNOT, [0, 1]), (G.Z, [0]), False),
    ((G.X, [0], None, [1]), (G.H, [1]), False),
    ((G.CZ, [0, 1]), (G.CZ, [0, 1]), False),
    ((G.Z, [0], None, [1]), (G.RZ, [1], {"angle": 0.2}, [0]), True),
    ((G.Z, [0], None, []), (G.H, [1], None, None), True),
]


@pytest.mark.parametrize("a,b,expected", COMMUTE_CASES)
def test_can_commute(a, b, expected):
    g1, g2 = circ(3, a, b).gates
    opt = cs.CircuitOptimizer()
    assert opt._can_commute(g1, g2) is expected
    assert opt._can_commute(g2, g1) is expected


def test_commutation_pass_is_one_sweep():
    opt = cs.CircuitOptimizer()
    fixed = circ(2, (G.H, [0]), (G.CNOT, [0, 1]), (G.H, [1]))
    assert shape(opt._commute_gates(fixed)) == shape(fixed)
    # H[0] commutes with both successors and travels right past them in one sweep, then stops.
    c = circ(3, (G.H, [0]), (G.X, [1]), (G.Y, [2]))
    result = opt._commute_gates(c)
    assert [g.targets for g in result.gates] == [[1], [2], [0]]
    assert set(map(id, result.gates)) == set(map(id, c.gates))
    # A long circuit of gates on disjoint qubits ends (a fixed-point loop would not).
    wide = circ(64, *[(G.X, [q]) for q in range(64)])
    assert len(opt._commute_gates(wide).gates) == 64


def test_parallelize_pass_copies_the_order():
    c = circ(2, (G.H, [0]), (G.X, [1]))
    result = cs.CircuitOptimizer()._parallelize_gates(c)
    assert result.gates == c.gates and result.gates is not c.gates
    assert all(a is b for a, b in zip(result.gates, c.gates))


@pytest.mark.parametrize(
    "pass_name", ["_basic_optimization", "_apply_gate_patterns", "_commute_gates", "_parallelize_gates"]
)
def test_passes_on_an_empty_circuit(pass_name):
    c = UnifiedCircuit(4)
    c.parameters = {"a": Parameter("a", 1.0, False)}
    result = getattr(cs.CircuitOptimizer(), pass_name)(c)
    assert result is not c and result.gates == [] and result.n_qubits == 4
    assert result.parameters == c.parameters and result.parameters is not c.parameters


# ------------------------------------------------------------------ strategies and driver


@pytest.mark.parametrize(
    "target,expected",
    [
        (None, "basic"),
        ("mock_ideal", "basic"),
        ("qpu.aria-1", "basic"),
        ("", "basic"),
        ("IonQ", "ionq_native"),
        ("ionq_sim_cirq", "ionq_native"),
        ("ionq_simulator", "ionq_native"),
        ("NOISY_SIMULATOR", "aggressive"),
        ("local", "aggressive"),
    ],
)
def test_auto_selection(target, expected):
    assert cs.CircuitOptimizer(target_backend=target)._auto_select_strategy() == expected


def test_auto_runs_the_selected_strategy_and_follows_attribute_changes():
    c = circ(2, (G.H, [1]), (G.CNOT, [0, 1]), (G.H, [1]))
    opt = cs.CircuitOptimizer()
    assert shape(opt.optimize(c)) == shape(c)  # basic: nothing cancels
    opt.target_backend = "local"
    assert shape(opt.optimize(c)) == _expected([(G.CZ, [0, 1])])
    opt.strategy = "none"
    assert shape(opt.optimize(c)) == shape(c)


def test_strategy_results_agree():
    c = random_circuit(11, with_controls=True)
    results = {s: cs.CircuitOptimizer(s).optimize(c) for s in STRATEGIES}
    assert shape(results["gate_count"]) == shape(results["aggressive"]) == shape(results["depth"])
    assert shape(results["ionq_native"]) == shape(results["basic"])
    none = results["none"]
    assert none is not c and shape(none) == shape(c)


def test_none_strategy_metrics():
    c = circ(2, (G.H, [0]), (G.X, [1]), (G.X, [1]))
    opt = cs.CircuitOptimizer("none")
    opt.optimize(c)
    m = opt.get_metrics()
    assert m is opt.metrics
    assert dataclasses.astuple(m) == (3, 3, 2, 2, 0, 0)
    assert m.gate_reduction_percent == 0.0 and m.depth_reduction_percent == 0.0


def test_unknown_strategy_keeps_previous_metrics():
    c = circ(1, (G.H, [0]), (G.H, [0]))
    opt = cs.CircuitOptimizer("Basic")
    with pytest.raises(ValueError, match="^Unknown optimization strategy: Basic$"):
        opt.optimize(c)
    assert opt.get_metrics() is None
    opt.strategy = "basic"
    opt.optimize(c)
    kept = opt.metrics
    for bad, text in [("Basic", "Basic"), (None, "None"), (3, "3")]:
        opt.strategy = bad
        with pytest.raises(ValueError) as err:
            opt.optimize(c)
        assert str(err.value) == "Unknown optimization strategy: " + text
        assert opt.get_metrics() is kept


def test_input_without_gates_fails_before_any_strategy():
    with pytest.raises(AttributeError):
        cs.CircuitOptimizer("Basic").optimize(object())


def test_subclass_override_changes_every_strategy_using_it():
    calls = []

    class Tracing(cs.CircuitOptimizer):
        def _basic_optimization(self, circuit):
            calls.append(len(circuit.gates))
            return super()._basic_optimization(circuit)

        def _commute_gates(self, circuit):
            result = UnifiedCircuit(n_qubits=circuit.n_qubits)
            result.gates = list(circuit.gates) + [Gate(G.X, targets=[0]), Gate(G.X, targets=[0])]
            return result

    c = circ(2, (G.H, [1]), (G.CNOT, [0, 1]), (G.H, [1]))
    opt = Tracing("aggressive")
    result = opt.optimize(c)
    # Only the first basic pass is the subclass's; the final one is the module's own optimizer,
    # which cancels the two X gates the override added.
    assert calls == [3]
    assert shape(result) == _expected([(G.CZ, [0, 1])])
    assert shape(Tracing("depth").optimize(c)) == shape(result)


def test_predicate_overrides_reach_the_passes():
    class NothingCancels(cs.CircuitOptimizer):
        def _gates_cancel(self, gate1, gate2):
            return False

    class EverythingCommutes(cs.CircuitOptimizer):
        def _can_commute(self, gate1, gate2):
            return True

    c = circ(2, (G.H, [0]), (G.H, [0]), (G.X, [1]))
    assert len(NothingCancels("basic").optimize(c).gates) == 3
    opt = cs.CircuitOptimizer()
    opt._try_merge_rotations = lambda g1, g2: Gate(G.Z, targets=[0])  # an instance attribute counts too
    assert shape(opt._basic_optimization(circ(2, (G.H, [0]), (G.X, [1]), (G.Y, [0])))) == _expected(
        [(G.Z, [0]), (G.Y, [0])]
    )
    assert [g.gate_type for g in EverythingCommutes()._commute_gates(c).gates] == [G.H, G.X, G.H]


def test_patching_the_class_reaches_every_step_of_aggressive(monkeypatch):
    seen = []
    original = cs.CircuitOptimizer._basic_optimization

    def recording(self, circuit):
        seen.append(self.strategy)
        return original(self, circuit)

    monkeypatch.setattr(cs.CircuitOptimizer, "_basic_optimization", recording)
    monkeypatch.setattr(cs.CircuitOptimizer, "_can_commute", lambda self, g1, g2: False)
    c = circ(3, (G.X, [0]), (G.Y, [1]), (G.X, [0]))
    result = cs.CircuitOptimizer("aggressive").optimize(c)
    # Both basic passes ran, the second in the inner "basic" optimizer; nothing was swapped.
    assert seen == ["aggressive", "basic"]
    assert shape(result) == shape(c)


def test_module_level_optimizer_class_is_looked_up_when_called(monkeypatch):
    made = []

    class Recording(cs.CircuitOptimizer):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(cs, "CircuitOptimizer", Recording)
    c = circ(1, (G.H, [0]), (G.H, [0]))
    result, metrics = cs.optimize(c, "aggressive")
    assert result.gates == [] and metrics is made[0].get_metrics()
    assert [o.strategy for o in made] == ["aggressive", "basic"]


# ------------------------------------------------------------------ metrics record


def test_metrics_record_is_a_plain_dataclass():
    names = [f.name for f in dataclasses.fields(cs.OptimizationMetrics)]
    assert names == [
        "original_gate_count",
        "optimized_gate_count",
        "original_depth",
        "optimized_depth",
        "gates_removed",
        "gates_added",
    ]
    a = cs.OptimizationMetrics(3, 2, 2, 1, 1, 0)
    assert a == cs.OptimizationMetrics(
        original_gate_count=3,
        optimized_gate_count=2,
        original_depth=2,
        optimized_depth=1,
        gates_removed=1,
        gates_added=0,
    )
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        cs.OptimizationMetrics(1, 2)
    with pytest.raises(AttributeError):
        a.gate_reduction_percent = 1.0


@pytest.mark.parametrize(
    "values,text",
    [
        (
            (3, 2, 2, 1, 1, 0),
            "OptimizationMetrics(\n  Gates: 3 \u2192 2 (33.3% reduction)\n  Depth: 2 \u2192 1 (50.0% reduction)\n"
            "  Changes: -1 gates, +0 gates\n)",
        ),
        (
            (0, 0, 0, 0, 0, 0),
            "OptimizationMetrics(\n  Gates: 0 \u2192 0 (0.0% reduction)\n  Depth: 0 \u2192 0 (0.0% reduction)\n"
            "  Changes: -0 gates, +0 gates\n)",
        ),
        (
            (2, 5, 1, 3, 0, 3),
            "OptimizationMetrics(\n  Gates: 2 \u2192 5 (-150.0% reduction)\n  Depth: 1 \u2192 3 (-200.0% reduction)\n"
            "  Changes: -0 gates, +3 gates\n)",
        ),
    ],
)
def test_metrics_text(values, text):
    m = cs.OptimizationMetrics(*values)
    assert repr(m) == text and str(m) == text


def test_reduction_percent_forms_the_product_first():
    m = cs.OptimizationMetrics(3, 2, 7, 6, 1, 0)
    assert m.gate_reduction_percent == 100 / 3
    assert m.depth_reduction_percent == 100 * 1 / 7
    assert type(m.gate_reduction_percent) is float


def test_a_pass_that_adds_gates_gives_negative_reduction():
    class Growing(cs.CircuitOptimizer):
        def _basic_optimization(self, circuit):
            result = UnifiedCircuit(n_qubits=circuit.n_qubits)
            result.gates = list(circuit.gates) * 2
            return result

    opt = Growing("basic")
    opt.optimize(circ(1, (G.H, [0])))
    m = opt.metrics
    assert (m.gates_removed, m.gates_added, m.optimized_depth) == (0, 1, 2)
    assert m.gate_reduction_percent == -100.0 and m.depth_reduction_percent == -100.0


# ------------------------------------------------------------------ entry points and argument checks


def test_package_and_attached_method():
    assert korvane.core.CircuitOptimizer is cs.CircuitOptimizer
    c = circ(2, (G.X, [0]), (G.X, [0]), (G.H, [1]))
    result = c.optimize()
    assert isinstance(result, UnifiedCircuit) and shape(result) == _expected([(G.H, [1])])
    assert shape(c.optimize("none")) == shape(c)
    assert shape(c.optimize(strategy="auto", target_backend="local")) == _expected([(G.H, [1])])
    assert UnifiedCircuit.optimize.__name__ == "optimize_circuit"
    cs._add_optimize_method()
    assert shape(c.optimize("basic")) == _expected([(G.H, [1])])


def test_module_function_returns_circuit_and_record():
    c = circ(1, (G.H, [0]), (G.H, [0]), (G.X, [0]))
    result, metrics = cs.optimize(c, strategy="basic")
    assert shape(result) == _expected([(G.X, [0])])
    assert dataclasses.astuple(metrics) == (3, 1, 3, 1, 2, 0)


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "kwargs,name,got",
    [
        ({"strategy": None}, "strategy", "NoneType"),
        ({"strategy": StrSub("basic")}, "strategy", "StrSub"),
        ({"strategy": b"basic"}, "strategy", "bytes"),
        ({"target_backend": 1}, "target_backend", "int"),
        ({"strategy": 1, "target_backend": 1}, "strategy", "int"),
    ],
)
@pytest.mark.parametrize("entry", ["constructor", "function", "method"])
def test_argument_types(entry, kwargs, name, got):
    c = circ(1, (G.H, [0]))
    call = {
        "constructor": lambda: cs.CircuitOptimizer(**kwargs),
        "function": lambda: cs.optimize(c, **kwargs),
        "method": lambda: c.optimize(**kwargs),
    }[entry]
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected str, got {got})"


def test_constructor_defaults_and_positional_arguments():
    opt = cs.CircuitOptimizer()
    assert (opt.strategy, opt.target_backend, opt.metrics, opt.get_metrics()) == ("auto", None, None, None)
    opt = cs.CircuitOptimizer("depth", "ionq_qpu")
    assert (opt.strategy, opt.target_backend) == ("depth", "ionq_qpu")
    assert cs.CircuitOptimizer("Nope").strategy == "Nope"  # checked only when optimize runs
