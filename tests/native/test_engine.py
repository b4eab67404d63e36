"""The native simulation core against Cirq, Qiskit and dense NumPy references.

The core is driven through the test extension `korvane._testing.native_engine`. Its public callers (the
backends, verification, kernels, tomography) are tested beside them; the fidelity of `measures` and the
density matrices (their evolution, Kraus channels and measures) have none and are reached only here (noisy
density matrices also from the noise and mitigation tests, through the same extension)."""

import os
import signal
import time

import cirq
import korvane._testing.native_engine as ne
import numpy as np
import pytest
import qiskit.quantum_info as qi
import scipy.linalg

ALL_GATES = [name for name, *_ in ne.gate_table()]
ANGLES = [0.0, 0.3, np.pi, -1.1]
PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1.0, -1.0])}
# Serial, and parallel with every loop split over workers.
POLICIES = [dict(threads=1), dict(threads=4, threshold=0)]
# The runner's paths: gates one by one on small arrays, and the cache-blocked pass with small pieces.
PATHS = [dict(), dict(direct_bits=0, local_bits=6, pad_bits=2)]


def test_gate_table_lists_the_core_types_in_order():
    assert ALL_GATES == [
        "H",
        "X",
        "Y",
        "Z",
        "S",
        "T",
        "SX",
        "RX",
        "RY",
        "RZ",
        "CNOT",
        "CZ",
        "SWAP",
        "TOFFOLI",
        "GPI",
        "GPI2",
        "MS",
    ]
    table = {name: (value, arity, n_params) for name, value, arity, n_params in ne.gate_table()}
    assert table["TOFFOLI"] == ("toffoli", 3, 0) and table["MS"] == ("ms", 2, 1) and table["GPI"][2] == 1
    assert {name for name, (_, _, p) in table.items() if p} == {"RX", "RY", "RZ", "GPI", "GPI2", "MS"}


@pytest.mark.parametrize("name", ALL_GATES)
@pytest.mark.parametrize("angle", ANGLES)
def test_gate_matrix_equals_cirq(ref, name, angle):
    qubits = cirq.LineQubit.range(ref.arity[name])
    expected = cirq.unitary(cirq.Circuit(ref.cirq_gate(name, angle).on(*qubits)))
    np.testing.assert_allclose(ne.gate_matrix(name, angle), expected, atol=1e-12)


@pytest.mark.parametrize("name, pauli", [("RX", "X"), ("RY", "Y"), ("RZ", "Z"), ("MS", "XX")])
@pytest.mark.parametrize("angle", ANGLES)
def test_rotations_are_exponentials_of_paulis(name, pauli, angle):
    p = PAULI[pauli[0]] if len(pauli) == 1 else np.kron(PAULI["X"], PAULI["X"])
    np.testing.assert_allclose(ne.gate_matrix(name, angle), scipy.linalg.expm(-0.5j * angle * p), atol=1e-12)


def test_sx_squares_to_x():
    sx = ne.gate_matrix("SX")
    np.testing.assert_allclose(sx @ sx, PAULI["X"], atol=1e-15)


@pytest.mark.parametrize("n", [1, 2, 3, 5, 8])
@pytest.mark.parametrize("policy", POLICIES)
def test_unitary_of_random_circuits_equals_cirq_and_qiskit(ref, rng, n, policy):
    gates = ref.random_gates(rng, n, 12 * n)
    u = ne.unitary(n, gates, **policy)
    np.testing.assert_allclose(u, cirq.unitary(ref.to_cirq(n, gates)), atol=1e-10)
    # Qiskit numbers qubits from the least significant bit: the engine's "lsb" order is its order.
    np.testing.assert_allclose(
        ne.unitary(n, gates, order="lsb", **policy), qi.Operator(ref.to_qiskit(n, gates)).data, atol=1e-10
    )


@pytest.mark.parametrize("n", [1, 4, 8])
@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("policy", POLICIES)
def test_state_of_random_circuits_equals_cirq(ref, rng, n, path, policy):
    gates = ref.random_gates(rng, n, 15 * n)
    psi = ne.simulate(n, gates, **path, **policy)
    np.testing.assert_allclose(psi, cirq.final_state_vector(ref.to_cirq(n, gates), dtype=np.complex128), atol=1e-10)
    lsb = ne.simulate(n, gates, order="lsb", **path, **policy)
    np.testing.assert_allclose(lsb, qi.Statevector(ref.to_qiskit(n, gates)).data, atol=1e-10)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("policy", POLICIES)
def test_runner_equals_gate_by_gate_on_random_states(ref, rng, path, policy):
    # Long circuits on 11 qubits: many blocks, reordering past gates on other qubits, fused runs.
    n = 11
    state = ref.random_state(rng, n)
    gates = ref.random_gates(rng, n, 300)
    # Runs of one-qubit gates on one qubit, and diagonal gates whose phases are collected.
    gates += [
        ("RZ", [3], [], 0.4),
        ("RZ", [3], [], -1.0),
        ("H", [3], [], 0.0),
        ("RX", [3], [], 0.2),
        ("T", [0], [], 0.0),
        ("S", [0], [], 0.0),
        ("RZ", [10], [2], 0.7),
    ]
    one_by_one = ne.apply_gates(state, gates, one_by_one=True, threads=1)
    np.testing.assert_allclose(ne.apply_gates(state, gates, **path, **policy), one_by_one, atol=1e-12)


# Blocks whose lowest array bits mix block bits and pads, which the piece copies treat differently: pads in
# place at the bottom, a pad below a block bit, block bits at the bottom, and a single pad (scalar copies).
LOW_BIT_BLOCKS = [
    ((8, 9), 2),
    ((0, 9), 2),
    ((1, 9), 2),
    ((0, 1), 2),
    ((0, 2), 3),
    ((1, 3), 3),
    ((0, 1, 2, 3), 2),
    ((0, 5), 1),
]


@pytest.mark.parametrize("bits, pad_bits", LOW_BIT_BLOCKS)
@pytest.mark.parametrize("policy", POLICIES)
def test_blocks_on_low_bits_equal_gate_by_gate(ref, rng, bits, pad_bits, policy):
    n = 10
    qubits = [n - 1 - b for b in bits]
    state = ref.random_state(rng, n)
    gates = []
    for _ in range(24):
        name = ["H", "RX", "RY", "T", "CNOT", "CZ", "SWAP", "MS"][rng.integers(8)]
        if name in ("CNOT", "CZ", "SWAP", "MS") and len(qubits) > 1:
            targets = [int(q) for q in rng.choice(qubits, 2, replace=False)]
        else:
            name = name if ref.arity[name] == 1 else "Y"
            targets = [int(rng.choice(qubits))]
        gates.append((name, targets, [], float(rng.uniform(-np.pi, np.pi))))
    one_by_one = ne.apply_gates(state, gates, one_by_one=True, threads=1)
    blocked = ne.apply_gates(state, gates, direct_bits=0, local_bits=len(bits) + pad_bits, pad_bits=pad_bits, **policy)
    np.testing.assert_allclose(blocked, one_by_one, atol=1e-12)


@pytest.mark.parametrize("bits, pad_bits", LOW_BIT_BLOCKS + [((2, 6, 7, 9), 4), ((0, 3, 4, 9), 3)])
@pytest.mark.parametrize("policy", POLICIES)
def test_piece_copies_give_the_array_back_bit_for_bit(ref, rng, bits, pad_bits, policy):
    # Gather and scatter alone, every piece of the pass: any copy that misplaces, drops or scales an amplitude
    # shows; pieces both of the block's own size and larger (more pads than asked for).
    n = 12
    state = ref.random_state(rng, n)
    for local_bits in (len(bits) + pad_bits, 8):
        out = state.copy()
        ne.copy_pieces(out, [n - 1 - b for b in bits], local_bits=local_bits, pad_bits=pad_bits, **policy)
        np.testing.assert_array_equal(out, state)


@pytest.mark.parametrize("qubit", [0, 1, 9, 10])
@pytest.mark.parametrize("controls", [[], [5], [10 - 1]])
@pytest.mark.parametrize("policy", [dict(threads=1), dict(threads=8, threshold=0)])
def test_single_gates_on_end_bits_equal_the_dense_path(ref, rng, qubit, controls, policy):
    # A target on the top bit has one long run (split across workers); one on bit 0 a stride of 2.
    n = 11
    if qubit in controls:
        controls = [0 if qubit else 1]
    state = ref.random_state(rng, n)
    for name in ["H", "RX", "SX"]:
        gate = (name, [qubit], controls, 0.7)
        bits = [n - 1 - qubit]
        mask = sum(1 << (n - 1 - c) for c in controls)
        expected = dense_reference(state, bits, ne.gate_matrix(name, 0.7), mask)
        np.testing.assert_allclose(ne.apply_gates(state, [gate], **policy), expected, atol=1e-12)


# Every loop policy the runner meets: serial, eight workers with every loop split (threshold 0) and eight
# workers that never split (threshold above any cost); pieces of the defaults and small ones.
EXACT_POLICIES = [dict(threads=1), dict(threads=8, threshold=0), dict(threads=8, threshold=1 << 62)]
EXACT_PATHS = [
    dict(direct_bits=0),
    dict(direct_bits=0, local_bits=7, pad_bits=2),
    dict(direct_bits=0, local_bits=8, pad_bits=3),
]


@pytest.mark.parametrize("policy", EXACT_POLICIES)
@pytest.mark.parametrize("path", EXACT_PATHS)
def test_runner_is_exact_under_every_policy_and_on_density_matrices(ref, rng, policy, path):
    n = 12
    state = ref.random_state(rng, n)
    gates = ref.random_gates(rng, n, 200)
    one_by_one = ne.apply_gates(state, gates, one_by_one=True, threads=1)
    np.testing.assert_allclose(ne.apply_gates(state, gates, **path, **policy), one_by_one, atol=1e-12)
    # The density-matrix path runs the same blocks over 2n bits, the column side conjugated.
    m = 5
    small = ref.random_gates(rng, m, 60)
    psi = ne.simulate(m, small)
    np.testing.assert_allclose(ne.density(m, small, **path, **policy), np.outer(psi, psi.conj()), atol=1e-12)


@pytest.mark.parametrize("local_bits", [12, 14])
def test_runner_is_exact_on_pieces_run_in_first_level_cache_chunks(ref, rng, local_bits):
    # Pieces above 2^11 amplitudes run the operations on their low bits chunk by chunk; the others sweep the
    # whole piece in between.
    n = 16
    state = ref.random_state(rng, n)
    gates = ref.random_gates(rng, n, 300)
    one_by_one = ne.apply_gates(state, gates, one_by_one=True, threads=1)
    for pad_bits in (3, 4):
        for tiles in (True, False):
            out = ne.apply_gates(state, gates, direct_bits=0, local_bits=local_bits, pad_bits=pad_bits, tiles=tiles)
            np.testing.assert_allclose(out, one_by_one, atol=1e-12)


# Two-qubit stretches reach the register tiles: every gate in every placement on the pair (either qubit,
# controlled by the other, both orders), and RX on both sides of |cos| = |sin| and at the ends.
TILE_ANGLES = [0.3, np.pi / 2, 2.0, np.pi - 1e-9, -2.9]


@pytest.mark.parametrize("name", [g for g in ALL_GATES if g != "TOFFOLI"])
@pytest.mark.parametrize("policy", EXACT_POLICIES)
def test_register_tiles_equal_gate_by_gate(ref, rng, name, policy):
    n = 10
    a, b = (int(q) for q in rng.choice(n, 2, replace=False))
    state = ref.random_state(rng, n)
    gates = []
    for angle in TILE_ANGLES:
        for first, second in ((a, b), (b, a)):
            if ref.arity[name] == 2:
                gates.append((name, [first, second], [], angle))
            else:
                gates += [(name, [first], [], angle), (name, [first], [second], angle)]
            # Neighbours of every tile form, so the gate meets renamed registers and shares its tile.
            gates += [
                ("CNOT", [first, second], [], 0.0),
                ("H", [second], [], 0.0),
                ("RX", [first], [], angle),
                ("RZ", [second], [], angle),
            ]
    one_by_one = ne.apply_gates(state, gates, one_by_one=True, threads=1)
    for path in EXACT_PATHS:
        tiled = ne.apply_gates(state, gates, **path, **policy)
        np.testing.assert_allclose(tiled, one_by_one, atol=1e-12)
        np.testing.assert_allclose(ne.apply_gates(state, gates, tiles=False, **path, **policy), tiled, atol=1e-12)


@pytest.mark.parametrize("policy", EXACT_POLICIES)
def test_register_tiles_on_three_qubit_stretches(ref, rng, policy):
    # Three-bit tiles: every gate on each of the three qubits with no, one or two controls among the others,
    # exchanges (X, CNOT) as register moves between them, SWAP and TOFFOLI in every order.
    n = 10
    trio = [int(q) for q in rng.choice(n, 3, replace=False)]
    state = ref.random_state(rng, n)
    gates = []
    for name in ALL_GATES:
        for k in range(3):
            target, others = trio[k], trio[:k] + trio[k + 1 :]
            if ref.arity[name] == 1:
                gates += [(name, [target], c, 0.7 + k) for c in ([], others[:1], others[1:], others)]
            elif ref.arity[name] == 2:
                gates.append((name, [target, others[k % 2]], [], 0.7 + k))
            else:
                gates.append((name, [others[0], others[1], target], [], 0.0))
            gates += [("H", [others[0]], [], 0.0), ("CNOT", [target, others[1]], [], 0.0), ("RX", [target], [], 0.3)]
    one_by_one = ne.apply_gates(state, gates, one_by_one=True, threads=1)
    for path in EXACT_PATHS:
        np.testing.assert_allclose(ne.apply_gates(state, gates, **path, **policy), one_by_one, atol=1e-12)


@pytest.mark.parametrize("local_bits, pad_bits", [(3, 1), (4, 1), (4, 2)])
def test_register_tiles_on_one_qubit_in_small_pieces(ref, rng, local_bits, pad_bits):
    # A block on one qubit leaves more pads than asked for; a tile needs a second bit above the lanes.
    state = ref.random_state(rng, 8)
    gates = [("RX", [5], [], 0.4), ("T", [5], [], 0.0), ("RX", [5], [], -0.3), ("T", [5], [], 0.0)]
    one_by_one = ne.apply_gates(state, gates, one_by_one=True, threads=1)
    blocked = ne.apply_gates(state, gates, direct_bits=0, local_bits=local_bits, pad_bits=pad_bits)
    np.testing.assert_allclose(blocked, one_by_one, atol=1e-12)


def test_register_tiles_keep_the_norm_over_long_circuits(ref, rng):
    # Thousands of H and RX in tiles leave their factors out; the runner must put them back every pass.
    n = 14
    gates = []
    for k in range(3000):
        q = int(rng.integers(n - 1))
        gates += [("H", [q], [], 0.0), ("CNOT", [q, q + 1], [], 0.0), ("RX", [q + 1], [], 0.1 + k * 1e-3)]
    psi = ne.simulate(n, gates, direct_bits=0)
    assert abs(np.linalg.norm(psi) - 1) < 1e-11
    np.testing.assert_allclose(psi, ne.simulate(n, gates, tiles=False, direct_bits=0), atol=1e-11)


def dense_reference(state, bits, matrix, controls):
    """The operation through an explicit tensor contraction on the array's bits (bit 0 least significant)."""
    n = int(np.log2(state.size))
    k = len(bits)
    psi = state.reshape([2] * n)  # axis a holds bit n - 1 - a
    axes = [n - 1 - b for b in bits]
    out = np.moveaxis(np.tensordot(matrix.reshape([2] * (2 * k)), psi, axes=(range(k, 2 * k), axes)), range(k), axes)
    keep = np.ones(state.size, dtype=bool)
    idx = np.arange(state.size)
    for b in range(n):
        if controls >> b & 1:
            keep &= (idx >> b & 1) == 1
    return np.where(keep, out.reshape(-1), state)


MATRICES = {
    "swap1": np.array([[0, 1], [1, 0]]),
    "phase1": np.diag([1, np.exp(0.7j)]),
    "diag1": np.diag([np.exp(-0.2j), np.exp(0.9j)]),
    "antidiag1": np.array([[0, np.exp(-0.4j)], [np.exp(0.4j), 0]]),
    "real1": np.array([[0.6, 0.8], [0.8, -0.6]]),
    "cross1": np.array([[0.6, 0.8j], [0.8j, 0.6]]),
    "dense1": scipy.linalg.expm(1j * np.array([[0.3, 0.5 - 0.2j], [0.5 + 0.2j, -0.1]])),
    "swap2": ne.gate_matrix("SWAP"),
    "dense2": scipy.linalg.expm(1j * (lambda h: h + h.conj().T)(np.arange(16).reshape(4, 4) * (0.1 + 0.05j))),
}


@pytest.mark.parametrize("body", list(MATRICES))
@pytest.mark.parametrize("policy", POLICIES)
def test_fast_bodies_equal_the_dense_path(ref, rng, body, policy):
    n = 9
    matrix = MATRICES[body].astype(complex)
    k = 1 if matrix.shape == (2, 2) else 2
    assert ne.operation_body(list(range(k)), matrix) == body
    for _ in range(6):
        bits = [int(b) for b in rng.permutation(n)[: k + 2]]
        controls = (1 << bits[k]) if rng.random() < 0.5 else 0
        bits = bits[:k]
        state = ref.random_state(rng, n)
        fast = ne.apply_matrix(state, bits, matrix, controls, "fast", **policy)
        dense = ne.apply_matrix(state, bits, matrix, controls, "dense", **policy)
        np.testing.assert_allclose(fast, dense, atol=1e-13)
        np.testing.assert_allclose(dense, dense_reference(state, bits, matrix, controls), atol=1e-13)


@pytest.mark.parametrize(
    "bits, controls, message",
    [
        ([0], 1 << 3, "control bit out of range"),
        ([0], 1 << 62, "control bit out of range"),
        ([3], 0, "in range"),
        ([1, 1], 0, "distinct"),
        ([1], 1 << 1, "not controls"),
    ],
)
def test_dense_path_refuses_bad_bits(bits, controls, message):
    state = np.zeros(8, complex)
    state[0] = 1
    with pytest.raises(ValueError, match=message):
        ne.apply_matrix(state, bits, np.eye(2 ** len(bits), dtype=complex), controls, "dense")


def test_dense_path_takes_larger_matrices(ref, rng):
    n, bits = 7, [5, 0, 3]
    m = np.linalg.qr(rng.normal(size=(8, 8)) + 1j * rng.normal(size=(8, 8)))[0]
    state = ref.random_state(rng, n)
    out = ne.apply_matrix(state, bits, m, 1 << 6, "dense")
    np.testing.assert_allclose(out, dense_reference(state, bits, m, 1 << 6), atol=1e-13)


def kron_pauli(text):
    out = np.ones((1, 1))
    for c in text:
        out = np.kron(out, PAULI[c])
    return out


@pytest.mark.parametrize("pauli", ["Z", "XY", "IZX", "YYZI", "XIIZY"])
@pytest.mark.parametrize("policy", POLICIES)
def test_pauli_expectations_equal_dense_products(ref, rng, pauli, policy):
    n = len(pauli)
    psi = ref.random_state(rng, n)
    expected = np.vdot(psi, kron_pauli(pauli) @ psi).real
    assert ne.expectation(psi, pauli, **policy) == pytest.approx(expected, abs=1e-12)
    # In qubit-0-least-significant order, the string's first factor acts on the lowest bit.
    assert ne.expectation(psi, pauli, order="lsb", **policy) == pytest.approx(
        np.vdot(psi, kron_pauli(pauli[::-1]) @ psi).real, abs=1e-12
    )


@pytest.mark.parametrize("n", [2, 3, 4, 7])
def test_pauli_terms_in_one_pass_equal_dense_products(ref, rng, n):
    # Every X mask on the low three bits (the in-vector permutations), Y counts of both parities, repeated
    # X masks (one pass per mask) and states smaller than one summing step.
    psi = ref.random_state(rng, n)
    terms = ["".join(rng.choice(list("IXYZ"), n)) for _ in range(40)] + ["I" * n, "Z" * n, "Y" * n]
    values = ne.expectations(psi, terms)
    expected = [np.vdot(psi, kron_pauli(t) @ psi).real for t in terms]
    np.testing.assert_allclose(values, expected, atol=1e-12)
    # Each value is the one its term gives alone, and no thread count changes a bit of it.
    assert list(values) == [ne.expectation(psi, t) for t in terms]
    for policy in (dict(threads=3, threshold=0), dict(threads=8, threshold=0)):
        assert list(ne.expectations(psi, terms, **policy)) == list(values)


def strings_sharing_x(rng, n, x_bits, count):
    """`count` Pauli texts whose X or Y factors sit on the qubits `x_bits`, with random Z and I elsewhere."""
    out = []
    for _ in range(count):
        chars = rng.choice(list("IZ"), n)
        chars[list(x_bits)] = rng.choice(list("XY"), len(x_bits))
        out.append("".join(chars))
    return out


@pytest.mark.parametrize("n", [12, 16])
def test_grouped_pauli_terms_of_large_states_equal_qiskit(rng, n):
    # States with whole blocks of steps per piece; groups of many terms on one X mask: none, in the low three
    # bits only, reaching the top bit, and both; Qiskit's label puts qubit 0 (the most significant bit) first.
    psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    psi /= np.linalg.norm(psi)
    terms = strings_sharing_x(rng, n, [], 24) + strings_sharing_x(rng, n, [n - 1, n - 3], 9)
    terms += strings_sharing_x(rng, n, [0, 5], 9) + strings_sharing_x(rng, n, [0, 2, n - 2, n - 1], 9)
    values = ne.expectations(psi, terms)
    sv = qi.Statevector(psi)
    np.testing.assert_allclose(values, [sv.expectation_value(qi.Pauli(t)).real for t in terms], atol=1e-12)
    assert list(values) == [ne.expectation(psi, t) for t in terms]
    assert list(ne.expectations(psi, terms, threads=5, threshold=0)) == list(values)


@pytest.mark.parametrize("policy", POLICIES)
def test_probabilities_and_marginals(ref, rng, policy):
    n = 5
    psi = ref.random_state(rng, n)
    p = np.abs(psi) ** 2
    np.testing.assert_allclose(ne.probabilities(psi, **policy), p, atol=1e-15)
    cube = p.reshape([2] * n)  # axis q is qubit q (qubit 0 most significant)
    for qubits in ([0], [4], [3, 1], [2, 0, 4]):
        other = tuple(q for q in range(n) if q not in qubits)
        expected = np.transpose(cube.sum(axis=other), np.argsort(np.argsort(qubits))).reshape(-1)
        np.testing.assert_allclose(ne.probabilities(psi, qubits, **policy), expected, atol=1e-14)
    # lsb order: qubit q is bit q.
    np.testing.assert_allclose(
        ne.probabilities(psi, [0], order="lsb", **policy), [p[::2].sum(), p[1::2].sum()], atol=1e-14
    )


def test_density_matrix_follows_the_state(ref, rng):
    n = 3
    gates = ref.random_gates(rng, n, 20)
    psi = ne.simulate(n, gates)
    for path in PATHS:
        rho = ne.density(n, gates, **path)
        np.testing.assert_allclose(rho, np.outer(psi, psi.conj()), atol=1e-12)
    probs, value, trace, purity = ne.density_measures(rho, "XZY")
    np.testing.assert_allclose(probs, np.abs(psi) ** 2, atol=1e-12)
    assert value == pytest.approx(np.vdot(psi, kron_pauli("XZY") @ psi).real, abs=1e-12)
    assert trace == pytest.approx(1.0) and purity == pytest.approx(1.0)
    mixed = 0.5 * rho + 0.5 * np.eye(8) / 8
    probs, value, trace, purity = ne.density_measures(mixed, "ZZI")
    assert value == pytest.approx(np.trace(mixed @ kron_pauli("ZZI")).real)
    assert purity == pytest.approx(np.trace(mixed @ mixed).real)


def test_overlaps_and_distances(ref, rng):
    a, b = ref.random_state(rng, 4), ref.random_state(rng, 4)
    m = ne.measures(a, b, rows=4)
    assert m["inner_product"] == pytest.approx(np.vdot(a, b))
    assert m["state_distance"] == pytest.approx(1 - abs(np.vdot(a, b)))
    assert m["fidelity"] == pytest.approx(abs(np.vdot(a, b)) ** 2)
    assert m["unitary_distance"] == pytest.approx(1 - abs(np.vdot(a, b) / 4))
    assert m["frobenius_distance"] == pytest.approx(np.linalg.norm(a - b))
    phased = ne.measures(a, np.exp(0.8j) * 3 * a)
    assert phased["state_distance"] == pytest.approx(0.0, abs=1e-15)
    assert phased["fidelity"] == pytest.approx(1.0, abs=1e-15)  # of the normalised vectors
    assert np.isnan(ne.measures(np.zeros(16), a)["state_distance"])
    with pytest.raises(ValueError):
        ne.measures(a, b[:8])


def test_samples_match_numpy_choice_for_the_same_uniforms(ref):
    p = np.abs(ref.random_state(np.random.default_rng(3), 6)) ** 2
    p[[5, 17]] = 0.0
    p /= p.sum()
    expected = np.random.RandomState(42).choice(p.size, size=2000, p=p)
    uniforms = np.random.RandomState(42).random_sample(2000)
    drawn = ne.sample(p, uniforms)
    np.testing.assert_array_equal(drawn, expected)
    assert not np.isin(drawn, [5, 17]).any()
    with pytest.raises(ValueError):
        ne.sample([0.0, 0.0], [0.5])


@pytest.mark.parametrize(
    "n, cost, threads, threshold, expected_workers",
    [
        (100, 10, 4, 50, 1),  # below the threshold: serial
        (100, 1000, 1, 0, 1),  # one thread
        (3, 1000, 8, 0, 3),  # no more workers than items
        (1000, 10**6, 4, 0, 4),
    ],
)
def test_parallel_chunks_cover_the_range_once(n, cost, threads, threshold, expected_workers):
    chunks = ne.chunks(n, cost, threads, threshold)
    assert len(chunks) == expected_workers
    assert [w for *_, w in chunks] == list(range(expected_workers))
    assert chunks[0][0] == 0 and chunks[-1][1] == n
    assert all(a[1] == b[0] for a, b in zip(chunks, chunks[1:]))


def test_parallel_sums_do_not_depend_on_the_thread_count(ref, rng):
    a, b = ref.random_state(rng, 16), ref.random_state(rng, 16)
    for key in ("inner_product", "norm_squared", "frobenius_distance"):
        results = {
            ne.measures(a, b, **policy)[key]
            for policy in (dict(threads=1), dict(threads=3, threshold=0), dict(threads=8, threshold=0))
        }
        assert len(results) == 1
    # Sums of sizes that do not fill the partial sums evenly still match NumPy.
    for size in (1, 3, 13, 200):
        x, y = a[:size], b[:size]
        m = ne.measures(x, y)
        assert m["inner_product"] == pytest.approx(np.vdot(x, y), abs=1e-14)
        assert m["norm_squared"] == pytest.approx(np.vdot(x, x).real, abs=1e-14)
        assert m["frobenius_distance"] == pytest.approx(np.linalg.norm(x - y), abs=1e-14)


@pytest.mark.parametrize(
    "gates, error",
    [
        ([("X", [2], [], 0.0)], IndexError),
        ([("X", [-1], [], 0.0)], IndexError),
        ([("CNOT", [1, 1], [], 0.0)], ValueError),
        ([("H", [0], [0], 0.0)], ValueError),
        ([("TOFFOLI", [0, 1, 0], [], 0.0)], ValueError),
    ],
)
def test_invalid_qubits_are_refused(gates, error):
    with pytest.raises(error, match="gate 0"):
        ne.simulate(2, gates)
    with pytest.raises(error, match="gate 0"):
        ne.unitary(2, gates)


def test_zero_qubits_and_bad_pauli_strings():
    np.testing.assert_array_equal(ne.unitary(0, []), [[1.0]])
    np.testing.assert_array_equal(ne.simulate(0, []), [1.0])
    with pytest.raises(ValueError, match="factor"):
        ne.expectation(np.array([1, 0, 0, 0], complex), "XA")
    with pytest.raises(ValueError, match="3 factors for 2 qubits"):
        ne.expectation(np.array([1, 0, 0, 0], complex), "XXX")


def test_worker_pool_survives_fork(ref, rng):
    gates = ref.random_gates(rng, 12, 200)
    expected = ne.simulate(12, gates, threads=4)  # starts the workers in this process
    pid = os.fork()
    if pid == 0:  # the child has none of the parent's workers and must start its own
        ok = np.allclose(ne.simulate(12, gates, threads=4), expected)
        os._exit(0 if ok else 1)
    deadline = time.monotonic() + 30
    while not (done := os.waitpid(pid, os.WNOHANG))[0]:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the forked child hung in the worker pool")
        time.sleep(0.01)
    assert os.WEXITSTATUS(done[1]) == 0


def test_core_circuits_read_into_native_gates():
    from korvane.core import Gate, GateType, Parameter, UnifiedCircuit

    c = UnifiedCircuit(3)
    c.gates += [
        Gate(GateType.HADAMARD, targets=[2]),
        Gate(GateType.CNOT, targets=[1], controls=[0]),  # the control given in controls
        Gate(GateType.CCX, targets=[0, 2, 1]),
        Gate(GateType.CZ, targets=[2], controls=[0]),
        Gate(GateType.RY, targets=[1], parameters={"angle": Parameter("a", 0.25, False)}, controls=[0, 2]),
        Gate(GateType.GPI2, targets=[0, 1], parameters={"phi": np.float32(0.5)}),  # acts on its first target
    ]
    assert ne.read_core(c) == (
        3,
        [
            ("H", [2], [], 0.0),
            ("X", [1], [0], 0.0),
            ("TOFFOLI", [0, 2, 1], [], 0.0),
            ("Z", [2], [0], 0.0),
            ("RY", [1], [0, 2], 0.25),
            ("GPI2", [0], [], 0.5),
        ],
    )


def embedded(op, qubits, n):
    """`op` on `qubits` of n (qubits[0] the more significant factor), qubit 0 the most significant bit."""
    k = len(qubits)
    out = np.zeros((2**n, 2**n), complex)
    for col in range(2**n):
        bits = [(col >> (n - 1 - q)) & 1 for q in range(n)]
        sub = int("".join(str(bits[q]) for q in qubits), 2)
        for row_sub in range(2**k):
            b = list(bits)
            for j, q in enumerate(qubits):
                b[q] = (row_sub >> (k - 1 - j)) & 1
            out[int("".join(map(str, b)), 2), col] += op[row_sub, sub]
    return out


@pytest.mark.parametrize("n, qubits", [(1, [0]), (3, [2]), (3, [2, 0]), (7, [0]), (7, [6, 3]), (8, [5])])
@pytest.mark.parametrize("threads", [1, 3])
def test_kraus_channels_match_the_sum_of_conjugations(n, qubits, threads):
    # Arbitrary operators (no completeness), on the whole-matrix path and the piece path.
    rng = np.random.default_rng(n * 10 + len(qubits))
    d = 2 ** len(qubits)
    ops = [rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d)) for _ in range(5)] + [np.zeros((d, d))]
    a = rng.normal(size=(2**n, 2**n)) + 1j * rng.normal(size=(2**n, 2**n))
    rho = a @ a.conj().T
    out = ne.kraus_density(rho, [(qubits, ops), ([0], [np.diag([1.0, 2.0])])], threads=threads)
    mid = sum(embedded(k, qubits, n) @ rho @ embedded(k, qubits, n).conj().T for k in ops)
    two = embedded(np.diag([1.0, 2.0]), [0], n)
    np.testing.assert_allclose(out, two @ mid @ two.conj().T, rtol=1e-12, atol=1e-10)
    with pytest.raises(IndexError):
        ne.kraus_density(rho, [([n], ops[:1] if d == 2 else [np.eye(2)])])
    with pytest.raises(ValueError):
        ne.kraus_density(rho, [([0], [])])


def test_kraus_refusals_name_the_fault():
    rho = np.eye(8, dtype=complex) / 8
    with pytest.raises(ValueError, match="names a qubit twice"):
        ne.kraus_density(rho, [([1, 1], [np.eye(4)])])
    with pytest.raises(ValueError, match="one or two qubits"):
        ne.kraus_density(rho, [([0, 1, 2], [np.eye(2)])])


@pytest.mark.parametrize("seed", range(2))
def test_redundant_kraus_lists_keep_the_channel(seed):
    # Six multiples of one random operator per qubit: J has rank one, and its zero eigenvalues come out of the
    # solver with either sign, so the shortened list must drop them instead of taking their square roots.
    rng = np.random.default_rng(seed)
    n = 3
    a = rng.normal(size=(2**n, 2**n)) + 1j * rng.normal(size=(2**n, 2**n))
    rho = a @ a.conj().T
    channels, expected = [], rho
    for q in range(n):
        k = rng.normal(size=(2, 2)) + 1j * rng.normal(size=(2, 2))
        ops = [c * k for c in rng.normal(size=6) + 1j * rng.normal(size=6)]
        channels.append(([q], ops))
        expected = sum(embedded(op, [q], n) @ expected @ embedded(op, [q], n).conj().T for op in ops)
    np.testing.assert_allclose(ne.kraus_density(rho, channels), expected, rtol=1e-11, atol=1e-9)
