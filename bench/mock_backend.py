"""MockQuantumBackend.execute_circuit against its plain-Python transcription (one NumPy call per draw).

Both sample an entangling 20-qubit circuit from the same seed; their counts and NumPy's final state are
asserted equal. Run from the repository root after tools/dev-build:

    PYTHONPATH=src python bench/mock_backend.py
"""

import asyncio
import importlib.util
import pathlib
import time

import numpy as np

from korvane.backends.backend_hub import MockQuantumBackend
from korvane.backends.backend_protocol import CircuitBuilder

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


async def best_mock_time(backend, circuit, shots, seed, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        np.random.seed(seed)
        start = time.perf_counter()
        result = await backend.execute_circuit(circuit, shots=shots)
        best = min(best, time.perf_counter() - start)
    return best, result, np.random.get_state()


def best_python_time(transcribed_execute, circuit, shots, seed, repeat):
    best, counts = float("inf"), None
    for _ in range(repeat):
        np.random.seed(seed)
        start = time.perf_counter()
        counts, _ = transcribed_execute(circuit, shots, 0.0)
        best = min(best, time.perf_counter() - start)
    return best, counts, np.random.get_state()


def main():
    transcribed_execute = load_transcription()
    circuit = ghz(20)
    backend = MockQuantumBackend(max_qubits=20)
    seed = 2024
    for shots, repeat_mock, repeat_python in [(1000, 200, 5), (100_000, 20, 1)]:
        mock_s, result, mock_state = asyncio.run(best_mock_time(backend, circuit, shots, seed, repeat_mock))
        python_s, counts, python_state = best_python_time(transcribed_execute, circuit, shots, seed,
                                                          repeat_python)
        assert list(result.counts.items()) == list(counts.items())
        assert all(np.array_equal(a, b) if isinstance(a, np.ndarray) else a == b
                   for a, b in zip(mock_state, python_state))
        print(f"20-qubit GHZ, {shots:>7} shots ({len(counts):>6} outcomes): korvane {mock_s * 1e3:9.3f} ms   "
              f"python+numpy {python_s * 1e3:9.3f} ms   ratio {python_s / mock_s:7.1f}x faster")


if __name__ == "__main__":
    main()
