"""Dense matrix of a random 10-qubit, 200-term Pauli sum: korvane against Qiskit and Kronecker products.

  1. korvane.chemistry.operators.QubitOperator.to_matrix,
  2. qiskit.quantum_info.SparsePauliOp(labels, coeffs).to_matrix() (the label's character k is qubit k here:
     both put qubit 0 in the leftmost Kronecker factor),
  3. the sum of coefficient times np.kron products, one per term.
Asserts equal matrices; prints the best time of several runs, the peak memory tracemalloc sees in one run
(NumPy allocations; Qiskit's native buffers are not traced) and ratios.
Goal: at least as fast as SparsePauliOp.to_matrix(), and at least 100x faster than the Kronecker form.

Run from a developer build: PYTHONPATH=src python bench/qubit_operator_matrix.py
"""

import time
import tracemalloc

import numpy as np
from qiskit.quantum_info import SparsePauliOp

from korvane.chemistry.operators import QubitOperator

N_QUBITS, N_TERMS = 10, 200
PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.diag([1.0, -1.0])}


def random_sum(seed):
    rng = np.random.default_rng(seed)
    labels = ["".join(rng.choice(list("IXYZ"), size=N_QUBITS)) for _ in range(N_TERMS)]
    coeffs = rng.normal(size=N_TERMS) + 1j * rng.normal(size=N_TERMS)
    terms = {}
    for label, c in zip(labels, coeffs):
        key = tuple((q, letter) for q, letter in enumerate(label) if letter != "I")
        terms[key] = terms.get(key, 0) + complex(c)
    labels = ["".join(dict(key).get(q, "I") for q in range(N_QUBITS)) for key in terms]
    return QubitOperator(terms), labels, list(terms.values())


def kron_form(labels, coeffs):
    m = np.zeros((2**N_QUBITS, 2**N_QUBITS), dtype=complex)
    for label, c in zip(labels, coeffs):
        t = np.eye(1)
        for letter in label:
            t = np.kron(t, PAULI[letter])
        m += c * t
    return m


def measure(fn, repeats):
    fn()
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    tracemalloc.start()
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return best, peak, result


def main():
    op, labels, coeffs = random_sum(7)
    runs = {
        "korvane to_matrix": lambda: op.to_matrix(N_QUBITS),
        "Qiskit SparsePauliOp.to_matrix": lambda: SparsePauliOp(labels, coeffs).to_matrix(),
        "np.kron products": lambda: kron_form(labels, coeffs),
    }
    results = {name: measure(fn, 3 if "kron" in name else 20) for name, fn in runs.items()}
    reference = results["korvane to_matrix"][2]
    for name, (_, _, matrix) in results.items():
        np.testing.assert_allclose(matrix, reference, atol=1e-12)
    base = results["korvane to_matrix"][0]
    print(f"{N_QUBITS} qubits, {len(labels)} terms (matrices agree to 1e-12)")
    for name, (seconds, peak, _) in results.items():
        print(f"  {name:32s} {seconds * 1e3:9.2f} ms  peak {peak / 2**20:7.1f} MiB  {seconds / base:8.1f}x korvane")


if __name__ == "__main__":
    main()
