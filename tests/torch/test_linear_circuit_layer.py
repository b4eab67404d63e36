"""QuantumLinear: the base circuit layer in place of nn.Linear, with an optional bias."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from korvane.torch.linear_circuit_layer import QuantumLinear  # noqa: E402
from korvane.torch.variational_layer import QuantumLayer  # noqa: E402


def test_bias_on():
    layer = QuantumLinear(n_qubits=7, bias=True)
    assert isinstance(layer, QuantumLayer) and layer.use_bias is True and layer.out_features == 21
    assert isinstance(layer.bias, torch.nn.Parameter) and layer.bias.requires_grad
    assert torch.equal(layer.bias.detach(), torch.zeros(21)) and layer.bias.dtype == torch.get_default_dtype()
    assert [n for n, _ in layer.named_parameters()] == ["circuit_weights", "bias"]
    assert "bias" in layer.state_dict()


def test_bias_off_returns_the_base_output_object(monkeypatch):
    layer = QuantumLinear(n_qubits=2)
    assert layer.bias is None and layer.use_bias is False
    assert "bias" not in dict(layer.named_parameters()) and "bias" not in layer.state_dict()
    sentinel = torch.ones(6)
    monkeypatch.setattr(QuantumLayer, "forward", lambda self, inputs: sentinel)
    assert layer(torch.zeros(2)) is sentinel


def test_fresh_bias_keeps_values_and_gets_gradients():
    torch.manual_seed(5)
    layer = QuantumLinear(n_qubits=3, n_layers=1, bias=True)
    x = torch.rand(4, 3)
    base = QuantumLayer.forward(layer, x)
    y = layer(x)
    np.testing.assert_allclose(y.detach().numpy(), base.detach().numpy())
    (y * torch.arange(9.0)).sum().backward()
    np.testing.assert_allclose(layer.bias.grad.numpy(), 4 * np.arange(9.0))
    assert layer.circuit_weights.grad is not None


@pytest.mark.parametrize("bias, on", [(1, True), ("yes", True), ([0], True), (0, False), (None, False), ("", False)])
def test_bias_takes_truth_value(bias, on):
    layer = QuantumLinear(n_qubits=1, bias=bias)
    assert layer.use_bias is on and (layer.bias is not None) is on


def test_use_bias_read_at_every_call():
    layer = QuantumLinear(n_qubits=2, n_layers=1, bias=True)
    with torch.no_grad():
        layer.bias.fill_(1.0)
    x = torch.rand(3, 2)
    with_bias = layer(x)
    layer.use_bias = False
    np.testing.assert_allclose((with_bias - layer(x)).detach().numpy(), np.ones((3, 6)), atol=1e-6)


def test_arguments():
    layer = QuantumLinear(n_qubits=2.7, n_layers=1.9, shots=10.5)
    assert (layer.n_qubits, layer.n_layers, layer.shots, layer.out_features) == (2, 1, 10, 6)
    assert layer.circuit_weights.shape == (1, 2, 2)
    with pytest.raises(TypeError, match=r"Argument 'backend' has incorrect type \(expected str, got NoneType\)"):
        QuantumLinear(n_qubits=2, backend=None)
    with pytest.raises(TypeError, match="Argument 'n_qubits' has incorrect type"):
        QuantumLinear(n_qubits="2")
    with pytest.raises(ValueError, match="backend must be 'simulator'"):
        QuantumLinear(n_qubits=2, backend="mock_ideal")


def test_subclass_and_super_chain():
    calls = []

    class Logged(QuantumLinear):
        def forward(self, inputs):
            calls.append(inputs.shape)
            return super().forward(inputs)

    layer = Logged(n_qubits=2, bias=True)
    assert layer(torch.rand(5, 2)).shape == (5, 6) and calls == [torch.Size([5, 2])]


def test_sequential_lowers_loss_under_adam():
    torch.manual_seed(1)
    model = torch.nn.Sequential(QuantumLinear(n_qubits=2, n_layers=2, bias=True), torch.nn.Linear(6, 1))
    x = torch.rand(16, 2) * 3
    target = torch.cos(x[:, :1]) * torch.sin(x[:, 1:])
    opt = torch.optim.Adam(model.parameters(), lr=0.05)
    first = None
    for _ in range(40):
        opt.zero_grad()
        loss = torch.nn.functional.mse_loss(model(x), target)
        loss.backward()
        opt.step()
        first = loss.item() if first is None else first
    assert loss.item() < 0.5 * first
