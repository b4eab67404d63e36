"""VQE: Pauli expectations against dense operators and Qiskit, the simulator over every core gate type
against Qiskit, ansatz goldens, the random start's NumPy stream, and energies against exact
diagonalisation."""

import numpy as np
import pytest
from korvane.algorithms.vqe import VQE, VQEResult, create_hardware_efficient_ansatz, create_uccsd_ansatz
from qiskit.quantum_info import SparsePauliOp, Statevector

from korvane.core import Gate, GateType, UnifiedCircuit

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1.0, -1.0])}
ALL_KINDS = [
    GateType.H,
    GateType.X,
    GateType.Y,
    GateType.Z,
    GateType.S,
    GateType.T,
    GateType.SX,
    GateType.RX,
    GateType.RY,
    GateType.RZ,
    GateType.CNOT,
    GateType.CZ,
    GateType.SWAP,
    GateType.TOFFOLI,
    GateType.GPI,
    GateType.GPI2,
    GateType.MS,
]
ARITY = {GateType.CNOT: 2, GateType.CZ: 2, GateType.SWAP: 2, GateType.MS: 2, GateType.TOFFOLI: 3}

HEISENBERG = [(1.0, "XX"), (1.0, "YY"), (1.0, "ZZ")]
H2 = [
    (-1.052373245772859, "II"),
    (0.39793742484318045, "ZI"),
    (-0.39793742484318045, "IZ"),
    (-0.01128010425623538, "ZZ"),
    (0.18093119978423156, "XX"),
]
TFIM3 = [(-1.0, "ZZI"), (-1.0, "IZZ"), (-0.5, "XII"), (-0.5, "IXI"), (-0.5, "IIX")]


def dense(hamiltonian, n):
    """Character k acts on the bit 2^k: qubit n-1 is the leftmost factor of np.kron."""
    total = np.zeros((2**n, 2**n), dtype=complex)
    for c, text in hamiltonian:
        op = np.eye(1)
        for ch in reversed(text.ljust(n, "I")):
            op = np.kron(op, PAULI[ch])
        total += c * op
    return total


def ground(hamiltonian, n):
    return np.linalg.eigvalsh(dense(hamiltonian, n))[0]


def gates_of(circuit):
    return [(g.gate_type.name, list(g.targets), (g.parameters or {}).get("angle")) for g in circuit.gates]


def random_state(rng, n):
    psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    return psi / np.linalg.norm(psi)


def solver():
    return VQE([(1.0, "Z")], create_hardware_efficient_ansatz(1, 1))


# ---------------------------------------------------------------- expectations

S = 2**-0.5
BELL = np.array([S, 0, 0, S])


@pytest.mark.parametrize(
    "state, text, value",
    [
        (BELL, "ZZ", 1.0),
        (BELL, "XX", 1.0),
        (BELL, "YY", -1.0),
        ([0, 1, 0, 0], "ZI", -1.0),
        ([0, 1, 0, 0], "IZ", 1.0),
        ([S, S], "X", 1.0),
        ([S, 1j * S], "Y", 1.0),
        ([S, -1j * S], "Y", -1.0),
        ([3, 4], "", 25.0),
        ([3, 4], "zq", 25.0),
        ([0, 1], "ZZZ", -1.0),
        # An amplitude under 1e-10 is skipped as the visited index, and still enters as its partner's.
        ([1, 1e-11], "X", 1e-11),
        ([1e-11, 1], "X", 1e-11),
        ([1, 1e-11j], "Y", 1e-11),
        ([1, 1e-10], "X", 2e-10),
        ([0, 0, 1e-11, 1], "XZ", -1e-11),
    ],
)
def test_pauli_expectation_goldens(state, text, value):
    got = solver()._pauli_expectation(np.array(state, dtype=complex), text)
    assert got == pytest.approx(value, rel=1e-15, abs=1e-24)


def test_the_energy_sum_skips_the_same_amplitudes():
    class Fixed:
        def execute(self, circuit):
            return np.array([0.6, 1e-11, 0.8, 3e-11j])

    v = VQE([(1.0, "XI"), (2.0, "YI"), (0.5, "IX"), (1.0, "ZZ")], create_hardware_efficient_ansatz(2, 1))
    state = Fixed().execute(None)
    alone = sum(c * v._pauli_expectation(state, t) for c, t in v.hamiltonian)
    assert v._compute_expectation([0.0] * 4, Fixed()) == pytest.approx(alone, abs=1e-24)
    assert v._pauli_expectation(state, "XI") == pytest.approx(0.6e-11, abs=1e-24)  # index 0 alone, not 1 and 0


@pytest.mark.parametrize("seed", range(6))
def test_expectations_match_dense_operators_and_qiskit(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 6))
    psi = random_state(rng, n)
    v = solver()
    for _ in range(8):
        text = "".join(rng.choice(list("IXYZ"), size=n))
        want = float(np.real(np.vdot(psi, dense([(1.0, text)], n) @ psi)))
        qiskit = float(np.real(SparsePauliOp(text[::-1]).to_operator().data.dot(psi).dot(psi.conj())))
        got = v._pauli_expectation(psi, text)
        assert type(got) is float and got == pytest.approx(want, abs=1e-12) and got == pytest.approx(qiskit, abs=1e-12)
    terms = [(float(rng.normal()), "".join(rng.choice(list("IXYZ"), size=n))) for _ in range(10)]
    energy = sum(c * v._pauli_expectation(psi, t) for c, t in terms)

    class Fixed:
        def execute(self, circuit):
            return psi

    v.hamiltonian = terms
    assert v._compute_expectation([0.1, 0.2], Fixed()) == pytest.approx(energy, abs=1e-12)
    assert float(
        np.real(Statevector(psi).expectation_value(SparsePauliOp([t[::-1] for _, t in terms], [c for c, _ in terms])))
    ) == pytest.approx(energy, abs=1e-12)


def test_expectation_errors():
    v = solver()
    with pytest.raises(TypeError, match="Argument 'pauli_string' has incorrect type \\(expected str, got NoneType\\)"):
        v._pauli_expectation(np.array([1, 0], dtype=complex), None)
    with pytest.raises(IndexError):
        v._pauli_expectation(np.array([1, 0], dtype=complex), "IX")
    with pytest.raises(IndexError):
        v._pauli_expectation(np.array([1, 0, 0], dtype=complex), "Z")
    v.hamiltonian = [(1.0, "Z", 3)]
    with pytest.raises(ValueError, match="too many values to unpack \\(expected 2\\)"):
        v._compute_expectation([0.1, 0.2])


def test_energy_of_a_small_hamiltonian_and_backend_use():
    calls = []

    class Falsy:
        def __bool__(self):
            return False

        def execute(self, circuit):
            calls.append(circuit)
            return np.array([1, 0], dtype=complex)

    v = VQE([(0.5, "Z"), (-1.0, "X")], lambda p: UnifiedCircuit(n_qubits=1))
    assert v._compute_expectation([]) == 0.5
    assert v._compute_expectation([], Falsy()) == 0.5 and len(calls) == 1
    v.hamiltonian = []
    assert v._compute_expectation([]) == 0.0


def test_overridden_expectation_hook_is_used():
    seen = []

    class Mine(VQE):
        def _pauli_expectation(self, state, pauli_string):
            seen.append(pauli_string)
            return 2.0

    v = Mine([(0.5, "Z"), (1.5, "XX")], lambda p: UnifiedCircuit(n_qubits=2))
    assert v._compute_expectation([]) == 4.0 and seen == ["Z", "XX"]


# ---------------------------------------------------------------- the simulator


def random_circuit(rng, n):
    c = UnifiedCircuit(n_qubits=n)
    for _ in range(int(rng.integers(5, 40))):
        kind = ALL_KINDS[int(rng.integers(len(ALL_KINDS)))]
        arity = ARITY.get(kind, 1)
        if arity > n:
            continue
        params = None
        if kind in (GateType.RX, GateType.RY, GateType.RZ, GateType.MS):
            params = {"angle": float(rng.uniform(-4, 4))}
        elif kind in (GateType.GPI, GateType.GPI2):
            params = {"phi": float(rng.uniform(-4, 4))}
        c.add_gate(kind, targets=[int(t) for t in rng.permutation(n)[:arity]], parameters=params)
    return c


@pytest.mark.parametrize("seed", range(50))
def test_random_circuits_over_every_gate_type_equal_qiskit(seed):
    rng = np.random.default_rng(100 + seed)
    n = int(rng.integers(1, 6))
    c = random_circuit(rng, n)
    v = solver()
    state = v._simulate_circuit(c)
    assert np.allclose(state, Statevector(c.to_qiskit()).data, atol=1e-12, rtol=0)
    by_gate = np.zeros(2**n, dtype=complex)
    by_gate[0] = 1
    for g in c.gates:
        by_gate = v._apply_gate(by_gate, g, n)
    assert np.allclose(by_gate, state, atol=1e-12, rtol=0)


@pytest.mark.parametrize(
    "kind, state, expected",
    [
        (GateType.H, [1, 0], [S, S]),
        (GateType.H, [0, 1], [S, -S]),
        (GateType.RY, [1, 0], [np.cos(0.35), np.sin(0.35)]),
        (GateType.RZ, [1, 0], [np.exp(-0.35j), 0]),
        (GateType.RZ, [0, 1], [0, np.exp(0.35j)]),
        (GateType.X, [1, 0], [0, 1]),
    ],
)
def test_single_gate_goldens(kind, state, expected):
    params = {"angle": 0.7} if kind in (GateType.RY, GateType.RZ) else None
    psi = np.array(state, dtype=complex)
    out = solver()._apply_gate(psi, Gate(kind, [0], params), 1)
    assert np.allclose(out, expected, atol=1e-15) and out is not psi and np.array_equal(psi, state)


def test_simulator_refusals():
    v = solver()
    with pytest.raises(ValueError, match="cannot apply gates of type"):
        v._apply_gate(np.array([1, 0], dtype=complex), Gate("h", [0]), 1)
    with pytest.raises(ValueError, match="uses qubit 0 more than once"):
        v._apply_gate(np.array([1, 0, 0, 0], dtype=complex), Gate(GateType.CNOT, [0, 0]), 2)
    with pytest.raises(KeyError, match="angle"):
        v._apply_gate(np.array([1, 0], dtype=complex), Gate(GateType.RY, [0], {}), 1)
    with pytest.raises(IndexError):
        v._apply_gate(np.array([1, 0], dtype=complex), Gate(GateType.CNOT, [0]), 1)
    with pytest.raises(MemoryError, match="at most 28 qubits"):
        v._simulate_circuit(UnifiedCircuit(n_qubits=29))
    assert np.array_equal(v._simulate_circuit(UnifiedCircuit(n_qubits=0)), [1])


@pytest.mark.parametrize(
    "gate, error, message",
    [
        (Gate(GateType.X, [1], controls=[-1]), ValueError, "negative shift count"),
        (Gate(GateType.X, [1], controls=[1]), ValueError, "X uses qubit 1 more than once"),
        (Gate(GateType.CNOT, [0, 1], controls=[0]), ValueError, "CNOT uses qubit 0 more than once"),
        (Gate(GateType.RY, [0], {"angle": 0.3}, controls=[1, 1]), ValueError, "RY uses qubit 1 more than once"),
        (Gate(GateType.X, [2], controls=[0]), IndexError, "index 5 is out of bounds"),  # partner of |1..>, bit 2
        (Gate(GateType.Z, [2], controls=[0]), IndexError, "index 5 is out of bounds"),  # diagonal, yet controlled
    ],
)
def test_control_refusals(gate, error, message):
    with pytest.raises(error, match=message):
        solver()._apply_gate(np.array([0, 1, 0, 0], dtype=complex), gate, 2)


def test_a_gate_without_a_controls_attribute_has_none():
    from types import SimpleNamespace

    gate = SimpleNamespace(gate_type=GateType.X, targets=[0], parameters=None)
    assert np.array_equal(solver()._apply_gate(np.array([1, 0], dtype=complex), gate, 1), [0, 1])


def test_a_control_beyond_the_register_never_fires():
    psi = np.array([0.6, 0, 0, 0.8], dtype=complex)
    for gate in (
        Gate(GateType.X, [0], controls=[5]),
        Gate(GateType.X, [0], controls=[2]),
        Gate(GateType.CZ, [0, 1], controls=[3]),
        Gate(GateType.RZ, [0], {"angle": 1.0}, controls=[1, 4]),
    ):
        assert np.array_equal(solver()._apply_gate(psi, gate, 2), psi)


# ---------------------------------------------------------------- ansatz factories


def test_hardware_efficient_goldens():
    f = create_hardware_efficient_ansatz(2, 1)
    assert f.__name__ == "ansatz_factory"
    assert gates_of(f(np.array([0.1, 0.2, 0.3, 0.4]))) == [
        ("RY", [0], 0.1),
        ("RZ", [0], 0.2),
        ("RY", [1], 0.3),
        ("RZ", [1], 0.4),
        ("CNOT", [0, 1], None),
    ]
    g = create_hardware_efficient_ansatz(3, 2.9)
    c = g(np.arange(12.0))
    assert sum(k != "CNOT" for k, _, _ in gates_of(c)) == 12 and sum(k == "CNOT" for k, _, _ in gates_of(c)) == 4
    assert c.n_parameters == 12 and gates_of(c)[8] == ("RY", [0], 6.0)
    with pytest.raises(IndexError):
        g(np.arange(11.0))
    with pytest.raises(TypeError, match="Argument 'n_layers' has incorrect type"):
        create_hardware_efficient_ansatz(2, "1")


def test_uccsd_goldens():
    c = create_uccsd_ansatz(4, 2)(np.array([0.1, 0.2, 0.3, 0.4]))
    blocks = [
        [("CNOT", [i, a], None), ("RY", [a], p), ("CNOT", [i, a], None)]
        for (i, a), p in zip([(0, 2), (0, 3), (1, 2), (1, 3)], [0.1, 0.2, 0.3, 0.4])
    ]
    assert gates_of(c) == [("X", [0], None), ("X", [1], None)] + sum(blocks, [])
    assert create_uccsd_ansatz(3, 0)([]).gates == []
    assert gates_of(create_uccsd_ansatz(2, 2)([])) == [("X", [0], None), ("X", [1], None)]
    v = VQE([(1.0, "Z")], create_uccsd_ansatz(4, 2))
    state = v._simulate_circuit(create_uccsd_ansatz(4, 2)(np.zeros(4)))
    assert np.allclose(state, np.eye(16)[3]) and v._pauli_expectation(state, "Z") == -1.0
    for bad in (5, -1):
        with pytest.raises(ValueError, match="n_electrons must lie between 0 and n_qubits"):
            create_uccsd_ansatz(4, bad)


# ---------------------------------------------------------------- the random start


def test_start_vector_stream_when_ten_values_suffice():
    np.random.seed(3)
    r = VQE(HEISENBERG, create_hardware_efficient_ansatz(2, 2), max_iterations=20).run()
    np.random.seed(3)
    np.random.uniform(0, 2 * np.pi, 10)
    assert np.array_equal(r.iteration_history[0][0], np.random.uniform(0, 2 * np.pi, 8))


def test_start_vector_grows_the_probe_for_larger_ansatze():
    np.random.seed(3)
    r = VQE(TFIM3, create_hardware_efficient_ansatz(3, 2), max_iterations=20).run()
    np.random.seed(3)
    np.random.uniform(0, 2 * np.pi, 10)
    np.random.uniform(0, 2 * np.pi, 20)
    assert np.array_equal(r.iteration_history[0][0], np.random.uniform(0, 2 * np.pi, 12))


def test_start_vector_falls_back_to_four_values():
    def broken(params):
        raise ValueError("no circuit")

    np.random.seed(4)
    with pytest.raises(ValueError, match="no circuit"):
        VQE(HEISENBERG, broken).run()
    np.random.seed(4)
    np.random.uniform(0, 2 * np.pi, 10)
    seen = []

    def records(params):
        seen.append(np.array(params))
        raise ValueError("no circuit")

    np.random.seed(4)
    with pytest.raises(ValueError):
        VQE(HEISENBERG, records).run()
    assert len(seen) == 2 and len(seen[0]) == 10 and len(seen[1]) == 4

    def interrupted(params):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        VQE(HEISENBERG, interrupted).run()


# ---------------------------------------------------------------- energies


def best_of_seeds(hamiltonian, factory, seeds=(0, 1, 2), **kw):
    results = []
    for s in seeds:
        np.random.seed(s)
        results.append(VQE(hamiltonian, factory, **kw).run())
    return min(results, key=lambda r: r.eigenvalue)


def test_heisenberg_dimer_reaches_minus_three():
    assert ground(HEISENBERG, 2) == pytest.approx(-3.0)
    np.random.seed(0)
    r = VQE(HEISENBERG, create_hardware_efficient_ansatz(2, 2)).run()
    assert isinstance(r, VQEResult) and abs(r.eigenvalue - (-3.0)) < 1e-9
    assert r.n_iterations == len(r.iteration_history)
    v = VQE(HEISENBERG, create_hardware_efficient_ansatz(2, 2))
    assert v._compute_expectation(r.optimal_parameters) == pytest.approx(r.eigenvalue, abs=1e-9)


def test_hydrogen_molecule_reaches_the_full_ci_energy():
    exact = ground(H2, 2)
    assert exact == pytest.approx(-1.8572750302, abs=1e-9)
    r = best_of_seeds(H2, create_hardware_efficient_ansatz(2, 2))
    assert r.eigenvalue == pytest.approx(exact, abs=1e-6)
    assert r.eigenvalue + 0.7199689944 == pytest.approx(-1.137306, abs=1e-6)


def test_transverse_field_ising_chain():
    assert ground(TFIM3, 3) == pytest.approx(-2.403211925911553, abs=1e-12)
    r = best_of_seeds(TFIM3, create_hardware_efficient_ansatz(3, 2))
    assert r.eigenvalue == pytest.approx(-2.403211925911553, abs=1e-4)


def test_runs_keep_their_own_histories():
    v = VQE(HEISENBERG, create_hardware_efficient_ansatz(2, 1), max_iterations=20)
    first = v.run(initial_parameters=np.zeros(4))
    snapshot = [(p.copy(), e) for p, e in first.iteration_history]
    second = v.run(initial_parameters=np.ones(4))
    assert v.iteration_history is second.iteration_history and first.iteration_history is not second.iteration_history
    assert all(np.array_equal(a, b) and x == y for (a, x), (b, y) in zip(snapshot, first.iteration_history))
    assert gates_of(second.optimal_circuit) == gates_of(v.ansatz_factory(second.optimal_parameters))
