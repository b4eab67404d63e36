"""The parameter-shift autograd function and the gradient methods, on stand-ins and against PennyLane."""

import math
import os
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from korvane.torch.autograd_runner import PyTorchCircuitExecutor  # noqa: E402
from korvane.torch.gradients import AdjointGradient, ParameterShiftGradient, QuantumExecution, select_gradient_method  # noqa: E402

from builders.state_vector_backend import SingleBackendHub, StateVectorBackend  # noqa: E402
from korvane.core import GateType, Parameter, UnifiedCircuit  # noqa: E402
from korvane.torch import gradients  # noqa: E402

SHIFT = math.pi / 2


class CosExecutor:
    """execute returns [cos(a) * cos(b), sin(a)] of the values it receives, recording each call."""

    def __init__(self, backend=None):
        self.calls = []
        self.backend = backend

    def execute(self, circuit, parameters):
        values = {k: float(v) for k, v in parameters.items()}
        self.calls.append(values)
        a, b = values.get("a", 0.0), values.get("b", 0.0)
        return torch.tensor([math.cos(a) * math.cos(b), math.sin(a)], dtype=torch.float32)


class OneCos(CosExecutor):
    def execute(self, circuit, parameters):
        super().execute(circuit, parameters)
        return torch.tensor([math.cos(float(parameters["theta"]))])


# ------------------------------------------------------------------ QuantumExecution


@pytest.mark.parametrize("upstream, expected", [(1.0, -0.2955202067), (2.0, -0.5910404133)])
def test_shift_rule_of_cosine(upstream, expected):
    p = torch.tensor([0.3], requires_grad=True)
    y = QuantumExecution.apply(None, p, OneCos(), ["theta"])
    y.backward(torch.tensor([upstream]))
    assert p.grad.item() == pytest.approx(expected, abs=1e-6)


def test_two_outputs_combine_by_the_upstream_gradient():
    p = torch.tensor([0.4, 0.0], requires_grad=True)
    y = QuantumExecution.apply(None, p, CosExecutor(), ["a", "b"])
    y.backward(torch.tensor([2.0, -3.0]))
    # d/da of [cos a cos b, sin a] at b = 0 is [-sin a, cos a].
    assert p.grad[0].item() == pytest.approx(2.0 * -math.sin(0.4) - 3.0 * math.cos(0.4), abs=1e-6)


def test_execution_order_and_count():
    ex = CosExecutor()
    p = torch.tensor([0.1, 0.2, 0.3], requires_grad=True)
    before = p.detach().clone()
    y = QuantumExecution.apply(None, p, ex, ["a", "b", "c"])
    y.sum().backward()
    base = {"a": 0.1, "b": 0.2, "c": 0.3}
    expected = [base]
    for name in "abc":
        for sign in (1, -1):
            expected.append({**base, name: base[name] + sign * SHIFT})
    assert len(ex.calls) == 7
    for got, want in zip(ex.calls, expected):
        assert got == pytest.approx(want)
    assert torch.equal(p.detach(), before)


def test_forward_returns_the_executor_object_and_names_the_values():
    out = torch.tensor([1.0])

    class Same:
        def execute(self, circuit, parameters):
            self.seen = parameters
            return out

    ex = Same()
    p = torch.tensor([0.5, 0.7, 0.9])
    assert (
        QuantumExecution.forward(type("Ctx", (), {"save_for_backward": lambda *a: None})(), "c", p, ex, ["x", "y", "x"])
        is out
    )
    assert list(ex.seen) == ["x", "y"] and ex.seen["x"].item() == pytest.approx(0.9)
    assert ex.seen["x"].data_ptr() == p[2].data_ptr()  # views into the tensor, not copies


def test_no_names_gives_zeros():
    ex = CosExecutor()
    p = torch.tensor([0.1, 0.2], requires_grad=True)
    QuantumExecution.apply(None, p, ex, []).sum().backward()
    assert ex.calls == [{}] and torch.equal(p.grad, torch.zeros(2))


@pytest.mark.parametrize(
    "args, text",
    [
        ((None, torch.zeros(1), CosExecutor()), "forward() takes exactly 5 positional arguments (4 given)"),
        (
            (None, torch.zeros(1), CosExecutor(), ("a",)),
            "Argument 'param_names' has incorrect type (expected list, got tuple)",
        ),
    ],
)
def test_forward_refusals(args, text):
    with pytest.raises(TypeError) as err:
        QuantumExecution.apply(*args)
    assert str(err.value) == text


def test_is_an_autograd_function():
    assert issubclass(QuantumExecution, torch.autograd.Function)
    assert [k for k in vars(QuantumExecution) if k in ("forward", "backward")] == ["forward", "backward"]


# ------------------------------------------------------------------ ParameterShiftGradient


def test_parameter_shift_order_and_vectors():
    ex = CosExecutor()
    params = {"a": torch.tensor(0.3), "b": torch.tensor(0.5)}
    out, grads = ParameterShiftGradient(ex).compute_with_gradient(None, params)
    assert [c["a"] for c in ex.calls] == pytest.approx([0.3, 0.3 + SHIFT, 0.3 - SHIFT, 0.3, 0.3])
    assert [c["b"] for c in ex.calls] == pytest.approx([0.5, 0.5, 0.5, 0.5 + SHIFT, 0.5 - SHIFT])
    assert list(grads) == ["a", "b"]
    np.testing.assert_allclose(grads["a"].numpy(), [-math.sin(0.3) * math.cos(0.5), math.cos(0.3)], atol=1e-6)
    np.testing.assert_allclose(grads["b"].numpy(), [-math.cos(0.3) * math.sin(0.5), 0.0], atol=1e-6)
    assert params["a"].item() == pytest.approx(0.3)


def test_parameter_shift_empty_and_batch():
    ex = CosExecutor()
    out, grads = ParameterShiftGradient(ex).compute_with_gradient(None, {})
    assert grads == {} and len(ex.calls) == 1
    outs, lists = ParameterShiftGradient(CosExecutor()).compute_batch([None] * 3, [{"a": 0.1}, {"b": 0.2}])
    assert outs.shape == (2, 2) and [list(g) for g in lists] == [["a"], ["b"]]


@pytest.mark.parametrize(
    "call, text",
    [
        (
            lambda g: g.compute_with_gradient(None, [("a", 1.0)]),
            "Argument 'parameters' has incorrect type (expected dict, got list)",
        ),
        (lambda g: g.compute_batch((None,), [{}]), "Argument 'circuits' has incorrect type (expected list, got tuple)"),
        (
            lambda g: g.compute_batch([None], None),
            "Argument 'parameters_list' has incorrect type (expected list, got NoneType)",
        ),
    ],
)
def test_parameter_shift_refusals(call, text):
    with pytest.raises(TypeError) as err:
        call(ParameterShiftGradient(CosExecutor()))
    assert str(err.value) == text


# ------------------------------------------------------------------ AdjointGradient


class Adjoint:
    def __init__(self, answer=None, error=None):
        self.answer, self.error = answer, error

    def adjoint_gradient(self, circuit, parameters):
        if self.error:
            raise self.error
        return self.answer


def test_adjoint_converts_numbers_and_keeps_tensors():
    kept = torch.tensor([1.0, 2.0], dtype=torch.float64)
    ex = CosExecutor(Adjoint({"a": 0.5, "b": kept}))
    out, grads = AdjointGradient(ex).compute_with_gradient(None, {"a": 0.1, "b": 0.2})
    assert grads["a"].dtype == torch.float32 and grads["a"].item() == 0.5
    assert grads["b"] is kept and len(ex.calls) == 1


@pytest.mark.parametrize("backend", [Adjoint(error=ValueError("no")), Adjoint(answer=None), object()])
def test_adjoint_falls_back_to_the_shift_rule(backend):
    ex = CosExecutor(backend)
    out, grads = AdjointGradient(ex).compute_with_gradient(None, {"a": 0.3, "b": 0.5})
    has_adjoint = hasattr(backend, "adjoint_gradient")
    assert len(ex.calls) == (2 if has_adjoint else 1) + 2 * 2
    np.testing.assert_allclose(grads["a"].numpy(), [-math.sin(0.3) * math.cos(0.5), math.cos(0.3)], atol=1e-6)


def test_adjoint_lookup_errors_other_than_attribute_error_propagate():
    class Broken:
        @property
        def adjoint_gradient(self):
            raise KeyError("broken")

    with pytest.raises(KeyError):
        AdjointGradient(CosExecutor(Broken())).compute_with_gradient(None, {"a": 0.1})


# ------------------------------------------------------------------ select_gradient_method


def circuit_with(parameterized, empty=0, value=0.5):
    c = UnifiedCircuit(n_qubits=1)
    for _ in range(parameterized):
        c.add_gate(GateType.RX, targets=[0], parameters={"angle": value})
    for _ in range(empty):
        c.add_gate(GateType.H, targets=[0], parameters={})
    return c


@pytest.mark.parametrize(
    "circuit, name, prefer, expected",
    [
        (circuit_with(11), "local_simulator", True, "adjoint"),
        (circuit_with(10), "local_simulator", True, "parameter_shift"),
        (circuit_with(11), "StateVector_SIMULATOR", True, "adjoint"),
        (circuit_with(11), "mock_ideal", True, "parameter_shift"),
        (circuit_with(11), "local_simulator", False, "parameter_shift"),
        (circuit_with(11), "local_simulator", 0, "parameter_shift"),
        (circuit_with(11), "local_simulator", "", "parameter_shift"),
        (circuit_with(10, empty=5), "simulator", True, "parameter_shift"),
        (circuit_with(11, value=0.0), "simulator", True, "adjoint"),
    ],
)
def test_select_gradient_method(circuit, name, prefer, expected):
    assert select_gradient_method(circuit, name, prefer) == expected


def test_select_gradient_method_refusals():
    with pytest.raises(TypeError, match=r"Argument 'backend_name' has incorrect type \(expected str, got NoneType\)"):
        select_gradient_method(circuit_with(1), None)
    with pytest.raises(AttributeError):
        select_gradient_method(object(), "simulator")


@pytest.mark.parametrize("given", ["backend", "cirq", "qiskit"])
def test_select_gradient_method_refuses_a_circuit_of_another_kind(given):
    kinds = pytest.importorskip("test_circuit_kinds")  # its circuits and their names, with Cirq and Qiskit
    make, text = kinds.KINDS[given]
    converter = kinds.CONVERTERS.get((given, "core"), "no converter makes one from the other")
    with pytest.raises(kinds.CircuitKindError) as e:
        select_gradient_method(make(), "simulator")
    assert str(e.value) == f"select_gradient_method takes {kinds.KINDS['core'][1]}, not {text}; {converter}"


# ------------------------------------------------------------------ on a state-vector backend, against PennyLane


def ry_rx_cnot():
    c = UnifiedCircuit(n_qubits=2)
    c.add_gate(GateType.RY, targets=[0], parameters={"angle": Parameter("t0")})
    c.add_gate(GateType.RX, targets=[1], parameters={"angle": Parameter("t1")})
    c.add_gate(GateType.CNOT, targets=[0, 1])
    return c


def pennylane_jacobian(theta, diff_method):
    qml = pytest.importorskip("pennylane")
    dev = qml.device("default.qubit", wires=2)

    @qml.qnode(dev, interface="torch", diff_method=diff_method)
    def circuit(p):
        qml.RY(p[0], wires=0)
        qml.RX(p[1], wires=1)
        qml.CNOT(wires=[0, 1])
        return qml.expval(qml.PauliZ(0)), qml.expval(qml.PauliZ(1))

    p = torch.tensor(theta, dtype=torch.float64)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        values = torch.stack(circuit(p)).numpy()
        jac = torch.autograd.functional.jacobian(lambda q: torch.stack(circuit(q)), p).numpy()
    return values, jac  # jac[k, j] = d<Z_k>/d theta_j


THETAS = [(0.3, 0.2), (1.1, -2.4), (np.pi / 2, 0.0), (-0.7, 3.0)]


def state_vector_executor():
    backend = StateVectorBackend()
    return PyTorchCircuitExecutor("statevector_simulator", backend_hub=SingleBackendHub(backend)), backend


@pytest.mark.parametrize("theta", THETAS)
@pytest.mark.parametrize("diff_method", ["parameter-shift", "adjoint"])
def test_gradients_equal_pennylane(theta, diff_method):
    values, jac = pennylane_jacobian(theta, diff_method)
    ex, backend = state_vector_executor()
    c = ry_rx_cnot()

    p = torch.tensor(theta, dtype=torch.float32, requires_grad=True)
    y = QuantumExecution.apply(c, p, ex, ["t0", "t1"])
    cotangent = torch.tensor([0.7, -1.3])
    y.backward(cotangent)
    np.testing.assert_allclose(y.detach().numpy(), values, atol=1e-6)
    np.testing.assert_allclose(p.grad.numpy(), cotangent.numpy() @ jac, atol=1e-6)

    params = {"t0": torch.tensor(theta[0]), "t1": torch.tensor(theta[1])}
    for method in (ParameterShiftGradient(ex), AdjointGradient(ex)):
        runs = backend.runs
        out, grads = method.compute_with_gradient(c, params)
        np.testing.assert_allclose(out.numpy(), values, atol=1e-6)
        for j, name in enumerate(["t0", "t1"]):
            np.testing.assert_allclose(np.asarray(grads[name]), jac[:, j], atol=1e-6)
        assert backend.runs - runs == (1 if isinstance(method, AdjointGradient) else 5)


def test_modules_load_without_torch():
    code = (
        "import sys; sys.modules['torch'] = None\n"
        "from korvane.torch import autograd_runner as a, gradients as g\n"
        "print(a.HAS_TORCH, g.HAS_TORCH, a.PyTorchCircuitExecutor, a.circuit_to_tensor, a.tensor_to_circuit,"
        " g.QuantumExecution, g.ParameterShiftGradient, g.AdjointGradient, g.select_gradient_method,"
        " hasattr(a, 'UnifiedCircuit'), hasattr(g, 'PyTorchCircuitExecutor'))\n"
    )
    src = pathlib.Path(gradients.__file__).parents[2]
    out = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        check=True,
        env={**os.environ, "PYTHONPATH": str(src)},
    )
    assert out.stdout.split() == ["False", "False"] + ["None"] * 7 + ["False", "False"]
