"""Helpers for the template tests: gate lists, unitaries compared up to global phase."""

import numpy as np
import pytest
from korvane.verification.equivalence import _circuit_to_matrix


def gate_list(circuit):
    """(type name, targets, angle or None) of every gate."""
    return [(g.gate_type.name, list(g.targets), (g.parameters or {}).get("angle")) for g in circuit.gates]


def equal_up_to_phase(a, b, atol=1e-10):
    index = np.unravel_index(np.argmax(np.abs(b)), b.shape)
    phase = a[index] / b[index]
    return abs(abs(phase) - 1) < atol and np.allclose(a, phase * b, atol=atol)


@pytest.fixture
def unitary():
    """The unitary of a core circuit, qubit 0 the most significant bit."""
    return _circuit_to_matrix
