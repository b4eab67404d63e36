"""korvane.verification.formal: relations, predicates, symbolic analysis and the verifier, against Cirq."""

import inspect
import math
import sys

import cirq
import korvane.verification.equivalence as eq
import korvane.verification.formal as formal
import korvane.verification.properties as properties
import numpy as np
import pytest

from builders.core_circuits import build, cirq_unitary
from korvane.core import CircuitOptimizer, GateType, UnifiedCircuit

PI = np.pi


def text(member):
    return str(member), format(member, "")


HZH = build(1, ("H", [0]), ("Z", [0]), ("H", [0]))
X1, Z1 = build(1, ("X", [0])), build(1, ("Z", [0]))
S1, S3 = build(1, ("S", [0])), build(1, ("S", [0]), ("S", [0]), ("S", [0]))
T8 = build(1, *[("T", [0])] * 8)
SWAP = build(2, ("SWAP", [0, 1]))
THREE_CNOTS = build(2, ("CNOT", [0, 1]), ("CNOT", [1, 0]), ("CNOT", [0, 1]))
HH_CNOT_HH = build(2, ("H", [0]), ("H", [1]), ("CNOT", [0, 1]), ("H", [0]), ("H", [1]))
CNOT10 = build(2, ("CNOT", [1, 0]))
RX, RX_MINUS = build(1, ("RX", [0], 0.7)), build(1, ("RX", [0], -0.7))
XZXZ = build(1, ("X", [0]), ("Z", [0]), ("X", [0]), ("Z", [0]))
ROT = build(2, ("RX", [0], 0.3), ("RZ", [1], 1.1), ("CZ", [0, 1]))

IDENTITY_PAIRS = {
    "HZH=X": (HZH, X1),
    "S.S3": (S1, S3),
    "T8": (T8, UnifiedCircuit(1)),
    "SWAP": (SWAP, THREE_CNOTS),
    "HH.CNOT.HH": (HH_CNOT_HH, CNOT10),
    "RX(a),RX(-a)": (RX, RX_MINUS),
    "X,Z": (X1, Z1),
    "XZXZ": (XZXZ, UnifiedCircuit(1)),
    "rotations,empty": (ROT, UnifiedCircuit(2)),
    "rotations,self": (ROT, ROT),
}


# ---------------------------------------------------------------------------------------------- relations


@pytest.mark.parametrize("pair", IDENTITY_PAIRS, ids=str)
def test_relations_on_known_identities_agree_with_cirq_and_numpy(pair):
    c1, c2 = IDENTITY_PAIRS[pair]
    u1, u2 = cirq_unitary(c1), cirq_unitary(c2)
    d = np.linalg.norm(u1 @ u2 - np.eye(len(u1)))
    c = np.linalg.norm(u1 @ u2 - u2 @ u1)

    inverse = formal.verify_circuit_identity(c1, c2)  # the default relation
    assert list(inverse) == ["verified", "property", "distance_from_identity"]
    assert type(inverse["verified"]) is np.bool_ and type(inverse["distance_from_identity"]) is float
    assert inverse["property"] == "inverse"
    assert inverse["distance_from_identity"] == pytest.approx(d, abs=1e-9)
    assert inverse["verified"] == (d < 1e-10)

    equivalent = formal.verify_circuit_identity(c1, c2, "equivalent")
    assert list(equivalent) == ["verified", "property", "distance"] and equivalent["property"] == "equivalent"
    assert equivalent["verified"] == cirq.allclose_up_to_global_phase(u1, u2, atol=1e-9)
    assert type(equivalent["verified"]) is np.bool_ and type(equivalent["distance"]) is float

    commute = formal.verify_circuit_identity(c1, c2, property_name="commute")
    assert list(commute) == ["verified", "property", "commutator_norm"] and commute["property"] == "commute"
    assert commute["commutator_norm"] == pytest.approx(c, abs=1e-9)
    assert commute["verified"] == (c < 1e-10) and type(commute["verified"]) is np.bool_


@pytest.mark.parametrize(
    "pair, inverse, equivalent, commute",
    [
        ("HZH=X", True, True, True),
        ("S.S3", True, False, True),
        ("T8", True, True, True),
        ("SWAP", True, True, True),
        ("HH.CNOT.HH", True, True, True),
        ("RX(a),RX(-a)", True, False, True),
        ("X,Z", False, False, False),
        ("XZXZ", False, True, True),
        ("rotations,empty", False, False, True),
        ("rotations,self", False, True, True),
    ],
)
def test_relation_verdicts_of_the_identities(pair, inverse, equivalent, commute):
    c1, c2 = IDENTITY_PAIRS[pair]
    assert [
        formal.verify_circuit_identity(c1, c2, name)["verified"] for name in ("inverse", "equivalent", "commute")
    ] == [inverse, equivalent, commute]


def test_relation_values_worth_pinning():
    assert formal.verify_circuit_identity(X1, Z1, "commute")["commutator_norm"] == pytest.approx(2 * math.sqrt(2))
    assert formal.verify_circuit_identity(XZXZ, UnifiedCircuit(1))["distance_from_identity"] == pytest.approx(
        2 * math.sqrt(2)
    )
    assert formal.verify_circuit_identity(X1, X1) == {
        "verified": True,
        "property": "inverse",
        "distance_from_identity": 0.0,
    }
    rx = formal.verify_circuit_identity(build(1, ("RX", [0], 0.3)), UnifiedCircuit(1), "equivalent")
    assert rx["verified"] == False and rx["distance"] == pytest.approx(1 - math.cos(0.15))  # noqa: E712
    assert formal.verify_circuit_identity(build(2, ("X", [0])), build(2, ("X", [1])), "commute")["verified"]


class Name(str):
    pass


@pytest.mark.parametrize(
    "c1, c2, name, expected",
    [
        (X1, Z1, "Inverse", {"verified": False, "reason": "Unknown property: Inverse"}),
        (X1, Z1, "", {"verified": False, "reason": "Unknown property: "}),
        (X1, SWAP, "nonsense", {"verified": False, "reason": "Different number of qubits"}),
        (X1, SWAP, "inverse", {"verified": False, "reason": "Different number of qubits"}),
        (X1, Z1, None, TypeError),
        (X1, Z1, 3, TypeError),
        (X1, Z1, Name("inverse"), TypeError),
    ],
)
def test_refusals_and_name_types(c1, c2, name, expected):
    if expected is TypeError:
        with pytest.raises(TypeError):
            formal.verify_circuit_identity(c1, c2, name)
        return
    report = formal.verify_circuit_identity(c1, c2, name)
    assert report == expected and list(report) == list(expected)
    assert report["verified"] is False


def test_conversion_errors_and_the_size_guard_propagate_whatever_the_name():
    broken = UnifiedCircuit(2)
    broken.gates.append(type(X1.gates[0])(GateType.CNOT, targets=[0]))
    for name in ("inverse", "no such relation"):
        with pytest.raises(IndexError):
            formal.verify_circuit_identity(broken, build(2), name)
    with pytest.raises(MemoryError):
        formal.verify_circuit_identity(UnifiedCircuit(15), UnifiedCircuit(15), "commute")


# ---------------------------------------------------------------------------------------------- predicates


def _raise(exc):
    raise exc


def _numpy_truth_message():
    try:
        bool(np.array([1, 2]))
    except ValueError as e:
        return str(e)


@pytest.mark.parametrize(
    "predicate, expected",
    [
        (lambda u: [1], True),
        (lambda u: [], False),
        (lambda u: 0, False),
        (lambda u: np.allclose(u, u.conj().T), True),
        (lambda u: np.array([1, 2]), _numpy_truth_message()),
        (lambda u: _raise(ValueError("bad predicate")), "bad predicate"),
        (lambda u: u[7, 7], "index 7 is out of bounds for axis 0 with size 2"),
    ],
)
def test_predicate_answers_and_failures(predicate, expected):
    h = build(1, ("H", [0]))
    report = formal.check_algebraic_property(h, predicate, "hermitian")
    if isinstance(expected, bool):
        assert report == {"verified": expected, "property": "hermitian", "n_qubits": 1, "n_gates": 1}
        assert report["verified"] is expected and list(report) == ["verified", "property", "n_qubits", "n_gates"]
    else:
        assert report == {"verified": False, "property": "hermitian", "error": expected}
        assert list(report) == ["verified", "property", "error"]


def test_predicate_gets_the_unitary_and_non_exceptions_propagate():
    seen = []
    report = formal.check_algebraic_property(HH_CNOT_HH, lambda *args: seen.append(args) or True)
    assert report["property"] == "" and len(seen) == 1 and len(seen[0]) == 1
    np.testing.assert_allclose(seen[0][0], cirq_unitary(HH_CNOT_HH), atol=1e-12)
    with pytest.raises(KeyboardInterrupt):
        formal.check_algebraic_property(X1, lambda u: _raise(KeyboardInterrupt()))
    broken = UnifiedCircuit(2)
    broken.gates.append(type(X1.gates[0])(GateType.CNOT, targets=[0]))
    with pytest.raises(IndexError):
        formal.check_algebraic_property(broken, lambda u: True)
    with pytest.raises(TypeError):
        formal.check_algebraic_property(X1, lambda u: True, None)


# ---------------------------------------------------------------------------------------------- symbolic analysis


def test_symbolic_analysis_report_of_three_x():
    x_str, x_fmt = text(GateType.X)
    report = formal.symbolic_circuit_analysis(build(1, ("X", [0]), ("X", [0]), ("X", [0])))
    assert list(report) == [
        "n_qubits",
        "n_gates",
        "depth",
        "gate_counts",
        "patterns",
        "is_hermitian",
        "is_real",
        "determinant",
        "determinant_magnitude",
    ]
    assert report["gate_counts"] == {x_str: 3}
    assert report["patterns"] == [
        f"Repeated {x_fmt} at position 0",
        f"Repeated {x_fmt} at position 1",
        f"Inverse pair at position 0: {x_fmt}-{x_fmt}",
        f"Inverse pair at position 1: {x_fmt}-{x_fmt}",
    ]
    assert report["is_hermitian"] is True and report["is_real"] is True
    assert type(report["determinant"]) is complex and report["determinant"] == pytest.approx(-1)
    assert type(report["determinant_magnitude"]) is float and report["determinant_magnitude"] == pytest.approx(1)
    assert (report["n_qubits"], report["n_gates"], report["depth"]) == (1, 3, 3)


@pytest.mark.parametrize(
    "gates, counts, patterns",
    [
        ([("H", [0]), ("X", [0]), ("H", [0])], [("H", 2), ("X", 1)], []),
        ([("X", [0]), ("X", [1])], [("X", 2)], []),
        ([("S", [0]), ("S", [0])], [("S", 2)], ["Repeated {S} at position 0"]),
        ([("RX", [0], 0.3), ("RX", [0], 1.2)], [("RX", 2)], ["Repeated {RX} at position 0"]),
        ([("CNOT", [0, 1]), ("CNOT", [0, 1])], [("CNOT", 2)], ["Repeated {CNOT} at position 0"]),
        ([("CNOT", [0, 1]), ("CNOT", [1, 0])], [("CNOT", 2)], []),
        (
            [("H", [1]), ("H", [1]), ("Y", [0])],
            [("H", 2), ("Y", 1)],
            ["Repeated {H} at position 0", "Inverse pair at position 0: {H}-{H}"],
        ),
    ],
)
def test_gate_counts_and_patterns(gates, counts, patterns):
    # Texts come from the members: str() in the counts, format(..., "") in the patterns.
    texts = {m.name: format(m, "") for m in GateType}
    report = formal.symbolic_circuit_analysis(build(2, *gates))
    assert list(report["gate_counts"].items()) == [(str(getattr(GateType, n)), k) for n, k in counts]
    assert report["patterns"] == [p.format(**texts) for p in patterns]


@pytest.mark.parametrize(
    "controls, patterns",
    [
        ((None, [0]), []),
        (([0], None), []),
        (([0], [2]), []),
        (([0], [0]), ["Repeated {X} at position 0", "Inverse pair at position 0: {X}-{X}"]),
        (([], None), ["Repeated {X} at position 0", "Inverse pair at position 0: {X}-{X}"]),
    ],
)
def test_neighbour_patterns_compare_controls(controls, patterns):
    texts = {m.name: format(m, "") for m in GateType}
    c = UnifiedCircuit(3)
    for control in controls:
        c.add_gate(GateType.X, targets=[1], controls=control)
    assert formal.symbolic_circuit_analysis(c)["patterns"] == [p.format(**texts) for p in patterns]


def test_rotations_keep_their_pattern_and_their_true_unitary():
    c = build(1, ("RX", [0], 0.3), ("RX", [0], 1.2))
    report = formal.symbolic_circuit_analysis(c)
    assert report["patterns"] == [f"Repeated {format(GateType.RX, '')} at position 0"]
    assert report["is_real"] is False and report["is_hermitian"] is False
    assert formal.verify_circuit_identity(c, build(1, ("RX", [0], 1.5)), "equivalent")["verified"]
    assert formal.verify_circuit_identity(c, build(1, ("RX", [0], -1.5)))["verified"]


@pytest.mark.parametrize(
    "circuit, det, hermitian, real",
    [
        (build(1, ("S", [0])), 1j, False, False),
        (build(1, ("T", [0])), complex(np.exp(1j * PI / 4)), False, False),
        (build(1, ("S", [0]), ("S", [0])), -1, True, True),
        (UnifiedCircuit(0), 1 + 0j, True, True),
        (UnifiedCircuit(3), 1 + 0j, True, True),
    ],
)
def test_determinants_and_matrix_flags(circuit, det, hermitian, real):
    report = formal.symbolic_circuit_analysis(circuit)
    assert report["determinant"] == pytest.approx(det, abs=1e-12)
    assert report["determinant_magnitude"] == pytest.approx(1.0)
    assert (report["is_hermitian"], report["is_real"]) == (hermitian, real)
    if not circuit.gates:
        assert report["gate_counts"] == {} and report["patterns"] == [] and report["n_gates"] == 0


@pytest.mark.parametrize("n", range(1, 6))
def test_determinants_of_random_circuits_match_numpy_on_cirq(ref, rng, n):
    for _ in range(3):
        c = ref.random_circuit(rng, n, 6 * n)
        report = formal.symbolic_circuit_analysis(c)
        # The exact Cirq twin (every gate with the same global phase), identities holding the whole register.
        u = cirq.unitary(ref.to_cirq(c))
        assert report["determinant"] == pytest.approx(complex(np.linalg.det(u)), abs=1e-9)
        assert report["is_hermitian"] == np.allclose(u, u.conj().T)
        assert report["is_real"] == np.allclose(u.imag, 0)


# ---------------------------------------------------------------------------------------------- verifier


@pytest.mark.parametrize("arg, stored", [((), 1e-10), ((1,), 1.0), ((np.float32(0.5),), 0.5), (("0.1",), TypeError)])
def test_verifier_tolerance(arg, stored):
    if stored is TypeError:
        with pytest.raises(TypeError):
            formal.FormalVerifier(*arg)
        return
    v = formal.FormalVerifier(*arg)
    assert type(v.tolerance) is float and v.tolerance == stored


def test_verifier_tolerance_never_reaches_the_fixed_relations():
    report = formal.FormalVerifier(10.0).verify_relationship(X1, Z1, "inverse")
    assert report == {"verified": False, "property": "inverse", "distance_from_identity": 2.0}
    with pytest.raises(TypeError):
        formal.FormalVerifier().verify_relationship(X1, Z1, None)


def test_transformation_reports():
    v = formal.FormalVerifier()
    report = v.verify_transformation(build(1, ("H", [0]), ("H", [0])), UnifiedCircuit(1), "cancel")
    assert list(report) == [
        "transformation",
        "preserves_functionality",
        "input_gates",
        "output_gates",
        "gate_reduction",
        "details",
    ]
    assert report["transformation"] == "cancel" and report["preserves_functionality"] == True  # noqa: E712
    assert (report["input_gates"], report["output_gates"], report["gate_reduction"]) == (2, 0, 2)
    assert report["details"]["unitary_distance"] == pytest.approx(0.0, abs=1e-12)
    resized = v.verify_transformation(X1, build(2, ("X", [0]), ("X", [1])), "widen")
    assert resized["preserves_functionality"] is False and resized["details"] == {
        "reason": "Different number of qubits"
    }
    assert resized["gate_reduction"] == -1
    with pytest.raises(TypeError):
        v.verify_transformation(X1, X1, Name("x"))


def random_optimizable(rng, n, count):
    """Circuits the passes have work on: neighbouring inverse pairs, mergeable rotations, commuting gates."""
    names = ["H", "X", "Y", "Z", "S", "T", "RX", "RY", "RZ"] + (["CNOT", "CZ", "SWAP"] if n > 1 else [])
    c = UnifiedCircuit(n)
    for _ in range(count):
        name = names[rng.integers(len(names))]
        qubits = [int(q) for q in rng.permutation(n)[: 2 if name in ("CNOT", "CZ", "SWAP") else 1]]
        params = {"angle": float(rng.uniform(-PI, PI))} if name.startswith("R") else None
        for _ in range(1 + int(rng.random() < 0.4)):  # doubled gates give the passes something to remove
            c.add_gate(getattr(GateType, name), targets=qubits, parameters=params)
    return c


@pytest.mark.parametrize("strategy", ["basic", "aggressive", "ionq_native", "depth", "gate_count", "auto"])
def test_optimizer_strategies_preserve_function(rng, strategy):
    v = formal.FormalVerifier(1e-9)
    for n in (1, 2, 3, 4):
        original = random_optimizable(rng, n, 12)
        optimized = CircuitOptimizer(strategy=strategy).optimize(original)
        report = v.verify_optimization(original, optimized)
        assert list(report)[-1] == "improvements" and report["transformation"] == "optimization"
        assert report["preserves_functionality"] == True, (strategy, report)  # noqa: E712
        assert cirq.allclose_up_to_global_phase(cirq_unitary(original), cirq_unitary(optimized), atol=1e-8)
        assert report["improvements"] == {
            "gate_count_reduction": len(original.gates) - len(optimized.gates),
            "depth_reduction": original.depth - optimized.depth,
            "original_depth": original.depth,
            "optimized_depth": optimized.depth,
        }


def test_a_transformation_that_drops_a_rotation_is_not_certified():
    original = build(2, ("H", [0]), ("RX", [1], 0.4), ("CNOT", [0, 1]))
    dropped = build(2, ("H", [0]), ("CNOT", [0, 1]))
    report = formal.FormalVerifier().verify_optimization(original, dropped)
    assert report["preserves_functionality"] == False  # noqa: E712
    assert report["improvements"]["gate_count_reduction"] == 1
    deeper = formal.FormalVerifier().verify_optimization(X1, build(1, ("X", [0]), ("Z", [0]), ("Z", [0])))
    assert deeper["improvements"]["depth_reduction"] == -2 and deeper["preserves_functionality"]


CZ_BY_CNOT = build(2, ("H", [1]), ("CNOT", [0, 1]), ("H", [1]))
TOFFOLI_TEXTBOOK = build(
    3,
    ("H", [2]),
    ("CNOT", [1, 2]),
    ("RZ", [2], -PI / 4),
    ("CNOT", [0, 2]),
    ("T", [2]),
    ("CNOT", [1, 2]),
    ("RZ", [2], -PI / 4),
    ("CNOT", [0, 2]),
    ("T", [1]),
    ("T", [2]),
    ("H", [2]),
    ("CNOT", [0, 1]),
    ("T", [0]),
    ("RZ", [1], -PI / 4),
    ("CNOT", [0, 1]),
)


def changed(c, index, name):
    out = UnifiedCircuit(c.n_qubits)
    for i, g in enumerate(c.gates):
        out.add_gate(
            getattr(GateType, name) if i == index else g.gate_type,
            targets=list(g.targets),
            parameters=None if i == index else g.parameters,
        )
    return out


@pytest.mark.parametrize(
    "target, circuit",
    [(cirq.unitary(cirq.CZ), CZ_BY_CNOT), (cirq.unitary(cirq.TOFFOLI), TOFFOLI_TEXTBOOK)],
    ids=["CZ", "TOFFOLI"],
)
def test_decompositions_of_cz_and_toffoli(target, circuit):
    v = formal.FormalVerifier()
    report = v.verify_decomposition(target, circuit)
    assert list(report) == ["decomposition_correct", "details"]
    assert report["decomposition_correct"] == True  # noqa: E712
    assert report["details"]["distance"] == pytest.approx(0.0, abs=1e-12)
    for index in (0, len(circuit.gates) // 2, len(circuit.gates) - 1):
        wrong = changed(circuit, index, "S" if circuit.gates[index].gate_type != GateType.S else "Z")
        assert v.verify_decomposition(target, wrong)["decomposition_correct"] == False  # noqa: E712


def test_comprehensive_reports():
    v = formal.FormalVerifier()
    hh = build(1, ("H", [0]), ("H", [0]))
    report = v.comprehensive_verification(hh)
    assert list(report) == ["properties", "symbolic_analysis", "is_identity"]
    assert report["properties"] == properties.PropertyVerifier(1e-10).check_all_properties(hh)
    assert report["symbolic_analysis"] == formal.symbolic_circuit_analysis(hh)
    assert report["is_identity"]["verified"] and report["is_identity"]["property"] == "equivalent"
    assert report["is_identity"]["distance"] == pytest.approx(0.0, abs=1e-12)
    h = v.comprehensive_verification(build(1, ("H", [0])))["is_identity"]
    assert h["verified"] == False and h["distance"] == pytest.approx(1.0)  # noqa: E712
    assert v.comprehensive_verification(XZXZ)["is_identity"]["verified"]


def test_properties_module_is_looked_up_at_each_use(monkeypatch):
    v = formal.FormalVerifier()
    monkeypatch.setitem(sys.modules, "korvane.verification.properties", None)
    for call in (lambda: v.comprehensive_verification(X1), lambda: v.verify_decomposition(np.eye(2), X1)):
        with pytest.raises(ImportError):
            call()
    assert v.verify_relationship(X1, X1, "inverse")["verified"]
    assert v.verify_transformation(X1, X1, "same")["preserves_functionality"]
    assert v.verify_optimization(X1, X1)["improvements"]["gate_count_reduction"] == 0
    monkeypatch.undo()

    monkeypatch.delattr(properties, "PropertyVerifier")
    with pytest.raises(ImportError, match="PropertyVerifier"):
        v.comprehensive_verification(X1)
    calls = []
    monkeypatch.setattr(properties, "verify_gate_lowering", lambda *a: calls.append(a) or (1, 2, 3))
    with pytest.raises(ValueError):
        v.verify_decomposition("target", X1)
    assert calls == [("target", X1, 1e-10)]


def test_stand_ins_receive_the_documented_arguments(monkeypatch):
    seen = []

    class Recorder:
        def __init__(self, *args):
            seen.append(("init", args))

        def check_all_properties(self, *args):
            seen.append(("check", args))
            return "anything"

    monkeypatch.setattr(properties, "PropertyVerifier", Recorder)
    report = formal.FormalVerifier(0.25).comprehensive_verification(X1)
    assert report["properties"] == "anything" and seen == [("init", (0.25,)), ("check", (X1,))]


def test_callees_are_found_at_call_time(monkeypatch):
    calls = []

    def counting(name, fn):
        def wrapper(*args):
            calls.append(name)
            return fn(*args)

        return wrapper

    monkeypatch.setattr(formal, "_circuit_to_matrix", counting("matrix", eq._circuit_to_matrix))
    monkeypatch.setattr(eq, "check_unitary_equivalence", counting("unitary", eq.check_unitary_equivalence))
    monkeypatch.setattr(eq, "check_circuit_equivalence", counting("circuit", eq.check_circuit_equivalence))
    formal.verify_circuit_identity(X1, Z1, "equivalent")
    assert calls == ["matrix", "matrix", "unitary"]
    calls.clear()
    formal.FormalVerifier().verify_transformation(X1, Z1, "t")
    assert calls == ["circuit"]

    class Overriding(formal.FormalVerifier):
        def verify_transformation(self, a, b, name):
            return {"from": "override", "name": name}

        def verify_relationship(self, a, b, relationship):
            return ("relation", relationship)

    monkeypatch.setattr(eq, "check_unitary_equivalence", lambda *a: (1, 2, 3))
    with pytest.raises(ValueError):
        formal.verify_circuit_identity(X1, Z1, "equivalent")
    o = Overriding()
    assert o.verify_optimization(X1, X1) == {
        "from": "override",
        "name": "optimization",
        "improvements": {"gate_count_reduction": 0, "depth_reduction": 0, "original_depth": 1, "optimized_depth": 1},
    }
    assert o.comprehensive_verification(X1)["is_identity"] == ("relation", "equivalent")


def test_module_surface():
    assert formal.__doc__ == "Formal verification for quantum circuits."
    assert formal.FormalVerifier.__doc__ == "Class for formal verification of quantum circuits."
    for name in ("np", "Dict", "List", "Tuple", "Optional", "Any", "Callable", "UnifiedCircuit", "GateType"):
        assert hasattr(formal, name)
    assert formal._circuit_to_matrix is eq._circuit_to_matrix and formal.UnifiedCircuit is UnifiedCircuit
    assert str(inspect.signature(formal.verify_circuit_identity)).endswith(
        "property_name: str = 'inverse') -> Dict[str, Any]"
    )
    assert list(inspect.signature(formal.FormalVerifier.verify_decomposition).parameters) == [
        "self",
        "target_gate",
        "decomposition",
    ]
