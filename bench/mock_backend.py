"""MockQuantumBackend.execute_circuit against its plain-Python transcription (one NumPy call per draw).

Both sample an entangling 20-qubit circuit from the same seed; their counts and NumPy's final state are
asserted equal. Both run once to warm up, then take turns over rounds, each from the same seed; prints minimum
and median times and korvane's ratios (below 1 = korvane faster). Run from the repository root after
tools/dev-build:

    PYTHONPATH=src python bench/mock_backend.py
"""

import asyncio
import importlib.util
import pathlib

import numpy as np
from korvane.backends.backend_hub import MockQuantumBackend
from korvane.backends.backend_protocol import CircuitBuilder
from sidebyside import compare, machine

ROOT = pathlib.Path(__file__).resolve().parent.parent


def load_transcription():
    """The transcription the tests check the mock against."""
    spec = importlib.util.spec_from_file_location("mock_tests", ROOT / "tests/backends/test_backend_hub.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.transcribed_execute


def ghz(n_qubits):
    builder = CircuitBuilder(n_qubits).h(0)
    for q in range(n_qubits - 1):
        builder.cnot(q, q + 1)
    return builder.measure_all().build()


def main():
    transcribed_execute = load_transcription()
    circuit = ghz(20)
    backend = MockQuantumBackend(max_qubits=20)
    seed = 2024
    print(machine())
    for shots, rounds in [(1000, 7), (100_000, 3)]:
        out = {}

        def mock():
            out["mock"] = asyncio.run(backend.execute_circuit(circuit, shots=shots)), np.random.get_state()

        def python():
            out["python"] = transcribed_execute(circuit, shots, 0.0)[0], np.random.get_state()

        times = compare({"korvane": mock, "python+numpy": python}, rounds, before=lambda: np.random.seed(seed))
        (result, mock_state), (counts, python_state) = out["mock"], out["python"]
        assert list(result.counts.items()) == list(counts.items())
        assert all(
            np.array_equal(a, b) if isinstance(a, np.ndarray) else a == b for a, b in zip(mock_state, python_state)
        )
        print(times.line(f"20-qubit GHZ, {shots:>7} shots ({len(counts):>6} outcomes), {rounds} rounds"))


if __name__ == "__main__":
    main()
