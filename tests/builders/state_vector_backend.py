"""An exact state-vector backend for executor and gradient tests, on the native engine's test extension.

`execute_circuit_sync` answers with a result whose `state_vector()` puts qubit q on bit q of the index counted
from the least significant end (the reverse of the engine's default order), which is how the executor reads a
state vector. `adjoint_gradient(circuit, parameters)` differentiates the unbound circuit by the engine's adjoint
method and maps each name to d<Z_q>/d(name) for every qubit q.
"""

import numpy as np

from korvane._testing import native_engine
from korvane.core import Parameter


class StateVectorResult:
    def __init__(self, state):
        self._state = state

    def state_vector(self):
        return self._state


class StateVectorBackend:
    name = "statevector_simulator"

    def __init__(self):
        self.runs = 0
        self.shots_seen = []

    def execute_circuit_sync(self, circuit, shots=1000):
        self.runs += 1
        self.shots_seen.append(shots)
        return StateVectorResult(native_engine.simulate_core(circuit, order="lsb"))

    def adjoint_gradient(self, circuit, parameters):
        names = list(parameters)
        gates, slots = [], []
        for gate in circuit.gates:
            params = gate.parameters or {}
            angle = params.get("angle", params.get("phi", 0.0))
            if isinstance(angle, Parameter):
                slots.append(names.index(angle.name))
                angle = 0.0
            else:
                slots.append(None)
            gates.append((gate.gate_type.name, list(gate.targets), list(gate.controls or []), float(angle)))
        n = circuit.n_qubits
        row = np.array([[float(parameters[k]) for k in names]])
        paulis = ["I" * q + "Z" + "I" * (n - q - 1) for q in range(n)]
        # One row per output with a unit cotangent gives the Jacobian's rows.
        _, grads = native_engine.adjoint(n, gates, slots, np.repeat(row, n, axis=0), paulis, np.eye(n))
        return {k: grads[:, j].tolist() for j, k in enumerate(names)}


class SingleBackendHub:
    """A registry holding one backend under any name."""

    def __init__(self, backend):
        self.backend = backend
        self.names = []

    def get_backend(self, name=None):
        self.names.append(name)
        return self.backend
