"""QAOA: the Hamiltonian builders against brute force, circuit goldens, the simulator against expm and
Qiskit, sampling against NumPy's own draw, costs, and the solver on rings."""

import itertools

import numpy as np
import pytest
import scipy.linalg
from korvane.algorithms.qaoa import QAOA, QAOAResult, create_maxcut_hamiltonian, create_partition_hamiltonian
from korvane.algorithms.vqe import VQE
from qiskit.quantum_info import Statevector

from korvane.core import Gate, GateType, UnifiedCircuit

PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1.0, -1.0])}


def gates_of(circuit):
    return [(g.gate_type, list(g.targets), dict(g.parameters or {})) for g in circuit.gates]


def embed(op, q, n):
    """op on qubit q of n, qubit q being the bit 2^q (so qubit n-1 is leftmost in np.kron)."""
    out = np.eye(1)
    for k in reversed(range(n)):
        out = np.kron(out, op if k == q else np.eye(2))
    return out


def circuit(n, *gates):
    c = UnifiedCircuit(n_qubits=n)
    for kind, targets, *angle in gates:
        c.add_gate(kind, targets=targets, parameters={"angle": angle[0]} if angle else None)
    return c


def bits_of(index, n):
    return format(index, "b").zfill(n)[::-1]


# ---------------------------------------------------------------- builders


@pytest.mark.parametrize(
    "edges, expected",
    [
        ([(0, 1)], [(0.5, "ZZ")]),
        ([(0, 1), (1, 2)], [(0.5, "ZZI"), (0.5, "IZZ")]),
        ([(0, 2)], [(0.5, "ZIZ")]),
        ([(1, 0)], [(0.5, "ZZ")]),
        ([[0, 1], (0, 1)], [(0.5, "ZZ"), (0.5, "ZZ")]),
        ([(2, 2)], [(0.5, "IIZ")]),
    ],
)
def test_maxcut_goldens(edges, expected):
    out = create_maxcut_hamiltonian(edges)
    assert out == expected and all(type(term) is tuple and type(term[0]) is float for term in out)


@pytest.mark.parametrize(
    "edges, error",
    [
        ([], ValueError),
        (((0, 1),), TypeError),
        ([(0, 1, 2)], ValueError),
        ([(0, 1.5)], TypeError),
        ([(0,)], ValueError),
        ([5], TypeError),
    ],
)
def test_maxcut_errors(edges, error):
    with pytest.raises(error):
        create_maxcut_hamiltonian(edges)


@pytest.mark.parametrize(
    "values, expected",
    [([3, 1, 2], [(3, "ZZI"), (6, "ZIZ"), (2, "IZZ")]), ([1.5, 2.0], [(3.0, "ZZ")]), ([5], []), ([], [])],
)
def test_partition_goldens(values, expected):
    out = create_partition_hamiltonian(values)
    assert out == expected and [type(c) for c, _ in out] == [type(c) for c, _ in expected]
    with pytest.raises(TypeError, match="Argument 'values' has incorrect type"):
        create_partition_hamiltonian(tuple(values))


def minimisers(hamiltonian, n):
    q = QAOA(hamiltonian)
    costs = {bits_of(i, n): q._evaluate_cost(bits_of(i, n)) for i in range(2**n)}
    low = min(costs.values())
    return [b for b, c in costs.items() if c == low]


@pytest.mark.parametrize("seed", range(8))
def test_maxcut_minimiser_is_a_maximum_cut(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 9))
    edges = [e for e in itertools.combinations(range(n), 2) if rng.random() < 0.5] or [(0, n - 1)]
    cut = lambda b: sum(b[i] != b[j] for i, j in edges)
    best = max(cut(bits_of(i, n)) for i in range(2**n))
    found = minimisers(create_maxcut_hamiltonian(edges), max(max(e) for e in edges) + 1)
    assert found and all(cut(b) == best for b in found)


@pytest.mark.parametrize("values", [[3, 1, 2], [4, 5, 6, 7, 8], [1.5, 2.5, 3.0, 0.5], [10, 1, 1, 1]])
def test_partition_minimiser_balances_the_parts(values):
    sign = lambda b: np.array([1 - 2 * int(ch) for ch in b])
    n = len(values)
    best = min(abs(np.dot(values, sign(bits_of(i, n)))) for i in range(2**n))
    assert all(abs(np.dot(values, sign(b))) == best for b in minimisers(create_partition_hamiltonian(values), n))


# ---------------------------------------------------------------- circuits

H, X, RX, RY, RZ, CNOT = GateType.H, GateType.X, GateType.RX, GateType.RY, GateType.RZ, GateType.CNOT
HALF_PI = np.pi / 2


def test_whole_circuit_golden():
    q = QAOA([(0.5, "ZZ")])
    assert gates_of(q._create_circuit(np.array([0.25, 0.5]))) == [
        (H, [0], {}),
        (H, [1], {}),
        (CNOT, [0, 1], {}),
        (RZ, [1], {"angle": 0.5}),
        (CNOT, [0, 1], {}),
        (RX, [0], {"angle": 0.5}),
        (RX, [1], {"angle": 0.5}),
    ]


@pytest.mark.parametrize(
    "term, expected",
    [
        ((1.0, "X"), [(H, [0], {}), (RZ, [0], {"angle": 1.0}), (H, [0], {})]),
        ((1.0, "Y"), [(RX, [0], {"angle": HALF_PI}), (RZ, [0], {"angle": 1.0}), (RX, [0], {"angle": -HALF_PI})]),
        (
            (2.0, "XIY"),
            [
                (H, [0], {}),
                (RX, [2], {"angle": HALF_PI}),
                (CNOT, [0, 2], {}),
                (RZ, [2], {"angle": 2.0}),
                (CNOT, [0, 2], {}),
                (H, [0], {}),
                (RX, [2], {"angle": -HALF_PI}),
            ],
        ),
        (
            (1.0, "ZZZ"),
            [(CNOT, [0, 1], {}), (CNOT, [1, 2], {}), (RZ, [2], {"angle": 1.0}), (CNOT, [1, 2], {}), (CNOT, [0, 1], {})],
        ),
        ((1.0, "zI"), [(RZ, [0], {"angle": 1.0})]),
        ((1.0, "III"), []),
        ((1.0, ""), []),
    ],
)
def test_cost_rotation_goldens(term, expected):
    q = QAOA([term, (1.0, "ZII")])
    c = UnifiedCircuit(n_qubits=3)
    q._apply_cost_hamiltonian(c, 0.5)
    assert gates_of(c) == expected + [(RZ, [0], {"angle": 1.0})]


def test_rotation_is_exp_of_the_pauli_string():
    rng = np.random.default_rng(3)
    for text in ("ZZ", "XY", "YZX", "XIZ", "YY"):
        q = QAOA([(0.7, text)])
        c = UnifiedCircuit(n_qubits=len(text))
        q._apply_pauli_rotation(c, text, 0.9)
        op = np.eye(1)
        for ch in reversed(text):
            op = np.kron(op, PAULI[ch])
        psi = rng.normal(size=2 ** len(text)) + 1j * rng.normal(size=2 ** len(text))
        psi /= np.linalg.norm(psi)
        out = psi
        for g in c.gates:
            out = q._apply_gate(out, g, len(text))
        expected = scipy.linalg.expm(-0.45j * op) @ psi
        assert np.allclose(out, expected, atol=1e-12), text
        assert np.allclose(Statevector(psi).evolve(c.to_qiskit()).data, expected, atol=1e-12), text


def test_layers_mixer_and_empty_hamiltonians():
    q = QAOA([(1.0, "Z")], n_layers=0, mixer="Y")
    assert gates_of(q._create_circuit([])) == [(H, [0], {})]
    for mixer in ("Y", "x"):
        with pytest.raises(ValueError, match=f"^Unknown mixer: {mixer}$"):
            QAOA([(1.0, "Z")], mixer=mixer)._create_circuit([0.1, 0.2])
    assert QAOA([], n_layers=3)._create_circuit([0.0] * 6).gates == []
    with pytest.raises(IndexError):
        QAOA([(1.0, "Z")], n_layers=2)._create_circuit([0.1, 0.2, 0.3])
    with pytest.raises(TypeError):
        QAOA([(1j, "Z")])._create_circuit([0.1, 0.2])


def test_constructor():
    q = QAOA([(1.0, "Z"), [0.5, "ZIZ"]], n_layers=2.7, tol=1)
    assert (q.n_qubits, q.n_layers, q.tol, q.iteration_history, q.n_evals) == (3, 2, 1.0, [], 0)
    assert QAOA([]).n_qubits == 0
    for bad, error, text in [
        (((1.0, "Z"),), TypeError, "Argument 'cost_hamiltonian' has incorrect type"),
        ([(1.0, "Z", 2)], ValueError, "too many values to unpack \\(expected 2\\)"),
        ([(1.0,)], ValueError, "need more than 1 value to unpack"),
        ([()], ValueError, "need more than 0 values to unpack"),
        ([(1.0, 5)], TypeError, "has no len"),
    ]:
        with pytest.raises(error, match=text):
            QAOA(bad)


# ---------------------------------------------------------------- the simulator


def apply(set_, kind, targets, state, angle=None):
    g = circuit(max(targets) + 1, (kind, targets) if angle is None else (kind, targets, angle)).gates[0]
    return set_._apply_gate(state, g, 1)


@pytest.mark.parametrize("kind, pauli", [(RX, "X"), (RY, "Y"), (RZ, "Z")])
@pytest.mark.parametrize("q", [0, 1, 2])
def test_rotation_goldens_against_expm(kind, pauli, q):
    theta = 0.83
    rng = np.random.default_rng(q)
    psi = rng.normal(size=8) + 1j * rng.normal(size=8)
    g = circuit(3, (kind, [q], theta)).gates[0]
    expected = embed(scipy.linalg.expm(-1j * theta / 2 * PAULI[pauli]), q, 3) @ psi
    for simulator in (QAOA([(1.0, "III")]), VQE([], None)):
        out = simulator._apply_gate(psi, g, 3)
        assert np.allclose(out, expected, atol=1e-13) and out is not psi


def test_gate_bit_order_and_passed_over_types():
    q = QAOA([(1.0, "ZZ")])
    one = np.array([0, 1, 0, 0], dtype=complex)
    assert np.array_equal(q._apply_gate(one, circuit(2, (CNOT, [0, 1])).gates[0], 2), [0, 0, 0, 1])
    assert np.array_equal(q._apply_gate(one, circuit(2, (CNOT, [1, 0])).gates[0], 2), one)
    x = circuit(2, (X, [0])).gates[0]
    assert q._apply_gate(one, x, 2) is one
    h = q._apply_gate(np.array([1, 0], dtype=complex), circuit(1, (H, [0])).gates[0], 1)
    assert np.allclose(h, [2**-0.5, 2**-0.5])
    with pytest.raises(TypeError, match="Argument 'n_qubits' has incorrect type"):
        q._apply_gate(one, x, "2")


@pytest.mark.parametrize(
    "gate, outcome",
    [
        ((H, [2]), IndexError),
        ((RX, [5], 0.3), IndexError),
        ((CNOT, [0, 3]), IndexError),
        ((H, [-1]), ValueError),
        ((RZ, [4], 0.6), "phase"),
        ((CNOT, [3, 0]), "copy"),
    ],
)
def test_qubits_beyond_the_register(gate, outcome):
    q = QAOA([(1.0, "ZZ")])
    psi = np.array([0.6, 0.8j, 0, 0])
    kind, targets, *angle = gate
    g = Gate(kind, targets, {"angle": angle[0]} if angle else None)  # unchecked, as a caller may make one
    c = UnifiedCircuit(n_qubits=2)
    c.gates.append(g)
    if outcome in (IndexError, ValueError):
        for call in (lambda: q._apply_gate(psi, g, 2), lambda: q._simulate_circuit(c)):
            with pytest.raises(outcome):
                call()
        return
    expected = psi * np.exp(-0.3j) if outcome == "phase" else psi
    out = q._apply_gate(psi, g, 2)
    assert np.allclose(out, expected) and out is not psi
    assert np.allclose(q._simulate_circuit(c), np.array([1, 0, 0, 0]) * (np.exp(-0.3j) if outcome == "phase" else 1))


def random_circuit(rng, n, kinds):
    c = UnifiedCircuit(n_qubits=n)
    for _ in range(int(rng.integers(5, 30))):
        kind = kinds[int(rng.integers(len(kinds)))]
        G = GateType
        arity = {G.CNOT: 2, G.CZ: 2, G.SWAP: 2, G.MS: 2, G.TOFFOLI: 3}.get(kind, 1)
        if arity > n:
            continue
        targets = [int(t) for t in rng.permutation(n)[:arity]]
        params = None
        if kind in (G.RX, G.RY, G.RZ, G.MS):
            params = {"angle": float(rng.uniform(-4, 4))}
        elif kind in (G.GPI, G.GPI2):
            params = {"phi": float(rng.uniform(-4, 4))}
        c.add_gate(kind, targets=targets, parameters=params)
    return c


@pytest.mark.parametrize("seed", range(50))
def test_random_circuits_equal_qiskit(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 6))
    c = random_circuit(rng, n, [H, RX, RY, RZ, CNOT])
    q = QAOA([(1.0, "Z" * n)])
    state = q._simulate_circuit(c)
    assert state.dtype == np.complex128 and np.allclose(state, Statevector(c.to_qiskit()).data, atol=1e-12, rtol=0)
    by_gate = np.zeros(2**n, dtype=complex)
    by_gate[0] = 1
    for g in c.gates:
        by_gate = q._apply_gate(by_gate, g, n)
    assert np.allclose(by_gate, state, atol=1e-12, rtol=0)


def test_overridden_apply_gate_is_called_per_gate():
    calls = []

    class Traced(QAOA):
        def _apply_gate(self, state, gate, n_qubits):
            calls.append((gate.gate_type, n_qubits))
            return super()._apply_gate(state, gate, n_qubits)

    c = circuit(2, (H, [0]), (CNOT, [0, 1]))
    assert np.allclose(Traced([(1.0, "ZZ")])._simulate_circuit(c), [2**-0.5, 0, 0, 2**-0.5])
    assert calls == [(H, 2), (CNOT, 2)]


def test_register_limit():
    with pytest.raises(MemoryError, match="at most 28 qubits"):
        QAOA([(1.0, "Z" * 40)])._simulate_circuit(UnifiedCircuit(n_qubits=40))


# ---------------------------------------------------------------- sampling and cost


def test_sampling_equals_numpys_draw():
    rng = np.random.default_rng(11)
    c = random_circuit(rng, 3, [H, RX, RY, RZ, CNOT])
    q = QAOA([(1.0, "ZZZ")])
    ref = Statevector(c.to_qiskit()).data
    np.random.seed(0)
    counts = q._simulate_measurements(c, 500)
    np.random.seed(0)
    draws = np.random.choice(8, size=500, p=np.abs(q._simulate_circuit(c)) ** 2)
    expected = {}
    for d in draws:
        expected[bits_of(int(d), 3)] = expected.get(bits_of(int(d), 3), 0) + 1
    assert counts == expected and list(counts) == list(expected)
    np.random.seed(0)
    assert np.array_equal(np.random.choice(8, size=500, p=np.abs(ref) ** 2), draws)
    only_one = circuit(3, (RX, [0], np.pi))
    assert q._simulate_measurements(only_one, 7) == {"100": 7}
    assert QAOA([])._simulate_measurements(UnifiedCircuit(n_qubits=0), 3) == {"0": 3}


@pytest.mark.parametrize("bitstring, cost", [("10", 0.5), ("11", -0.5), ("00", -0.5), ("01", 0.5)])
def test_evaluate_cost(bitstring, cost):
    q = QAOA([(-0.5, "ZZ"), (3.0, "XZ"), (2.0, "ZY"), (1, "II")])
    assert q._evaluate_cost(bitstring) == cost + 1


def test_evaluate_cost_details():
    assert QAOA([(2.0, "IZ")])._evaluate_cost("01") == -2.0
    assert QAOA([(2.0, "zz")])._evaluate_cost("11") == 2.0
    assert type(QAOA([(np.float64(2.0), "Z")])._evaluate_cost("1")) is np.float64
    with pytest.raises(IndexError):
        QAOA([(1.0, "IIZ")])._evaluate_cost("01")
    with pytest.raises(TypeError, match="Argument 'bitstring' has incorrect type"):
        QAOA([(1.0, "Z")])._evaluate_cost(None)


class Fixed:
    def __init__(self, counts):
        self.counts, self.calls = counts, []

    def execute(self, circuit, n_shots):
        self.calls.append(n_shots)
        return dict(self.counts)


def test_compute_cost_on_a_backend_and_empty_counts():
    q = QAOA([(-0.5, "ZZ")])
    backend = Fixed({"10": 3, "11": 1})
    assert q._compute_cost([0.1, 0.2], backend, 77) == 0.25 and backend.calls == [77]
    with pytest.raises(ValueError, match="^No measurement counts to evaluate$"):
        q._compute_cost([0.1, 0.2], Fixed({}))
    with pytest.raises(ValueError, match="No measurement counts"):
        q._compute_cost([0.1, 0.2], n_shots=0)
    with pytest.raises(ZeroDivisionError):
        q._compute_cost([0.1, 0.2], Fixed({"10": 0}))
    with pytest.raises(ValueError, match="No measurement counts"):
        q.run(backend=Fixed({}))
    assert q.n_evals == 0 and q.iteration_history == []


def test_run_refuses_zero_shots_before_drawing():
    np.random.seed(5)
    before = np.random.get_state()[1].copy()
    with pytest.raises(ValueError, match="^n_shots must be at least 1$"):
        QAOA([(1.0, "Z")]).run(n_shots=0)
    assert np.array_equal(np.random.get_state()[1], before) and np.random.get_state()[2] == 624


# ---------------------------------------------------------------- solver


def ring(n):
    return [(i, (i + 1) % n) for i in range(n)]


def test_ring_of_eight_reaches_three_quarters_of_its_edges():
    edges = ring(8)
    q = QAOA(create_maxcut_hamiltonian(edges))
    index = np.arange(256)
    bits = (index[:, None] >> np.arange(8)) & 1
    cut = sum((bits[:, i] != bits[:, j]).astype(float) for i, j in edges)
    grid = np.linspace(0, np.pi, 121)
    best = max(float(np.abs(q._simulate_circuit(q._create_circuit([b, g]))) ** 2 @ cut) for b in grid for g in grid)
    assert best == pytest.approx(0.75 * len(edges), abs=1e-9)


def test_ring_of_four_at_two_layers():
    np.random.seed(1)
    q = QAOA(create_maxcut_hamiltonian(ring(4)), n_layers=2)
    r = q.run()
    assert isinstance(r, QAOAResult) and r.optimal_solution in ("0101", "1010")
    assert r.n_iterations == len(r.iteration_history) == q.n_evals and r.iteration_history is q.iteration_history
    assert r.optimal_cost < -1.0 and isinstance(r.optimal_circuit, UnifiedCircuit)
    vectors = [v for v, _ in r.iteration_history]
    assert all(a is not b for a, b in zip(vectors, vectors[1:])) and vectors[-1] is not r.optimal_parameters
    first = r.iteration_history
    r2 = q.run(initial_parameters=np.array([0.1, 0.2, 0.3, 0.4]))
    assert r.iteration_history is first and q.iteration_history is r2.iteration_history
    assert np.array_equal(r2.iteration_history[0][0], [0.1, 0.2, 0.3, 0.4])


def test_run_reproduces_under_a_seed_and_draws_uniform_angles():
    q = QAOA(create_maxcut_hamiltonian(ring(4)), n_layers=2, max_iterations=15)
    np.random.seed(9)
    a = q.run(n_shots=64)
    np.random.seed(9)
    start = np.random.uniform(0, 2 * np.pi, 4)
    np.random.seed(9)
    b = q.run(n_shots=64)
    assert np.array_equal(a.iteration_history[0][0], start)
    assert [c for _, c in a.iteration_history] == [c for _, c in b.iteration_history]
    assert a.optimal_solution == b.optimal_solution


@pytest.mark.parametrize(
    "counts, n_shots, solution, probability",
    [({"01": 5, "10": 5}, 1000, "01", 0.5), ({"00": 3, "11": 1}, 1000, "00", 0.75)],
)
def test_extract_solution(counts, n_shots, solution, probability):
    backend = Fixed(counts)
    assert QAOA([(1.0, "ZZ")])._extract_solution(UnifiedCircuit(n_qubits=2), backend, n_shots) == (
        solution,
        probability,
    )
    assert backend.calls == [n_shots]
    with pytest.raises(ValueError):
        QAOA([(1.0, "ZZ")])._extract_solution(UnifiedCircuit(n_qubits=2), Fixed({}))


def test_backend_takes_shots_by_keyword():
    class Wrong:
        def execute(self, circuit, shots):
            return {"0": shots}

    with pytest.raises(TypeError):
        QAOA([(1.0, "Z")]).run(backend=Wrong())
    b = Fixed({"1": 4})
    r = QAOA([(1.0, "Z")], max_iterations=5).run(initial_parameters=[0.1, 0.2], backend=b, n_shots=9.7)
    assert set(b.calls) == {9} and len(b.calls) == r.n_iterations + 1 and r.optimal_solution == "1"
