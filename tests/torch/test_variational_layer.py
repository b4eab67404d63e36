"""The PyTorch base circuit layer (exact expectations, adjoint gradients) against PennyLane QNodes."""

import math
import warnings

import numpy as np
import pytest

torch = pytest.importorskip("torch")
qml = pytest.importorskip("pennylane")

from korvane.torch.variational_layer import QuantumLayer  # noqa: E402

from builders.ring_circuit import apply_ring_layer  # noqa: E402
from korvane.torch import variational_layer  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def pennylane_layer(n, layers):
    """The same gates as a torch QNode on default.qubit with backpropagation."""
    dev = qml.device("default.qubit", wires=n)

    @qml.qnode(dev, interface="torch", diff_method="backprop")
    def circuit(x, w):
        return apply_ring_layer(qml, n, layers, x, w)

    return circuit


def pennylane_run(n, layers, x, w, cotangent):
    """PennyLane's outputs over the broadcast batch (rows, 3n) and its vector-Jacobian products."""
    xr = torch.tensor(x, dtype=torch.float64, requires_grad=True)
    wr = torch.tensor(w, dtype=torch.float64, requires_grad=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        y = torch.stack(pennylane_layer(n, layers)(xr, wr)).T
    gx, gw = torch.autograd.grad((y * cotangent).sum(), [xr, wr], allow_unused=True)
    gw = torch.zeros_like(wr) if gw is None else gw  # no layers: the weights are empty
    return y.detach().numpy(), gx.numpy(), gw.numpy()


@pytest.mark.parametrize("n, layers, rows", [(1, 1, 3), (2, 2, 4), (3, 2, 5), (4, 3, 2), (5, 0, 3)])
def test_outputs_and_gradients_equal_pennylane_backprop(n, layers, rows):
    torch.manual_seed(n * 10 + layers)
    layer = QuantumLayer(n_qubits=n, n_layers=layers)
    x = torch.rand(rows, n) * 4 - 2
    x.requires_grad_(True)
    y = layer(x)
    assert y.shape == (rows, 3 * n) and y.dtype == torch.float32
    cot = torch.randn(rows, 3 * n)
    gx, gw = torch.autograd.grad((y * cot).sum(), [x, layer.circuit_weights])
    ry, rgx, rgw = pennylane_run(
        n, layers, x.detach().double().numpy(), layer.circuit_weights.detach().double().numpy(), cot.double()
    )
    np.testing.assert_allclose(y.detach().numpy(), ry, atol=1e-6)
    np.testing.assert_allclose(gx.numpy(), rgx, atol=1e-5)
    np.testing.assert_allclose(gw.numpy(), rgw, atol=1e-5)


@pytest.mark.parametrize("n, layers", [(1, 1), (3, 2), (4, 1)])
def test_double_layer_passes_gradcheck(n, layers):
    torch.manual_seed(7)
    layer = QuantumLayer(n_qubits=n, n_layers=layers).double()
    assert layer.circuit_weights.dtype == torch.float64
    x = torch.rand(3, n, dtype=torch.float64, requires_grad=True)
    assert layer(x).dtype == torch.float64

    def run(x, w):
        return variational_layer._LayerExpectations.apply(x, w, n, layers)

    assert torch.autograd.gradcheck(run, (x, layer.circuit_weights), eps=1e-6, atol=1e-6)
    # Through the module too: the input path (fitting, casting) keeps the gradient.
    assert torch.autograd.gradcheck(lambda a: layer(a), (x,), eps=1e-6, atol=1e-6)


def test_known_values_without_layers():
    # RY(x) |0>: <Z> = cos x, <X> = sin x, <Y> = 0.
    layer = QuantumLayer(n_qubits=2, n_layers=0).double()
    x = torch.tensor([[0.3, -1.1]], dtype=torch.float64)
    expected = [math.cos(0.3), math.cos(-1.1), math.sin(0.3), math.sin(-1.1), 0.0, 0.0]
    np.testing.assert_allclose(layer(x).detach().numpy()[0], expected, atol=1e-12)


def test_width_fitting_and_one_dimensional_input():
    torch.manual_seed(3)
    layer = QuantumLayer(n_qubits=3, n_layers=1)
    x = torch.tensor([[0.2, 0.5], [1.0, -0.4]], requires_grad=True)
    padded = torch.tensor([[0.2, 0.5, 0.0], [1.0, -0.4, 0.0]])
    np.testing.assert_allclose(layer(x).detach().numpy(), layer(padded).detach().numpy(), atol=1e-7)
    wide = torch.tensor([[0.2, 0.5, 0.1, 9.0]])
    np.testing.assert_allclose(layer(wide).detach().numpy(), layer(wide[:, :3]).detach().numpy(), atol=1e-7)
    layer(x).sum().backward()
    assert x.grad.shape == (2, 2) and torch.all(x.grad != 0)
    np.testing.assert_allclose(layer([[0.2, 0.5]]).detach().numpy(), layer(x[:1]).detach().numpy())
    np.testing.assert_allclose(layer(np.array([0.2, 0.5])).detach().numpy(), layer(x[0]).detach().numpy())
    one = layer(torch.tensor([0.2, 0.5, 0.1]))
    assert one.shape == (9,)
    np.testing.assert_allclose(one.detach().numpy(), layer(torch.tensor([[0.2, 0.5, 0.1]]))[0].detach().numpy())


def test_module_shape_and_weights():
    layer = QuantumLayer(n_qubits=4, n_layers=3, shots=100)
    assert isinstance(layer, torch.nn.Module)
    assert (layer.n_qubits, layer.n_layers, layer.backend, layer.shots) == (4, 3, "simulator", 100)
    assert [name for name, _ in layer.named_parameters()] == ["circuit_weights"]
    w = layer.circuit_weights
    assert isinstance(w, torch.nn.Parameter) and w.shape == (3, 4, 2) and w.requires_grad
    assert float(w.detach().min()) >= -math.pi and float(w.detach().max()) < math.pi
    for attr in ("use_bias", "out_features", "bias"):
        assert not hasattr(layer, attr)
    torch.manual_seed(11)
    a = QuantumLayer(n_qubits=2).circuit_weights.detach().clone()
    torch.manual_seed(11)
    assert torch.equal(a, QuantumLayer(n_qubits=2).circuit_weights.detach())
    layer_float = QuantumLayer(n_qubits=2.9, n_layers=1.5)
    assert (layer_float.n_qubits, layer_float.n_layers) == (2, 1)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"n_qubits": 0}, ValueError, "n_qubits must be between 1 and 16, got 0"),
        ({"n_qubits": 17}, ValueError, "n_qubits must be between 1 and 16, got 17"),
        ({"n_qubits": 2, "n_layers": -1}, ValueError, "n_layers must be non-negative, got -1"),
        ({"n_qubits": 2, "backend": "mock_ideal"}, ValueError, "got 'mock_ideal'"),
        ({"n_qubits": 2, "backend": None}, TypeError, "Argument 'backend' has incorrect type"),
        ({"n_qubits": "2"}, TypeError, "Argument 'n_qubits' has incorrect type"),
    ],
)
def test_constructor_refusals(kwargs, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(")):
        QuantumLayer(**kwargs)


def test_forward_refuses_other_ranks():
    layer = QuantumLayer(n_qubits=2, n_layers=1)
    with pytest.raises(ValueError, match="inputs must be 1-D or 2-D"):
        layer(torch.zeros(2, 2, 2))
    with pytest.raises(ValueError, match="inputs must be 1-D or 2-D"):
        layer(torch.tensor(1.0))
