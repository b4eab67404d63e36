"""The same controlled circuits through every reader that turns core gates into a state or a matrix, against
Qiskit; readers that cannot apply controls refuse them. korvane's qubit 0 is the most significant bit of a
state index, Qiskit's the least (hence reverse_bits), except in the variational solvers' own simulator."""

import asyncio
from types import SimpleNamespace

import numpy as np
import pytest
from qiskit import QuantumCircuit
from qiskit.circuit.library import HGate, RXGate, RYGate, RZGate, SwapGate, XGate, YGate, ZGate
from qiskit.quantum_info import Operator, Statevector

from korvane.core import GateType, UnifiedCircuit


def idle_control():
    """RY(1.0) on qubit 1 under a control at |0>: the state stays |00>."""
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate(GateType.RY, targets=[1], parameters={"angle": 1.0}, controls=[0])
    q = QuantumCircuit(2)
    q.append(RYGate(1.0).control(1), [0, 1])
    return c, q


def rotations():
    """Controlled RX, RY, RZ and H, Y over a superposition, in the gate set QAOA's simulator applies too."""
    c = UnifiedCircuit(n_qubits=3)
    q = QuantumCircuit(3)
    c.add_gate(GateType.H, targets=[0])
    q.h(0)
    c.add_gate(GateType.H, targets=[2])
    q.h(2)
    for kind, gate, t, ctl, angle in [
        (GateType.RX, RXGate, 1, 0, 0.4),
        (GateType.RY, RYGate, 2, 1, 1.3),
        (GateType.RZ, RZGate, 0, 2, -0.8),
        (GateType.H, HGate, 1, 2, None),
    ]:
        c.add_gate(kind, targets=[t], parameters=None if angle is None else {"angle": angle}, controls=[ctl])
        q.append((gate() if angle is None else gate(angle)).control(1), [ctl, t])
    c.add_gate(GateType.CNOT, targets=[0, 2], controls=[1])
    q.append(XGate().control(2), [1, 0, 2])
    return c, q


def multi_controls():
    """CY, CSWAP, CCZ and an X under three controls (with a T between), four qubits."""
    c = UnifiedCircuit(n_qubits=4)
    q = QuantumCircuit(4)
    for t in range(4):
        c.add_gate(GateType.RY, targets=[t], parameters={"angle": 0.5 + t})
        q.ry(0.5 + t, t)
    c.add_gate(GateType.Y, targets=[3], controls=[1])
    q.append(YGate().control(1), [1, 3])
    c.add_gate(GateType.SWAP, targets=[0, 3], controls=[2])
    q.append(SwapGate().control(1), [2, 0, 3])
    c.add_gate(GateType.CZ, targets=[1, 2], controls=[3])
    q.append(ZGate().control(2), [3, 1, 2])
    c.add_gate(GateType.T, targets=[0])
    q.t(0)
    c.add_gate(GateType.X, targets=[0], controls=[3, 1, 2])
    q.append(XGate().control(3), [3, 1, 2, 0])
    return c, q


CIRCUITS = [idle_control, rotations, multi_controls]
QAOA_TYPES = {GateType.H, GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT}


def vqe_state(c):
    from korvane.algorithms.vqe import VQE

    return VQE([(1.0, "Z" * c.n_qubits)], lambda p: c)._simulate_circuit(c)


def qaoa_state(c):
    from korvane.algorithms.qaoa import QAOA

    if any(g.gate_type not in QAOA_TYPES for g in c.gates):
        pytest.skip("QAOA's simulator passes over these types")
    return QAOA([(1.0, "Z" * c.n_qubits)])._simulate_circuit(c)


def lightning_state(c):
    from korvane.backends.lightning_simulator import LightningBackend

    return LightningBackend(device="lightning.qubit").get_state_vector(c)


def qsim_state(c):
    from korvane.backends.qsim_simulator import QsimBackend

    return QsimBackend().get_state_vector(c)


def kernel_state(c):
    """<0...0|psi>, the kernel's overlap with the empty circuit."""
    from korvane.kernels.kernel_base import QuantumKernel

    return np.array([QuantumKernel(None, c.n_qubits)._compute_overlap(UnifiedCircuit(n_qubits=c.n_qubits), c)])


def matrix_state(c):
    from korvane.verification.equivalence import _circuit_to_matrix

    return np.asarray(_circuit_to_matrix(c))[:, 0]


def decomposed_state(c):
    from korvane.compiler.gate_lowering import decompose_to_native_gates
    from korvane.verification.equivalence import _circuit_to_matrix

    lowered = decompose_to_native_gates(c)
    assert not any(g.controls for g in lowered.gates)
    return np.asarray(_circuit_to_matrix(lowered))[:, 0]


def cirq_state(c):
    import cirq

    return cirq.final_state_vector(c.to_cirq(), qubit_order=cirq.LineQubit.range(c.n_qubits), dtype=np.complex128)


PATHS = {
    "vqe": vqe_state,
    "qaoa": qaoa_state,
    "lightning": lightning_state,
    "qsim": qsim_state,
    "kernel": kernel_state,
    "matrix": matrix_state,
    "decomposed": decomposed_state,
    "cirq": cirq_state,
}
LSB_FIRST = {"vqe", "qaoa"}


def expected(path, q):
    psi = Statevector(q if path in LSB_FIRST else q.reverse_bits()).data
    if path == "kernel":
        return np.array([psi[0]])
    return psi


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("make", CIRCUITS)
def test_controls_are_applied(path, make):
    c, q = make()
    got, want = np.asarray(PATHS[path](c)), expected(path, q)
    # Up to a global phase: the backends and the decomposition may differ by one.
    phase = np.vdot(got, want)
    phase = phase / abs(phase) if abs(phase) > 1e-12 else 1.0
    np.testing.assert_allclose(got * phase, want, atol=1e-6 if path == "qsim" else 1e-9)  # qsim: complex64


@pytest.mark.parametrize("make", CIRCUITS)
def test_circuit_matrix_is_qiskit_operator(make):
    from korvane.verification.equivalence import _circuit_to_matrix

    c, q = make()
    np.testing.assert_allclose(np.asarray(_circuit_to_matrix(c)), Operator(q.reverse_bits()).data, atol=1e-9)


def test_readers_without_controls_refuse_them():
    from korvane.ml.ionq_native_lowering import IonQNativeLowering
    from korvane.runtime.service_client import SimulatorClient

    gate = {"gate": "x", "target": 1, "controls": [0]}
    with pytest.raises(ValueError, match="has controls"):
        IonQNativeLowering().compile_circuit({"qubits": 2, "circuit": [gate]})
    record = SimpleNamespace(
        n_qubits=2,
        parameters={"t": 0.3},
        measurement_bases=["Z"],
        gates=[{"type": "RY", "qubit": 1, "param": "t", "controls": [0]}],
    )
    with pytest.raises(ValueError, match=r"gate 0 \(RY\) has controls"):
        asyncio.run(SimulatorClient().submit_batch([record]))


def compile_linear(c):
    from korvane.compiler.routing_compiler import CircuitCompiler
    from korvane.compiler.topology import create_topology

    return CircuitCompiler(create_topology("linear", 3)).compile(c)


def compiler_stage(stage):
    def run(c):
        from korvane.compiler.routing_compiler import CircuitCompiler
        from korvane.compiler.topology import create_topology

        compiler = CircuitCompiler(create_topology("linear", 3))
        if stage == "_route_circuit":
            return compiler._route_circuit(c, {0: 0, 1: 1, 2: 2})
        return getattr(compiler, stage)(c)

    return run


def draw(c):
    from korvane.visualization.circuit_drawing import visualize_circuit

    return visualize_circuit(c)


def latex(c):
    from korvane.visualization.circuit_drawing import CircuitVisualizer

    return CircuitVisualizer().export_latex(c)


def decompose(c):
    from korvane.compiler.gate_lowering import decompose_to_native_gates

    return decompose_to_native_gates(c)


def decomposer_stage(stage, gate_rules=False):
    def run(c):
        from korvane.compiler.gate_lowering import GateDecomposer

        class OwnRules(GateDecomposer):  # a decompose_gate of its own: every gate goes through it
            def decompose_gate(self, gate):
                return super().decompose_gate(gate)

        return getattr((OwnRules if gate_rules else GateDecomposer)(), stage)(c)

    return run


def compile_refused_before_its_stages(c):
    from korvane.compiler.routing_compiler import CircuitCompiler
    from korvane.compiler.topology import create_topology

    class Recording(CircuitCompiler):
        def _initial_placement(self, circuit):
            raise AssertionError("placement reached")

    compiler = Recording(create_topology("linear", 3))
    compiler.decomposer._lower_controlled = lambda circuit: circuit  # lowering that checks nothing
    return compiler.compile(c)


READERS = {
    "decompose": decompose,
    "decomposer": decomposer_stage("decompose"),
    "decomposer with its own rules": decomposer_stage("decompose", gate_rules=True),
    "lower controlled": decomposer_stage("_lower_controlled"),
    "lower fully": decomposer_stage("_lower_fully"),
    "compile": compile_linear,
    "compile before its stages": compile_refused_before_its_stages,
    "placement": compiler_stage("_initial_placement"),
    "routing": compiler_stage("_route_circuit"),
    "draw": draw,
    "latex": latex,
    "lightning": lightning_state,
    "qsim": qsim_state,
    "kernel": kernel_state,
    "matrix": matrix_state,
}

# X on qubit 2 of three (gate 1, after an H) under impossible controls.
BAD_CONTROLS = [
    ([7], ValueError, r"Gate 1 \(X\) acts on qubit 7 \(a control\), outside the 3-qubit register"),
    ((7,), ValueError, r"Gate 1 \(X\) acts on qubit 7 \(a control\), outside the 3-qubit register"),
    ([-1], ValueError, r"Gate 1 \(X\) acts on qubit -1 \(a control\), outside the 3-qubit register"),
    (
        [2],
        ValueError,
        r"Gate 1 \(X\) uses qubit 2 more than once: the control is also one of its targets; "
        r"the circuit has 3 qubits",
    ),
    (
        [0, 0],
        ValueError,
        r"Gate 1 \(X\) uses qubit 0 more than once: the control is named twice; "
        r"the circuit has 3 qubits",
    ),
    ([True], TypeError, r"Gate 1 \(X\) has the control True, which is not an int; the circuit has 3 qubits"),
    ([0.5], TypeError, r"Gate 1 \(X\) has the control 0\.5, which is not an int; the circuit has 3 qubits"),
]


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("controls, error, message", BAD_CONTROLS)
def test_controls_that_cannot_exist_are_refused(reader, controls, error, message):
    c = UnifiedCircuit(n_qubits=3)
    c.add_gate(GateType.H, targets=[0])
    c.add_gate(GateType.X, targets=[2], controls=controls)  # construction itself accepts them
    with pytest.raises(error, match=message):
        READERS[reader](c)


def test_numpy_integer_controls_are_qubits():
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate(GateType.X, targets=[0])
    c.add_gate(GateType.X, targets=[1], controls=[np.int64(0)])
    np.testing.assert_allclose(np.asarray(matrix_state(c)), np.eye(4)[3], atol=1e-12)
    assert "●" in draw(c)
