"""Noisy density-matrix simulation: korvane's Kraus channels against Aer's density-matrix method.

A seeded random circuit of 200 gates (H, RX, RY, RZ, CNOT) at 8 and 10 qubits, with the "ibm_generic" preset's
Kraus operators after every gate (16 operators of 2x2 after a one-qubit gate; the four 2x2 thermal operators on
each qubit of a CNOT), run through korvane._testing.native_engine.noisy_density and through
AerSimulator(method="density_matrix") with the same operators as kraus_errors, one thread each. The two matrices
must agree to 1e-10 (both work in double precision). Both run once to warm up, then take turns over rounds;
prints minimum and median times and korvane's ratios over Aer (below 1: korvane is faster). Aer's setting:
max_parallel_threads=1, optimization_level=0; its time is the whole run() call, as a user sees it.
"""

import korvane._testing.native_engine as ne
import numpy as np
from qiskit import QuantumCircuit
from qiskit_aer import AerSimulator
from qiskit_aer.noise import kraus_error
from sidebyside import compare, machine

from korvane.core import GateType, UnifiedCircuit
from korvane.noise import create_device_noise_model

ROUNDS = 5
ONE = [("H", GateType.H), ("RX", GateType.RX), ("RY", GateType.RY), ("RZ", GateType.RZ)]


def circuits(n, count, seed, model):
    rng = np.random.default_rng(seed)
    core = UnifiedCircuit(n_qubits=n)
    qc = QuantumCircuit(n)
    one_error = kraus_error(model.get_kraus_operators(GateType.H))
    two_error = kraus_error(model.get_kraus_operators(GateType.CNOT))
    for _ in range(count):
        if rng.random() < 0.3:
            a, b = (int(q) for q in rng.choice(n, 2, replace=False))
            core.add_gate(GateType.CNOT, targets=[a, b])
            qc.cx(a, b)
            qc.append(two_error.to_instruction(), [a])
            qc.append(two_error.to_instruction(), [b])
        else:
            name, gate = ONE[rng.integers(len(ONE))]
            q = int(rng.integers(n))
            angle = float(rng.uniform(-np.pi, np.pi))
            if name == "H":
                core.add_gate(gate, targets=[q])
                qc.h(q)
            else:
                core.add_gate(gate, targets=[q], parameters={"angle": angle})
                getattr(qc, name.lower())(angle, q)
            qc.append(one_error.to_instruction(), [q])
    qc.save_density_matrix()
    return core, qc


def main():
    model = create_device_noise_model("ibm_generic")
    sim = AerSimulator(method="density_matrix", max_parallel_threads=1, max_parallel_experiments=1)
    print(f"{machine()}; {ROUNDS} rounds after a warm-up (min / median)")
    for n in (8, 10):
        core, qc = circuits(n, 200, seed=n, model=model)
        out = {}
        times = compare(
            {
                "korvane": lambda: out.__setitem__("k", ne.noisy_density(core, model, order="lsb", threads=1)),
                "aer": lambda: out.__setitem__(
                    "a", np.asarray(sim.run(qc, optimization_level=0).result().data()["density_matrix"])
                ),
            },
            ROUNDS,
        )
        diff = float(np.abs(out["k"] - out["a"]).max())
        assert diff < 1e-10, diff
        print(times.line(f"{n} qubits, max |diff| {diff:.1e}"))


if __name__ == "__main__":
    main()
