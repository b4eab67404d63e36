"""QsimBackend and LightningBackend against the libraries used directly, side by side in one process.

A seeded 16-qubit, 200-gate circuit (H, RX, RY, RZ, CNOT, CZ) runs `execute` with 1000 shots and
`get_state_vector` through each backend. The peers are the same circuit run directly: through qsimcirq on a
Cirq circuit built beforehand (with the same thread count), and through a PennyLane QNode on a reused
lightning.qubit device whose function applies the gates (PennyLane's defaults otherwise). Both sides run once to
warm up, then take turns over rounds; prints minimum and median times and the ratios korvane / peer (below 1 =
korvane faster); the wrapper's overhead is the ratio minus one.

    PYTHONPATH=src python bench/simulator_backends.py [--qubits 16] [--gates 200] [--threads 1] [--repeat 30]
"""

import argparse
import warnings

import cirq
import numpy as np
import pennylane as qml
import qsimcirq
from sidebyside import compare, machine

from korvane.backends.lightning_simulator import LightningBackend
from korvane.backends.qsim_simulator import QsimBackend
from korvane.core import GateType, UnifiedCircuit


def random_circuit(n, count, seed=7):
    """The benchmark circuit as (name, targets, angle) triples."""
    rng = np.random.default_rng(seed)
    gates = []
    for _ in range(count):
        name = ["H", "RX", "RY", "RZ", "CNOT", "CZ"][rng.integers(6)]
        if name in ("CNOT", "CZ"):
            gates.append((name, [int(q) for q in rng.choice(n, 2, replace=False)], None))
        else:
            angle = float(rng.uniform(-np.pi, np.pi)) if name != "H" else None
            gates.append((name, [int(rng.integers(n))], angle))
    return gates


def core_circuit(n, gates):
    c = UnifiedCircuit(n)
    for name, targets, angle in gates:
        c.add_gate(GateType[name], targets, None if angle is None else {"angle": angle})
    return c


PENNYLANE = {"H": qml.Hadamard, "RX": qml.RX, "RY": qml.RY, "RZ": qml.RZ, "CNOT": qml.CNOT, "CZ": qml.CZ}


def apply_pennylane(gates):
    for name, targets, angle in gates:
        if angle is None:
            PENNYLANE[name](wires=targets if len(targets) > 1 else targets[0])
        else:
            PENNYLANE[name](angle, wires=targets[0])


def side_by_side(label, ours, peer, rounds):
    print(compare({"korvane": ours, "peer": peer}, rounds).line(label))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qubits", type=int, default=16)
    parser.add_argument("--gates", type=int, default=200)
    parser.add_argument("--threads", type=int, default=1, help="qsim CPU threads, for both sides")
    parser.add_argument("--shots", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=30)
    args = parser.parse_args()
    n, shots = args.qubits, args.shots
    gates = random_circuit(n, args.gates)
    circuit = core_circuit(n, gates)
    print(f"{machine()}; {n} qubits, {args.gates} gates, {shots} shots, qsim threads {args.threads}; "
          f"{args.repeat} rounds after a warm-up (min / median)")

    qsim = QsimBackend(num_threads=args.threads)
    simulator = qsimcirq.QSimSimulator(qsim_options=qsimcirq.QSimOptions(cpu_threads=args.threads))
    qubits = cirq.LineQubit.range(n)
    cirq_circuit = circuit.to_cirq()
    measured = cirq_circuit + cirq.Circuit(cirq.measure(*qubits, key="result"))
    side_by_side("qsim execute vs qsimcirq run", lambda: qsim.execute(circuit, shots=shots),
            lambda: simulator.run(measured, repetitions=shots), args.repeat)
    side_by_side("qsim get_state_vector vs simulate", lambda: qsim.get_state_vector(circuit),
            lambda: simulator.simulate(cirq_circuit, qubit_order=qubits).state_vector(), args.repeat)

    lightning = LightningBackend()
    device = qml.device("lightning.qubit", wires=n)

    def sample():
        apply_pennylane(gates)
        return qml.sample()

    def state():
        apply_pennylane(gates)
        return qml.state()

    sample_qnode = qml.set_shots(qml.QNode(sample, device), shots=shots)
    state_qnode = qml.QNode(state, device)
    side_by_side("Lightning execute vs QNode sample", lambda: lightning.execute(circuit, shots=shots),
            sample_qnode, args.repeat)
    side_by_side("Lightning get_state_vector vs QNode", lambda: lightning.get_state_vector(circuit), state_qnode,
            args.repeat)


if __name__ == "__main__":
    warnings.simplefilter("ignore", DeprecationWarning)
    main()
