"""The guide's noisy executor (examples/noisy_simulation.py) keeps each gate's controls and puts the noise on every
qubit the gate acts on: against Qiskit's ideal state at a negligible rate, and against a Cirq density-matrix
simulation written out by hand with the same channels on the same qubits at a realistic rate."""

import pathlib
import sys

import cirq
import numpy as np
import pytest
from korvane.noise.noise_channels import DepolarizingNoise, NoiseParameters
from qiskit import QuantumCircuit
from qiskit.circuit.library import RYGate, RZGate, SwapGate, XGate
from qiskit.quantum_info import Statevector

from korvane.core import GateType, UnifiedCircuit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from noisy_simulation import density_matrix  # noqa: E402


def idle_control():
    """RY(pi) on qubit 1 under a control at |0>: nothing happens."""
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate(GateType.RY, targets=[1], parameters={"angle": np.pi}, controls=[0])
    q = QuantumCircuit(2)
    q.append(RYGate(np.pi).control(1), [0, 1])
    return c, q


def mixed_controls():
    """Controlled rotations, a Toffoli written as X with two controls, a CNOT and a SWAP with an extra control."""
    c = UnifiedCircuit(n_qubits=3)
    c.add_gate(GateType.H, targets=[0])
    c.add_gate(GateType.RY, targets=[1], parameters={"angle": 1.1}, controls=[0])
    c.add_gate(GateType.X, targets=[2], controls=[0, 1])
    c.add_gate(GateType.CNOT, targets=[2, 1], controls=[0])
    c.add_gate(GateType.RZ, targets=[2], parameters={"angle": 0.7}, controls=[1])
    c.add_gate(GateType.SWAP, targets=[0, 2], controls=[1])
    q = QuantumCircuit(3)
    q.h(0)
    q.append(RYGate(1.1).control(1), [0, 1])
    q.append(XGate().control(2), [0, 1, 2])
    q.append(XGate().control(2), [0, 2, 1])
    q.append(RZGate(0.7).control(1), [1, 2])
    q.append(SwapGate().control(1), [1, 0, 2])
    return c, q


def hand_written(c, model):
    """The same circuit in Cirq gate by gate, each followed by the model's channel on its targets and controls."""
    qubits = cirq.LineQubit.range(c.n_qubits)
    base = {
        GateType.H: lambda p: cirq.H,
        GateType.X: lambda p: cirq.X,
        GateType.RY: lambda p: cirq.ry(p),
        GateType.RZ: lambda p: cirq.rz(p),
        GateType.CNOT: lambda p: cirq.CNOT,
        GateType.SWAP: lambda p: cirq.SWAP,
    }
    ops = []
    for g in c.gates:
        controls = list(g.controls or [])
        op = base[g.gate_type]((g.parameters or {}).get("angle")).on(*[qubits[t] for t in g.targets])
        ops.append(op.controlled_by(*[qubits[k] for k in controls]) if controls else op)
        kraus = [np.asarray(k) for k in model.get_kraus_operators(g.gate_type)]
        on = [qubits[k] for k in list(g.targets) + controls]
        pairs = list(zip(on, on[1:])) if kraus[0].shape == (4, 4) else [(k,) for k in on]
        ops.extend(cirq.KrausChannel(kraus).on(*pair) for pair in pairs)
    return cirq.DensityMatrixSimulator().simulate(cirq.Circuit(ops), qubit_order=qubits).final_density_matrix


CIRCUITS = [idle_control, mixed_controls]


@pytest.mark.parametrize("make", CIRCUITS)
def test_negligible_noise_gives_the_ideal_state(make):
    c, q = make()
    # Qiskit's qubit 0 is the least significant bit; korvane's the most significant.
    psi = Statevector(q.reverse_bits()).data
    rho = density_matrix(c, DepolarizingNoise(NoiseParameters(error_rate=1e-12)))
    np.testing.assert_allclose(rho, np.outer(psi, psi.conj()), atol=1e-6)


@pytest.mark.parametrize("make", CIRCUITS)
def test_noise_lands_on_targets_and_controls(make):
    c, _ = make()
    model = DepolarizingNoise(NoiseParameters(error_rate=0.02))
    np.testing.assert_allclose(density_matrix(c, model), hand_written(c, model), atol=1e-6)
