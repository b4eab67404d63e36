"""Compiling circuits with controlled gates: lowered before routing, native results, checked through the
reported mappings against Qiskit's Operator of the original circuit."""

import doctest
import logging

import numpy as np
import pytest
import scipy.linalg
from korvane.compiler.gate_lowering import GateDecomposer, decompose_to_native_gates
from korvane.compiler.routing_compiler import CircuitCompiler, CompilationResult, compile_circuit
from korvane.compiler.topology import create_topology
from qiskit import QuantumCircuit
from qiskit.quantum_info import Operator

from builders.controlled_circuits import case_params, equivalent, imported
from circuit_checks import circuit, unitary
from korvane.compiler import routing_compiler
from korvane.core import Gate, UnifiedCircuit
from korvane.core import GateType as G

LOWERING = "korvane.compiler.gate_lowering"
DEFAULT = {G.RX, G.RY, G.RZ, G.CNOT}


def embedding(mapping, n_logical, n_physical):
    """The isometry putting logical qubit l on physical qubit mapping[l], the rest in |0> (qubit 0 the most
    significant bit on both sides)."""
    e = np.zeros((2**n_physical, 2**n_logical))
    for x in range(2**n_logical):
        y = sum(((x >> (n_logical - 1 - l)) & 1) << (n_physical - 1 - p) for l, p in mapping.items())
        e[y, x] = 1
    return e


def check_compiled(result, qc, topology):
    """The compiled circuit equals qc through the mappings (up to a global phase), and every gate of two
    qubits lands on a connected pair."""
    n, device = qc.num_qubits, result.compiled_circuit.n_qubits
    lhs = unitary(result.compiled_circuit) @ embedding(result.initial_mapping, n, device)
    rhs = embedding(result.final_mapping, n, device) @ Operator(qc).reverse_qargs().data
    phase = np.vdot(rhs, lhs) / 2**n
    assert abs(abs(phase) - 1) < 1e-7 and np.allclose(lhs, phase * rhs, atol=1e-7)
    for g in result.compiled_circuit.gates:
        qubits = list(g.targets) + list(g.controls or [])
        assert len(qubits) <= 2
        if len(qubits) == 2:
            assert topology.is_connected(*qubits)


DEVICES = [("linear", None), ("grid", None), ("linear", {G.RX, G.RZ, G.CNOT})]


@pytest.mark.parametrize("kind, native", DEVICES, ids=["linear", "grid", "linear_rx_rz"])
@pytest.mark.parametrize("make", case_params())
def test_compiled_circuit_matches_through_mappings(make, kind, native):
    qc = make()
    c = imported(qc)
    topology = create_topology(kind, n_qubits=c.n_qubits)
    r = CircuitCompiler(topology, native_gates=native, optimization_level=0).compile(c)
    check_compiled(r, qc, topology)
    native = native or DEFAULT
    left = [g.gate_type for g in r.compiled_circuit.gates if g.gate_type not in native]
    assert r.metadata.get("non_native_gates", []) == list(dict.fromkeys(left))
    if native == DEFAULT:
        assert set(left) <= {G.SX}  # no rule lowers SX


@pytest.mark.parametrize("make", case_params())
def test_decomposition_lowers_controlled_gates(make):
    qc = make()
    out = decompose_to_native_gates(imported(qc))
    assert equivalent(out, qc) and not any(g.controls for g in out.gates)


@pytest.mark.parametrize(
    "gate_type, parameters, matrix",
    [
        (G.GPI, {"phi": 0.3}, np.array([[0, np.exp(-0.3j)], [np.exp(0.3j), 0]])),
        (G.GPI2, {"phi": 0.3}, np.array([[1, -1j * np.exp(-0.3j)], [-1j * np.exp(0.3j), 1]]) / np.sqrt(2)),
        # A small angle: rotations of a few 1e-8 in the lowering must not be dropped as zero.
        (G.RZ, {"angle": 2e-7}, np.diag([np.exp(-1e-7j), np.exp(1e-7j)])),
    ],
    ids=["gpi", "gpi2", "small_rz"],
)
def test_controlled_one_qubit_gates_equal_their_matrices(gate_type, parameters, matrix):
    """Each gate keeps its parameter, and the lowered circuit is the controlled matrix up to phase within 1e-12."""
    from qiskit.circuit.library import UnitaryGate

    c = UnifiedCircuit(2)
    c.gates.append(Gate(gate_type, targets=[1], parameters=parameters, controls=[0]))
    qc = QuantumCircuit(2)
    qc.append(UnitaryGate(matrix).control(1), [0, 1])
    out = decompose_to_native_gates(c)
    assert equivalent(out, qc) and not any(g.controls for g in out.gates)
    expected = scipy.linalg.block_diag(np.eye(2), matrix)  # qubit 0, the control, is the most significant bit
    got = unitary(out)
    phase = got[0, 0] / expected[0, 0]
    assert abs(abs(phase) - 1) < 1e-12
    np.testing.assert_allclose(got, phase * expected, atol=1e-12, rtol=0)


def test_six_controls():
    """From six controls the multi-controlled X is the quadratic construction (it also holds RY)."""
    from qiskit.circuit.library import RYGate, XGate

    qc = QuantumCircuit(7)
    qc.h(3)
    qc.append(XGate().control(6, annotated=False), [3, 0, 6, 1, 5, 2, 4])
    qc.append(RYGate(0.7).control(6, annotated=False), [4, 2, 1, 6, 0, 5, 3])
    c = imported(qc)
    assert equivalent(decompose_to_native_gates(c), qc)
    topology = create_topology("linear", n_qubits=7)
    check_compiled(CircuitCompiler(topology, optimization_level=0).compile(c), qc, topology)


def test_larger_device_and_optimizer():
    qc = QuantumCircuit(3)
    qc.h(0)
    qc.ccz(0, 2, 1)
    qc.crx(0.4, 2, 0)
    topology = create_topology("grid", rows=2, cols=3)
    r = CircuitCompiler(topology, optimization_level=2).compile(imported(qc))
    check_compiled(r, qc, topology)
    assert "non_native_gates" not in r.metadata


@pytest.mark.parametrize(
    "gates, native",
    [
        ([(G.CZ, [0, 1])], None),  # the CZ rule's H is lowered again
        ([(G.TOFFOLI, [0, 1, 2])], None),  # and so are the Toffoli rule's H and T
        ([(G.CZ, [0, 1]), (G.H, [1])], {G.RZ, G.SX, G.CNOT}),
    ],
    ids=["cz", "toffoli", "rz_sx"],
)
def test_rule_results_are_lowered_to_native(gates, native):
    c = circuit(3, *gates)
    r = compile_circuit(c, topology_type="linear", native_gates=native, optimization_level=0)
    assert {g.gate_type for g in r.compiled_circuit.gates} <= (native or DEFAULT)
    assert "non_native_gates" not in r.metadata
    qc = QuantumCircuit(3)
    for gate_type, targets in gates:
        {G.CZ: qc.cz, G.TOFFOLI: qc.ccx, G.H: qc.h}[gate_type](*targets)
    check_compiled(r, qc, create_topology("linear", n_qubits=3))


def test_unreachable_native_set_is_reported(caplog):
    caplog.set_level(logging.WARNING, logger=LOWERING)
    c = circuit(2, (G.CZ, [0, 1]), (G.GPI, [0], {"phi": 0.2}), (G.H, [1]))
    r = CircuitCompiler(
        create_topology("linear", n_qubits=2), native_gates={G.RX, G.CNOT}, optimization_level=0
    ).compile(c)
    assert r.metadata["non_native_gates"] == [G.CZ, G.GPI, G.H]
    assert [m.getMessage() for m in caplog.records if m.name == LOWERING] == [
        f"No decomposition rule for {G.GPI}, keeping as-is",
        f"Gates outside the native gate set remain: {G.CZ}, {G.GPI}, {G.H}",
    ]


def test_symbolic_controlled_rotation_is_kept_and_reported(caplog):
    from korvane.core import Parameter, UnifiedCircuit

    caplog.set_level(logging.WARNING, logger=LOWERING)
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate(G.RY, targets=[1], parameters={"angle": Parameter("t")}, controls=[0])
    r = compile_circuit(c, topology_type="linear", optimization_level=0)
    assert [(g.gate_type, g.controls) for g in r.compiled_circuit.gates] == [(G.RY, [r.initial_mapping[0]])]
    assert r.metadata["non_native_gates"] == [G.RY]
    assert [m.getMessage() for m in caplog.records if m.name == LOWERING] == [
        f"No decomposition rule for controlled {G.RY}, keeping as-is",
        f"Gates outside the native gate set remain: {G.RY}",
    ]


def test_depth_counts_controls():
    c = circuit(3, (G.H, [0]))
    c.add_gate(G.X, targets=[1], controls=[0])
    c.add_gate(G.H, targets=[2])
    assert CircuitCompiler(create_topology("linear", n_qubits=3))._calculate_depth(c) == 2


def test_lower_controlled_leaves_plain_circuits():
    c = circuit(2, (G.H, [0]), (G.CNOT, [0, 1]))
    assert GateDecomposer()._lower_controlled(c) is c


def test_result_help_example_runs():
    """The example in CompilationResult's help checks a compiled circuit with the library's equivalence check."""
    assert CompilationResult.__doc__.startswith("Result from circuit compilation.")
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner()
    for test in finder.find(CompilationResult, "CompilationResult", module=routing_compiler, globs={}):
        runner.run(test)
    assert runner.summarize(verbose=False).failed == 0 and runner.summarize(verbose=False).attempted > 0
