"""Backends for the layer and encoder tests: an exact state-vector backend over backend-interface circuits and
a recording backend that answers with planned counts."""

import itertools

import numpy as np
import pytest
from korvane.backends.backend_protocol import (
    BackendCapabilities,
    BackendType,
    ExecutionResult,
    GateType,
    QuantumBackend,
)


class ExactBackend(QuantumBackend):
    """Counts are probability * shots (floats), so expectations are exact; qubit 0 is the leftmost character."""

    def __init__(self):
        self.circuits = []

    async def initialize(self):
        pass

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        from korvane._testing import native_engine as ne

        self.circuits.append(circuit)
        n, _, measured = ne.read_backend(circuit)
        measured = measured or list(range(n))
        probs = np.abs(ne.simulate_backend(circuit)) ** 2
        marginal = {}
        for index, bits in enumerate(itertools.product("01", repeat=n)):
            key = "".join(bits[q] for q in measured)
            marginal[key] = marginal.get(key, 0.0) + probs[index]
        counts = {k: p * shots for k, p in marginal.items()}
        return ExecutionResult(counts=counts, probabilities=marginal, total_shots=shots)

    def get_capabilities(self):
        return BackendCapabilities(20, list(GateType), BackendType.SIMULATOR)

    def get_backend_info(self):
        return {"name": "exact"}

    async def close(self):
        pass

    def is_available(self):
        return True


class RecordingBackend(ExactBackend):
    """Records each circuit and its shots; answers with the next planned counts (all zeros by default)."""

    def __init__(self, *plans):
        super().__init__()
        self.shots = []
        self.plans = list(plans)

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        self.circuits.append(circuit)
        self.shots.append(shots)
        counts = self.plans.pop(0) if self.plans else {"0" * circuit.n_qubits: shots}
        return ExecutionResult(counts=counts, probabilities={}, total_shots=shots)


@pytest.fixture
def exact():
    return ExactBackend()


@pytest.fixture
def recording():
    return RecordingBackend()


@pytest.fixture
def planned():
    """RecordingBackend(*counts): answers its executions with these counts, in order."""
    return RecordingBackend
