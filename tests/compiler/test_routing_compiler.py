"""Placement, SWAP routing and compilation."""

import dataclasses
import logging

import numpy as np
import pytest
from korvane.compiler.routing_compiler import CircuitCompiler, CompilationResult, compile_circuit
from korvane.compiler.topology import DeviceTopology, create_topology

import korvane.core
from circuit_checks import circuit, equal_up_to_phase, unitary
from korvane.core import Gate, UnifiedCircuit
from korvane.core import GateType as G

LOGGER = "korvane.compiler.routing_compiler"


class Stub:
    """A topology that answers exactly what a test gives it and records every query."""

    def __init__(self, n_qubits, neighbors=None, connected=(), paths=None, name="stub"):
        self.n_qubits, self.name = n_qubits, name
        self.neighbors, self.paths = neighbors or {}, paths or {}
        self.connected = {frozenset(p) for p in connected}
        self.queries = []

    def get_neighbors(self, q):
        self.queries.append(("neighbors", q))
        return self.neighbors.get(q, [])

    def is_connected(self, a, b):
        self.queries.append(("connected", a, b))
        return frozenset((a, b)) in self.connected

    def shortest_path(self, a, b):
        self.queries.append(("path", a, b))
        return self.paths[(a, b)]


def gates_of(c):
    return [(g.gate_type, g.targets) for g in c.gates]


# ----------------------------------------------------------------- placement


@pytest.mark.parametrize(
    "gates, neighbors, expected",
    [
        ([(G.CNOT, [3, 1]), (G.CZ, [1, 3]), (G.CNOT, [0, 2]), (G.H, [0])], {0: [1]}, [(1, 0), (3, 1), (0, 2), (2, 3)]),
        ([(G.CNOT, [2, 0]), (G.CNOT, [1, 3])], {0: [3]}, [(0, 0), (2, 3), (1, 1), (3, 2)]),
        ([(G.H, [0]), (G.TOFFOLI, [0, 1, 2]), (G.X, [3])], {}, [(0, 0), (1, 1), (2, 2), (3, 3)]),
        ([(G.CNOT, [2, 3])], {}, [(2, 0), (3, 1), (0, 2), (1, 3)]),
    ],
)
def test_initial_placement(gates, neighbors, expected):
    c = circuit(4, *gates)
    mapping = CircuitCompiler(Stub(4, neighbors))._initial_placement(c)
    assert list(mapping.items()) == expected


def test_placement_on_a_full_device_leaves_the_rest_out():
    c = UnifiedCircuit(n_qubits=10**9)
    c.gates.append(Gate(G.CNOT, targets=[5, 7]))
    assert CircuitCompiler(Stub(3, {0: [2]}))._initial_placement(c) == {5: 0, 7: 2, 0: 1}


def test_find_connected_qubit():
    compiler = CircuitCompiler(Stub(4, {2: [3, 1], 1: [0]}))
    assert compiler._find_connected_qubit(2, {3}) == 1
    assert compiler._find_connected_qubit(1, {0, 1}) == 2
    assert compiler._find_connected_qubit(2, {0, 1, 2, 3}) == 3
    for qubit, used in [(True, set()), (2.0, set()), (2, frozenset()), (2, [3])]:
        with pytest.raises(TypeError):
            compiler._find_connected_qubit(qubit, used)


def test_neighbours_are_converted_to_int():
    compiler = CircuitCompiler(Stub(4, {0: [np.int64(2)]}))
    q = compiler._find_connected_qubit(0, {0})
    assert q == 2 and type(q) is int


# ------------------------------------------------------------------- routing


def test_route_along_a_path():
    stub = Stub(4, connected=[(0, 1), (1, 2), (2, 3)], paths={(0, 3): [0, 1, 2, 3]})
    c = circuit(4, (G.CNOT, [0, 3]))
    mapping = {0: 0, 1: 1, 2: 2, 3: 3}
    routed, final, swaps = CircuitCompiler(stub)._route_circuit(c, mapping)
    assert gates_of(routed) == [(G.SWAP, [0, 1]), (G.SWAP, [1, 2]), (G.CNOT, [2, 3])]
    assert list(final.items()) == [(0, 2), (1, 0), (2, 1), (3, 3)] and swaps == 2
    assert mapping == {0: 0, 1: 1, 2: 2, 3: 3} and routed.n_qubits == 4


def counted_topology(how, calls, monkeypatch):
    """A 4-qubit line whose is_connected and shortest_path are replaced (by a subclass, on the class or on the
    instance) with ones that record each call."""
    own_connected, own_path = DeviceTopology.is_connected, DeviceTopology.shortest_path

    def is_connected(self, a, b):
        calls.append(("connected", a, b))
        return own_connected(self, a, b)

    def shortest_path(self, a, b):
        calls.append(("path", a, b))
        return own_path(self, a, b)

    if how == "subclass":
        return type("Counted", (DeviceTopology,), {"is_connected": is_connected, "shortest_path": shortest_path})(
            "linear", 4
        )
    if how == "class":
        monkeypatch.setattr(DeviceTopology, "is_connected", is_connected)
        monkeypatch.setattr(DeviceTopology, "shortest_path", shortest_path)
        return DeviceTopology("linear", 4)
    t = DeviceTopology("linear", 4)
    t.is_connected = lambda a, b: is_connected(t, a, b)
    t.shortest_path = lambda a, b: shortest_path(t, a, b)
    return t


@pytest.mark.parametrize("how", ["subclass", "class", "instance"])
def test_replaced_topology_queries_are_asked_at_every_gate(how, monkeypatch):
    """The library's own topology is asked once per pair of physical qubits; replaced queries at every gate,
    with the same routing."""
    c = circuit(4, (G.CNOT, [1, 3]), (G.CNOT, [2, 3]), (G.CNOT, [0, 1]), (G.CNOT, [0, 1]))  # physical (1, 3) twice
    mapping = {0: 0, 1: 1, 2: 2, 3: 3}
    routed, final, swaps = CircuitCompiler(create_topology("linear", n_qubits=4))._route_circuit(c, mapping)
    calls = []
    routed_again, final_again, swaps_again = CircuitCompiler(counted_topology(how, calls, monkeypatch))._route_circuit(
        c, mapping
    )
    assert (gates_of(routed_again), final_again, swaps_again) == (gates_of(routed), final, swaps)
    assert [q[0] for q in calls].count("connected") == len(c.gates) and calls.count(("path", 1, 3)) == 2


def test_route_through_an_empty_position():
    stub = Stub(3, connected=[(0, 1), (1, 2)], paths={(0, 2): [0, 1, 2]})
    c = circuit(2, (G.CNOT, [0, 1]), (G.H, [0]))
    routed, final, swaps = CircuitCompiler(stub)._route_circuit(c, {0: 0, 1: 2})
    assert gates_of(routed) == [(G.SWAP, [0, 1]), (G.CNOT, [1, 2]), (G.H, [1])]
    assert final == {0: 1, 1: 2} and swaps == 1 and routed.n_qubits == 3


def test_wide_gates_are_mapped_without_queries():
    stub = Stub(5)
    c = circuit(3, (G.TOFFOLI, [0, 1, 2]))
    routed, final, swaps = CircuitCompiler(stub)._route_circuit(c, {0: 4, 1: 0, 2: 2})
    assert gates_of(routed) == [(G.TOFFOLI, [4, 0, 2])] and stub.queries == [] and swaps == 0


def test_routed_gates_keep_parameters_name_and_order():
    stub = Stub(2, connected=[(0, 1)])
    c = circuit(2, (G.RZ, [1], 0.5), (G.CNOT, [1, 0]), (G.SWAP, [0, 1]))
    c.gates[0].name = "mine"
    c.gates[0].controls = [0]
    routed, _, swaps = CircuitCompiler(stub)._route_circuit(c, {0: 1, 1: 0})
    assert gates_of(routed) == [(G.RZ, [0]), (G.CNOT, [0, 1]), (G.SWAP, [1, 0])] and swaps == 0
    assert routed.gates[0].parameters is c.gates[0].parameters and routed.gates[0].name == "mine"
    assert routed.gates[0].controls == [1]  # mapped like the targets


def test_route_errors():
    compiler = CircuitCompiler(Stub(6))
    c = UnifiedCircuit(n_qubits=6)
    c.gates.append(Gate(G.H, targets=[5]))
    with pytest.raises(KeyError) as info:
        compiler._route_circuit(c, {0: 0})
    assert info.value.args == (5,)

    class Mapping(dict):
        pass

    with pytest.raises(TypeError):
        compiler._route_circuit(c, Mapping({5: 0}))


# ------------------------------------------------------------------- compile


def test_compile_size_check_logs_nothing(caplog):
    caplog.set_level(logging.DEBUG)
    with pytest.raises(ValueError, match="^Circuit has 3 qubits but device only has 2$"):
        CircuitCompiler(create_topology("linear", n_qubits=2)).compile(circuit(3, (G.H, [0])))
    assert caplog.records == []


def test_compile_log_lines_and_result(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    c = circuit(3, (G.CNOT, [0, 1]), (G.CNOT, [0, 1]), (G.CNOT, [0, 2]))
    r = CircuitCompiler(create_topology("linear", n_qubits=3), optimization_level=0).compile(c)
    assert [(rec.levelname, rec.getMessage()) for rec in caplog.records if rec.name == LOGGER] == [
        ("INFO", "Compiling circuit with 3 gates"),
        ("DEBUG", "Initial placement: {0: 0, 1: 1, 2: 2}"),
        ("INFO", "Routing added 1 SWAP gates"),
    ]
    assert r.swap_count == 1 and r.final_mapping == {0: 1, 1: 0, 2: 2}
    assert [g.gate_type for g in r.compiled_circuit.gates].count(G.CNOT) == 3 + 3
    assert (r.gate_count_original, r.gate_count_compiled) == (3, 6) and r.original_depth == 3
    assert list(r.metadata.items()) == [("topology", "linear_3"), ("optimization_level", 0)]


def test_result_record():
    assert dataclasses.is_dataclass(CompilationResult)
    assert CompilationResult.__doc__.startswith("Result from circuit compilation.\n")
    assert len(dataclasses.fields(CompilationResult)) == 9
    assert all(f.default is dataclasses.MISSING for f in dataclasses.fields(CompilationResult))


@pytest.mark.parametrize(
    "gates, depth",
    [
        ([], 0),
        ([(G.H, [0]), (G.H, [1])], 1),
        ([(G.CNOT, [0, 1]), (G.H, [0])], 2),
        ([(G.X, [0]), (G.X, [0]), (G.CNOT, [0, 1])], 3),
        ([(G.TOFFOLI, [0, 1, 2]), (G.H, [2])], 2),
    ],
)
def test_calculate_depth(gates, depth):
    assert CircuitCompiler(Stub(3))._calculate_depth(circuit(3, *gates)) == depth


def test_calculate_depth_errors_and_huge_registers():
    compiler = CircuitCompiler(Stub(3))
    c = UnifiedCircuit(n_qubits=2)
    c.gates.append(Gate(G.H, targets=[2]))
    with pytest.raises(IndexError):
        compiler._calculate_depth(c)
    c.gates[0] = Gate(G.H, targets=[-1])
    with pytest.raises(IndexError):
        compiler._calculate_depth(c)
    c.gates[0] = Gate(G.H, targets=[])
    with pytest.raises(ValueError):
        compiler._calculate_depth(c)
    big = UnifiedCircuit(n_qubits=10**15)
    big.gates.append(Gate(G.H, targets=[10**14]))
    assert compiler._calculate_depth(big) == 1


def test_levels_and_argument_checks():
    topology = create_topology("linear", n_qubits=3)
    assert CircuitCompiler(topology, optimization_level=2.7).optimization_level == 2
    assert CircuitCompiler(topology, optimization_level=True).optimization_level == 1
    for bad in (dict(optimization_level="2"), dict(native_gates=[G.RX]), dict(native_gates=frozenset({G.RX}))):
        with pytest.raises(TypeError):
            CircuitCompiler(topology, **bad)
    native = {G.RX, G.RY, G.RZ, G.CNOT}
    assert CircuitCompiler(topology, native).decomposer.native_gates is native
    c = circuit(3, (G.X, [0]), (G.X, [0]), (G.CNOT, [0, 2]), (G.T, [1]))
    results = [CircuitCompiler(topology, optimization_level=k).compile(c) for k in (1, 2, 3)]
    assert len({tuple((g.gate_type, tuple(g.targets)) for g in r.compiled_circuit.gates) for r in results}) == 1
    assert [r.metadata["optimization_level"] for r in results] == [1, 2, 3]
    unoptimized = CircuitCompiler(topology, optimization_level=0).compile(c)
    assert results[0].gate_count_compiled < unoptimized.gate_count_compiled


def test_level_zero_returns_the_decomposed_circuit():
    compiler = CircuitCompiler(create_topology("linear", n_qubits=2), optimization_level=-1)
    made = []
    original = compiler.decomposer.decompose
    compiler.decomposer.decompose = lambda circ: made.append(original(circ)) or made[-1]
    r = compiler.compile(circuit(2, (G.H, [0])))
    assert r.compiled_circuit is made[0] and r.metadata["optimization_level"] == -1


def test_missing_optimizer_raises_import_error(monkeypatch):
    monkeypatch.delattr(korvane.core, "CircuitOptimizer")
    compiler = CircuitCompiler(create_topology("linear", n_qubits=2))
    with pytest.raises(ImportError):
        compiler.compile(circuit(2, (G.H, [0])))
    assert CircuitCompiler(create_topology("linear", n_qubits=2), optimization_level=0).compile(circuit(1))


def test_compile_circuit_defaults_and_checks():
    c = circuit(3, (G.CNOT, [0, 2]))
    r = compile_circuit(c)
    assert r.metadata == {"topology": "all_to_all_3", "optimization_level": 2} and r.swap_count == 0
    stub = Stub(3, connected=[(0, 1), (0, 2), (1, 2)], name="mine")
    assert compile_circuit(c, topology=stub, topology_type="ignored").metadata["topology"] == "mine"
    with pytest.raises(TypeError):
        compile_circuit(c, topology=stub, topology_type=None)
    with pytest.raises(TypeError):
        compile_circuit(c, native_gates=[G.RX])
    with pytest.raises(TypeError):
        compile_circuit(c, optimization_level="high")


# ------------------------------------------------------------- end to end


def permutation(mapping, n):
    """The matrix taking logical basis states to physical ones (qubit 0 the most significant bit)."""
    p = np.zeros((2**n, 2**n))
    for x in range(2**n):
        y = 0
        for logical, physical in mapping.items():
            if (x >> (n - 1 - logical)) & 1:
                y |= 1 << (n - 1 - physical)
        p[y, x] = 1
    return p


def random_logical(rng, n, count, toffoli=True):
    c = UnifiedCircuit(n_qubits=n)
    for _ in range(count):
        r = rng.random()
        if toffoli and r < 0.1:
            c.add_gate(G.TOFFOLI, targets=[int(q) for q in rng.choice(n, 3, replace=False)])
        elif r < 0.4:
            c.add_gate([G.CNOT, G.CZ][rng.integers(2)], targets=[int(q) for q in rng.choice(n, 2, replace=False)])
        else:
            t = [G.H, G.X, G.S, G.T, G.RZ][rng.integers(5)]
            c.add_gate(t, targets=[int(rng.integers(n))], parameters={"angle": 0.3} if t == G.RZ else None)
    return c


@pytest.mark.parametrize(
    "kind, n, seed",
    [
        ("linear", 3, 0),
        ("linear", 4, 1),
        ("linear", 5, 2),
        ("grid", 4, 3),
        ("grid", 5, 4),
        ("grid", 6, 5),
        ("linear", 4, 6),
        ("grid", 5, 7),
    ],
)
def test_compiled_circuit_is_equivalent_and_connected(kind, n, seed):
    rng = np.random.default_rng(seed)
    c = random_logical(rng, n, 25)
    topology = create_topology(kind, n_qubits=n)
    for level in (0, 2):
        r = compile_circuit(c, topology=topology, optimization_level=level)
        for g in r.compiled_circuit.gates:
            if len(g.targets) >= 2:
                assert topology.is_connected(*g.targets), g
        v = unitary(r.compiled_circuit)
        expected = permutation(r.final_mapping, n) @ unitary(c)
        assert equal_up_to_phase(v @ permutation(r.initial_mapping, n), expected)


def test_toffoli_on_a_line_is_routed(caplog):
    c = circuit(3, (G.TOFFOLI, [0, 1, 2]))
    r = compile_circuit(c, topology_type="linear", optimization_level=0)
    assert r.swap_count > 0 and r.original_depth == 1 and r.gate_count_original == 1
    topology = create_topology("linear", n_qubits=3)
    assert all(topology.is_connected(*g.targets) for g in r.compiled_circuit.gates if len(g.targets) == 2)
    v = unitary(r.compiled_circuit) @ permutation(r.initial_mapping, 3)
    assert equal_up_to_phase(v, permutation(r.final_mapping, 3) @ unitary(c))
    caplog.set_level(logging.WARNING, logger=LOGGER)
    kept = compile_circuit(c, topology_type="linear", native_gates={G.RX, G.RY, G.RZ}, optimization_level=0)
    assert kept.compiled_circuit.gates[0].gate_type == G.TOFFOLI
    assert [rec.getMessage() for rec in caplog.records if rec.name == LOGGER] == [
        f"{G.TOFFOLI} gate on physical qubits [0, 1, 2], which are not pairwise connected on the device"
    ]


def transcription(c, n):
    """Placement and routing on a line of n qubits, written out plainly."""
    counts = {}
    for g in c.gates:
        if len(g.targets) == 2:
            pair = tuple(sorted(g.targets))
            counts[pair] = counts.get(pair, 0) + 1
    ranked = sorted(counts.items(), key=lambda item: -item[1])
    mapping, used = {}, set()
    if ranked:
        (q1, q2), _ = ranked[0]
        mapping[q1] = 0
        used.add(0)
        partner = next((b for b in [1] if b < n and b not in used), None)
        if partner is None:
            partner = next((b for b in range(n) if b not in used), 1)
        mapping[q2] = partner
        used.add(partner)
    for q in range(c.n_qubits):
        if q not in mapping:
            free = next((p for p in range(n) if p not in used), None)
            if free is not None:
                mapping[q] = free
                used.add(free)
    initial, current = dict(mapping), dict(mapping)
    reverse = {p: q for q, p in current.items()}
    swaps = 0
    for g in c.gates:
        if len(g.targets) != 2:
            continue
        p1, p2 = current[g.targets[0]], current[g.targets[1]]
        if abs(p1 - p2) == 1:
            continue
        step = 1 if p2 > p1 else -1
        path = list(range(p1, p2 + step, step))
        for a, b in zip(path, path[1:-1]):
            la, lb = reverse.pop(a, None), reverse.pop(b, None)
            if la is not None:
                current[la], reverse[b] = b, la
            if lb is not None:
                current[lb], reverse[a] = a, lb
            swaps += 1
    return initial, current, swaps


@pytest.mark.parametrize("n, seed", [(3, 10), (5, 11), (8, 12), (8, 13)])
def test_linear_routing_matches_a_plain_transcription(n, seed):
    c = random_logical(np.random.default_rng(seed), n, 60, toffoli=False)
    r = compile_circuit(c, topology_type="linear", optimization_level=0)
    initial, final, swaps = transcription(c, n)
    assert list(r.initial_mapping.items()) == list(initial.items())
    assert list(r.final_mapping.items()) == list(final.items())
    assert r.swap_count == swaps
