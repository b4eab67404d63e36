"""Basis embedding: X gates on the qubits whose entry (or binary digit, most significant first) is 1."""

import time

import numpy as np
import pytest
from korvane.embeddings.basis_embedding import BasisEncoding, basis_encode, basis_encode_integer

from korvane._testing import native_engine


def x_targets(circuit):
    assert all(g.gate_type.name == "X" and not g.parameters for g in circuit.gates)
    return [g.targets[0] for g in circuit.gates]


@pytest.mark.parametrize(
    "data, n_qubits, targets",
    [
        ([1, 0, 1], 3, [0, 2]),
        (np.array([1, 1, 0, 1]), 4, [0, 1, 3]),
        ([2, 1, -1, 0], 4, [1]),
        ([0.9, 1.0, 1.7], 3, [1, 2]),
        ([True, False], 2, [0]),
        ([], 0, []),
    ],
)
def test_encode(data, n_qubits, targets):
    c = BasisEncoding().encode(data)
    assert c.n_qubits == n_qubits and x_targets(c) == targets
    assert x_targets(basis_encode(data)) == targets


@pytest.mark.parametrize(
    "value, n_qubits, width, targets",
    [
        (5, 4, 4, [1, 3]),
        (6, 3, 3, [0, 1]),
        (7, 3, 3, [0, 1, 2]),
        (0, 3, 3, []),
        (0, 0, 1, []),  # 0 has one binary digit whatever the width
        (5.9, 3, 3, [0, 2]),
        (np.int64(2), 2.0, 2, [0]),
        (True, True, 1, [0]),
        (5, 10000, 10000, [9997, 9999]),
    ],
)
def test_encode_integer(value, n_qubits, width, targets):
    start = time.perf_counter()
    c = BasisEncoding().encode_integer(value, n_qubits)
    assert time.perf_counter() - start < 1.0
    assert c.n_qubits == width and x_targets(c) == targets
    assert x_targets(basis_encode_integer(value, n_qubits)) == targets


def test_state_is_the_basis_state():
    state = np.asarray(native_engine.simulate_core(basis_encode_integer(11, 5)))
    assert np.flatnonzero(np.abs(state) > 0.5).tolist() == [0b01011]


@pytest.mark.parametrize(
    "value, n_qubits, text",
    [
        (8, 3, "Value 8 too large for 3 qubits"),
        (1, 0, "Value 1 too large for 0 qubits"),
        (2**70, 64, f"Value {2**70} too large for 64 qubits"),
        (3, -2, "Value 3 too large for -2 qubits"),
        (-1, 3, "Value must be non-negative"),
        (-(2**80), 3, "Value must be non-negative"),
    ],
)
def test_encode_integer_refusals(value, n_qubits, text):
    for call in (BasisEncoding().encode_integer, basis_encode_integer):
        with pytest.raises(ValueError) as e:
            call(value, n_qubits)
        assert str(e.value) == text


def test_argument_types_and_huge_widths():
    with pytest.raises(TypeError) as e:
        basis_encode_integer("5", 3)
    assert str(e.value) == "Argument 'value' has incorrect type (expected int, got str)"
    with pytest.raises(TypeError) as e:
        BasisEncoding().encode_integer(5, None)
    assert str(e.value) == "Argument 'n_qubits' has incorrect type (expected int, got NoneType)"
    with pytest.raises(ValueError):  # width 0 from a negative count: not a valid format
        basis_encode_integer(0, -1)


def test_encode_integer_goes_through_encode():
    seen = []

    class Recording(BasisEncoding):
        def encode(self, data):
            seen.append(list(data))
            return super().encode(data)

    Recording().encode_integer(5, 4)
    assert seen == [[0, 1, 0, 1]]
