"""Adjoint differentiation in the native engine against PennyLane Lightning's adjoint method and central
differences."""

import korvane._testing.native_engine as ne
import numpy as np
import pennylane as qml
import pytest

POLICIES = [dict(threads=1), dict(threads=4, threshold=0)]
PAULI_OPS = {"X": qml.PauliX, "Y": qml.PauliY, "Z": qml.PauliZ}
FIXED = {
    "H": qml.Hadamard,
    "X": qml.PauliX,
    "Y": qml.PauliY,
    "Z": qml.PauliZ,
    "S": qml.S,
    "T": qml.T,
    "SX": qml.SX,
    "CNOT": qml.CNOT,
    "CZ": qml.CZ,
    "SWAP": qml.SWAP,
    "TOFFOLI": qml.Toffoli,
}


def pennylane_ops(name, wires, p):
    """The engine's gate as PennyLane operations, exactly (global phase included)."""
    if name in FIXED:
        return [FIXED[name](wires=wires)]
    if name == "GPI":
        return [qml.PauliX(wires), qml.RZ(2 * p, wires)]
    if name == "GPI2":
        return [qml.RZ(-p, wires), qml.RX(np.pi / 2, wires), qml.RZ(p, wires)]
    if name == "MS":
        return [qml.IsingXX(p, wires)]
    return [{"RX": qml.RX, "RY": qml.RY, "RZ": qml.RZ}[name](p, wires)]


def pauli_observable(text):
    ops = [PAULI_OPS[c](q) for q, c in enumerate(text) if c != "I"]
    return qml.prod(*ops) if len(ops) > 1 else ops[0] if ops else qml.Identity(0)


def slotted_circuit(rng, ref, n, count):
    """Random gates over every type, some controlled; every angled gate reads its own slot, except the last,
    which shares slot 0 with the first (gradients of a shared slot add up)."""
    gates = ref.random_gates(rng, n, count)
    slots, k = [], 0
    for name, *_ in gates:
        slots.append(k if name in ref.angled else None)
        k += name in ref.angled
    angled = [i for i, s in enumerate(slots) if s is not None]
    if len(angled) > 1:
        slots[angled[-1]] = 0
        k -= 1
    return gates, slots, k


def random_paulis(rng, n, count):
    return ["".join(rng.choice(list("IXYZ"), n)) for _ in range(count)]


@pytest.mark.parametrize("n", [1, 2, 4, 8])
@pytest.mark.parametrize("policy", POLICIES, ids=["serial", "parallel"])
def test_values_and_vjp_match_lightning_adjoint(rng, ref, n, policy):
    gates, slots, n_params = slotted_circuit(rng, ref, n, 12 + 4 * n)
    paulis = random_paulis(rng, n, 5)
    params = rng.uniform(-np.pi, np.pi, (3, n_params))
    weights = rng.normal(size=(3, len(paulis)))
    values, grads = ne.adjoint(n, gates, slots, params, paulis, weights, **policy)

    dev = qml.device("lightning.qubit", wires=n)

    def body(theta):
        for (name, targets, controls, p), s in zip(gates, slots):
            angle = theta[s] if s is not None else p
            with qml.QueuingManager.stop_recording():
                ops = [qml.ctrl(op, control=controls) if controls else op for op in pennylane_ops(name, targets, angle)]
            for op in ops:
                qml.apply(op)

    @qml.qnode(dev, diff_method="adjoint")
    def weighted(theta, w):
        body(theta)
        return qml.expval(qml.dot(list(w), [pauli_observable(t) for t in paulis]))

    @qml.qnode(dev)
    def each(theta):
        body(theta)
        return [qml.expval(pauli_observable(t)) for t in paulis]

    for r in range(3):
        theta = qml.numpy.array(params[r], requires_grad=True)
        np.testing.assert_allclose(values[r], np.array(each(params[r])), atol=1e-9)
        expected = qml.grad(weighted, argnums=0)(theta, qml.numpy.array(weights[r], requires_grad=False))
        np.testing.assert_allclose(grads[r], expected, atol=1e-9)


@pytest.mark.parametrize("n", [3, 6])
def test_vjp_matches_central_differences(rng, ref, n):
    gates, slots, n_params = slotted_circuit(rng, ref, n, 30)
    paulis = random_paulis(rng, n, 4)
    params = rng.uniform(-np.pi, np.pi, (2, n_params))
    weights = rng.normal(size=(2, len(paulis)))
    _, grads = ne.adjoint(n, gates, slots, params, paulis, weights)
    h = 1e-5
    for j in range(n_params):
        step = np.zeros(n_params)
        step[j] = h
        up, _ = ne.adjoint(n, gates, slots, params + step, paulis)
        down, _ = ne.adjoint(n, gates, slots, params - step, paulis)
        np.testing.assert_allclose(grads[:, j], ((up - down) * weights).sum(axis=1) / (2 * h), atol=1e-9)


def test_values_match_the_simulated_state_and_parallel_rows_equal_serial(rng, ref):
    n = 5
    gates, slots, n_params = slotted_circuit(rng, ref, n, 25)
    paulis = random_paulis(rng, n, 6)
    params = rng.uniform(-np.pi, np.pi, (9, n_params))
    weights = rng.normal(size=(9, len(paulis)))
    serial = ne.adjoint(n, gates, slots, params, paulis, weights, threads=1)
    parallel = ne.adjoint(n, gates, slots, params, paulis, weights, threads=4, threshold=0)
    np.testing.assert_array_equal(serial[0], parallel[0])
    np.testing.assert_array_equal(serial[1], parallel[1])
    for r in (0, 8):
        bound = [(g, t, c, params[r, s] if s is not None else p) for (g, t, c, p), s in zip(gates, slots)]
        psi = ne.simulate(n, bound)
        # The runner merges gates, so the two states agree to rounding.
        np.testing.assert_allclose(serial[0][r], [ne.expectation(psi, t) for t in paulis], atol=1e-12)


def test_without_weights_only_values_and_unslotted_circuits_give_zero_gradients():
    gates = [("H", [0], [], 0.0), ("RX", [1], [0], 0.4)]
    values, grads = ne.adjoint(2, gates, [None, None], np.zeros((2, 0)), ["ZI", "IZ"])
    assert grads is None and values.shape == (2, 2)
    values, grads = ne.adjoint(2, gates, [None, 0], np.full((1, 1), 0.4), ["IZ"], np.ones((1, 1)))
    # <Z_1> = 1/2 + cos(0.4)/2 under a control in |+>.
    np.testing.assert_allclose(values, [[0.5 + np.cos(0.4) / 2]], atol=1e-15)
    np.testing.assert_allclose(grads, [[-np.sin(0.4) / 2]], atol=1e-15)


@pytest.mark.parametrize(
    "gates, slots, error",
    [
        ([("H", [0], [], 0.0)], [0], "has no parameter"),
        ([("RX", [0], [], 0.0)], [-2], "below -1"),
        ([("RX", [0], [], 0.0)], [0, 1], "one slot per gate"),
    ],
)
def test_bad_slots_are_refused(gates, slots, error):
    with pytest.raises(ValueError, match=error):
        ne.adjoint(1, gates, slots, np.zeros((1, 1)), ["Z"])
