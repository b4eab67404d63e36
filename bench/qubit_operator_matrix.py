"""Dense matrices of random Pauli sums: korvane's QubitOperator.to_matrix against Qiskit's SparsePauliOp.

For 4 and 10 qubits and 1, 200 and 2,000 random terms (repeated strings merged):
  1. korvane.chemistry.operators.QubitOperator(terms).to_matrix(n), one thread;
  2. qiskit.quantum_info.SparsePauliOp(labels, coeffs).to_matrix() at its own setting (dense, its Rust
     threads on every processor, force_serial=False), the operator built once outside the timing; the label's
     character k is qubit k, as in korvane (qubit 0 in the leftmost Kronecker factor).
Both return a new zero-filled array each call. The matrices must agree to 1e-12 (double precision on both
sides); at 200 terms on 10 qubits the sum of np.kron products is the third, slow reference.
Goal: korvane at most the time of SparsePauliOp.to_matrix().

Run from a developer build: PYTHONPATH=src python bench/qubit_operator_matrix.py [--rounds 7]
"""

import argparse

import numpy as np
from korvane.chemistry.operators import QubitOperator
from qiskit.quantum_info import SparsePauliOp
from sidebyside import compare, machine

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1.0, -1.0])}


def random_sum(n, count, seed):
    rng = np.random.default_rng(seed)
    terms = {}
    for _ in range(count):
        label = "".join(rng.choice(list("IXYZ"), size=n))
        key = tuple((q, letter) for q, letter in enumerate(label) if letter != "I")
        terms[key] = terms.get(key, 0) + complex(rng.normal(), rng.normal())
    labels = ["".join(dict(key).get(q, "I") for q in range(n)) for key in terms]
    return QubitOperator(terms), labels, list(terms.values())


def kron_form(labels, coeffs):
    n = len(labels[0])
    m = np.zeros((2**n, 2**n), dtype=complex)
    for label, c in zip(labels, coeffs):
        t = np.eye(1)
        for letter in label:
            t = np.kron(t, PAULI[letter])
        m += c * t
    return m


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    print(machine())
    print(
        f"to_matrix, ms: minimum / median of {args.rounds} alternating rounds after a warm-up; "
        "ratio = korvane / SparsePauliOp"
    )
    for n in (4, 10):
        for count in (1, 200, 2000):
            op, labels, coeffs = random_sum(n, count, seed=7)
            peer = SparsePauliOp(labels, coeffs)
            ours = op.to_matrix(n)
            np.testing.assert_allclose(peer.to_matrix(), ours, atol=1e-12)
            if n == 10 and count == 200:
                np.testing.assert_allclose(kron_form(labels, coeffs), ours, atol=1e-12)
            t = compare({"korvane": lambda: op.to_matrix(n), "SparsePauliOp": peer.to_matrix}, rounds=args.rounds)
            print(t.line(f"{n:>2} qubits, {len(labels):>4} terms"), flush=True)


if __name__ == "__main__":
    main()
