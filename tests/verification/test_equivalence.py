"""korvane.verification.equivalence: circuit unitaries against Cirq and Qiskit, distances, verdicts, reports."""

import inspect
import math
import threading

import cirq
import korvane.verification.equivalence as eq
import numpy as np
import pytest
import qiskit.quantum_info as qi

from korvane.core import Gate, GateType, Parameter, UnifiedCircuit

I2, X, Z = np.eye(2), np.array([[0, 1], [1, 0]]), np.diag([1, -1])
H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
ANGLES = [0.0, 0.3, np.pi, -1.1]
# Where each gate sits on a 3-qubit register: qubits out of order, so bit order and controls-first both matter.
PLACES = {1: [1], 2: [2, 0], 3: [2, 0, 1]}


def assert_same_unitary(c, ref):
    u = eq._circuit_to_matrix(c)
    assert u.dtype == np.complex128 and u.shape == (2**c.n_qubits,) * 2
    np.testing.assert_allclose(u, cirq.unitary(ref.to_cirq(c)), atol=1e-10)
    # Qiskit's Operator puts qubit 0 at the least significant bit; reversed, it is the same matrix.
    np.testing.assert_allclose(u, qi.Operator(ref.to_qiskit(c).reverse_bits()).data, atol=1e-10)


# ---------------------------------------------------------------------------------------------- unitaries


@pytest.mark.parametrize("name", [m.name for m in GateType])
@pytest.mark.parametrize("angle", ANGLES)
def test_every_gate_type_has_its_true_matrix(ref, name, angle):
    c = ref.circuit(3, [ref.gate(name, PLACES[ref.arity.get(name, 1)], angle)])
    assert_same_unitary(c, ref)


@pytest.mark.parametrize(
    "alias, member", [("HADAMARD", "H"), ("PAULI_X", "X"), ("PAULI_Y", "Y"), ("PAULI_Z", "Z"), ("CCX", "TOFFOLI")]
)
def test_aliases_have_their_members_matrices(alias, member):
    qubits = [0, 1, 2] if member == "TOFFOLI" else [1]
    via_alias = UnifiedCircuit(3)
    via_alias.add_gate(getattr(GateType, alias), targets=qubits)
    direct = UnifiedCircuit(3)
    direct.add_gate(getattr(GateType, member), targets=qubits)
    np.testing.assert_array_equal(eq._circuit_to_matrix(via_alias), eq._circuit_to_matrix(direct))


@pytest.mark.parametrize("n", range(1, 9))
def test_random_circuits_match_cirq_and_qiskit(ref, rng, n):
    for _ in range(3):
        assert_same_unitary(ref.random_circuit(rng, n, 10 * n), ref)


def test_bit_order_columns_and_gate_order(ref):
    basis = lambda c, k: eq._circuit_to_matrix(c)[:, k]  # noqa: E731 - the image of basis state k
    assert np.argmax(abs(basis(ref.circuit(2, [ref.gate("X", [0])]), 0))) == 2
    assert np.argmax(abs(basis(ref.circuit(2, [ref.gate("X", [1])]), 0))) == 1
    cnot01 = eq._circuit_to_matrix(ref.circuit(2, [ref.gate("CNOT", [0, 1])])).real
    cnot10 = eq._circuit_to_matrix(ref.circuit(2, [ref.gate("CNOT", [1, 0])])).real
    np.testing.assert_array_equal(cnot01, np.eye(4)[[0, 1, 3, 2]])
    np.testing.assert_array_equal(cnot10, np.eye(4)[[0, 3, 2, 1]])
    bell = ref.circuit(2, [ref.gate("H", [0]), ref.gate("CNOT", [0, 1])])
    np.testing.assert_allclose(basis(bell, 0), [2**-0.5, 0, 0, 2**-0.5])
    np.testing.assert_allclose(
        eq._circuit_to_matrix(ref.circuit(1, [ref.gate("X", [0]), ref.gate("H", [0])])), H @ X, atol=1e-15
    )
    np.testing.assert_array_equal(eq._circuit_to_matrix(UnifiedCircuit(0)), [[1.0]])
    empty = eq._circuit_to_matrix(UnifiedCircuit(3))
    assert empty.dtype == np.complex128
    np.testing.assert_array_equal(empty, np.eye(8))


def test_controls_extend_any_gate_and_can_hold_the_cnot_control(ref):
    cnot = eq._circuit_to_matrix(ref.circuit(3, [ref.gate("CNOT", [2, 0])]))
    np.testing.assert_array_equal(eq._circuit_to_matrix(ref.circuit(3, [ref.gate("CNOT", [0], controls=[2])])), cnot)
    toffoli = eq._circuit_to_matrix(ref.circuit(3, [ref.gate("TOFFOLI", [0, 1, 2])]))
    for g in (
        ref.gate("CNOT", [2], controls=[0, 1]),
        ref.gate("CNOT", [0, 2], controls=[1]),
        ref.gate("TOFFOLI", [2], controls=[1, 0]),
        ref.gate("X", [2], controls=[0, 1]),
    ):
        np.testing.assert_array_equal(eq._circuit_to_matrix(ref.circuit(3, [g])), toffoli)
    cz = eq._circuit_to_matrix(ref.circuit(2, [ref.gate("CZ", [0, 1])]))
    np.testing.assert_array_equal(eq._circuit_to_matrix(ref.circuit(2, [ref.gate("CZ", [1], controls=[0])])), cz)
    # Controlled SWAP (Fredkin) and controlled MS, against Cirq.
    assert_same_unitary(ref.circuit(3, [ref.gate("SWAP", [0, 2], controls=[1]), ref.gate("MS", [1, 2], 0.7, [0])]), ref)


def test_angles_from_numbers_and_bound_parameters(ref):
    rx = eq._circuit_to_matrix(ref.circuit(1, [ref.gate("RX", [0], 0.3)]))
    for angle in (np.float64(0.3), Parameter("t", 0.3, False)):
        c = ref.circuit(1, [Gate(GateType.RX, targets=[0], parameters={"angle": angle})])
        np.testing.assert_array_equal(eq._circuit_to_matrix(c), rx)
    bound = UnifiedCircuit(2)
    bound.add_parameterized_layer(GateType.RY, "theta")
    bound = bound.bind_parameters({"theta_0": 0.4, "theta_1": -0.2})
    np.testing.assert_allclose(
        eq._circuit_to_matrix(bound),
        np.kron(
            eq._circuit_to_matrix(ref.circuit(1, [ref.gate("RY", [0], 0.4)])),
            eq._circuit_to_matrix(ref.circuit(1, [ref.gate("RY", [0], -0.2)])),
        ),
        atol=1e-15,
    )


@pytest.mark.parametrize(
    "gate, error, message",
    [
        (Gate(GateType.RX, targets=[0]), ValueError, r"Gate 0 \(RX\) has no 'angle' parameter"),
        (Gate(GateType.GPI, targets=[0], parameters={"angle": 0.1}), ValueError, "no 'phi' parameter"),
        (
            Gate(GateType.RZ, targets=[0], parameters={"angle": Parameter("theta", 0.0, True)}),
            ValueError,
            r"Gate 0 \(RZ\) has the unbound parameter 'theta'",
        ),
        (Gate(GateType.RZ, targets=[0], parameters={"angle": "0.3"}), ValueError, "not a real number"),
        (Gate("h", targets=[0]), ValueError, "^No matrix for gate type h$"),
        (Gate(GateType.X, targets=[2]), ValueError, r"Gate 0 \(X\) acts on qubit 2, outside the 2-qubit register"),
        (Gate(GateType.X, targets=[-1]), ValueError, "acts on qubit -1"),
        (Gate(GateType.H, targets=[2**64]), ValueError, "acts on qubit 18446744073709551616"),
        (Gate(GateType.CNOT, targets=[0, 5]), ValueError, "acts on qubit 5"),
        (Gate(GateType.CNOT, targets=[0], controls=[7]), ValueError, "acts on qubit 7"),
        (Gate(GateType.CNOT, targets=[1, 1]), ValueError, r"Gate 0 \(CNOT\) uses qubit 1 more than once"),
        (Gate(GateType.SWAP, targets=[0, 0]), ValueError, "more than once"),
        (Gate(GateType.H, targets=[0], controls=[0]), ValueError, "more than once"),
        (Gate(GateType.CNOT, targets=[0]), IndexError, r"Gate 0 \(CNOT\) needs 2 qubits, got 1"),
        (Gate(GateType.H, targets=[]), IndexError, "needs 1 qubit, got 0"),
        (Gate(GateType.X, targets=["1"]), TypeError, "Argument 'targets' has incorrect type"),
    ],
)
def test_gates_the_engine_cannot_represent_are_refused(gate, error, message):
    c = UnifiedCircuit(2)
    c.gates.append(gate)
    with pytest.raises(error, match=message):
        eq._circuit_to_matrix(c)


def test_index_conversion_follows_the_int_rule(ref):
    c = ref.circuit(2, [Gate(GateType.X, targets=[1.9]), Gate(GateType.CNOT, targets=[True, 0.0])])
    expected = ref.circuit(2, [ref.gate("X", [1]), ref.gate("CNOT", [1, 0])])
    np.testing.assert_array_equal(eq._circuit_to_matrix(c), eq._circuit_to_matrix(expected))
    # A one-qubit gate acts on its first target; CNOT on its first two.
    extra = ref.circuit(3, [Gate(GateType.H, targets=[2, 0]), Gate(GateType.CNOT, targets=[0, 1, 2])])
    plain = ref.circuit(3, [ref.gate("H", [2]), ref.gate("CNOT", [0, 1])])
    np.testing.assert_array_equal(eq._circuit_to_matrix(extra), eq._circuit_to_matrix(plain))


def kron_on(gate, target, n):
    out = np.ones((1, 1))
    for q in range(n):
        out = np.kron(out, gate if q == target else I2)
    return out


@pytest.mark.parametrize(
    "target, expected",
    [
        (0, 0),
        (1, 1),
        (1.9, 1),
        (True, 1),
        (-1, ValueError),
        (2, ValueError),
        (64, ValueError),
        (2**70, ValueError),
        ("1", TypeError),
    ],
)
def test_matrix_builders_check_their_qubits(target, expected):
    if isinstance(expected, type):
        with pytest.raises(expected, match="target"):
            eq._single_qubit_gate_matrix(H, target, 2)
        with pytest.raises(expected, match="target"):
            eq._cnot_matrix(2, 0, target)
        return
    np.testing.assert_allclose(eq._single_qubit_gate_matrix(H, target, 2), kron_on(H, expected, 2), atol=1e-15)
    got = eq._cnot_matrix(n_qubits=2, control=1 - expected, target=target)
    assert got.dtype == np.complex128
    np.testing.assert_array_equal(got.real, np.eye(4)[[0, 3, 2, 1]] if expected == 0 else np.eye(4)[[0, 1, 3, 2]])


def test_matrix_builders_refuse_bad_input():
    with pytest.raises(ValueError, match="control and target are the same qubit 1"):
        eq._cnot_matrix(2, 1, 1)
    with pytest.raises(ValueError, match="control 2 is outside the 2-qubit register"):
        eq._cnot_matrix(2, 2, 0)
    with pytest.raises(TypeError, match="Argument 'control' has incorrect type"):
        eq._cnot_matrix(2, None, 0)
    with pytest.raises(ValueError, match=r"2 x 2 matrix, got shape \(3, 3\)"):
        eq._single_qubit_gate_matrix(np.eye(3), 0, 1)
    out = eq._single_qubit_gate_matrix([[0, 1], [1, 0]], 0, 1)
    assert out.dtype == np.complex128
    np.testing.assert_array_equal(out, X)


def test_unitaries_beyond_fourteen_qubits_are_refused_before_allocating():
    with pytest.raises(MemoryError, match="at most 14 qubits"):
        eq._circuit_to_matrix(UnifiedCircuit(15))
    with pytest.raises(MemoryError):
        eq._cnot_matrix(40, 0, 1)
    with pytest.raises(MemoryError):
        eq.check_circuit_equivalence(UnifiedCircuit(20), UnifiedCircuit(20))


# ----------------------------------------------------------------------------------- equivalence functions


@pytest.mark.parametrize(
    "u1, u2, tolerance, verdict, distance",
    [
        (I2, I2, 1e-10, True, 0.0),
        (I2, -I2, 1e-10, True, 0.0),
        (X, Z, 1e-10, False, 1.0),
        (H, X, 1e-10, False, 1 - 1 / np.sqrt(2)),
        (I2, I2, 0.0, False, 0.0),
        ([[1, 0], [0, 1]], [[0, 1], [1, 0]], 1e-10, False, 1.0),  # array-likes are converted
    ],
)
def test_unitary_distances(u1, u2, tolerance, verdict, distance):
    v, d = eq.check_unitary_equivalence(u1, u2, tolerance)
    assert type(v) is np.bool_ and v == verdict
    assert type(d) is float and d == pytest.approx(distance, abs=1e-15)


def test_unitaries_of_different_shapes_are_a_plain_refusal():
    assert eq.check_unitary_equivalence(I2, np.eye(4)) == (False, math.inf)
    v, d = eq.check_unitary_equivalence(I2, np.eye(4))
    assert type(v) is bool and d == math.inf
    with pytest.raises(TypeError):
        eq.check_unitary_equivalence(I2, I2, "tight")


@pytest.mark.parametrize(
    "s1, s2, verdict, distance",
    [
        ([2, 0], [0.5, 0], True, 0.0),
        (np.array([1, 1j]) / np.sqrt(2), 1j * np.array([1, 1j]) / np.sqrt(2), True, 0.0),
        ([1, 0], np.array([1, 1]) / np.sqrt(2), False, 1 - 1 / np.sqrt(2)),
        ([1, 0], [0, 1], False, 1.0),
        (np.eye(2), np.eye(2), True, 0.0),  # flattened
    ],
)
def test_state_distances(s1, s2, verdict, distance):
    v, d = eq.check_state_equivalence(np.asarray(s1), np.asarray(s2))
    assert type(v) is np.bool_ and v == verdict
    assert type(d) is float and d == pytest.approx(distance, abs=1e-15)


def test_state_edge_cases():
    v, d = eq.check_state_equivalence(np.zeros(2), np.array([1, 0]))
    assert v == False and math.isnan(d)  # noqa: E712 - a NumPy bool
    with pytest.raises(ValueError):
        eq.check_state_equivalence(np.ones(2), np.ones(3))
    a = np.array([3.0, 4.0])
    eq.check_state_equivalence(a, a)
    np.testing.assert_array_equal(a, [3.0, 4.0])


def test_circuit_equivalence_details(ref):
    two_h = ref.circuit(1, [ref.gate("H", [0]), ref.gate("H", [0])])
    verdict, details = eq.check_circuit_equivalence(two_h, UnifiedCircuit(1))
    assert type(verdict) is np.bool_ and verdict
    assert list(details) == [
        "unitary_distance",
        "n_qubits",
        "circuit1_depth",
        "circuit2_depth",
        "circuit1_gates",
        "circuit2_gates",
    ]
    assert details["unitary_distance"] == pytest.approx(0.0, abs=1e-15)
    assert (details["n_qubits"], details["circuit1_depth"], details["circuit2_depth"]) == (1, 2, 0)
    assert (details["circuit1_gates"], details["circuit2_gates"]) == (2, 0)
    assert eq.check_circuit_equivalence(UnifiedCircuit(2), UnifiedCircuit(3)) == (
        False,
        {"reason": "Different number of qubits"},
    )
    assert eq.circuits_equal_up_to_phase(UnifiedCircuit(2), UnifiedCircuit(3)) is False
    same = eq.circuits_equal_up_to_phase(two_h, UnifiedCircuit(1), tolerance=1e-12)
    assert type(same) is np.bool_ and same


def test_rotations_are_not_the_identity(ref):
    verdict, details = eq.check_circuit_equivalence(ref.circuit(1, [ref.gate("RX", [0], 0.3)]), UnifiedCircuit(1))
    assert not verdict and details["unitary_distance"] == pytest.approx(1 - math.cos(0.15), rel=1e-12)
    for name in ("RY", "RZ", "CZ", "SWAP", "MS", "GPI", "GPI2", "SX"):
        g = ref.gate(name, [0, 1][: ref.arity.get(name, 1)], 0.7)
        assert not eq.circuits_equal_up_to_phase(ref.circuit(2, [g]), UnifiedCircuit(2)), name


@pytest.mark.parametrize(
    "left, right, n",
    [
        ([("H", [0]), ("Z", [0]), ("H", [0])], [("X", [0])], 1),
        ([("H", [0]), ("X", [0]), ("H", [0])], [("Z", [0])], 1),
        ([("S", [0]), ("S", [0])], [("Z", [0])], 1),
        ([("T", [0])] * 2, [("S", [0])], 1),
        ([("T", [0])] * 8, [], 1),
        ([("X", [0]), ("Z", [0]), ("X", [0]), ("Z", [0])], [], 1),  # -I
        ([("RZ", [0], np.pi)], [("Z", [0])], 1),
        ([("H", [0]), ("H", [1]), ("CNOT", [0, 1]), ("H", [0]), ("H", [1])], [("CNOT", [1, 0])], 2),
        ([("SWAP", [0, 1])], [("CNOT", [0, 1]), ("CNOT", [1, 0]), ("CNOT", [0, 1])], 2),
        ([("MS", [0, 1], np.pi)], [("X", [0]), ("X", [1])], 2),
        ([("GPI", [0], 0.0)], [("X", [0])], 1),
        ([("GPI2", [0], 0.0)], [("RX", [0], np.pi / 2)], 1),
        ([("CZ", [0, 1])], [("H", [1]), ("CNOT", [0, 1]), ("H", [1])], 2),
    ],
)
def test_known_identities(ref, left, right, n):
    build = lambda gs: ref.circuit(n, [ref.gate(*g) for g in gs])  # noqa: E731
    assert eq.circuits_equal_up_to_phase(build(left), build(right))


def test_verdicts_agree_with_cirq(ref, rng):
    for trial in range(24):
        n = int(rng.integers(1, 6))
        c1 = ref.random_circuit(rng, n, 12)
        if trial % 2:
            # The same operator written differently: cancelling pairs and global phases inserted.
            extra = [ref.gate("RZ", [int(rng.integers(n))], 2 * np.pi)]
            q = int(rng.integers(n))
            extra += [ref.gate("H", [q]), ref.gate("H", [q])]
            c2 = ref.circuit(n, list(c1.gates[:6]) + extra + list(c1.gates[6:]))
        else:
            c2 = ref.circuit(n, list(c1.gates) + [ref.gate(rng.choice(["H", "SX", "RY"]), [0], 0.01)])
        expected = cirq.allclose_up_to_global_phase(
            cirq.unitary(ref.to_cirq(c1)), cirq.unitary(ref.to_cirq(c2)), atol=1e-8
        )
        assert bool(eq.circuits_equal_up_to_phase(c1, c2)) == expected == bool(trial % 2)


def test_tolerance_is_checked_before_any_work():
    with pytest.raises(TypeError):
        eq.check_circuit_equivalence(UnifiedCircuit(1), UnifiedCircuit(2), tolerance=None)
    with pytest.raises(TypeError):
        eq.check_state_equivalence(None, None, "x")


def test_circuits_compare_in_threads_at_once(ref, rng):
    # The GIL is released while unitaries are built; concurrent calls share the worker pool safely.
    pairs = [(ref.random_circuit(rng, 9, 60),) * 2 for _ in range(6)]
    results = [None] * len(pairs)

    def work(i):
        results[i] = eq.check_circuit_equivalence(*pairs[i])[1]["unitary_distance"]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(pairs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(abs(r) < 1e-12 for r in results)


# ---------------------------------------------------------------------------------------------- the checker


def test_check_unitary_reports():
    checker = eq.EquivalenceChecker()
    report = checker.check_unitary(I2, 1j * I2)
    assert list(report) == ["equivalent", "distance", "global_phase", "matrix_norm_diff"]
    assert report["equivalent"] and report["distance"] == 0.0
    assert type(report["global_phase"]) is np.float64 and report["global_phase"] == pytest.approx(np.pi / 2)
    assert type(report["matrix_norm_diff"]) is np.float64 and report["matrix_norm_diff"] == pytest.approx(2.0)
    assert checker.check_unitary(I2, I2) == {
        "equivalent": True,
        "distance": 0.0,
        "global_phase": 0.0,
        "matrix_norm_diff": 0.0,
    }
    report = checker.check_unitary(X, Z)
    assert (report["equivalent"], report["distance"], report["global_phase"]) == (False, 1.0, None)
    assert report["matrix_norm_diff"] == pytest.approx(2.0)
    rz = eq._circuit_to_matrix(_one(GateType.RZ, np.pi))
    assert checker.check_unitary(rz, Z)["global_phase"] == pytest.approx(np.pi / 2)


def _one(gate_type, angle=None):
    c = UnifiedCircuit(1)
    c.add_gate(gate_type, targets=[0], parameters=None if angle is None else {"angle": angle})
    return c


def test_check_unitary_with_different_shapes_broadcasts_the_difference():
    report = eq.EquivalenceChecker().check_unitary(np.array([[1.0]]), I2)
    assert report["equivalent"] is False and report["distance"] == math.inf and report["global_phase"] is None
    assert report["matrix_norm_diff"] == pytest.approx(np.sqrt(2))
    with pytest.raises(ValueError):
        eq.EquivalenceChecker().check_unitary(I2, np.eye(3))


def test_check_circuit_reports(ref):
    checker = eq.EquivalenceChecker()
    report = checker.check_circuit(_one(GateType.Z), UnifiedCircuit(1))
    assert list(report) == ["equivalent", "details", "basis_state_tests"]
    assert not report["equivalent"] and report["details"]["unitary_distance"] == pytest.approx(1.0)
    assert report["basis_state_tests"] == [
        {"input_state": 0, "equivalent": True, "distance": 0.0},
        {"input_state": 1, "equivalent": True, "distance": 0.0},
    ]
    c = ref.random_circuit(np.random.default_rng(1), 3, 10)
    tests = checker.check_circuit(c, c)["basis_state_tests"]
    assert [t["input_state"] for t in tests] == [0, 1, 2, 3] and all(t["equivalent"] for t in tests)
    assert checker.check_circuit(UnifiedCircuit(1), UnifiedCircuit(2)) == {
        "equivalent": False,
        "details": {"reason": "Different number of qubits"},
    }


class CountingCircuit:
    """A circuit stand-in that counts how often its depth is read: once per comparison."""

    def __init__(self, n, gates):
        self.n_qubits, self.gates, self.reads = n, gates, 0

    @property
    def depth(self):
        self.reads += 1
        return len(self.gates)


def test_compare_multiple_circuits():
    checker = eq.EquivalenceChecker()
    empty = checker.compare_multiple_circuits([])
    assert empty["n_circuits"] == 0 and empty["equivalence_matrix"].shape == (0, 0) and empty["all_equivalent"]
    single = checker.compare_multiple_circuits([UnifiedCircuit(1)])
    np.testing.assert_array_equal(single["equivalence_matrix"], [[True]])
    a = CountingCircuit(1, [Gate(GateType.H, targets=[0]), Gate(GateType.H, targets=[0])])
    b = CountingCircuit(1, [Gate(GateType.X, targets=[0])])
    a2 = CountingCircuit(1, [])
    report = checker.compare_multiple_circuits([a, b, a2])
    assert list(report) == ["n_circuits", "equivalence_matrix", "all_equivalent"]
    assert report["equivalence_matrix"].dtype == np.bool_
    np.testing.assert_array_equal(report["equivalence_matrix"], [[1, 0, 1], [0, 1, 0], [1, 0, 1]])
    assert type(report["all_equivalent"]) is np.bool_ and not report["all_equivalent"]
    assert (a.reads, b.reads, a2.reads) == (2, 2, 2)  # three comparisons, each circuit in two of them
    mixed = checker.compare_multiple_circuits([UnifiedCircuit(1), UnifiedCircuit(2), UnifiedCircuit(1)])
    np.testing.assert_array_equal(mixed["equivalence_matrix"], [[1, 0, 1], [0, 1, 0], [1, 0, 1]])
    with pytest.raises(TypeError, match=r"Argument 'circuits' has incorrect type \(expected list, got tuple\)"):
        checker.compare_multiple_circuits((UnifiedCircuit(1),))


def test_tolerance_is_read_at_every_check():
    checker = eq.EquivalenceChecker(tolerance=0.5)
    assert checker.tolerance == 0.5 and type(checker.tolerance) is float
    assert checker.check_unitary(H, X)["equivalent"]  # distance 0.29
    checker.tolerance = 1e-10
    assert not checker.check_unitary(H, X)["equivalent"]
    checker.tolerance = "loose"
    with pytest.raises(TypeError):
        checker.check_unitary(I2, I2)
    with pytest.raises(TypeError):
        eq.EquivalenceChecker("loose")


def test_module_surface():
    assert eq.__doc__ == "Circuit and operator equivalence checking."
    assert eq.np is np and eq.UnifiedCircuit is UnifiedCircuit and eq.GateType is GateType
    import typing

    assert (eq.Dict, eq.Tuple, eq.Optional, eq.Any) == (typing.Dict, typing.Tuple, typing.Optional, typing.Any)
    sig = inspect.signature(eq.check_circuit_equivalence)
    assert list(sig.parameters) == ["circuit1", "circuit2", "tolerance"]
    assert sig.parameters["tolerance"].default == 1e-10
    assert str(inspect.signature(eq._cnot_matrix)) == "(n_qubits: int, control: int, target: int) -> numpy.ndarray"
    assert inspect.signature(eq.EquivalenceChecker.compare_multiple_circuits).parameters["circuits"].annotation is list
    assert eq.check_unitary_equivalence(U1=I2, U2=I2, tolerance=1e-3)[0]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda: eq.check_unitary_equivalence(np.ones((2, 3)), np.ones((2, 3))),
            ValueError,
            r"^U1 must be a square two-dimensional array, got shape \(2, 3\)$",
        ),
        (
            lambda: eq.check_unitary_equivalence(I2, np.ones(4)),
            ValueError,
            r"^U2 must be a square two-dimensional array, got shape \(4,\)$",
        ),
        (
            lambda: eq.check_unitary_equivalence(I2, 2 * I2),
            ValueError,
            r"^U2 is not unitary: the squared norm of its 2 rows is 8.0, not 2$",
        ),
        (
            lambda: eq.check_unitary_equivalence("ab", I2),
            TypeError,
            r"^U1 must be an array of numbers, got str of dtype <U2 and shape \(\)$",
        ),
        (lambda: eq.check_unitary_equivalence(I2, {"a": 1}), TypeError, r"^U2 must be an array of numbers, got dict"),
        (lambda: eq.check_state_equivalence("ab", "ab"), TypeError, r"^state1 must be an array of numbers, got str"),
        (
            lambda: eq.check_state_equivalence([1, 0], [object(), 1]),
            TypeError,
            r"^state2 must be an array of numbers, got list of dtype object",
        ),
        (
            lambda: eq.EquivalenceChecker().check_unitary(np.ones((3, 2)), np.ones((3, 2))),
            ValueError,
            r"^U1 must be a square two-dimensional array, got shape \(3, 2\)$",
        ),
    ],
)
def test_bad_matrices_and_states_are_refused_naming_what_was_given(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_distances_are_never_negative():
    rng = np.random.default_rng(7)
    for _ in range(20):
        q1, _r = np.linalg.qr(rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4)))
        phase = np.exp(1j * rng.uniform(0, 2 * np.pi))
        assert eq.check_unitary_equivalence(q1, phase * q1)[1] >= 0.0
        s = rng.normal(size=8) + 1j * rng.normal(size=8)
        assert eq.check_state_equivalence(s, phase * s)[1] >= 0.0
    # Different shapes stay an answer, not an error.
    assert eq.check_unitary_equivalence(I2, np.eye(4)) == (False, float("inf"))
