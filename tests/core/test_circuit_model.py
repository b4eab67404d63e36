"""The core circuit model as its users rely on it: gates, layers, binding, depth, copies and JSON."""

import copy
import dataclasses
import json
import math
import os
import pickle
import subprocess
import sys
import time

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import korvane.core as core
from korvane.core import Gate, GateType, Parameter, UnifiedCircuit


def layered_circuit(n_qubits=3):
    c = UnifiedCircuit(n_qubits=n_qubits)
    c.add_parameterized_layer(GateType.RY, "theta_y_0")
    c.add_entangling_layer(GateType.CNOT, pattern="linear")
    c.add_gate(GateType.RZ, targets=[1], parameters={"angle": 0.25})
    c.add_gate(GateType.GPI2, targets=[2], parameters={"phi": -1.5})
    c.add_gate(GateType.X, targets=[0], controls=[2], name="cx_extra")
    return c


# ------------------------------------------------------------------ GateType


def test_gate_type_members_values_and_aliases():
    canonical = [
        "H",
        "X",
        "Y",
        "Z",
        "S",
        "T",
        "SX",
        "RX",
        "RY",
        "RZ",
        "CNOT",
        "CZ",
        "SWAP",
        "TOFFOLI",
        "GPI",
        "GPI2",
        "MS",
    ]
    assert [m.name for m in GateType] == canonical
    assert [m.value for m in GateType] == [n.lower() for n in canonical]
    for alias, member in [("HADAMARD", "H"), ("PAULI_X", "X"), ("PAULI_Y", "Y"), ("PAULI_Z", "Z"), ("CCX", "TOFFOLI")]:
        assert getattr(GateType, alias) is getattr(GateType, member)
        assert getattr(GateType, alias).name == member
    assert GateType.HADAMARD != "h" and GateType.H != GateType.X
    assert {GateType.CCX: 1}[GateType.TOFFOLI] == 1
    assert format(GateType.CNOT, "") == str(GateType.CNOT) == "GateType.CNOT"
    assert pickle.loads(pickle.dumps(GateType.CCX)) is GateType.TOFFOLI


def test_package_reexports_the_model():
    assert (core.UnifiedCircuit, core.Gate, core.GateType, core.Parameter) == (
        UnifiedCircuit,
        Gate,
        GateType,
        Parameter,
    )
    assert UnifiedCircuit.__module__ == "korvane.core.circuit_model"


# ------------------------------------------------------------ Parameter, Gate


def test_parameter_is_a_plain_dataclass_without_arithmetic():
    assert [f.name for f in dataclasses.fields(Parameter)] == ["name", "value", "is_symbolic"]
    p = Parameter("theta", 0.5, True)
    assert p == Parameter(name="theta", value=0.5, is_symbolic=True)
    assert dataclasses.replace(p, value=1.0).value == 1.0
    with pytest.raises(TypeError):
        p + 1.0
    with pytest.raises(TypeError):
        -p


def test_gate_keeps_the_objects_given():
    targets, params, controls = [0, 1], {"angle": 0.3}, [2]
    g = Gate(GateType.RX, targets=targets, parameters=params, controls=controls, name="mine")
    assert g.gate_type is GateType.RX and g.targets is targets and g.parameters is params
    assert g.controls is controls and g.name == "mine"
    same = Gate(gate_type=GateType.RX, targets=targets)
    assert same.targets is targets
    # Defaults: a new empty dict per gate, no controls, the member's value as name.
    a, b = Gate(GateType.H, targets=[0]), Gate(GateType.H, targets=[0], parameters=None)
    assert a.parameters == {} and a.parameters is not b.parameters
    assert a.controls is None and a.name == "h" and Gate(GateType.CCX, targets=[0, 1, 2]).name == "toffoli"
    # Hashable by identity; the five fields are assignable, other attributes need a subclass.
    assert len({a, b, a}) == 2 and a != b
    a.parameters, a.targets = None, (3,)
    assert (a.parameters, a.targets) == (None, (3,))
    with pytest.raises(AttributeError):
        a.extra = 1


def test_gate_text_form_is_stable():
    g = Gate(GateType.RX, targets=[0], parameters={"angle": 0.5})
    assert repr(g) == "Gate(GateType.RX, targets=[0], parameters={'angle': 0.5})"
    assert repr(Gate(GateType.HADAMARD, targets=[1])) == "Gate(GateType.H, targets=[1])"
    assert str(Gate(GateType.X, targets=[0], controls=[1, 2], name="ccx")) == (
        "Gate(GateType.X, targets=[0], controls=[1, 2], name='ccx')"
    )
    assert f"{g}" == repr(g)


def test_circuit_text_form_shows_every_gate():
    c = UnifiedCircuit(n_qubits=3)
    c.add_gate(GateType.HADAMARD, targets=[0])
    c.add_gate(GateType.CNOT, targets=[0, 1])
    c.add_gate(GateType.RY, targets=[1], parameters={"angle": 0.3})
    c.add_gate(GateType.X, targets=[2], controls=[0, 1], name="ccx")
    c.add_gate(GateType.RZ, targets=[2], parameters={"angle": Parameter("t", 0.5, False)})
    c.gates += [Gate(GateType.GPI, targets=[0], parameters={"phi": np.float64(0.1)}, controls=[]), "raw"]
    assert (
        str(c)
        == repr(c)
        == (
            "UnifiedCircuit(n_qubits=3, gates=[H(0), CNOT(0, 1), RY(1, angle=0.3), X(2, controls=[0, 1], name='ccx'), "
            "RZ(2, angle=Parameter(name='t', value=0.5, is_symbolic=False)), GPI(0, phi=np.float64(0.1)), 'raw'])"
        )
    )
    assert str(UnifiedCircuit(n_qubits=0)) == "UnifiedCircuit(n_qubits=0, gates=[])"
    # Floats are written by repr: neighbours print apart.
    a, b = UnifiedCircuit(n_qubits=1), UnifiedCircuit(n_qubits=1)
    a.add_gate(GateType.RX, targets=[0], parameters={"angle": 0.1})
    b.add_gate(GateType.RX, targets=[0], parameters={"angle": math.nextafter(0.1, 1)})
    assert str(a) != str(b)


@pytest.mark.parametrize(
    "gate, text",
    [
        (
            Gate(GateType.X, targets=[0], parameters={"flag": True}),
            "X(0, flag=True)",
        ),  # a bool is not written as an int
        (Gate(GateType.RX, targets=[], parameters={"angle": 0.5}), "RX(angle=0.5)"),
        (Gate(GateType.X, targets=(), controls=[1]), "X(controls=[1])"),
        (Gate(GateType.H, targets=[]), "H()"),
    ],
)
def test_gate_in_the_circuit_text_form(gate, text):
    c = UnifiedCircuit(n_qubits=2)
    c.gates.append(gate)
    assert str(c) == repr(c) == f"UnifiedCircuit(n_qubits=2, gates=[{text}])"


def test_long_circuits_print_whole_in_str_and_cut_in_repr():
    exactly = UnifiedCircuit(n_qubits=1)
    for _ in range(20):
        exactly.add_gate(GateType.H, targets=[0])
    assert repr(exactly) == str(exactly) and repr(exactly).count("H(") == 20  # nothing is cut
    c = UnifiedCircuit(n_qubits=2)
    for i in range(29):
        c.add_gate(GateType.H, targets=[i % 2])
    c.add_gate(GateType.RY, targets=[0], parameters={"angle": 0.3})
    assert str(c).endswith(", H(0), RY(0, angle=0.3)])") and str(c).count("H(") == 29
    assert repr(c).endswith(", H(1), ... 10 more])") and repr(c).count("H(") == 20
    assert str(c).startswith(repr(c).removesuffix(", ... 10 more])"))


# ------------------------------------------------------------ UnifiedCircuit


def test_new_circuit_and_n_qubits_conversion():
    c = UnifiedCircuit(n_qubits=4)
    assert (c.n_qubits, c.gates, c.parameters, c._metadata, c.depth, c.n_parameters) == (4, [], {}, {}, 0, 0)
    assert UnifiedCircuit(0).n_qubits == 0 and UnifiedCircuit(2.9).n_qubits == 2
    other = UnifiedCircuit(4)
    assert other.gates is not c.gates and other._metadata is not c._metadata
    c.label = "open to attributes"
    with pytest.raises(TypeError, match=r"^Argument 'n_qubits' has incorrect type \(expected int, got str\)$"):
        UnifiedCircuit("3")
    with pytest.raises(ValueError, match="n_qubits must be non-negative, got -1"):
        UnifiedCircuit(-1)


def test_gates_is_the_live_list():
    c = UnifiedCircuit(n_qubits=2)
    gates = c.gates
    c.add_gate(GateType.H, targets=[0])
    assert gates is c.gates and len(gates) == 1
    g = Gate(GateType.CNOT, targets=[0, 1])
    c.gates.append(g)
    c.gates.append(g)
    assert c.gates[-1] is g and c.depth == 3
    c.gates = c.gates[:1]
    c.add_gate(GateType.X, targets=[1])
    assert [x.gate_type for x in c.gates] == [GateType.H, GateType.X]


def test_add_gate_appends_exactly_one_gate_with_the_given_objects():
    c = UnifiedCircuit(n_qubits=2)
    targets, params = [1], {"angle": 0.0}
    for _ in range(2):  # angle 0 rotations and repeated X stay: nothing is merged or dropped
        c.add_gate(GateType.RX, targets=targets, parameters=params)
        c.add_gate(GateType.X, targets=[0])
    assert len(c.gates) == 4
    assert c.gates[0].targets is targets and c.gates[2].targets is targets
    assert c.gates[0].parameters is params
    assert c.gates[1].parameters == {} and c.gates[1].controls is None and c.gates[1].name == "x"
    assert c.add_gate(GateType.CZ, targets=[0, 1], controls=[5], name="wide") is None
    assert (c.gates[-1].controls, c.gates[-1].name) == ([5], "wide")


@pytest.mark.parametrize(
    "pattern, n, pairs",
    [
        ("linear", 4, [[0, 1], [1, 2], [2, 3]]),
        ("circular", 4, [[0, 1], [1, 2], [2, 3], [3, 0]]),
        ("circular", 2, [[0, 1]]),
        ("full", 4, [[0, 1], [0, 2], [0, 3], [1, 2], [1, 3], [2, 3]]),
        ("linear", 1, []),
        ("full", 0, []),
    ],
)
def test_entangling_layer_patterns(pattern, n, pairs):
    c = UnifiedCircuit(n_qubits=n)
    c.add_entangling_layer(GateType.CNOT, pattern=pattern)
    assert [g.targets for g in c.gates] == pairs
    assert all(g.gate_type is GateType.CNOT and g.parameters == {} for g in c.gates)


def test_entangling_layer_default_and_unknown_pattern():
    c = UnifiedCircuit(n_qubits=3)
    c.add_entangling_layer(GateType.CZ)
    assert [g.targets for g in c.gates] == [[0, 1], [1, 2]]
    for bad in ["Linear", "ring", None]:
        with pytest.raises(ValueError) as err:
            c.add_entangling_layer(GateType.CNOT, pattern=bad)
        assert str(err.value) == f"Unknown entanglement pattern: {bad}"
    assert len(c.gates) == 2


def test_parameterized_layer_names_and_symbolic_angles():
    c = UnifiedCircuit(n_qubits=3)
    c.add_parameterized_layer(GateType.RY, "input_encoding")
    c.add_parameterized_layer(GateType.RZ, "theta_y_0")
    names = ["input_encoding_0", "input_encoding_1", "input_encoding_2", "theta_y_0_0", "theta_y_0_1", "theta_y_0_2"]
    assert c.get_parameter_names() == names and list(c.parameters) == names
    assert [g.targets for g in c.gates] == [[0], [1], [2]] * 2
    first = c.gates[0].parameters["angle"]
    assert first is c.parameters["input_encoding_0"]
    assert (first.name, first.is_symbolic) == ("input_encoding_0", True)
    assert c.n_parameters == 6 and c.copy().get_parameter_names() == names
    with pytest.raises(ValueError, match="Parameter 'theta_y_0_0' already exists"):
        c.add_parameterized_layer(GateType.RX, "theta_y_0")
    with pytest.raises(TypeError, match=r"Argument 'prefix' has incorrect type \(expected str, got int\)"):
        c.add_parameterized_layer(GateType.RX, 7)
    assert len(c.gates) == 6


def test_bind_parameters_subset_unknown_names_and_plain_floats():
    c = UnifiedCircuit(n_qubits=2)
    c.add_parameterized_layer(GateType.RX, "a")
    c.add_gate(GateType.RZ, targets=[0], parameters={"angle": 0.5})
    before = c.to_json()
    b = c.bind_parameters({"a_0": np.float32(0.25), "a_1": 2, "unused": 9.0})
    assert c.to_json() == before and b is not c and b.gates is not c.gates
    angles = [g.parameters["angle"] for g in b.gates]
    assert angles == [0.25, 2.0, 0.5] and [type(x) for x in angles] == [float, float, float]
    assert b.gates[2] is c.gates[2]  # untouched gates are shared, bound ones are new
    assert b.gates[0] is not c.gates[0] and b.gates[0].targets is c.gates[0].targets
    assert b.get_parameter_names() == [] and b.parameters["a_0"] == Parameter("a_0", 0.25, False)

    part = c.bind_parameters({"a_1": 1.0})
    assert part.gates[0].parameters["angle"] is c.parameters["a_0"]
    assert part.get_parameter_names() == ["a_0"] and part.n_parameters == 3
    assert type(part) is UnifiedCircuit and part.n_qubits == 2


def test_bind_parameters_refuses_bad_arguments_before_building():
    c = UnifiedCircuit(n_qubits=1)
    c.add_parameterized_layer(GateType.RX, "a")
    with pytest.raises(TypeError, match=r"Argument 'values' has incorrect type \(expected dict, got list\)"):
        c.bind_parameters([("a_0", 1.0)])
    with pytest.raises(TypeError, match="must be real number"):
        c.bind_parameters({"a_0": "1.0"})


@pytest.mark.parametrize(
    "gates, depth",
    [
        ([], 0),
        ([("h", [0])], 1),
        ([("h", [0]), ("h", [1]), ("h", [2])], 1),
        ([("h", [0]), ("h", [0]), ("h", [1])], 2),
        ([("h", [0]), ("cnot", [0, 1]), ("h", [2]), ("cnot", [1, 2])], 3),
        ([("cnot", [0, 1]), ("cnot", [2, 3]), ("cnot", [1, 2]), ("h", [0])], 2),
        ([("toffoli", [0, 1, 2]), ("h", [1])], 2),
        ([("x", [7]), ("x", [-1]), ("x", [7])], 2),  # depth does not range-check gates appended directly
        ([("x", [])], 0),  # a gate on no qubits opens no layer, as in Qiskit's depth
        ([("x", []), ("h", [0]), ("x", []), ("h", [0])], 2),
    ],
)
def test_depth_is_the_asap_layer_count(gates, depth):
    c = UnifiedCircuit(n_qubits=4)
    for kind, targets in gates:
        c.gates.append(Gate(GateType(kind), targets=targets))
    assert c.depth == depth


def test_depth_counts_controls_and_follows_the_list():
    c = UnifiedCircuit(n_qubits=3)
    c.add_gate(GateType.H, targets=[2])
    c.add_gate(GateType.X, targets=[0], controls=[2])  # waits for qubit 2
    c.add_gate(GateType.X, targets=[1], controls=[])  # empty controls: parallel with the first
    assert c.depth == 2
    c.gates.pop(0)
    assert c.depth == 1
    with pytest.raises(AttributeError):
        c.depth = 5


@pytest.mark.parametrize("seed", range(5))
def test_depth_matches_qiskit_on_random_circuits(seed):
    qiskit = pytest.importorskip("qiskit")
    rng = np.random.default_rng(seed)
    c, qc = UnifiedCircuit(n_qubits=6), qiskit.QuantumCircuit(6)
    for _ in range(60):
        qubits = [int(q) for q in rng.permutation(6)[: rng.integers(1, 4)]]
        if len(qubits) == 1:
            c.add_gate(GateType.H, targets=qubits)
            qc.h(qubits[0])
        elif rng.random() < 0.5:
            c.add_gate(GateType.CNOT, targets=qubits[:2])
            qc.cx(*qubits[:2])
        else:  # X on the last qubit, controlled by the others
            c.add_gate(GateType.X, targets=qubits[-1:], controls=qubits[:-1])
            qc.mcx(qubits[:-1], qubits[-1])
    assert c.depth == qc.depth()


def test_n_parameters_counts_gates_with_an_angle():
    c = UnifiedCircuit(n_qubits=2)
    c.add_parameterized_layer(GateType.RY, "w")
    for parameters in [{"angle": 0.1}, {"angle": np.float64(0.2)}, {"phi": 0.3}, None]:
        c.add_gate(GateType.RZ, targets=[0], parameters=parameters)
    c.add_gate(GateType.MS, targets=[0, 1], parameters={"angle": 0.0})
    c.gates.append(Gate(GateType.H, targets=[1]))
    c.gates[-1].parameters = None
    assert c.n_parameters == 5


# -------------------------------------------------------------------- copies


def test_copy_is_independent():
    c = layered_circuit()
    c._metadata["noise_model"] = {"p": [0.1, 0.2]}
    c.tag = ["x"]
    d = c.copy()
    assert d.to_json() == c.to_json() and type(d) is UnifiedCircuit
    assert d.gates is not c.gates and d.gates[0] is not c.gates[0]
    assert d.gates[0].targets is not c.gates[0].targets
    # Sharing inside the copy mirrors the original: the gate's Parameter is the circuit's Parameter.
    assert d.gates[0].parameters["angle"] is d.parameters["theta_y_0_0"]
    assert d.parameters["theta_y_0_0"] is not c.parameters["theta_y_0_0"]

    before = c.to_json()
    d.gates[0].targets.append(5)
    d.gates[3].parameters["angle"] = 9.0
    d.parameters["theta_y_0_1"].value = 4.0
    d.gates.append(Gate(GateType.H, targets=[0]))
    d._metadata["noise_model"]["p"].append(0.3)
    d.tag.append("y")
    assert c.to_json() == before
    assert c._metadata == {"noise_model": {"p": [0.1, 0.2]}} and c.tag == ["x"]


class TaggedCircuit(UnifiedCircuit):
    pass


class TaggedGate(Gate):
    def __init__(self, *args, tag, **kwargs):
        super().__init__(*args, **kwargs)
        self.tag = tag


def test_copy_keeps_subclasses_and_shared_gates_and_works_with_deepcopy():
    c = TaggedCircuit(n_qubits=2)
    g = TaggedGate(GateType.RX, targets=[0], parameters={"angle": Parameter("p")}, tag=[1])
    c.gates += [g, g]
    c._metadata["obj"] = object()
    for d in (c.copy(), copy.deepcopy(c)):
        assert type(d) is TaggedCircuit and type(d.gates[0]) is TaggedGate
        assert d.gates[0] is d.gates[1] and d.gates[0] is not g
        assert d.gates[0].tag == [1] and d.gates[0].tag is not g.tag
        assert d.gates[0].parameters == g.parameters and d.gates[0].parameters is not g.parameters
        assert d._metadata["obj"] is not c._metadata["obj"]
    b = c.bind_parameters({"p": 0.5})
    assert type(b) is TaggedCircuit and type(b.gates[0]) is TaggedGate and b.gates[0] is b.gates[1]
    assert (b.gates[0].tag, b.gates[0].parameters, g.parameters["angle"]) == ([1], {"angle": 0.5}, Parameter("p"))
    assert type(TaggedCircuit.from_json(c.to_json())) is TaggedCircuit
    assert pickle.loads(pickle.dumps(layered_circuit())).to_json() == layered_circuit().to_json()


# ---------------------------------------------------------------------- JSON


def test_to_json_golden_form():
    c = UnifiedCircuit(n_qubits=2)
    c.add_parameterized_layer(GateType.RX, "t")
    c.add_gate(GateType.CNOT, targets=[0, 1])
    c.add_gate(GateType.GPI, targets=[1], parameters={"phi": 0.1, "angle": np.int64(3)}, controls=[0], name="g")
    p = {"name": "t_0", "value": 0.0, "is_symbolic": True}
    assert json.loads(c.to_json()) == {
        "n_qubits": 2,
        "parameters": {"t_0": p, "t_1": {**p, "name": "t_1"}},
        "gates": [
            {"gate_type": "rx", "targets": [0], "parameters": {"angle": p}},
            {"gate_type": "rx", "targets": [1], "parameters": {"angle": {**p, "name": "t_1"}}},
            {"gate_type": "cnot", "targets": [0, 1]},
            {"gate_type": "gpi", "targets": [1], "parameters": {"angle": 3, "phi": 0.1}, "controls": [0], "name": "g"},
        ],
    }


def test_to_json_is_equal_for_equal_circuits_and_differs_otherwise():
    def build(angle, order):
        c = UnifiedCircuit(n_qubits=2)
        params = dict(sorted({"angle": angle, "extra": 1}.items(), reverse=order))
        c.add_gate(GateType.RX, targets=[0], parameters=params)
        return c

    assert build(0.1, False).to_json() == build(0.1, True).to_json()
    assert build(0.1, False).to_json() == build(np.float64(0.1), False).to_json()
    assert build(0.1, False).to_json() != build(0.1 + 1e-16, False).to_json()
    assert build(1, False).to_json() != build(1.0, False).to_json()
    assert '"angle": 0.30000000000000004' in build(0.1 + 0.2, False).to_json()
    c = layered_circuit()
    assert c.bind_parameters({"theta_y_0_0": 0.5}).to_json() != c.bind_parameters({"theta_y_0_0": 0.6}).to_json()


HASH_SEED_SCRIPT = """
import hashlib
from korvane.core.circuit_model import GateType, UnifiedCircuit
c = UnifiedCircuit(n_qubits=3)
c.add_parameterized_layer(GateType.RY, "theta")
c.add_entangling_layer(GateType.CNOT, pattern="full")
c.add_gate(GateType.RZ, targets=[2], parameters={"zeta": 1, "angle": 0.5, "alpha": -2.5, "mu": 3})
c.add_gate(GateType.X, targets=[0], controls=[1, 2], name="named")
print(hashlib.sha256(c.bind_parameters({"theta_1": 0.7}).to_json().encode()).hexdigest())
"""


def test_to_json_is_independent_of_the_hash_seed():
    digests = set()
    for seed in ("1", "2", "12345"):
        env = dict(os.environ, PYTHONHASHSEED=seed, PYTHONPATH=os.pathsep.join(sys.path))
        out = subprocess.run(
            [sys.executable, "-c", HASH_SEED_SCRIPT], env=env, capture_output=True, text=True, check=True, timeout=60
        )
        digests.add(out.stdout.strip())
    assert len(digests) == 1 and len(digests.pop()) == 64


@given(st.floats(allow_nan=False, allow_infinity=False) | st.integers(-(2**80), 2**80))
def test_json_writes_numbers_as_python_does_and_reads_them_back(x):
    c = UnifiedCircuit(n_qubits=1)
    c.add_gate(GateType.RZ, targets=[0], parameters={"angle": x})
    text = c.to_json()
    assert f'"parameters": {{"angle": {x!r}}}' in text
    back = UnifiedCircuit.from_json(text).gates[0].parameters["angle"]
    assert type(back) is type(x) and repr(back) == repr(x)


def test_json_round_trip_restores_gates_parameters_and_width():
    c = layered_circuit(4)
    c.add_gate(GateType.MS, targets=[0, 3], parameters={"angle": -0.0})
    c.add_gate(GateType.SWAP, targets=(1, 2), controls=[])
    c.add_gate(GateType.RX, targets=[3], parameters={"angle": 10**30})
    c.add_gate(GateType.H, targets=[0], name='quote " back\\slash\nnewline \u00e9 \U0001f600')
    c = c.bind_parameters({"theta_y_0_2": 1.25})
    text = c.to_json()
    d = UnifiedCircuit.from_json(text)
    assert type(d) is UnifiedCircuit and d.n_qubits == 4 and d.to_json() == text
    assert d.get_parameter_names() == c.get_parameter_names()
    assert d.parameters == c.parameters
    for a, b in zip(c.gates, d.gates, strict=True):
        assert (a.gate_type, list(a.targets), a.parameters, a.controls, a.name) == (
            b.gate_type,
            b.targets,
            b.parameters,
            b.controls,
            b.name,
        )
    assert d.gates[0].parameters["angle"] is d.parameters["theta_y_0_0"]
    assert math.copysign(1.0, d.gates[-4].parameters["angle"]) == -1.0
    assert (d.gates[-3].controls, d.gates[-4].controls, d.gates[-2].parameters) == ([], None, {"angle": 10**30})
    assert (d.depth, d.n_parameters) == (c.depth, c.n_parameters)


def test_to_json_refuses_values_json_cannot_hold():
    c = UnifiedCircuit(n_qubits=1)
    c.add_gate(GateType.RX, targets=[0], parameters={"angle": float("nan")})
    with pytest.raises(ValueError, match="gate 0 parameter 'angle' as JSON: nan is not a finite number"):
        c.to_json()
    c.gates[0].parameters["angle"] = 1j
    with pytest.raises(TypeError, match="unsupported type 'complex'"):
        c.to_json()
    c.gates[0] = Gate("rx", targets=[0])
    with pytest.raises(TypeError, match="is not a GateType member"):
        c.to_json()


def _gate_doc(**gate):
    return json.dumps({"n_qubits": 2, "parameters": {}, "gates": [{"gate_type": "h", "targets": [0], **gate}]})


@pytest.mark.parametrize(
    "text",
    [
        "",
        "not json",
        "[]",
        "{}",
        '{"n_qubits": 2}',
        '{"n_qubits": 2, "gates": {}}',
        '{"n_qubits": -1, "gates": []}',
        '{"n_qubits": 2.0, "gates": []}',
        '{"n_qubits": true, "gates": []}',
        '{"n_qubits": 100000000000000000000000000000, "gates": []}',
        '{"n_qubits": 2, "gates": [], "extra": 1}',
        '{"n_qubits": 2, "gates": [], "parameters": {"p": {"name": "p", "value": 0.0}}}',
        '{"n_qubits": 2, "gates": [], "parameters": {"p": {"name": "p", "value": NaN, "is_symbolic": true}}}',
        _gate_doc(gate_type="hadamard"),
        _gate_doc(gate_type="H"),
        _gate_doc(gate_type="h\u0000"),
        _gate_doc(gate_type=1),
        _gate_doc(targets=[0.0]),
        _gate_doc(targets=["0"]),
        _gate_doc(targets=[True]),
        _gate_doc(targets=0),
        _gate_doc(targets=[10**30]),
        _gate_doc(targets=[2]),
        _gate_doc(targets=[-1]),
        _gate_doc(gate_type="cnot", targets=[0, 1], controls=[7]),
        _gate_doc(controls=[None]),
        _gate_doc(name=3),
        _gate_doc(parameters={"angle": "0.5"}),
        _gate_doc(parameters={"angle": None}),
        _gate_doc(parameters={"angle": [0.5]}),
        _gate_doc(qubits=[0]),
        _gate_doc(parameters={"angle": {"name": "p", "value": 0.0, "is_symbolic": 1}}),
        _gate_doc(parameters={"angle": 1.5}).replace("1.5", "1e400"),
        _gate_doc(parameters={"angle": float("inf")}),
        _gate_doc().replace('"parameters": {}', '"parameters": {"x": 1.0}'),
        "[" * 100000 + "]" * 100000,
    ],
)
def test_from_json_refuses_malformed_text_quickly(text):
    start = time.perf_counter()
    with pytest.raises(ValueError):
        UnifiedCircuit.from_json(text)
    assert time.perf_counter() - start < 0.5


@pytest.mark.parametrize(
    "text, message, cause",
    [
        ("", "Expecting value: line 1 column 1 (char 0)", json.JSONDecodeError),
        ("   ", "Expecting value: line 1 column 4 (char 3)", json.JSONDecodeError),
        (
            '{"n_qubits": 1,',
            "Expecting property name enclosed in double quotes: line 1 column 16 (char 15)",
            json.JSONDecodeError,
        ),
        ("{} trailing", "Extra data: line 1 column 4 (char 3)", json.JSONDecodeError),
        ("[" * 100000, "nested too deeply", RecursionError),
    ],
)
def test_undecodable_text_is_invalid_circuit_json_chained_to_the_parser_error(text, message, cause):
    with pytest.raises(ValueError) as info:
        UnifiedCircuit.from_json(text)
    assert type(info.value) is ValueError and str(info.value) == "Invalid circuit JSON: " + message
    assert type(info.value.__cause__) is cause
    if cause is json.JSONDecodeError:
        assert str(info.value.__cause__) == message


def test_from_json_accepts_only_str_and_leaves_no_partial_circuit():
    with pytest.raises(TypeError, match=r"Argument 'text' has incorrect type \(expected str, got bytes\)"):
        UnifiedCircuit.from_json(b"{}")
    with pytest.raises(ValueError, match=r"^Invalid circuit JSON: gate 1 has an unknown gate_type 'nope'$"):
        UnifiedCircuit.from_json(
            '{"n_qubits": 1, "gates": [{"gate_type": "h", "targets": [0]}, {"gate_type": "nope", "targets": [0]}]}'
        )
    c = UnifiedCircuit.from_json('{"n_qubits": 3, "gates": [{"gate_type": "toffoli", "targets": [0, 1, 2]}]}')
    assert c.gates[0].gate_type is GateType.CCX and c.parameters == {} and c._metadata == {}


def _backend_hadamard():
    from korvane.backends.backend_protocol import GateType as BackendGateType

    return BackendGateType.HADAMARD


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (
            ("hadamard", [0]),
            {},
            TypeError,
            r"^gate_type must be a member of korvane.core GateType, got str 'hadamard'$",
        ),
        ((None, [0]), {}, TypeError, r"^gate_type must be a member of korvane.core GateType, got NoneType None$"),
        (
            (_backend_hadamard(), [0]),
            {},
            TypeError,
            r"^gate_type must be a member of korvane.core GateType, got GateType.HADAMARD of "
            r"korvane.backends.backend_protocol.GateType, the backend interface's separate enumeration$",
        ),
        ((GateType.H, [5]), {}, ValueError, r"^Gate acts on qubit 5 but circuit has only 2 qubits$"),
        ((GateType.H, [-1]), {}, ValueError, r"^Gate acts on qubit -1, but qubit indices start at 0$"),
        ((GateType.H, 0), {}, TypeError, r"^targets must be a sequence of qubit indices, got int 0$"),
        ((GateType.H, "0"), {}, TypeError, r"^targets must be a sequence of qubit indices, got str '0'$"),
        (
            (GateType.H, [0.0]),
            {},
            TypeError,
            r"^targets must be a sequence of qubit indices, got float 0.0 in \[0.0\]$",
        ),
        ((GateType.RX, [0], 0.5), {}, TypeError, r"^parameters must be a dict or None, got float 0.5$"),
        (
            (GateType.RX, [0], {"angle": "0.5"}),
            {},
            TypeError,
            r"^Gate parameter 'angle' must be a real number or a Parameter, got str '0.5'$",
        ),
        (
            (GateType.GPI, [0], {"phi": 1j}),
            {},
            TypeError,
            r"^Gate parameter 'phi' must be a real number or a Parameter, got complex 1j$",
        ),
    ],
)
def test_add_gate_refuses_what_no_user_of_the_circuit_can_read(args, kwargs, error, message):
    c = UnifiedCircuit(2)
    with pytest.raises(error, match=message):
        c.add_gate(*args, **kwargs)
    assert c.gates == [] and c.parameters == {}


def test_add_gate_keeps_what_its_users_pass():
    c = UnifiedCircuit(3)
    targets = (np.int64(2), 0)
    c.add_gate(GateType.HADAMARD, targets)  # the core aliases are the core members
    c.add_gate(GateType.RZ, [1], {"angle": np.float32(0.25)})
    c.add_gate(GateType.RX, [1], {"angle": None})
    c.add_gate(GateType.MS, [0, 1], {"angle": 1, "note": "free text"})
    assert c.gates[0].targets is targets and c.gates[0].gate_type is GateType.H
    assert len(c.gates) == 4


def test_a_parameter_given_as_an_angle_is_registered_once():
    c = UnifiedCircuit(2)
    theta = Parameter("theta")
    c.add_gate(GateType.RX, [0], {"angle": theta})
    c.add_gate(GateType.RY, [1], {"angle": theta})
    c.add_gate(GateType.GPI, [1], {"phi": Parameter("phi", 0.5, True)})
    assert c.get_parameter_names() == ["theta", "phi"] and c.parameters["theta"] is theta
    bound = c.bind_parameters({"theta": 1.5, "phi": 0.25})
    assert [g.parameters for g in bound.gates] == [{"angle": 1.5}, {"angle": 1.5}, {"phi": 0.25}]
    layered = UnifiedCircuit(1)
    layered.add_parameterized_layer(GateType.RX, "a")
    layered.add_gate(GateType.RZ, [0], {"angle": layered.parameters["a_0"]})  # already known: kept as it is
    assert layered.get_parameter_names() == ["a_0"]
    for bad in ("rx", _backend_hadamard()):
        with pytest.raises(TypeError, match="gate_type must be a member of korvane.core GateType"):
            layered.add_parameterized_layer(bad, "b")
        with pytest.raises(TypeError, match="gate_type must be a member of korvane.core GateType"):
            layered.add_entangling_layer(bad)
