"""Trainable kernel, kernel scores and the trainers."""

import numpy as np
import pytest
from korvane.kernels.learned_kernel import (
    TrainableQuantumKernel,
    gradient_free_optimization,
    kernel_base_svm_score,
    kernel_loss,
    kernel_parameter_sensitivity,
    optimize_kernel_parameters,
)
from korvane.kernels.overlap_kernel import compute_overlap_kernel

from korvane.core import GateType, UnifiedCircuit
from korvane.kernels import learned_kernel as lk


class ParamMap:
    """RY(w_q * x_q) on each qubit, then RZ(w_q) and a CNOT; counts its calls."""

    def __init__(self):
        self.calls = 0

    def __call__(self, x, w):
        self.calls += 1
        c = UnifiedCircuit(n_qubits=2)
        for q in range(2):
            c.add_gate(GateType.RY, targets=[q], parameters={"angle": float(w[q] * x[q])})
            c.add_gate(GateType.RZ, targets=[q], parameters={"angle": float(w[q])})
        c.add_gate(GateType.CNOT, targets=[0, 1])
        return c


X = np.array([[0.1, 0.2], [0.3, 1.4], [2.0, 0.5], [2.5, 2.9], [1.1, 0.7], [0.4, 2.2]])
Y = np.array([0, 0, 1, 1, 0, 1])


def test_matrix_is_the_fidelity_of_the_bound_map():
    fm = ParamMap()
    w = np.array([0.8, 1.3])
    k = TrainableQuantumKernel(fm, w)
    np.testing.assert_allclose(k.compute_matrix(X), compute_overlap_kernel(X, lambda x: fm(x, w)), atol=1e-14)
    assert k.feature_map(x=X[0]).to_json() == fm(X[0], w).to_json()


def test_state_cache_holds_distinct_states_until_an_update():
    fm = ParamMap()
    k = TrainableQuantumKernel(fm, np.array([0.8, 1.3]))
    k.compute_matrix(X)
    assert fm.calls == len(X) and len(k._kernel_cache) == len(X)  # one circuit per sample
    before = k.compute_matrix(X)
    k.update_parameters(np.array([0.1, 0.2]))
    assert k._kernel_cache == {}
    assert not np.allclose(k.compute_matrix(X), before)


def test_copies_cache_and_binding():
    w = np.array([0.5, 0.5])
    k = TrainableQuantumKernel(ParamMap(), w, 3.9)
    assert k.n_qubits == 3 and k._kernel_cache == {}
    w[0] = 9
    assert k.parameters[0] == 0.5
    got = k.get_parameters()
    got[1] = 7
    assert k.parameters[1] == 0.5
    k._kernel_cache["stale"] = 1
    v = np.array([1.0, 2.0])
    k.update_parameters(v)
    v[0] = 0
    assert k._kernel_cache == {} and k.parameters.tolist() == [1.0, 2.0]
    old_map = k.feature_map
    k.parameters = np.array([3.0, 4.0])  # the bound map reads parameters at each call
    assert old_map(X[0]).to_json() == ParamMap()(X[0], [3.0, 4.0]).to_json()
    with pytest.raises(TypeError, match="Argument 'n_qubits' has incorrect type"):
        TrainableQuantumKernel(ParamMap(), w, "3")


def test_train_counts_matrices_and_reports_its_own_score():
    fm = ParamMap()
    k = TrainableQuantumKernel(fm, np.array([0.3, 0.3]))
    result = k.train(X, Y, max_iter=12)
    assert list(result) == ["final_parameters", "final_loss", "n_evaluations", "success"]
    # each objective evaluation builds one n x n matrix: one map call per sample
    assert fm.calls == result["n_evaluations"] * len(X)
    np.testing.assert_array_equal(k.get_parameters(), result["final_parameters"])
    assert result["final_loss"] == pytest.approx(kernel_loss(k.compute_matrix(X), Y, "alignment"), abs=1e-12)
    start = kernel_loss(TrainableQuantumKernel(ParamMap(), np.array([0.3, 0.3])).compute_matrix(X), Y)
    assert result["final_loss"] >= start


def test_train_passes_exact_options(monkeypatch):
    seen = {}

    class Result:
        x, fun, nfev, success = np.array([1.0, 2.0]), -0.25, 3, True

    def fake_minimize(fun, x0, method, options):
        seen.update(method=method, options=options, x0=x0.tolist())
        return Result

    monkeypatch.setattr(lk, "minimize", fake_minimize)
    k = TrainableQuantumKernel(ParamMap(), np.array([0.1, 0.2]))
    out = k.train(X, Y, "margin", 5.7, "Powell")
    assert seen == {"method": "Powell", "options": {"maxiter": 5}, "x0": [0.1, 0.2]}
    assert out == {"final_parameters": Result.x, "final_loss": 0.25, "n_evaluations": 3, "success": True}
    assert out["final_parameters"] is Result.x and k.parameters is not Result.x
    with pytest.raises(TypeError, match=r"Argument 'max_iter' has incorrect type \(expected int, got NoneType\)"):
        k.train(X, Y, max_iter=None)
    with pytest.raises(TypeError, match="Argument 'loss_fn'"):
        k.train(X, Y, None)


def test_unknown_loss_surfaces_at_the_first_evaluation():
    fm = ParamMap()
    k = TrainableQuantumKernel(fm, np.array([0.1, 0.2]))
    with pytest.raises(ValueError, match="^Unknown loss type: hinge$"):
        k.train(X, Y, "hinge")
    assert fm.calls == len(X)


@pytest.mark.parametrize(
    "K, y, loss, expected",
    [
        (np.eye(4), [0, 0, 1, 1], "accuracy", 0.5),
        (np.eye(4), [0, 0, 1, 1], "margin", 0.25),
        (np.eye(3), ["a", "b", "c"], "margin", 1 / 3),
        (np.ones((4, 4)), [0, 0, 1, 1], "margin", 0.0),
        (np.ones((1, 1)), [5], "accuracy", 1.0),
        (np.eye(4), [0, 0, 1, 1], "alignment", 0.5),
        (np.array([[1, 0.9, 0.1], [0.9, 1, 0.2], [0.1, 0.2, 1]]), [0, 0, 1], "accuracy", 2 / 3),
    ],
)
def test_kernel_loss_table(K, y, loss, expected):
    assert kernel_loss(K, y, loss) == pytest.approx(expected, abs=1e-12)


def test_kernel_loss_refusals():
    with pytest.raises(ValueError, match="^Unknown loss type: Alignment$"):
        kernel_loss(np.eye(2), [0, 1], "Alignment")
    with pytest.raises(ZeroDivisionError):
        kernel_loss(np.zeros((0, 0)), [], "accuracy")
    assert type(kernel_loss(np.eye(2), [0, 1], "margin")) is np.float64


class Scripted:
    """A kernel stand-in whose score follows a table of parameter vectors."""

    def __init__(self, params, scores):
        self.params, self.scores, self.matrices, self.updates = np.array(params, float), scores, 0, []

    def get_parameters(self):
        return self.params.copy()

    def update_parameters(self, p):
        self.params = p.copy()
        self.updates.append(tuple(p))

    def compute_matrix(self, X):
        self.matrices += 1
        s = self.scores.get(tuple(np.round(self.params, 6)), 0.0)
        # a 2 x 2 matrix whose alignment against labels (0, 1) is s
        return np.array([[1.0, -s], [-s, 1.0]])


def alignment(s):
    return kernel_loss(np.array([[1.0, -s], [-s, 1.0]]), [0, 1])


def test_coordinate_search_tie_order_and_counts():
    # plus on coordinate 1 and minus on coordinate 0 tie at the best score: the lower index wins
    scores = {(-0.1, 0.0): 0.5, (0.0, 0.1): 0.5, (0.0, -0.1): 0.2}
    k = Scripted([0.0, 0.0], scores)
    out = gradient_free_optimization(X[:2], [0, 1], k, 1, 0.1)
    assert out.tolist() == [-0.1, 0.0] and k.params.tolist() == [-0.1, 0.0]
    assert k.matrices == 1 + 2 * 2
    assert alignment(0.5) > alignment(0.2) > alignment(0.0)
    # plus before minus at the same index
    k = Scripted([0.0, 0.0], {(0.1, 0.0): 0.5, (-0.1, 0.0): 0.5})
    assert gradient_free_optimization(X[:2], [0, 1], k, 1, 0.1).tolist() == [0.1, 0.0]
    # nothing beats the start: the start vector after n * (1 + 2d) matrices
    k = Scripted([0.0, 0.0], {})
    assert gradient_free_optimization(X[:2], [0, 1], k, 3, 0.1).tolist() == [0.0, 0.0]
    assert k.matrices == 3 * 5
    k = Scripted([0.0, 0.0], {})
    gradient_free_optimization(X[:2], [0, 1], k, 0)
    assert k.matrices == 0
    k = Scripted([], {})
    assert gradient_free_optimization(X[:2], [0, 1], k, 2).tolist() == [] and k.matrices == 2


def test_coordinate_search_improves_a_real_kernel():
    k = TrainableQuantumKernel(ParamMap(), np.array([0.2, 0.2]))
    start = kernel_loss(k.compute_matrix(X), Y)
    out = gradient_free_optimization(X, Y, k, 3, 0.3)
    assert kernel_loss(k.compute_matrix(X), Y) >= start
    np.testing.assert_array_equal(k.get_parameters(), out)


def test_sensitivity_sweeps_and_restores_even_on_failure():
    k = TrainableQuantumKernel(ParamMap(), np.array([0.4, 0.9]))
    values = [0.1, 0.5, 1.5]
    got = kernel_parameter_sensitivity(X, Y, k, -1, values)
    expected = [
        kernel_loss(TrainableQuantumKernel(ParamMap(), np.array([0.4, v])).compute_matrix(X), Y) for v in values
    ]
    np.testing.assert_allclose(got, expected, atol=1e-14)
    assert k.get_parameters().tolist() == [0.4, 0.9]
    assert kernel_parameter_sensitivity(X, Y, k, 0, []).shape == (0,)

    def failing(x, w):
        if w[0] > 1:
            raise RuntimeError("bad trial")
        return ParamMap()(x, w)

    k = TrainableQuantumKernel(failing, np.array([0.4, 0.9]))
    with pytest.raises(RuntimeError, match="bad trial"):
        kernel_parameter_sensitivity(X, Y, k, 0, [0.5, 2.0])
    assert k.get_parameters().tolist() == [0.4, 0.9]


def test_svm_score_is_one_nearest_neighbour():
    K_test = np.array([[0.9, 0.1, 0.9], [0.2, 0.8, 0.1], [0.5, 0.5, 0.5]])
    for K_train in (None, np.eye(3)):
        assert kernel_base_svm_score(K_train, K_test, [1, 0, 0], [1, 0, 1]) == 1.0
    with pytest.raises(ZeroDivisionError):
        kernel_base_svm_score(None, K_test, [1, 0, 0], [])


def test_optimize_kernel_parameters_returns_parameters_and_score():
    params, score = optimize_kernel_parameters(X, Y, ParamMap(), np.array([0.3, 0.3]), "alignment", 6)
    assert params.shape == (2,)
    assert score == pytest.approx(kernel_loss(TrainableQuantumKernel(ParamMap(), params).compute_matrix(X), Y))
