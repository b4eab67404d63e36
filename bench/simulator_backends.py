"""QsimBackend and LightningBackend against the libraries used directly, side by side in one process.

A seeded 16-qubit, 200-gate circuit (H, RX, RY, RZ, CNOT, CZ) runs `execute` with 1000 shots and
`get_state_vector` through each backend. The peers are the same circuit run directly: through qsimcirq on a
Cirq circuit built beforehand (with the same thread count), and through a PennyLane QNode on a reused
lightning.qubit device whose function applies the gates (PennyLane's defaults otherwise). Both sides run once to
warm up, then take turns over rounds; prints minimum and median times and the ratios korvane / peer (below 1 =
korvane faster); the wrapper's overhead is the ratio minus one.

Then counting: `execute` of a Hadamard on each of 4 qubits at 10^5, 10^6 and 10^7 shots on each backend, each
run in a child process of its own, which reports the seconds of the run, its throughput and the growth of the
child's peak resident memory over what it held after a 10-shot warm-up (beside the size of the samples the
result returns); the last column is qsim's time over Lightning's.

    PYTHONPATH=src python bench/simulator_backends.py [--qubits 16] [--gates 200] [--threads 1] [--repeat 30]
        [--counting-shots 100000,1000000,10000000] [--counting-qubits 4]
"""

import argparse
import json
import os
import subprocess
import sys
import time
import warnings

import cirq
import numpy as np
import pennylane as qml
import qsimcirq
from korvane.backends.lightning_simulator import LightningBackend
from korvane.backends.qsim_simulator import QsimBackend
from sidebyside import compare, machine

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


def status_kib(field):
    """A memory figure of this process from /proc/self/status (VmRSS, VmHWM), in KiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def counting_child(name, n, shots, threads):
    """In a child process: one `execute` of H on every qubit; prints seconds, the peak resident memory of the
    run over what the process held before it (the peak mark reset through /proc/self/clear_refs) and the size
    of the samples."""
    c = UnifiedCircuit(n)
    for q in range(n):
        c.add_gate(GateType.H, [q])
    backend = QsimBackend(num_threads=threads) if name == "qsim" else LightningBackend()
    backend.execute(c, shots=10)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident mark starts again from the current size
    before = status_kib("VmRSS")
    start = time.perf_counter()
    result = backend.execute(c, shots=shots)
    seconds = time.perf_counter() - start
    grown = status_kib("VmHWM") - before
    assert sum(result.counts.values()) == shots
    print(json.dumps({"seconds": seconds, "peak_mb": grown / 1024, "samples_mb": result.samples.nbytes / 2**20}))


def counting(n, shot_counts, threads):
    print(f"counting: H on each of {n} qubits, one run per child process (time, throughput, peak memory growth)")
    for shots in shot_counts:
        runs = {}
        for name in ("qsim", "Lightning"):
            out = subprocess.run(
                [sys.executable, __file__, "--counting-child", name, str(n), str(shots), str(threads)],
                capture_output=True,
                text=True,
                check=True,
                env=os.environ,
            )
            runs[name] = json.loads(out.stdout.splitlines()[-1])
        cells = [
            f"{name} {r['seconds']:7.3f} s {shots / r['seconds'] / 1e6:6.2f} M shots/s peak +{r['peak_mb']:5.0f} MB"
            for name, r in runs.items()
        ]
        print(
            f"  {shots:>9} shots: "
            + "; ".join(cells)
            + f"; samples {runs['qsim']['samples_mb']:.0f} MB; qsim / Lightning {runs['qsim']['seconds'] / runs['Lightning']['seconds']:.1f}"
        )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qubits", type=int, default=16)
    parser.add_argument("--gates", type=int, default=200)
    parser.add_argument("--threads", type=int, default=1, help="qsim CPU threads, for both sides")
    parser.add_argument("--shots", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=30)
    parser.add_argument("--counting-shots", default="100000,1000000,10000000")
    parser.add_argument("--counting-qubits", type=int, default=4)
    parser.add_argument("--counting-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.counting_child:
        name, n, shots, threads = args.counting_child
        counting_child(name, int(n), int(shots), int(threads))
        return
    n, shots = args.qubits, args.shots
    gates = random_circuit(n, args.gates)
    circuit = core_circuit(n, gates)
    print(
        f"{machine()}; {n} qubits, {args.gates} gates, {shots} shots, qsim threads {args.threads}; "
        f"{args.repeat} rounds after a warm-up (min / median)"
    )

    qsim = QsimBackend(num_threads=args.threads)
    simulator = qsimcirq.QSimSimulator(qsim_options=qsimcirq.QSimOptions(cpu_threads=args.threads))
    qubits = cirq.LineQubit.range(n)
    cirq_circuit = circuit.to_cirq()
    measured = cirq_circuit + cirq.Circuit(cirq.measure(*qubits, key="result"))
    side_by_side(
        "qsim execute vs qsimcirq run",
        lambda: qsim.execute(circuit, shots=shots),
        lambda: simulator.run(measured, repetitions=shots),
        args.repeat,
    )
    side_by_side(
        "qsim get_state_vector vs simulate",
        lambda: qsim.get_state_vector(circuit),
        lambda: simulator.simulate(cirq_circuit, qubit_order=qubits).state_vector(),
        args.repeat,
    )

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
    side_by_side(
        "Lightning execute vs QNode sample", lambda: lightning.execute(circuit, shots=shots), sample_qnode, args.repeat
    )
    side_by_side(
        "Lightning get_state_vector vs QNode", lambda: lightning.get_state_vector(circuit), state_qnode, args.repeat
    )
    counting(args.counting_qubits, [int(s) for s in args.counting_shots.split(",")], args.threads)


if __name__ == "__main__":
    warnings.simplefilter("ignore", DeprecationWarning)
    main()
