"""Projected kernel, Pauli-expectation kernel and the distribution measures."""

import numpy as np
import pytest
from korvane.embeddings.encoding_circuits import PauliFeatureMap, ZZFeatureMap
from korvane.kernels.projection_kernel import (
    ProjectedQuantumKernel,
    _get_pauli_expectations,
    bhattacharyya_coefficient,
    classical_shadow_kernel,
    compute_projection_kernel,
    hellinger_distance,
    measurement_kernel,
    pauli_expectation_kernel,
)

from korvane.core import GateType, UnifiedCircuit
from korvane.kernels import projection_kernel as pk

X = np.random.default_rng(2).random((4, 3)) * np.pi
FM = PauliFeatureMap(3, ["Y", "XZ"], 1).encode


def circuit(n, *gates):
    c = UnifiedCircuit(n_qubits=n)
    for gate_type, targets, *angle in gates:
        c.add_gate(gate_type, targets=list(targets), parameters={"angle": angle[0]} if angle else None)
    return c


def qiskit_probabilities(c):
    from qiskit.quantum_info import Statevector

    return Statevector(c.to_qiskit()).reverse_qargs().probabilities()


@pytest.mark.parametrize("basis", ["computational", "X", "Y", "Z"])
def test_projected_kernel_is_exact(basis):
    k = ProjectedQuantumKernel(FM, measurement_basis=basis)
    K = k.compute_matrix(X)
    np.testing.assert_allclose(np.diag(K), 1.0, atol=1e-12)
    np.testing.assert_allclose(K, K.T, atol=1e-14)
    # against Qiskit's distributions of the same circuits
    p = [qiskit_probabilities(k._apply_basis_change(FM(x), basis)) for x in X]
    ref = np.array([[np.sum(np.sqrt(a * b)) ** 2 for b in p] for a in p])
    np.testing.assert_allclose(K, ref, atol=1e-10)


def test_distribution_follows_the_basis_and_bit_order():
    hadamards = lambda x: circuit(2, (GateType.H, [0]), (GateType.H, [1]))  # noqa: E731
    k = ProjectedQuantumKernel(hadamards, measurement_basis="X")
    np.testing.assert_allclose(k._get_measurement_distribution(hadamards(None)), [1, 0, 0, 0], atol=1e-15)
    k = ProjectedQuantumKernel(hadamards)
    np.testing.assert_allclose(k._get_measurement_distribution(circuit(2, (GateType.X, [0]))), [0, 0, 1, 0])
    assert k._get_measurement_distribution(circuit(0)).tolist() == [1.0]
    assert k.evaluate(None, None) == pytest.approx(1.0, abs=1e-12)


def test_basis_change_appends_in_place():
    k = ProjectedQuantumKernel(FM, n_shots=2.7)
    assert (k.measurement_basis, k.n_shots, k.n_qubits) == ("computational", 2, None)
    c = circuit(3)
    assert k._apply_basis_change(c, "Y") is c
    assert [(g.gate_type, g.targets, g.parameters) for g in c.gates] == [
        (GateType.RX, [q], {"angle": -1.5707963267948966}) for q in range(3)
    ]
    for basis in ("y", "Z", ""):
        assert len(k._apply_basis_change(circuit(3), basis).gates) == 0
    assert [g.gate_type for g in k._apply_basis_change(circuit(2), "X").gates] == [GateType.H, GateType.H]
    with pytest.raises(TypeError, match="Argument 'measurement_basis'"):
        ProjectedQuantumKernel(FM, measurement_basis=None)
    with pytest.raises(TypeError, match="Argument 'basis'"):
        k._apply_basis_change(c, 1)


def test_mismatched_qubit_counts():
    maps = iter([circuit(0), circuit(2)])
    with pytest.raises(ValueError, match="different qubit counts: 0 and 2"):
        ProjectedQuantumKernel(lambda x: next(maps)).evaluate(0, 1)


def test_builders_pass_the_data_sets_on():
    seen = []

    class Recording(ProjectedQuantumKernel):
        def compute_matrix(self, A, B=None):
            seen.append(B)
            return super().compute_matrix(A, B)

    orig = pk.ProjectedQuantumKernel
    pk.ProjectedQuantumKernel = Recording
    try:
        measurement_kernel(X, FM)
        compute_projection_kernel(X, FM, ["X"])
    finally:
        pk.ProjectedQuantumKernel = orig
    assert seen[0] is None and seen[1] is X


def test_projection_kernel_mean_and_refusals():
    K = compute_projection_kernel(X, FM, ["X", "Y"])
    expected = (measurement_kernel(X, FM, None, "X") + measurement_kernel(X, FM, measurement_basis="Y")) / 2
    np.testing.assert_allclose(K, expected, atol=1e-15)
    calls = []
    with pytest.raises(ValueError, match="^observables must not be empty$"):
        compute_projection_kernel(X, lambda x: calls.append(x), [])
    assert calls == []
    with pytest.raises(TypeError, match="Argument 'observables' has incorrect type"):
        compute_projection_kernel(X, FM, ("X", "Y"))


@pytest.mark.parametrize(
    "c, strings, expected",
    [
        (circuit(1), ["Z"], [1.0]),
        (circuit(1, (GateType.X, [0])), ["Z", "I"], [-1.0, 1.0]),
        (circuit(1, (GateType.H, [0])), ["X", "Z"], [1.0, 0.0]),
        (circuit(2, (GateType.H, [0]), (GateType.CNOT, [0, 1])), ["ZZ", "XX", "YY", "ZI"], [1.0, 1.0, -1.0, 0.0]),
        (circuit(2, (GateType.X, [1])), ["ZI", "IZ"], [1.0, -1.0]),
        (circuit(2), [], []),
    ],
)
def test_pauli_expectations_table(c, strings, expected):
    np.testing.assert_allclose(_get_pauli_expectations(c, strings), expected, atol=1e-14)


@pytest.mark.parametrize(
    "strings, match", [(["ZA"], "other than I, X, Y and Z"), (["Z"], "has 1 characters"), (["zz"], "other than")]
)
def test_pauli_expectations_refusals(strings, match):
    with pytest.raises(ValueError, match=match):
        _get_pauli_expectations(circuit(2), strings)


def test_pauli_expectations_match_qiskit():
    from qiskit.quantum_info import Pauli, Statevector

    c = ZZFeatureMap(3).encode(X[0])
    state = Statevector(c.to_qiskit())
    strings = ["XYZ", "ZZI", "IXY"]
    expected = [state.expectation_value(Pauli(s[::-1])).real for s in strings]
    np.testing.assert_allclose(_get_pauli_expectations(c, strings), expected, atol=1e-12)


def test_pauli_expectation_kernel():
    calls = []

    def fm(x):
        calls.append(x)
        return FM(x)

    K = pauli_expectation_kernel(X, fm, ["ZZI", "XIX"])
    assert len(calls) == 2 * len(X)
    np.testing.assert_allclose(K, K.T, atol=1e-15)
    E = np.array([_get_pauli_expectations(FM(x), ["ZZI", "XIX"]) for x in X])
    np.testing.assert_allclose(K, E @ E.T, atol=1e-14)
    assert pauli_expectation_kernel(X, fm, [], X[:2]).shape == (4, 2)


def test_distances():
    p = np.ones(20) / 20
    assert np.sum(np.sqrt(p * p)) > 1.0  # the rounding this guards against
    assert hellinger_distance(p, p) == 0.0
    assert hellinger_distance(np.array([0.5, 0.5]), np.array([0.5, 0.5])) == 0.0
    assert hellinger_distance(np.array([1, 0]), np.array([0, 1])) == 1.0
    assert bhattacharyya_coefficient(np.array([0.5, 0.5]), np.array([1, 0])) == pytest.approx(0.7071068)
    with pytest.warns(RuntimeWarning):
        assert np.isnan(hellinger_distance(np.array([2.0, 0]), np.array([2.0, 0])))
    with pytest.raises(TypeError):
        hellinger_distance([0.5, 0.5], [0.5, 0.5])


def test_classical_shadow_kernel():
    K = classical_shadow_kernel(np.array([[0.0, 0.0], [3.0, 4.0]]), object(), 2.5)
    np.testing.assert_allclose(K, [[1, np.exp(-5)], [np.exp(-5), 1]])
    assert K[0, 1] == pytest.approx(0.006737947)
    with pytest.raises(TypeError, match="Argument 'n_shadows'"):
        classical_shadow_kernel(np.zeros((1, 2)), None, "2")
    with pytest.raises(TypeError):
        classical_shadow_kernel([[0, 0], [1, 1]], None)
