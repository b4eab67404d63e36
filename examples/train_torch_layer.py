"""Train the PyTorch circuit layer (korvane.torch.variational_layer.QuantumLayer) with an ordinary torch loop."""

from korvane.torch.variational_layer import QuantumLayer

import torch

X = torch.tensor([[0.8, 0.6], [0.7, 0.9], [0.9, 0.4], [-0.8, -0.5], [-0.6, -0.9], [-0.9, -0.3]])
Y = torch.tensor([1.0, 1.0, 1.0, 0.0, 0.0, 0.0])


def main(epochs: int = 30) -> None:
    torch.manual_seed(0)
    # 2 qubits, 1 layer: 6 outputs, <Z_q>, <X_q> and <Y_q> of each qubit, exact and differentiable.
    model = torch.nn.Sequential(QuantumLayer(n_qubits=2, n_layers=1), torch.nn.Linear(6, 1))
    optimizer = torch.optim.Adam(model.parameters(), lr=0.1)
    loss_fn = torch.nn.BCEWithLogitsLoss()
    losses = []
    for _ in range(epochs):
        optimizer.zero_grad()
        loss = loss_fn(model(X).squeeze(1), Y)
        loss.backward()  # adjoint gradients reach the circuit weights
        optimizer.step()
        losses.append(loss.item())
    print(f"loss {losses[0]:.3f} -> {losses[-1]:.3f}")
    assert losses[-1] < losses[0]


if __name__ == "__main__":
    main()
