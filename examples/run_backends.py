"""Run one circuit on qsim, on PennyLane Lightning and on the statistical mock backend."""

import asyncio

import numpy as np
from korvane.backends.lightning_simulator import LightningBackend
from korvane.backends.qsim_simulator import QsimBackend

from korvane.backends import create_default_backend_hub
from korvane.core import GateType, UnifiedCircuit


def circuit() -> UnifiedCircuit:
    # RY(pi/3) on qubit 0, then CNOT 0 -> 1: |00> with probability 3/4, |11> with 1/4.
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate(GateType.RY, targets=[0], parameters={"angle": np.pi / 3})
    c.add_gate(GateType.CNOT, targets=[0, 1])
    return c


def main() -> None:
    c = circuit()
    for backend in (QsimBackend(), LightningBackend()):
        result = backend.execute(c, shots=2000)  # synchronous; character 0 of a key is qubit 0
        state = backend.get_state_vector(c)  # qubit 0 is the most significant bit of the index
        print(type(backend).__name__, dict(sorted(result.counts.items())), (np.abs(state) ** 2).round(3))
        assert set(result.counts) <= {"00", "11"} and abs(abs(state[0]) ** 2 - 0.75) < 1e-6

    # The default hub's "mock_ideal" simulates nothing: it draws counts from the circuit's shape alone
    # (how many qubits are measured, whether any gate entangles), whatever the angles.
    hub = create_default_backend_hub()
    mock = hub.get_backend()
    counts = asyncio.run(mock.execute_circuit(c, shots=1000)).counts
    print("mock:", dict(sorted(counts.items())))


if __name__ == "__main__":
    main()
