"""The base circuit layers' gates written in PennyLane, for the Keras and PyTorch layer tests."""


def apply_ring_layer(qml, n, layers, x, w):
    """RY(x_q) encoding, then per layer RY and RZ rotations and a CNOT ring; returns <Z>, <X>, <Y> per qubit."""
    for q in range(n):
        qml.RY(x[..., q], wires=q)
    for l in range(layers):
        for q in range(n):
            qml.RY(w[l, q, 0], wires=q)
        for q in range(n):
            qml.RZ(w[l, q, 1], wires=q)
        for q in range(n - 1):
            qml.CNOT(wires=[q, q + 1])
        if n >= 3:
            qml.CNOT(wires=[n - 1, 0])
    return [qml.expval(P(q)) for P in (qml.PauliZ, qml.PauliX, qml.PauliY) for q in range(n)]
